// The mark of an installer run in flight, for the updater's own package
// scripts.
//
// While an update run has the system installer install a package, it keeps
// a file in a folder that only root may enter, naming itself and the
// package, one "key=value" line each:
//   pid=<the run's process id>
//   started=<when that process started, seconds since the epoch (start_time.hpp)>
//   package=<the package path handed to the installer>
// The package scripts of the updater read it. An install of the very
// package the run hands the installer (an agent release that carries the
// updater) leaves the job loaded, since stopping it would stop this run and
// its installer; any other install of the updater's package waits for the
// run to end before it stops the job. The file goes when the installer run
// ends, whatever its outcome. One that a killed run left names a process
// that is gone, or a process id that now belongs to a process of another
// start time, and the scripts ignore it; the next run replaces it.
#pragma once

#include <string>
#include <utility>

#include "error.hpp"
#include "owned_path.hpp"

namespace zunor {

inline constexpr const char* kInstallMarkerDirectory = "/var/run/zunor-macos-update";
inline constexpr const char* kInstallMarkerName = "installer-run";

// The marker in place, deleted when the owner goes away or is told to.
class installMarker {
 public:
  explicit installMarker(ownedPath file) : file_(std::move(file)) {}
  // Empty once removed.
  const std::string& path() const { return file_.path(); }
  void remove() { file_.remove(); }

 private:
  ownedPath file_;
};

// Creates dir with mode 0700 when it is missing, and refuses one that is
// not a directory owned by root with no permission for anyone else. Then
// puts the marker for package there whole, in place of any earlier one:
// written beside it and renamed, so that a script never reads half of it.
// A package path with a line break cannot be named on one line and is
// refused.
result<installMarker> markInstallerRun(const std::string& dir, const std::string& package);

}  // namespace zunor
