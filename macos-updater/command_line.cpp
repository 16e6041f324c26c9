/*
 * Turns argv into a command only when exactly one argument matches a known word in full.
 */
#include "command_line.hpp"

#include <string_view>

namespace zunor {

std::optional<command> parseCommandLine(int argc, const char* const* argv) {
  // A null argv[1] is refused because string_view cannot take a null pointer.
  if (argc != 2 || argv[1] == nullptr) {
    return std::nullopt;
  }
  std::string_view word = argv[1];
  if (word == "--check-update") {
    return command::checkUpdate;
  }
  if (word == "--status") {
    return command::status;
  }
  return std::nullopt;
}

}  // namespace zunor
