// The shipped updater installing a release that carries its own component,
// and an administrator installing the updater's package while an update
// runs: the installer stand-in runs the package scripts of
// packaging/macos/scripts against the stand-in launchctl, whose bootout
// sends SIGTERM to the process the job runs. The job is the updater itself,
// started as launchd starts it and recorded in the stand-in's system domain.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "installer_stand_in.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_files.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

constexpr const char* kJob = "/Library/LaunchDaemons/io.velmora.zunor.updater.plist";
constexpr const char* kLoadedJob = "/tmp/launchd-system/io.velmora.zunor.updater";
constexpr const char* kLaunchctlCalls = "/tmp/launchctl-calls";
constexpr const char* kMarker = "/var/run/zunor-macos-update/installer-run";

// The job's program started as launchd starts it, its process recorded in
// the stand-in's system domain as the job's (the shell's process becomes
// the updater's).
const std::string kStartJob =
    std::string("mkdir -p /tmp/launchd-system\n") +
    "sh -c 'printf \"%s\\npid=%s\\n\" " + kJob + " $$ > " + kLoadedJob + "; exec " + kCheckUpdateCommand + "'";

// The launchd side of the sandbox: the stand-in launchctl, the job's
// property list, the package scripts where the installer stand-in runs
// them, and the records of all three collected.
void prepareLaunchd(sandbox& box) {
  box.putFile("/bin/launchctl", readText(ZUNOR_LAUNCHCTL_STAND_IN), 0755);
  box.putFile(kJob, readText(ZUNOR_UPDATER_JOB));
  box.exposeHostPath(ZUNOR_PACKAGE_SCRIPTS, kUpdaterScriptsPath);
  box.collect(kLaunchctlCalls);
  box.collect(kLoadedJob);
  box.collect(kInstallerLog);
  box.collect(kMarker);
}

// The process id the job file names, or empty.
std::string jobProcess(const runResult& r) {
  const sandboxFile* job = r.file(kLoadedJob);
  std::smatch m;
  if (job == nullptr || !std::regex_search(job->Content, m, std::regex("\npid=([0-9]+)\n"))) return "";
  return m[1];
}

// The update installs a package that carries the updater: both scripts
// see the run's marker for their own package and leave the job loaded, so
// the run is not stopped under its installer; it confirms its build.
TEST(SelfUpdateTest, AReleaseThatCarriesTheUpdaterInstallsAndTheJobStaysLoaded) {
  sandbox box;
  releaseHost host(box);
  prepareInstall(box, host);
  const std::string package = testPackage(12, kMinimumPackageSize, packageComponents::agentAndUpdater);
  publish(host, manifestForPackage(package, 12, kPackageUrl), package);
  prepareLaunchd(box);

  auto r = box.run(kStartJob + "\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
  const std::string pid = jobProcess(*r);
  ASSERT_FALSE(pid.empty());
  ASSERT_NE(r->file(kLoadedJob), nullptr);
  EXPECT_EQ(r->file(kLoadedJob)->Content, std::string(kJob) + "\npid=" + pid + "\n");
  const std::string leftLoaded = " the update in flight (process " + pid +
                                 ") installs this package; the job io.velmora.zunor.updater stays loaded and "
                                 "runs the new program from its next start\n";
  ASSERT_NE(r->file(kInstallerLog), nullptr);
  EXPECT_EQ(r->file(kInstallerLog)->Content, "preinstall:" + leftLoaded + "postinstall:" + leftLoaded);
  // Neither script asked launchd for anything, and the marker went with
  // the installer run.
  EXPECT_EQ(r->file(kLaunchctlCalls), nullptr);
  EXPECT_EQ(r->file(kMarker), nullptr);
}

// An administrator installs the updater's package while an update's
// installer runs: preinstall waits until the update is over, then stops the
// job, and postinstall loads it again; the update completes.
TEST(SelfUpdateTest, AnAdministratorsInstallWaitsForTheUpdateInFlight) {
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host, {installerAction::waitThenInstall});
  prepareLaunchd(box);
  const std::string scripts = std::string(kUpdaterScriptsPath) + "/";
  const std::string args = " /Users/admin/Downloads/zunor-macos-updater-1.4.0.pkg / / /";

  auto r = box.run(
      kStartJob + " > /run/run.out 2> /run/run.err &\n" +
      "run=$!\n"
      "until [ -s " + kInstallerStarted + " ] || ! kill -0 $run 2>/dev/null; do sleep 0.05; done\n"
      "(\n" +
      scripts + "preinstall" + args + "\n"
      "echo \"preinstall exited $?\"\n" +
      scripts + "postinstall" + args + "\n"
      "echo \"postinstall exited $?\"\n"
      ") > /run/admin.out 2>&1 &\n"
      "admin=$!\n"
      "until grep -q 'waiting up to' /run/admin.out || ! kill -0 $admin 2>/dev/null; do sleep 0.05; done\n"
      "touch " + kInstallerProceed + "\n"
      "wait $run\n"
      "echo \"update exited $?\"\n"
      "wait $admin\n"
      "sed \"s/process $run)/process UPDATE)/\" /run/admin.out\n"
      "cat /run/run.out\n"
      "cat /run/run.err >&2\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout,
            "update exited 0\n"
            "preinstall: waiting up to 750 seconds for the update in flight (process UPDATE) to end before "
            "stopping the job\n"
            "preinstall: the update in flight ended\n"
            "preinstall: stopped the running job io.velmora.zunor.updater\n"
            "preinstall exited 0\n"
            "postinstall: loaded the job io.velmora.zunor.updater from " + std::string(kJob) + "\n"
            "postinstall exited 0\n" + installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
  ASSERT_NE(r->file(kLaunchctlCalls), nullptr);
  EXPECT_EQ(r->file(kLaunchctlCalls)->Content,
            "bootout system/io.velmora.zunor.updater\n"
            "print-disabled system\n"
            "bootout system/io.velmora.zunor.updater\n"
            "print system/io.velmora.zunor.updater\n"
            "bootstrap system " + std::string(kJob) + "\n");
  ASSERT_NE(r->file(kLoadedJob), nullptr);
  EXPECT_EQ(r->file(kLoadedJob)->Content, std::string(kJob) + "\n");
  EXPECT_EQ(r->file(kInstallerLog), nullptr);
  EXPECT_EQ(r->file(kMarker), nullptr);
}

}  // namespace
}  // namespace zunor::testing
