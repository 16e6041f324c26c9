/*
 * Starts test programs with posix_spawn and follows them until they end. prepareStandardFiles
 * gives each spawned program /dev/null as standard input and output, and a close-on-exec pipe as
 * standard error. Child adds a Unix stream socket as descriptor 3, the working folder "/", an
 * empty signal mask and default signal handling; run instead inherits the test's environment and
 * waits for the end. Child keeps the parent's socket end in control_, the pipe's read end in
 * errors_, unread reply bytes in pending_, and the wait status in status_ once reaped. running,
 * stop and wait all fill status_, and the destructor kills and reaps only while it is empty.
 * Failing system calls throw std::system_error carrying errno.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zunor::test {
namespace {

// Uses whatever errno holds, so a caller whose call reports its error as a return value, as
// posix_spawn does, stores it in errno first.
[[noreturn]] void failed(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The pointers point into the strings of texts, so texts must outlive the result and stay
// unchanged. The non-const reference is what lets data() give char*. The closing nullptr ends the
// array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// Returns only at end of file, which comes once every copy of the write end is closed, in this
// process and in the child; until then it blocks. EINTR retries the read; any other error throws
// and drops the text read so far.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      failed("read");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Makes the pipe for a child's standard error, and file actions that give
// the child /dev/null as standard input and output and the pipe's write end
// as standard error. The caller destroys the actions and closes both ends.
void prepareStandardFiles(int (&errorPipe)[2], posix_spawn_file_actions_t& actions) {
  // With O_CLOEXEC neither end survives the child's exec; only the dup2 copy at descriptor 2 does,
  // since dup2 clears close-on-exec on its new descriptor.
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) failed("pipe2");
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
}

}  // namespace

// mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the name of the
// folder it made.
TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zunor-ext-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) failed("mkdtemp");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& environment)
    : Child(program, {}, environment) {}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment) {
  int sockets[2];
  // SOCK_CLOEXEC closes both ends at exec; the child keeps only the copy made at descriptor 3, and
  // the parent keeps sockets[0].
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) failed("socketpair");
  int errorPipe[2];
  posix_spawn_file_actions_t actions;
  try {
    prepareStandardFiles(errorPipe, actions);
  } catch (...) {
    // A throwing constructor runs no destructor: the sockets go here.
    ::close(sockets[0]);
    ::close(sockets[1]);
    throw;
  }
  // Added after prepareStandardFiles has initialised actions; the child's descriptors come out as
  // 0 and 1 on /dev/null, 2 the pipe, 3 the socket.
  posix_spawn_file_actions_adddup2(&actions, sockets[1], 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // The system starts an extension with default signal handling.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without the flags set below, posix_spawn ignores both the mask and the default set. The empty
  // mask unblocks every signal the test blocked; the full default set undoes any signal the test
  // ignores.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The first argument is the program's path as given.
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // A copy, because pointers needs non-const strings; the child gets only these entries, nothing
  // from the test's own environment.
  std::vector<std::string> envp = environment;
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argvPointers.data(),
                         envPointers.data());
  // Runs whether or not spawning worked. Closing the parent's copies of the child's ends is what
  // lets the child's exit show up as end of file on control_ and errors_.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(sockets[1]);
  ::close(errorPipe[1]);
  if (rc != 0) {
    ::close(sockets[0]);
    ::close(errorPipe[0]);
    errno = rc;
    failed("posix_spawn");
  }
  // Only reached on success; pid_ was filled by posix_spawn.
  control_ = sockets[0];
  errors_ = errorPipe[0];
}

Child::~Child() {
  // Kills and reaps the child without stop(), whose wait() throws when
  // waitpid fails: nothing may leave a destructor. Only an interrupted wait
  // is tried again.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // Passes no status pointer and never sets status_, since the object is going away.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(control_);
  ::close(errors_);
}

std::optional<std::string> Child::ask(const std::string& line) {
  std::string text = line + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE ending the test. A
  // short send also counts as failure.
  if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return std::nullopt;
  for (;;) {
    // Bytes after the first newline stay in pending_ for the next call. Example: pending_
    // "ok\nready\n" gives "ok" now and leaves "ready\n", which the next ask returns without
    // reading.
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return reply;
    }
    char buffer[512];
    ssize_t n = ::read(control_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file; a partial line without its newline stays in pending_.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool Child::running() {
  if (status_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child runs. Once it has been reaped, the status is kept so a later
  // wait() returns it without calling waitpid again.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = status;
  return false;
}

int Child::stop(int sig) {
  // Once status_ is set the pid has been reaped and may belong to another process, so no signal is
  // sent.
  if (!status_) ::kill(pid_, sig);
  return wait();
}

int Child::wait() {
  while (!status_) {
    int status = 0;
    // Blocks until the child ends; EINTR loops, and any other error throws.
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) status_ = status;
    else if (r < 0 && errno != EINTR) failed("waitpid");
  }
  return *status_;
}

// Not const although no member changes: reading drains the pipe, so a
// second call gives something else.
std::string Child::standardError() { return readAll(errors_); }  // NOLINT(readability-make-member-function-const): drains the pipe

// argv[0] is used as the path as given, with no search of PATH, so argv must not be empty. The
// child gets the test's environment through environ, and its signal mask and handling, since no
// attributes are passed.
RunResult run(const std::vector<std::string>& argv) {
  int errorPipe[2];
  posix_spawn_file_actions_t actions;
  prepareStandardFiles(errorPipe, actions);
  std::vector<std::string> args = argv;
  auto argPointers = pointers(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argPointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errorPipe[1]);
  if (rc != 0) {
    ::close(errorPipe[0]);
    errno = rc;
    failed("posix_spawn");
  }
  RunResult result;
  // Standard error is read to the end before waiting, so a child that fills the pipe never blocks
  // while the test is waiting for it.
  result.standardError = readAll(errorPipe[0]);
  ::close(errorPipe[0]);
  // The status goes straight into result.status; EINTR retries.
  while (::waitpid(pid, &result.status, 0) < 0)
    if (errno != EINTR) failed("waitpid");
  return result;
}

}  // namespace zunor::test
