// Linux: a process that is not dumpable writes no core file (whatever the
// core pattern says) and cannot be traced by other processes of its user.
#include <sys/prctl.h>

#include <cerrno>

#include "key_protection.hpp"

namespace zunor::release {

result<void> denyProcessInspection() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return systemError("prctl PR_SET_DUMPABLE", errno);
  return {};
}

}  // namespace zunor::release
