// The system log of the shipped updater, black-box: the stand-in that builds
// other than Apple's keep in place of the unified log receives each report
// and failure line of a real run, under the command's category, while the
// program's own output stays exactly what it prints without a log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "system_log.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";

std::string record(const std::string& level, const std::string& category,
                   const std::string& line) {
  return level + " [io.velmora.zunor.updater:" + category + "] " + line + "\n";
}

std::string reported(const std::string& category, const std::string& line) {
  return record("Default", category, line);
}

std::string failed(const std::string& line) { return record("Error", "check-update", line); }

// The line without its LF, as the log holds it.
std::string bare(std::string line) {
  line.pop_back();
  return line;
}

// Each command's lines under its own category, in the order printed; the
// installer's own output, which the updater passes through, is not its line.
TEST(SystemLogTest, EachReportAndFailureLineOfARunIsLoggedUnderItsCommand) {
  const std::string status = std::string(kUpdaterPath) + " --status\n";
  struct testCase {
    std::string name;
    installerBehaviour installer;
    std::string buildRecord;
    std::string script;
    int exitStatus;
    std::string out;
    std::string err;
    std::string log;
  };
  const testCase cases[] = {
      {"the status report", {}, "11\n", "exec " + status, 0,
       "Zunor macOS management agent build=11\nMeshCentral system agent is running\n", "",
       reported("status", "Zunor macOS management agent build=11") +
           reported("status", "MeshCentral system agent is running")},
      {"an update that installs", {}, "11\n", kCheckUpdate, 0, installedOutput(11, 12), "",
       reported("check-update", bare(installingLine(11, 12))) +
           reported("check-update", bare(updatedLine(12)))},
      {"an update whose installer fails", {installerAction::fail}, "11\n", kCheckUpdate, 1,
       installingLine(11, 12), kInstallerFailureLine + failureLine("macOS Installer failed: exit status 1"),
       reported("check-update", bare(installingLine(11, 12))) +
           failed("Zunor macOS update: macOS Installer failed: exit status 1")},
      {"an update that finds the release installed", {}, "12\n", kCheckUpdate, 0,
       "Zunor macOS agent already current: build=12\n", "",
       reported("check-update", "Zunor macOS agent already current: build=12")},
      {"a status report, then an update, into the same log", {}, "12\n",
       status + kCheckUpdateCommand + "\n", 0,
       "Zunor macOS management agent build=12\nMeshCentral system agent is running\n"
       "Zunor macOS agent already current: build=12\n",
       "",
       reported("status", "Zunor macOS management agent build=12") +
           reported("status", "MeshCentral system agent is running") +
           reported("check-update", "Zunor macOS agent already current: build=12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    prepareInstall(box, host, c.installer);
    box.putFile(kBuildRecord, c.buildRecord);
    box.putFile(kLaunchctl, "#!/bin/sh\nexit 0\n", 0755);
    box.removePath(kSystemLogStandIn);
    box.collect(kSystemLogStandIn);
    auto r = box.run(c.script);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, c.exitStatus);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
    const sandboxFile* log = r->file(kSystemLogStandIn);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Content, c.log);
    EXPECT_EQ(log->Mode, 0600u);
    EXPECT_EQ(log->Uid, 0u);
  }
}

// A failure before the run reaches the network, run by an unprivileged
// user, who cannot write the log: the failure line is on standard error as
// always, and no log appears.
TEST(SystemLogTest, ALogTheCommandCannotOpenLeavesItsOutputAsItIs) {
  sandbox box;
  prepareUpdater(box);
  box.removePath(kSystemLogStandIn);
  box.collect(kSystemLogStandIn);
  auto r = box.run(kCheckUpdate, runAs::nobody);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->Stdout, "");
  EXPECT_EQ(r->Stderr,
            failureLine("Zunor updater requires the system launchd service (root)"));
  EXPECT_EQ(r->file(kSystemLogStandIn), nullptr);
}

// Whatever sits at the log's path is written only when it is root's own
// regular file: a symbolic link is not followed, and a file another user
// owns or may write is left alone. The run's output is the same each time.
TEST(SystemLogTest, OnlyRootsOwnLogFileIsWritten) {
  constexpr const char* kTarget = "/etc/zunor-log-target";
  const std::string line = reported("status", "Zunor macOS management agent build=11") +
                           reported("status", "MeshCentral system agent is not running");
  struct testCase {
    std::string name;
    std::string arrange;  // shell lines run before the report
    std::string log;      // the log file's content after the run
  };
  const testCase cases[] = {
      {"an earlier run's log is added to", "printf 'Default earlier\\n' > /var/log/x\n"
       "install -m 0600 /var/log/x " + std::string(kSystemLogStandIn) + "\n",
       "Default earlier\n" + line},
      {"a symbolic link to another file",
       std::string("ln -s ") + kTarget + " " + kSystemLogStandIn + "\n", ""},
      {"a file the unprivileged user owns",
       std::string("install -m 0600 -o nobody /dev/null ") + kSystemLogStandIn + "\n", ""},
      {"a file anyone may write", std::string("install -m 0622 /dev/null ") +
                                      kSystemLogStandIn + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    prepareUpdater(box);
    box.putFile(kBuildRecord, "11\n");
    box.removePath(kLaunchctl);
    box.removePath(kSystemLogStandIn);
    box.putFile(kTarget, "");
    box.collect(kTarget);
    box.collect(kSystemLogStandIn);
    auto r = box.run(c.arrange + "exec " + kUpdaterPath + " --status\n");
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 0);
    EXPECT_EQ(r->Stdout,
              "Zunor macOS management agent build=11\nMeshCentral system agent is not running\n");
    EXPECT_EQ(r->Stderr, "");
    ASSERT_NE(r->file(kTarget), nullptr);
    EXPECT_EQ(r->file(kTarget)->Content, "");
    const sandboxFile* log = r->file(kSystemLogStandIn);
    if (c.log.empty()) {
      // A link is not collected as a file; the others stay empty.
      if (log != nullptr) {
        EXPECT_EQ(log->Content, "");
      }
      continue;
    }
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->Content, c.log);
  }
}

}  // namespace
}  // namespace zunor::testing
