// Child processes of the updater: started directly from an absolute path
// with an argument vector (no shell, no search path), the environment
// inherited, standard input from the null device.
#pragma once

#include <string>
#include <vector>

#include "deadline.hpp"
#include "error.hpp"

namespace zunor {

enum class childOutput { inherit, discard };

// How a child ended.
struct childOutcome {
  bool Exited = false;  // true: Code is the exit status; false: Signal killed it
  int Code = 0;
  int Signal = 0;
  bool KilledAtDeadline = false;
  int StoppedBySignal = 0;  // the stop signal that had the child killed, or 0

  bool succeeded() const { return Exited && Code == 0; }
  // "exit status 1", "signal: killed", "signal: killed (the run deadline
  // passed)", "signal: killed (update run stopped by SIGTERM)", ...
  std::string describe() const;
};

// Runs path with args (argv[1...]) and waits for it to end. The child
// inherits no descriptor but its three standard streams, and starts with
// every signal at its default action and none blocked. With a deadline,
// a child still running when it passes, or when a stop signal arrives
// (stop_signal.hpp), is killed with SIGKILL and reaped; nothing is started
// once either has happened. Fails only when the child cannot be started or
// waited for.
result<childOutcome> runChild(const std::string& path, const std::vector<std::string>& args,
                              childOutput output, const runDeadline* deadline = nullptr);

}  // namespace zunor
