#include <zunor_host/record.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zunor::host {

void record(std::string_view line) {
  const char* path = std::getenv("ZUNOR_HOST_RECORD");
  if (!path) return;
  // Opened for each line so that the framework and the platform, each with
  // its own copy of this code, append in the order things happen.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();  // a test asked for a record it cannot get
  std::string text(line);
  text += '\n';
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) std::abort();
}

}  // namespace zunor::host
