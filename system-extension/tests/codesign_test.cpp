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

// Taken from the build's definition, so the expected codesign line matches whatever identifier the
// build uses.
const std::string kIdentifier = ZUNOR_EXT_BUNDLE_ID;
const std::string kTeam = "A1B2C3D4E5";
// Holds spaces, so the recording script writes it in double quotes, and the expected lines quote
// it too.
const std::string kIdentity = "Developer ID Application: Velmora Test (A1B2C3D4E5)";

// Truncates any earlier content; write failures are not checked.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a Developer ID profile for the extension lists: the application and
// team it is for, and the restricted entitlements it grants, as property
// list XML inside the Entitlements dictionary.
struct ProfileGrant {
  // Written into both ApplicationIdentifierPrefix and TeamIdentifier by profileContent.
  std::string teams = kTeam;  // the TeamIdentifier list, one name
  // Each line is a key followed by its value; the tests remove or replace whole lines, so each
  // line must appear exactly as written.
  std::string entitlements =
      "<key>com.apple.application-identifier</key><string>A1B2C3D4E5.io.velmora.qorvi.system</string>\n"
      "<key>com.apple.developer.networking.multicast</key><true/>\n"
      "<key>com.apple.developer.networking.networkextension</key>"
      "<array><string>packet-tunnel-provider-systemextension</string></array>\n"
      "<key>com.apple.developer.team-identifier</key><string>A1B2C3D4E5</string>\n"
      "<key>keychain-access-groups</key><array><string>A1B2C3D4E5.*</string></array>\n";
};

// grant.entitlements is pasted into the Entitlements dict unchanged, so it must be valid
// property-list XML made of key and value pairs.
std::string profileContent(const ProfileGrant& grant) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>AppIDName</key><string>Qorvi System Extension</string>\n"
         "<key>ApplicationIdentifierPrefix</key><array><string>" + grant.teams + "</string></array>\n"
         "<key>Entitlements</key><dict>\n" + grant.entitlements + "</dict>\n"
         "<key>Name</key><string>Qorvi System Extension Developer ID</string>\n"
         "<key>TeamIdentifier</key><array><string>" + grant.teams + "</string></array>\n"
         "</dict></plist>\n";
}

// A provisioning profile as Apple issues one, a CMS message in DER holding
// the property list, signed here with a throw-away key made for the test.
void writeProfile(const fs::path& folder, const fs::path& profile, const ProfileGrant& grant) {
  // The signer's key and certificate are made only when the certificate is missing, so later
  // profiles in the same folder reuse them. The plist file is rewritten on every call.
  const fs::path key = folder / "profile-signer.key";
  const fs::path cert = folder / "profile-signer.pem";
  const fs::path content = folder / "profile.plist";
  if (!fs::exists(cert)) {
    // A one-day self-signed P-256 certificate with an unencrypted key. ASSERT_EQ in a void
    // function returns from this function only, not from the calling test.
    auto made = run({ZUNOR_OPENSSL_COMMAND, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj",
                     "/CN=Profile Signer for Tests"});
    ASSERT_EQ(made.status, 0) << made.standardError;
  }
  writeFile(content, profileContent(grant));
  // -nodetach embeds the plist in the message and -binary keeps its bytes unchanged, so the DER
  // file carries the profile itself.
  auto signed_ = run({ZUNOR_OPENSSL_COMMAND, "cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in",
                      content.string(), "-signer", cert.string(), "-inkey", key.string(), "-out",
                      profile.string()});
  ASSERT_EQ(signed_.status, 0) << signed_.standardError;
}

// A bundle like the product, a profile, entitlements, and a codesign that
// records its calls, fails for a path ending in failFor when one is given.
class SigningFolder {
public:
  explicit SigningFolder(const std::string& failFor = "") {
    // copy_symlinks copies symbolic links as links instead of following them, so the copy keeps
    // the tree's layout.
    fs::copy(contentsIn(appTree("extension")).parent_path(), bundle(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    writeProfile(folder_.path(), profile(), ProfileGrant{});
    // The entitlements the build writes for the team.
    auto written = run({ZUNOR_CMAKE_COMMAND, "-DTEAM_ID=" + kTeam, "-DOUTPUT=" + entitlements().string(), "-P",
                        ZUNOR_ENTITLEMENTS_SCRIPT});
    EXPECT_EQ(written.status, 0) << written.standardError;
    // The loop leaves last set to the final argument, the path being signed. Arguments with spaces
    // are quoted in the record. The holds line lists the base names in last/Contents when that
    // exists, otherwise in last itself; in the C locale the glob sorts by bytes, so uppercase
    // names come first, as in "Frameworks Info.plist MacOS embedded.provisionprofile". Each call
    // appends two lines.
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
    // failFor matches as a suffix of the signed path. The exit comes after the record is written,
    // so a failing call still leaves its two lines.
    if (!failFor.empty()) script += "case $last in *" + failFor + ") exit 3 ;; esac\n";
    writeFile(codesign(), script);
    // owner_all gives the owner read, write and execute, so the script can run.
    fs::permissions(codesign(), fs::perms::owner_all);
  }

  // The build identifier and ".systemextension" join as adjacent string literals, so the
  // definition must be a string literal.
  fs::path bundle() const { return folder_.path() / ZUNOR_EXT_BUNDLE_ID ".systemextension"; }
  fs::path profile() const { return folder_.path() / "Velmora.provisionprofile"; }
  fs::path entitlements() const { return folder_.path() / "extension.entitlements"; }
  fs::path codesign() const { return folder_.path() / "codesign"; }
  fs::path record() const { return folder_.path() / "codesign.record"; }
  fs::path framework() const { return bundle() / "Contents/Frameworks/Library.framework"; }
  const fs::path& folder() const { return folder_.path(); }

  // The signing step as the build runs it, with these options.
  RunResult sign(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{ZUNOR_EXT_SIGN_SCRIPT};
    argv.insert(argv.end(), options.begin(), options.end());
    // The bundle path goes last, after every option.
    argv.push_back(bundle().string());
    return run(argv);
  }

  // Every option, each with a good value.
  std::vector<std::string> allOptions() const {
    // --profile and its value come last, so dropping the final two entries leaves every option
    // except the profile.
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

  // Each call shares these leading options; only the bundle's call adds --identifier and
  // --entitlements.
  const std::string common = "codesign --force --timestamp --options runtime --sign \"" + kIdentity + "\" ";
  // The framework is signed first, at Versions/A, so its signature is sealed into the bundle's.
  // The bundle's holds line lists embedded.provisionprofile, so the profile is in place before the
  // bundle is signed.
  EXPECT_EQ(readLines(f.record()),
            (std::vector<std::string>{
                common + (f.framework() / "Versions/A").string(),
                "  holds Library",
                common + "--identifier " + kIdentifier + " --entitlements " + f.entitlements().string() + " " +
                    f.bundle().string(),
                "  holds Frameworks Info.plist MacOS embedded.provisionprofile",
            }));
  // The embedded profile is byte for byte the file given.
  EXPECT_EQ(readFile(f.bundle() / "Contents/embedded.provisionprofile"), readFile(f.profile()));
}

// The profile is read before anything is signed: a profile that does not
// grant each entitlement the extension claims, or that is for another team
// or application, would give a bundle the system refuses to start. Each
// missing grant gets its line; nothing is signed and nothing embedded.
TEST(CodesignStep, SignsOnlyWithAProfileThatGrantsEveryEntitlement) {
  const std::string full = ProfileGrant{}.entitlements;
  // Removes the first occurrence of each line, and fails the expectation when a line is absent.
  auto without = [&](const std::vector<std::string>& lines) {
    std::string text = full;
    for (const std::string& line : lines) {
      std::size_t at = text.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) text.erase(at, line.size());
    }
    return text;
  };
  auto replaced = [&](const std::vector<std::string>& lines, const std::string& by) {
    // The replacement goes at the end, after the remaining keys.
    return without(lines) + by;
  };
  const std::string multicast = "<key>com.apple.developer.networking.multicast</key><true/>\n";
  const std::string tunnel =
      "<key>com.apple.developer.networking.networkextension</key>"
      "<array><string>packet-tunnel-provider-systemextension</string></array>\n";
  const std::string application =
      "<key>com.apple.application-identifier</key><string>A1B2C3D4E5.io.velmora.qorvi.system</string>\n";
  const std::string team = "<key>com.apple.developer.team-identifier</key><string>A1B2C3D4E5</string>\n";
  struct Case {
    const char* name;
    ProfileGrant grant;
    std::vector<std::string> problems;  // none: the bundle is signed
  };
  // Each grant is {teams, entitlements}; an empty problem list means the bundle is signed.
  const Case cases[] = {
      {"every entitlement granted", {}, {}},
      {"the team's wildcard application identifier",
       {kTeam, replaced({application}, "<key>com.apple.application-identifier</key><string>A1B2C3D4E5.*</string>\n")},
       {}},
      {"a tunnel list that also grants other providers",
       {kTeam, replaced({tunnel}, "<key>com.apple.developer.networking.networkextension</key><array>"
                                "<string>app-proxy-provider-systemextension</string>"
                                "<string>packet-tunnel-provider-systemextension</string></array>\n")},
       {}},
      {"without multicast", {kTeam, without({multicast})},
       {"it does not grant com.apple.developer.networking.multicast"}},
      {"multicast false",
       {kTeam, replaced({multicast}, "<key>com.apple.developer.networking.multicast</key><false/>\n")},
       {"it does not grant com.apple.developer.networking.multicast as claimed"}},
      {"another kind of tunnel",
       {kTeam, replaced({tunnel}, "<key>com.apple.developer.networking.networkextension</key>"
                                "<array><string>app-proxy-provider-systemextension</string></array>\n")},
       {"it does not grant com.apple.developer.networking.networkextension as claimed"}},
      {"neither multicast nor the tunnel", {kTeam, without({multicast, tunnel})},
       {"it does not grant com.apple.developer.networking.multicast",
        "it does not grant com.apple.developer.networking.networkextension"}},
      {"another application",
       {kTeam, replaced({application}, "<key>com.apple.application-identifier</key>"
                                     "<string>A1B2C3D4E5.io.velmora.qorvi.other</string>\n")},
       {"it is for application A1B2C3D4E5.io.velmora.qorvi.other, not A1B2C3D4E5.io.velmora.qorvi.system"}},
      {"another team",
       {"Z9Y8X7W6V5",
        replaced({application, team},
                 "<key>com.apple.application-identifier</key><string>Z9Y8X7W6V5.io.velmora.qorvi.system</string>\n"
                 "<key>com.apple.developer.team-identifier</key><string>Z9Y8X7W6V5</string>\n")},
       {"it is for team Z9Y8X7W6V5, not A1B2C3D4E5",
        "it is for application Z9Y8X7W6V5.io.velmora.qorvi.system, not A1B2C3D4E5.io.velmora.qorvi.system",
        "its entitlements are for team Z9Y8X7W6V5, not A1B2C3D4E5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case; writeProfile replaces the default profile and reuses the
    // folder's signer.
    SigningFolder f;
    writeProfile(f.folder(), f.profile(), c.grant);
    RunResult result = f.sign(f.allOptions());
    // ASSERT stops the test if the script was ended by a signal.
    ASSERT_TRUE(WIFEXITED(result.status));
    if (c.problems.empty()) {
      EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.standardError;
      EXPECT_EQ(result.standardError, "");
      // Four lines are two codesign calls: framework and bundle.
      EXPECT_EQ(readLines(f.record()).size(), 4u);
      EXPECT_EQ(readFile(f.bundle() / "Contents/embedded.provisionprofile"), readFile(f.profile()));
      continue;
    }
    std::string expected;
    // One line for each problem, in order, then the closing line naming the bundle.
    for (const std::string& p : c.problems) expected += "sign_bundle: provisioning profile " + f.profile().string() + ": " + p + "\n";
    expected += "sign_bundle: provisioning profile " + f.profile().string() +
                " does not grant the extension's entitlements; " + f.bundle().string() + " is not signed\n";
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.standardError, expected);
    // No record file means codesign never ran.
    EXPECT_FALSE(fs::exists(f.record()));
    EXPECT_FALSE(fs::exists(f.bundle() / "Contents/embedded.provisionprofile"));
    // Unlike a failing signature, a refused profile leaves the bundle in place.
    EXPECT_TRUE(fs::exists(f.bundle() / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID));
  }
}

// A file that is not a CMS message (a profile saved as its bare property
// list, or anything else) is refused before anything is signed.
TEST(CodesignStep, RefusesAProfileThatIsNotASignedMessage) {
  SigningFolder f;
  // The bare plist replaces the DER file, so the content is valid but the CMS wrapper is missing.
  writeFile(f.profile(), profileContent(ProfileGrant{}));
  RunResult result = f.sign(f.allOptions());
  ASSERT_TRUE(WIFEXITED(result.status));
  EXPECT_EQ(WEXITSTATUS(result.status), 1);
  EXPECT_EQ(result.standardError, "sign_bundle: provisioning profile " + f.profile().string() +
                                      " is not a CMS message in DER that openssl cms can verify; " +
                                      f.bundle().string() + " is not signed\n");
  EXPECT_FALSE(fs::exists(f.record()));
  EXPECT_FALSE(fs::exists(f.bundle() / "Contents/embedded.provisionprofile"));
}

// Without a profile the entitlements would not be granted: nothing is
// signed and nothing is embedded.
TEST(CodesignStep, RefusesToSignWithoutAProvisioningProfile) {
  SigningFolder f;
  // A folder beside the bundle, for the case that passes a folder as the profile.
  fs::create_directory(f.bundle().parent_path() / "a-folder");
  std::vector<std::string> base = f.allOptions();
  base.resize(base.size() - 2);  // without --profile
  struct Case {
    const char* name;
    std::vector<std::string> profile;
    std::string message;
  };
  const std::string notSigned = "; " + f.bundle().string() + " is not signed\n";
  // An empty --profile gets the same message as no option at all.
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
  // One folder serves every case; each case still expects no record, so none of the refusals calls
  // codesign.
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
  // "Versions/A" matches the first call, the framework; ".systemextension" matches the second, the
  // bundle. calls counts the codesign calls that are recorded.
  const Case cases[] = {
      {"the framework", "Versions/A", 1},
      {"the bundle", ".systemextension", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningFolder f(c.failFor);
    // The path named in the message is the one whose signature failed.
    fs::path failed = std::string(c.failFor) == "Versions/A" ? f.framework() / "Versions/A" : f.bundle();
    RunResult result = f.sign(f.allOptions());
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_EQ(result.standardError, "sign_bundle: " + f.codesign().string() + " failed with status 3 signing " +
                                        failed.string() + " (" + f.bundle().string() + " removed)\n");
    // Two record lines per call, the failing call included.
    EXPECT_EQ(readLines(f.record()).size(), 2 * c.calls);
    // The whole bundle is gone, not just its signature.
    EXPECT_FALSE(fs::exists(f.bundle()));
  }
}

}  // namespace
