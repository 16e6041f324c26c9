/*
 * Output goes through writeText, which keeps the first failed write to standard output in
 * gStdoutError. finish then flushes standard output, reports any such error on standard error and
 * turns a successful status into a failed one.
 */
#include "tool_output.hpp"

#include <cerrno>
#include <string>

#include "command_line.hpp"
#include "encoding.hpp"
#include "error.hpp"

namespace zunor::release {
namespace {

int gStdoutError = 0;

}  // namespace

void writeText(std::FILE* stream, std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // Only the first failure is kept. A short fwrite may leave errno at zero, in which case EIO is
  // recorded instead.
  if (!ok && stream == stdout && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: 'A' (0x41) is copied, while a tab (0x09) becomes \x followed by appendHex's digits.
    // Bytes 0x80 and up pass unchanged.
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    out += "\\x";
    appendHex(out, byte);
  }
  return out;
}

int finish(std::string_view who, int status) {
  // Output still buffered can fail only at this flush, so its error is caught here as well.
  if (std::fflush(stdout) != 0 && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
  if (gStdoutError == 0) return status;
  writeText(stderr, std::string(who) + ": write standard output: " + systemText(gStdoutError) + "\n");
  // A failing status already given is kept; only kExitDone becomes kExitFailed.
  return status == kExitDone ? kExitFailed : status;
}

}  // namespace zunor::release
