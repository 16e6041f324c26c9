// The drill of a move from one release key to the next, on the shipped
// programs: three builds of the same updater, each on a Mac of its own, and
// the releases a release engineer signs with zunor-release as the move goes
// on, each published on the sandbox's release host and fetched by every
// build from the build its Mac has installed.
//
//   U1 trusts A alone (the fleet before the move);
//   U2 trusts A, with B as its next key (shipped before releases move to B);
//   U3 trusts B, with C as its next key (shipped once releases are under B).
//
// Releases r1 under A, r2 and r3 under B, r4 under C; then manifests whose
// key_id names one trusted key while the other made the signature. Every
// release after the first is signed with --after-published against the one
// the host serves, whose build is first offered again and must be refused.
// The table of which build installs which release is printed with the test's
// output.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "installer_stand_in.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "settings_file.hpp"
#include "test_files.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kTool = "/usr/local/bin/zunor-release";
// The release machine's keys and settings, and each Mac's installed build.
constexpr const char* kDrillDir = "/var/lib/zunor-drill";

struct drillKey {
  char Name;
  std::string KeyID;
  std::string PemPath;  // on the host
};

const drillKey& keyNamed(char name) {
  static const std::array<drillKey, 3> keys = {
      drillKey{'A', ZUNOR_TEST_RELEASE_KEY_ID, std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem"},
      drillKey{'B', testKeyB().KeyID, testKeyB().PemPath},
      drillKey{'C', testKeyC().KeyID, testKeyC().PemPath},
  };
  for (const drillKey& k : keys) {
    if (k.Name == name) return k;
  }
  return keys[0];
}

// One build of the updater, and where its Mac runs it.
struct updaterBuild {
  const char* Name;
  const char* Trusts;
  const char* Program;  // on the host
  std::string Path;     // inside the sandbox
};

const std::array<updaterBuild, 3> kBuilds = {
    updaterBuild{"U1", "{A}", ZUNOR_UPDATER_TESTKEY_PROGRAM, "/usr/local/bin/zunor-macos-updater-u1"},
    updaterBuild{"U2", "{A, next B}", ZUNOR_UPDATER_AB_PROGRAM, "/usr/local/bin/zunor-macos-updater-u2"},
    updaterBuild{"U3", "{B, next C}", ZUNOR_UPDATER_BC_PROGRAM, "/usr/local/bin/zunor-macos-updater-u3"},
};

// What one build did with one release, in the table's words.
std::string installs(int64_t build) { return "installs " + std::to_string(build); }
const std::string kRefusedChannel = "refuses: channel";
const std::string kRefusedSignature = "refuses: signature";

// One release, as signed and published. A forgery is a release signed by
// SignedBy whose published key_id names ClaimedBy instead.
struct drillRelease {
  const char* Name;
  char SignedBy;
  char ClaimedBy;
  const char* Settings;  // the release machine's settings file it is signed with
  int64_t Build;
  const char* Version;
  bool Guarded;  // signed with --after-published
  std::array<std::string, 3> Want;  // what U1, U2 and U3 do with it
};

// The settings file of updaters that trust current, and next when given,
// marked as shipped: in the drill the build that trusts it is the fleet's.
std::string settingsFile(const releaseSettings& current, const std::optional<otherTestKey>& next) {
  releaseSettings s = current;
  if (next) {
    s.NextKeyID = next->KeyID;
    s.NextPublicKeyHex = next->PublicKeyHex;
  }
  std::string text = release::formatSettingsFile(s);
  const std::string no = "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=no\n";
  if (size_t at = text.find(no); at != std::string::npos) {
    text.replace(at, no.size(), "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes\n");
  }
  return text;
}

// Appends one line of a script, its pieces in order.
void addLine(std::string& script, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) script.append(piece);
  script.push_back('\n');
}

std::string readOr(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? readText(path) : std::string("<missing>");
}

// The table's word for what the run of build did, given the build its Mac
// had before: installs N only for a run that printed exactly the install of
// N, has N in the build record and called the installer once; a refusal
// only for a run that failed with exactly that message, printed nothing on
// standard output, left the record as it was and never called the
// installer. Anything else is shown as it is, and fails the comparison.
std::string outcomeOf(const std::filesystem::path& tmp, const std::string& u, int64_t before) {
  const std::string status = readOr(tmp / (u + ".status"));
  const std::string out = readOr(tmp / (u + ".out"));
  const std::string err = readOr(tmp / (u + ".err"));
  const std::string record = readOr(tmp / (u + ".build"));
  const std::string calls = readOr(tmp / (u + ".calls"));
  const std::string unchanged = std::to_string(before) + "\n";
  if (status == "1\n" && out.empty() && record == unchanged && calls.empty()) {
    if (err == failureLine("unrecognized Zunor macOS update channel")) return kRefusedChannel;
    if (err == failureLine("macOS release signature verification failed")) return kRefusedSignature;
  }
  if (status == "0\n" && err.empty() && calls.starts_with("call\n") && calls.find("call\n", 1) == std::string::npos) {
    for (int64_t to = before + 1; to <= before + 8; ++to) {
      if (out == installedOutput(static_cast<int>(before), static_cast<int>(to)) &&
          record == std::to_string(to) + "\n") {
        return installs(to);
      }
    }
  }
  return "status " + status.substr(0, status.find('\n')) + ", stdout \"" + out + "\", stderr \"" + err +
         "\", record \"" + record + "\"";
}

TEST(KeyRotationDrill, NoMacIsStrandedAndNoKeySignsForTheOther) {
  const std::string url0 = "https://" + std::string(ZUNOR_TEST_RELEASE_HOST) + "/Zunor-macOS-Agent-v";
  const drillRelease releases[] = {
      {"r1", 'A', 'A', "a.env", 12, "1.4.0", false, {installs(12), installs(12), kRefusedChannel}},
      {"r2", 'B', 'B', "ab.env", 13, "1.5.0", true, {kRefusedChannel, installs(13), installs(13)}},
      {"r3", 'B', 'B', "ab.env", 14, "1.6.0", true, {kRefusedChannel, installs(14), installs(14)}},
      {"r4", 'C', 'C', "bc.env", 15, "1.7.0", true, {kRefusedChannel, kRefusedChannel, installs(15)}},
      {"x1", 'B', 'A', "ab.env", 16, "1.8.0", false, {kRefusedSignature, kRefusedSignature, kRefusedChannel}},
      {"x2", 'A', 'B', "ab.env", 16, "1.8.0", false, {kRefusedChannel, kRefusedSignature, kRefusedSignature}},
      {"x3", 'C', 'B', "bc.env", 16, "1.8.0", false, {kRefusedChannel, kRefusedSignature, kRefusedSignature}},
      {"x4", 'B', 'C', "bc.env", 16, "1.8.0", false, {kRefusedChannel, kRefusedChannel, kRefusedSignature}},
  };

  sandbox box;
  releaseHost host(box);
  for (const updaterBuild& b : kBuilds) box.exposeHostPath(b.Program, b.Path);
  box.exposeHostPath(ZUNOR_RELEASE_PROGRAM, kTool);
  box.removePath(kLockFile);
  box.removePath("/var/lib/zunor-test-installer");
  box.putFile(kInstallerPath, installerStandIn(), 0755);
  // Each Mac's build is written here before its updater runs.
  box.putFile(kBuildRecord, "11\n");
  const std::string drill = kDrillDir;
  for (char name : {'A', 'B', 'C'}) {
    box.putFile(drill + "/" + name + ".pem", readText(keyNamed(name).PemPath), 0600);
  }
  const releaseSettings a = testSettings();
  const releaseSettings b{a.Host, testKeyB().KeyID, testKeyB().PublicKeyHex};
  box.putFile(drill + "/a.env", settingsFile(a, std::nullopt));
  box.putFile(drill + "/ab.env", settingsFile(a, testKeyB()));
  box.putFile(drill + "/bc.env", settingsFile(b, testKeyC()));

  std::array<int64_t, 3> installed = {11, 11, 11};
  int64_t published = 0;  // the build the host serves, 0 for none
  std::vector<std::array<std::string, 3>> table;
  for (const drillRelease& r : releases) {
    SCOPED_TRACE(r.Name);
    const drillKey& signer = keyNamed(r.SignedBy);
    const drillKey& claimed = keyNamed(r.ClaimedBy);
    const std::string packageName = std::string("/Zunor-macOS-Agent-v") + r.Version + ".pkg";
    host.putFile(packageName, testPackage(r.Build));
    for (size_t i = 0; i < kBuilds.size(); ++i) {
      box.putFile(drill + "/u" + std::to_string(i + 1) + ".installed", std::to_string(installed[i]) + "\n");
    }
    const std::string record = shellQuote(kBuildRecord);
    const std::string calls = kInstallerCalls;
    const std::string root = releaseHost::kDocumentRoot;
    const std::string settingsPath = drill + "/" + r.Settings;
    const std::string build = std::to_string(r.Build);
    const std::string out = std::to_string(published);
    std::string script;
    addLine(script, {"sign() { ", kTool, " sign --key ", drill, "/", std::string(1, r.SignedBy),
                     ".pem --no-passphrase --settings ", settingsPath, " --package ", root, packageName,
                     " --version ", r.Version, " --url ", url0, r.Version, ".pkg \"$@\"; }"});
    if (r.Guarded) {
      // The build that is out, offered again, must be refused.
      addLine(script, {"sign --build ", out,
                       " --dry-run --after-published >/tmp/guard.out 2>/tmp/guard.err; echo $? >/tmp/guard.status"});
    }
    addLine(script, {"sign --build ", build, " --out /tmp/signed.json", r.Guarded ? " --after-published" : "",
                     " >/tmp/sign.out 2>/tmp/sign.err; echo $? >/tmp/sign.status"});
    addLine(script, {"sed 's/\"", signer.KeyID, "\"/\"", claimed.KeyID, "\"/' /tmp/signed.json >/tmp/published.json"});
    addLine(script, {"cp /tmp/published.json ", root, kManifestUrlPath});
    addLine(script, {kTool, " verify --published --settings ", settingsPath,
                     " >/tmp/verify.out 2>/tmp/verify.err; echo $? >/tmp/verify.status"});
    for (size_t i = 0; i < kBuilds.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      const std::string u = "/tmp/u" + n;
      addLine(script, {"cat ", drill, "/u", n, ".installed >", record});
      addLine(script, {"rm -f ", calls});
      addLine(script, {kBuilds[i].Path, " --check-update >", u, ".out 2>", u, ".err; echo $? >", u, ".status"});
      addLine(script, {"cat ", record, " >", u, ".build"});
      addLine(script, {"cat ", calls, " >", u, ".calls 2>/dev/null || : >", u, ".calls"});
    }
    auto run = box.run(script);
    ASSERT_TRUE(run) << run.error().Text;
    ASSERT_EQ(run->Status, 0) << run->Stderr;
    const std::filesystem::path tmp = box.tmpDir();
    EXPECT_EQ(leftoverPackages(tmp), std::vector<std::string>{});

    // The release engineer's side: the guard held, the release was signed
    // under its key's own id, and verify judged the published manifest as
    // the updaters that the settings describe do.
    if (r.Guarded) {
      EXPECT_EQ(readOr(tmp / "guard.status"), "1\n");
      EXPECT_EQ(readOr(tmp / "guard.err"),
                "zunor-release sign: build " + std::to_string(published) + " is not greater than build " +
                    std::to_string(published) + " of https://" + a.Host +
                    "/macos-update.json; every updater would skip it as already current\n");
    }
    ASSERT_EQ(readOr(tmp / "sign.status"), "0\n") << readOr(tmp / "sign.err");
    const std::string signedOut = readOr(tmp / "sign.out");
    EXPECT_NE(signedOut.find("\nkey id: " + signer.KeyID + "\n"), std::string::npos) << signedOut;
    if (std::string(r.Settings) != "a.env") {
      const char* role = (r.Settings == std::string("ab.env") ? r.SignedBy == 'B' : r.SignedBy == 'C')
                             ? "next"
                             : "current";
      EXPECT_NE(signedOut.find(std::string("signed with: the ") + role + " key " + signer.KeyID + " of the settings"),
                std::string::npos)
          << signedOut;
    }
    const bool forged = r.SignedBy != r.ClaimedBy;
    EXPECT_EQ(readOr(tmp / "verify.status"), forged ? "1\n" : "0\n") << readOr(tmp / "verify.err");
    if (forged) {
      EXPECT_EQ(readOr(tmp / "verify.err"),
                "zunor-release verify: rejected: macOS release signature verification failed\n");
    } else {
      EXPECT_TRUE(readOr(tmp / "verify.out").starts_with("accepted: build=" + std::to_string(r.Build) + " "));
    }

    // Every Mac's side.
    std::array<std::string, 3> row;
    for (size_t i = 0; i < kBuilds.size(); ++i) {
      row[i] = outcomeOf(tmp, "u" + std::to_string(i + 1), installed[i]);
      EXPECT_EQ(row[i], r.Want[i]) << kBuilds[i].Name;
      if (row[i].starts_with("installs ")) installed[i] = std::stoll(readOr(tmp / ("u" + std::to_string(i + 1) + ".build")));
    }
    table.push_back(row);
    host.putFile(kManifestUrlPath, readOr(tmp / "published.json"));
    published = r.Build;
  }

  // No gap for the Macs that follow the procedure: U2 went 12, 13, 14 and U3
  // reached r4.
  EXPECT_EQ(installed, (std::array<int64_t, 3>{12, 14, 15}));

  auto pad = [](std::string text, size_t width) {
    text.resize(std::max(text.size() + 1, width), ' ');
    return text;
  };
  std::string shown = pad("release", 10) + pad("signed", 8) + pad("key_id", 8);
  for (const updaterBuild& u : kBuilds) shown += pad(std::string(u.Name) + " " + u.Trusts, 20);
  shown += "\n";
  for (size_t i = 0; i < table.size(); ++i) {
    const drillRelease& r = releases[i];
    std::string line = pad(std::string(r.Name) + " b" + std::to_string(r.Build), 10) +
                       pad(std::string(1, r.SignedBy), 8) + pad(std::string(1, r.ClaimedBy), 8);
    for (const std::string& cell : table[i]) line += pad(cell, 20);
    while (line.ends_with(' ')) line.pop_back();
    shown += line + "\n";
  }
  while (shown.find(" \n") != std::string::npos) shown.replace(shown.find(" \n"), 2, "\n");
  std::cout << "key rotation drill (installed before: 11 on every Mac; channel: \"unrecognized Zunor macOS update "
               "channel\", signature: \"macOS release signature verification failed\"):\n"
            << shown;
}

}  // namespace
}  // namespace zunor::testing
