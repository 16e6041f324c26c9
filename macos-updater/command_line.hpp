// The updater's command line: exactly one word, --check-update or --status.
// The launchd job in packaging/macos/ runs the first; its test holds the
// job's arguments to this parser.
#pragma once

#include <optional>

namespace zunor {

enum class command { checkUpdate, status };

// The command argv asks for, or nothing when main must print its usage line.
std::optional<command> parseCommandLine(int argc, const char* const* argv);

}  // namespace zunor
