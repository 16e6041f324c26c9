#include "build_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "unique_fd.hpp"

namespace zunor {
namespace {

// The UTF-8 encodings of the Unicode white-space characters. Only whole
// characters count: a lone byte 0x85 or 0xA0 is not white space.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085 NEXT LINE
    "\xC2\xA0",      // U+00A0 NO-BREAK SPACE
    "\xE1\x9A\x80",  // U+1680 OGHAM SPACE MARK
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028 LINE SEPARATOR
    "\xE2\x80\xA9",  // U+2029 PARAGRAPH SEPARATOR
    "\xE2\x80\xAF",  // U+202F NARROW NO-BREAK SPACE
    "\xE2\x81\x9F",  // U+205F MEDIUM MATHEMATICAL SPACE
    "\xE3\x80\x80",  // U+3000 IDEOGRAPHIC SPACE
};

// Lead bytes never occur inside another character, so matching a complete
// encoding at either end of the text always finds a whole character.
std::string_view trimWhiteSpace(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// Only a regular file is a build record. Anything else at the path cannot
// be read as one: a FIFO would block the run (with the update lock held) and
// a device such as /dev/zero would never end. O_NONBLOCK keeps the open
// itself from waiting on a FIFO before the type is known.
bool readWholeFile(const std::string& path, std::string& out) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;  // a directory fails here with EISDIR
    }
    if (n == 0) {
      return true;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

int64_t parseBuildRecord(std::string_view content) {
  std::string_view text = trimWhiteSpace(content);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 0;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return 0;
    }
  }
  // A negative build is never installed, whatever its size, so only the
  // non-negative range needs parsing; overflow is a failure.
  if (negative) {
    return 0;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return value;
}

int64_t readBuildRecord(const std::string& path) {
  std::string content;
  if (!readWholeFile(path, content)) {
    return 0;
  }
  return parseBuildRecord(content);
}

int64_t currentBuild() { return readBuildRecord(kBuildRecordPath); }

}  // namespace zunor
