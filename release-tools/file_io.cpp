/*
 * Implements the tool's file services on POSIX calls and OpenSSL. Files to read are opened without
 * blocking and checked as regular through the opened descriptor before any byte is read. A file is
 * replaced by writing a mkostemp temporary beside it and renaming it over the target.
 * temporaryPrefix builds that temporary's name, and removeLeftoverTemporaries matches it back to
 * clear what an interrupted write left. folderLock's flock on the folder keeps writers of one file
 * apart. digestOpenedFile hashes with pread and compares fstat before and after, to catch a file
 * that changed while it was read.
 */
#include "file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "release_key.hpp"

namespace zunor::release {
namespace {

// Each digest read asks for at most 1 << 20 = 1,048,576 bytes, and one buffer of that size is
// reused for the whole file.
constexpr size_t kChunkSize = 1 << 20;

struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

result<openedFile> openRegularFile(const std::string& path, std::string_view what) {
  // what and path are joined with no separator, so what must carry its own trailing space if one
  // is wanted.
  std::string name = std::string(what) + path;
  openedFile file;
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer or on a device; it is cleared
  // below once the file is known to be regular.
  file.Fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Fd.valid()) return systemError("open " + name, errno);
  if (::fstat(file.Fd.get(), &file.Info) != 0) return systemError("stat " + name, errno);
  // The type comes from fstat on the opened descriptor, so the file checked is the one later read,
  // even if path is replaced meanwhile.
  if (!S_ISREG(file.Info.st_mode)) return fail(name + " is not a regular file");
  int flags = ::fcntl(file.Fd.get(), F_GETFL);
  // Blocking mode is restored so that later reads wait for data as usual; a failed F_GETFL gives
  // -1 with errno set and is reported the same way.
  if (flags < 0 || ::fcntl(file.Fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemError("fcntl " + name, errno);
  }
  return file;
}

result<std::string> readFileUpTo(const std::string& path, size_t limit, std::string_view what) {
  auto file = openRegularFile(path, what);
  if (!file) return std::unexpected(file.error());
  const uniqueFd& fd = file->Fd;
  std::string name = std::string(what) + path;
  std::string out;
  // out grows by at most 64 KiB a step and never past limit. For example, limit 100,000 grows to
  // 65,536 and then to 100,000; limit 0 reads nothing.
  while (out.size() < limit) {
    size_t old = out.size();
    out.resize(std::min(limit, old + static_cast<size_t>(64) * 1024));
    ssize_t n = ::read(fd.get(), out.data() + old, out.size() - old);
    // An interrupted read gives back the space just added and tries again.
    if (n < 0 && errno == EINTR) {
      out.resize(old);
      continue;
    }
    if (n < 0) return systemError("read " + name, errno);
    // A short read shrinks out to what arrived and the loop goes on; only n == 0, the end of the
    // file, or reaching limit stops it.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

result<uniqueFd> createExclusive(const std::string& path, mode_t mode) {
  // With O_EXCL, anything already at path makes the open fail, a dangling symbolic link included.
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return systemError("create " + path, errno);
  // The creation mask may have taken bits away; the mode is exact.
  if (::fchmod(fd.get(), mode) != 0) {
    // errno is saved because unlink may change it; the file just made is removed so that a failure
    // leaves nothing behind.
    int saved = errno;
    ::unlink(path.c_str());
    return systemError("chmod " + path, saved);
  }
  return fd;
}

result<void> syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return systemError("fsync " + path, errno);
  return {};
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string parentDirectory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

result<void> syncDirectory(const std::string& dir) {
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open " + dir, errno);
  return syncFile(fd.get(), dir);
}

result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                 std::string_view what) {
  std::string dir = parentDirectory(path);
  // Opened before anything is written: a folder that may be renamed into but
  // not opened would otherwise get the new file and then fail its flush.
  uniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return systemError("open " + dir, errno);
  // mkostemp creates the file with O_EXCL, so it is always a new one.
  std::string pattern = dir + "/" + temporaryPrefix(path) + "XXXXXX";
  // mkostemp writes the six unique characters into the pattern in place, so it needs a writable,
  // NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  uniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return systemError("create a temporary file in " + dir, errno);
  std::string temporary(name.data());
  // Held until the rename has succeeded, when keep() is called, since the temporary name then no
  // longer exists.
  ownedPath cleanup(temporary);
  if (auto w = writeAll(fd.get(), bytes, temporary); !w) return w;
  // mkostemp picks the new file's permission bits itself, so mode is set explicitly before the
  // rename makes the file visible at path.
  if (::fchmod(fd.get(), mode) != 0) return systemError("chmod " + temporary, errno);
  if (auto s = syncFile(fd.get(), temporary); !s) return s;
  // release hands the descriptor over so that uniqueFd does not close it a second time, and an
  // error from close is reported before the rename.
  if (::close(fd.release()) != 0) return systemError("close " + temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return systemError("rename " + temporary + " to " + path, errno);
  }
  (void)cleanup.keep();
  // The flush of the directory makes the rename durable; path already holds the new bytes, so a
  // failure here is reported, not undone.
  if (auto s = syncFile(dirFd.get(), dir); !s) {
    return wrap("the new " + std::string(what) + " is in place at " + path + ", but it may not be durable",
                s.error());
  }
  return {};
}

// For path "dir/app.conf" this gives ".app.conf.tmp-", so its temporaries are hidden names such as
// ".app.conf.tmp-Ab12Cd".
std::string temporaryPrefix(const std::string& path) { return "." + baseName(path) + ".tmp-"; }

namespace {

struct dirDeleter {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The six characters mkstemp puts in place of XXXXXX.
bool isTemporarySuffix(std::string_view suffix) {
  // Only six ASCII letters or digits match: "Ab12Cd" does, while "Ab12C" and "Ab-2Cd" do not.
  if (suffix.size() != 6) return false;
  for (char c : suffix) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

result<std::vector<std::string>> removeLeftoverTemporaries(const std::string& path) {
  std::string dir = parentDirectory(path);
  std::string prefix = temporaryPrefix(path);
  std::unique_ptr<DIR, dirDeleter> folder(::opendir(dir.c_str()));
  if (!folder) return systemError("open " + dir, errno);
  std::vector<std::string> removed;
  for (;;) {
    // readdir returns null both at the end of the folder and on an error, and only a changed errno
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) return systemError("read " + dir, errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !isTemporarySuffix(name.substr(prefix.size()))) continue;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW examines a link itself rather than its target, so a link with a matching
    // name is skipped; an entry that has vanished is skipped too.
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // The first failed removal ends the scan, and the names already removed are not returned.
    if (::unlinkat(::dirfd(folder.get()), entry->d_name, 0) != 0) {
      return systemError("remove " + dir + "/" + std::string(name), errno);
    }
    removed.emplace_back(name);
  }
  return removed;
}

result<std::optional<folderLock>> folderLock::tryLock(const std::string& dir) {
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open " + dir, errno);
  for (;;) {
    // LOCK_NB returns at once instead of waiting. The lock belongs to the open descriptor that is
    // moved into folderLock, so it lasts as long as that object.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<folderLock>(folderLock(std::move(fd)));
    if (errno == EINTR) continue;
    // EWOULDBLOCK means someone else holds the lock, which is answered with an empty optional, not
    // an error.
    if (errno == EWOULDBLOCK) return std::optional<folderLock>();
    return systemError("lock " + dir, errno);
  }
}

namespace {

// Modification times are compared to the nanosecond; macOS names the field st_mtimespec, other
// systems st_mtim.
bool sameTime(const struct stat& a, const struct stat& b) {
#ifdef __APPLE__
  return a.st_mtimespec.tv_sec == b.st_mtimespec.tv_sec && a.st_mtimespec.tv_nsec == b.st_mtimespec.tv_nsec;
#else
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
#endif
}

}  // namespace

result<fileDigest> digestOpenedFile(const openedFile& file, const std::string& path, int64_t limit,
                                    const progressFn& progress) {
  const struct stat& info = file.Info;
  std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 of " + path + ": cannot start the digest");
  }
  std::vector<unsigned char> chunk(kChunkSize);
  int64_t length = 0;
  // pread reads at an explicit offset, so the digest always starts at byte 0 whatever the
  // descriptor's position. With limit 2,500,000 the reads ask for 1,048,576, 1,048,576 and then
  // 402,848 bytes.
  while (length < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - length, kChunkSize));
    ssize_t n = ::pread(file.Fd.get(), chunk.data(), want, static_cast<off_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read " + path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n));
    length += n;
    // The total passed to progress is the size seen at open, not limit.
    if (progress) progress(length, static_cast<int64_t>(info.st_size));
  }
  // A file that is still being written, or rewritten, hashes to something
  // that is neither the old nor the new package.
  struct stat after {};
  if (::fstat(file.Fd.get(), &after) != 0) return systemError("stat " + path, errno);
  // A read that stopped before both limit and the size seen at open means the file shrank. With
  // size 10 and limit 5, length 5 equals limit, so the read is not short.
  bool shortRead = length < limit && length != static_cast<int64_t>(info.st_size);
  if (shortRead || after.st_size != info.st_size || !sameTime(after, info)) {
    return fail(path + " changed while it was read");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // For SHA-256 digestLength is 32, which gives 64 hex characters.
  EVP_DigestFinal_ex(ctx.get(), digest, &digestLength);
  return fileDigest{length, lowerHex(std::span<const unsigned char>(digest, digestLength))};
}

// No what is passed, so messages name the file by path alone.
result<fileDigest> digestFile(const std::string& path, int64_t limit, const progressFn& progress) {
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  return digestOpenedFile(*file, path, limit, progress);
}

}  // namespace zunor::release
