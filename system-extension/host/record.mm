#include "record.hpp"

#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zunor::host {

void record(std::string_view line) {
  const char* path = std::getenv("ZUNOR_HOST_RECORD");
  if (!path) return;
  // Opened for each line so that the framework and the platform append in
  // the order things happen.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();  // a test asked for a record it cannot get
  std::string text(line);
  text += '\n';
  bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) std::abort();
}

int openAutoreleasePools() {
  // Foundation here keeps a thread's pools as a chain from the current one
  // through each pool's _parent instance variable; it has no call that
  // counts them.
  static Ivar parent = class_getInstanceVariable([NSAutoreleasePool class], "_parent");
  if (!parent) std::abort();  // a Foundation that keeps its pools otherwise
  int pools = 0;
  for (id pool = [NSAutoreleasePool currentPool]; pool; pool = object_getIvar(pool, parent)) ++pools;
  return pools;
}

}  // namespace zunor::host
