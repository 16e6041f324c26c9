// The update command. Its report lines are written with (void): the run's
// result is what it installed, not whether its output could be written.
#include "update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "build_record.hpp"
#include "fetch_manifest.hpp"
#include "fetch_package.hpp"
#include "file_owner.hpp"
#include "install_marker.hpp"
#include "owned_path.hpp"
#include "package_directory.hpp"
#include "process.hpp"

namespace zunor {
namespace {

// What kind of file mode says it is, with its article.
std::string fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

// A report line on the run's output, and in the system log when the run
// has one.
void report(const updateOptions& options, const std::string& line) {
  (void)std::fprintf(options.Output, "%s\n", line.c_str());
  if (options.Log != nullptr) options.Log->report(line);
}

}  // namespace

result<updateLock> acquireUpdateLock(const std::string& path) {
  // A symbolic link at the path is refused, so that the run never creates
  // or locks a file that someone else named. O_NONBLOCK keeps the open of a
  // device or FIFO placed there from waiting; such a file is refused below.
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return systemError("open " + path, errno);
  // flock needs only an open descriptor, read-only will do: whoever can
  // open the lock file can hold it and keep every run out (looking like a
  // held lock). So the file is taken only when no one but root can open it:
  // a regular file of root's without any permission bit for its group or
  // others. Its mode is 0600 less the umask, so root may lack bits. A second
  // name of such a file (anyone can make one where hard links are not
  // protected) opens it for no one else and is accepted.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemError("fstat " + path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return fail("lock file " + path + " refused: " + fileKind(st.st_mode) + " owned by " +
                ownerText(st.st_uid) + ", mode " + modeText(st.st_mode) +
                "; the lock must be a regular file owned by root, with no permission for group "
                "or others");
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    fd.reset();
    return wrap("another updater holds the lock", error{systemText(saved), nullptr});
  }
  return updateLock(std::move(fd));
}

result<void> installPackage(const runDeadline& deadline, const std::string& installer,
                            const std::string& package) {
  // The installer writes to our own streams: what we printed must come first.
  (void)std::fflush(nullptr);
  auto outcome = runChild(installer, {"-pkg", package, "-target", "/"}, childOutput::inherit, &deadline);
  if (!outcome) return wrap("macOS Installer failed", outcome.error());
  if (!outcome->succeeded()) {
    return wrap("macOS Installer failed", error{outcome->describe(), nullptr});
  }
  return {};
}

result<void> update(const updateOptions& options) {
  uid_t user = options.EffectiveUser ? options.EffectiveUser() : ::geteuid();
  if (user != 0) return fail("Zunor updater requires the system launchd service (root)");

  auto key = loadReleaseKey(options.Settings);
  if (!key) return std::unexpected(key.error());

  // Released last, after the package is deleted, on every way out.
  auto lock = acquireUpdateLock(options.LockPath);
  if (!lock) return std::unexpected(lock.error());

  // Before anything is fetched: the directory the package will be handed
  // to the installer from must be root's alone, and what killed runs left
  // there goes now, while the lock keeps every other run out.
  auto packageDir = privatePackageDirectory(temporaryDirectory());
  if (!packageDir) return std::unexpected(packageDir.error());
  auto cleared = removeLeftoverPackages(*packageDir);
  if (!cleared) return cleared;

  runDeadline deadline = runDeadline::after(options.RunTime);
  auto made = options.MakeClient();
  if (!made) return std::unexpected(made.error());
  // Ended before the installer starts, so that nothing of it (the
  // connection to the release host) is open while package scripts run.
  std::optional<httpClient> client(std::move(*made));

  auto manifest = fetchManifest(deadline, *client, *key);
  if (!manifest) return std::unexpected(manifest.error());

  auto readBuild = [&] {
    return options.BuildRecordPath.empty() ? currentBuild() : readBuildRecord(options.BuildRecordPath);
  };
  int64_t installed = readBuild();
  if (installed >= manifest->Build) {
    report(options, "Zunor macOS agent already current: build=" + std::to_string(installed));
    return {};
  }

  auto path = fetchVerifiedPackage(deadline, *client, *manifest, *packageDir);
  if (!path) return std::unexpected(path.error());
  // The verified package is deleted when the run ends, whatever the outcome.
  ownedPath package(std::move(*path));
  client.reset();

  // The package scripts see this run's marker while the installer runs
  // (install_marker.hpp); it goes as soon as the installer has ended.
  auto marker = markInstallerRun(options.MarkerDirectory, package.path());
  if (!marker) return std::unexpected(marker.error());
  report(options, "Installing signed Zunor macOS agent update: " + std::to_string(installed) +
                      " -> " + std::to_string(manifest->Build));
  auto install = installPackage(deadline, options.InstallerPath, package.path());
  marker->remove();
  if (!install) return install;

  int64_t found = readBuild();
  if (found != manifest->Build) {
    return fail("package receipt mismatch: expected build " + std::to_string(manifest->Build) +
                ", found " + std::to_string(found));
  }
  report(options, "Zunor macOS agent updated successfully: build=" + std::to_string(manifest->Build));
  return {};
}

}  // namespace zunor
