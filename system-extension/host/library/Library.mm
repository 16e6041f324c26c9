// Stand-in for the application framework Library, built from the header the
// extension compiles against (include/Library/Library.h) and the stand-in's
// operations (ExtensionProvider+Operations.h).
//
// Every operation records the call it serves, with the class of the
// instance and the queue it runs on, and the first piece of
// ExtensionProvider's code to run in the process also records the value
// the flag has then (see record.hpp).
#import "ExtensionProvider+Operations.h"

#include <objc/runtime.h>

#include "main_queue.hpp"
#include "record.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace {

BOOL useSystemExtension = NO;

// Called from +initialize, which the run time sends before any other code
// of ExtensionProvider or a subclass runs, so that the record shows what the
// flag was when the framework's provider first acted.
void noteFirstRun() {
  static std::once_flag once;
  std::call_once(once, [] {
    zunor::host::record(std::string("ExtensionProvider first runs: useSystemExtension=") +
                        (useSystemExtension ? "true" : "false"));
  });
}

void served(id self, const char* operation) {
  zunor::host::record(std::string("ExtensionProvider.") + operation +
                      " self=" + object_getClassName(self) +
                      " queue=" + (zunor::host::onMainQueue() ? "main" : "other"));
}

// A provider's stored values. The object run time here lays instances out
// when it is compiled (GCC's run time has no instance variable sliding), so
// instance variables of ExtensionProvider would have to be in the header
// that subclasses in other images compile against. The stand-in keeps them
// beside the object instead, keyed by it, so that the header holds no
// storage. Providers are touched only as work of the main queue.
struct Stored {
  std::string commandServer;
  std::string platformInterface;
  std::string tunnelOptions;
  std::string startOptionsURL;
  std::string overridePreferences;
  std::string xpcListener;
  std::string xpcService;
  std::string locationManager;
  std::string locationDelegate;
  std::string persistedStartOptions;
  bool running = false;
};

std::unordered_map<const void*, Stored>& storage() {
  static auto* table = new std::unordered_map<const void*, Stored>;  // lives as long as the process
  return *table;
}

Stored& stored(id self) { return storage()[(const void*)self]; }

NSString* text(const std::string& value) { return [NSString stringWithUTF8String:value.c_str()]; }

std::string text(NSString* value) { return value ? std::string([value UTF8String]) : std::string(); }

NSError* failure(const char* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:text(description)
                                                   forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:@"Library" code:1 userInfo:info];
}

// Reports a failure through an NSError out-parameter, the Objective-C way.
BOOL fail(NSError** error, const char* description) {
  if (error) *error = failure(description);
  return NO;
}

// Completes an asynchronous operation later, as work of the main queue.
void complete(LibraryCompletion completion, void* context, NSError* error) {
  [error retain];
  zunor::host::async(dispatch_get_main_queue(), [completion, context, error] {
    completion(error, context);
    [error release];
  });
}

}  // namespace

@implementation Variant

+ (BOOL)useSystemExtension {
  return useSystemExtension;
}

+ (void)setUseSystemExtension:(BOOL)value {
  useSystemExtension = value;
  zunor::host::record(std::string("Variant.useSystemExtension = ") + (value ? "true" : "false"));
}

@end

@implementation ExtensionProvider

+ (void)initialize {
  noteFirstRun();
}

- (instancetype)init {
  self = [super init];
  if (self) {
    stored(self) = Stored{};
    served(self, "init");
  }
  return self;
}

- (void)dealloc {
  served(self, "dealloc");
  storage().erase((const void*)self);
  [super dealloc];
}

@end

// Each property's three operations. The macro writes method definitions
// whose arguments are parts of selectors, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define LIBRARY_PROPERTY(Name, name)                                                     \
  -(NSString*)name {                                                                     \
    served(self, #name ".get");                                                          \
    return text(stored(self).name);                                                      \
  }                                                                                      \
  -(void)set##Name : (NSString*)value {                                                  \
    served(self, #name ".set");                                                          \
    stored(self).name = text(value);                                                     \
  }                                                                                      \
  -(void)modify##Name : (LibraryModify)body {                                            \
    served(self, #name ".modify");                                                       \
    NSMutableString* value = [NSMutableString stringWithString:text(stored(self).name)]; \
    body(value);                                                                         \
    stored(self).name = text(value);                                                     \
  }
// NOLINTEND(bugprone-macro-parentheses)

@implementation ExtensionProvider (Operations)

LIBRARY_PROPERTY(CommandServer, commandServer)
LIBRARY_PROPERTY(PlatformInterface, platformInterface)
LIBRARY_PROPERTY(TunnelOptions, tunnelOptions)
LIBRARY_PROPERTY(StartOptionsURL, startOptionsURL)
LIBRARY_PROPERTY(OverridePreferences, overridePreferences)
LIBRARY_PROPERTY(XpcListener, xpcListener)
LIBRARY_PROPERTY(XpcService, xpcService)
LIBRARY_PROPERTY(LocationManager, locationManager)
LIBRARY_PROPERTY(LocationDelegate, locationDelegate)

- (BOOL)applyStartOptions:(NSError**)error {
  served(self, "applyStartOptions");
  if (stored(self).startOptionsURL.empty()) return fail(error, "no start options");
  return YES;
}

- (NSString*)platformMetadata {
  served(self, "platformMetadata");
  return @"platform=stand-in";
}

- (BOOL)persistStartOptions:(NSError**)error {
  (void)error;
  served(self, "persistStartOptions");
  stored(self).persistedStartOptions = stored(self).startOptionsURL;
  return YES;
}

- (BOOL)loadPersistedStartOptions:(NSError**)error {
  served(self, "loadPersistedStartOptions");
  Stored& values = stored(self);
  if (values.persistedStartOptions.empty()) return fail(error, "no persisted start options");
  values.startOptionsURL = values.persistedStartOptions;
  return YES;
}

- (BOOL)resolveStartOptions:(NSError**)error {
  served(self, "resolveStartOptions");
  if (stored(self).startOptionsURL.empty()) return [self loadPersistedStartOptions:error];
  return YES;
}

- (void)writeMessage:(NSString*)message level:(LibraryLogLevel)level {
  served(self, "writeMessage");
  static constexpr const char* names[] = {"debug", "info", "error"};
  zunor::host::record(std::string("message ") + names[level] + ": " + text(message));
}

- (void)startServiceWithCompletion:(LibraryCompletion)completion context:(void*)context {
  served(self, "startService");
  Stored& values = stored(self);
  NSError* error = values.running ? failure("service already running") : nil;
  values.running = true;
  complete(completion, context, error);
}

- (void)stopService {
  served(self, "stopService");
  stored(self).running = false;
}

- (void)reloadServiceWithCompletion:(LibraryCompletion)completion context:(void*)context {
  served(self, "reloadService");
  complete(completion, context, stored(self).running ? nil : failure("service not running"));
}

@end

#undef LIBRARY_PROPERTY
