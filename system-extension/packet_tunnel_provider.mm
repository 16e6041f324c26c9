// The packet tunnel provider the platform creates for this extension, by
// the class name the bundle's property list gives under NEProviderClasses:
// PacketTunnelProvider, the class's own name in the object run time. The
// whole tunnel lives in the framework's ExtensionProvider; this class adds
// no state and overrides none of its operations. Its -init, whose type
// encoding is "@16@0:8" (an object returned; the receiver at offset 0 and
// the selector at offset 8, 16 bytes of arguments), only calls the
// framework's.
#import <Library/Library.h>

@interface PacketTunnelProvider : ExtensionProvider
@end

@implementation PacketTunnelProvider

- (instancetype)init {
  return [super init];
}

@end
