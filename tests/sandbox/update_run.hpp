// What a black-box test of the update command arranges around the shipped
// updater: the program built with the test release key at its installed
// path, a release host that publishes a signed manifest and its package,
// and a look at what a run left behind in the temporary directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "installer_stand_in.hpp"
#include "manifest.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"

namespace zunor::testing {

inline constexpr const char* kUpdaterPath = "/usr/local/bin/zunor-macos-updater";
inline constexpr const char* kLockFile = "/var/run/zunor-macos-update.lock";
inline constexpr const char* kManifestUrlPath = "/macos-update.json";
inline constexpr const char* kPackageUrlPath = "/Zunor-macOS-Agent-v1.4.0.pkg";
inline constexpr const char* kPackageUrl =
    "https://updates.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg";

// The update command as a script line (the shell replaced by the updater,
// as launchd starts it), and as a command for a longer script.
inline const std::string kCheckUpdateCommand = std::string(kUpdaterPath) + " --check-update";
inline const std::string kCheckUpdate = "exec " + kCheckUpdateCommand + "\n";

// The two requests of a run that downloads its package, as the release
// host logs them.
inline const std::vector<std::string> kManifestRequest = {"GET /macos-update.json 200"};
inline const std::vector<std::string> kBothRequests = {
    "GET /macos-update.json 200", "GET /Zunor-macOS-Agent-v1.4.0.pkg 200"};

// What the update command prints: the line before it starts the installer,
// the line after a confirmed install, and the whole of standard output of a
// run that installs build to over build from.
std::string installingLine(int from, int to);
std::string updatedLine(int build);
std::string installedOutput(int from, int to);

// The line a failed run ends with on standard error.
std::string failureLine(std::string_view text);

// Installs the updater built with the test release key in box, without a
// lock file or an installer record from the machine, and collects the build
// record, the lock file and the installer stand-in's records (its calls and
// its environment).
void prepareUpdater(sandbox& box);

// Serves manifest, as the release tool writes it, and package at their
// paths on host.
void publish(releaseHost& host, const releaseManifest& manifest, std::string package);

// A run that installs build 12 over build 11: the updater in box (see
// prepareUpdater), the installer stand-in with behaviour in place, build 11
// in the build record, and build 12, size bytes long, published on host and
// signed. Returns the package. A test that needs more overwrites the files
// afterwards.
std::string prepareInstall(sandbox& box, releaseHost& host, installerBehaviour behaviour = {},
                           std::size_t size = kMinimumPackageSize);

// The names in dir (a host directory) that look like the updater's package
// files, "zunor-macos-update-*".
std::vector<std::string> leftoverPackages(const std::filesystem::path& dir);

// Shell lines that print the command name of each process that holds the
// lock file open, once for each of its descriptors on it. The last line has
// no newline, so that a caller can pipe it on.
std::string lockHoldersScript();

// What every run must leave: the lock file, still empty, 0600 under the
// harness's umask 022 and owned by root, or none when the run stopped before
// taking it; and no package file in the temporary directory.
void expectCleanExit(sandbox& box, const runResult& r, bool lockTaken);

// The run installed build 12 from package: it ended with status 0 after both
// requests, the installer stand-in was called once on the downloaded file
// (see installerCallPattern), the build record holds 12, and the run left
// what expectCleanExit asks for.
void expectInstalled(sandbox& box, const runResult& r, const std::string& package);

// The run failed with err and installed nothing: status 1, nothing on
// standard output, exactly requests at the release host, the installer
// stand-in never called and no package left in the temporary directory.
void expectRefused(sandbox& box, const runResult& r, const std::string& err,
                   const std::vector<std::string>& requests);

// text as a regular expression that matches exactly text.
std::string regexLiteral(std::string_view text);

// A pattern for the name of a package file the updater creates in dir.
std::string packageFilePattern(std::string_view dir);

// A pattern for the installer stand-in's record of one call that installs
// a package the updater downloaded into dir: a file of root's, mode 0600,
// with exactly package's bytes (its size and SHA-256), given no open
// descriptor but the three standard streams, no blocked and no ignored
// signal.
std::string installerCallPattern(std::string_view dir, const std::string& package);

}  // namespace zunor::testing
