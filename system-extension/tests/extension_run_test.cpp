// Runs the extension from the application trees the build lays out, as the
// system starts it, and reads what the stand-in platform and framework saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace fs = std::filesystem;
using zunor::test::Child;
using zunor::test::TemporaryDirectory;

namespace {

// The module of the product io.velmora.qorvi.system is io_velmora_qorvi_system.
const std::string kProviderClass = "io_velmora_qorvi_system.PacketTunnelProvider";

fs::path appTree(const std::string& place) {
  return fs::path(ZUNOR_EXT_BUNDLES_DIR) / place / "Zunor.app";
}

fs::path extensionContents(const std::string& place) {
  return appTree(place) / "Contents/Library/SystemExtensions" /
         (ZUNOR_EXT_BUNDLE_ID ".systemextension") / "Contents";
}

fs::path executable(const std::string& place) {
  return extensionContents(place) / "MacOS" / ZUNOR_EXT_BUNDLE_ID;
}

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

// A started extension with its own record.
struct RunningExtension {
  explicit RunningExtension(const std::string& place)
      : child(executable(place), {"ZUNOR_HOST_RECORD=" + recordPath().string(),
                                  "ZUNOR_HOST_CONTROL_FD=3"}) {}
  fs::path recordPath() const { return folder.path() / "record"; }
  std::vector<std::string> record() const { return readLines(recordPath()); }

  TemporaryDirectory folder;
  Child child;
};

// What the record holds once the platform has created the provider: the
// entry's steps in order, then the framework's first code, then the
// platform's view of the instance it made.
std::vector<std::string> startUpRecord() {
  return {
      "startSystemExtensionMode pools=1 useSystemExtension=true",
      "bundle info released",
      "dispatch_main pools=0",
      "ExtensionProvider first runs: useSystemExtension=true",
      "ExtensionProvider.init",
      "created " + kProviderClass + " init=@16@0:8 from " + kProviderClass +
          " superclass=Library.ExtensionProvider",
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
  expected.push_back("ExtensionProvider.deinit self=" + kProviderClass + " queue=main");

  EXPECT_EQ(ext.record(), expected);
}

}  // namespace
