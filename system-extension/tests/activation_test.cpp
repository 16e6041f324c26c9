// Activates the extension the way the system does before it starts it: the
// application sits in Applications of a root folder of the test's own, the
// stand-in activation copies the extension's bundle to a new folder under
// that root's Library/SystemExtensions and starts it from that copy. What
// works only inside the application does not work there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "extension_trees.hpp"

namespace fs = std::filesystem;
using zunor::test::appTree;
using zunor::test::Child;
using zunor::test::contentsIn;
using zunor::test::mappedFrameworks;
using zunor::test::PlistOwner;
using zunor::test::readLines;
using zunor::test::readPlist;
using zunor::test::startUpRecord;
using zunor::test::TemporaryDirectory;
using zunor::test::writePlist;

namespace {

const std::string kBundleName = ZUNOR_EXT_BUNDLE_ID ".systemextension";
const std::string kActivated = "activated " ZUNOR_EXT_BUNDLE_ID " " ZUNOR_EXT_VERSION " (" ZUNOR_EXT_VERSION ")";

// A root folder standing for the system's, with the application tree the
// build laid out for place copied into its Applications folder.
class ActivationRoot {
public:
  explicit ActivationRoot(const std::string& place) {
    fs::create_directories(root_.path() / "Applications");
    fs::copy(appTree(place), application(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  const fs::path& path() const { return root_.path(); }
  fs::path application() const { return root_.path() / "Applications/Zunor.app"; }
  fs::path infoPlist() const { return contentsIn(application()) / "Info.plist"; }
  fs::path systemExtensions() const { return root_.path() / "Library/SystemExtensions"; }
  fs::path recordPath() const { return root_.path() / "record"; }
  std::vector<std::string> record() const { return readLines(recordPath()); }

  // Asks the stand-in system to activate and start the extension of the
  // given application.
  Child activate(const fs::path& application, const std::string& identifier = ZUNOR_EXT_BUNDLE_ID) const {
    return Child(ZUNOR_EXT_ACTIVATION, {path().string(), application.string(), identifier},
                 {"ZUNOR_HOST_RECORD=" + recordPath().string(), "ZUNOR_HOST_CONTROL_FD=3"});
  }
  Child activate() const { return activate(application()); }

  // The folders the activations made, each named by a UUID.
  std::vector<fs::path> activatedFolders() const {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(systemExtensions(), ec), end; !ec && it != end; it.increment(ec))
      folders.push_back(it->path());
    std::sort(folders.begin(), folders.end());
    return folders;
  }

private:
  TemporaryDirectory root_;
};

// Every file and link of a tree, by its path inside the tree, with a link's
// target.
std::vector<std::string> treeListing(const fs::path& tree) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree)) {
    std::string entry = fs::relative(e.path(), tree).string();
    if (e.is_symlink()) entry += " -> " + fs::read_symlink(e.path()).string();
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The wait status of an activation that must not leave a running
// extension. One that runs answers the host and is then killed, so that the
// test fails instead of waiting for it.
int statusOfRefused(Child& ext) {
  EXPECT_EQ(ext.ask("call stopService"), std::nullopt) << "the extension started";
  return ext.stop(SIGKILL);
}

bool isUuid(const std::string& name) {
  static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(name, uuid);
}

struct Place {
  const char* name;
  const char* place;
};

// The trees whose extension carries the framework in its own bundle, where
// the first run-path entry finds it from the activated copy too.
const Place kEmbedded[] = {
    {"in the extension", "extension"},
    {"in both", "both"},
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class ActivationWithEmbeddedFramework : public ::testing::TestWithParam<Place> {};

TEST_P(ActivationWithEmbeddedFramework, StartsFromTheActivatedCopyWithItsOwnFramework) {
  const Place& place = GetParam();
  ActivationRoot root(place.place);
  Child ext = root.activate();
  EXPECT_EQ(ext.ask("call platformMetadata"), "done call platformMetadata -> platform=stand-in");

  std::vector<fs::path> folders = root.activatedFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(isUuid(folders[0].filename().string())) << folders[0];
  fs::path copy = folders[0] / kBundleName;
  // The folder holds the bundle alone: all of it, with the framework's
  // links as links.
  std::vector<fs::path> inFolder{fs::directory_iterator(folders[0]), fs::directory_iterator()};
  EXPECT_EQ(inFolder, std::vector<fs::path>{copy});
  EXPECT_EQ(treeListing(copy), treeListing(contentsIn(root.application()).parent_path()));

  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(ext.pid()) + "/exe"),
            copy / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID);
  EXPECT_EQ(mappedFrameworks(ext.pid()),
            std::vector<fs::path>{copy / "Contents/Frameworks/Library.framework/Versions/A/Library"});

  std::vector<std::string> expected{kActivated};
  for (const std::string& line : startUpRecord()) expected.push_back(line);
  expected.push_back("ExtensionProvider.platformMetadata self=" + zunor::test::kProviderClass + " queue=main");
  EXPECT_EQ(root.record(), expected);
}

INSTANTIATE_TEST_SUITE_P(Frameworks, ActivationWithEmbeddedFramework, ::testing::ValuesIn(kEmbedded),
                         [](const auto& info) { return std::string(info.param.place); });

// A framework only in the application's Contents/Library/Frameworks is
// never found: the one run-path entry leads to the activated copy's own
// Contents/Frameworks. The system copied the bundle, and the process does
// not start.
TEST(Activation, DoesNotStartWithoutTheFrameworkInTheBundle) {
  for (const char* place : {"app", "none"}) {
    SCOPED_TRACE(place);
    ActivationRoot root(place);
    Child ext = root.activate();
    int status = statusOfRefused(ext);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_NE(ext.standardError().find(
                  "error while loading shared libraries: Library: cannot open shared object file"),
              std::string::npos);
    EXPECT_EQ(root.activatedFolders().size(), 1u);
    EXPECT_EQ(root.record(), std::vector<std::string>{kActivated});
  }
}

// The same bundle activated again: the system compares both versions with
// the activated copy's, finds them equal, and keeps that copy, which is the
// one started.
TEST(Activation, TheSameVersionsKeepTheActivatedCopy) {
  ActivationRoot root("extension");
  std::vector<fs::path> first;
  for (int i = 0; i < 2; ++i) {
    Child ext = root.activate();
    ASSERT_EQ(ext.ask("call stopService"), "done call stopService");
    if (i == 0) first = root.activatedFolders();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(ext.pid()) + "/exe"),
              first.at(0) / kBundleName / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID);
  }
  EXPECT_EQ(root.activatedFolders(), first);
  std::vector<std::string> activations;
  for (const std::string& line : root.record())
    if (line.find("activated") != std::string::npos) activations.push_back(line);
  EXPECT_EQ(activations, (std::vector<std::string>{
                             kActivated,
                             "already activated " ZUNOR_EXT_BUNDLE_ID " " ZUNOR_EXT_VERSION " (" ZUNOR_EXT_VERSION ")",
                         }));
}

// A bundle whose version differs in either key replaces the activated copy:
// it gets a folder of its own, and the earlier one is removed.
TEST(Activation, AnotherVersionReplacesTheActivatedCopy) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"another version", "CFBundleVersion"},
      {"another short version", "CFBundleShortVersionString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationRoot root("extension");
    {
      Child ext = root.activate();
      ASSERT_EQ(ext.ask("call stopService"), "done call stopService");
    }
    std::vector<fs::path> first = root.activatedFolders();
    ASSERT_EQ(first.size(), 1u);

    PlistOwner info;
    readPlist(root.infoPlist(), info);
    ASSERT_NE(info.node, nullptr);
    plist_dict_set_item(info.node, c.key, plist_new_string("99.0.0"));
    writePlist(root.infoPlist(), info);
    Child ext = root.activate();
    ASSERT_EQ(ext.ask("call stopService"), "done call stopService");

    std::vector<fs::path> now = root.activatedFolders();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first[0]);
    EXPECT_TRUE(isUuid(now[0].filename().string()));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(ext.pid()) + "/exe"),
              now[0] / kBundleName / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID);
    std::string versions = std::string(c.key) == "CFBundleVersion" ? ZUNOR_EXT_VERSION " (99.0.0)"
                                                                   : "99.0.0 (" ZUNOR_EXT_VERSION ")";
    std::vector<std::string> activations;
    for (const std::string& line : root.record())
      if (line.find("activated") != std::string::npos || line.starts_with("replaced"))
        activations.push_back(line);
    EXPECT_EQ(activations, (std::vector<std::string>{
                               kActivated,
                               "replaced " ZUNOR_EXT_BUNDLE_ID " " ZUNOR_EXT_VERSION " (" ZUNOR_EXT_VERSION ")",
                               "activated " ZUNOR_EXT_BUNDLE_ID " " + versions,
                           }));
  }
}

// How a bundle's property list is spoiled: a key taken out, or given a
// value.
struct Spoiled {
  const char* name;
  const char* key;
  const char* value;  // null: the key is removed
  const char* reason; // after "activation: <Info.plist>"
};

const Spoiled kSpoiled[] = {
    {"no usage description", "NSSystemExtensionUsageDescription", nullptr,
     " lacks NSSystemExtensionUsageDescription"},
    {"empty usage description", "NSSystemExtensionUsageDescription", "",
     " lacks NSSystemExtensionUsageDescription"},
    {"no version", "CFBundleVersion", nullptr, " lacks CFBundleVersion"},
    {"no short version", "CFBundleShortVersionString", nullptr, " lacks CFBundleShortVersionString"},
    {"no executable name", "CFBundleExecutable", nullptr, " lacks CFBundleExecutable"},
    {"no package type", "CFBundlePackageType", nullptr, " lacks CFBundlePackageType"},
    {"an application's package type", "CFBundlePackageType", "APPL", ": CFBundlePackageType is APPL, not SYSX"},
};

TEST(Activation, RefusesABundleWithoutAKeyTheSystemReads) {
  for (const Spoiled& c : kSpoiled) {
    SCOPED_TRACE(c.name);
    ActivationRoot root("extension");
    PlistOwner info;
    readPlist(root.infoPlist(), info);
    ASSERT_NE(info.node, nullptr);
    if (c.value)
      plist_dict_set_item(info.node, c.key, plist_new_string(c.value));
    else
      plist_dict_remove_item(info.node, c.key);
    writePlist(root.infoPlist(), info);

    Child ext = root.activate();
    int status = statusOfRefused(ext);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ext.standardError(), "activation: " + root.infoPlist().string() + c.reason + "\n");
    // Nothing was copied, and nothing of the extension ran.
    EXPECT_FALSE(fs::exists(root.systemExtensions()));
    EXPECT_FALSE(fs::exists(root.recordPath()));
  }
}

TEST(Activation, RefusesABundleMissingSeveralKeysNamingEach) {
  ActivationRoot root("extension");
  PlistOwner info;
  readPlist(root.infoPlist(), info);
  ASSERT_NE(info.node, nullptr);
  plist_dict_remove_item(info.node, "CFBundleShortVersionString");
  plist_dict_remove_item(info.node, "NSSystemExtensionUsageDescription");
  writePlist(root.infoPlist(), info);

  Child ext = root.activate();
  int status = statusOfRefused(ext);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ext.standardError(), "activation: " + root.infoPlist().string() +
                                     " lacks CFBundleShortVersionString, NSSystemExtensionUsageDescription\n");
  EXPECT_FALSE(fs::exists(root.systemExtensions()));
}

// The system activates extensions only of an application in
// /Applications, and only the one the request names.
TEST(Activation, RefusesWhatTheSystemCannotActivate) {
  ActivationRoot root("extension");
  fs::path elsewhere = root.path() / "Zunor.app";
  fs::copy(root.application(), elsewhere, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::path folder = root.application() / "Contents/Library/SystemExtensions";
  struct Case {
    const char* name;
    fs::path application;
    std::string identifier;
    std::string message;
  };
  const Case cases[] = {
      {"outside Applications", elsewhere, ZUNOR_EXT_BUNDLE_ID,
       "activation: the application " + elsewhere.string() + " is not in " + (root.path() / "Applications").string() +
           ", the folder extensions are activated from\n"},
      {"another identifier", root.application(), "io.velmora.qorvi.other",
       "activation: no system extension io.velmora.qorvi.other in " + folder.string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child ext = root.activate(c.application, c.identifier);
    int status = statusOfRefused(ext);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ext.standardError(), c.message);
    EXPECT_FALSE(fs::exists(root.systemExtensions()));
  }
}

}  // namespace
