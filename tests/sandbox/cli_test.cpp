// The shipped zunor-macos-updater's command line and status report, run in
// a sandbox as launchd or an administrator would run it, as root and as an
// unprivileged user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "manifest.hpp"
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
// three standard streams lead, the descriptors it inherited, who runs it and
// whether the environment came through),
// writes to both output streams, and then ends with ending.
std::string launchctlStandIn(const std::string& ending) {
  return std::string("#!/bin/sh\n") +
         "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
         "err=$(readlink /proc/$$/fd/2)\n"
         "{\n"
         "  echo call\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$in\" \"$out\" \"$err\"\n" +
         inheritedDescriptorsLine() +
         "  printf 'uid=%s\\nmark=%s\\n' \"$(id -u)\" \"${ZUNOR_TEST_MARK-unset}\"\n"
         "} >> " + kLaunchctlCalls + "\n"
         "echo 'launchctl: output the status report must not show'\n"
         "echo 'launchctl: error the status report must not show' >&2\n" +
         ending + "\n";
}

std::string expectedCall(runAs user) {
  return std::string("call\narg=print\narg=system/meshagent\n") +
         "stdin=/dev/null\nstdout=/dev/null\nstderr=/dev/null\nfds=0 1 2\n" +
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

// The update command of the shipped program, whatever release settings it
// was built with. Without a usable release key it stops before it takes the
// lock or reads the record. With one, it takes the lock and asks for the
// manifest at its release host, which no name service in the sandbox knows.
TEST(CommandLineTest, TheUpdateCommandGoesAsFarAsTheBuildSettingsLetIt) {
  const releaseSettings shipped{
      .Host = ZUNOR_SHIPPED_RELEASE_HOST,
      .KeyID = ZUNOR_SHIPPED_RELEASE_KEY_ID,
      .PublicKeyHex = ZUNOR_SHIPPED_RELEASE_PUBLIC_KEY_HEX,
  };
  const bool hasKey = loadReleaseKey(shipped).has_value();
  sandbox box;
  prepare(box);
  box.putFile(kBuildRecord, " 42\n", 0644);
  box.putFile(kLaunchctl, launchctlStandIn("exit 0"), 0755);
  // Only the loopback name service, which does not answer: every lookup
  // fails at once.
  box.addSetup("rm -f /etc/hosts /etc/resolv.conf\n"
               "printf '127.0.0.1\\tlocalhost\\n' > /etc/hosts\n"
               "printf 'nameserver 127.0.0.1\\n' > /etc/resolv.conf\n");
  auto r = box.run(commandLine({"--check-update"}));
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->Stdout, "");
  if (hasKey) {
    EXPECT_EQ(r->Stderr, "Zunor macOS update: Get \"https://" + shipped.Host +
                             "/macos-update.json\": Could not resolve host: " + shipped.Host +
                             "\n");
    ASSERT_NE(r->file(kLockFile), nullptr);
    EXPECT_EQ(r->file(kLockFile)->Content, "");
  } else {
    EXPECT_EQ(r->Stderr, "Zunor macOS update: the Zunor release public key is not configured\n");
    EXPECT_EQ(r->file(kLockFile), nullptr);
  }
  ASSERT_NE(r->file(kBuildRecord), nullptr);
  EXPECT_EQ(r->file(kBuildRecord)->Content, " 42\n");
  EXPECT_EQ(r->file(kLaunchctlCalls), nullptr);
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

// The status report started as a careless parent might start it: with
// SIGCHLD ignored (a child could then not be waited for) or with
// descriptors of the parent open. The report is the same,
// and launchctl inherits only its standard streams.
TEST(StatusReportTest, TheSameReportWhateverStateTheParentLeft) {
  struct testCase {
    std::string name;
    std::string start;  // shell text before the program's path
  };
  const testCase cases[] = {
      {"SIGCHLD ignored", "exec env --ignore-signal=CHLD "},
      {"descriptors 7 and 9 open", "exec 7</etc/hostname 9>/dev/null\nexec "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    prepare(box);
    box.setEnv("ZUNOR_TEST_MARK", "kept");
    box.putFile(kBuildRecord, "42\n", 0644);
    box.putFile(kLaunchctl, launchctlStandIn("exit 0"), 0755);
    auto r = box.run(c.start + std::string(kProgram) + " --status\n");
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 0);
    EXPECT_EQ(r->Stdout,
              "Zunor macOS management agent build=42\nMeshCentral system agent is running\n");
    EXPECT_EQ(r->Stderr, "");
    ASSERT_NE(r->file(kLaunchctlCalls), nullptr);
    EXPECT_EQ(r->file(kLaunchctlCalls)->Content, expectedCall(runAs::root));
  }
}

}  // namespace
}  // namespace zunor::testing
