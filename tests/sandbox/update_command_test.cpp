// The shipped updater's update command, run in a sandbox as the launchd job
// runs it, against a local release host and the installer stand-in: what it
// prints, what it asks the release host for, what it installs, and that
// every run leaves the lock file in place and no package file behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

using lines = std::vector<std::string>;

std::string currentLine(int build) {
  return "Zunor macOS agent already current: build=" + std::to_string(build) + "\n";
}

TEST(UpdateCommandTest, EachOutcomeOfARunAsLaunchdStartsIt) {
  struct testCase {
    std::string name;
    runAs user;
    std::optional<std::string> record;  // the build record before the run; none if empty
    int manifestBuild;
    // Applied to the manifest after it was signed.
    std::function<void(releaseManifest&)> tamper;
    // What the release host serves as the package; the signed package when
    // empty.
    std::string served;
    installerBehaviour installer;
    int status;
    std::string out;
    std::string err;
    lines requests;
    std::optional<std::string> recordAfter;
    bool installerCalled;
    bool lockTaken;
  };
  const testCase cases[] = {
      {"an unprivileged user is refused before anything else", runAs::nobody, "11\n", 12,
       nullptr, "", {}, 1, "",
       failureLine("Zunor updater requires the system launchd service (root)"), {}, "11\n",
       false, false},
      {"installed build equal to the manifest's", runAs::root, "12\n", 12, nullptr, "", {}, 0,
       currentLine(12), "", kManifestRequest, "12\n", false, true},
      {"a manifest older than the installed build is no downgrade", runAs::root, " 9\n", 8,
       nullptr, "", {}, 0, currentLine(9), "", kManifestRequest, " 9\n", false, true},
      {"no build record installs the release", runAs::root, std::nullopt, 12, nullptr, "", {},
       0, installedOutput(0, 12), "", kBothRequests,
       "12\n", true, true},
      {"the installer exits with status 1", runAs::root, "11\n", 12, nullptr, "",
       {installerAction::fail}, 1, installingLine(11, 12),
       kInstallerFailureLine + failureLine("macOS Installer failed: exit status 1"),
       kBothRequests, "11\n", true, true},
      // The record is read again after the install, not assumed: it moved
      // from 10 to 11, still short of the manifest's 12.
      {"the installer leaves another build in the record", runAs::root, "10\n", 12, nullptr,
       "", {installerAction::writeOtherBuild, 11}, 1,
       installingLine(10, 12) + kInstallerSuccessLine,
       failureLine("package receipt mismatch: expected build 12, found 11"), kBothRequests,
       "11\n", true, true},
      {"a manifest whose build was raised after signing", runAs::root, "11\n", 12,
       [](releaseManifest& m) { m.Build = 13; }, "", {}, 1, "",
       failureLine("macOS release signature verification failed"), kManifestRequest, "11\n",
       false, true},
      // An attacker who controls the release host swaps in a package of the
      // same size and the digest that goes with it.
      {"a manifest whose digest was swapped after signing", runAs::root, "11\n", 12,
       [](releaseManifest& m) { m.SHA256 = sha256Hex(testPackage(13)); }, testPackage(13), {},
       1, "", failureLine("macOS release signature verification failed"), kManifestRequest,
       "11\n", false, true},
      {"a package that does not match the signed digest", runAs::root, "11\n", 12, nullptr,
       testPackage(13), {}, 1, "", failureLine("macOS package SHA-256 mismatch"),
       kBothRequests, "11\n", false, true},
      // Signed as it stands: the whole digest is compared, up to its last
      // character.
      {"a signed digest that differs from the package's in its last hex character",
       runAs::root, "11\n", 12,
       [](releaseManifest& m) {
         char& last = m.SHA256.back();
         last = last == '0' ? '1' : '0';
         sign(m);
       },
       "", {}, 1, "", failureLine("macOS package SHA-256 mismatch"), kBothRequests, "11\n",
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    prepareUpdater(box);
    releaseHost host(box);
    box.putFile(kInstallerPath, installerStandIn(c.installer), 0755);
    if (c.record) {
      box.putFile(kBuildRecord, *c.record);
    } else {
      box.removePath("/Library/Application Support/Zunor");
    }
    const std::string package = testPackage(c.manifestBuild);
    releaseManifest manifest = manifestForPackage(package, c.manifestBuild, kPackageUrl);
    if (c.tamper) {
      c.tamper(manifest);
    }
    publish(host, manifest, c.served.empty() ? package : c.served);

    auto r = box.run(kCheckUpdate, c.user);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    EXPECT_EQ(releaseHost::accessLog(*r), c.requests);
    if (c.recordAfter) {
      ASSERT_NE(r->file(kBuildRecord), nullptr);
      EXPECT_EQ(r->file(kBuildRecord)->Content, *c.recordAfter);
    } else {
      EXPECT_EQ(r->file(kBuildRecord), nullptr);
    }
    const sandboxFile* calls = r->file(kInstallerCalls);
    if (c.installerCalled) {
      ASSERT_NE(calls, nullptr);
      EXPECT_TRUE(std::regex_match(calls->Content,
                                   std::regex(installerCallPattern("/tmp", package))))
          << calls->Content;
    } else {
      EXPECT_EQ(calls, nullptr);
    }
    expectCleanExit(box, *r, c.lockTaken);
  }
}

// While one run waits for its installer, a second run fails at once on the
// lock, before it asks the release host for anything, and leaves the first
// run's package alone; the first then completes. The installer does not
// inherit the lock.
TEST(UpdateCommandTest, ASecondRunFailsOnTheLockWhileTheFirstInstalls) {
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host, {installerAction::waitThenInstall});

  auto r = box.run(
      kCheckUpdateCommand + " > /run/first.out 2> /run/first.err &\n"
      "first=$!\n"
      "until [ -e " + kInstallerStarted + " ] || ! kill -0 $first 2>/dev/null; do\n"
      "  sleep 0.05\n"
      "done\n"
      "ls /tmp | grep -c '^zunor-macos-update-[0-9]*\\.pkg$'\n" +
      // Which processes hold the lock file open: the updater alone, not the
      // installer it started, or whatever the installer leaves running
      // would keep every later run out.
      lockHoldersScript() + " | sort -u\n" +
      kCheckUpdateCommand + "\n"
      "echo \"second=$?\"\n"
      "ls /tmp | grep -c '^zunor-macos-update-[0-9]*\\.pkg$'\n"
      ": > " + kInstallerProceed + "\n"
      "wait $first\n"
      "echo \"first=$?\"\n"
      "cat /run/first.out\n"
      "cat /run/first.err >&2\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "1\nzunor-macos-upd\nsecond=1\n1\nfirst=0\n" + installedOutput(11, 12));
  EXPECT_EQ(r->Stderr,
            failureLine("another updater holds the lock: Resource temporarily unavailable"));
  expectInstalled(box, *r, package);
}

// The run ends its HTTP client before it starts the installer, so that no
// connection to the release host stays open while package scripts run as
// root: when the installer starts, the release host has no established
// connection left (while it still listens).
TEST(UpdateCommandTest, TheReleaseHostSeesTheConnectionClosedBeforeTheInstallerStarts) {
  const std::string connections = "/var/lib/zunor-test-connections";
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host);
  box.putFile("/usr/sbin/installer-stand-in", installerStandIn(), 0755);
  box.putFile(kInstallerPath,
              "#!/bin/sh\n"
              "{\n"
              "  echo \"listening=$(ss -Htn state listening '( sport = :443 )' | wc -l)\"\n"
              "  ss -Htn state established '( sport = :443 or dport = :443 )'\n"
              "} > " + connections + "\n"
              "exec /usr/sbin/installer-stand-in \"$@\"\n",
              0755);
  box.collect(connections);
  auto r = box.run(kCheckUpdate);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
  ASSERT_NE(r->file(connections), nullptr);
  EXPECT_EQ(r->file(connections)->Content, "listening=1\n");
}

}  // namespace
}  // namespace zunor::testing
