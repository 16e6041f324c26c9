// The update command: one serialised, deadline-bound run that verifies the
// release manifest, compares builds, downloads and proves the package,
// installs it with the system installer and confirms the new build.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "deadline.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "install_marker.hpp"
#include "manifest.hpp"
#include "system_log.hpp"
#include "unique_fd.hpp"

namespace zunor {

inline constexpr const char* kUpdateLockPath = "/var/run/zunor-macos-update.lock";
inline constexpr const char* kInstallerPath = "/usr/sbin/installer";
inline constexpr std::chrono::minutes kRunTimeLimit{12};

// The held update lock: an exclusive flock on the open lock file, released
// when the file is closed.
class updateLock {
 public:
  explicit updateLock(uniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  uniqueFd fd_;
};

// Opens (creating it with mode 0600 less the umask) and locks the update lock
// file without waiting; a symbolic link at the path fails the open. A file
// that someone else could open, and so hold with flock (not a regular file,
// not root's, or with any permission bit for group or others), is refused
// with its kind, owner and mode before the lock is tried; its number of
// links does not matter. The file is never written, read or deleted.
result<updateLock> acquireUpdateLock(const std::string& path = kUpdateLockPath);

// Runs "installer -pkg PATH -target /" under the deadline, with the updater's
// own output streams. Fails with "macOS Installer failed: %w".
result<void> installPackage(const runDeadline& deadline, const std::string& installer,
                            const std::string& package);

// Everything a run depends on besides the machine itself. The program uses
// the defaults; tests replace the client and the fixed paths.
struct updateOptions {
  releaseSettings Settings;
  std::string LockPath = kUpdateLockPath;
  std::string InstallerPath = kInstallerPath;
  std::string BuildRecordPath;  // empty: the fixed build record path
  std::string MarkerDirectory = kInstallMarkerDirectory;
  std::chrono::steady_clock::duration RunTime = kRunTimeLimit;
  std::function<result<httpClient>()> MakeClient = [] { return httpClient::create(); };
  std::function<uid_t()> EffectiveUser;  // empty: geteuid
  std::FILE* Output = stdout;
  const systemLog* Log = nullptr;  // when set, each report line also goes there
};

// The update command. Once the lock is held and before anything is fetched,
// it checks the package's directory and deletes what earlier runs left
// there (package_directory.hpp). Its clean-up runs on every path once the lock is held:
// the package file is deleted, then the deadline ends, then the lock closes.
// The HTTP client ends before the installer starts, and the install
// marker (install_marker.hpp) is in place while the installer runs. A stop signal
// (stop_signal.hpp) ends the request or installer run in progress, and so
// the run, with an error that names the signal.
result<void> update(const updateOptions& options);

}  // namespace zunor
