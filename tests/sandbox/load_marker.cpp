// A shared object that does nothing but leave a mark when it is loaded.
// Placed where a library loads code from (an OpenSSL provider or engine
// directory, a module a configuration file names), it shows whether the
// program under test loaded code from there. It is no valid provider or
// engine: whatever loaded it fails to use it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include "load_marker.hpp"

namespace {

__attribute__((constructor)) void markLoaded() {
  int fd = ::open(zunor::testing::kLoadMarker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  static constexpr char kLine[] = "loaded\n";
  (void)!::write(fd, kLine, sizeof kLine - 1);
  ::close(fd);
}

}  // namespace
