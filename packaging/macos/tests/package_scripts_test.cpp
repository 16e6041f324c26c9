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

// The package scripts folder as each sandbox sees it; installerRun calls preinstall and
// postinstall from here unless a case passes another folder.
constexpr const char* kScriptsInside = "/.zunor-package-scripts";
// The job's property list on the running system; bootstrap calls name this path, and after a load
// the sandbox's launchctl stores it in kLoadedJob.
constexpr const char* kJob = "/Library/LaunchDaemons/io.velmora.zunor.updater.plist";
// A target volume that is not the running system: the payload is laid out under it, and the
// scripts must leave this system's loaded job as it is.
constexpr const char* kSpareVolume = "/Volumes/Spare";
// The sandbox launchctl's record of its calls, one command per line as the expected strings below
// show; when launchctl never ran, a case expects no such file.
constexpr const char* kCalls = "/tmp/launchctl-calls";
// The system domain of the stand-in: the job's file names the property
// list it was loaded from.
constexpr const char* kLoadedJob = "/tmp/launchd-system/io.velmora.zunor.updater";
// The updater's marker of an update in flight.
constexpr const char* kMarker = "/var/run/zunor-macos-update/installer-run";
// Content of a job loaded from an earlier release; a case that still finds it afterwards knows the
// job was neither booted out nor loaded again.
constexpr const char* kOldJob = "the job of the installed release\n";
// The package as an administrator installs it by hand.
constexpr const char* kAdminPackage = "/Users/admin/Downloads/zunor-macos-updater-1.4.0.pkg";

// Each expected call line holds the arguments exactly as a script passes them to launchctl, ending
// in a newline.
const std::string kBootout = "bootout system/io.velmora.zunor.updater\n";
// The scripts ask print only after a bootout that did not succeed, to tell a job that was never
// loaded from one that could not be stopped; after a successful bootout no print follows.
const std::string kPrint = "print system/io.velmora.zunor.updater\n";
// postinstall lists the system domain's disabled jobs before it loads; a job listed as disabled is
// left unloaded, as the second test shows.
const std::string kPrintDisabled = "print-disabled system\n";
// The last call of every load on the running system.
const std::string kBootstrap = std::string("bootstrap system ") + kJob + "\n";
// postinstall's report on standard output after the bootstrap succeeded.
const std::string kLoaded = std::string("postinstall: loaded the job io.velmora.zunor.updater from ") + kJob + "\n";

// launchctl failing for a reason of its own: the file that makes the
// stand-in's command refuse, holding the message and the exit status.
std::string refusalFile(const std::string& command) { return "/tmp/launchctl-refuses-" + command; }
// The refusal file's two lines: the message launchctl prints, then the exit status it gives;
// refusal("Bootstrap failed: 5: Input/output error", 5) holds that message and then "5".
std::string refusal(const std::string& message, int status) {
  return message + "\n" + std::to_string(status) + "\n";
}

// Each table runs the scripts under both shells a Mac may give them.
const std::pair<std::string, std::string> kInterpreters[] = {
    {"the scripts' own first line (dash here)", ""},
    {"bash in POSIX mode, as macOS's /bin/sh", "bash --posix "},
};

// The package's scripts, and the stand-in launchctl at launchctl's path.
void putScriptsAndLaunchctl(sandbox& box) {
  // The host's scripts folder is made visible at kScriptsInside; the one case that needs edited
  // scripts copies them to /tmp/scripts and passes that folder instead.
  box.exposeHostPath(ZUNOR_PACKAGE_SCRIPTS, kScriptsInside);
  // Mode 0755 so the scripts can run it as launchctl from /bin.
  box.putFile("/bin/launchctl", readText(ZUNOR_LAUNCHCTL_STAND_IN), 0755);
}

// The installer's order: preinstall, then (had it succeeded) the payload
// step and postinstall, each script followed by a line with its exit status.
std::string installerRun(const std::string& interpreter, const std::string& volume,
                         const std::string& payloadStep, const std::string& package = kAdminPackage,
                         const std::string& scriptsDir = kScriptsInside) {
  // The four arguments in the Installer's order: package, install location and target volume (both
  // the volume here) and the system root, with package and volume passed through shellQuote.
  const std::string args = " " + shellQuote(package) + " " + shellQuote(volume) + " " + shellQuote(volume) + " /\n";
  const std::string scripts = scriptsDir + "/";
  // A failing preinstall prints its status and then ends the run with 0, skipping the payload and
  // postinstall; so the sandbox's status stays 0 and a failure shows only as "preinstall exited
  // N".
  return interpreter + scripts + "preinstall" + args +
         "status=$?\n"
         "echo \"preinstall exited $status\"\n"
         "[ $status -eq 0 ] || exit 0\n" +
         payloadStep + interpreter + scripts + "postinstall" + args + "echo \"postinstall exited $?\"\n";
}

// Each case sets a target volume, a job loaded before, an optional launchctl refusal and the job
// file's mode, then checks the output, the launchctl calls and what is loaded afterwards.
TEST(PackageScripts, StopAndLoadTheJobOnlyOnTheRunningSystem) {
  struct testCase {
    std::string name;
    std::string volume;
    std::string loadedBefore;  // empty: not loaded
    std::string refusingCommand;  // empty: launchctl refuses nothing
    // The refusal file's content for refusingCommand, built with refusal().
    std::string refusalText;
    std::string payloadStep;  // shell commands run between the two scripts
    // 0664 makes the sandbox's launchctl refuse the bootstrap, as launchd refuses a job file its
    // group may write.
    mode_t jobMode;
    // The whole standard output, including each "exited" line.
    std::string out;
    // The whole standard error; empty when no script failed.
    std::string err;
    // nullopt when launchctl is never called, as on another volume or without a target volume.
    std::optional<std::string> calls;
    // Content of the loaded-job file after the run; nullopt when no job is loaded.
    std::optional<std::string> loadedAfter;
  };
  const std::string job = readText(ZUNOR_UPDATER_JOB);
  // Every expected command and message names io.velmora.zunor.updater, so the property list must
  // carry that label.
  ASSERT_NE(job.find("<string>io.velmora.zunor.updater</string>"), std::string::npos);
  // After a load, the loaded-job file holds the property list's path and a newline.
  const std::string jobPath = std::string(kJob) + "\n";
  const testCase cases[] = {
      {"first install: nothing to stop, the job is loaded", "/", "", "", "", "", 0644,
       "preinstall exited 0\n" + kLoaded + "postinstall exited 0\n", "",
       kBootout + kPrint + kPrintDisabled + kBootout + kPrint + kBootstrap, jobPath},
      {"upgrade: the running job is stopped before the payload, then loaded from the new file", "/",
       kOldJob, "", "", "", 0644,
       "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n" + kLoaded +
           "postinstall exited 0\n",
       "", kBootout + kPrintDisabled + kBootout + kPrint + kBootstrap, jobPath},
      {"loaded again while the payload was laid out: postinstall stops it before it loads it", "/",
       kOldJob, "", "", std::string("echo 'loaded by hand' > ") + kLoadedJob + "\n", 0644,
       "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n"
       "postinstall: stopped the running job io.velmora.zunor.updater\n" +
           kLoaded + "postinstall exited 0\n",
       "", kBootout + kPrintDisabled + kBootout + kBootstrap, jobPath},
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
       kBootout + kPrint + kPrintDisabled + kBootout + kPrint + kBootstrap, std::nullopt},
      {"launchd refuses a job file its group may write: the installation fails", "/", "",
       "", "", "", 0664, "preinstall exited 0\npostinstall exited 1\n",
       std::string("postinstall: launchctl bootstrap system ") + kJob +
           " failed: Bootstrap failed: 5: Input/output error\n",
       kBootout + kPrint + kPrintDisabled + kBootout + kPrint + kBootstrap, std::nullopt},
      {"no target volume: refused, nothing touched", "", kOldJob, "", "", "", 0644, "preinstall exited 2\n",
       "preinstall: no target volume: the Installer runs this script with the package, the install "
       "location, the target volume and the system root\n",
       std::nullopt, kOldJob},
  };
  for (const auto& c : cases) {
    // Each case runs once per interpreter, each time in a fresh sandbox.
    for (const auto& [shellName, interpreter] : kInterpreters) {
      SCOPED_TRACE(c.name + ", with " + shellName);
      sandbox box;
      putScriptsAndLaunchctl(box);
      // The payload: the job's property list on the target volume.
      const std::string volumeRoot = c.volume == "/" ? "" : c.volume;
      box.putFile(volumeRoot + kJob, job, c.jobMode);
      // For another volume the running system keeps no job file of its own at kJob.
      if (c.volume != "/") box.removePath(kJob);
      // A job counts as loaded when its file exists in the sandbox launchctl's system domain.
      if (!c.loadedBefore.empty()) box.putFile(kLoadedJob, c.loadedBefore);
      if (!c.refusingCommand.empty()) box.putFile(refusalFile(c.refusingCommand), c.refusalText);
      // Both files come back in the result when they exist; r->file gives null for an absent one.
      box.collect(kCalls);
      box.collect(kLoadedJob);
      auto r = box.run(installerRun(interpreter, c.volume, c.payloadStep));
      ASSERT_TRUE(r) << r.error().Text;
      // The outer shell exits 0 even when a script fails, because installerRun ends a failed
      // preinstall with exit 0.
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(r->Stdout, c.out);
      EXPECT_EQ(r->Stderr, c.err);
      const auto* calls = r->file(kCalls);
      // An absent file compares as nullopt, so a case can require that launchctl was never called.
      EXPECT_EQ(calls ? std::optional(calls->Content) : std::nullopt, c.calls);
      const auto* loaded = r->file(kLoadedJob);
      // Shows whether the job ends up loaded and from which content.
      EXPECT_EQ(loaded ? std::optional(loaded->Content) : std::nullopt, c.loadedAfter);
    }
  }
}

// The marker of an update in flight as the updater writes it, for the
// process $1 (its start time from /proc, plus $3 seconds) and the package $2.
const std::string kMarkFunction =
    "mark() {\n"
    "  ticks=$(awk '{print $22}' /proc/$1/stat)\n"
    "  boot=$(awk '$1 == \"btime\" {print $2}' /proc/stat)\n"
    "  started=$((boot + ticks / $(getconf CLK_TCK) + ${3:-0}))\n"
    "  mkdir -p /var/run/zunor-macos-update\n"
    "  chmod 700 /var/run/zunor-macos-update\n"
    "  printf 'pid=%s\\nstarted=%s\\npackage=%s\\n' \"$1\" \"$started\" \"$2\" > " +
    std::string(kMarker) + "\n"
    "}\n";

// Each case starts with the job loaded and its program running (a process
// that stands for an update run, $update); before then sets the scene. The
// installation runs in the background while during runs; the report names
// the running program's process UPDATE, and ends with whether it still runs.
TEST(PackageScripts, AnUpdateInFlightOrADisabledJob) {
  struct testCase {
    std::string name;
    std::string before;
    std::string package;  // $1 of the scripts
    // The folder installerRun takes the scripts from; /tmp/scripts in the case that shortens the
    // wait.
    std::string scriptsDir;
    // Shell run while the installation goes on in the background, before the test waits for it.
    std::string during;
    std::string out;
    std::optional<std::string> calls;
    // The loaded-job file afterwards, with the update's process id rewritten to UPDATE.
    std::optional<std::string> loadedAfter;
  };
  const std::string job = readText(ZUNOR_UPDATER_JOB);
  const std::string jobPath = std::string(kJob) + "\n";
  // The job is still loaded and still names the update's process.
  const std::string stillLoaded = jobPath + "pid=UPDATE\n";
  // The package the marker names in the marker cases; the scripts compare it with their own first
  // argument.
  const std::string own = "/tmp/zunor-macos-update-1234.pkg";
  const std::string leftLoaded =
      " the update in flight (process UPDATE) installs this package; the job io.velmora.zunor.updater "
      "stays loaded and runs the new program from its next start\n";
  // The marker's process is alive and installs this very package, so both scripts leave the job
  // loaded, call no launchctl (calls is nullopt) and the process keeps running.
  const std::string selfUpdate = "preinstall:" + leftLoaded + "preinstall exited 0\npostinstall:" + leftLoaded +
                                 "postinstall exited 0\nthe job's program still runs\n";
  const std::string upgrade = "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n" +
                              kLoaded + "postinstall exited 0\n";
  // The upgrade sequence of the first test: preinstall's bootout succeeds, so no print follows it.
  const std::string upgradeCalls = kBootout + kPrintDisabled + kBootout + kPrint + kBootstrap;
  const std::string waiting =
      "preinstall: waiting up to 750 seconds for the update in flight (process UPDATE) to end before "
      "stopping the job\n";
  // Polls every 0.05 seconds until preinstall says it waits or the installation has ended, so the
  // update is killed only after the wait began, and the loop cannot run forever when no wait
  // comes.
  const std::string untilWaiting =
      "until grep -q 'waiting up to' /run/install.out || ! kill -0 $installation 2>/dev/null; do sleep 0.05; done\n";
  // preinstall still stops the job, but postinstall finds it disabled and makes no bootstrap, so
  // the calls end at print-disabled and nothing is loaded afterwards.
  const std::string disabled =
      "preinstall: stopped the running job io.velmora.zunor.updater\npreinstall exited 0\n"
      "postinstall: the job io.velmora.zunor.updater is disabled (launchctl print-disabled system); it stays "
      "disabled and is not loaded\npostinstall exited 0\nthe job's program ended\n";
  // Writes the job's override as the sandbox launchctl keeps it: the word echoed goes into
  // overrideFile.
  const std::string override = "mkdir -p /tmp/launchd-system-overrides\necho ";
  const std::string overrideFile = " > /tmp/launchd-system-overrides/io.velmora.zunor.updater\n";
  // A marker counts only when its process is alive and started when the marker says, the marker is
  // root's in a folder no one else may enter, and it names the scripts' package; "-100" moves the
  // recorded start time so it no longer matches.
  const testCase cases[] = {
      {"the update in flight installs this package: both scripts leave the job loaded",
       "mark $update " + own + "\n", own, kScriptsInside, "", selfUpdate, std::nullopt, stillLoaded},
      {"the same, the package named through a symbolic link of its folder",
       "ln -s /tmp /tmp/link\nmark $update " + own + "\n", "/tmp/link/zunor-macos-update-1234.pkg",
       kScriptsInside, "", selfUpdate, std::nullopt, stillLoaded},
      {"a stale marker, its process gone: the job is stopped and loaded as in any upgrade",
       "mark $update " + own + "\nkill $update\nwait $update 2>/dev/null\n", own, kScriptsInside, "",
       upgrade + "the job's program ended\n", upgradeCalls, jobPath},
      {"a marker whose process id is now a later process's: ignored",
       "mark $update " + own + " -100\n", own, kScriptsInside, "", upgrade + "the job's program ended\n",
       upgradeCalls, jobPath},
      {"a marker not root's: ignored", "mark $update " + own + "\nchown 65534 " + kMarker + "\n", own,
       kScriptsInside, "", upgrade + "the job's program ended\n", upgradeCalls, jobPath},
      {"a marker in a folder others may enter: ignored",
       "mark $update " + own + "\nchmod 755 /var/run/zunor-macos-update\n", own, kScriptsInside, "",
       upgrade + "the job's program ended\n", upgradeCalls, jobPath},
      {"an administrator's install during an update: preinstall waits for it to end, then stops the job",
       "mark $update " + own + "\n", kAdminPackage, kScriptsInside, untilWaiting + "kill $update\n",
       waiting + "preinstall: the update in flight ended\n" + upgrade + "the job's program ended\n",
       upgradeCalls, jobPath},
      {"an update that outlasts the wait is stopped with the job",
       "mark $update " + own + "\nmkdir /tmp/scripts\ncp " + kScriptsInside + "/* /tmp/scripts/\n"
       "sed -i 's/^in_flight_wait_seconds=750$/in_flight_wait_seconds=1/' /tmp/scripts/launchd-job.sh\n",
       kAdminPackage, "/tmp/scripts", "",
       "preinstall: waiting up to 1 seconds for the update in flight (process UPDATE) to end before stopping "
       "the job\npreinstall: the update in flight (process UPDATE) did not end within 1 seconds; stopping the "
       "job stops it\n" + upgrade + "the job's program ended\n",
       upgradeCalls, jobPath},
      {"a disabled job, as macOS 13 and later list it: left disabled", override + "disabled" + overrideFile,
       kAdminPackage, kScriptsInside, "", disabled, kBootout + kPrintDisabled, std::nullopt},
      {"a disabled job, as macOS 11 and 12 list it: left disabled",
       override + "disabled" + overrideFile + "echo 12 > /tmp/launchctl-macos-version\n", kAdminPackage,
       kScriptsInside, "", disabled, kBootout + kPrintDisabled, std::nullopt},
      {"a job enabled again, as macOS 13 and later list it: loaded", override + "enabled" + overrideFile,
       kAdminPackage, kScriptsInside, "", upgrade + "the job's program ended\n", upgradeCalls, jobPath},
      {"a job enabled again, as macOS 11 and 12 list it: loaded",
       override + "enabled" + overrideFile + "echo 11 > /tmp/launchctl-macos-version\n", kAdminPackage,
       kScriptsInside, "", upgrade + "the job's program ended\n", upgradeCalls, jobPath},
  };
  for (const auto& c : cases) {
    for (const auto& [shellName, interpreter] : kInterpreters) {
      // Every case runs under both interpreters, each in a fresh sandbox.
      SCOPED_TRACE(c.name + ", with " + shellName);
      sandbox box;
      putScriptsAndLaunchctl(box);
      box.putFile(kJob, job);
      box.collect(kCalls);
      box.collect(kLoadedJob);
      // A sleep stands for the update run and is loaded as the job's process; the installation
      // runs in the background between before and during, and its output is replayed with that
      // process id replaced by UPDATE, so the expectations do not depend on it.
      const std::string script =
          kMarkFunction +
          "sleep 1000 &\n"
          "update=$!\n"
          "mkdir -p /tmp/launchd-system\n"
          "printf '%s\\npid=%s\\n' " + kJob + " $update > " + kLoadedJob + "\n" +
          c.before + "(\n" + installerRun(interpreter, "/", "", c.package, c.scriptsDir) +
          ") > /run/install.out 2> /run/install.err &\n"
          "installation=$!\n" +
          c.during +
          "wait $installation\n"
          "sed \"s/process $update)/process UPDATE)/\" /run/install.out\n"
          "sed \"s/process $update)/process UPDATE)/\" /run/install.err >&2\n"
          "if kill -0 $update 2>/dev/null; then echo \"the job's program still runs\"; "
          "else echo \"the job's program ended\"; fi\n"
          "if [ -f " + kLoadedJob + " ]; then sed -i \"s/^pid=$update\\$/pid=UPDATE/\" " + kLoadedJob + "; fi\n";
      auto r = box.run(script);
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(r->Stdout, c.out);
      // The installation's standard error is replayed to the script's own, so it must be empty in
      // every case here.
      EXPECT_EQ(r->Stderr, "");
      const auto* calls = r->file(kCalls);
      EXPECT_EQ(calls ? std::optional(calls->Content) : std::nullopt, c.calls);
      const auto* loaded = r->file(kLoadedJob);
      // Shows whether the job stays loaded with the update's process.
      EXPECT_EQ(loaded ? std::optional(loaded->Content) : std::nullopt, c.loadedAfter);
    }
  }
}

// The stand-in's launchd as the scripts meet it: a disabled job is refused
// as launchd refuses it, an enabled one loads, and booting out a job stops
// its process.
TEST(PackageScripts, TheLaunchctlStandInRefusesADisabledJobAndStopsARunningOne) {
  sandbox box;
  // Only the sandbox's launchctl and the job file are needed; no package script runs here.
  box.putFile("/bin/launchctl", readText(ZUNOR_LAUNCHCTL_STAND_IN), 0755);
  box.putFile(kJob, readText(ZUNOR_UPDATER_JOB));
  // Disables the job, lists it in the newer form and then, with version 12 set, as true or false;
  // bootstrap must fail, then after enable it loads, a pid is added to its file, and bootout must
  // stop that process.
  auto r = box.run(std::string(
      "launchctl disable system/io.velmora.zunor.updater\n"
      "launchctl print-disabled system\n"
      "echo 12 > /tmp/launchctl-macos-version\n"
      "launchctl print-disabled system\n"
      "launchctl bootstrap system ") + kJob + "\n"
      "echo \"bootstrap exited $?\"\n"
      "launchctl enable system/io.velmora.zunor.updater\n"
      "launchctl print-disabled system\n"
      "launchctl bootstrap system " + kJob + "\n"
      "echo \"bootstrap exited $?\"\n"
      "sleep 1000 &\n"
      "echo pid=$! >> " + kLoadedJob + "\n"
      "launchctl bootout system/io.velmora.zunor.updater\n"
      "echo \"bootout exited $?\"\n"
      "wait $!\n"
      "echo \"the job's program ended with $?\"\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 0);
  // "bootstrap exited 119" is the refusal of the disabled job; 143 is 128 plus SIGTERM's 15, so
  // bootout ended the sleep with SIGTERM.
  EXPECT_EQ(r->Stdout,
            "disabled services = {\n\t\"io.velmora.zunor.updater\" => disabled\n}\n"
            "disabled services = {\n\t\"io.velmora.zunor.updater\" => true\n}\n"
            "bootstrap exited 119\n"
            "disabled services = {\n\t\"io.velmora.zunor.updater\" => false\n}\n"
            "bootstrap exited 0\n"
            "bootout exited 0\n"
            "the job's program ended with 143\n");
  // launchctl's message for the refused bootstrap is the only text on standard error.
  EXPECT_EQ(r->Stderr, "Bootstrap failed: 119: Service is disabled\n");
}

}  // namespace
}  // namespace zunor::testing
