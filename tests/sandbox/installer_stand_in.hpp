// Test-only stand-ins for the agent package and the macOS package installer.
//
// A test package is any bytes that contain a line
// "ZUNOR-TEST-AGENT-BUILD=<n>" (and "ZUNOR-TEST-COMPONENT=<identifier>" for
// each further component it carries), padded to the size the test asks for (at
// least 512 KiB, the smallest package a release may name). The installer
// stand-in, placed at "/usr/sbin/installer" in a sandbox, accepts exactly
// "-pkg PATH -target /" and "installs" such a package by writing its build
// to the installed build record, as the real agent package does.
//
// Every call appends a record to kInstallerCalls before it does anything
// else:
//   call
//   arg=<each argument, one line each>
//   stdin=<what standard input is, e.g. /dev/null>
//   fds=<the open descriptors it inherited, e.g. "0 1 2">
//   sig-blocked=<its mask of the standard signals 1-31: bit n-1 for signal n, 8 hex digits>
//   sig-ignored=<the standard signals it was started with ignored, the same way>
//   pkg-size=<bytes>            (when the package path is a regular file)
//   pkg-mode=<octal bits>
//   pkg-owner=<user id>
//   pkg-sha256=<lower-case hex digest of the file's content>
// and replaces kInstallerEnvironment with the environment it was started
// with (one NAME=value line each).
// Only the standard signals are recorded: glibc's posix_spawn leaves its two
// internal real-time signals (32, 33) ignored in every child it starts, the
// harness's own included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zunor::testing {

inline constexpr const char* kBuildRecord = "/Library/Application Support/Zunor/agent-build";
inline constexpr const char* kInstallerPath = "/usr/sbin/installer";
inline constexpr const char* kInstallerCalls = "/var/lib/zunor-test-installer/calls";
inline constexpr const char* kInstallerEnvironment = "/var/lib/zunor-test-installer/environment";
// While an installer told to wait runs, it has written its process id to
// kInstallerStarted and waits until the test creates kInstallerProceed.
inline constexpr const char* kInstallerStarted = "/var/lib/zunor-test-installer/started";
inline constexpr const char* kInstallerProceed = "/var/lib/zunor-test-installer/proceed";

// What the stand-in prints: on success to standard output, on failure to
// standard error, as the real installer reports its outcome.
inline constexpr const char* kInstallerSuccessLine = "installer: The install was successful.\n";
inline constexpr const char* kInstallerFailureLine = "installer: The install failed.\n";

inline constexpr std::size_t kMinimumPackageSize = 524288;

// A package that carries the updater's own component has its package
// scripts run around its payload, as the Installer runs a component's
// scripts: preinstall, then the payload (the build record), then
// postinstall, each with the package path as given, "/", "/" and "/". The
// scripts are those in kUpdaterScriptsPath (a test exposes
// packaging/macos/scripts there); what they print goes to kInstallerLog, as
// the Installer's own log keeps it. A script that fails fails the install.
inline constexpr const char* kUpdaterScriptsPath = "/opt/zunor-test-package/scripts";
inline constexpr const char* kInstallerLog = "/var/lib/zunor-test-installer/install.log";

enum class packageComponents {
  agent,            // the agent alone
  agentAndUpdater,  // the agent and the updater's component
};

// A test package for build, exactly size bytes long.
std::string testPackage(int64_t build, std::size_t size = kMinimumPackageSize,
                        packageComponents components = packageComponents::agent);

enum class installerAction {
  install,         // write the package's build to the record, exit 0
  fail,            // write nothing, exit 1
  hang,            // never end (until killed)
  waitThenInstall, // write kInstallerStarted, wait for kInstallerProceed, install
  writeOtherBuild, // write OtherBuild to the record, exit 0
};

struct installerBehaviour {
  installerAction Action = installerAction::install;
  int64_t OtherBuild = 0;
};

// The stand-in's script, for sandbox::putFile(kInstallerPath, ..., 0755).
std::string installerStandIn(installerBehaviour behaviour = {});

// Shell lines that print "fds=" and the descriptors the running shell
// script inherited, in the order the shell lists them ("fds=0 1 2"): those
// a child of it inherits in turn, which leaves out the shell's own
// close-on-exec descriptor of the script file.
std::string inheritedDescriptorsLine();

}  // namespace zunor::testing
