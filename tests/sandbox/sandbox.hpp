// A throw-away machine for black-box tests of the shipped programs.
//
// The updater works on fixed paths ("/Library/Application Support/Zunor/
// agent-build", "/bin/launchctl", "/usr/sbin/installer", the lock file, the
// system trust store, /etc/hosts) and talks to a release host on port 443.
// A sandbox lets a test arrange all of that without touching the machine it
// runs on: each run() starts a shell script as root in private mount, network
// and process namespaces, chrooted into an overlay of the real root whose
// changes live in memory and vanish with the run. Loopback is up and nothing
// else is reachable. When the script ends, every process it left behind is
// killed with the namespace.
//
// Inside, the run sees:
//   - the real root, read-through, with the files the test placed and without
//     the paths it removed;
//   - a fresh, empty /tmp (mode 1777) that is a directory of the sandbox on
//     the host, so the test can list it after the run (tmpDir());
//   - the host paths the test exposed, read-only, at their own paths or at
//     the paths the test chose;
//   - the run's own directory at /.zunor-sandbox (scripts, staged files);
//   - the environment PATH, HOME, TMPDIR=/tmp and the test's extra variables,
//     nothing of the test process's own environment (no proxy settings);
//   - the file-creation mask 022, the working directory /.
//
// Standard input of the script is the null device; its standard output,
// standard error and exit status come back separately and exactly. What the
// harness itself prints while setting up never mixes with them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace zunor::testing {

// Who runs the test's script inside the sandbox.
enum class runAs { root, nobody };

// The unprivileged user of the sandbox: Debian's nobody and nogroup.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// A file read back from inside the sandbox after the script ended.
struct sandboxFile {
  std::string Content;
  mode_t Mode = 0;  // permission bits, 07777 at most
  uid_t Uid = 0;
  gid_t Gid = 0;
};

struct runResult {
  // The script's exit status as the shell reports it: 0-255, or 128 + n when
  // the script was killed by signal n.
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
  // The collected paths that were regular files when the script ended.
  std::map<std::string, sandboxFile> Files;

  // The collected file at path, or null when it was missing or not a
  // regular file.
  const sandboxFile* file(const std::string& path) const;
};

// The text quoted for the shell: one word, whatever it contains.
std::string shellQuote(std::string_view text);

// The command line prefixed so that it runs as the unprivileged user, for a
// step of a script that otherwise runs as root.
std::string asNobody(std::string_view command);

class sandbox {
 public:
  sandbox() = default;
  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;
  // Deletes the sandbox's directory on the host.
  ~sandbox();

  // Places a regular file owned by root at an absolute path, creating its
  // parent directories (mode 0755). A later call for the same path wins.
  // Placing a path cancels an earlier removePath of it.
  void putFile(std::string path, std::string content, mode_t mode = 0644);

  // Removes a file or directory tree of the real root from the sandbox's
  // view before the script runs (it is not an error if it is absent).
  void removePath(std::string path);

  // Makes a host directory or file visible, read-only, at inside (by
  // default its own path), and returns that path. Needed for host paths the
  // overlay does not show, such as anything under the host's /tmp, and for
  // host paths whose parent directories the unprivileged user cannot enter.
  std::string exposeHostPath(std::filesystem::path host, std::string inside = {});

  // Shell commands run as root before the script, in the order added, after
  // the files are placed. Their output goes to the harness's own log; a
  // failing step ends the run with an error that quotes the log.
  void addSetup(std::string commands);

  // Shell commands run as root after the script ends and before the
  // collected files are read, in the order added: for stopping a service so
  // that its logs are complete. Failures are reported like setup failures.
  void addTeardown(std::string commands);

  // A path whose file is read back after the script ends, into
  // runResult::Files.
  void collect(std::string path);

  // An environment variable for the script, in addition to PATH, HOME and
  // TMPDIR (which it may override).
  void setEnv(std::string name, std::string value);

  // Runs script with /bin/sh in a fresh sandbox. Each run starts from the
  // real root and the placed files again; nothing but tmpDir() and the
  // result survives it. The run is abandoned, and its processes killed, if it
  // lasts longer than the safety limit (a guard against hung tests, not a
  // measurement).
  result<runResult> run(std::string_view script, runAs user = runAs::root);

  // The host directory that was /tmp inside the last run; empty before the
  // first run.
  std::filesystem::path tmpDir() const;

  // The safety limit of each run, 120 seconds unless changed.
  void setTimeLimit(int seconds) { timeLimitSeconds_ = seconds; }

 private:
  struct placedFile {
    std::string Content;
    mode_t Mode;
  };

  result<std::filesystem::path> ensureDir();
  result<void> writeRunFiles(const std::filesystem::path& io,
                             std::string_view script, runAs user) const;
  result<runResult> readResults(const std::filesystem::path& io,
                                runResult raw) const;

  std::filesystem::path dir_;  // on the host; owned, deleted in ~sandbox
  std::map<std::string, placedFile> files_;
  std::vector<std::string> removed_;
  std::vector<std::pair<std::filesystem::path, std::string>> exposed_;
  std::vector<std::string> setup_;
  std::vector<std::string> teardown_;
  std::vector<std::string> collected_;
  std::map<std::string, std::string> env_;
  int timeLimitSeconds_ = 120;
};

}  // namespace zunor::testing
