/*
 * Implements ExtensionProvider as a recorder. Each operation records its first run, then records
 * its name, the instance's runtime class and whether it runs on the main queue, and then acts on
 * plain string fields. A static initialiser registers the class with the object runtime below
 * NEPacketTunnelProvider, with an init that builds the object in storage alloc handed out. Start
 * options move between startOptionsURL_ and persistedStartOptions_. startService and reloadService
 * report through completions queued on the main queue, which run only after the call returns and
 * once dispatch_main serves that queue.
 */
#include <Library/Library.hpp>

#include <dispatch/dispatch.h>
#include <zunor_host/record.hpp>

#include <mutex>
#include <new>
#include <string>

namespace Library {

bool Variant::useSystemExtension = false;

namespace {

// Called at the start of every piece of ExtensionProvider's code, so that
// the record shows what the flag was when the framework first acted.
void noteFirstRun() {
  static std::once_flag once;
  // call_once records a single time even if several threads enter together. The flag's value at
  // that moment is what shows; later changes to useSystemExtension are not recorded.
  std::call_once(once, [] {
    zunor::host::record(std::string("ExtensionProvider first runs: useSystemExtension=") +
                        (Variant::useSystemExtension ? "true" : "false"));
  });
}

// Placement new builds the object in the raw storage sized by
// allocateClassPair<ExtensionProvider>. The selector is unused.
objc::id initExtensionProvider(void* self, objc::SEL /*selector*/) { return new (self) ExtensionProvider(); }

// Enters the class in the object run time when the framework is loaded, so
// that subclasses in other images can name it as their superclass.
const bool registered = [] {
  // The superclass is looked up by C++ type, so it gives null if NEPacketTunnelProvider is not
  // registered by the time this initialiser runs.
  objc::Class cls = objc::allocateClassPair<ExtensionProvider>(
      objc::classForType(typeid(NEPacketTunnelProvider)), ExtensionProvider::runtimeClassName);
  // Without this method, createInstance would give null for this class and for any subclass that
  // defines no init.
  objc::classAddMethod(cls, objc::selRegisterName("init"), initExtensionProvider, "@16@0:8");
  objc::registerClassPair(cls);
  return true;
}();

}  // namespace

ExtensionProvider::ExtensionProvider() {
  noteFirstRun();
  zunor::host::record("ExtensionProvider.init");
}

ExtensionProvider::~ExtensionProvider() {
  noteFirstRun();
  served("deinit");
}

void ExtensionProvider::served(const char* operation) const {
  // The class is the one the instance was created as, so a subclass shows under its own name. The
  // "?" covers an object whose class was never set.
  objc::Class cls = getClass();
  zunor::host::record(std::string("ExtensionProvider.") + operation +
                      " self=" + (cls ? objc::classGetName(cls) : "?") +
                      " queue=" + (dispatch::onMainQueue() ? "main" : "other"));
}

// Each expansion defines the get, set and modify operations for one name##_ field. modify passes
// the field itself to body, so the change is made in place.
#define LIBRARY_PROPERTY(Name, name)                                                    \
  std::string ExtensionProvider::name() const {                                          \
    noteFirstRun();                                                                      \
    served(#name ".get");                                                                \
    return name##_;                                                                      \
  }                                                                                      \
  void ExtensionProvider::set##Name(std::string value) {                                 \
    noteFirstRun();                                                                      \
    served(#name ".set");                                                                \
    name##_ = std::move(value);                                                          \
  }                                                                                      \
  void ExtensionProvider::modify##Name(const std::function<void(std::string&)>& body) { \
    noteFirstRun();                                                                      \
    served(#name ".modify");                                                             \
    body(name##_);                                                                       \
  }

LIBRARY_PROPERTY(CommandServer, commandServer)
LIBRARY_PROPERTY(PlatformInterface, platformInterface)
LIBRARY_PROPERTY(TunnelOptions, tunnelOptions)
LIBRARY_PROPERTY(StartOptionsURL, startOptionsURL)
LIBRARY_PROPERTY(OverridePreferences, overridePreferences)
LIBRARY_PROPERTY(XpcListener, xpcListener)
LIBRARY_PROPERTY(XpcService, xpcService)
LIBRARY_PROPERTY(LocationManager, locationManager)
LIBRARY_PROPERTY(LocationDelegate, locationDelegate)

#undef LIBRARY_PROPERTY

Result<void> ExtensionProvider::applyStartOptions() {
  noteFirstRun();
  served("applyStartOptions");
  // An empty URL counts as absent.
  if (startOptionsURL_.empty()) return std::unexpected(Error{"no start options"});
  return {};
}

std::string ExtensionProvider::platformMetadata() const {
  noteFirstRun();
  served("platformMetadata");
  return "platform=stand-in";
}

Result<void> ExtensionProvider::persistStartOptions() {
  noteFirstRun();
  served("persistStartOptions");
  // Copies whatever is current, even an empty string; a later load then fails as if nothing had
  // been persisted.
  persistedStartOptions_ = startOptionsURL_;
  return {};
}

Result<void> ExtensionProvider::loadPersistedStartOptions() {
  noteFirstRun();
  served("loadPersistedStartOptions");
  if (persistedStartOptions_.empty()) return std::unexpected(Error{"no persisted start options"});
  startOptionsURL_ = persistedStartOptions_;
  return {};
}

Result<void> ExtensionProvider::resolveStartOptions() {
  noteFirstRun();
  served("resolveStartOptions");
  // Example: with startOptionsURL_ empty and persistedStartOptions_ holding a URL, the URL is
  // copied back and the call succeeds. With both empty, it fails with no persisted start options.
  if (startOptionsURL_.empty()) return loadPersistedStartOptions();
  return {};
}

void ExtensionProvider::writeMessage(const std::string& message, LogLevel level) {
  noteFirstRun();
  served("writeMessage");
  // Indexed by the level's numeric value, so this order must follow LogLevel's: debug, info,
  // error.
  static constexpr const char* names[] = {"debug", "info", "error"};
  zunor::host::record(std::string("message ") + names[static_cast<int>(level)] + ": " + message);
}

void ExtensionProvider::startService(std::function<void(Result<void>)> completion) {
  noteFirstRun();
  served("startService");
  Result<void> outcome;
  // A second start reports an error through the completion; running_ is true afterwards either
  // way.
  if (running_)
    outcome = std::unexpected(Error{"service already running"});
  running_ = true;
  // outcome is captured by value. The completion runs on the main queue after startService has
  // returned.
  dispatch::async(dispatch_get_main_queue(),
                  [completion = std::move(completion), outcome] { completion(outcome); });
}

void ExtensionProvider::stopService() {
  noteFirstRun();
  served("stopService");
  // Takes no completion. A reload fails from here on until startService runs again.
  running_ = false;
}

void ExtensionProvider::reloadService(std::function<void(Result<void>)> completion) {
  noteFirstRun();
  served("reloadService");
  Result<void> outcome;
  // Reload changes no state; it only reports whether the service was started and not stopped
  // since.
  if (!running_) outcome = std::unexpected(Error{"service not running"});
  dispatch::async(dispatch_get_main_queue(),
                  [completion = std::move(completion), outcome] { completion(outcome); });
}

}  // namespace Library
