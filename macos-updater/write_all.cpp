/*
 * Writes a whole buffer by calling write(2) until nothing is left, moving past each partial write
 * and adding its bytes to the caller's count; the short overload keeps that count in a local.
 */
#include "write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace zunor {

result<void> writeAll(int fd, std::string_view bytes, const std::string& path, int64_t& written,
                      interruptionEndsFn interruptionEnds) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      if (interruptionEnds != nullptr && interruptionEnds()) return {};
      continue;
    }
    if (n < 0) return systemError("write " + path, errno);
    // A short write leaves the unwritten rest in view for the next pass of the loop.
    bytes.remove_prefix(static_cast<size_t>(n));
    written += n;
  }
  return {};
}

result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  int64_t written = 0;
  return writeAll(fd, bytes, path, written);
}

}  // namespace zunor
