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

  bool succeeded() const { return Exited && Code == 0; }
  // "exit status 1", "signal: killed", ...
  std::string describe() const;
};

// Runs path with args (argv[1...]) and waits for it to end. With a deadline,
// a child still running when it passes is killed with SIGKILL and reaped.
// Fails only when the child cannot be started or waited for.
result<childOutcome> runChild(const std::string& path, const std::vector<std::string>& args,
                              childOutput output, const runDeadline* deadline = nullptr);

}  // namespace zunor
