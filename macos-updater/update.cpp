// The update command. Its report lines are written with (void): the run's
// result is what it installed, not whether its output could be written.
#include "update.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <optional>

#include "build_record.hpp"
#include "fetch_manifest.hpp"
#include "fetch_package.hpp"
#include "process.hpp"

namespace zunor {
namespace {

// The verified package of a run, deleted when the run ends whatever the
// outcome.
class packageFile {
 public:
  explicit packageFile(std::string path) : path_(std::move(path)) {}
  packageFile(const packageFile&) = delete;
  packageFile& operator=(const packageFile&) = delete;
  ~packageFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

result<updateLock> acquireUpdateLock(const std::string& path) {
  // A symbolic link at the path is refused, so that the run never creates
  // or locks a file that someone else named.
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return systemError("open " + path, errno);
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
    (void)std::fprintf(options.Output, "Zunor macOS agent already current: build=%" PRId64 "\n", installed);
    return {};
  }

  auto path = fetchVerifiedPackage(deadline, *client, *manifest);
  if (!path) return std::unexpected(path.error());
  packageFile package(std::move(*path));
  client.reset();

  (void)std::fprintf(options.Output, "Installing signed Zunor macOS agent update: %" PRId64 " -> %" PRId64 "\n",
               installed, manifest->Build);
  auto install = installPackage(deadline, options.InstallerPath, package.path());
  if (!install) return install;

  int64_t found = readBuild();
  if (found != manifest->Build) {
    return fail("package receipt mismatch: expected build " + std::to_string(manifest->Build) +
                ", found " + std::to_string(found));
  }
  (void)std::fprintf(options.Output, "Zunor macOS agent updated successfully: build=%" PRId64 "\n", manifest->Build);
  return {};
}

}  // namespace zunor
