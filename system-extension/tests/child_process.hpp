// Starting programs from the tests: an owned child process with a socket to
// its stand-in host and its standard error, and a run-to-end helper.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zunor::test {

// A temporary folder, removed with its contents.
class TemporaryDirectory {
public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A started program. Its environment holds only what is given, its working
// folder is "/", and it has a stream socket as descriptor 3 whose other end
// the test talks through; standard error goes to a pipe. Killed and reaped
// on destruction if still running.
class Child {
public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& environment);
  // The same, with arguments after the program's name.
  Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends one line and reads one line back; nothing when the child closed
  // its end (it has ended).
  std::optional<std::string> ask(const std::string& line);
  // Whether the child has not ended yet.
  bool running();
  // Sends sig and waits for the child to end; gives the wait status.
  int stop(int sig);
  // Waits for the child to end by itself; gives the wait status.
  int wait();
  // All the child wrote to standard error; call once it has ended.
  std::string standardError();
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int control_ = -1;
  int errors_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string standardError;
};

// Runs argv to the end with no standard input and standard output discarded.
RunResult run(const std::vector<std::string>& argv);

}  // namespace zunor::test
