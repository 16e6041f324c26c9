// File services of the release tool: bounded reads, exclusive creation,
// atomic replacement and the one-pass digest of a package.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "owned_path.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

namespace zunor::release {

// A regular file opened for reading, with what fstat said right after.
struct openedFile {
  uniqueFd Fd;
  struct stat Info {};
};

// Opens path for reading without blocking on a FIFO or a device, then
// requires a regular file. Only then does anything read from it. what names
// the file in messages before its path: "open WHATPATH: ...",
// "WHATPATH is not a regular file".
result<openedFile> openRegularFile(const std::string& path, std::string_view what = "");

// At most limit bytes from the start of the file at path, which must be a
// regular file (openRegularFile: a FIFO or a device is refused without
// waiting on it); what names the file in messages as for openRegularFile.
result<std::string> readFileUpTo(const std::string& path, size_t limit, std::string_view what = "");

// Creates path for writing with exactly mode, failing if anything exists
// there (a symbolic link included).
result<uniqueFd> createExclusive(const std::string& path, mode_t mode);

// Flushes fd, the file at path, to stable storage.
result<void> syncFile(int fd, const std::string& path);

// The last name of path, after its last slash (all of a bare file name).
std::string baseName(const std::string& path);

// The directory that holds path ("." for a bare file name).
std::string parentDirectory(const std::string& path);

// Flushes the directory entries of dir to stable storage.
result<void> syncDirectory(const std::string& dir);

// Replaces path with bytes so that readers see the old file or the whole new
// one, never a part: the directory is opened first (so that its final flush
// can be made), the bytes go to a new temporary file in it, which is
// flushed, given mode and renamed over path. On any failure before the
// rename the temporary file is gone and path is untouched. When only the
// flush of the directory fails, after the rename, the error says that "the
// new WHAT is in place at PATH, but it may not be durable".
result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                 std::string_view what = "file");

// The name of the temporary file writeFileAtomically makes for path, up to
// the six characters that make it unique: ".NAME.tmp-".
std::string temporaryPrefix(const std::string& path);

// Removes the temporary files that earlier writes of path left beside it (a
// run killed between writing its temporary file and the rename): the
// regular files in path's folder named temporaryPrefix(path) and six
// characters that mkstemp uses. Links, folders and any other name are left
// alone. Called while the folder is locked (folderLock), so that no write of
// this tool is between its temporary file and the rename. The names removed
// are returned.
result<std::vector<std::string>> removeLeftoverTemporaries(const std::string& path);

// An exclusive lock on a folder (flock on the folder itself, so that no lock
// file is left behind), held until the owner goes away. Writers of the same
// file hold it from reading what they judge to the rename.
class folderLock {
 public:
  // The lock, or nullopt when another process holds it; nothing waits.
  static result<std::optional<folderLock>> tryLock(const std::string& dir);

 private:
  explicit folderLock(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

// The length and lower-case hex SHA-256 of a file's first bytes.
struct fileDigest {
  int64_t Length = 0;
  std::string SHA256;
};

// Called while a file is read, with the bytes read so far and the file's size.
using progressFn = std::function<void(int64_t done, int64_t total)>;

// Reads file once from its start, at most limit bytes of it, and digests
// what it read. progress, when set, is called after each chunk. A file whose
// size or modification time differs after the read from what
// file.Info says, or that ends before its size, fails with "PATH changed
// while it was read".
result<fileDigest> digestOpenedFile(const openedFile& file, const std::string& path, int64_t limit,
                                    const progressFn& progress = nullptr);

// openRegularFile, then digestOpenedFile.
result<fileDigest> digestFile(const std::string& path, int64_t limit,
                              const progressFn& progress = nullptr);

}  // namespace zunor::release
