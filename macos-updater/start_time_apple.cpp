// The start time from the kernel's process table (kinfo_proc), whose
// p_starttime is the wall-clock time of the fork, the time ps counts from.
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>

#include "start_time.hpp"

namespace zunor {

result<int64_t> ownStartTime() {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(::getpid())};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(name, 4, &info, &size, nullptr, 0) != 0) return systemError("sysctl kern.proc.pid", errno);
  if (size < sizeof info) return fail("sysctl kern.proc.pid: no record of this process");
  return static_cast<int64_t>(info.kp_proc.p_starttime.tv_sec);
}

}  // namespace zunor
