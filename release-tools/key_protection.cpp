/*
 * Zeroes the core-file limit, then hands over to denyProcessInspection, which is skipped if
 * setrlimit fails.
 */
#include "key_protection.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace zunor::release {

result<void> protectKeyMaterial() {
  struct rlimit none {};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return systemError("setrlimit RLIMIT_CORE", errno);
  return denyProcessInspection();
}

}  // namespace zunor::release
