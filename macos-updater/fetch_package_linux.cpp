// Linux (the test machines): sync_file_range starts the write-back of
// finished parts during the download, and fsync is the flush to stable
// storage.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fetch_package_storage.hpp"

namespace zunor {

result<void> flushToStorage(const temporaryFile& file) {
  while (::fsync(file.fd()) != 0) {
    if (errno != EINTR) {
      return systemError("fsync " + file.path(), errno);
    }
  }
  return {};
}

void startWriteBack(const temporaryFile& file, int64_t offset, int64_t length) {
  // Queues the range for writing and returns; an error here would show again
  // in the fsync that follows, which is the one that counts.
  (void)::sync_file_range(file.fd(), offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace zunor
