/*
 * Plays the platform's part for a provider in system-extension mode. It reads the bundle's
 * Info.plist to find the class registered for the packet tunnel extension point, then creates that
 * class through the object run time as work of the main queue. When ZUNOR_HOST_CONTROL_FD is set,
 * it starts a detached thread that reads commands from that descriptor. The thread only splits the
 * input into lines and queues each one on the main queue, so carryOut and the shared provider
 * pointer are used there, in the order the lines arrived. Any setup failure ends the process
 * through refuse with status 1.
 */
#include "provider_host.hpp"

#include <Library/Library.hpp>
#include <dispatch/dispatch.h>
#include <zunor_host/record.hpp>

#include <plist/plist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace zunor::host {
namespace {

// The extension point a packet tunnel provider is registered under in the
// bundle's NetworkExtension/NEProviderClasses dictionary.
constexpr const char* kPacketTunnelPoint = "com.apple.networkextension.packet-tunnel";

// The platform refuses to run an extension it cannot make sense of. The
// line's write result is dropped: the exit status says the run was refused,
// and a standard error that cannot be written has nowhere else to go.
[[noreturn]] void refuse(const std::string& text) {
  (void)std::fprintf(stderr, "provider host: %s\n", text.c_str());
  // std::exit leaves without unwinding this thread's stack, so locals of the refusing function are
  // not destroyed.
  std::exit(1);
}

// The bundle's property list as the platform reads it, handed out
// autoreleased the way the platform's bundle information is.
class BundleInfo : public objc::Object {
public:
  explicit BundleInfo(std::string providerClass) : providerClass(std::move(providerClass)) {}
  std::string providerClass;

protected:
  // The record shows when the pool holding this object is drained, which is after
  // startProviderHost has returned.
  ~BundleInfo() override { record("bundle info released"); }
};

struct PlistOwner {
  plist_t node = nullptr;
  // Frees the parsed tree on a normal return. On a refuse path the process exits first.
  ~PlistOwner() { plist_free(node); }
};

// Gives an empty string for a missing node or a node that is not a string. The library's copy of
// the text is freed after it is copied out.
std::string stringValue(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string result = text ? text : "";
  std::free(text);
  return result;
}

// Reads Contents/Info.plist of the bundle whose Contents/MacOS holds the
// running executable.
BundleInfo* mainBundleInfo() {
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) refuse("cannot find the running executable: " + ec.message());
  // For an executable at X/Contents/MacOS/name, two parent_path steps give X/Contents, so the file
  // read is X/Contents/Info.plist.
  std::filesystem::path plistPath = executable.parent_path().parent_path() / "Info.plist";
  std::ifstream in(plistPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Checked after the copy: a file that could not be opened leaves the stream failed.
  if (!in) refuse("cannot read " + plistPath.string());
  std::string xml = text.str();
  PlistOwner root;
  // Malformed XML leaves root.node null, which the next check refuses.
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root.node);
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT)
    refuse(plistPath.string() + " is not a property list dictionary");
  plist_t extension = plist_dict_get_item(root.node, "NetworkExtension");
  plist_t classes = extension ? plist_dict_get_item(extension, "NEProviderClasses") : nullptr;
  // Each lookup is skipped when the dictionary above it is missing. A missing key, a non-string
  // value and an empty name all end as an empty name, which is refused.
  std::string providerClass = classes ? stringValue(plist_dict_get_item(classes, kPacketTunnelPoint)) : "";
  if (providerClass.empty())
    refuse(plistPath.string() + " names no packet tunnel provider class");
  // The object lives until the innermost pool open on this thread is drained. Autorelease aborts
  // when no pool is open.
  return static_cast<BundleInfo*>((new BundleInfo(providerClass))->autorelease());
}

// The provider the platform created; touched only as work of the main queue.
Library::ExtensionProvider* provider = nullptr;

void createProvider(const std::string& className) {
  objc::Class cls = objc::getClass(className.c_str());
  if (!cls) refuse("no class " + className + " in the object run time");
  if (!objc::classIsSubclassOf(cls, objc::classForType(typeid(NEPacketTunnelProvider))))
    refuse(className + " is not a packet tunnel provider");
  const objc::Method* init = objc::classGetInstanceMethod(cls, objc::selRegisterName("init"));
  // init is looked up here as well so the record can name its type encoding and the class that
  // owns it. createInstance gives the instance that owner's class.
  objc::id object = init ? objc::createInstance(cls) : nullptr;
  if (!object) refuse(className + " cannot be initialised");
  record(std::string("created ") + objc::classGetName(object->getClass()) +
         " init=" + init->types + " from " + objc::classGetName(init->owner) +
         " superclass=" + objc::classGetName(objc::classGetSuperclass(cls)));
  // The pointer keeps the reference createInstance handed out. "release" gives it up.
  provider = dynamic_cast<Library::ExtensionProvider*>(object);
  if (!provider) refuse(className + " is not a framework provider");
}

using Done = std::function<void(std::string outcome)>;
using Operation = std::function<void(Library::ExtensionProvider&, const Done&)>;

std::string outcomeOf(const Library::Result<void>& r) {
  return r ? "ok" : "failed: " + r.error().message;
}

// Three entries per property, named "<name>.get", "<name>.set" and "<name>.modify". get replies
// with whatever the getter returns. set and modify reply with an empty outcome.
#define HOST_PROPERTY(Name, name)                                                      \
  {#name ".get", [](Library::ExtensionProvider& p, const Done& done) { done(p.name()); }}, \
  {#name ".set", [](Library::ExtensionProvider& p, const Done& done) {                \
     p.set##Name("set by host");                                                      \
     done({});                                                                        \
   }},                                                                                \
  {#name ".modify", [](Library::ExtensionProvider& p, const Done& done) {             \
     p.modify##Name([](std::string& v) { v += "+modified"; });                        \
     done({});                                                                        \
   }}

// Every operation a packet tunnel provider of the framework offers, by the
// name tests use for it.
const std::map<std::string, Operation, std::less<>>& operations() {
  using P = Library::ExtensionProvider;
  // Built once, on first use, which happens in carryOut on the main queue.
  static const std::map<std::string, Operation, std::less<>> table = {
      HOST_PROPERTY(CommandServer, commandServer),
      HOST_PROPERTY(PlatformInterface, platformInterface),
      HOST_PROPERTY(TunnelOptions, tunnelOptions),
      HOST_PROPERTY(StartOptionsURL, startOptionsURL),
      HOST_PROPERTY(OverridePreferences, overridePreferences),
      {"applyStartOptions", [](P& p, const Done& done) { done(outcomeOf(p.applyStartOptions())); }},
      {"platformMetadata", [](P& p, const Done& done) { done(p.platformMetadata()); }},
      {"persistStartOptions", [](P& p, const Done& done) { done(outcomeOf(p.persistStartOptions())); }},
      {"loadPersistedStartOptions",
       [](P& p, const Done& done) { done(outcomeOf(p.loadPersistedStartOptions())); }},
      {"resolveStartOptions", [](P& p, const Done& done) { done(outcomeOf(p.resolveStartOptions())); }},
      HOST_PROPERTY(XpcListener, xpcListener),
      HOST_PROPERTY(XpcService, xpcService),
      HOST_PROPERTY(LocationManager, locationManager),
      HOST_PROPERTY(LocationDelegate, locationDelegate),
      {"writeMessage",
       [](P& p, const Done& done) {
         p.writeMessage("from host", Library::LogLevel::info);
         done({});
       }},
      {"startService",
       [](P& p, const Done& done) {
         // done is captured by copy because the completion may run after this call has returned.
         p.startService([done](Library::Result<void> r) { done(outcomeOf(r)); });
       }},
      {"stopService",
       [](P& p, const Done& done) {
         p.stopService();
         done({});
       }},
      {"reloadService",
       [](P& p, const Done& done) {
         p.reloadService([done](Library::Result<void> r) { done(outcomeOf(r)); });
       }},
  };
  return table;
}

#undef HOST_PROPERTY

std::mutex replyLock;

// MSG_NOSIGNAL keeps a closed test socket from raising SIGPIPE in the host. The send result is
// dropped, like refuse's write.
void reply(int fd, const std::string& line) {
  std::lock_guard guard(replyLock);
  std::string text = line + "\n";
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Runs as work of the main queue.
void carryOut(int fd, const std::string& command) {
  if (command == "release") {
    if (!provider) {
      reply(fd, "error no provider");
      return;
    }
    // The pointer is cleared, so every later command answers "error no provider".
    provider->release();
    provider = nullptr;
    reply(fd, "done release");
    return;
  }
  if (command.starts_with("call ")) {
    // Strips the five characters of "call ", so "call stopService" gives "stopService".
    std::string name = command.substr(5);
    auto it = operations().find(name);
    // An unknown name is reported before the provider is checked.
    if (it == operations().end()) {
      reply(fd, "error unknown operation " + name);
      return;
    }
    if (!provider) {
      reply(fd, "error no provider");
      return;
    }
    it->second(*provider, [fd, command](const std::string& outcome) {
      reply(fd, "done " + command + (outcome.empty() ? "" : " -> " + outcome));
    });
    return;
  }
  reply(fd, "error unknown command " + command);
}

// Reads commands until the test closes its end, then leaves the process as
// it is: parked in the main loop.
void readCommands(int fd) {
  // Holds a partial line across reads until its newline arrives.
  std::string pending;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file or a read error ends only this thread.
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    // A read of "call a\ncal" queues "call a" and keeps "cal" for the next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, end);
      pending.erase(0, end + 1);
      dispatch::async(dispatch_get_main_queue(), [fd, command] { carryOut(fd, command); });
    }
  }
}

}  // namespace

void startProviderHost() {
  // The name is copied out before the entry's pool drains and releases the bundle information.
  std::string className = mainBundleInfo()->providerClass;
  // Creation is queued before the reader starts, so every command runs after the provider exists
  // or has failed to be created.
  dispatch::async(dispatch_get_main_queue(), [className] { createProvider(className); });
  if (const char* control = std::getenv("ZUNOR_HOST_CONTROL_FD")) {
    std::string_view text(control);
    int fd = -1;
    // The whole text must be a non-negative number: "3" is accepted, while "", "3x" and "-1" are
    // refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 0)
      refuse("ZUNOR_HOST_CONTROL_FD=" + std::string(text) + " is not a descriptor number");
    // Detached so that startProviderHost returns while the thread keeps reading.
    std::thread(readCommands, fd).detach();
  }
}

}  // namespace zunor::host
