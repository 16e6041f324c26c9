/*
 * Writes the installer-run marker. It refuses a package path with a line break, reads the
 * process's own start time, and makes or checks the root-only folder. It then writes the pid,
 * start time and package lines to a ".new" file beside the marker and renames that file over the
 * marker.
 */
#include "install_marker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_owner.hpp"
#include "start_time.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

namespace zunor {

result<installMarker> markInstallerRun(const std::string& dir, const std::string& package) {
  if (package.find('\n') != std::string::npos) {
    return fail("package path " + package + " holds a line break, which the install marker cannot name");
  }
  auto started = ownStartTime();
  if (!started) return wrap("install marker", started.error());

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("mkdir " + dir, errno);
  // Only root may make or change a file in the folder, so that no one else
  // can hold the job loaded with a marker of their own, or replace ours.
  struct stat st {};
  // lstat rather than stat, so a symbolic link at dir fails the directory check instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return systemError("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    return fail("install marker folder " + dir + " refused: not a directory");
  }
  if (st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("install marker folder " + dir + " refused: owned by " + ownerText(st.st_uid) + ", mode " +
                modeText(st.st_mode) + "; it must be owned by root with no permission for anyone else");
  }

  const std::string path = dir + "/" + kInstallMarkerName;
  const std::string next = path + ".new";
  // A ".new" file left by a killed run goes first, since O_EXCL below refuses an existing file.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) return systemError("unlink " + next, errno);
  uniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return systemError("open " + next, errno);
  // Until keep(), any early return deletes the half-written file.
  ownedPath written(next);
  const std::string text = "pid=" + std::to_string(::getpid()) + "\nstarted=" + std::to_string(*started) +
                           "\npackage=" + package + "\n";
  auto wrote = writeAll(fd.get(), text, next);
  if (!wrote) return std::unexpected(wrote.error());
  // release() keeps fd from closing it again, and close's error is still checked.
  if (::close(fd.release()) != 0) return systemError("close " + next, errno);
  // The rename replaces any earlier marker in one step, so a reader sees either the old marker or
  // the new one.
  if (::rename(next.c_str(), path.c_str()) != 0) return systemError("rename " + next + " to " + path, errno);
  written.keep();
  return installMarker(ownedPath(path));
}

}  // namespace zunor
