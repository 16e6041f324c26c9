// The installer stand-in and the test package: what each behaviour does to
// the installed build record, what it prints, and what it records of its
// calls.
#include "installer_stand_in.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sandbox.hpp"
#include "test_signing.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kPackage = "/tmp/zunor-macos-update-test.pkg";

void prepare(sandbox& box, installerBehaviour behaviour, const std::string& package) {
  box.putFile(kInstallerPath, installerStandIn(behaviour), 0755);
  box.putFile(kBuildRecord, " 11\n", 0644);
  box.putFile(kPackage, package, 0600);
  box.removePath("/var/lib/zunor-test-installer");
  box.collect(kBuildRecord);
  box.collect(kInstallerCalls);
  box.collect(kInstallerEnvironment);
}

constexpr const char* kNoSignals = "sig-blocked=00000000\nsig-ignored=00000000\n";

// The record of one call on package with target, descriptors fds and the
// signal state sigs.
std::string call(const std::string& package, const std::string& fds = "0 1 2",
                 const std::string& sigs = kNoSignals, const std::string& target = "/") {
  return std::string("call\narg=-pkg\narg=") + kPackage + "\narg=-target\narg=" + target +
         "\nstdin=/dev/null\nfds=" + fds + "\n" + sigs + "pkg-size=" +
         std::to_string(package.size()) + "\npkg-mode=600\npkg-owner=0\npkg-sha256=" +
         sha256Hex(package) + "\n";
}

TEST(InstallerStandInTest, EachBehaviourEndsAndLeavesTheBuildRecordAsTold) {
  const std::string kInstall = std::string(kInstallerPath) + " -pkg " + kPackage + " -target /";
  struct testCase {
    std::string name;
    installerBehaviour behaviour;
    std::string package;
    std::string command;
    int status;
    std::string out;
    std::string err;
    std::string record;
    std::string calls;
  };
  const testCase cases[] = {
      {"installs the package's build", {}, testPackage(12), kInstall, 0,
       kInstallerSuccessLine, "", "12\n", call(testPackage(12))},
      {"a larger package with the largest build",
       {},
       testPackage(9223372036854775807, 600001),
       kInstall,
       0,
       kInstallerSuccessLine,
       "",
       "9223372036854775807\n",
       call(testPackage(9223372036854775807, 600001))},
      {"fails", {installerAction::fail}, testPackage(12), kInstall, 1, "",
       kInstallerFailureLine, " 11\n", call(testPackage(12))},
      {"writes another build", {installerAction::writeOtherBuild, 11}, testPackage(12),
       kInstall, 0, kInstallerSuccessLine, "", "11\n", call(testPackage(12))},
      {"refuses what is not a test package", {}, std::string(kMinimumPackageSize, 'x'),
       kInstall, 1, "", "installer: not a Zunor test package\n", " 11\n",
       call(std::string(kMinimumPackageSize, 'x'))},
      {"refuses another target",
       {},
       testPackage(12),
       std::string(kInstallerPath) + " -pkg " + kPackage + " -target /tmp",
       2,
       "",
       "installer: usage: installer -pkg PATH -target /\n",
       " 11\n",
       call(testPackage(12), "0 1 2", kNoSignals, "/tmp")},
      // What the record shows of descriptors is what the tests of the
      // updater rely on: one more open descriptor shows up.
      {"records the descriptors it inherited", {}, testPackage(12),
       "exec 7</etc/hostname 9>/dev/null\n" + kInstall, 0, kInstallerSuccessLine, "", "12\n",
       call(testPackage(12), "0 1 2 7 9")},
      // SIGPIPE is signal 13 (bit 12), SIGUSR1 10 (bit 9), SIGUSR2 12 (bit 11).
      {"records the signals it was started with ignored and blocked", {}, testPackage(12),
       "exec env --ignore-signal=PIPE --ignore-signal=USR1 --block-signal=USR2 " + kInstall, 0,
       kInstallerSuccessLine, "", "12\n",
       call(testPackage(12), "0 1 2",
            "sig-blocked=00000800\nsig-ignored=00001200\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    prepare(box, c.behaviour, c.package);
    auto r = box.run(c.command);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    ASSERT_NE(r->file(kBuildRecord), nullptr);
    EXPECT_EQ(r->file(kBuildRecord)->Content, c.record);
    ASSERT_NE(r->file(kInstallerCalls), nullptr);
    EXPECT_EQ(r->file(kInstallerCalls)->Content, c.calls);
  }
}

// The stand-in's environment is recorded as it got it.
TEST(InstallerStandInTest, RecordsItsEnvironment) {
  sandbox box;
  prepare(box, {}, testPackage(12));
  auto r = box.run(std::string("exec env -i ZUNOR_TEST_MARK=kept ") +
                   kInstallerPath + " -pkg " + kPackage + " -target /\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 0);
  ASSERT_NE(r->file(kInstallerEnvironment), nullptr);
  EXPECT_EQ(r->file(kInstallerEnvironment)->Content, "ZUNOR_TEST_MARK=kept\n");
}

// A hanging installer stays in its endless wait until it is killed, and a
// kill leaves the record alone. The script waits for the state, not for a
// time.
TEST(InstallerStandInTest, AHangingInstallerRunsUntilKilled) {
  sandbox box;
  prepare(box, {installerAction::hang}, testPackage(12));
  auto r = box.run(std::string(kInstallerPath) + " -pkg " + kPackage + " -target / &\n" +
                   "pid=$!\n"
                   "until tr '\\0' ' ' < /proc/$pid/cmdline | grep -qx 'sleep infinity '; do\n"
                   "  sleep 0.05\n"
                   "done\n"
                   "kill -9 $pid; wait $pid; echo \"ended $?\"\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "ended 137\n");
  ASSERT_NE(r->file(kBuildRecord), nullptr);
  EXPECT_EQ(r->file(kBuildRecord)->Content, " 11\n");
}

// An installer told to wait announces that it started with its process id,
// writes nothing until the test lets it proceed, and then installs.
TEST(InstallerStandInTest, AWaitingInstallerInstallsOnlyOnceReleased) {
  sandbox box;
  prepare(box, {installerAction::waitThenInstall}, testPackage(13));
  auto r = box.run(std::string(kInstallerPath) + " -pkg " + kPackage + " -target / &\n" +
                   "pid=$!\n"
                   "until [ -s " + kInstallerStarted + " ]; do sleep 0.05; done\n"
                   "[ \"$(cat " + kInstallerStarted + ")\" = \"$pid\" ] && echo 'its pid'\n"
                   "cat " + shellQuote(kBuildRecord) + "\n"
                   ": > " + kInstallerProceed + "\n"
                   "wait $pid; echo \"ended $?\"\n"
                   "cat " + shellQuote(kBuildRecord) + "\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, std::string("its pid\n 11\n") + kInstallerSuccessLine + "ended 0\n13\n");
  EXPECT_EQ(r->Stderr, "");
}

}  // namespace
}  // namespace zunor::testing
