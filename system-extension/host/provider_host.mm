#include "provider_host.hpp"

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <objc/runtime.h>

#import "library/ExtensionProvider+Operations.h"
#include "main_queue.hpp"
#include "record.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The bundle's property list as the platform reads it, handed out
// autoreleased the way the platform's bundle information is.
@interface ZunorBundleInfo : NSObject {
  NSString* _providerClass;
}
- (instancetype)initWithProviderClass:(NSString*)providerClass;
- (NSString*)providerClass;
@end

@implementation ZunorBundleInfo

- (instancetype)initWithProviderClass:(NSString*)providerClass {
  self = [super init];
  if (self) _providerClass = [providerClass copy];
  return self;
}

- (NSString*)providerClass {
  return _providerClass;
}

- (void)dealloc {
  zunor::host::record("bundle info released");
  [_providerClass release];
  [super dealloc];
}

@end

namespace zunor::host {
namespace {

// The extension point a packet tunnel provider is registered under in the
// bundle's NetworkExtension/NEProviderClasses dictionary.
NSString* const kPacketTunnelPoint = @"com.apple.networkextension.packet-tunnel";

std::string text(NSString* value) { return value ? std::string([value UTF8String]) : std::string(); }

// The platform refuses to run an extension it cannot make sense of, and
// ends the process at once, without running its exit handlers. The line's
// write result is dropped: the exit status says the run was refused, and a
// standard error that cannot be written has nowhere else to go.
[[noreturn]] void refuse(const std::string& reason) {
  (void)std::fprintf(stderr, "provider host: %s\n", reason.c_str());
  std::_Exit(1);
}

id valueOfClass(NSDictionary* dictionary, NSString* key, Class cls) {
  id value = [dictionary objectForKey:key];
  return [value isKindOfClass:cls] ? value : nil;
}

// Reads Contents/Info.plist of the bundle whose Contents/MacOS holds the
// running executable.
ZunorBundleInfo* mainBundleInfo() {
  NSString* executable = [[NSFileManager defaultManager] pathContentOfSymbolicLinkAtPath:@"/proc/self/exe"];
  if (!executable) refuse("cannot find the running executable");
  NSString* plistPath = [[[executable stringByDeletingLastPathComponent]
      stringByDeletingLastPathComponent] stringByAppendingPathComponent:@"Info.plist"];
  NSDictionary* info = [NSDictionary dictionaryWithContentsOfFile:plistPath];
  if (!info) refuse("cannot read " + text(plistPath) + " as a property list dictionary");
  NSDictionary* extension = valueOfClass(info, @"NetworkExtension", [NSDictionary class]);
  NSDictionary* classes = valueOfClass(extension, @"NEProviderClasses", [NSDictionary class]);
  NSString* providerClass = valueOfClass(classes, kPacketTunnelPoint, [NSString class]);
  if (![providerClass length]) refuse(text(plistPath) + " names no packet tunnel provider class");
  return [[[ZunorBundleInfo alloc] initWithProviderClass:providerClass] autorelease];
}

bool derivesFrom(Class cls, Class base) {
  for (Class c = cls; c; c = class_getSuperclass(c))
    if (c == base) return true;
  return false;
}

// The class, cls or one of its superclasses, whose own methods hold name:
// the implementation a message of that name to an instance of cls runs.
Class definingClass(Class cls, const char* name) {
  for (Class c = cls; c; c = class_getSuperclass(c)) {
    unsigned count = 0;
    Method* methods = class_copyMethodList(c, &count);
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i)
      found = std::strcmp(sel_getName(method_getName(methods[i])), name) == 0;
    std::free(static_cast<void*>(methods));
    if (found) return c;
  }
  return Nil;
}

// The provider the platform created; touched only as work of the main queue.
ExtensionProvider* provider = nil;

// Creates the provider as the platform does: the class named in the bundle,
// looked up by that name in the object run time, then alloc and init.
void createProvider(const std::string& className) {
  Class cls = NSClassFromString([NSString stringWithUTF8String:className.c_str()]);
  if (!cls) refuse("no class " + className + " in the object run time");
  if (!derivesFrom(cls, [NEPacketTunnelProvider class]))
    refuse(className + " is not a packet tunnel provider");
  Class framework = objc_getClass("ExtensionProvider");
  if (!framework || !derivesFrom(cls, framework)) refuse(className + " is not a framework provider");
  Method init = class_getInstanceMethod(cls, @selector(init));
  if (!init) refuse(className + " cannot be initialised");
  provider = [[cls alloc] init];
  if (!provider) refuse(className + " cannot be initialised");
  record(std::string("created ") + object_getClassName(provider) +
         " init=" + method_getTypeEncoding(init) +
         " from " + class_getName(definingClass(cls, "init")) +
         " superclass=" + class_getName(class_getSuperclass(cls)));
}

using Done = std::function<void(const std::string& outcome)>;
using Operation = std::function<void(ExtensionProvider*, const Done&)>;

std::string outcomeOf(BOOL ok, NSError* error) {
  return ok ? "ok" : "failed: " + text([error localizedDescription]);
}

void appendModified(NSMutableString* value) { [value appendString:@"+modified"]; }

// An asynchronous operation's completion, carrying what to do with it.
void completed(NSError* error, void* context) {
  auto* done = static_cast<Done*>(context);
  (*done)(outcomeOf(error == nil, error));
  delete done;
}

#define HOST_PROPERTY(Name, name)                                                      \
  {#name ".get", [](ExtensionProvider* p, const Done& done) { done(text([p name])); }}, \
  {#name ".set", [](ExtensionProvider* p, const Done& done) {                          \
     [p set##Name:@"set by host"];                                                     \
     done({});                                                                         \
   }},                                                                                 \
  {#name ".modify", [](ExtensionProvider* p, const Done& done) {                       \
     [p modify##Name:appendModified];                                                  \
     done({});                                                                         \
   }}

// An operation that reports failure through an NSError.
#define HOST_FALLIBLE(name)                                                     \
  {#name, [](ExtensionProvider* p, const Done& done) {                          \
     NSError* error = nil;                                                      \
     BOOL ok = [p name:&error];                                                 \
     done(outcomeOf(ok, error));                                                \
   }}

// Every operation a packet tunnel provider of the framework offers, by the
// name tests use for it.
const std::map<std::string, Operation, std::less<>>& operations() {
  using P = ExtensionProvider*;
  static const auto* table = new std::map<std::string, Operation, std::less<>>{
      HOST_PROPERTY(CommandServer, commandServer),
      HOST_PROPERTY(PlatformInterface, platformInterface),
      HOST_PROPERTY(TunnelOptions, tunnelOptions),
      HOST_PROPERTY(StartOptionsURL, startOptionsURL),
      HOST_PROPERTY(OverridePreferences, overridePreferences),
      HOST_FALLIBLE(applyStartOptions),
      {"platformMetadata", [](P p, const Done& done) { done(text([p platformMetadata])); }},
      HOST_FALLIBLE(persistStartOptions),
      HOST_FALLIBLE(loadPersistedStartOptions),
      HOST_FALLIBLE(resolveStartOptions),
      HOST_PROPERTY(XpcListener, xpcListener),
      HOST_PROPERTY(XpcService, xpcService),
      HOST_PROPERTY(LocationManager, locationManager),
      HOST_PROPERTY(LocationDelegate, locationDelegate),
      {"writeMessage",
       [](P p, const Done& done) {
         [p writeMessage:@"from host" level:LibraryLogLevelInfo];
         done({});
       }},
      {"startService",
       [](P p, const Done& done) { [p startServiceWithCompletion:completed context:new Done(done)]; }},
      {"stopService",
       [](P p, const Done& done) {
         [p stopService];
         done({});
       }},
      {"reloadService",
       [](P p, const Done& done) { [p reloadServiceWithCompletion:completed context:new Done(done)]; }},
  };
  return *table;
}

#undef HOST_PROPERTY
#undef HOST_FALLIBLE

std::mutex replyLock;

void reply(int fd, const std::string& line) {
  std::lock_guard guard(replyLock);
  std::string message = line + "\n";
  (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
}

// Runs as work of the main queue.
void carryOut(int fd, const std::string& command) {
  if (command == "release") {
    if (!provider) {
      reply(fd, "error no provider");
      return;
    }
    [provider release];
    provider = nil;
    reply(fd, "done release");
    return;
  }
  if (command.starts_with("call ")) {
    std::string name = command.substr(5);
    auto it = operations().find(name);
    if (it == operations().end()) {
      reply(fd, "error unknown operation " + name);
      return;
    }
    if (!provider) {
      reply(fd, "error no provider");
      return;
    }
    it->second(provider, [fd, command](const std::string& outcome) {
      reply(fd, "done " + command + (outcome.empty() ? "" : " -> " + outcome));
    });
    return;
  }
  reply(fd, "error unknown command " + command);
}

// Reads commands until the test closes its end, then leaves the process as
// it is: parked in the main loop. It touches no object of the run time, so
// it needs no registration with Foundation.
void readCommands(int fd) {
  std::string pending;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      async(dispatch_get_main_queue(), [fd, command] { carryOut(fd, command); });
    }
  }
}

}  // namespace

void startProviderHost() {
  std::string className = text([mainBundleInfo() providerClass]);
  async(dispatch_get_main_queue(), [className] { createProvider(className); });
  if (const char* control = std::getenv("ZUNOR_HOST_CONTROL_FD")) {
    std::string_view number(control);
    int fd = -1;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (ec != std::errc() || end != number.data() + number.size() || fd < 0)
      refuse("ZUNOR_HOST_CONTROL_FD=" + std::string(number) + " is not a descriptor number");
    std::thread(readCommands, fd).detach();
  }
}

}  // namespace zunor::host
