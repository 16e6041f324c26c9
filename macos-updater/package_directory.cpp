/*
 * Resolves the temporary directory, checks that it and every directory above it are ones only root
 * can change, and deletes package files left there by earlier runs. privatePackageDirectory
 * resolves links with realpath, then checks each prefix from the root down and stops at the first
 * failure. removeLeftoverPackages lists the directory through a descriptor opened without
 * following a link, and works on every entry relative to it.
 */
#include "package_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "fetch_package.hpp"
#include "file_owner.hpp"
#include "unique_fd.hpp"

namespace zunor {
namespace {

struct freeDeleter {
  void operator()(char* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

struct dirDeleter {
  void operator()(DIR* d) const { (void)::closedir(d); }
};

// Why path may not hold or lie above the package, or nothing when it may.
std::optional<std::string> unsafeBecause(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (st.st_uid != 0) return path + " is owned by " + ownerText(st.st_uid) + ", not root";
  bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (st.st_mode & S_ISVTX) == 0) {
    return path + " is writable by others than root and not sticky (mode " + modeText(st.st_mode) +
           ")";
  }
  return std::nullopt;
}

}  // namespace

result<std::string> privatePackageDirectory(const std::string& dir) {
  std::unique_ptr<char, freeDeleter> resolved(::realpath(dir.c_str(), nullptr));
  if (!resolved) return systemError("realpath " + dir, errno);
  std::string path = resolved.get();

  // From the root down: "/", "/private", "/private/tmp".
  std::vector<std::string> steps{"/"};
  // Each slash after the first ends a prefix: "/private/tmp" adds "/private" here, and the next
  // line adds the full path; "/" alone is never added twice.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    steps.push_back(path.substr(0, at));
  }
  if (path != "/") steps.push_back(path);
  for (const std::string& step : steps) {
    struct stat st {};
    // lstat, so a step that became a link after realpath fails the directory test instead of being
    // followed.
    if (::lstat(step.c_str(), &st) != 0) return systemError("lstat " + step, errno);
    if (auto why = unsafeBecause(step, st)) {
      return fail("temporary directory " + dir + " is unsafe for the package: " + *why +
                  "; it and every directory above it must be owned by root and writable by no "
                  "one else, or sticky");
    }
  }
  return path;
}

result<void> removeLeftoverPackages(const std::string& dir) {
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return systemError("open " + dir, errno);
  // fdopendir takes the descriptor over; closedir closes it.
  std::unique_ptr<DIR, dirDeleter> listing(::fdopendir(fd.get()));
  if (!listing) return systemError("fdopendir " + dir, errno);
  // Released only after fdopendir succeeds: on failure uniqueFd still closes it; afterwards
  // closedir owns it and dirFd is borrowed.
  const int dirFd = fd.release();

  for (;;) {
    // readdir returns null both at the end and on error; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return systemError("readdir " + dir, errno);
      return {};
    }
    const std::string name = entry->d_name;
    if (!isPackageFileName(name)) continue;
    std::string path = dir;
    if (!path.ends_with('/')) path += '/';
    path += name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished since it was listed; nothing is left to delete.
      if (errno == ENOENT) continue;
      return systemError("lstat " + path, errno);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return systemError("unlink " + path, errno);
    }
  }
}

}  // namespace zunor
