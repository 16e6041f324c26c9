// macOS: F_FULLFSYNC is the flush to stable storage.
#include <fcntl.h>

#include <cerrno>

#include "fetch_package_storage.hpp"

namespace zunor {

result<void> flushToStorage(const temporaryFile& file) {
  // fsync leaves data in the drive's cache on macOS; only F_FULLFSYNC reaches
  // stable storage.
  while (::fcntl(file.fd(), F_FULLFSYNC) != 0) {
    if (errno != EINTR) {
      return systemError("fcntl F_FULLFSYNC " + file.path(), errno);
    }
  }
  return {};
}

void startWriteBack(const temporaryFile& /*file*/, int64_t /*offset*/, int64_t /*length*/) {
  // Nothing to do: macOS has no call that starts writing a range of a file
  // out without waiting for it (nothing like Linux's sync_file_range), and an
  // fsync in the middle of the download would stall the download's one
  // thread on the device while the drive cache still has to be flushed at
  // the end.
}

}  // namespace zunor
