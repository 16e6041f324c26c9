// The updater package's preinstall and postinstall scripts, run as the
// Installer runs them (preinstall, the payload, then postinstall, with the
// package, the install location, the target volume and the system root as
// arguments; a failing preinstall ends the installation), against a
// stand-in launchctl that keeps the system domain's jobs and records its
// calls. Each case runs with Debian's /bin/sh (dash) through the scripts'
// own first line, and with bash in POSIX mode, as macOS's /bin/sh runs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "sandbox.hpp"
#include "test_files.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kScriptsInside = "/.zunor-package-scripts";
constexpr const char* kJob = "/Library/LaunchDaemons/io.velmora.zunor.updater.plist";
constexpr const char* kSpareVolume = "/Volumes/Spare";
constexpr const char* kCalls = "/tmp/launchctl-calls";
// The system domain of the stand-in: the job's file names the property
// list it was loaded from.
constexpr const char* kLoadedJob = "/tmp/launchd-system/io.velmora.zunor.updater";
constexpr const char* kOldJob = "the job of the installed release\n";

const std::string kBootout = "bootout system/io.velmora.zunor.updater\n";
const std::string kPrint = "print system/io.velmora.zunor.updater\n";
const std::string kBootstrap = std::string("bootstrap system ") + kJob + "\n";
const std::string kLoaded = std::string("postinstall: loaded the job io.velmora.zunor.updater from ") + kJob + "\n";

// launchctl failing for a reason of its own: the file that makes the
// stand-in's command refuse, holding the message and the exit status.
std::string refusalFile(const std::string& command) { return "/tmp/launchctl-refuses-" + command; }
std::string refusal(const std::string& message, int status) {
  return message + "\n" + std::to_string(status) + "\n";
}

// The installer's order: preinstall, then (had it succeeded) the payload
// step and postinstall, each script followed by a line with its exit status.
std::string installerRun(const std::string& interpreter, const std::string& volume,
                         const std::string& payloadStep) {
  const std::string args = " /Users/admin/Downloads/zunor-macos-updater-1.4.0.pkg " + shellQuote(volume) +
                           " " + shellQuote(volume) + " /\n";
  const std::string scripts = std::string(kScriptsInside) + "/";
  return interpreter + scripts + "preinstall" + args +
         "status=$?\n"
         "echo \"preinstall exited $status\"\n"
         "[ $status -eq 0 ] || exit 0\n" +
         payloadStep + interpreter + scripts + "postinstall" + args + "echo \"postinstall exited $?\"\n";
}

TEST(PackageScripts, StopAndLoadTheJobOnlyOnTheRunningSystem) {
  struct testCase {
    std::string name;
    std::string volume;
    std::string loadedBefore;  // empty: not loaded
    std::string refusingCommand;  // empty: launchctl refuses nothing
    std::string refusalText;
    std::string payloadStep;  // shell commands run between the two scripts
    mode_t jobMode;
    std::string out;
    std::string err;
    std::optional<std::string> calls;
    std::optional<std::string> loadedAfter;
  };
  const std::string job = readText(ZUNOR_UPDATER_JOB);
  ASSERT_NE(job.find("<string>io.velmora.zunor.updater</string>"), std::string::npos);
  const std::string jobPath = std::string(kJob) + "\n";
  const testCase cases[] = {
      {"first install: nothing to stop, the job is loaded", "/", "", "", "", "", 0644,
       "preinstall exited 0\n" + kLoaded + "postinstall exited 0\n", "",
       kBootout + kPrint + kBootout + kPrint + kBootstrap, jobPath},
      {"upgrade: the running job is stopped before the payload, then loaded from the new file", "/",
       kOldJob, "", "", "", 0644,
       "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n" + kLoaded +
           "postinstall exited 0\n",
       "", kBootout + kBootout + kPrint + kBootstrap, jobPath},
      {"loaded again while the payload was laid out: postinstall stops it before it loads it", "/",
       kOldJob, "", "", std::string("echo 'loaded by hand' > ") + kLoadedJob + "\n", 0644,
       "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n"
       "postinstall: stopped the running job io.velmora.zunor.updater\n" +
           kLoaded + "postinstall exited 0\n",
       "", kBootout + kBootout + kBootstrap, jobPath},
      {"another volume: this system's running job is left alone", kSpareVolume, kOldJob, "", "", "", 0644,
       "preinstall: target volume /Volumes/Spare is not the running system; no job stopped\n"
       "preinstall exited 0\n"
       "postinstall: target volume /Volumes/Spare is not the running system; the job loads when that "
       "system starts\n"
       "postinstall exited 0\n",
       "", std::nullopt, kOldJob},
      {"another volume, nothing loaded here: nothing is loaded", kSpareVolume, "", "", "", "",
       0644,
       "preinstall: target volume /Volumes/Spare is not the running system; no job stopped\n"
       "preinstall exited 0\n"
       "postinstall: target volume /Volumes/Spare is not the running system; the job loads when that "
       "system starts\n"
       "postinstall exited 0\n",
       "", std::nullopt, std::nullopt},
      {"the running job cannot be stopped: the installation fails before the payload", "/", kOldJob,
       "bootout", refusal("Boot-out failed: 1: Operation not permitted", 1), "", 0644, "preinstall exited 1\n",
       "preinstall: launchctl bootout system/io.velmora.zunor.updater failed and the job is still loaded: "
       "Boot-out failed: 1: Operation not permitted\n",
       kBootout + kPrint, kOldJob},
      {"launchctl cannot load the job: the installation fails", "/", "",
       "bootstrap", refusal("Bootstrap failed: 5: Input/output error", 5), "", 0644,
       "preinstall exited 0\npostinstall exited 1\n",
       std::string("postinstall: launchctl bootstrap system ") + kJob +
           " failed: Bootstrap failed: 5: Input/output error\n",
       kBootout + kPrint + kBootout + kPrint + kBootstrap, std::nullopt},
      {"launchd refuses a job file its group may write: the installation fails", "/", "",
       "", "", "", 0664, "preinstall exited 0\npostinstall exited 1\n",
       std::string("postinstall: launchctl bootstrap system ") + kJob +
           " failed: Bootstrap failed: 5: Input/output error\n",
       kBootout + kPrint + kBootout + kPrint + kBootstrap, std::nullopt},
      {"no target volume: refused, nothing touched", "", kOldJob, "", "", "", 0644, "preinstall exited 2\n",
       "preinstall: no target volume: the Installer runs this script with the package, the install "
       "location, the target volume and the system root\n",
       std::nullopt, kOldJob},
  };
  const std::pair<std::string, std::string> interpreters[] = {
      {"the scripts' own first line (dash here)", ""},
      {"bash in POSIX mode, as macOS's /bin/sh", "bash --posix "},
  };
  for (const auto& c : cases) {
    for (const auto& [shellName, interpreter] : interpreters) {
      SCOPED_TRACE(c.name + ", with " + shellName);
      sandbox box;
      box.exposeHostPath(ZUNOR_PACKAGE_SCRIPTS, kScriptsInside);
      box.putFile("/bin/launchctl", readText(ZUNOR_LAUNCHCTL_STAND_IN), 0755);
      // The payload: the job's property list on the target volume.
      const std::string volumeRoot = c.volume == "/" ? "" : c.volume;
      box.putFile(volumeRoot + kJob, job, c.jobMode);
      if (c.volume != "/") box.removePath(kJob);
      if (!c.loadedBefore.empty()) box.putFile(kLoadedJob, c.loadedBefore);
      if (!c.refusingCommand.empty()) box.putFile(refusalFile(c.refusingCommand), c.refusalText);
      box.collect(kCalls);
      box.collect(kLoadedJob);
      auto r = box.run(installerRun(interpreter, c.volume, c.payloadStep));
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(r->Stdout, c.out);
      EXPECT_EQ(r->Stderr, c.err);
      const auto* calls = r->file(kCalls);
      EXPECT_EQ(calls ? std::optional(calls->Content) : std::nullopt, c.calls);
      const auto* loaded = r->file(kLoadedJob);
      EXPECT_EQ(loaded ? std::optional(loaded->Content) : std::nullopt, c.loadedAfter);
    }
  }
}

}  // namespace
}  // namespace zunor::testing
