// Where an update run keeps its package: a directory that only root can
// change, so that the file the installer opens by path is the one the run
// wrote and hashed, and none of an earlier run's files.
//
// The package is handed to the installer by path. Whoever can write the
// directory that holds it, or any directory above it, can rename another
// file over it after it was hashed (the run's descriptor still sees its own
// bytes) or move the directory away; the installer would then open their
// file. A directory of another user (every macOS user owns a TMPDIR under
// /var/folders, which `sudo -E` or a management tool may pass on) is
// therefore refused, not used.
#pragma once

#include <string>

#include "error.hpp"

namespace zunor {

// dir (the temporary directory) with its symbolic links resolved, once the
// resolved directory and every directory above it are owned by root and
// writable by no one else, or sticky (as /tmp is: there no one but root can
// rename or remove a file of root's). Fails with the resolution's system
// error, or with "temporary directory DIR is unsafe for the package: " and
// the first directory that fails the rule and why.
result<std::string> privatePackageDirectory(const std::string& dir);

// Deletes the package files that earlier runs left in dir (a run killed
// with SIGKILL, or a machine that lost power, cannot delete its own): the
// entries of dir itself named like a package file that are regular files
// owned by root. Nothing else is touched: no symbolic link is followed, no
// other user's file, no directory, no file below dir. Run under the update
// lock, so that no other run's package is among them. Fails with the
// system's error when dir cannot be read or a file cannot be deleted.
result<void> removeLeftoverPackages(const std::string& dir);

}  // namespace zunor
