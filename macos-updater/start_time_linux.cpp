// The start time from /proc: the process's start in clock ticks after boot
// (field 22 of /proc/self/stat) plus the boot time (btime of /proc/stat),
// as procps's ps counts a process's age.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "start_time.hpp"

namespace zunor {
namespace {

result<std::string> readProc(const std::string& path) {
  std::ifstream in(path);
  if (!in) return systemError("open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool parseNumber(const std::string& text, int64_t& value) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && at == end && value >= 0;
}

}  // namespace

result<int64_t> ownStartTime() {
  auto stat = readProc("/proc/self/stat");
  if (!stat) return std::unexpected(stat.error());
  // The command name in parentheses may hold spaces; the fields after its
  // closing parenthesis start with field 3, so the start is the 20th.
  size_t name = stat->rfind(')');
  if (name == std::string::npos) return fail("/proc/self/stat: no start time");
  std::istringstream fields(stat->substr(name + 1));
  std::string field;
  int number = 2;
  while (number < 22 && fields >> field) ++number;
  int64_t ticks = 0;
  if (number != 22 || !parseNumber(field, ticks)) return fail("/proc/self/stat: no start time");

  auto system = readProc("/proc/stat");
  if (!system) return std::unexpected(system.error());
  std::istringstream lines(*system);
  std::string key;
  std::string value;
  int64_t boot = -1;
  while (lines >> key >> value) {
    if (key == "btime") {
      if (!parseNumber(value, boot)) boot = -1;
      break;
    }
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (boot < 0) return fail("/proc/stat: no boot time");
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail("sysconf _SC_CLK_TCK: no clock tick rate");
  return boot + ticks / hz;
}

}  // namespace zunor
