#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "process_spawn.hpp"
#include "stop_signal.hpp"

// glibc declares environ in <unistd.h>; macOS does not, so it is declared
// here for both.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace zunor {
namespace {

struct spawnActions {
  posix_spawn_file_actions_t Actions;
  bool Ready = false;
  spawnActions() { Ready = posix_spawn_file_actions_init(&Actions) == 0; }
  ~spawnActions() {
    if (Ready) posix_spawn_file_actions_destroy(&Actions);
  }
  spawnActions(const spawnActions&) = delete;
  spawnActions& operator=(const spawnActions&) = delete;
};

struct spawnAttributes {
  posix_spawnattr_t Attributes;
  bool Ready = false;
  spawnAttributes() { Ready = posix_spawnattr_init(&Attributes) == 0; }
  ~spawnAttributes() {
    if (Ready) posix_spawnattr_destroy(&Attributes);
  }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
};

// A started child that is killed and reaped if its owner goes away before
// it was waited for, so that no child outlives the operation that made it.
// Once the child was reaped, or waiting for it failed (the pid may then
// belong to another process), the owner forgets the pid and signals
// nothing.
class childProcess {
 public:
  explicit childProcess(pid_t pid) : pid_(pid) {}
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t pid() const { return pid_; }
  void forget() { pid_ = -1; }

  // Waits for the child to end and forgets it: the wait status, or the
  // error of the wait that failed.
  result<int> wait(const std::string& path) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        int error = errno;
        forget();
        return systemError("waitpid " + path, error);
      }
    }
    forget();
    return status;
  }

 private:
  pid_t pid_;
};

childOutcome outcomeOf(int status) {
  childOutcome outcome;
  if (WIFEXITED(status)) {
    outcome.Exited = true;
    outcome.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.Signal = WTERMSIG(status);
  }
  return outcome;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGFPE: return "floating point exception";
    case SIGPIPE: return "broken pipe";
    case SIGXFSZ: return "file size limit exceeded";
    default: return std::to_string(signal);
  }
}

}  // namespace

std::string childOutcome::describe() const {
  if (Exited) return "exit status " + std::to_string(Code);
  std::string text = "signal: " + signalName(Signal);
  if (KilledAtDeadline) text += " (the run deadline passed)";
  if (StoppedBySignal != 0) text += " (" + stopText(StoppedBySignal) + ")";
  return text;
}

result<childOutcome> runChild(const std::string& path, const std::vector<std::string>& args,
                              childOutput output, const runDeadline* deadline) {
  spawnActions actions;
  if (!actions.Ready) return systemError("posix_spawn_file_actions_init", ENOMEM);
  spawnAttributes attributes;
  if (!attributes.Ready) return systemError("posix_spawnattr_init", ENOMEM);
  // Standard input is always the null device; output and error are the
  // updater's own unless they are discarded, and then the null device too.
  static constexpr int kOutputStreams[] = {STDOUT_FILENO, STDERR_FILENO};
  std::span<const int> inherited;
  if (output == childOutput::inherit) inherited = kOutputStreams;
  short flags = 0;
  int rc = keepOnlyStandardStreams(actions.Actions, flags, inherited);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output == childOutput::discard) {
    rc = posix_spawn_file_actions_addopen(&actions.Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.Actions, STDOUT_FILENO, STDERR_FILENO);
  }
  if (rc != 0) return systemError("posix_spawn_file_actions " + path, rc);

  // The child starts with every signal at its default action and none
  // blocked: what the updater ignores (SIGPIPE, SIGXFSZ, process_start.hpp)
  // or blocks must not reach the installer and the package scripts it runs.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  rc = posix_spawnattr_setsigdefault(&attributes.Attributes, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.Attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes.Attributes, flags);
  if (rc != 0) return systemError("posix_spawnattr " + path, rc);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  if (deadline != nullptr && deadline->passed()) {
    return fail("run deadline passed before " + path + " was started");
  }
  if (int stop = stopSignal(); deadline != nullptr && stop != 0) {
    return fail(stopText(stop) + " before " + path + " was started");
  }
  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &actions.Actions, &attributes.Attributes, argv.data(), environ);
  if (rc != 0) return systemError("fork/exec " + path, rc);
  childProcess child(pid);

  if (deadline == nullptr) {
    auto ended = child.wait(path);
    if (!ended) return std::unexpected(std::move(ended.error()));
    return outcomeOf(*ended);
  }

  // Poll for the child's end, the deadline and a stop signal. The interval
  // starts at 1 ms, so that a child that ends at once is seen at once, and
  // doubles up to 20 ms, which is short next to any real installer run;
  // polling keeps the wait free of signal handling of its own.
  long pauseNanoseconds = 1'000'000;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      child.forget();
      return systemError("waitpid " + path, errno);
    }
    if (done == pid) {
      child.forget();
      return outcomeOf(status);
    }
    int stop = stopSignal();
    if (deadline->passed() || stop != 0) {
      ::kill(pid, SIGKILL);
      auto ended = child.wait(path);
      if (!ended) return std::unexpected(std::move(ended.error()));
      childOutcome outcome = outcomeOf(*ended);
      if (!outcome.Exited) {
        outcome.StoppedBySignal = stop;
        outcome.KilledAtDeadline = stop == 0;
      }
      return outcome;
    }
    timespec pause{0, pauseNanoseconds};
    ::nanosleep(&pause, nullptr);
    pauseNanoseconds = std::min(2 * pauseNanoseconds, 20'000'000L);
  }
}

}  // namespace zunor
