// Runs the extension from the application trees the build lays out, as the
// system starts it, and reads what the stand-in platform and framework saw.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace fs = std::filesystem;
using zunor::test::Child;
using zunor::test::TemporaryDirectory;

namespace {

// An Objective-C class is known to the object run time by its own name.
const std::string kProviderClass = "PacketTunnelProvider";

fs::path appTree(const std::string& place) {
  return fs::path(ZUNOR_EXT_BUNDLES_DIR) / place / "Zunor.app";
}

fs::path contentsIn(const fs::path& app) {
  return app / "Contents/Library/SystemExtensions" / (ZUNOR_EXT_BUNDLE_ID ".systemextension") /
         "Contents";
}

fs::path extensionContents(const std::string& place) { return contentsIn(appTree(place)); }

fs::path executableIn(const fs::path& app) { return contentsIn(app) / "MacOS" / ZUNOR_EXT_BUNDLE_ID; }

fs::path executable(const std::string& place) { return executableIn(appTree(place)); }

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shared object files mapped into a running process.
std::vector<fs::path> mappedFiles(pid_t pid) {
  std::vector<fs::path> files;
  for (const std::string& line : readLines("/proc/" + std::to_string(pid) + "/maps")) {
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    fs::path file = line.substr(slash);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct PlistOwner {
  plist_t node = nullptr;
  PlistOwner() = default;
  PlistOwner(const PlistOwner&) = delete;
  PlistOwner& operator=(const PlistOwner&) = delete;
  ~PlistOwner() { plist_free(node); }
};

// The class a bundle's property list registers as its packet tunnel
// provider, or "" when it names none.
std::string providerClassOf(const fs::path& infoPlist) {
  std::string xml = readFile(infoPlist);
  PlistOwner root;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root.node);
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) return {};
  plist_t extension = plist_dict_get_item(root.node, "NetworkExtension");
  plist_t classes = extension ? plist_dict_get_item(extension, "NEProviderClasses") : nullptr;
  plist_t name = classes ? plist_dict_get_item(classes, "com.apple.networkextension.packet-tunnel")
                         : nullptr;
  if (!name || plist_get_node_type(name) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(name, &value);
  std::string result = value ? value : "";
  std::free(value);
  return result;
}

// The executable to start, when it is not one of the build's trees.
struct Program {
  fs::path path;
};

// A started extension with its own record.
struct RunningExtension {
  explicit RunningExtension(const std::string& place) : RunningExtension(Program{executable(place)}) {}
  explicit RunningExtension(const Program& program)
      : child(program.path, {"ZUNOR_HOST_RECORD=" + recordPath().string(), "ZUNOR_HOST_CONTROL_FD=3"}) {}
  fs::path recordPath() const { return folder.path() / "record"; }
  std::vector<std::string> record() const { return readLines(recordPath()); }

  TemporaryDirectory folder;
  Child child;
};

// What the record holds once the platform has created the provider: the
// entry's steps in order (the flag set, the platform entered inside one
// pool, that pool drained, the main loop entered with none open), then the
// framework provider's first code, then its init serving the instance the
// platform made through the subclass's own init.
std::vector<std::string> startUpRecord() {
  return {
      "Variant.useSystemExtension = true",
      "startSystemExtensionMode pools=1",
      "bundle info released",
      "dispatch_main pools=0",
      "ExtensionProvider first runs: useSystemExtension=true",
      "ExtensionProvider.init self=" + kProviderClass + " queue=main",
      "created " + kProviderClass + " init=@16@0:8 from " + kProviderClass +
          " superclass=ExtensionProvider",
  };
}

struct Layout {
  const char* name;
  const char* place;       // the tree the build laid out
  const char* frameworks;  // where the loaded framework must come from, in that tree
};

// The first run-path entry leads to the extension's own Contents/Frameworks,
// the second to the application's Contents/Library/Frameworks; with copies
// in both, the first entry's wins.
const Layout kLayouts[] = {
    {"in the extension", "extension", "extension"},
    {"in the application", "app", "app"},
    {"in both", "both", "extension"},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

fs::path frameworkBinary(const Layout& layout) {
  fs::path base = std::string(layout.frameworks) == "extension"
                      ? extensionContents(layout.place) / "Frameworks"
                      : appTree(layout.place) / "Contents/Library/Frameworks";
  return fs::canonical(base / "Library.framework/Versions/A/Library");
}

class ExtensionInLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(ExtensionInLayout, StartsWithFlagSetAndFindsFrameworkThroughRunPath) {
  const Layout& layout = GetParam();
  RunningExtension ext(layout.place);

  // The reply comes from work of the main queue, queued after the provider
  // was created: the process is serving its main loop.
  EXPECT_EQ(ext.child.ask("call platformMetadata"),
            "done call platformMetadata -> platform=stand-in");

  std::vector<fs::path> libraries;
  for (const fs::path& file : mappedFiles(ext.child.pid()))
    if (file.filename() == "Library") libraries.push_back(file);
  EXPECT_EQ(libraries, std::vector<fs::path>{frameworkBinary(layout)});

  std::vector<std::string> expected = startUpRecord();
  expected.push_back("ExtensionProvider.platformMetadata self=" + kProviderClass + " queue=main");
  EXPECT_EQ(ext.record(), expected);
}

TEST_P(ExtensionInLayout, StaysParkedUntilStopped) {
  RunningExtension ext(GetParam().place);
  ASSERT_EQ(ext.child.ask("call stopService"), "done call stopService");
  EXPECT_TRUE(ext.child.running());
  int status = ext.child.stop(SIGTERM);
  // Ended by the signal, not by returning from main.
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ext.child.standardError(), "");
}

INSTANTIATE_TEST_SUITE_P(Frameworks, ExtensionInLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.place); });

TEST(ExtensionRun, DoesNotStartWithoutTheFramework) {
  TemporaryDirectory folder;
  fs::path record = folder.path() / "record";
  Child child(executable("none"), {"ZUNOR_HOST_RECORD=" + record.string(), "ZUNOR_HOST_CONTROL_FD=3"});
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 127);
  EXPECT_NE(child.standardError().find(
                "error while loading shared libraries: Library: cannot open shared object file"),
            std::string::npos);
  // Not even the platform's part of the entry ran.
  EXPECT_FALSE(fs::exists(record));
}

// The platform looks the provider up by the name in the bundle's property
// list: that name must be the class's name in the object run time.
TEST(ExtensionRun, BundleNamesTheProviderByItsRunTimeName) {
  for (const char* place : {"extension", "app", "both", "none"}) {
    SCOPED_TRACE(place);
    EXPECT_EQ(providerClassOf(extensionContents(std::string(place)) / "Info.plist"), kProviderClass);
  }
  RunningExtension ext("extension");
  ASSERT_EQ(ext.child.ask("call stopService"), "done call stopService");
  std::vector<std::string> created;
  for (const std::string& line : ext.record())
    if (line.starts_with("created ")) created.push_back(line.substr(0, line.find(' ', 8)));
  EXPECT_EQ(created, std::vector<std::string>{"created " + kProviderClass});
}

// A property list naming the class any other way (here with a module name
// in front, as another language's toolchain would name it) names no class
// of the run time: the platform refuses to start the provider, and none of
// the framework provider's code runs.
TEST(ExtensionRun, RefusesABundleNamingAnotherClass) {
  TemporaryDirectory folder;
  fs::path app = folder.path() / "Zunor.app";
  fs::copy(appTree("extension"), app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::path infoPlist = contentsIn(app) / "Info.plist";
  std::string xml = readFile(infoPlist);
  std::string entry = "<string>" + kProviderClass + "</string>";
  std::size_t at = xml.find(entry);
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, entry.size(), "<string>io_velmora_qorvi_system." + kProviderClass + "</string>");
  std::ofstream(infoPlist, std::ios::binary | std::ios::trunc) << xml;
  ASSERT_EQ(providerClassOf(infoPlist), "io_velmora_qorvi_system." + kProviderClass);

  RunningExtension ext(Program{executableIn(app)});
  int status = ext.child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ext.child.standardError(),
            "provider host: no class io_velmora_qorvi_system." + kProviderClass +
                " in the object run time\n");
  EXPECT_EQ(ext.record(), (std::vector<std::string>{
                              "Variant.useSystemExtension = true",
                              "startSystemExtensionMode pools=1",
                              "bundle info released",
                              "dispatch_main pools=0",
                          }));
}

// Each inherited operation in slot order, with what the platform gets back.
// The calls follow one another on the one instance, so the values show the
// base class's stored properties at work.
struct Operation {
  const char* name;
  const char* reply;
};

const Operation kOperations[] = {
    {"commandServer.get", ""},
    {"commandServer.set", ""},
    {"commandServer.modify", ""},
    {"platformInterface.get", ""},
    {"platformInterface.set", ""},
    {"platformInterface.modify", ""},
    {"tunnelOptions.get", ""},
    {"tunnelOptions.set", ""},
    {"tunnelOptions.modify", ""},
    {"startOptionsURL.get", ""},
    {"startOptionsURL.set", ""},
    {"startOptionsURL.modify", ""},
    {"overridePreferences.get", ""},
    {"overridePreferences.set", ""},
    {"overridePreferences.modify", ""},
    {"applyStartOptions", " -> ok"},
    {"platformMetadata", " -> platform=stand-in"},
    {"persistStartOptions", " -> ok"},
    {"loadPersistedStartOptions", " -> ok"},
    {"resolveStartOptions", " -> ok"},
    {"xpcListener.get", ""},
    {"xpcListener.set", ""},
    {"xpcListener.modify", ""},
    {"xpcService.get", ""},
    {"xpcService.set", ""},
    {"xpcService.modify", ""},
    {"locationManager.get", ""},
    {"locationManager.set", ""},
    {"locationManager.modify", ""},
    {"locationDelegate.get", ""},
    {"locationDelegate.set", ""},
    {"locationDelegate.modify", ""},
    {"writeMessage", ""},
    {"startService", " -> ok"},
    {"stopService", ""},
    {"reloadService", " -> failed: service not running"},
};

TEST(ExtensionRun, ProviderAnswersEveryOperationWithTheBaseClass) {
  RunningExtension ext("extension");
  std::vector<std::string> expected = startUpRecord();
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(ext.child.ask(std::string("call ") + op.name),
              std::string("done call ") + op.name + op.reply);
    expected.push_back(std::string("ExtensionProvider.") + op.name + " self=" + kProviderClass +
                       " queue=main");
    if (std::string(op.name) == "writeMessage") expected.push_back("message info: from host");
  }
  // A value set through the provider is the one read back.
  EXPECT_EQ(ext.child.ask("call commandServer.get"),
            "done call commandServer.get -> set by host+modified");
  expected.push_back("ExtensionProvider.commandServer.get self=" + kProviderClass + " queue=main");
  // Deallocation runs the base class's.
  EXPECT_EQ(ext.child.ask("release"), "done release");
  expected.push_back("ExtensionProvider.dealloc self=" + kProviderClass + " queue=main");

  EXPECT_EQ(ext.record(), expected);
}

}  // namespace
