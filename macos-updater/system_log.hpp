// The system log: each report and failure line the updater prints also goes
// to the machine's log, where administrators and management tools read it
// with its time and origin. Standard output and standard error stay exactly
// as they are; the log is a second copy.
//
// On a Mac that is the unified log: subsystem io.velmora.zunor.updater, one
// category per command ("status", "check-update"), report lines at the
// default level and failure lines as errors, the text public (so that it is
// shown, not redacted). Read it with
//   log show --predicate 'subsystem == "io.velmora.zunor.updater"' --info --last 1d
// Other builds keep the same records in a stand-in file at a fixed path
// (kSystemLogStandIn), which the black-box tests read.
//
// Writing to the log never fails a command: a line the log cannot take is
// still on the command's own output.
#pragma once

#include <memory>
#include <string>

namespace zunor {

inline constexpr const char* kSystemLogSubsystem = "io.velmora.zunor.updater";
// Builds other than Apple's: one record per line,
// "<level> [<subsystem>:<category>] <text>", level "Default" or "Error" as
// `log show` names them. Only root's own file there is written.
inline constexpr const char* kSystemLogStandIn = "/var/log/io.velmora.zunor.updater.log";

// The system log of one command, open from construction to destruction.
class systemLog {
 public:
  // category names the command: "status", "check-update".
  explicit systemLog(const char* category);
  ~systemLog();
  systemLog(const systemLog&) = delete;
  systemLog& operator=(const systemLog&) = delete;

  // A line of the command's report, as printed without its LF.
  void report(const std::string& line) const;
  // A failure line, as printed without its LF.
  void failure(const std::string& line) const;

 private:
  struct channel;  // the platform's handle, in system_log_<platform>.cpp
  std::unique_ptr<channel> channel_;
};

}  // namespace zunor
