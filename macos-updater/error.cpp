#include "error.hpp"

#include <cstring>

namespace zunor {

std::string systemText(int errnum) {
  char buffer[256] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(errnum, buffer, sizeof buffer);
#else
  if (strerror_r(errnum, buffer, sizeof buffer) != 0) {
    return "error " + std::to_string(errnum);
  }
  return buffer;
#endif
}

std::unexpected<error> systemError(std::string context, int errnum) {
  return wrap(std::move(context), error{systemText(errnum), nullptr});
}

}  // namespace zunor
