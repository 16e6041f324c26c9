#include "process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace zunor {
namespace {

// Descriptors are checked in order, so that the lower ones are open by the
// time a closed one is found and open() returns that one: the lowest free
// descriptor. The descriptor stays open for the life of the process.
result<void> openMissingStandardStreams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) < 0) return systemError("open /dev/null", errno);
  }
  return {};
}

// Neither call can fail with these arguments.
void resetInheritedSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCHLD, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

result<void> prepareProcess() {
  resetInheritedSignals();
  // unsetenv fails only for a name that is empty or holds '='.
  for (const char* name : kLibraryEnvironment) (void)::unsetenv(name);
  return openMissingStandardStreams();
}

}  // namespace zunor
