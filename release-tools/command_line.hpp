// The command line of zunor-release: "zunor-release COMMAND [OPTIONS]". Each
// command's options, which of them exclude or need each other, and their
// help are declared once, with CLI11; the help text, the usage line and the
// usage errors all come from that declaration. A usage problem is reported
// with every missing option at once.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace zunor::release {

// The exit statuses of every command.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;     // refused, rejected or failed
inline constexpr int kExitUsage = 2;      // the command line is wrong
inline constexpr int kExitUnchecked = 3;  // the release host could not be asked: nothing decided

// The options given to one command, by long name without the dashes; flags
// map to "".
struct parsedOptions {
  std::map<std::string, std::string, std::less<>> Values;

  bool has(std::string_view name) const { return Values.contains(name); }
  std::string get(std::string_view name) const;
};

enum class commandLineOutcome {
  run,         // run Command with Options
  help,        // print Text on standard output
  version,     // print the tool's version
  usageError,  // print Text, then Usage, on standard error; exit kExitUsage
};

struct commandLine {
  commandLineOutcome Outcome = commandLineOutcome::usageError;
  std::string Command;  // empty for the tool as a whole
  parsedOptions Options;
  std::string Text;   // the help, or the usage problem
  std::string Usage;  // for a usage error: the usage line of the command
  bool Json = false;  // --json was given: a usage error is shown as JSON too
};

// Parses args, what follows the program's name. Nothing is printed and
// nothing is thrown: the parser's exceptions end here.
commandLine parseCommandLine(std::span<const char* const> args);

}  // namespace zunor::release
