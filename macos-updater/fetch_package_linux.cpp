// Linux (the test machines): fsync is the flush to stable storage.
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

}  // namespace zunor
