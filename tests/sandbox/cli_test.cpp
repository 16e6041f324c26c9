// The shipped zunor-macos-updater's command line and status report, run in
// a sandbox as launchd or an administrator would run it, as root and as an
// unprivileged user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "sandbox.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kProgram = "/usr/local/bin/zunor-macos-updater";
constexpr const char* kLaunchctl = "/bin/launchctl";
constexpr const char* kLockFile = "/var/run/zunor-macos-update.lock";
constexpr const char* kLaunchctlCalls = "/tmp/launchctl-calls";
constexpr const char* kUsage = "Usage: zunor-macos-updater --check-update | --status\n";

// A sandbox with the shipped program installed and neither a lock file nor
// anything at the launchctl path, whatever the machine has there.
void prepare(sandbox& box) {
  box.exposeHostPath(ZUNOR_UPDATER_PROGRAM, kProgram);
  box.removePath(kLockFile);
  box.removePath(kLaunchctl);
  box.collect(kBuildRecord);
  box.collect(kLockFile);
  box.collect(kLaunchctlCalls);
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line = std::string("exec ") + kProgram;
  for (const auto& a : args) {
    line += " " + shellQuote(a);
  }
  return line + "\n";
}

// A launchctl that records how it was started (its arguments, where its
// three standard streams lead, who runs it and whether the environment came
// through), writes to both output streams, and then ends with ending.
std::string launchctlStandIn(const std::string& ending) {
  return std::string("#!/bin/sh\n") +
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
         "err=$(readlink /proc/$$/fd/2)\n"
         "{\n"
         "  echo call\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$in\" \"$out\" \"$err\"\n"
         "  printf 'uid=%s\\nmark=%s\\n' \"$(id -u)\" \"${ZUNOR_TEST_MARK-unset}\"\n"
         "} >> " + kLaunchctlCalls + "\n"
         "echo 'launchctl: output the status report must not show'\n"
         "echo 'launchctl: error the status report must not show' >&2\n" +
         ending + "\n";
}

std::string expectedCall(runAs user) {
  return std::string("call\narg=print\narg=system/meshagent\n") +
         "stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\n" +
         (user == runAs::root ? "uid=0\n" : "uid=65534\n") + "mark=kept\n";
}

const char* userName(runAs user) { return user == runAs::root ? "root" : "nobody"; }

// Everything that is not exactly one of the two words is a usage error that
// touches nothing: no build record is written, no lock file appears and the
// service is not probed.
TEST(CommandLineTest, ArgumentLinesOtherThanStatusTouchNothing) {
  struct testCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const testCase cases[] = {
      {"no argument", {}, 2, "", kUsage},
      {"the word twice", {"--status", "--status"}, 2, "", kUsage},
      {"a second argument after the word", {"--status", "x"}, 2, "", kUsage},
      {"both words", {"--status", "--check-update"}, 2, "", kUsage},
      {"capitals", {"--STATUS"}, 2, "", kUsage},
      {"single dash", {"-status"}, 2, "", kUsage},
      {"equals form", {"--status="}, 2, "", kUsage},
      {"leading space", {" --status"}, 2, "", kUsage},
      {"trailing space", {"--status "}, 2, "", kUsage},
      {"empty argument", {""}, 2, "", kUsage},
      {"abbreviation", {"--check"}, 2, "", kUsage},
      {"help", {"--help"}, 2, "", kUsage},
      {"status without dashes", {"status"}, 2, "", kUsage},
      // The shipped program is built without a release key, so the update
      // command stops before it takes the lock or reads the record.
      {"the update command without a release key", {"--check-update"}, 1, "",
       "Zunor macOS update: the Zunor release public key is not configured\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    prepare(box);
    box.putFile(kBuildRecord, " 42\n", 0644);
    box.putFile(kLaunchctl, launchctlStandIn("exit 0"), 0755);
    auto r = box.run(commandLine(c.args));
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    ASSERT_NE(r->file(kBuildRecord), nullptr);
    EXPECT_EQ(r->file(kBuildRecord)->Content, " 42\n");
    EXPECT_EQ(r->file(kBuildRecord)->Mode, 0644u);
    EXPECT_EQ(r->file(kLockFile), nullptr);
    EXPECT_EQ(r->file(kLaunchctlCalls), nullptr);
  }
}

enum class probe {
  exitsZero,
  exitsOne,
  killedBySignal,
  missing,
  notExecutable,
  onlyOnTheSearchPath,
};

// The status report as root and as nobody: the installed build, then the
// service line, exit status 0 whatever the probe found, nothing on standard
// error, and launchctl started exactly as the report promises.
TEST(StatusReportTest, PrintsTheBuildAndWhetherTheServiceRunsForRootAndNobody) {
  struct testCase {
    std::string name;
    std::optional<std::string> record;
    mode_t recordMode;
    probe launchctl;
    int buildAsRoot;
    int buildAsNobody;
    bool running;
  };
  const testCase cases[] = {
      {"no build record, no launchctl", std::nullopt, 0, probe::missing, 0, 0, false},
      {"record with white space, service running", " 42\n", 0644, probe::exitsZero, 42, 42,
       true},
      {"service not running", " 42\n", 0644, probe::exitsOne, 42, 42, false},
      {"launchctl killed by a signal", " 42\n", 0644, probe::killedBySignal, 42, 42, false},
      {"launchctl not executable", " 42\n", 0644, probe::notExecutable, 42, 42, false},
      {"launchctl only on the search path", " 42\n", 0644, probe::onlyOnTheSearchPath, 42, 42,
       false},
      {"record only root can read", "7\n", 0600, probe::exitsZero, 7, 0, true},
  };
  for (const auto& c : cases) {
    for (runAs user : {runAs::root, runAs::nobody}) {
      SCOPED_TRACE(c.name + " as " + userName(user));
      sandbox box;
      prepare(box);
      box.setEnv("ZUNOR_TEST_MARK", "kept");
      if (const std::optional<std::string>& record = c.record; record.has_value()) {
        box.putFile(kBuildRecord, *record, c.recordMode);
      } else {
        box.removePath("/Library/Application Support/Zunor");
      }
      bool probeRuns = false;
      switch (c.launchctl) {
        case probe::exitsZero:
          box.putFile(kLaunchctl, launchctlStandIn("exit 0"), 0755);
          probeRuns = true;
          break;
        case probe::exitsOne:
          box.putFile(kLaunchctl, launchctlStandIn("exit 1"), 0755);
          probeRuns = true;
          break;
        case probe::killedBySignal:
          box.putFile(kLaunchctl, launchctlStandIn("kill -9 $$"), 0755);
          probeRuns = true;
          break;
        case probe::missing:
          break;
        case probe::notExecutable:
          box.putFile(kLaunchctl, launchctlStandIn("exit 0"), 0644);
          break;
        case probe::onlyOnTheSearchPath:
          box.putFile("/usr/local/bin/launchctl", launchctlStandIn("exit 0"), 0755);
          box.putFile("/usr/sbin/launchctl", launchctlStandIn("exit 0"), 0755);
          break;
      }

      auto r = box.run(commandLine({"--status"}), user);
      ASSERT_TRUE(r) << r.error().Text;
      const int build = user == runAs::root ? c.buildAsRoot : c.buildAsNobody;
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(r->Stdout, "Zunor macOS management agent build=" + std::to_string(build) +
                               "\nMeshCentral system agent is " +
                               (c.running ? "running\n" : "not running\n"));
      EXPECT_EQ(r->Stderr, "");
      if (probeRuns) {
        ASSERT_NE(r->file(kLaunchctlCalls), nullptr);
        EXPECT_EQ(r->file(kLaunchctlCalls)->Content, expectedCall(user));
      } else {
        EXPECT_EQ(r->file(kLaunchctlCalls), nullptr);
      }
      // The report only reads: the record stays as it was and no lock file
      // appears.
      if (const std::optional<std::string>& record = c.record; record.has_value()) {
        ASSERT_NE(r->file(kBuildRecord), nullptr);
        EXPECT_EQ(r->file(kBuildRecord)->Content, *record);
        EXPECT_EQ(r->file(kBuildRecord)->Mode, c.recordMode);
      } else {
        EXPECT_EQ(r->file(kBuildRecord), nullptr);
      }
      EXPECT_EQ(r->file(kLockFile), nullptr);
    }
  }
}

}  // namespace
}  // namespace zunor::testing
