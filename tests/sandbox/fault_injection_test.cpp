// The shipped updater's update command when the machine works against it:
// a temporary directory that fills up, is missing or is read-only, storage
// that cannot flush, a lock path it cannot open, a build record it cannot
// read, an installer that is missing or cannot be started, package files
// that earlier runs left. Each run fails with its own message, or ends
// soundly, and leaves no package file of its own behind.
#include <gtest/gtest.h>

#include <functional>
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

// Where the script records the package files a run left in the directories
// it used, since some of them exist only inside the sandbox.
constexpr const char* kLeftovers = "/var/lib/zunor-test-leftovers";

constexpr const char* kSmallTmp = "/var/tmp/zunor-small";
constexpr const char* kMissingTmp = "/var/tmp/zunor-missing";
constexpr const char* kUpdateFailure = "Zunor macOS update: ";

// Runs the update command, then lists any package file in $TMPDIR and /tmp.
std::string checkUpdateScript() {
  return kCheckUpdateCommand + "\n" +
         "status=$?\n"
         "find \"$TMPDIR\" /tmp -name 'zunor-macos-update-*' > " + kLeftovers +
         " 2>/dev/null\n"
         "exit $status\n";
}

// A run that gets as far as it can (build 12 of the given size over build
// 11), with the script's record of leftover package files collected.
std::string prepareRun(sandbox& box, releaseHost& host,
                       std::size_t packageSize = kMinimumPackageSize) {
  std::string package = prepareInstall(box, host, {}, packageSize);
  box.collect(kLeftovers);
  return package;
}

TEST(FaultInjectionTest, EachFaultFailsTheRunWithItsMessageAndLeavesNothingBehind) {
  const std::string kInstalling = installingLine(11, 12);
  struct testCase {
    std::string name;
    std::function<void(sandbox&)> arrange;
    std::size_t packageSize;
    std::string out;
    std::string errPattern;  // the whole of standard error
    lines requests;
    bool lockFile;  // the run leaves a regular lock file
  };
  const testCase cases[] = {
      // 256 KiB cannot hold the 600 KiB package: the copy stops at a write
      // error, which the length message carries.
      {"the temporary directory fills during the download",
       [](sandbox& box) {
         box.addSetup(std::string("mkdir -p ") + kSmallTmp + "\n" +
                      "mount -t tmpfs -o size=256k,mode=1777 tmpfs " + kSmallTmp + "\n");
         box.setEnv("TMPDIR", kSmallTmp);
       },
       std::size_t{600} * 1024, "",
       regexLiteral(kUpdateFailure) + "package length mismatch: received=[0-9]+ expected=614400: " +
           "write " + packageFilePattern(kSmallTmp) + ": No space left on device\n",
       kBothRequests, true},
      // The directory is checked before anything is fetched.
      {"the temporary directory is missing",
       [](sandbox& box) { box.setEnv("TMPDIR", kMissingTmp); }, kMinimumPackageSize, "",
       regexLiteral(std::string(kUpdateFailure) + "realpath " + kMissingTmp +
                    ": No such file or directory\n"),
       {}, true},
      // The whole package was written, but it cannot be shown to be on
      // storage: the installer must not get it.
      {"the package cannot be flushed to storage",
       [](sandbox& box) {
         const std::string module =
             box.exposeHostPath(ZUNOR_FSYNC_FAILURE_MODULE, "/usr/local/lib/zunor_fsync_failure.so");
         box.setEnv("LD_PRELOAD", module);
         // An updater built with AddressSanitizer (scripts/sanitize) would
         // otherwise refuse to start with a module loaded before its run
         // time; the plain build ignores the variable.
         box.setEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
       },
       kMinimumPackageSize, "",
       regexLiteral(kUpdateFailure) + "fsync " + packageFilePattern("/tmp") +
           ": Input/output error\n",
       kBothRequests, true},
      // Root passes every permission check, so only a read-only file system
      // makes the directory unwritable for the updater.
      {"the temporary directory is read-only",
       [](sandbox& box) {
         box.addSetup("mount --bind /tmp /tmp\nmount -o remount,bind,ro /tmp\n");
       },
       kMinimumPackageSize, "",
       regexLiteral(kUpdateFailure) + "open " + packageFilePattern("/tmp") +
           ": Read-only file system\n",
       kBothRequests, true},
      {"the lock path is a directory",
       [](sandbox& box) { box.addSetup(std::string("mkdir ") + kLockFile + "\n"); },
       kMinimumPackageSize, "",
       regexLiteral(std::string(kUpdateFailure) + "open " + kLockFile + ": Is a directory\n"),
       {}, false},
      {"/var/run is read-only and holds no lock file",
       [](sandbox& box) {
         box.addSetup("mount --bind /run /run\nmount -o remount,bind,ro /run\n");
       },
       kMinimumPackageSize, "",
       regexLiteral(std::string(kUpdateFailure) + "open " + kLockFile +
                    ": Read-only file system\n"),
       {}, false},
      {"the installer is missing", [](sandbox& box) { box.removePath(kInstallerPath); },
       kMinimumPackageSize, kInstalling,
       regexLiteral(std::string(kUpdateFailure) + "macOS Installer failed: fork/exec " +
                    kInstallerPath + ": No such file or directory\n"),
       kBothRequests, true},
      {"the installer is not executable",
       [](sandbox& box) { box.putFile(kInstallerPath, installerStandIn(), 0644); },
       kMinimumPackageSize, kInstalling,
       regexLiteral(std::string(kUpdateFailure) + "macOS Installer failed: fork/exec " +
                    kInstallerPath + ": Permission denied\n"),
       kBothRequests, true},
      // A death by signal is no success, whatever status bits it leaves.
      {"the installer is killed by a signal",
       [](sandbox& box) { box.putFile(kInstallerPath, "#!/bin/sh\nkill -KILL $$\n", 0755); },
       kMinimumPackageSize, kInstalling,
       regexLiteral(std::string(kUpdateFailure) + "macOS Installer failed: signal: killed\n"),
       kBothRequests, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    prepareRun(box, host, c.packageSize);
    c.arrange(box);

    auto r = box.run(checkUpdateScript());
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 1);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_TRUE(std::regex_match(r->Stderr, std::regex(c.errPattern))) << r->Stderr;
    EXPECT_EQ(releaseHost::accessLog(*r), c.requests);
    // Nothing was installed: the stand-in never ran and the record is as
    // it was.
    EXPECT_EQ(r->file(kInstallerCalls), nullptr);
    ASSERT_NE(r->file(kBuildRecord), nullptr);
    EXPECT_EQ(r->file(kBuildRecord)->Content, "11\n");
    ASSERT_NE(r->file(kLeftovers), nullptr);
    EXPECT_EQ(r->file(kLeftovers)->Content, "");
    EXPECT_EQ(leftoverPackages(box.tmpDir()), lines{});
    if (c.lockFile) {
      ASSERT_NE(r->file(kLockFile), nullptr);
      EXPECT_EQ(r->file(kLockFile)->Mode, 0600u);
    } else {
      EXPECT_EQ(r->file(kLockFile), nullptr);
    }
  }
}

// A build record that cannot be read (a directory at its path) counts as no
// agent installed: the status report shows build 0, and the update command
// installs the release. The installer then cannot write the record either,
// so the receipt check still finds 0 and the run fails instead of claiming
// the new build.
TEST(FaultInjectionTest, AnUnreadableBuildRecordCountsAsNoAgentAndFailsTheReceipt) {
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareRun(box, host);
  box.removePath("/bin/launchctl");
  box.addSetup(std::string("rm -f ") + shellQuote(kBuildRecord) + "\nmkdir " +
               shellQuote(kBuildRecord) + "\n");

  auto r = box.run(std::string(kUpdaterPath) + " --status\necho \"status=$?\"\n" +
                   checkUpdateScript());
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->Stdout,
            "Zunor macOS management agent build=0\nMeshCentral system agent is not running\n"
            "status=0\n" +
                installingLine(0, 12) + kInstallerSuccessLine);
  // The first line is the stand-in's shell failing to write the record.
  EXPECT_TRUE(std::regex_match(
      r->Stderr,
      std::regex(regexLiteral(kInstallerPath) + ": line [0-9]+: " +
                 regexLiteral(std::string(kBuildRecord) + ": Is a directory\n") +
                 regexLiteral("Zunor macOS update: package receipt mismatch: expected build 12, "
                              "found 0\n"))))
      << r->Stderr;
  EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
  ASSERT_NE(r->file(kInstallerCalls), nullptr);
  EXPECT_TRUE(std::regex_match(r->file(kInstallerCalls)->Content,
                               std::regex(installerCallPattern("/tmp", package))))
      << r->file(kInstallerCalls)->Content;
  EXPECT_EQ(r->file(kBuildRecord), nullptr);
  ASSERT_NE(r->file(kLeftovers), nullptr);
  EXPECT_EQ(r->file(kLeftovers)->Content, "");
  EXPECT_EQ(leftoverPackages(box.tmpDir()), lines{});
  ASSERT_NE(r->file(kLockFile), nullptr);
  EXPECT_EQ(r->file(kLockFile)->Mode, 0600u);
}

// A run killed with SIGKILL, or a machine that lost power, leaves its
// package file behind. The next run deletes such files from its package
// directory under the lock, before it downloads: root's regular files named
// like a package. Another user's file of that name, a symbolic link (and
// the file it names), a directory (and what it holds), another name and
// another directory are left alone.
TEST(FaultInjectionTest, TheNextRunDeletesWhatAKilledRunLeftAndNothingElse) {
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareRun(box, host);
  box.addSetup(
      "cd /tmp\n"
      "printf partial > zunor-macos-update-1234.pkg\n"
      "chmod 0600 zunor-macos-update-1234.pkg\n"
      "printf theirs > zunor-macos-update-99.pkg\n"
      "chown 65534:65534 zunor-macos-update-99.pkg\n"
      "mkdir -p /var/lib/zunor-hostile\n"
      "printf target > /var/lib/zunor-hostile/target\n"
      "ln -s /var/lib/zunor-hostile/target zunor-macos-update-5.pkg\n"
      "mkdir zunor-macos-update-7.pkg\n"
      "printf inside > zunor-macos-update-7.pkg/zunor-macos-update-8.pkg\n"
      "printf other > zunor-macos-update-x.pkg\n"
      "printf elsewhere > /var/tmp/zunor-macos-update-3.pkg\n");
  auto r = box.run(kCheckUpdateCommand +
                   "\n"
                   "echo \"status=$?\"\n"
                   "ls -A /tmp\n"
                   "ls -A /tmp/zunor-macos-update-7.pkg\n"
                   "ls /var/tmp | grep '^zunor-macos-update-'\n"
                   "cat /var/lib/zunor-hostile/target\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12) +
                           "status=0\n"
                           "zunor-macos-update-5.pkg\nzunor-macos-update-7.pkg\n"
                           "zunor-macos-update-99.pkg\nzunor-macos-update-x.pkg\n"
                           "zunor-macos-update-8.pkg\n"
                           "zunor-macos-update-3.pkg\n"
                           "target");
  EXPECT_EQ(r->Stderr, "");
  EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
  ASSERT_NE(r->file(kInstallerCalls), nullptr);
  EXPECT_TRUE(std::regex_match(r->file(kInstallerCalls)->Content,
                               std::regex(installerCallPattern("/tmp", package))))
      << r->file(kInstallerCalls)->Content;
  ASSERT_NE(r->file(kBuildRecord), nullptr);
  EXPECT_EQ(r->file(kBuildRecord)->Content, "12\n");
}

}  // namespace
}  // namespace zunor::testing
