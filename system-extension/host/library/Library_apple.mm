// Stand-in for the application framework Library on Apple systems, for the
// cross build to link the extension against: the two classes of
// include/Library/Library.h with the least behaviour that makes them what
// the header says, built as Library.framework with the real framework's
// install name. It is never shipped and never run; a build on a Mac links
// the application's own framework.
#import <Library/Library.h>

static BOOL useSystemExtension = NO;

@implementation Variant

+ (BOOL)useSystemExtension {
  return useSystemExtension;
}

+ (void)setUseSystemExtension:(BOOL)value {
  useSystemExtension = value;
}

@end

@implementation ExtensionProvider

- (instancetype)init {
  return [super init];
}

@end
