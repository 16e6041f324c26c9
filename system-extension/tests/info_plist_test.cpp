// The bundle's property list as the system reads it: the keys that name
// and version the bundle, register the provider and ask the user's leave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension_trees.hpp"

using zunor::test::appTree;
using zunor::test::contentsIn;
using zunor::test::PlistOwner;
using zunor::test::plistString;
using zunor::test::readPlist;

namespace {

// One expected string: a label for the trace, the key path from the root dictionary down, and the
// value.
struct Key {
  const char* name;
  std::vector<std::string> path;
  std::string value;
};

TEST(BundlePropertyList, HoldsEveryKeyTheSystemReads) {
  const Key keys[] = {
      {"development region", {"CFBundleDevelopmentRegion"}, "en"},
      {"executable", {"CFBundleExecutable"}, ZUNOR_EXT_BUNDLE_ID},
      {"identifier", {"CFBundleIdentifier"}, ZUNOR_EXT_BUNDLE_ID},
      {"format version", {"CFBundleInfoDictionaryVersion"}, "6.0"},
      {"name", {"CFBundleName"}, ZUNOR_EXT_BUNDLE_ID},
      {"package type", {"CFBundlePackageType"}, "SYSX"},
      {"version", {"CFBundleShortVersionString"}, ZUNOR_EXT_VERSION},
      {"build version", {"CFBundleVersion"}, ZUNOR_EXT_VERSION},
      {"oldest macOS", {"LSMinimumSystemVersion"}, "13.0"},
      {"provider class",
       {"NetworkExtension", "NEProviderClasses", "com.apple.networkextension.packet-tunnel"},
       zunor::test::kProviderClass},
      {"usage description", {"NSSystemExtensionUsageDescription"}, ZUNOR_EXT_USAGE_DESCRIPTION},
  };
  // Every laid-out tree, including "none" without the framework, must carry the same property
  // list.
  for (const char* place : {"extension", "app", "both", "none"}) {
    SCOPED_TRACE(place);
    PlistOwner info;
    readPlist(contentsIn(appTree(place)) / "Info.plist", info);
    // Stops this place with one failure when the file did not parse, instead of a failure for
    // every key.
    ASSERT_NE(info.node, nullptr);
    for (const Key& key : keys) {
      SCOPED_TRACE(key.name);
      EXPECT_EQ(plistString(info.node, key.path), key.value);
    }
  }
}

// The system compares versions of one to three numbers, like 1.4.0.
TEST(BundlePropertyList, VersionIsTheProjectsInThreeNumbers) {
  // Counts dots and clears digitsAndDots on any other non-digit; an empty version fails from the
  // start. "1.4.0" passes, while "1.4" has one dot and fails the count.
  std::string version = ZUNOR_EXT_VERSION;
  int dots = 0;
  bool digitsAndDots = !version.empty();
  for (char c : version) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') digitsAndDots = false;
  }
  EXPECT_TRUE(digitsAndDots) << version;
  EXPECT_EQ(dots, 2) << version;
}

}  // namespace
