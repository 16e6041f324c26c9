// Runs the extension from the application trees the build lays out, as the
// system starts it, and reads what the stand-in platform and framework saw.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "extension_trees.hpp"

namespace fs = std::filesystem;
using zunor::test::appTree;
using zunor::test::Child;
using zunor::test::contentsIn;
using zunor::test::executableIn;
using zunor::test::kProviderClass;
using zunor::test::mappedFrameworks;
using zunor::test::PlistOwner;
using zunor::test::plistString;
using zunor::test::readFile;
using zunor::test::readLines;
using zunor::test::readPlist;
using zunor::test::startUpRecord;
using zunor::test::TemporaryDirectory;

namespace {

fs::path extensionContents(const std::string& place) { return contentsIn(appTree(place)); }

fs::path executable(const std::string& place) { return executableIn(appTree(place)); }

// The class a bundle's property list registers as its packet tunnel
// provider, or "" when it names none.
std::string providerClassOf(const fs::path& infoPlist) {
  PlistOwner root;
  readPlist(infoPlist, root);
  return plistString(root.node, {"NetworkExtension", "NEProviderClasses", "com.apple.networkextension.packet-tunnel"});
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

struct Layout {
  const char* name;
  const char* place;       // the tree the build laid out
  const char* frameworks;  // where the loaded framework must come from, in that tree
};

// The one run-path entry leads to the extension's own Contents/Frameworks;
// a copy in the application's Contents/Library/Frameworks beside it is never
// looked at.
const Layout kLayouts[] = {
    {"in the extension", "extension", "extension"},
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

  EXPECT_EQ(mappedFrameworks(ext.child.pid()), std::vector<fs::path>{frameworkBinary(layout)});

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

// Without the framework in the extension's own Contents/Frameworks the
// loader refuses to start the process: with no framework anywhere, and with
// one only in the application's Contents/Library/Frameworks, which no
// run-path entry names.
TEST(ExtensionRun, DoesNotStartWithoutTheFramework) {
  for (const char* place : {"none", "app"}) {
    SCOPED_TRACE(place);
    TemporaryDirectory folder;
    fs::path record = folder.path() / "record";
    Child child(executable(place), {"ZUNOR_HOST_RECORD=" + record.string(), "ZUNOR_HOST_CONTROL_FD=3"});
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_NE(child.standardError().find(
                  "error while loading shared libraries: Library: cannot open shared object file"),
              std::string::npos);
    // Not even the platform's part of the entry ran.
    EXPECT_FALSE(fs::exists(record));
  }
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
