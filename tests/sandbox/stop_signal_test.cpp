// The shipped updater's update command when it is told to stop: launchd
// sends SIGTERM when the job is unloaded or the machine shuts down, a
// terminal sends SIGINT or SIGHUP. Whether the signal comes during the
// download or while the installer runs, the run ends as a failure through
// its clean-up: the installer killed and reaped, no package left behind,
// the lock released, one failure line that names the signal, exit status 1.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "installer_stand_in.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kSignals[] = {"TERM", "INT", "HUP"};

// Starts the update command in the background (after start, shell text
// before the program's path), waits until ready (a shell condition) holds
// or the run has ended, sends the signal and waits for the run. Then it reports the run's exit status, whether the installer stand-in
// is still running, and which processes still hold the lock file open, and
// passes the run's output on.
std::string stopScript(const std::string& start, const std::string& ready,
                       const std::string& signal) {
  return start + kCheckUpdateCommand + " > /run/run.out 2> /run/run.err &\n" +
         "run=$!\n"
         "until " + ready + " || ! kill -0 $run 2>/dev/null; do sleep 0.05; done\n"
         "kill -" + signal + " $run\n"
         "wait $run\n"
         "echo \"status=$?\"\n"
         "if [ -s " + kInstallerStarted + " ] && kill -0 \"$(cat " + kInstallerStarted +
         ")\" 2>/dev/null; then echo 'installer still running'; fi\n" +
         lockHoldersScript() + "\n" +
         "cat /run/run.out\n"
         "cat /run/run.err >&2\n";
}

// The stopped run installed nothing: build 11 is still recorded, and it
// left what every run must leave.
void expectNothingLeft(sandbox& box, const runResult& r) {
  ASSERT_NE(r.file(kBuildRecord), nullptr);
  EXPECT_EQ(r.file(kBuildRecord)->Content, "11\n");
  expectCleanExit(box, r, true);
}

// The installer waits until it is let go, which never happens: only the
// updater's clean-up can end it. The signal counts even when the updater
// was started with it blocked or ignored (a background job of a shell
// starts with SIGINT ignored, so every run here does).
TEST(StopSignalTest, ASignalWhileTheInstallerRunsKillsItAndFailsTheRun) {
  struct testCase {
    std::string signal;
    std::string start;
  };
  const testCase cases[] = {
      {"TERM", ""},
      {"INT", ""},
      {"HUP", ""},
      {"TERM", "env --block-signal "},
      {"TERM", "env --ignore-signal=TERM "},
  };
  for (const auto& c : cases) {
    const std::string& signal = c.signal;
    SCOPED_TRACE(c.start + signal);
    sandbox box;
    releaseHost host(box);
    const std::string package = prepareInstall(box, host, {installerAction::waitThenInstall});

    auto r = box.run(stopScript(c.start, std::string("[ -s ") + kInstallerStarted + " ]", signal));
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Stdout, "status=1\n" + installingLine(11, 12));
    EXPECT_EQ(r->Stderr, failureLine("macOS Installer failed: signal: killed (update run stopped "
                                     "by SIG" + signal + ")"));
    EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
    ASSERT_NE(r->file(kInstallerCalls), nullptr);
    EXPECT_TRUE(std::regex_match(r->file(kInstallerCalls)->Content,
                                 std::regex(installerCallPattern("/tmp", package))))
        << r->file(kInstallerCalls)->Content;
    expectNothingLeft(box, *r);
  }
}

// The release host sends the package at 64 KiB a second, so that the
// download takes some 16 seconds; the signal comes once the package file
// exists, that is once the body has begun. The request stops within about a
// second.
TEST(StopSignalTest, ASignalDuringTheDownloadStopsItAndFailsTheRun) {
  constexpr std::size_t kSize = std::size_t{1024} * 1024;
  for (const char* signal : kSignals) {
    SCOPED_TRACE(signal);
    sandbox box;
    releaseHostOptions slow;
    slow.ServerConfig = "limit_rate 64k;";
    releaseHost host(box, slow);
    prepareInstall(box, host, {}, kSize);

    auto r = box.run(stopScript(
        "", "[ -n \"$(find /tmp -name 'zunor-macos-update-*.pkg')\" ]", signal));
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Stdout, "status=1\n");
    EXPECT_TRUE(std::regex_match(
        r->Stderr,
        std::regex(regexLiteral("Zunor macOS update: package length mismatch: received=") +
                   "[0-9]+" +
                   regexLiteral(" expected=" + std::to_string(kSize) + ": Get \"" + kPackageUrl +
                                "\": update run stopped by SIG" + signal + "\n"))))
        << r->Stderr;
    EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
    EXPECT_EQ(r->file(kInstallerCalls), nullptr);
    expectNothingLeft(box, *r);
  }
}

}  // namespace
}  // namespace zunor::testing
