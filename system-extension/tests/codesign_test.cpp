// The Apple build's signing step, cmake/sign_bundle.sh, run on a bundle
// laid out like the product (the extension with its framework) against a
// stand-in codesign that records each call: its arguments, and what the
// folder it signs holds at that moment, which is what the signature seals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "extension_trees.hpp"

namespace fs = std::filesystem;
using zunor::test::appTree;
using zunor::test::contentsIn;
using zunor::test::readFile;
using zunor::test::readLines;
using zunor::test::run;
using zunor::test::RunResult;
using zunor::test::TemporaryDirectory;

namespace {

const std::string kIdentifier = ZUNOR_EXT_BUNDLE_ID;
const std::string kIdentity = "Developer ID Application: Velmora Test (A1B2C3D4E5)";
const std::string kProfileBytes = "profile granting the extension's entitlements\n";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A bundle like the product, a profile, entitlements, and a codesign that
// records its calls, fails for a path ending in failFor when one is given.
class SigningFolder {
public:
  explicit SigningFolder(const std::string& failFor = "") {
    fs::copy(contentsIn(appTree("extension")).parent_path(), bundle(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    writeFile(profile(), kProfileBytes);
    writeFile(entitlements(), "<plist/>\n");
    std::string script =
        "#!/bin/sh\n"
        "LC_ALL=C\n"
        "for last; do :; done\n"
        "{ printf codesign\n"
        "  for a; do case $a in *' '*) printf ' \"%s\"' \"$a\" ;; *) printf ' %s' \"$a\" ;; esac; done\n"
        "  printf '\\n  holds'\n"
        "  if [ -d \"$last/Contents\" ]; then d=$last/Contents; else d=$last; fi\n"
        "  for f in \"$d\"/*; do printf ' %s' \"${f##*/}\"; done\n"
        "  printf '\\n'\n"
        "} >> '" + record().string() + "'\n";
    if (!failFor.empty()) script += "case $last in *" + failFor + ") exit 3 ;; esac\n";
    writeFile(codesign(), script);
    fs::permissions(codesign(), fs::perms::owner_all);
  }

  fs::path bundle() const { return folder_.path() / ZUNOR_EXT_BUNDLE_ID ".systemextension"; }
  fs::path profile() const { return folder_.path() / "Velmora.provisionprofile"; }
  fs::path entitlements() const { return folder_.path() / "extension.entitlements"; }
  fs::path codesign() const { return folder_.path() / "codesign"; }
  fs::path record() const { return folder_.path() / "codesign.record"; }
  fs::path framework() const { return bundle() / "Contents/Frameworks/Library.framework"; }

  // The signing step as the build runs it, with these options.
  RunResult sign(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{ZUNOR_EXT_SIGN_SCRIPT};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(bundle().string());
    return run(argv);
  }

  // Every option, each with a good value.
  std::vector<std::string> allOptions() const {
    return {"--codesign",     codesign().string(),     "--identity", kIdentity,
            "--identifier",   ZUNOR_EXT_BUNDLE_ID,     "--entitlements", entitlements().string(),
            "--profile",      profile().string()};
  }

private:
  TemporaryDirectory folder_;
};

TEST(CodesignStep, SignsTheFrameworkThenTheBundleWithProfileEntitlementsAndHardenedRunTime) {
  SigningFolder f;
  RunResult result = f.sign(f.allOptions());
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");

  const std::string common = "codesign --force --timestamp --options runtime --sign \"" + kIdentity + "\" ";
  EXPECT_EQ(readLines(f.record()),
            (std::vector<std::string>{
                common + (f.framework() / "Versions/A").string(),
                "  holds Library",
                common + "--identifier " + kIdentifier + " --entitlements " + f.entitlements().string() + " " +
                    f.bundle().string(),
                "  holds Frameworks Info.plist MacOS embedded.provisionprofile",
            }));
  EXPECT_EQ(readFile(f.bundle() / "Contents/embedded.provisionprofile"), kProfileBytes);
}

// Without a profile the entitlements would not be granted: nothing is
// signed and nothing is embedded.
TEST(CodesignStep, RefusesToSignWithoutAProvisioningProfile) {
  SigningFolder f;
  fs::create_directory(f.bundle().parent_path() / "a-folder");
  std::vector<std::string> base = f.allOptions();
  base.resize(base.size() - 2);  // without --profile
  struct Case {
    const char* name;
    std::vector<std::string> profile;
    std::string message;
  };
  const std::string notSigned = "; " + f.bundle().string() + " is not signed\n";
  const Case cases[] = {
      {"no --profile", {},
       "sign_bundle: no provisioning profile (ZUNOR_EXT_PROVISIONING_PROFILE): the extension's entitlements need "
       "one that grants them" + notSigned},
      {"an empty one", {"--profile", ""},
       "sign_bundle: no provisioning profile (ZUNOR_EXT_PROVISIONING_PROFILE): the extension's entitlements need "
       "one that grants them" + notSigned},
      {"a missing file", {"--profile", (f.profile().string() + ".missing")},
       "sign_bundle: provisioning profile " + f.profile().string() + ".missing is not a file" + notSigned},
      {"a folder", {"--profile", (f.bundle().parent_path() / "a-folder").string()},
       "sign_bundle: provisioning profile " + (f.bundle().parent_path() / "a-folder").string() +
           " is not a file" + notSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = base;
    options.insert(options.end(), c.profile.begin(), c.profile.end());
    RunResult result = f.sign(options);
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.standardError, c.message);
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_FALSE(fs::exists(f.bundle() / "Contents/embedded.provisionprofile"));
    EXPECT_TRUE(fs::exists(f.bundle() / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID));
  }
}

// A signature that fails, the framework's or the bundle's, stops the step
// and leaves no half-signed bundle behind.
TEST(CodesignStep, RemovesTheBundleWhenASignatureFails) {
  struct Case {
    const char* name;
    const char* failFor;
    std::size_t calls;
  };
  const Case cases[] = {
      {"the framework", "Versions/A", 1},
      {"the bundle", ".systemextension", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningFolder f(c.failFor);
    fs::path failed = std::string(c.failFor) == "Versions/A" ? f.framework() / "Versions/A" : f.bundle();
    RunResult result = f.sign(f.allOptions());
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.standardError, "sign_bundle: " + f.codesign().string() + " failed with status 3 signing " +
                                        failed.string() + " (" + f.bundle().string() + " removed)\n");
    EXPECT_EQ(readLines(f.record()).size(), 2 * c.calls);
    EXPECT_FALSE(fs::exists(f.bundle()));
  }
}

}  // namespace
