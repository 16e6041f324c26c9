#include "process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>

#include "manifest.hpp"
#include "update.hpp"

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

// None of the calls can fail with these arguments.
void resetInheritedSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCHLD, &action, nullptr);
  // A write to a pipe whose reader is gone, or past the file-size limit,
  // comes back as an error of that write (EPIPE, EFBIG). Children get the
  // default actions back (process.cpp).
  action.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &action, nullptr);
  (void)::sigaction(SIGXFSZ, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Interval timers survive execve: one that whatever started the run armed
// would end the run by its signal (SIGALRM, SIGVTALRM, SIGPROF), possibly
// while the installer runs, with no failure line and the package left
// behind. The run arms none of its own, so all three are cancelled.
// setitimer cannot fail with these arguments.
void cancelInheritedTimers() {
  const itimerval none{};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    (void)::setitimer(timer, &none, nullptr);
  }
}

// A soft limit that the run raises when it is lower than Wanted, and that
// fails the run when it stays below Needed.
struct processLimit {
  int Resource;
  const char* Name;  // as errors name it
  const char* Unit;
  rlim_t Wanted;     // RLIM_INFINITY: no limit
  rlim_t Needed;
};

// The file-size limit must let the largest package a release may name be
// written whole; the CPU time limit must not end the run before its deadline
// does (the run is mostly waiting, so its CPU time stays below its
// duration); the run holds a dozen descriptors at once (standard streams,
// lock, package, connections, libcurl's own), and 256 is the soft limit
// macOS gives every process.
constexpr rlim_t kRunSeconds =
    static_cast<rlim_t>(std::chrono::duration_cast<std::chrono::seconds>(kRunTimeLimit).count());
constexpr processLimit kProcessLimits[] = {
    {RLIMIT_FSIZE, "file-size limit (RLIMIT_FSIZE)", "bytes", RLIM_INFINITY,
     static_cast<rlim_t>(kMaxPackageSize)},
    {RLIMIT_CPU, "CPU time limit (RLIMIT_CPU)", "seconds", RLIM_INFINITY, kRunSeconds},
    {RLIMIT_NOFILE, "open files limit (RLIMIT_NOFILE)", "files", 256, 256},
};

// Raises the soft limit to Wanted, and the hard limit with it when it is
// lower, which root may do; without that privilege the soft limit still
// goes as far as the hard one.
result<void> raiseLimit(const processLimit& limit) {
  rlimit now{};
  if (::getrlimit(limit.Resource, &now) != 0) {
    return systemError(std::string("getrlimit ") + limit.Name, errno);
  }
  if (now.rlim_cur >= limit.Wanted) return {};
  rlimit raised{limit.Wanted, std::max(now.rlim_max, limit.Wanted)};
  if (::setrlimit(limit.Resource, &raised) == 0) return {};
  int saved = errno;
  rlimit soft{std::min(limit.Wanted, now.rlim_max), now.rlim_max};
  if (soft.rlim_cur > now.rlim_cur && ::setrlimit(limit.Resource, &soft) == 0) now = soft;
  if (now.rlim_cur >= limit.Needed) return {};
  return systemError(std::string("the ") + limit.Name + " is " + std::to_string(now.rlim_cur) +
                         " " + limit.Unit + " and cannot be raised to " +
                         std::to_string(limit.Needed),
                     saved);
}

}  // namespace

result<void> prepareProcess() {
  cancelInheritedTimers();
  resetInheritedSignals();
  // unsetenv fails only for a name that is empty or holds '='.
  for (const char* name : kLibraryEnvironment) (void)::unsetenv(name);
  auto streams = openMissingStandardStreams();
  if (!streams) return streams;
  for (const processLimit& limit : kProcessLimits) {
    auto raised = raiseLimit(limit);
    if (!raised) return raised;
  }
  return {};
}

}  // namespace zunor
