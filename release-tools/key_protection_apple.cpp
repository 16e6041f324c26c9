// macOS: PT_DENY_ATTACH keeps debuggers from attaching to the process for
// the rest of its life.
#include <sys/ptrace.h>
#include <sys/types.h>

#include <cerrno>

#include "key_protection.hpp"

namespace zunor::release {

result<void> denyProcessInspection() {
  if (::ptrace(PT_DENY_ATTACH, 0, nullptr, 0) != 0) return systemError("ptrace PT_DENY_ATTACH", errno);
  return {};
}

}  // namespace zunor::release
