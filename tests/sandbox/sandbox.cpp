/*
 * Runs shell scripts, as root or as nobody, inside fresh mount, network and PID namespaces, over a
 * throwaway overlay of the host's root. A sandbox accumulates files to place, paths to remove,
 * host paths to expose, setup and teardown steps, paths to collect and environment variables. run
 * turns these into enter.sh and inner.sh in a new run directory, starts them under unshare through
 * runCaptured, and hands the captured streams to readResults. enter.sh builds the mounts and
 * chroots; inner.sh places files, runs setup, the script, teardown and collection, and writes the
 * status file last, so a missing status is reported as a setup failure. The temporary directory is
 * created on the first run and removed by the destructor.
 */
#include "sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "unique_fd.hpp"

namespace zunor::testing {
namespace fs = std::filesystem;

namespace {

// Where the run's own directory (scripts, staged files, results) appears
// inside the sandbox.
constexpr std::string_view kIoInside = "/.zunor-sandbox";

// posix_spawn does not search PATH, so the program is named by absolute path.
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr std::string_view kSetpriv = "/usr/bin/setpriv";
// This is the only PATH the script sees, because env -i clears everything else.
constexpr std::string_view kPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The loop handles partial writes and EINTR. O_TRUNC makes a second write to the same path replace
// its content.
result<void> writeFile(const fs::path& path, std::string_view content,
                       mode_t mode) {
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     mode));
  if (!fd.valid()) {
    return systemError("open " + path.string(), errno);
  }
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write " + path.string(), errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // The mode is exact, whatever the test process's file-creation mask.
  if (::fchmod(fd.get(), mode) != 0) {
    return systemError("chmod " + path.string(), errno);
  }
  return {};
}

// readResults treats a failure here as "file absent", for example no status file.
result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("cannot read " + path.string());
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The chmod restores bits the umask removes, such as the sticky, world-writable 01777 of tmp.
// mkdir fails on an existing path, so callers must start from a removed directory.
result<void> makeDir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    return systemError("mkdir " + path.string(), errno);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return systemError("chmod " + path.string(), errno);
  }
  return {};
}

// Appends each part in turn, without the temporaries of a chain of +.
template <class... Parts>
void append(std::string& out, const Parts&... parts) {
  (out.append(parts), ...);
}

// For "/srv/a/b.txt" this gives "/srv/a"; for "/x" it gives "/".
std::string parentOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// What one run of unshare left: its exit status and the script's streams.
struct capture {
  int WaitStatus = 0;
  bool TimedOut = false;
  std::string Stdout;
  std::string Stderr;
};

// Starts argv in its own process group with standard input from the null
// device and both output streams captured, and waits for it. Past the limit
// the whole group is killed; unshare's --kill-child then takes the
// sandbox's namespace and everything in it down too.
result<capture> runCaptured(const std::vector<std::string>& argv,
                            int limitSeconds) {
  // The write ends are dup2'd onto 1 and 2 in the child, which clears O_CLOEXEC there. The parent
  // closes its copies after spawning so that reads reach end-of-file once every process in the
  // sandbox has let go.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return systemError("pipe", errno);
  }
  uniqueFd outRead(outPipe[0]);
  uniqueFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    return systemError("pipe", errno);
  }
  uniqueFd errRead(errPipe[0]);
  uniqueFd errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  // Nothing the test process holds open reaches the sandbox, so that a
  // script sees exactly the descriptors it opens itself.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // The child gets default dispositions and an empty mask whatever the test process ignores or
  // blocks. Process group 0 puts it in a new group led by its own pid, which is what kill(-pid)
  // targets.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawnError = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr,
                                 args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    return systemError("spawn " + argv[0], spawnError);
  }
  outWrite.reset();
  errWrite.reset();

  capture c;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  // The loop ends when both pipes close, not when the child exits, so any process still holding
  // them keeps it going until the limit.
  while (outRead.valid() || errRead.valid()) {
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    int wait = -1;
    if (!c.TimedOut) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      // This is the time left, clamped at 0. After a timeout, wait stays -1 and poll blocks until
      // the killed group's pipes close.
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = ::poll(fds, 2, wait);
    // The group is killed and reaped before returning, so no sandbox process outlives the error.
    if (n < 0 && errno != EINTR) {
      int saved = errno;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return systemError("poll", saved);
    }
    // poll returns 0 only when the limit has passed. The loop continues so the pipes drain to
    // end-of-file after the kill.
    if (n == 0 && !c.TimedOut) {
      c.TimedOut = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    struct stream {
      uniqueFd& Fd;
      std::string& Into;
      short Events;
    };
    // Each ready stream gets one read per poll. A hang-up also sets revents, and its read of 0
    // closes that stream.
    for (stream s : {stream{outRead, c.Stdout, fds[0].revents},
                     stream{errRead, c.Stderr, fds[1].revents}}) {
      if (!s.Fd.valid() || s.Events == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t got = ::read(s.Fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        s.Fd.reset();
        continue;
      }
      s.Into.append(buffer, static_cast<size_t>(got));
    }
  }
  // The child is reaped only after both streams have closed.
  while (::waitpid(pid, &c.WaitStatus, 0) < 0) {
    if (errno != EINTR) {
      return systemError("waitpid", errno);
    }
  }
  return c;
}

}  // namespace

// Each embedded quote becomes '\'' so that it's gives 'it'\''s'; empty text gives ''.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else {
      quoted += ch;
    }
  }
  quoted += "'";
  return quoted;
}

// The caller's command runs with the real and effective ids of nobody and no supplementary groups.
std::string asNobody(std::string_view command) {
  return std::string(kSetpriv) + " --reuid=" + std::to_string(kNobodyUid) +
         " --regid=" + std::to_string(kNobodyGid) + " --clear-groups -- " +
         std::string(command);
}

// A collected path that was not a regular file at the end of the run has no entry, and this
// returns nullptr.
const sandboxFile* runResult::file(const std::string& path) const {
  auto it = Files.find(path);
  return it == Files.end() ? nullptr : &it->second;
}

// Removal errors are ignored, since a destructor has no way to report them.
sandbox::~sandbox() {
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// Dropping the path from removed_ lets a later putFile undo an earlier removePath. files_ is keyed
// by path, so the last content put wins.
void sandbox::putFile(std::string path, std::string content, mode_t mode) {
  std::erase(removed_, path);
  files_[std::move(path)] = placedFile{std::move(content), mode};
}

void sandbox::removePath(std::string path) {
  files_.erase(path);
  removed_.push_back(std::move(path));
}

// An empty inside path mounts the host path at the same place; the caller gets back the path
// actually used.
std::string sandbox::exposeHostPath(fs::path host, std::string inside) {
  if (inside.empty()) {
    inside = host.string();
  }
  exposed_.emplace_back(std::move(host), inside);
  return inside;
}

void sandbox::addSetup(std::string commands) { setup_.push_back(std::move(commands)); }

void sandbox::addTeardown(std::string commands) {
  teardown_.push_back(std::move(commands));
}

void sandbox::collect(std::string path) { collected_.push_back(std::move(path)); }

void sandbox::setEnv(std::string name, std::string value) {
  env_[std::move(name)] = std::move(value);
}

// This is empty before the first run. run removes and recreates it, so it holds only the latest
// run's /tmp.
fs::path sandbox::tmpDir() const {
  return dir_.empty() ? fs::path() : dir_ / "run" / "tmp";
}

// The directory is made once per sandbox, by mkdtemp with mode 0700. /tmp is used when the
// standard temporary directory cannot be determined.
result<fs::path> sandbox::ensureDir() {
  if (!dir_.empty()) {
    return dir_;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    base = "/tmp";
  }
  std::string pattern = (base / "zunor-sandbox-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return systemError("mkdtemp " + pattern, errno);
  }
  dir_ = pattern;
  return dir_;
}

// Writes the two scripts of a run: enter.sh, which builds the sandbox from
// the host's view inside the fresh namespaces and chroots into it, and
// inner.sh, which places the files, runs the setup steps, the test's script
// and the collection inside.
result<void> sandbox::writeRunFiles(const fs::path& io, std::string_view script,
                                    runAs user) const {
  const fs::path runDir = io.parent_path();
  const std::string ioInside = std::string(kIoInside);

  // fds 3 and 4 keep the script's streams while everything else goes to setup.log. With / as the
  // overlay's lower layer, every write inside lands in the tmpfs upper layer and vanishes with the
  // run.
  std::string enter =
      "set -eu\n"
      "umask 022\n"
      "exec 3>&1 4>&2 >>" + shellQuote((io / "setup.log").string()) + " 2>&1\n"
      "run=" + shellQuote(runDir.string()) + "\n"
      "mount -t tmpfs -o mode=0755 tmpfs \"$run/mnt\"\n"
      "mkdir \"$run/mnt/upper\" \"$run/mnt/work\" \"$run/mnt/root\"\n"
      "root=\"$run/mnt/root\"\n"
      "mount -t overlay overlay -o lowerdir=/,upperdir=\"$run/mnt/upper\","
      "workdir=\"$run/mnt/work\" \"$root\"\n"
      "mount -t proc proc \"$root/proc\"\n"
      "mount --rbind /dev \"$root/dev\"\n"
      "mount --rbind /sys \"$root/sys\"\n"
      "mount --bind \"$run/tmp\" \"$root/tmp\"\n"
      "mkdir -p \"$root" + ioInside + "\"\n"
      "mount --bind \"$run/io\" \"$root" + ioInside + "\"\n";
  // The mount point must exist in the overlay first, as a directory or as an empty file. The bind
  // is then remounted read-only.
  for (const auto& [hostPath, insidePath] : exposed_) {
    const std::string host = shellQuote(hostPath.string());
    const std::string inside = "\"$root\"" + shellQuote(insidePath);
    append(enter, "if [ -d ", host, " ]; then mkdir -p ", inside,
           "; else mkdir -p \"$(dirname ", inside, ")\"; touch ", inside,
           "; fi\n"
           "mount --bind ", host, " ", inside, "\n"
           "mount -o remount,bind,ro ", inside, "\n");
  }
  enter += "exec chroot \"$root\" /bin/sh " + ioInside + "/inner.sh\n";

  // The new network namespace starts with loopback down, and the release host listens on
  // 127.0.0.1.
  std::string inner =
      "set -eu\n"
      "umask 022\n"
      "cd /\n"
      "io=" + ioInside + "\n"
      "ip link set lo up\n";
  // Removals run before files are placed, so they only affect paths taken from the host's view.
  for (const auto& p : removed_) {
    append(inner, "rm -rf -- ", shellQuote(p), "\n");
  }
  // Setup and teardown steps run as root with the harness's log as their
  // output and without the script's streams, which a service they start
  // would otherwise hold open.
  auto addSteps = [&](const std::string& kind,
                      const std::vector<std::string>& steps) -> result<void> {
    int index = 0;
    for (const auto& step : steps) {
      std::string name = kind + "-" + std::to_string(index++) + ".sh";
      auto r = writeFile(io / name, step, 0644);
      if (!r) {
        return r;
      }
      // The marker goes to setup.log. Because inner.sh runs with -e, a failing step stops it
      // before the status file is written.
      append(inner, "echo '== ", name, "'\n"
             "/bin/sh -eu \"$io/", name, "\" </dev/null 3>&- 4>&-\n");
    }
    return {};
  };

  // Files are staged by index at 0600, then copied into place as root:root with their exact mode;
  // 0644 prints as "0644", 04755 as "4755".
  int index = 0;
  for (const auto& [path, file] : files_) {
    std::string staged = "\"$io/files/" + std::to_string(index) + "\"";
    auto staging = writeFile(io / "files" / std::to_string(index), file.Content, 0600);
    if (!staging) {
      return staging;
    }
    std::ostringstream mode;
    mode << std::oct << std::setw(4) << std::setfill('0') << (file.Mode & 07777);
    const std::string quoted = shellQuote(path);
    append(inner, "mkdir -p -- ", shellQuote(parentOf(path)), "\n"
           "cp -- ", staged, " ", quoted, "\n"
           "chown 0:0 -- ", quoted, "\n"
           "chmod ", mode.str(), " -- ", quoted, "\n");
    ++index;
  }
  auto r = addSteps("setup", setup_);
  if (!r) {
    return r;
  }

  // Each extra assignment is quoted whole, so NAME with value "a b" becomes 'NAME=a b'.
  std::string command = "/usr/bin/env -i PATH=" + std::string(kPath) +
                        (user == runAs::root ? " HOME=/root" : " HOME=/nonexistent") +
                        " TMPDIR=/tmp";
  for (const auto& [name, value] : env_) {
    std::string assignment = name;
    append(assignment, "=", value);
    append(command, " ", shellQuote(assignment));
  }
  // setpriv wraps env, so the ids are dropped before the environment is built and the script
  // starts.
  if (user == runAs::nobody) {
    command = asNobody(command);
  }
  command += " /bin/sh \"$io/script.sh\"";
  // The streams are switched in a shell that then becomes the script, so
  // that this shell's own report of a script killed by a signal ("Killed")
  // goes to the harness's log and not into the script's standard error.
  inner += "set +e\n"
           "/bin/sh -c 'exec </dev/null >&3 2>&4 3>&- 4>&-; exec \"$@\"' sh " +
           command + "\n"
           "status=$?\n"
           "set -e\n";
  // Teardown runs after the script's status is saved, so a failing script still lets services
  // stop.
  r = addSteps("teardown", teardown_);
  if (!r) {
    return r;
  }
  index = 0;
  // Only regular files are copied. stat -L reports the target of a link, and the index matches the
  // one readResults uses to find each collected file.
  for (const auto& path : collected_) {
    const std::string out = "\"$io/collected/" + std::to_string(index++) + "\"";
    const std::string quoted = shellQuote(path);
    append(inner, "if [ -f ", quoted, " ]; then cp -- ", quoted, " ", out,
           "; stat -L -c '%a %u %g' -- ", quoted, " > ", out, ".stat; fi\n");
  }
  inner += "echo \"$status\" > \"$io/status\"\n";

  // The scripts are run as arguments to /bin/sh, so they need no execute bit.
  for (const auto& [name, content] : {std::pair{"enter.sh", &enter},
                                      std::pair{"inner.sh", &inner}}) {
    r = writeFile(io / name, *content, 0644);
    if (!r) {
      return r;
    }
  }
  // io is 0755 and script.sh is 0644, so the script stays readable after the drop to nobody.
  return writeFile(io / "script.sh", script, 0644);
}

// The unshare stderr is appended to the setup log in the message so mount or chroot errors show.
result<runResult> sandbox::readResults(const fs::path& io, runResult raw) const {
  auto status = readFile(io / "status");
  if (!status) {
    auto log = readFile(io / "setup.log");
    return fail("sandbox setup failed: " + (log ? *log : std::string("no log")) +
                raw.Stderr);
  }
  raw.Status = std::stoi(*status);
  for (size_t i = 0; i < collected_.size(); ++i) {
    fs::path out = io / "collected" / std::to_string(i);
    auto content = readFile(out);
    // A path that was not collected is left out of Files.
    if (!content) {
      continue;
    }
    auto stat = readFile(out.string() + ".stat");
    if (!stat) {
      return fail("no file state for " + collected_[i]);
    }
    sandboxFile file;
    file.Content = std::move(*content);
    // stat printed "<octal mode> <uid> <gid>\n".
    std::istringstream fields(*stat);
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
    // For example "644 0 0\n" gives mode 0644, uid 0 and gid 0. Anything left over fails the eof
    // check.
    fields >> std::oct >> mode >> std::dec >> uid >> gid >> std::ws;
    if (fields.fail() || !fields.eof()) {
      return fail("bad file state for " + collected_[i] + ": " + *stat);
    }
    file.Mode = mode;
    file.Uid = uid;
    file.Gid = gid;
    raw.Files[collected_[i]] = std::move(file);
  }
  return raw;
}

result<runResult> sandbox::run(std::string_view script, runAs user) {
  auto dir = ensureDir();
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // Every run starts from nothing: the previous run's /tmp and results go.
  const fs::path runDir = *dir / "run";
  std::error_code ec;
  // The previous run's tmp, staged files and results are removed before new ones are written.
  fs::remove_all(runDir, ec);
  if (ec) {
    return fail("remove " + runDir.string() + ": " + ec.message());
  }
  const fs::path io = runDir / "io";
  // tmp gets 01777 like a system /tmp, and io gets 0755 so nobody can read the scripts.
  for (const auto& [path, mode] :
       {std::pair{runDir, 0700}, std::pair{runDir / "mnt", 0700},
        std::pair{runDir / "tmp", 01777}, std::pair{io, 0755},
        std::pair{io / "files", 0700}, std::pair{io / "collected", 0700}}) {
    auto r = makeDir(path, static_cast<mode_t>(mode));
    if (!r) {
      return std::unexpected(r.error());
    }
  }
  auto written = writeRunFiles(io, script, user);
  if (!written) {
    return std::unexpected(written.error());
  }

  // --fork makes the shell the first process of the new PID namespace. --kill-child ends it when
  // unshare dies, and private propagation keeps the run's mounts off the host.
  auto c = runCaptured({kUnshare, "--mount", "--net", "--pid", "--fork", "--kill-child",
                        "--propagation", "private", "/bin/sh",
                        (io / "enter.sh").string()},
                       timeLimitSeconds_);
  if (!c) {
    return std::unexpected(c.error());
  }
  // Output from a killed run is discarded and only the time limit is reported.
  if (c->TimedOut) {
    return fail("sandbox run killed after " + std::to_string(timeLimitSeconds_) +
                " seconds");
  }
  runResult raw;
  raw.Stdout = std::move(c->Stdout);
  raw.Stderr = std::move(c->Stderr);
  return readResults(io, std::move(raw));
}

}  // namespace zunor::testing
