// Black-box tests of zunor-release: the built program run as a release
// engineer runs it, with its exit status, standard output and standard error
// checked exactly. Every run is also checked for private key material: the
// PEM label, the private numbers of the keys made here in hex, and the body
// of their key files.
//
// The program runs in a session of its own, without a controlling terminal,
// so that it can never stop at a passphrase prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sched.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"
#include "settings_file.hpp"
#include "soft_token.hpp"
#include "test_files.hpp"
#include "unique_fd.hpp"

namespace zunor::release {
namespace {

using testing::filesIn;
using testing::modeOf;
using testing::readText;
using testing::scopedTempDir;
using testing::writeText;

// The release host every key here is made for. It must match the host in each --url and settings
// file the tests build.
const std::string kHost = "updates.zunor.test";
// Debian's nobody and nogroup, for runs without root's powers.
constexpr uid_t kNobody = 65534;
// The URL of version 1.4.0 on that host, the form sign requires for --version 1.4.0.
const std::string kUrl = "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg";
// Messages quote the accepted range, 524288 to 157286400 bytes. The "package too small" case uses
// one byte less.
constexpr int64_t kPackageSize = 524288;  // the smallest package the updater takes

// The result of one run. Status stays -1 when the program never ran; otherwise it is the exit
// status, or 128 plus the signal that ended the program.
struct outcome {
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
};

// What no output may contain.
std::vector<std::string>& secrets() {
  // A function-local static, so helpers and tests can add texts as keys are made and pop what they
  // pushed. It starts with the PEM label that any printed private key would carry.
  static std::vector<std::string> list{"PRIVATE KEY"};
  return list;
}

// Each output of run, runOnTerminal and terminalRun passes through here: any listed text found in
// either stream fails the test.
void expectNoSecrets(const outcome& o) {
  for (const std::string& secret : secrets()) {
    EXPECT_EQ(o.Stdout.find(secret), std::string::npos) << "private material on stdout";
    EXPECT_EQ(o.Stderr.find(secret), std::string::npos) << "private material on stderr";
  }
}

// How a run differs from the plain one.
struct runOptions {
  std::optional<uid_t> User;               // run as this user (and its group 65534)
  std::string StdoutPath;                  // standard output to this file instead of a pipe
  std::vector<std::string> Environment;    // NAME=VALUE added to the environment
  std::string StdinPath;                   // standard input from this file instead of /dev/null
};

// Where and how long a run may go.
struct runBounds {
  std::string ReadOnlyFolder;  // seen by the program as a read-only mount (a private mount namespace)
  int Seconds = 60;            // the safety bound: a program silent that long is killed
};

// Runs the program with args in a new session, standard input from
// /dev/null, and collects both output streams. A program that runs longer
// than the limit (a minute unless given) is killed and fails the test
// instead of hanging it.
outcome run(const std::vector<std::string>& args, const runOptions& options = {}, const runBounds& bounds = {}) {
  outcome o;
  int out[2];
  int err[2];
  // O_CLOEXEC keeps the test's pipe ends out of the program. The dup2 calls in the child give the
  // write ends fresh descriptors 1 and 2, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return o;
  }
  // execve takes char*. The pointers refer into args, which outlives the call.
  std::vector<char*> argv{const_cast<char*>(ZUNOR_RELEASE_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The added variables replace any of the same name.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    // The name keeps its '=', so "PATH=" does not match "PATHS=". An entry without '=' yields an
    // empty name, which every added variable starts with, so such an entry is dropped whenever
    // anything is added.
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(options.Environment.begin(), options.Environment.end(),
                                [&](const std::string& added) { return added.starts_with(name); });
    // An added "NAME=" with no value therefore clears that variable for the program, as the proxy
    // test does.
    if (!replaced) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), options.Environment.begin(), options.Environment.end());
  // envp points into environment's strings, so environment must stay unchanged until execve.
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return o;
  }
  if (pid == 0) {
    ::setsid();
    // After setsid the program has no controlling terminal, so opening /dev/tty fails with "No
    // such device or address", the text the no-terminal cases expect.
    int in = ::open(options.StdinPath.empty() ? "/dev/null" : options.StdinPath.c_str(), O_RDONLY);
    // The file is opened without O_CREAT, so a StdoutPath must already exist, as /dev/full does.
    int stdoutFd = options.StdoutPath.empty() ? out[1] : ::open(options.StdoutPath.c_str(), O_WRONLY);
    // Exit 126 marks a failure to set up the streams before the program ran.
    if (in < 0 || stdoutFd < 0 || ::dup2(in, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(err[1], 2) < 0) {
      ::_exit(126);
    }
    // The folder bound read-only over itself, in a mount namespace of the
    // program's own: the mount goes with it.
    if (!bounds.ReadOnlyFolder.empty()) {
      // The bind and the remount need a mount namespace of their own and the right to mount. "/"
      // is made private first, so the read-only mount does not spread back to the test's
      // namespace. Exit 125 marks a failure here.
      const char* folder = bounds.ReadOnlyFolder.c_str();
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::_exit(125);
      }
    }
    // Supplementary groups are dropped and the group is set before the user, since once the user
    // changes the process can no longer change its groups. The group is kNobody whatever User is.
    if (options.User && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                         ::setuid(*options.User) != 0)) {
      ::_exit(126);
    }
    ::execve(ZUNOR_RELEASE_PROGRAM, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes are read as data arrives, so a program that fills one pipe while the test waits on
  // the other cannot stall.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.Stdout, &o.Stderr};
  // The number of streams not yet at end of file. The loop ends when both are closed.
  int open = 2;
  while (open > 0) {
    // The limit is silence, not run time: each poll waits up to bounds.Seconds, and any output
    // starts the wait anew.
    int ready = ::poll(fds, 2, bounds.Seconds * 1000);
    if (ready == 0) {
      ADD_FAILURE() << "the program was silent for more than " << bounds.Seconds << " seconds";
      ::kill(pid, SIGKILL);
    }
    // After a timeout the program has been killed and reading stops. A poll error also ends the
    // loop.
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. revents is also set for the hang-up at end of
      // stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of zero or less is end of file or an error, so the stream is closed and no longer
      // counted.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  // Streams still open after a timeout are closed here.
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal reports 128 plus its number, as a shell does; after SIGKILL that
  // is 137.
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  expectNoSecrets(o);
  return o;
}

// One exchange with a program on a terminal: wait for Prompt, then type Line
// and the return key.
struct typed {
  std::string Prompt;
  std::string Line;
};

// Runs the program with a pseudo-terminal as its controlling terminal and
// all three standard streams, answers its prompts in order, and returns the
// terminal transcript as Stdout. A program that stops talking for a minute
// fails the test instead of hanging it.
outcome runOnTerminal(const std::vector<std::string>& args, const std::vector<typed>& answers) {
  outcome o;
  std::vector<char*> argv{const_cast<char*>(ZUNOR_RELEASE_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int master = -1;
  // forkpty gives the child a new session with the pseudo-terminal as its controlling terminal and
  // as its standard input, output and error. Everything the program writes arrives on master.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return o;
  }
  if (pid == 0) {
    ::execv(ZUNOR_RELEASE_PROGRAM, argv.data());
    ::_exit(127);
  }
  // next is the answer to give. searchFrom is where the last answered prompt ended, so each prompt
  // is looked for only in output after the one before it.
  size_t next = 0;
  size_t searchFrom = 0;
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    // A minute of silence kills the program, and the transcript so far goes into the failure.
    if (::poll(&fd, 1, 60000) <= 0) {
      ADD_FAILURE() << "no output from the program for a minute; transcript: " << o.Stdout;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    o.Stdout.append(buffer, static_cast<size_t>(n));
    if (next < answers.size()) {
      // Checked after every read: once the awaited prompt is in the transcript, its line and a
      // newline are written to the terminal as if typed.
      size_t at = o.Stdout.find(answers[next].Prompt, searchFrom);
      if (at != std::string::npos) {
        searchFrom = at + answers[next].Prompt.size();
        std::string line = answers[next++].Line + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Every answer must have been given. A prompt that never came leaves next short.
  EXPECT_EQ(next, answers.size()) << "prompts not seen; transcript: " << o.Stdout;
  expectNoSecrets(o);
  return o;
}

// A program on a pseudo-terminal of its own, driven step by step. With
// jobControl it runs as a job of a minimal shell: in a process group of its
// own that is the terminal's foreground group, with a parent in the same
// session, so that the terminal's suspend character stops it as it would
// under an interactive shell.
class terminalRun {
 public:
  terminalRun(const std::vector<std::string>& args, bool jobControl) {
    // The test keeps both ends: master for reading and typing, slave for reading the terminal
    // settings in echoOn. Holding the slave open also means master reports no end of file when the
    // program exits, which is why wait drains with a zero timeout.
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    // With job control the test forks a shell that forks the program. This pipe carries the
    // program's pid from the shell back to the test.
    int pidPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    std::vector<char*> argv{const_cast<char*>(ZUNOR_RELEASE_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      // After setsid and TIOCSCTTY the slave is the controlling terminal of the new session, and
      // it becomes descriptors 0 to 2 of the shell and so of the program.
      for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
      // Without job control the session leader is the program itself.
      if (!jobControl) {
        ::execv(ZUNOR_RELEASE_PROGRAM, argv.data());
        ::_exit(127);
      }
      // The job takes a process group of its own and makes it the terminal's foreground group.
      // SIGTTOU is ignored meanwhile, since tcsetpgrp from a group not yet in the foreground would
      // otherwise stop it. The default is restored before exec.
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        (void)::signal(SIGTTOU, SIG_IGN);
        ::tcsetpgrp(0, ::getpgrp());
        (void)::signal(SIGTTOU, SIG_DFL);
        ::execv(ZUNOR_RELEASE_PROGRAM, argv.data());
        ::_exit(127);
      }
      ::setpgid(job, job);
      (void)::write(pidPipe[1], &job, sizeof job);
      // The shell also sets the job's group, so it is in place whichever process runs first.
      // Without WUNTRACED it goes on waiting while the job is stopped, then exits with the job's
      // status, or 128 plus its signal.
      int status = 0;
      ::waitpid(job, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(pidPipe[1]);
    // Without job control the program is the child. Otherwise its pid comes from the shell, and a
    // short read means the shell ended before sending it.
    program_ = child_;
    if (jobControl && ::read(pidPipe[0], &program_, sizeof program_) != sizeof program_) {
      ADD_FAILURE() << "no process id from the job's shell";
    }
    ::close(pidPipe[0]);
  }
  terminalRun(const terminalRun&) = delete;
  terminalRun& operator=(const terminalRun&) = delete;
  // A run not waited for is killed, the program first and then the shell, and the shell is reaped.
  // The transcript is checked for secrets like any other output.
  ~terminalRun() {
    if (child_ > 0 && status_ < 0) {
      ::kill(program_, SIGKILL);
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    expectNoSecrets({0, Transcript, ""});
  }

  // The process to signal and to inspect in /proc: the program itself, not the shell.
  pid_t pid() const { return program_; }

  // Waits up to a minute for text to appear after the previous match.
  bool waitFor(const std::string& text) {
    for (;;) {
      // Searching from the end of the previous match lets the same text, such as a prompt shown
      // again, be found once for each appearance.
      size_t at = Transcript.find(text, searchFrom_);
      if (at != std::string::npos) {
        searchFrom_ = at + text.size();
        return true;
      }
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 60000) <= 0) {
        ADD_FAILURE() << "\"" << text << "\" did not appear; transcript: " << Transcript;
        return false;
      }
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      // End of file or an error on master ends the wait without a match.
      if (n <= 0) return false;
      Transcript.append(buffer, static_cast<size_t>(n));
    }
  }

  // The bytes pass through the terminal's line discipline as keystrokes, so control characters
  // such as the interrupt character raise signals in the foreground group.
  void type(std::string_view bytes) const {
    EXPECT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The program changes the terminal's settings, which both ends share, so the slave held by the
  // test shows whether echo is on.
  bool echoOn() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // Waits up to a minute for the program to be stopped by a signal.
  bool waitStopped() const {
    // 600 tries 100 ms apart: one minute.
    for (int i = 0; i < 600; ++i) {
      std::ifstream stat("/proc/" + std::to_string(program_) + "/stat");
      std::string id;
      std::string name;
      std::string state;
      // The stat file starts with the pid, the name in parentheses and the state letter. "T" means
      // stopped by a signal.
      stat >> id >> name >> state;
      if (state == "T") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the program did not stop";
    return false;
  }

  // The program's exit status, or 128 + the signal that ended it; the rest
  // of its output is added to the transcript.
  int wait() {
    int status = 0;
    ::waitpid(child_, &status, 0);
    // With job control child_ is the shell, whose exit code carries the program's. WCOREDUMP can
    // therefore only be seen without job control.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    coreDumped_ = WIFSIGNALED(status) && WCOREDUMP(status);
    // The program's last output is drained with a zero timeout, since master gives no end of file
    // while the test holds the slave.
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      Transcript.append(buffer, static_cast<size_t>(n));
    }
    return status_;
  }
  bool coreDumped() const { return coreDumped_; }

  // Everything read from the terminal: prompts, the program's output and any echoed input, which
  // the tests search.
  std::string Transcript;

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t child_ = -1;
  // With job control this is the grandchild whose pid the shell sent; otherwise the same as
  // child_.
  pid_t program_ = -1;
  size_t searchFrom_ = 0;
  // -1 until wait has run. The destructor kills only a run still in this state.
  int status_ = -1;
  bool coreDumped_ = false;
};

// Hex may be printed in either case, so every hex secret is also listed in upper case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return lowerHex(digest);
}

// BN_bn2bin writes the number big-endian in its minimal byte count, so the hex has no leading zero
// bytes.
std::string bignumHex(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1) << name;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(raw, BN_free);
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), bytes.data());
  return lowerHex(bytes);
}

// The private numbers of the key at path, and its PEM body lines, as they
// must never appear in any output.
void addSecretsOf(const std::string& path, const passphraseSource& source) {
  auto key = readPrivateKeyPem(path, source);
  ASSERT_TRUE(key) << key.error().Text;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    // The middle quarter of each private number's hex. For the d of an RSA-3072 key, up to 768
    // digits, that is 192 digits from offset 384; for a 1536-bit prime, 96 digits from offset 192.
    std::string hex = bignumHex(key->get(), name);
    // A quarter of the number is far more than any chance match.
    secrets().push_back(hex.substr(hex.size() / 2, hex.size() / 4));
    secrets().push_back(upper(secrets().back()));
  }
  std::string pem = readText(path);
  // The second line of the PEM, the first line of its base64 body, as any print of the file would
  // show it.
  size_t second = pem.find('\n') + 1;
  secrets().push_back(pem.substr(second, pem.find('\n', second) - second));
}

// The public modulus in the public key file, in lower-case hex.
std::string publicModulusHex(const std::string& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "r"), std::fclose);
  // An empty result fails the caller's 768-digit size check.
  if (!f) return {};
  pkeyPtr key(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  return bignumHex(key.get(), OSSL_PKEY_PARAM_RSA_N);
}

// The key id as the help text defines it: SHA-256 over the modulus bytes, cut to 8 bytes, shown as
// 16 lower-case hex digits.
std::string keyIdOfHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(decodeHex(hex, bytes));
  std::string digest = sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return digest.substr(0, 16);
}

// Two keys made once for the whole program: one stored unencrypted, one under
// a passphrase; and a package of the smallest size the updater accepts.
struct suiteState {
  scopedTempDir Dir;
  std::string Plain, Encrypted;  // key directories
  // The keygen outcomes are kept for the keygen test, which checks them exactly.
  outcome PlainKeygen, EncryptedKeygen;
  // Paths of the files holding the right and the wrong passphrase, not the passphrases themselves.
  std::string Passphrase, WrongPassphrase;
  std::string Package;
  std::string PackageBody;
};
// Created anew by SetUpTestSuite for each suite using the fixture, ZunorReleaseToken included, and
// deleted after it.
suiteState* suite = nullptr;

class ZunorRelease : public ::testing::Test {
 protected:
  // Both keys are made once, through the program itself, so every test signs with keys that keygen
  // wrote.
  static void SetUpTestSuite() {
    suite = new suiteState;
    suite->Plain = suite->Dir / "plain";
    suite->Encrypted = suite->Dir / "encrypted";
    suite->Passphrase = suite->Dir / "passphrase";
    suite->WrongPassphrase = suite->Dir / "wrong-passphrase";
    // The wrong passphrase differs from the right one by one added letter.
    writeText(suite->Passphrase, "correct horse battery staple\n");
    writeText(suite->WrongPassphrase, "correct horse battery stapler\n");
    suite->PlainKeygen = run({"keygen", "--out", suite->Plain, "--host", kHost, "--no-passphrase"});
    // --host=VALUE here and --host VALUE above, so both forms of an option's value are parsed.
    suite->EncryptedKeygen = run({"keygen", "--out", suite->Encrypted, "--host=" + kHost,
                                  "--passphrase-file", suite->Passphrase});
    // The private numbers join secrets only now. The keygen runs above were checked against the
    // PEM label alone, and the keygen test checks their outputs again against the full list.
    addSecretsOf(suite->Plain + "/release-key.pem", {passphraseOrigin::none, {}});
    addSecretsOf(suite->Encrypted + "/release-key.pem", {passphraseOrigin::file, suite->Passphrase});
    // The package bytes are kept in memory, so tests compare hashes and file contents against
    // them.
    suite->PackageBody = zunor::testing::pseudoRandomBytes(kPackageSize, 1);
    suite->Package = suite->Dir / "Zunor-macOS-Agent-v1.4.0.pkg";
    writeText(suite->Package, suite->PackageBody);
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  static std::string key(const std::string& dir) { return dir + "/release-key.pem"; }
  static std::string settings(const std::string& dir) { return dir + "/release-settings.env"; }

  // sign with the unencrypted key and its settings file, plus extra.
  static std::vector<std::string> signArgs(const std::string& out) {
    // Tests edit the result by position: the key at 2, the package at 4, the version at 6, the
    // build at 8, the URL at 10, --out at 12 and the settings file last.
    return {"sign", "--key", key(suite->Plain), "--package", suite->Package, "--version", "1.4.0",
            "--build", "12", "--url", kUrl, "--out", out, "--settings", settings(suite->Plain)};
  }

  static std::string accepted() {
    return "accepted: build=12 version=1.4.0 size=524288 url=" + kUrl + "\n";
  }

  // The review summary of the manifest at path, signed by the key whose
  // settings file is keySettings.
  static std::string reviewed(const std::string& path, const std::string& keySettings) {
    auto read = readSettingsFile(keySettings);
    EXPECT_TRUE(read);
    // Hashes the file as it is on disk after the run, so the manifest hash matches the bytes sign
    // wrote or verify read. The key id is the one in keySettings.
    return accepted() + "package sha256: " + sha256Hex(suite->PackageBody) + "\nkey id: " +
           (read ? read->KeyID : "") + "\nmanifest sha256: " + sha256Hex(readText(path)) + "\n";
  }
};

TEST_F(ZunorRelease, KeygenWritesTheKeyFilesAndPrintsTheBuildSettings) {
  struct keygenCase {
    const char* name;
    const std::string& dir;
    const outcome& result;
    const char* encryption;
    const char* pemLabel;
  };
  const keygenCase cases[] = {
      {"no passphrase", suite->Plain, suite->PlainKeygen, "not encrypted", "PRIVATE KEY"},
      {"passphrase file", suite->Encrypted, suite->EncryptedKeygen, "encrypted with the passphrase",
       "ENCRYPTED PRIVATE KEY"},
  };
  std::vector<std::string> moduli;
  for (const keygenCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectNoSecrets(c.result);
    // 768 hex digits is a 384-byte, 3072-bit modulus.
    std::string hex = publicModulusHex(c.dir + "/release-key.pub.pem");
    ASSERT_EQ(hex.size(), 768u);
    std::string id = keyIdOfHex(hex);
    EXPECT_EQ(c.result.Status, 0);
    EXPECT_EQ(c.result.Stderr, "");
    // The expected standard output, line by line, ending with the three -D settings for building
    // the updater.
    std::string expected = "private key: " + key(c.dir) + " (mode 0600, " + c.encryption + ")\n";
    expected += "public key: " + c.dir + "/release-key.pub.pem\n";
    expected += "settings: " + settings(c.dir) + "\n";
    expected += "key id: " + id + "\n";
    expected += "build the updater with:\n";
    expected += "-DZUNOR_RELEASE_HOST=" + kHost;
    expected += " -DZUNOR_RELEASE_KEY_ID=" + id;
    expected += " -DZUNOR_RELEASE_PUBLIC_KEY_HEX=" + hex + "\n";
    EXPECT_EQ(c.result.Stdout, expected);
    // The folder is 0700, the private key 0600 and the public key 0644.
    EXPECT_EQ(modeOf(c.dir), 0700u);
    EXPECT_EQ(modeOf(key(c.dir)), 0600u);
    EXPECT_EQ(modeOf(c.dir + "/release-key.pub.pem"), 0644u);
    // Exactly keygen's three files, nothing left beside them.
    EXPECT_EQ(filesIn(c.dir),
              (std::set<std::string>{"release-key.pem", "release-key.pub.pem", "release-settings.env"}));
    EXPECT_TRUE(readText(key(c.dir)).starts_with("-----BEGIN " + std::string(c.pemLabel) + "-----\n"));
    auto read = readSettingsFile(settings(c.dir));
    ASSERT_TRUE(read) << read.error().Text;
    EXPECT_EQ(read->Host, kHost);
    EXPECT_EQ(read->KeyID, id);
    EXPECT_EQ(read->PublicKeyHex, hex);
    moduli.push_back(hex);
  }
  // The two runs made two different keys.
  EXPECT_NE(moduli[0], moduli[1]);
}

TEST_F(ZunorRelease, KeygenRefusesToOverwriteAndWritesNothing) {
  scopedTempDir dir;
  // A folder holding only a settings file, which keygen must not replace.
  writeText(dir / "release-settings.env", "mine\n");
  // The key from the suite's keygen, compared at the end to show the refused run left it as it
  // was.
  const std::string before = readText(key(suite->Plain));
  struct refusalCase {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
    std::string error;
    std::set<std::string> filesAfter;
  };
  // In the last three cases dir/new does not exist beforehand and must not exist afterwards, since
  // the refusal comes before the folder is made. The no-terminal case fails because run gives the
  // program no terminal. /dev/null gives an empty first line.
  const refusalCase cases[] = {
      {"an existing key", {"--out", suite->Plain, "--host", kHost, "--no-passphrase"}, suite->Plain,
       key(suite->Plain) + " already exists; refusing to overwrite it",
       {"release-key.pem", "release-key.pub.pem", "release-settings.env"}},
      {"an existing settings file", {"--out", dir.path(), "--host", kHost, "--no-passphrase"},
       dir.path(), (dir / "release-settings.env") + " already exists; refusing to overwrite it",
       {"release-settings.env"}},
      {"no terminal for the passphrase", {"--out", dir / "new", "--host", kHost}, dir / "new",
       "cannot ask for the passphrase (give --passphrase-file instead): open /dev/tty: "
       "No such device or address",
       {}},
      {"empty passphrase file", {"--out", dir / "new", "--host", kHost, "--passphrase-file", "/dev/null"},
       dir / "new", "the first line of passphrase file /dev/null is empty", {}},
      {"host with a port", {"--out", dir / "new", "--host", kHost + ":443", "--no-passphrase"},
       dir / "new",
       "invalid release host \"" + kHost + ":443\": a lower-case host name without scheme, port or path",
       {}},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release keygen: " + c.error + "\n");
    // An empty set means the folder itself must not have been made.
    if (c.filesAfter.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.dir));
    } else {
      EXPECT_EQ(filesIn(c.dir), c.filesAfter);
    }
  }
  // Neither the existing key nor the existing settings file changed.
  EXPECT_EQ(readText(key(suite->Plain)), before);
  EXPECT_EQ(readText(dir / "release-settings.env"), "mine\n");
}

TEST_F(ZunorRelease, SignedManifestIsAcceptedByTheUpdater) {
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  outcome signedRun = run(signArgs(manifestPath));
  EXPECT_EQ(signedRun.Status, 0);
  EXPECT_EQ(signedRun.Stderr, "");
  // The review summary of the file written, then the path it was written to.
  EXPECT_EQ(signedRun.Stdout, reviewed(manifestPath, settings(suite->Plain)) + "wrote " + manifestPath + "\n");
  EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
  EXPECT_EQ(modeOf(manifestPath), 0644u);

  // The updater's own decoder and verification, with its build settings.
  auto settingsRead = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(settingsRead);
  auto updaterKey = loadReleaseKey(*settingsRead);
  ASSERT_TRUE(updaterKey);
  // The updater's own decoder and check, linked into the test, read the written file with the
  // settings keygen wrote.
  auto manifest = decodeManifest(readText(manifestPath));
  ASSERT_TRUE(manifest) << manifest.error().Text;
  auto verdict = verifyManifest(*updaterKey, *manifest);
  EXPECT_TRUE(verdict) << verdict.error().Text;
  EXPECT_EQ(manifest->Schema, "zunor-macos-update/v1");
  EXPECT_EQ(manifest->Platform, "macos-arm64");
  EXPECT_EQ(manifest->Channel, "stable");
  EXPECT_EQ(manifest->Version, "1.4.0");
  EXPECT_EQ(manifest->Build, 12);
  EXPECT_EQ(manifest->URL, kUrl);
  EXPECT_EQ(manifest->SHA256, sha256Hex(suite->PackageBody));
  EXPECT_EQ(manifest->Size, kPackageSize);
  EXPECT_EQ(manifest->KeyID, settingsRead->KeyID);
  // sign writes indented JSON with schema first.
  EXPECT_TRUE(readText(manifestPath).starts_with("{\n  \"schema\": "));

  // With --package, verify also hashes the package and prints the extra line.
  outcome verified = run({"verify", "--manifest", manifestPath, "--settings", settings(suite->Plain),
                          "--package", suite->Package});
  EXPECT_EQ(verified.Status, 0);
  EXPECT_EQ(verified.Stderr, "");
  EXPECT_EQ(verified.Stdout, reviewed(manifestPath, settings(suite->Plain)) + "package matches: size=524288 sha256=" +
                                 sha256Hex(suite->PackageBody) + "\n");

  // The encrypted key, with the settings given one by one and the public
  // key taken from the signing key; signing again replaces the manifest.
  auto encryptedSettings = readSettingsFile(settings(suite->Encrypted));
  ASSERT_TRUE(encryptedSettings);
  // The settings are given as --host and --key-id instead of a file, so the public key is the
  // signing key's own. The same --out replaces the first manifest.
  outcome again = run({"sign", "--key", key(suite->Encrypted), "--passphrase-file", suite->Passphrase,
                       "--package", suite->Package, "--version", "1.4.0", "--build", "12", "--url",
                       kUrl, "--out", manifestPath, "--host", kHost, "--key-id",
                       encryptedSettings->KeyID});
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Stderr, "");
  // verify takes the three values by hand, the public key as hex.
  outcome verifiedAgain = run({"verify", "--manifest", manifestPath, "--host", kHost, "--key-id",
                               encryptedSettings->KeyID, "--public-key",
                               encryptedSettings->PublicKeyHex});
  EXPECT_EQ(verifiedAgain.Status, 0);
  EXPECT_EQ(verifiedAgain.Stderr, "");
  EXPECT_EQ(verifiedAgain.Stdout, reviewed(manifestPath, settings(suite->Encrypted)));
  // No temporary file is left after either run.
  EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
}

// Every refusal leaves the previous manifest as it was and no other file.
TEST_F(ZunorRelease, SignRefusesBadInputAndWritesNothing) {
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  writeText(manifestPath, "previous manifest\n");
  scopedTempDir inputs;
  // One byte under the smallest size the updater takes.
  writeText(inputs / "small.pkg", std::string(kPackageSize - 1, 'x'));
  // A settings file with only the host line.
  writeText(inputs / "no-key-id.env", "ZUNOR_RELEASE_HOST=" + kHost + "\n");
  {
    // An unencrypted RSA-2048 key, for the key-size refusal.
    pkeyPtr rsa2048(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa2048);
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen((inputs / "rsa2048.pem").c_str(), "w"),
                                                    std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), rsa2048.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  auto otherSettings = readSettingsFile(settings(suite->Encrypted));
  auto ownSettings = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(otherSettings && ownSettings);

  // Parts of the expected messages: what the tool requires, then the updater's own words.
  const std::string reject = "the updater would reject this manifest: ";
  const std::string metadata = reject + "invalid macOS release metadata";
  const std::string origin = reject + "invalid macOS artifact origin or path";
  const std::string version = "three dot-separated numbers, like 1.4.0; ";
  const std::string path = "the path must be /Zunor-macOS-Agent-vVERSION.pkg, clean and in canonical "
                           "percent-encoding, as in " + kUrl + "; ";
  struct refusalCase {
    const char* name;
    std::string option;  // replaced, or added when not among the defaults
    std::string value;
    std::string error;
    std::vector<std::string> extra = {};  // more options NOLINT(readability-redundant-member-init): without it the cases that leave it out warn with -Wmissing-field-initializers
  };
  // "build not a number" and "beyond 64 bits" fail the tool's own parse, whose range ends at the
  // largest 64-bit signed value. 0 and -3 parse and are refused by the updater's rule.
  const refusalCase cases[] = {
      // The field, what is wanted, and the updater's own message.
      {"version with two numbers", "--version", "1.4", "--version 1.4: " + version + metadata},
      {"version with a v", "--version", "v1.4.0", "--version v1.4.0: " + version + metadata},
      {"version with a suffix", "--version", "1.4.0-beta", "--version 1.4.0-beta: " + version + metadata},
      {"build 0", "--build", "0", "--build 0: a whole number greater than 0; " + metadata},
      {"negative build", "--build", "-3", "--build -3: a whole number greater than 0; " + metadata},
      {"build not a number", "--build", "12x", "--build 12x: a whole number from 1 to 9223372036854775807"},
      {"build beyond 64 bits", "--build", "9223372036854775808",
       "--build 9223372036854775808: a whole number from 1 to 9223372036854775807"},
      {"package too small", "--package", inputs / "small.pkg",
       "--package " + (inputs / "small.pkg") + " is 524287 bytes; the updater takes 524288 to 157286400 bytes"},
      {"http url", "--url", "http://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg",
       "--url http://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg: the scheme must be https, as in " + kUrl + "; " +
           origin},
      {"other host", "--url", "https://cdn.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg",
       "--url https://cdn.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg: the host must be " + kHost + "; " + origin},
      {"explicit port", "--url", "https://" + kHost + ":443/Zunor-macOS-Agent-v1.4.0.pkg",
       "--url https://" + kHost + ":443/Zunor-macOS-Agent-v1.4.0.pkg: no port after the host, as in " + kUrl +
           "; " + origin},
      {"query", "--url", kUrl + "?x=1", "--url " + kUrl + "?x=1: no query or fragment, as in " + kUrl + "; " + origin},
      {"suffix in capitals", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.PKG",
       "--url https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.PKG: " + path + origin},
      {"dot-dot path", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v1/../x.pkg",
       "--url https://" + kHost + "/Zunor-macOS-Agent-v1/../x.pkg: " + path + origin},
      // The updater takes these, but the URL does not carry the version.
      {"url of another version", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v1.3.9.pkg",
       "--url https://" + kHost + "/Zunor-macOS-Agent-v1.3.9.pkg: the package of version 1.4.0 is published as " +
           kUrl},
      {"url of no version", "--url", "https://" + kHost + "/Zunor-macOS-Agent-v.pkg",
       "--url https://" + kHost + "/Zunor-macOS-Agent-v.pkg: the package of version 1.4.0 is published as " + kUrl},
      {"missing package", "--package", inputs / "none.pkg",
       "open --package " + (inputs / "none.pkg") + ": No such file or directory"},
      {"missing key", "--key", inputs / "none.pem",
       "open signing key " + (inputs / "none.pem") + ": No such file or directory"},
      {"rsa-2048 key", "--key", inputs / "rsa2048.pem",
       "signing key " + (inputs / "rsa2048.pem") +
           ": the updater needs an RSA-3072 key with exponent 65537; this is RSA-2048 with exponent 65537"},
      {"wrong passphrase", "--key", key(suite->Encrypted),
       "wrong passphrase for signing key " + key(suite->Encrypted),
       {"--passphrase-file", suite->WrongPassphrase}},
      {"encrypted key, --no-passphrase", "--key", key(suite->Encrypted),
       "signing key " + key(suite->Encrypted) + " is encrypted, and --no-passphrase was given",
       {"--no-passphrase"}},
      {"another release's settings", "--settings", settings(suite->Encrypted),
       "signing key " + key(suite->Plain) + " (key id " + ownSettings->KeyID +
           ") is not the release public key of the settings (key id " + otherSettings->KeyID + ")"},
      {"settings without a key id", "--settings", inputs / "no-key-id.env",
       "--settings " + (inputs / "no-key-id.env") + ": ZUNOR_RELEASE_KEY_ID is missing"},
      {"missing output directory", "--out", out / "none/macos-update.json",
       "--out " + (out / "none/macos-update.json") + ": stat " + (out / "none") + ": No such file or directory"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = signArgs(manifestPath);
    // An option among the defaults has its value replaced (the value sits right after it). Any
    // other option is appended with its value.
    auto at = std::find(args.begin(), args.end(), c.option);
    if (at != args.end()) {
      args.at(static_cast<size_t>(at - args.begin()) + 1) = c.value;
    } else {
      args.insert(args.end(), {c.option, c.value});
    }
    // Options a case needs in addition, such as a passphrase file.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
    // Every refusal leaves the old text in place and no second file in the folder.
    EXPECT_EQ(readText(manifestPath), "previous manifest\n");
    EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
  }
}

TEST_F(ZunorRelease, VerifySaysWhatTheUpdaterWouldDecide) {
  scopedTempDir dir;
  const std::string good = dir / "good.json";
  ASSERT_EQ(run(signArgs(good)).Status, 0);
  const std::string body = readText(good);
  // Returns the signed text with the first occurrence of from replaced. A missing from fails the
  // test and leaves the text as signed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = body;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // A key inserted right after the opening brace. After "{", the newline and two spaces, its quote
  // is at offset 4, the offset the error names.
  const std::string extraKey = replaced("{\n", "{\n  \"beta\": true,\n");
  writeText(dir / "short.pkg", suite->PackageBody.substr(1));
  writeText(dir / "long.pkg", suite->PackageBody + "x");
  std::string changed = suite->PackageBody;
  // One bit of byte 100 flipped: the same length, another hash.
  changed[100] ^= 0x20;
  writeText(dir / "changed.pkg", changed);

  struct verifyCase {
    const char* name;
    std::string manifest;       // the text checked
    std::string package;        // --package, when set
    std::string settingsFile;   // default: the signing key's
    std::string error;          // empty: accepted
  };
  const std::string own = settings(suite->Plain);
  auto ownSettings = readSettingsFile(own);
  auto otherSettings = readSettingsFile(settings(suite->Encrypted));
  ASSERT_TRUE(ownSettings && otherSettings);
  const std::string ownKeyId = ownSettings->KeyID;
  const std::string otherKeyId = otherSettings->KeyID;
  // A newline after the object is accepted; the "x" of "trailing data" is not. With the other
  // key's settings the manifest's key_id is not theirs, and the message names both ids.
  const verifyCase cases[] = {
      {"as signed", body, "", own, ""},
      {"as signed, with a newline after it", body + "\n", "", own, ""},
      {"build changed", replaced("\"build\": 12", "\"build\": 13"), "", own,
       "rejected: macOS release signature verification failed"},
      {"channel changed", replaced("\"stable\"", "\"beta\""), "", own,
       "rejected: unrecognized Zunor macOS update channel: channel beta is not stable"},
      {"another release's key", body, "", settings(suite->Encrypted),
       "rejected: unrecognized Zunor macOS update channel: key_id " + ownKeyId +
           " is not the settings' key id " + otherKeyId},
      // The decoder's own text would quote the file; the tool's does not.
      {"an extra key", extraKey, "", own,
       "rejected: --manifest " + (dir / "checked.json") +
           ": not a release manifest: a key that is none of the manifest's fields (schema, platform, channel, "
           "version, build, url, sha256, size, key_id, signature), at offset 4"},
      {"trailing data", body + "x", "", own, "rejected: update manifest contains trailing data"},
      {"package one byte short", body, dir / "short.pkg", own,
       "rejected: package length mismatch: received=524287 expected=524288"},
      {"package one byte long", body, dir / "long.pkg", own,
       "rejected: package length mismatch: received=524289 expected=524288"},
      {"package changed", body, dir / "changed.pkg", own, "rejected: macOS package SHA-256 mismatch"},
      {"package missing", body, dir / "none.pkg", own,
       "open --package " + (dir / "none.pkg") + ": No such file or directory"},
  };
  for (const verifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is written to the same file, so the expected texts name checked.json.
    writeText(dir / "checked.json", c.manifest);
    std::vector<std::string> args{"verify", "--manifest", dir / "checked.json", "--settings", c.settingsFile};
    if (!c.package.empty()) args.insert(args.end(), {"--package", c.package});
    outcome o = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(o.Status, 0);
      // An accepted case prints the summary of checked.json as written, its trailing newline
      // included in the hash.
      EXPECT_EQ(o.Stdout, reviewed(dir / "checked.json", own));
      EXPECT_EQ(o.Stderr, "");
    } else {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stdout, "");
      EXPECT_EQ(o.Stderr, "zunor-release verify: " + c.error + "\n");
    }
  }

  // A public key of two bytes is no release key, so verify has nothing configured to check with.
  outcome unconfigured = run({"verify", "--manifest", good, "--host", kHost, "--key-id",
                              "0123456789abcdef", "--public-key", "abcd"});
  EXPECT_EQ(unconfigured.Status, 1);
  EXPECT_EQ(unconfigured.Stderr, "zunor-release verify: the Zunor release public key is not configured\n");
  // A manifest path that does not exist.
  outcome missing = run({"verify", "--manifest", dir / "none.json", "--settings", own});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Stderr,
            "zunor-release verify: open --manifest " + (dir / "none.json") + ": No such file or directory\n");
}

TEST_F(ZunorRelease, UsageErrorsExitWithStatus2) {
  struct usageCase {
    std::vector<std::string> args;
    std::string firstLine;
    std::string usage;  // the rest of standard error (for the tool as a whole: what it starts with)
  };
  const std::string general = "Usage: zunor-release COMMAND [OPTIONS]\n";
  const std::string keygen = "Usage: zunor-release keygen --host HOST [OPTIONS]\n";
  const std::string sign =
      "Usage: zunor-release sign --key KEY --package PKG --version V --build N --url URL [OPTIONS]\n";
  const std::string verify = "Usage: zunor-release verify [OPTIONS]\n";
  const std::vector<std::string> signRequired = {"--key", "k", "--package", "p", "--version", "1.4.0",
                                                 "--build", "1", "--url", "u", "--out", "o"};
  // The options sign needs besides key material, so a case adds only what it tests.
  auto signWith = [&](std::vector<std::string> more) {
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), signRequired.begin(), signRequired.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The first case gives no arguments at all and gets the tool's general usage.
  const usageCase cases[] = {
      {{}, "", general},
      {{"publish"}, "zunor-release: unknown command \"publish\"\n", general},
      {{"help", "publish"}, "zunor-release: unknown command \"publish\"\n", general},
      {{"keygen", "--host", kHost}, "zunor-release keygen: missing --out (or --pkcs11)\n", keygen},
      {{"keygen", "--out", "k", "--host", kHost, "--no-passphrase", "--passphrase-file", "p"},
       "zunor-release keygen: --passphrase-file and --no-passphrase exclude each other\n", keygen},
      {{"keygen", "--out", "k", "--host"}, "zunor-release keygen: --host needs a value\n", keygen},
      {{"keygen", "keys"}, "zunor-release keygen: unexpected argument \"keys\"\n", keygen},
      // Every missing option at once.
      {{"sign", "--key", "k"},
       "zunor-release sign: missing --package, --version, --build, --url, --out (or --dry-run), --settings (or "
       "--host and --key-id)\n",
       sign},
      {signWith({}), "zunor-release sign: missing --settings (or --host and --key-id)\n", sign},
      {signWith({"--host", kHost}), "zunor-release sign: missing --key-id\n", sign},
      {signWith({"--settings", "s", "--host", kHost}),
       "zunor-release sign: --settings and --host exclude each other\n", sign},
      {signWith({"--settings", "s", "--fetch"}), "zunor-release sign: unknown option --fetch\n", sign},
      {{"verify", "--settings", "s"}, "zunor-release verify: missing --manifest (or --published)\n", verify},
      {{"verify", "--manifest", "m", "--host", kHost, "--key-id", "0123456789abcdef"},
       "zunor-release verify: missing --public-key\n", verify},
      {{"verify", "--manifest", "m", "--settings", "s", "--package", "p", "--fetch"},
       "zunor-release verify: --package and --fetch exclude each other\n", verify},
      {{"verify", "--manifest", "m", "--fetch=yes", "--settings", "s"},
       "zunor-release verify: --fetch takes no value\n", verify},
      {{"verify", "--manifest", "m", "--published", "--settings", "s"},
       "zunor-release verify: --manifest and --published exclude each other\n", verify},
      {{"sign", "--key", "k", "--package", "p", "--version", "1.4.0", "--build", "1", "--url", "u"},
       "zunor-release sign: missing --out (or --dry-run), --settings (or --host and --key-id)\n", sign},
      {signWith({"--settings", "s", "--after", "a", "--after-published"}),
       "zunor-release sign: --after and --after-published exclude each other\n", sign},
      {signWith({"--host", kHost, "--key-id", "0123456789abcdef", "--after-published"}),
       "zunor-release sign: --after-published needs the public key: --settings or --public-key\n", sign},
      {signWith({"--host", kHost, "--key-id", "0123456789abcdef", "--after", "a"}),
       "zunor-release sign: --after needs the public key: --settings or --public-key\n", sign},
      {signWith({"--settings", "s", "--json", "-q"}), "zunor-release sign: --quiet and --json exclude each other\n",
       sign},
      {{"rekey"}, "zunor-release rekey: missing --key\n", "Usage: zunor-release rekey --key KEY [OPTIONS]\n"},
      {{"rekey", "--key", "k", "--passphrase-file", "-", "--new-passphrase-file", "-"},
       "zunor-release rekey: --passphrase-file and --new-passphrase-file cannot both read standard input\n",
       "Usage: zunor-release rekey --key KEY [OPTIONS]\n"},
      {{"settings", "--key", "k"}, "zunor-release settings: missing --host\n",
       "Usage: zunor-release settings --key KEY --host HOST [OPTIONS]\n"},
  };
  for (const usageCase& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.args;
    outcome o = run(args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stdout, "");
    // The general usage goes on after its first line, so only its start is compared. Each
    // command's usage is compared whole.
    if (c.usage == general) {
      EXPECT_TRUE(o.Stderr.starts_with(c.firstLine + c.usage)) << o.Stderr;
    } else {
      EXPECT_EQ(o.Stderr, c.firstLine + c.usage);
    }
  }
}

// The passphrase typed on the terminal is never echoed; a large package
// shows a progress bar on the terminal while it is hashed.
TEST_F(ZunorRelease, TerminalPassphraseIsNotEchoedAndLargePackagesShowProgress) {
  scopedTempDir dir;
  const std::string passphrase = "tr0ub4dor&3";
  const std::string newPrompt = "New passphrase for the release key: ";
  const std::string repeatPrompt = "Repeat the passphrase: ";
  const std::string openPrompt = "Passphrase for the release key: ";

  // Two different passphrases: keygen refuses and makes no folder.
  outcome differ = runOnTerminal({"keygen", "--out", dir / "differ", "--host", kHost},
                                 {{newPrompt, passphrase}, {repeatPrompt, passphrase + "x"}});
  EXPECT_EQ(differ.Status, 1);
  // Only prompts, line ends and the message: the typed text is not echoed. The terminal turns each
  // newline the program writes into "\r\n".
  EXPECT_EQ(differ.Stdout, newPrompt + "\r\n" + repeatPrompt + "\r\n" +
                               "zunor-release keygen: the two passphrases differ\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "differ"));

  outcome made = runOnTerminal({"keygen", "--out", dir / "keys", "--host", kHost},
                               {{newPrompt, passphrase}, {repeatPrompt, passphrase}});
  EXPECT_EQ(made.Status, 0) << made.Stdout;
  EXPECT_EQ(made.Stdout.find(passphrase), std::string::npos);
  EXPECT_TRUE(made.Stdout.starts_with(newPrompt + "\r\n" + repeatPrompt + "\r\n" +
                                      "private key: " + (dir / "keys/release-key.pem") +
                                      " (mode 0600, encrypted with the passphrase)\r\n"))
      << made.Stdout;
  writeText(dir / "passphrase", passphrase + "\n");
  // The key made on the terminal opens with the passphrase typed there.
  auto key = readPrivateKeyPem(dir / "keys/release-key.pem", {passphraseOrigin::file, dir / "passphrase"});
  EXPECT_TRUE(key) << key.error().Text;

  const std::string package = dir / "large.pkg";
  // 9 MiB, 9437184 bytes: a package large enough for the progress bar.
  writeText(package, std::string(static_cast<size_t>(9) * 1024 * 1024, 'z'));
  outcome signedRun = runOnTerminal(
      {"sign", "--key", dir / "keys/release-key.pem", "--settings", dir / "keys/release-settings.env",
       "--package", package, "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out",
       dir / "macos-update.json"},
      {{openPrompt, passphrase}});
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stdout;
  EXPECT_EQ(signedRun.Stdout.find(passphrase), std::string::npos);
  // The bar ends its line once the package is read; the prompt follows.
  const std::string bar = "\rhashing " + package + " [" + std::string(40, '#') + "] 100%\r\n";
  auto keySettings = readSettingsFile(dir / "keys/release-settings.env");
  ASSERT_TRUE(keySettings);
  // The transcript ends with the finished bar (40 '#' at 100%, drawn after a carriage return), the
  // prompt, then the summary with its line ends turned into "\r\n".
  EXPECT_TRUE(signedRun.Stdout.ends_with(
      bar + openPrompt + "\r\naccepted: build=12 version=1.4.0 size=9437184 url=" + kUrl +
      "\r\npackage sha256: " + sha256Hex(readText(package)) + "\r\nkey id: " + keySettings->KeyID +
      "\r\nmanifest sha256: " + sha256Hex(readText(dir / "macos-update.json")) + "\r\nwrote " +
      (dir / "macos-update.json") + "\r\n"))
      << signedRun.Stdout;
}

TEST_F(ZunorRelease, HelpForEachCommandGoesToStandardOutput) {
  struct helpCase {
    std::vector<std::string> args;
    std::string start;
    std::string mentions;
  };
  // The last lines of every help text, whichever command.
  const std::string exitStatus =
      "Exit status: 0 done, 1 refused or failed, 2 usage error, 3 could not check (the\n"
      "release host could not be reached, so nothing was decided).\n";
  const helpCase cases[] = {
      {{"--help"}, "Usage: zunor-release COMMAND [OPTIONS]\n", "Run \"zunor-release help COMMAND\" for the options"},
      {{"help"}, "Usage: zunor-release COMMAND [OPTIONS]\n", "  sign      write the signed manifest of a package\n"},
      {{"keygen", "--help"}, "Usage: zunor-release keygen --host HOST [OPTIONS]\n",
       "The key id (ZUNOR_RELEASE_KEY_ID) is the first 8 bytes of SHA-256 over the\n"
       "big-endian bytes of the public modulus, without leading zero bytes, as 16\n"
       "lower-case hexadecimal characters."},
      // --help wins over everything else on the line.
      {{"sign", "--key", "k", "--help"},
       "Usage: zunor-release sign --key KEY --package PKG --version V --build N --url URL [OPTIONS]\n",
       "  --no-passphrase (not with --passphrase-file)\n"},
      {{"verify", "-h"}, "Usage: zunor-release verify [OPTIONS]\n", "  --fetch (not with --package)"},
      {{"help", "rekey"}, "Usage: zunor-release rekey --key KEY [OPTIONS]\n", "  --new-passphrase-file FILE"},
      {{"help", "settings"}, "Usage: zunor-release settings --key KEY --host HOST [OPTIONS]\n",
       "  -q,--quiet (not with --json)\n"},
  };
  for (const helpCase& c : cases) {
    // The last argument names the case.
    SCOPED_TRACE(c.args.back());
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 0);
    EXPECT_EQ(o.Stderr, "");
    EXPECT_TRUE(o.Stdout.starts_with(c.start)) << o.Stdout;
    EXPECT_NE(o.Stdout.find(c.mentions), std::string::npos) << o.Stdout;
    // Every command's help, and the tool's, names the exit statuses.
    EXPECT_TRUE(o.Stdout.ends_with(exitStatus)) << o.Stdout;
  }
  // "help COMMAND" is COMMAND --help.
  EXPECT_EQ(run({"help", "sign"}).Stdout, run({"sign", "--help"}).Stdout);
}

// Copies of the unencrypted key, its settings and the package in a folder of
// their own, for tests that may destroy or must hand them to another user.
struct inputCopies {
  // Dir is declared first, so it exists when the paths below are built from it; members are
  // initialized in declaration order.
  scopedTempDir Dir;
  std::string Key = Dir / "release-key.pem";
  std::string Settings = Dir / "release-settings.env";
  std::string Package = Dir / "Zunor-macOS-Agent-v1.4.0.pkg";
  std::string Passphrase = Dir / "passphrase";

  inputCopies() {
    // The copy of the key is set to 0600 right after, the mode keygen gives a private key.
    writeText(Key, readText(suite->Plain + "/release-key.pem"));
    ::chmod(Key.c_str(), 0600);
    writeText(Settings, readText(suite->Plain + "/release-settings.env"));
    writeText(Package, suite->PackageBody);
    writeText(Passphrase, "correct horse battery staple\n");
  }
  // The same positions as ZunorRelease::signArgs, with the copies.
  std::vector<std::string> signArgs(const std::string& out) const {
    return {"sign", "--key", Key, "--package", Package, "--version", "1.4.0", "--build", "12",
            "--url", kUrl, "--out", out, "--settings", Settings};
  }
};

// The environment that loads the fsync stand-in with the given mode.
std::vector<std::string> fsyncFault(const std::string& mode) {
  // The preloaded library comes before the sanitizer's runtime in the library order, which
  // AddressSanitizer checks at start. Turning that check off lets the program run, and any options
  // already set are kept in front.
  std::string asan = "verify_asan_link_order=0";
  if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
  // run replaces variables of these names, so ASAN_OPTIONS is passed whole.
  return {"LD_PRELOAD=" ZUNOR_FSYNC_FAULT_LIBRARY, "ZUNOR_TEST_FSYNC=" + mode, "ASAN_OPTIONS=" + asan};
}

TEST_F(ZunorRelease, SignNeverWritesOverItsInputsOrAnythingButARegularFile) {
  inputCopies in;
  // A hard link and a symbolic link that reach the key, and a FIFO, which is not a regular file.
  ASSERT_EQ(::link(in.Key.c_str(), (in.Dir / "key-link").c_str()), 0);
  ASSERT_EQ(::symlink(in.Key.c_str(), (in.Dir / "key-symlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((in.Dir / "fifo").c_str(), 0644), 0);
  const std::string keyText = readText(in.Key);
  struct outCase {
    const char* name;
    std::string out;
    std::vector<std::string> extra;
    std::string error;
  };
  // "/./" names the key by another path to the same file. The folder case gives --out as the
  // folder itself.
  const outCase cases[] = {
      {"the key", in.Key, {}, "--out " + in.Key + " is the same file as --key " + in.Key},
      {"the key by another path", in.Dir.path() + "/./release-key.pem", {},
       "--out " + in.Dir.path() + "/./release-key.pem is the same file as --key " + in.Key},
      {"a hard link to the key", in.Dir / "key-link", {},
       "--out " + (in.Dir / "key-link") + " is the same file as --key " + in.Key},
      {"a symbolic link to the key", in.Dir / "key-symlink", {},
       "--out " + (in.Dir / "key-symlink") + " is the same file as --key " + in.Key},
      {"the package", in.Package, {}, "--out " + in.Package + " is the same file as --package " + in.Package},
      {"the settings", in.Settings, {},
       "--out " + in.Settings + " is the same file as --settings " + in.Settings},
      {"the passphrase file", in.Passphrase, {"--passphrase-file", in.Passphrase},
       "--out " + in.Passphrase + " is the same file as --passphrase-file " + in.Passphrase},
      {"a FIFO", in.Dir / "fifo", {}, "--out " + (in.Dir / "fifo") + " exists and is not a regular file"},
      {"a folder", in.Dir.path(), {}, "--out " + in.Dir.path() + " exists and is not a regular file"},
  };
  for (const outCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = in.signArgs(c.out);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
    // The inputs are unchanged after each refusal.
    EXPECT_EQ(readText(in.Key), keyText);
    EXPECT_EQ(readText(in.Package), suite->PackageBody);
    EXPECT_EQ(readText(in.Passphrase), "correct horse battery staple\n");
  }
}

// The self-check judges the bytes the updater reads: no more than 16,385.
TEST_F(ZunorRelease, SignRefusesAManifestLongerThanTheUpdaterReads) {
  scopedTempDir out;
  // "1.4." and 16000 zeros is still three numbers, but the manifest grows past 16385 bytes.
  const std::string version = "1.4." + std::string(16000, '0');
  auto settingsRead = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(settingsRead);
  // Encodes a manifest with the same fields to learn its length. The expected message names that
  // exact length, so this signature field must encode to the same length as the one sign writes.
  releaseManifest m{std::string(kManifestSchema), std::string(kManifestPlatform),
                    std::string(kManifestChannel), version, 12,
                    "https://" + kHost + "/Zunor-macOS-Agent-v" + version + ".pkg", sha256Hex(suite->PackageBody),
                    kPackageSize, settingsRead->KeyID, std::string(512, 'A')};
  const size_t length = encodeManifest(m).size();
  // The premise of the test: the manifest is longer than what the updater reads.
  ASSERT_GT(length, 16385u);
  std::vector<std::string> args = signArgs(out / "macos-update.json");
  // The version at position 6.
  args.at(6) = version;
  // A package named for version 1.4.0 would be refused as not the one of
  // this version; a name of another form is not judged.
  scopedTempDir packages;
  writeText(packages / "agent.pkg", suite->PackageBody);
  // A package name in no release form, so it cannot clash with the long version.
  args.at(4) = packages / "agent.pkg";
  // The URL carries the version, as it must.
  args.at(10) = "https://" + kHost + "/Zunor-macOS-Agent-v" + version + ".pkg";
  outcome o = run(args);
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Stdout, "");
  const std::string start = "zunor-release sign: the updater would reject this manifest: it is " +
                            std::to_string(length) +
                            " bytes, and the updater reads only the first 16385: invalid update manifest: ";
  EXPECT_TRUE(o.Stderr.starts_with(start)) << o.Stderr;
  // Nothing is written, not even a temporary file.
  EXPECT_TRUE(filesIn(out.path()).empty());
}

// A folder the user may write into but not read: the manifest must not be
// replaced when the final flush of the folder cannot even be tried.
TEST_F(ZunorRelease, SignWritesNothingIntoAFolderItCannotOpen) {
  inputCopies in;
  // 0755 lets nobody pass through to the key and the folder.
  ASSERT_EQ(::chmod(in.Dir.path().c_str(), 0755), 0);
  // The key copy, mode 0600, is given to nobody so the run can read it.
  ASSERT_EQ(::chown(in.Key.c_str(), kNobody, kNobody), 0);
  const std::string folder = in.Dir / "site";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  writeText(folder + "/macos-update.json", "previous manifest\n");
  ASSERT_EQ(::chown((folder + "/macos-update.json").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  // 0300 with nobody as owner: write and search but no read, so files can be made inside, but the
  // folder cannot be opened for reading.
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  // The run as nobody.
  outcome o = run(in.signArgs(folder + "/macos-update.json"), {kNobody, {}, {}, {}});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Stdout, "");
  // The refusal names the folder it could not open.
  EXPECT_EQ(o.Stderr, "zunor-release sign: --out " + folder + "/macos-update.json: open " + folder +
                          ": Permission denied\n");
  EXPECT_EQ(readText(folder + "/macos-update.json"), "previous manifest\n");
  EXPECT_EQ(filesIn(folder), std::set<std::string>{"macos-update.json"});
}

TEST_F(ZunorRelease, SignSaysSoWhenTheNewManifestMayNotBeDurable) {
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  writeText(manifestPath, "previous manifest\n");
  // The preloaded library makes the folder's fsync fail with an I/O error.
  outcome o = run(signArgs(manifestPath), {{}, {}, fsyncFault("fail-directory"), {}});
  EXPECT_EQ(o.Status, 1);
  // The new file is already in place when the folder's fsync fails, so the message says so and the
  // command still exits 1.
  EXPECT_EQ(o.Stderr, "zunor-release sign: --out " + manifestPath + ": the new manifest is in place at " +
                          manifestPath +
                          ", but it may not be durable: fsync " + out.path() + ": Input/output error\n");
  // The file now holds the new manifest.
  EXPECT_TRUE(readText(manifestPath).starts_with("{\n  \"schema\": "));
  EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
}

// sign with the encrypted key, its passphrase from a FIFO that nothing
// writes: a run that reads the passphrase would wait there for good, so
// each run is bounded and a refusal must come before the secret is read.
std::vector<std::string> signWithSilentPassphrase(const std::string& out, const std::string& fifo) {
  return {"sign", "--key", suite->Encrypted + "/release-key.pem", "--package", suite->Package, "--version", "1.4.0",
          "--build", "12", "--url", kUrl, "--out", out, "--settings", suite->Encrypted + "/release-settings.env",
          "--passphrase-file", fifo};
}

const std::string kSignUsage =
    "Usage: zunor-release sign --key KEY --package PKG --version V --build N --url URL [OPTIONS]\n";

// The output is judged with the other inputs: an empty --out, a folder on a
// read-only mount and a folder of another user are refused before the
// passphrase is read, and the line names --out.
TEST_F(ZunorRelease, SignJudgesTheOutputBeforeTheSecret) {
  scopedTempDir dir;
  // 0755 so nobody can reach the FIFO inside.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // A FIFO that nothing writes: a read of it blocks.
  ASSERT_EQ(::mkfifo((dir / "passphrase").c_str(), 0644), 0);
  const std::string readOnly = dir / "read-only";
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0755), 0);
  writeText(readOnly + "/macos-update.json", "previous manifest\n");
  // For the run as another user: the inputs that user may read, and a
  // folder of root's that it may not write into.
  inputCopies in;
  ASSERT_EQ(::chmod(in.Dir.path().c_str(), 0755), 0);
  // The copies now hold the encrypted key and its settings, so this run too has a passphrase to
  // read.
  writeText(in.Key, readText(suite->Encrypted + "/release-key.pem"));
  writeText(in.Settings, readText(suite->Encrypted + "/release-settings.env"));
  // The key belongs to nobody, so that run can open it.
  ASSERT_EQ(::chown(in.Key.c_str(), kNobody, kNobody), 0);
  // Made by the test's user with mode 0755: nobody may enter it but not write into it.
  const std::string othersFolder = in.Dir / "root's";
  ASSERT_EQ(::mkdir(othersFolder.c_str(), 0755), 0);
  std::vector<std::string> asNobody = in.signArgs(othersFolder + "/macos-update.json");
  // The same silent FIFO as the passphrase file.
  asNobody.insert(asNobody.end(), {"--passphrase-file", dir / "passphrase"});

  struct outCase {
    const char* name;
    std::vector<std::string> args;
    runOptions options;
    std::string readOnlyFolder;
    int status;
    std::string error;
  };
  // A plain run: no user change, no redirections, no added variables.
  const runOptions plainRun{{}, {}, {}, {}};
  // An empty --out is a usage error, exit 2 with the usage line. The other two refusals exit 1 and
  // name the folder.
  const outCase cases[] = {
      {"an empty --out", signWithSilentPassphrase("", dir / "passphrase"), plainRun, "", 2,
       "--out is empty: give the manifest file to write\n" + kSignUsage},
      {"a read-only mount", signWithSilentPassphrase(readOnly + "/macos-update.json", dir / "passphrase"), plainRun,
       readOnly, 1,
       "--out " + readOnly + "/macos-update.json: cannot write into " + readOnly + ": Read-only file system\n"},
      {"a folder of another user", asNobody, {kNobody, {}, {}, {}}, "", 1,
       "--out " + othersFolder + "/macos-update.json: cannot write into " + othersFolder + ": Permission denied\n"},
  };
  for (const outCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten seconds of silence kill a run stuck reading the FIFO, and its output then fails the
    // exact checks.
    outcome o = run(c.args, c.options, {c.readOnlyFolder, 10});
    EXPECT_EQ(o.Status, c.status);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error);
  }
  EXPECT_EQ(readText(readOnly + "/macos-update.json"), "previous manifest\n");
  EXPECT_EQ(filesIn(readOnly), std::set<std::string>{"macos-update.json"});
  EXPECT_TRUE(filesIn(othersFolder).empty());
}

// A given but empty --settings is a usage error, not settings left out.
TEST_F(ZunorRelease, AnEmptySettingsPathIsAUsageError) {
  scopedTempDir dir;
  ASSERT_EQ(run(signArgs(dir / "m.json")).Status, 0);
  std::vector<std::string> signing = signArgs(dir / "next.json");
  // The settings path is the last argument.
  signing.back() = "";
  struct emptyCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const emptyCase cases[] = {
      {"sign", signing, "zunor-release sign: --settings is empty: give the settings file from keygen\n" + kSignUsage},
      {"verify", {"verify", "--manifest", dir / "m.json", "--settings", ""},
       "zunor-release verify: --settings is empty: give the settings file from keygen\n"
       "Usage: zunor-release verify [OPTIONS]\n"},
  };
  for (const emptyCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, c.error);
  }
  // The refused sign wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(dir / "next.json"));
}

// verify --manifest says what is wrong with a file that is no manifest in
// the tool's own words, and never shows a byte of it.
TEST_F(ZunorRelease, VerifyNeverQuotesTheManifestFile) {
  scopedTempDir dir;
  ASSERT_EQ(run(signArgs(dir / "good.json")).Status, 0);
  // The field list the decoder's messages name.
  const std::string fields =
      "schema, platform, channel, version, build, url, sha256, size, key_id, signature";
  struct quoteCase {
    const char* name;
    std::string text;
    std::string why;
  };
  // Offsets count bytes from 0. In {"build":"hunter2secret"} the value starts at 9; the cut-short
  // text ends at byte 25; the escape byte in the url value sits at 15.
  const quoteCase cases[] = {
      {"a passphrase file", "hunter2=secret\n", "not well-formed JSON, at offset 0"},
      {"an unknown key", "{\"hunter2secret\":1}", "a key that is none of the manifest's fields (" + fields +
                                                      "), at offset 1"},
      {"a string", "\"hunter2secret\"", "not a JSON object"},
      {"a field of the wrong type", "{\"build\":\"hunter2secret\"}", "build is not a number, at offset 9"},
      {"a fraction", "{\"build\":1.5e7}", "build is not a whole number, at offset 9"},
      {"cut short", "{\"version\":\"hunter2secret", "it ends before its JSON object does, at offset 25"},
      {"a control character", "{\"url\":\"hunter2\x1bsecret\"}", "not well-formed JSON, at offset 15"},
  };
  // Pushed so run fails the test if any output holds the word, and popped when done.
  secrets().push_back("hunter2");
  for (const quoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir / "checked.json", c.text);
    outcome o = run({"verify", "--manifest", dir / "checked.json", "--settings", settings(suite->Plain)});
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release verify: rejected: --manifest " + (dir / "checked.json") +
                            ": not a release manifest: " + c.why + "\n");
  }
  secrets().pop_back();
}

// A new passphrase that anyone with the key's files can read, or that is
// short, is refused; the passphrase that opens a key is not judged.
TEST_F(ZunorRelease, ANewPassphraseAnyoneCanReadIsRefused) {
  inputCopies in;
  const std::string publicKey = in.Dir / "release-key.pub.pem";
  // Named as keygen names the public key beside the private one, so rekey knows it as the key's
  // public key.
  writeText(publicKey, readText(suite->Plain + "/release-key.pub.pem"));
  // A copy is another file, so it is refused for its content instead: it begins with a PEM line.
  writeText(in.Dir / "copy-of-the-public-key", readText(publicKey));
  // Nine characters.
  writeText(in.Dir / "short", "tr0ub4dor\n");
  // Nine characters of two bytes each: eighteen bytes, still too short.
  writeText(in.Dir / "short-umlauts", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\n");
  // Ten two-byte characters, 20 bytes: enough, since the count is of characters.
  writeText(in.Dir / "ten-umlauts",
            "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\n");
  const std::string keyText = readText(in.Key);
  const std::string pem = ": the new passphrase is the first line of a PEM file (-----BEGIN ...), which is no "
                          "secret; choose another";
  const std::string tooShort = ": the new passphrase has fewer than 10 characters; choose a longer one";
  struct newCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // The key copy is unencrypted, hence --no-passphrase.
  auto rekeyTo = [&](const std::string& file) {
    return std::vector<std::string>{"rekey", "--key", in.Key, "--no-passphrase", "--new-passphrase-file", file};
  };
  const newCase cases[] = {
      {"rekey: the key itself", rekeyTo(in.Key),
       "rekey: --new-passphrase-file " + in.Key + " is the same file as --key " + in.Key},
      {"rekey: the key by another path", rekeyTo(in.Dir.path() + "/./release-key.pem"),
       "rekey: --new-passphrase-file " + in.Dir.path() + "/./release-key.pem is the same file as --key " + in.Key},
      {"rekey: its public key", rekeyTo(publicKey),
       "rekey: --new-passphrase-file " + publicKey + " is the same file as the public key " + publicKey},
      {"rekey: a copy of a public key", rekeyTo(in.Dir / "copy-of-the-public-key"),
       "rekey: --new-passphrase-file " + (in.Dir / "copy-of-the-public-key") + pem},
      {"rekey: nine characters", rekeyTo(in.Dir / "short"), "rekey: --new-passphrase-file " + (in.Dir / "short") + tooShort},
      {"rekey: nine characters in eighteen bytes", rekeyTo(in.Dir / "short-umlauts"),
       "rekey: --new-passphrase-file " + (in.Dir / "short-umlauts") + tooShort},
      {"keygen: a public key", {"keygen", "--out", in.Dir / "keys", "--host", kHost, "--passphrase-file", publicKey},
       "keygen: --passphrase-file " + publicKey + pem},
      {"keygen: nine characters", {"keygen", "--out", in.Dir / "keys", "--host", kHost, "--passphrase-file",
                                   in.Dir / "short"},
       "keygen: --passphrase-file " + (in.Dir / "short") + tooShort},
  };
  for (const newCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release " + c.error + "\n");
    // No refusal touched the key file.
    EXPECT_TRUE(readText(in.Key) == keyText) << "the key file changed";
    // No keygen case made its folder.
    EXPECT_FALSE(std::filesystem::exists(in.Dir / "keys"));
  }

  // Ten characters are enough, however many bytes they take; and the
  // passphrase a key is opened with is not judged, only the new one.
  outcome rekeyed = run(rekeyTo(in.Dir / "ten-umlauts"));
  // From no passphrase to the ten-character one.
  EXPECT_EQ(rekeyed.Status, 0) << rekeyed.Stderr;
  // Back to in.Passphrase, opening the key with the ten-character one.
  outcome again = run({"rekey", "--key", in.Key, "--passphrase-file", in.Dir / "ten-umlauts", "--new-passphrase-file",
                       in.Passphrase});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  writeText(in.Dir / "old-short", "tr0ub4dor\n");
  {
    // The key is rewritten in-process under a nine-character passphrase, one the tool would refuse
    // as new.
    auto key = readPrivateKeyPem(in.Key, {passphraseOrigin::file, in.Passphrase});
    ASSERT_TRUE(key) << key.error().Text;
    secretText old;
    // secretText takes the passphrase one character at a time; a refused push fails the test.
    for (char c : std::string_view("tr0ub4dor")) ASSERT_TRUE(old.push(c));
    auto pemText = encryptedPrivateKeyPem(key->get(), old);
    ASSERT_TRUE(pemText) << pemText.error().Text;
    writeText(in.Key, *pemText);
  }
  std::vector<std::string> signing = in.signArgs(in.Dir / "macos-update.json");
  signing.insert(signing.end(), {"--passphrase-file", in.Dir / "old-short"});
  // sign opens the key with that short passphrase.
  outcome signedRun = run(signing);
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stderr;
  // rekey opens it with it too, as long as the new passphrase is long enough.
  outcome fromShort = run({"rekey", "--key", in.Key, "--passphrase-file", in.Dir / "old-short",
                           "--new-passphrase-file", in.Passphrase});
  EXPECT_EQ(fromShort.Status, 0) << fromShort.Stderr;
}

// Reading --after, judging the build and the rename are one step: a signing
// that finds the folder held fails and says so, and one that waited at its
// prompt while another signing wrote judges that signing's release.
TEST_F(ZunorRelease, SigningsOfOneOutputAreOneAfterTheOther) {
  scopedTempDir dir;
  const std::string manifest = dir / "macos-update.json";
  // Each signing judges the output file itself as --after.
  auto signing = [&](const std::string& build, const std::string& passphraseFile) {
    return std::vector<std::string>{"sign", "--key", key(suite->Encrypted), "--package", suite->Package, "--version",
                                    "1.4.0", "--build", build, "--url", kUrl, "--out", manifest, "--settings",
                                    settings(suite->Encrypted), "--after", manifest, "--passphrase-file",
                                    passphraseFile};
  };
  // Build 12 is in place before the cases.
  ASSERT_EQ(run({"sign", "--key", key(suite->Encrypted), "--passphrase-file", suite->Passphrase, "--package",
                 suite->Package, "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out", manifest,
                 "--settings", settings(suite->Encrypted)})
                .Status,
            0);
  const std::string build12 = readText(manifest);

  {
    // Another signing holds the folder.
    uniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    ASSERT_EQ(::flock(folder.get(), LOCK_EX | LOCK_NB), 0);
    outcome held = run(signing("13", suite->Passphrase));
    EXPECT_EQ(held.Status, 1);
    EXPECT_EQ(held.Stdout, "");
    EXPECT_EQ(held.Stderr, "zunor-release sign: --out " + manifest + ": another signing holds the output (its folder " +
                               dir.path() + " is locked); nothing is written\n");
    EXPECT_EQ(readText(manifest), build12);
  }

  // Build 25 judges --after (build 12), then waits for its passphrase;
  // meanwhile build 30 is signed. Given its passphrase, build 25 must find
  // build 30 in place.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  outcome first;
  // Build 25 runs on a thread and blocks reading its passphrase from the FIFO.
  std::thread waiting([&] { first = run(signing("25", dir / "fifo")); });
  int writer = -1;
  // Opening a FIFO for writing without blocking fails until some process has it open for reading,
  // so success shows build 25 reached its passphrase. 600 tries 50 ms apart: 30 seconds.
  for (int i = 0; i < 600 && writer < 0; ++i) {
    writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(writer, 0) << "build 25 never opened its passphrase FIFO";
  // Build 30 signs meanwhile, so build 25 holds no lock while waiting for its passphrase.
  outcome second = run(signing("30", suite->Passphrase));
  EXPECT_EQ(second.Status, 0) << second.Stderr;
  if (writer >= 0) {
    const std::string text = readText(suite->Passphrase);
    // The passphrase lets build 25 go on.
    EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(writer);
  }
  waiting.join();
  EXPECT_EQ(first.Status, 1);
  EXPECT_EQ(first.Stdout, "");
  // Build 25 judges again what is in place now, build 30, and refuses.
  EXPECT_EQ(first.Stderr, "zunor-release sign: build 25 is not greater than build 30 of " + manifest +
                              "; every updater would skip it as already current\n");
  EXPECT_NE(readText(manifest).find("\"build\": 30,"), std::string::npos);
  // Only the FIFO and the manifest, no temporary files.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"fifo", "macos-update.json"}));
}

// A package named as a release is named must be the package of --version.
TEST_F(ZunorRelease, SignRefusesAPackageNamedForAnotherVersion) {
  scopedTempDir dir;
  struct nameCase {
    const char* name;
    std::string file;
    std::string error;  // empty: signed
  };
  // A name in the release form with another version is refused. "1.3" is not three numbers, and
  // "agent-build-1.3.9.pkg" is not the form, so neither is judged.
  const nameCase cases[] = {
      {"another version", "Zunor-macOS-Agent-v1.3.9.pkg",
       "--package " + (dir / "Zunor-macOS-Agent-v1.3.9.pkg") +
           " is named as the package of version 1.3.9, not of --version 1.4.0"},
      {"a longer version", "Zunor-macOS-Agent-v1.4.10.pkg",
       "--package " + (dir / "Zunor-macOS-Agent-v1.4.10.pkg") +
           " is named as the package of version 1.4.10, not of --version 1.4.0"},
      {"its own version", "Zunor-macOS-Agent-v1.4.0.pkg", ""},
      {"a name of another form", "agent-build-1.3.9.pkg", ""},
      {"not a version in the release form", "Zunor-macOS-Agent-v1.3.pkg", ""},
  };
  for (const nameCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(dir / c.file, suite->PackageBody);
    std::vector<std::string> args = signArgs(dir / "macos-update.json");
    // The package at position 4.
    args.at(4) = dir / c.file;
    outcome o = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(o.Status, 0) << o.Stderr;
      EXPECT_TRUE(std::filesystem::exists(dir / "macos-update.json"));
    } else {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stdout, "");
      EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir / "macos-update.json"));
    }
    // Both files are removed, so each case starts from an empty folder.
    std::filesystem::remove(dir / "macos-update.json");
    std::filesystem::remove(dir / c.file);
  }
}

// What a killed signing left beside --out is removed by the next: its own
// temporary files, regular files only.
TEST_F(ZunorRelease, SignRemovesTheTemporaryFilesOfEarlierRuns) {
  scopedTempDir dir;
  const std::string manifest = dir / "macos-update.json";
  // The temporary name form with six characters after "tmp-": removed by the next signing.
  writeText(dir / ".macos-update.json.tmp-Ab12Cd", "a signed manifest of a killed run\n");
  // Seven characters after "tmp-", not that form: kept.
  writeText(dir / ".macos-update.json.tmp-long123", "not a name mkstemp makes\n");
  // Another output's temporary file: kept.
  writeText(dir / ".other.json.tmp-Ab12Cd", "another output's\n");
  writeText(dir / "keep", "a file a link points to\n");
  // A symbolic link and a folder with names of the right form: kept, since only regular files are
  // removed.
  ASSERT_EQ(::symlink("keep", (dir / ".macos-update.json.tmp-Link12").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / ".macos-update.json.tmp-Fold12").c_str(), 0755), 0);
  outcome o = run(signArgs(manifest));
  EXPECT_EQ(o.Status, 0) << o.Stderr;
  EXPECT_EQ(filesIn(dir.path()),
            (std::set<std::string>{"macos-update.json", ".macos-update.json.tmp-long123", ".other.json.tmp-Ab12Cd",
                                   "keep", ".macos-update.json.tmp-Link12", ".macos-update.json.tmp-Fold12"}));
  // The link's target is untouched.
  EXPECT_EQ(readText(dir / "keep"), "a file a link points to\n");
}

// The rough edges of daily use: file names with control characters are
// shown escaped; a passphrase file for a key without one is named and left
// unread; a settings file with CR LF line ends is refused by its line.
TEST_F(ZunorRelease, OddNamesUnusedPassphrasesAndCrLfSettingsAreSaidPlainly) {
  scopedTempDir dir;
  // A name holding an escape byte and a DEL byte. Output shows them as \x escapes.
  const std::string odd = dir / "out\x1b[31m\x7f.json";
  const std::string oddShown = dir / "out\\x1b[31m\\x7f.json";
  outcome written = run(signArgs(odd));
  EXPECT_EQ(written.Status, 0) << written.Stderr;
  EXPECT_TRUE(written.Stdout.ends_with("wrote " + oddShown + "\n")) << written.Stdout;
  std::vector<std::string> missing = signArgs(dir / "m.json");
  // A package path with control bytes that does not exist.
  missing.at(4) = dir / "\x1b]0;title\x07.pkg";
  missing.push_back("--json");
  outcome failed = run(missing);
  EXPECT_EQ(failed.Status, 1);
  const std::string shown = "open --package " + (dir / "\\x1b]0;title\\x07.pkg") + ": No such file or directory";
  EXPECT_EQ(failed.Stderr, "zunor-release sign: " + shown + "\n");
  // JSON escapes each backslash of the \x escapes again, so standard output holds two where
  // standard error holds one.
  EXPECT_EQ(failed.Stdout, "{\"error\":\"open --package " + dir.path() +
                               "/\\\\x1b]0;title\\\\x07.pkg: No such file or directory\",\"kind\":\"failed\","
                               "\"exit_status\":1}\n");

  // The passphrase file is a FIFO nothing writes: reading it would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::vector<std::string> plain = signArgs(dir / "plain.json");
  plain.insert(plain.end(), {"--passphrase-file", dir / "fifo"});
  // A ten-second bound, since a read of the FIFO would block.
  outcome unused = run(plain, {{}, {}, {}, {}}, {"", 10});
  EXPECT_EQ(unused.Status, 0);
  // The unused passphrase file is named on standard error, and the run still succeeds.
  EXPECT_EQ(unused.Stderr, "zunor-release sign: --passphrase-file " + (dir / "fifo") +
                               " is not read: signing key " + key(suite->Plain) + " is not encrypted\n");
  EXPECT_TRUE(unused.Stdout.ends_with("wrote " + (dir / "plain.json") + "\n")) << unused.Stdout;
  inputCopies in;
  outcome rekeyed = run({"rekey", "--key", in.Key, "--passphrase-file", dir / "fifo", "--new-passphrase-file",
                         in.Passphrase},
                        {{}, {}, {}, {}}, {"", 10});
  EXPECT_EQ(rekeyed.Status, 0);
  EXPECT_EQ(rekeyed.Stderr, "zunor-release rekey: --passphrase-file " + (dir / "fifo") +
                                " is not read: signing key " + in.Key + " is not encrypted\n");
  // Both the private and the public key file of the unencrypted key.
  for (const std::string& k : {key(suite->Plain), suite->Plain + "/release-key.pub.pem"}) {
    SCOPED_TRACE(k);
    outcome printed = run({"settings", "--key", k, "--host", kHost, "--passphrase-file", dir / "fifo"},
                          {{}, {}, {}, {}}, {"", 10});
    EXPECT_EQ(printed.Status, 0);
    EXPECT_EQ(printed.Stderr, "zunor-release settings: --passphrase-file " + (dir / "fifo") + " is not read: key " +
                                  k + " is not encrypted\n");
    // The printed settings equal keygen's file.
    EXPECT_EQ(printed.Stdout, readText(settings(suite->Plain)));
  }

  std::string crlf = readText(settings(suite->Plain));
  // Puts "\r" before each "\n" and searches on from two bytes past it, beyond the new pair:
  // "A\nB\n" becomes "A\r\nB\r\n".
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  writeText(dir / "crlf.env", crlf);
  std::vector<std::string> crlfSign = signArgs(dir / "crlf.json");
  crlfSign.back() = dir / "crlf.env";
  outcome refused = run(crlfSign);
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Stderr, "zunor-release sign: --settings " + (dir / "crlf.env") +
                                " line 1: a carriage return (CR); save the file with LF line ends only\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "crlf.json"));
}

// Every input is checked before the passphrase is asked for: here there is
// no terminal, so asking would fail with its own message.
TEST_F(ZunorRelease, PassphraseIsAskedForOnlyAfterEveryOtherInputIsChecked) {
  scopedTempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  writeText(dir / "huge.pkg", "");
  // 200 MiB (209715200 bytes) without writing them: truncate extends the empty file.
  ASSERT_EQ(::truncate((dir / "huge.pkg").c_str(), off_t{200} * 1024 * 1024), 0);
  // The encrypted key's sign arguments with one value replaced. The option must be among them.
  auto encrypted = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> args{"sign", "--key", key(suite->Encrypted), "--package", suite->Package,
                                  "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out",
                                  dir / "macos-update.json", "--settings", settings(suite->Encrypted)};
    auto at = std::find(args.begin(), args.end(), option);
    args.at(static_cast<size_t>(at - args.begin()) + 1) = value;
    return args;
  };
  struct orderCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // A case that reached the prompt would end with the message about being unable to ask for the
  // passphrase, so the exact texts below show each refusal came first.
  const orderCase cases[] = {
      {"sign: a missing package", encrypted("--package", dir / "none.pkg"),
       "sign: open --package " + (dir / "none.pkg") + ": No such file or directory"},
      {"sign: a FIFO for the package", encrypted("--package", dir / "fifo"),
       "sign: --package " + (dir / "fifo") + " is not a regular file"},
      {"sign: a package too large", encrypted("--package", dir / "huge.pkg"),
       "sign: --package " + (dir / "huge.pkg") +
           " is 209715200 bytes; the updater takes 524288 to 157286400 bytes"},
      {"sign: a missing output folder", encrypted("--out", dir / "none/macos-update.json"),
       "sign: --out " + (dir / "none/macos-update.json") + ": stat " + (dir / "none") + ": No such file or directory"},
      {"sign: a bad build", encrypted("--build", "x"), "sign: --build x: a whole number from 1 to 9223372036854775807"},
      // What the updater would refuse is known before any secret is.
      {"sign: a version the updater refuses", encrypted("--version", "v1.4.0"),
       "sign: --version v1.4.0: three dot-separated numbers, like 1.4.0; the updater would reject this manifest: "
       "invalid macOS release metadata"},
      {"sign: build 0", encrypted("--build", "0"),
       "sign: --build 0: a whole number greater than 0; the updater would reject this manifest: invalid macOS "
       "release metadata"},
      {"sign: a URL of another host", encrypted("--url", "https://cdn.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg"),
       "sign: --url https://cdn.zunor.test/Zunor-macOS-Agent-v1.4.0.pkg: the host must be " + kHost +
           "; the updater would reject this manifest: invalid macOS artifact origin or path"},
      {"sign: a URL of another version", encrypted("--url", "https://" + kHost + "/Zunor-macOS-Agent-v1.3.9.pkg"),
       "sign: --url https://" + kHost + "/Zunor-macOS-Agent-v1.3.9.pkg: the package of version 1.4.0 is published as " +
           kUrl},
      // No input but a secret is waited on: a FIFO is refused at once.
      {"sign: a FIFO for the settings", encrypted("--settings", dir / "fifo"),
       "sign: --settings " + (dir / "fifo") + " is not a regular file"},
      {"sign: a FIFO for the previous manifest",
       [&] {
         auto args = encrypted("--out", dir / "macos-update.json");
         args.insert(args.end(), {"--after", dir / "fifo"});
         return args;
       }(),
       "sign: --after " + (dir / "fifo") + " is not a regular file"},
      // A passphrase file that is not there is reported before the package
      // is read, here one that is too large.
      {"sign: a missing passphrase file",
       [&] {
         // With the package too large and the passphrase file missing, the missing file is named.
         auto args = encrypted("--package", dir / "huge.pkg");
         args.insert(args.end(), {"--passphrase-file", dir / "none"});
         return args;
       }(),
       "sign: --passphrase-file " + (dir / "none") + ": No such file or directory"},
      {"keygen: a missing parent folder", {"keygen", "--out", dir / "none/keys", "--host", kHost},
       "keygen: key folder " + (dir / "none/keys") + ": stat " + (dir / "none") +
           ": No such file or directory"},
  };
  for (const orderCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release " + c.error + "\n");
  }
  // verify refuses a FIFO as package, manifest or settings at once, without waiting on it.
  std::vector<std::string> verifyFifo{"verify", "--manifest", dir / "m.json", "--settings",
                                      settings(suite->Plain), "--package", dir / "fifo"};
  ASSERT_EQ(run(signArgs(dir / "m.json")).Status, 0);
  outcome fifoVerify = run(verifyFifo);
  EXPECT_EQ(fifoVerify.Status, 1);
  EXPECT_EQ(fifoVerify.Stderr, "zunor-release verify: --package " + (dir / "fifo") + " is not a regular file\n");
  outcome fifoManifest = run({"verify", "--manifest", dir / "fifo", "--settings", settings(suite->Plain)});
  EXPECT_EQ(fifoManifest.Status, 1);
  EXPECT_EQ(fifoManifest.Stderr, "zunor-release verify: --manifest " + (dir / "fifo") + " is not a regular file\n");
  outcome fifoSettings = run({"verify", "--manifest", dir / "m.json", "--settings", dir / "fifo"});
  EXPECT_EQ(fifoSettings.Status, 1);
  EXPECT_EQ(fifoSettings.Stderr, "zunor-release verify: --settings " + (dir / "fifo") + " is not a regular file\n");
}

TEST_F(ZunorRelease, SignRefusesAKeyIdThatIsNotTheKeys) {
  scopedTempDir dir;
  auto own = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(own);
  // A settings file with the right public key but another key id.
  writeText(dir / "wrong-id.env", formatSettingsFile({kHost, "0123456789abcdef", own->PublicKeyHex}));
  std::vector<std::string> byHand = signArgs(dir / "macos-update.json");
  // Drops --settings and its value, the last two arguments.
  byHand.resize(byHand.size() - 2);
  byHand.insert(byHand.end(), {"--host", kHost, "--key-id", "0123456789abcdef"});
  std::vector<std::string> byFile = signArgs(dir / "macos-update.json");
  byFile.back() = dir / "wrong-id.env";
  // The same refusal whether the id comes by hand or from a file.
  for (const auto& args : {byHand, byFile}) {
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: key id 0123456789abcdef is not the id of signing key " +
                            key(suite->Plain) + " (key id " + own->KeyID + ")\n");
    EXPECT_FALSE(filesIn(dir.path()).contains("macos-update.json"));
  }
}

TEST_F(ZunorRelease, KeygenMakesTheFolderExactlyAndRefusesUnsafeOnes) {
  scopedTempDir dir;
  struct newFolderCase {
    const char* name;
    std::string out;     // as given to --out
    std::string folder;  // the folder made, as the output names it
  };
  const newFolderCase made[] = {
      {"a new folder", dir / "keys", dir / "keys"},
      {"a new folder given with trailing slashes", dir / "slashed//", dir / "slashed"},
  };
  std::set<std::string> folders;
  for (const newFolderCase& c : made) {
    SCOPED_TRACE(c.name);
    // Under umask 0277 a folder made as 0777 would get 0500, so the modes checked below show
    // keygen sets them itself. The forked program inherits the umask, and it is restored after.
    mode_t old = ::umask(0277);
    outcome o = run({"keygen", "--out", c.out, "--host", kHost, "--no-passphrase"});
    ::umask(old);
    EXPECT_EQ(o.Status, 0) << o.Stderr;
    // Trailing slashes are dropped from the printed paths.
    EXPECT_TRUE(o.Stdout.starts_with("private key: " + c.folder + "/release-key.pem (mode 0600, not encrypted)\n" +
                                     "public key: " + c.folder + "/release-key.pub.pem\n" +
                                     "settings: " + c.folder + "/release-settings.env\n"))
        << o.Stdout;
    EXPECT_EQ(modeOf(c.folder), 0700u);
    EXPECT_EQ(modeOf(c.folder + "/release-key.pem"), 0600u);
    EXPECT_EQ(modeOf(c.folder + "/release-key.pub.pem"), 0644u);
    EXPECT_EQ(modeOf(c.folder + "/release-settings.env"), 0644u);
    // The folder names made so far must be all that dir holds.
    folders.insert(c.folder.substr(c.folder.rfind('/') + 1));
    EXPECT_EQ(filesIn(dir.path()), folders);
  }
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "group").c_str(), 0700), 0);
  // 0770: group-writable, refused with the same "writable by others" message.
  ASSERT_EQ(::chmod((dir / "group").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0700), 0);
  // Given to nobody, so the folder belongs to another user than the one running keygen.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kNobody, kNobody), 0);
  writeText(dir / "file", "");
  struct unsafeCase {
    const char* name;
    std::string out;
    std::string error;
  };
  const unsafeCase cases[] = {
      {"writable by others", dir / "open",
       "key folder " + (dir / "open") + " is writable by others (mode 0777); give a folder only you can write to"},
      {"writable by its group", dir / "group",
       "key folder " + (dir / "group") + " is writable by others (mode 0770); give a folder only you can write to"},
      {"another user's", dir / "theirs",
       "key folder " + (dir / "theirs") + " belongs to user 65534, not to you (user 0)"},
      {"a file", dir / "file", "key folder " + (dir / "file") + " is not a folder"},
  };
  for (const unsafeCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run({"keygen", "--out", c.out, "--host", kHost, "--no-passphrase"});
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release keygen: " + c.error + "\n");
  }
  // Nothing was written into the refused folders.
  EXPECT_TRUE(filesIn(dir / "open").empty());
  EXPECT_TRUE(filesIn(dir / "group").empty());
}

// Killed while it writes, keygen leaves none of its three files, and a
// second run succeeds.
TEST_F(ZunorRelease, InterruptedKeygenLeavesNoneOfItsFiles) {
  scopedTempDir dir;
  ASSERT_EQ(::mkdir((dir / "existing").c_str(), 0700), 0);
  for (const std::string& out : {dir / "new", dir / "existing"}) {
    SCOPED_TRACE(out);
    // The test's own ASAN_OPTIONS, restored after the run starts.
    const std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    // terminalRun passes this process's environment to the program, so the fault is set here for
    // this one run and removed right after it starts.
    for (const std::string& e : fsyncFault("hang-file")) {
      size_t equals = e.find('=');
      ::setenv(e.substr(0, equals).c_str(), e.substr(equals + 1).c_str(), 1);
    }
    {
      terminalRun t({"keygen", "--out", out, "--host", kHost, "--no-passphrase"}, false);
      ::unsetenv("LD_PRELOAD");
      ::unsetenv("ZUNOR_TEST_FSYNC");
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      // This text on the terminal shows the run has reached a hung fsync, midway through writing
      // its files.
      ASSERT_TRUE(t.waitFor("fsync hangs"));
      ::kill(t.pid(), SIGKILL);
      // Ended by SIGKILL: 128 plus 9.
      EXPECT_EQ(t.wait(), 128 + SIGKILL);
    }
    // None of the three files survives the kill.
    for (const char* name : {"release-key.pem", "release-key.pub.pem", "release-settings.env"}) {
      EXPECT_FALSE(std::filesystem::exists(out + "/" + name)) << name;
    }
    // A second run into the same folder succeeds, with nothing left in its way.
    outcome again = run({"keygen", "--out", out, "--host", kHost, "--no-passphrase"});
    EXPECT_EQ(again.Status, 0) << again.Stderr;
  }
}

// The maximum core file size of a running process, soft and hard, as
// /proc shows them.
std::string coreLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    // "Max core file size" is 18 characters. The next two fields are the soft and hard limits,
    // such as "0 0" or "unlimited unlimited".
    std::istringstream fields(line.substr(18));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    soft += " ";
    soft += hard;
    return soft;
  }
  // Empty when no such line was read, as for a process already gone.
  return "";
}

// Any way out of the passphrase prompt leaves the terminal as it was, and
// no core file is possible while a passphrase or key is in memory.
TEST_F(ZunorRelease, SignalsAtThePromptRestoreTheTerminal) {
  scopedTempDir dir;
  const std::string openPrompt = "Passphrase for the release key: ";
  struct signalCase {
    const char* name;
    int signal;
    std::string typed;  // empty: sent with kill
  };
  // "\x03" and "\x1c" are the terminal's default interrupt and quit characters: typed, they raise
  // SIGINT and SIGQUIT. The other two signals are sent with kill.
  const signalCase cases[] = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"Ctrl-\\", SIGQUIT, "\x1c"},
      {"SIGTERM", SIGTERM, ""},
      {"SIGHUP", SIGHUP, ""},
  };
  for (const signalCase& c : cases) {
    SCOPED_TRACE(c.name);
    terminalRun t({"sign", "--key", key(suite->Encrypted), "--settings", settings(suite->Encrypted),
                   "--package", suite->Package, "--version", "1.4.0", "--build", "12", "--url", kUrl,
                   "--out", dir / "macos-update.json"},
                  false);
    ASSERT_TRUE(t.waitFor(openPrompt));
    // At the prompt echo is off, and the core limits are both zero.
    EXPECT_FALSE(t.echoOn());
    EXPECT_EQ(coreLimitOf(t.pid()), "0 0");
    if (c.typed.empty()) {
      ::kill(t.pid(), c.signal);
    } else {
      // Typed on the terminal, so the line discipline raises the signal.
      t.type(c.typed);
    }
    // The program ends by the same signal, after restoring the terminal.
    EXPECT_EQ(t.wait(), 128 + c.signal);
    // SIGQUIT by default dumps core; the zero limit prevents it.
    EXPECT_FALSE(t.coreDumped());
    // Echo is back on after the program ends.
    EXPECT_TRUE(t.echoOn());
    EXPECT_FALSE(std::filesystem::exists(dir / "macos-update.json"));
  }
}

// Ctrl-Z at the prompt gives the terminal back with echo on; on continue,
// echo goes off again and the prompt is shown anew.
TEST_F(ZunorRelease, StopAndContinueAtThePromptKeepThePassphraseHidden) {
  scopedTempDir dir;
  const std::string newPrompt = "New passphrase for the release key: ";
  // Runs as a shell's job, so the suspend character can stop it.
  terminalRun t({"keygen", "--out", dir / "keys", "--host", kHost}, true);
  ASSERT_TRUE(t.waitFor(newPrompt));
  EXPECT_FALSE(t.echoOn());
  // Half a passphrase, then the default suspend character.
  t.type("half typed\x1a");
  ASSERT_TRUE(t.waitStopped());
  // While stopped, the terminal has echo back on.
  EXPECT_TRUE(t.echoOn());
  ::kill(t.pid(), SIGCONT);
  // On continuing, the prompt is printed again, after the earlier one.
  ASSERT_TRUE(t.waitFor(newPrompt));
  EXPECT_FALSE(t.echoOn());
  t.type("first\n");
  ASSERT_TRUE(t.waitFor("Repeat the passphrase: "));
  t.type("second\n");
  EXPECT_EQ(t.wait(), 1);
  EXPECT_TRUE(t.Transcript.ends_with("zunor-release keygen: the two passphrases differ\r\n")) << t.Transcript;
  // Neither the passphrases nor the half-typed text appear in the transcript.
  EXPECT_EQ(t.Transcript.find("first"), std::string::npos);
  EXPECT_EQ(t.Transcript.find("half"), std::string::npos);
  EXPECT_TRUE(t.echoOn());
}

// A secret comes from a file, a pipe or standard input, and is read last; a
// secret's file given to another option is never quoted.
TEST_F(ZunorRelease, SecretsComeFromPipesAndStayOutOfMessages) {
  scopedTempDir dir;
  // The passphrase joins secrets for this test.
  secrets().push_back("correct horse battery staple");
  std::vector<std::string> args{"sign", "--key", key(suite->Encrypted), "--package", suite->Package,
                                "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out",
                                dir / "macos-update.json", "--settings", settings(suite->Encrypted),
                                "--passphrase-file", "-"};
  // "-" reads the passphrase from standard input, here the passphrase file.
  outcome fromStdin = run(args, {{}, {}, {}, suite->Passphrase});
  EXPECT_EQ(fromStdin.Status, 0) << fromStdin.Stderr;
  EXPECT_EQ(fromStdin.Stderr, "");

  // A FIFO, as <(pass show ...) gives, written to once the tool opens it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The writer retries a non-blocking open until the tool opens the FIFO for reading, then writes
  // the passphrase once, as a process substitution would.
  std::thread writer([&] {
    for (int i = 0; i < 600; ++i) {
      int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const std::string text = readText(suite->Passphrase);
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      return;
    }
    // 30 seconds without the tool opening the FIFO.
    ADD_FAILURE() << "the tool never opened the FIFO";
  });
  args.back() = dir / "fifo";
  outcome fromFifo = run(args);
  writer.join();
  EXPECT_EQ(fromFifo.Status, 0) << fromFifo.Stderr;

  // The passphrase file given as the settings or the previous manifest.
  struct wrongCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  // A settings refusal names only the line number, never the line's text.
  const wrongCase cases[] = {
      {"sign --settings", {"sign", "--key", key(suite->Plain), "--package", suite->Package, "--version", "1.4.0",
                           "--build", "12", "--url", kUrl, "--out", dir / "m.json", "--settings", suite->Passphrase},
       "sign: --settings " + suite->Passphrase + " line 1: expected NAME=VALUE"},
      {"verify --settings", {"verify", "--manifest", dir / "macos-update.json", "--settings", suite->Passphrase},
       "verify: --settings " + suite->Passphrase + " line 1: expected NAME=VALUE"},
  };
  for (const wrongCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release " + c.error + "\n");
  }
  secrets().pop_back();
}

// A failure to reach the release host is not a rejection of the release.
TEST_F(ZunorRelease, VerifyTellsAFailureToCheckFromARejection) {
  scopedTempDir dir;
  const std::string good = dir / "good.json";
  ASSERT_EQ(run(signArgs(good)).Status, 0);
  // Emptied proxy variables send the request straight to the host, a name in the reserved .test
  // domain, so no answer comes.
  outcome o = run({"verify", "--manifest", good, "--settings", settings(suite->Plain), "--fetch"},
                  {{}, {}, {"https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="}, {}});
  // Exit status 3: could not check.
  EXPECT_EQ(o.Status, 3);
  EXPECT_EQ(o.Stdout, "");
  EXPECT_TRUE(o.Stderr.starts_with("zunor-release verify: could not check the package: Get \"" + kUrl + "\": "))
      << o.Stderr;
  // So is it for sign, which could not learn the build that is out.
  std::vector<std::string> args = signArgs(dir / "next.json");
  // Build 13 at position 8.
  args.at(8) = "13";
  args.push_back("--after-published");
  outcome signing = run(args, {{}, {}, {"https_proxy=", "HTTPS_PROXY=", "all_proxy=", "ALL_PROXY="}, {}});
  // sign, unable to learn the published build, also exits 3.
  EXPECT_EQ(signing.Status, 3);
  EXPECT_EQ(signing.Stdout, "");
  EXPECT_TRUE(signing.Stderr.starts_with("zunor-release sign: the published manifest: Get \"https://" + kHost +
                                         "/macos-update.json\": "))
      << signing.Stderr;
  // Nothing was written.
  EXPECT_FALSE(std::filesystem::exists(dir / "next.json"));
}

TEST_F(ZunorRelease, AFailedWriteToStandardOutputFailsTheCommand) {
  scopedTempDir dir;
  const std::string good = dir / "good.json";
  ASSERT_EQ(run(signArgs(good)).Status, 0);
  // /dev/full accepts no bytes, so writing the summary fails with ENOSPC.
  outcome o = run({"verify", "--manifest", good, "--settings", settings(suite->Plain)}, {{}, "/dev/full", {}, {}});
  EXPECT_EQ(o.Status, 1);
  // Exit 1, with a message that names standard output.
  EXPECT_EQ(o.Stderr, "zunor-release verify: write standard output: No space left on device\n");
}

// The scrypt parameters (N, r, p) of an encrypted PKCS#8 PEM, or nothing
// when it is not encrypted with PBES2, scrypt and AES-256-CBC.
std::optional<std::vector<long>> scryptParametersOf(const std::string& pem) {
  // The PEM as a memory BIO, read as a PKCS#8 encrypted key (an X509_SIG).
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(
      PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr), X509_SIG_free);
  if (!sig) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  // Only PBES2 carries a key derivation and a cipher to inspect.
  if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) return std::nullopt;
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)),
      PBE2PARAM_free);
  // The derivation must be scrypt and the cipher AES-256-CBC.
  if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_scrypt ||
      OBJ_obj2nid(pbe2->encryption->algorithm) != NID_aes_256_cbc) {
    return std::nullopt;
  }
  std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> scrypt(
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)),
      SCRYPT_PARAMS_free);
  if (!scrypt) return std::nullopt;
  // N, r and p as numbers.
  return std::vector<long>{ASN1_INTEGER_get(scrypt->costParameter), ASN1_INTEGER_get(scrypt->blockSize),
                           ASN1_INTEGER_get(scrypt->parallelizationParameter)};
}

// keygen encrypts with scrypt at a cost of about a second a guess.
TEST_F(ZunorRelease, KeygenEncryptsThePrivateKeyWithScrypt) {
  // N=16384, r=8, p=24.
  EXPECT_EQ(scryptParametersOf(readText(key(suite->Encrypted))), (std::vector<long>{16384, 8, 24}));
}

// A key written by the earlier tool (PBKDF2 with OpenSSL's default 2048
// iterations) still signs, and rekey moves it to scrypt under a new
// passphrase, atomically.
TEST_F(ZunorRelease, RekeyUpgradesAnOldKeyAndChangesItsPassphrase) {
  scopedTempDir dir;
  const std::string oldKey = dir / "release-key.pem";
  {
    auto plain = readPrivateKeyPem(key(suite->Plain), {passphraseOrigin::none, {}});
    ASSERT_TRUE(plain) << plain.error().Text;
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(oldKey.c_str(), "w"), std::fclose);
    ASSERT_TRUE(f);
    const std::string passphrase = "correct horse battery staple";
    // OpenSSL's PKCS#8 writer with AES-256-CBC uses PBES2 with PBKDF2 by default, so
    // scryptParametersOf finds no scrypt.
    ASSERT_EQ(PEM_write_PKCS8PrivateKey(f.get(), plain->get(), EVP_aes_256_cbc(), passphrase.data(),
                                        static_cast<int>(passphrase.size()), nullptr, nullptr),
              1);
  }
  ::chmod(oldKey.c_str(), 0600);
  ASSERT_FALSE(scryptParametersOf(readText(oldKey)));
  writeText(dir / "new-passphrase", "new and longer passphrase\n");
  // A quiet dry run: the key must open and the manifest be signed, with nothing written.
  auto signWith = [&](const std::string& passphraseFile) {
    return run({"sign", "--key", oldKey, "--passphrase-file", passphraseFile, "--package", suite->Package,
                "--version", "1.4.0", "--build", "12", "--url", kUrl, "--settings", settings(suite->Plain),
                "--dry-run", "-q"});
  };
  outcome old = signWith(suite->Passphrase);
  EXPECT_EQ(old.Status, 0) << old.Stderr;

  const std::string before = readText(oldKey);
  // A wrong passphrase leaves the key file as it was.
  outcome wrong = run({"rekey", "--key", oldKey, "--passphrase-file", suite->WrongPassphrase,
                       "--new-passphrase-file", dir / "new-passphrase"});
  EXPECT_EQ(wrong.Status, 1);
  EXPECT_EQ(wrong.Stderr, "zunor-release rekey: wrong passphrase for signing key " + oldKey + "\n");
  EXPECT_EQ(readText(oldKey), before);

  outcome rekeyed = run({"rekey", "--key", oldKey, "--passphrase-file", suite->Passphrase,
                         "--new-passphrase-file", dir / "new-passphrase"});
  EXPECT_EQ(rekeyed.Status, 0) << rekeyed.Stderr;
  EXPECT_EQ(rekeyed.Stdout, oldKey + ": encrypted with the new passphrase (scrypt N=16384 r=8 p=24, AES-256-CBC)\n");
  EXPECT_EQ(scryptParametersOf(readText(oldKey)), (std::vector<long>{16384, 8, 24}));
  EXPECT_EQ(modeOf(oldKey), 0600u);
  // Only the two files: the replacement left no temporary file.
  EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"new-passphrase", "release-key.pem"}));
  outcome renewed = signWith(dir / "new-passphrase");
  EXPECT_EQ(renewed.Status, 0) << renewed.Stderr;
  // OpenSSL's own tool reads the new file too.
  pid_t openssl = ::fork();
  ASSERT_GE(openssl, 0);
  // OpenSSL's pkcs8 command reads the new file with the new passphrase; exit 0 means it decrypted.
  if (openssl == 0) {
    const std::string passin = "file:" + (dir / "new-passphrase");
    ::execlp("openssl", "openssl", "pkcs8", "-in", oldKey.c_str(), "-passin", passin.c_str(), "-out", "/dev/null",
             nullptr);
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(openssl, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The review summary for a second engineer, as lines, as JSON, or nothing.
TEST_F(ZunorRelease, SignAndVerifyPrintTheReviewSummary) {
  scopedTempDir dir;
  const std::string out = dir / "macos-update.json";
  auto own = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(own);
  std::vector<std::string> dryRun = signArgs(out);
  // A dry run in JSON: nothing is written.
  dryRun.insert(dryRun.end(), {"--dry-run", "--json"});
  outcome dry = run(dryRun);
  EXPECT_EQ(dry.Status, 0) << dry.Stderr;
  EXPECT_TRUE(filesIn(dir.path()).empty());
  outcome quiet = run([&] {
    auto args = signArgs(out);
    args.push_back("-q");
    return args;
  }());
  EXPECT_EQ(quiet.Status, 0) << quiet.Stderr;
  EXPECT_EQ(quiet.Stdout, "");
  const std::string manifestSha = sha256Hex(readText(out));
  const std::string fields = "{\"accepted\":true,\"build\":12,\"version\":\"1.4.0\",\"url\":\"" + kUrl +
                             "\",\"size\":524288,\"package_sha256\":\"" + sha256Hex(suite->PackageBody) +
                             "\",\"key_id\":\"" + own->KeyID + "\",\"manifest_sha256\":\"" + manifestSha + "\"";
  // A dry run signs the same bytes that a real run writes.
  EXPECT_EQ(dry.Stdout, fields + ",\"written\":null}\n");
  auto signedJson = signArgs(dir / "again.json");
  signedJson.push_back("--json");
  // fields carries the hash of the file the quiet run wrote, so the summary of again.json matching
  // it means a second signing of the same inputs writes identical bytes.
  EXPECT_EQ(run(signedJson).Stdout, fields + ",\"written\":\"" + (dir / "again.json") + "\"}\n");
  outcome verified = run({"verify", "--manifest", out, "--settings", settings(suite->Plain), "--package",
                          suite->Package, "--json"});
  EXPECT_EQ(verified.Status, 0) << verified.Stderr;
  // With --package, package_checked is true.
  EXPECT_EQ(verified.Stdout, fields + ",\"package_checked\":true}\n");
  outcome plainDry = run([&] {
    auto args = signArgs(dir / "third.json");
    args.push_back("--dry-run");
    return args;
  }());
  EXPECT_EQ(plainDry.Stdout, reviewed(out, settings(suite->Plain)) + "dry run: nothing written\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "third.json"));
  // verify -q prints nothing.
  outcome quietVerify = run({"verify", "--manifest", out, "--settings", settings(suite->Plain), "-q"});
  EXPECT_EQ(quietVerify.Status, 0);
  EXPECT_EQ(quietVerify.Stdout, "");
  outcome version = run({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Stdout, "zunor-release 1.1.0\n");
}

TEST_F(ZunorRelease, SignAfterAPreviousManifestRefusesAnOlderOrEqualBuild) {
  scopedTempDir dir;
  const std::string previous = dir / "previous.json";
  ASSERT_EQ(run(signArgs(previous)).Status, 0);
  // Three files that are no manifest of this release: not JSON, an empty object, and null.
  writeText(dir / "not-a-manifest.json", "not json");
  writeText(dir / "empty.json", "{}");
  writeText(dir / "null.json", "null");
  const std::string otherKeys = dir / "other-key.json";
  // A manifest of the other key, build 20.
  ASSERT_EQ(run({"sign", "--key", key(suite->Encrypted), "--passphrase-file", suite->Passphrase, "--package",
                 suite->Package, "--version", "1.4.0", "--build", "20", "--url", kUrl, "--out", otherKeys,
                 "--settings", settings(suite->Encrypted)})
                .Status,
            0);
  const std::string notAccepted = ": not a manifest the updater accepts with these settings: ";
  struct afterCase {
    const char* name;
    std::string build;
    std::string after;
    std::string error;  // empty: signed
  };
  // Equal and lower builds are refused. Anything that is not a manifest the updater accepts with
  // these settings cannot give the build, and is named without quoting it.
  const afterCase cases[] = {
      {"the same build", "12", previous,
       "build 12 is not greater than build 12 of " + previous + "; every updater would skip it as already current"},
      {"an older build", "11", previous,
       "build 11 is not greater than build 12 of " + previous + "; every updater would skip it as already current"},
      // Only a manifest the updater accepts tells the build that is out;
      // the text of anything else is not quoted.
      {"not a manifest", "13", dir / "not-a-manifest.json",
       "--after " + (dir / "not-a-manifest.json") + ": not a release manifest (the updater cannot decode it)"},
      {"a passphrase file", "13", suite->Passphrase,
       "--after " + suite->Passphrase + ": not a release manifest (the updater cannot decode it)"},
      {"an empty object", "13", dir / "empty.json",
       "--after " + (dir / "empty.json") + notAccepted + "unrecognized Zunor macOS update channel"},
      {"null", "13", dir / "null.json",
       "--after " + (dir / "null.json") + notAccepted + "unrecognized Zunor macOS update channel"},
      {"a manifest of another key", "13", otherKeys,
       "--after " + otherKeys + notAccepted + "unrecognized Zunor macOS update channel"},
      {"a newer build", "13", previous, ""},
  };
  for (const afterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = signArgs(dir / "next.json");
    // The build at position 8.
    args.at(8) = c.build;
    args.insert(args.end(), {"--after", c.after});
    outcome o = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(o.Status, 0) << o.Stderr;
      EXPECT_TRUE(std::filesystem::exists(dir / "next.json"));
    } else {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir / "next.json"));
    }
  }
  // The previous manifest may be the one that is replaced.
  std::vector<std::string> inPlace = signArgs(previous);
  // --after and --out are the same file: build 14 after 12 replaces it.
  inPlace.at(8) = "14";
  inPlace.insert(inPlace.end(), {"--after", previous});
  outcome replaced = run(inPlace);
  EXPECT_EQ(replaced.Status, 0) << replaced.Stderr;
  EXPECT_NE(readText(previous).find("\"build\": 14"), std::string::npos);
}

// The move to a next key: keygen --next makes it beside the current key of
// a settings file; sign takes either key under its own id, the next one only
// once it is marked as shipped or with --key-shipped; --after judges the
// previous manifest with both keys; verify and sign say which key signed and
// which updaters accept it; settings prints both keys again.
TEST_F(ZunorRelease, ANextKeySignsOnceShippedAndTheBuildGuardSpansBothKeys) {
  scopedTempDir dir;
  const std::string nextDir = dir / "next";
  auto current = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(current);
  const std::string a = current->KeyID;
  // The next key, made beside the settings of the unencrypted key.
  outcome made = run({"keygen", "--next", settings(suite->Plain), "--out", nextDir, "--host", kHost,
                      "--no-passphrase"});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  // Its private numbers join secrets, and keygen's output is checked against them.
  addSecretsOf(key(nextDir), {passphraseOrigin::none, {}});
  expectNoSecrets(made);
  const std::string nextHex = publicModulusHex(nextDir + "/release-key.pub.pem");
  const std::string b = keyIdOfHex(nextHex);
  EXPECT_EQ(made.Stdout, "private key: " + key(nextDir) + " (mode 0600, not encrypted)\npublic key: " + nextDir +
                             "/release-key.pub.pem\nsettings: " + settings(nextDir) + "\nkey id: " + b +
                             " (the next key, after key id " + a +
                             ")\nbuild the updater that trusts both with:\n-DZUNOR_RELEASE_HOST=" + kHost +
                             " -DZUNOR_RELEASE_KEY_ID=" + a + " -DZUNOR_RELEASE_PUBLIC_KEY_HEX=" +
                             current->PublicKeyHex + " -DZUNOR_NEXT_RELEASE_KEY_ID=" + b +
                             " -DZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX=" + nextHex + "\n");
  const std::string both = settings(nextDir);
  auto read = readSettingsFileContents(both);
  ASSERT_TRUE(read) << read.error().Text;
  // Both keys, the next one not marked as shipped.
  EXPECT_EQ(read->Settings, (releaseSettings{kHost, a, current->PublicKeyHex, b, nextHex}));
  EXPECT_FALSE(read->NextKeyShipped);
  const std::string shipped = dir / "shipped.env";
  {
    // The copy marks the next key as shipped.
    std::string text = readText(both);
    size_t at = text.find("ZUNOR_NEXT_RELEASE_KEY_SHIPPED=no\n");
    ASSERT_NE(at, std::string::npos);
    // 34 characters, "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=no" and its line end, become the same line
    // with yes.
    writeText(shipped, text.replace(at, 34, "ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes\n"));
  }

  const std::string previous = dir / "previous.json";  // build 12 under the current key
  ASSERT_EQ(run(signArgs(previous)).Status, 0);
  const std::string previousNext = dir / "previous-next.json";  // build 12 under the next key
  std::vector<std::string> underNext = signArgs(previousNext);
  // The key at position 2, the settings last.
  underNext.at(2) = key(nextDir);
  underNext.back() = shipped;
  ASSERT_EQ(run(underNext).Status, 0);
  const std::string stranger = dir / "stranger.json";  // build 12 under a key neither trusts
  ASSERT_EQ(run({"sign", "--key", key(suite->Encrypted), "--passphrase-file", suite->Passphrase, "--package",
                 suite->Package, "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out", stranger,
                 "--settings", settings(suite->Encrypted)})
                .Status,
            0);
  // The line naming the signing key's role and id, and the key whose updaters refuse it.
  auto signerLine = [&](const char* role, const std::string& id, const std::string& other) {
    return std::string("signed with: the ") + role + " key " + id +
           " of the settings; accepted by updaters built with ZUNOR_RELEASE_KEY_ID=" + id +
           " or ZUNOR_NEXT_RELEASE_KEY_ID=" + id + ", refused by those that trust key " + other + " and not " + id +
           "\n";
  };
  const std::string out = dir / "macos-update.json";
  // What verify prints when only the current key is trusted and the manifest names the next.
  const std::string refusedAlone =
      "zunor-release verify: rejected: unrecognized Zunor macOS update channel: key_id " + b +
      " is not the settings' key id " + a + "\n";
  struct signCase {
    const char* name;
    std::string key;
    std::string settings;
    std::vector<std::string> extra;
    std::string error;     // empty: signed
    std::string keyId;     // of the manifest signed
    std::string signedBy;  // the line that names the key, when signed
  };
  const std::string notAccepted = ": not a manifest the updater accepts with these settings: ";
  // The next key signs only when marked shipped or given --key-shipped. The --after guard takes a
  // manifest of either key, but not one of a key neither trusts.
  const signCase cases[] = {
      {"the current key, after a manifest of it", key(suite->Plain), both, {"--after", previous}, "", a,
       signerLine("current", a, b)},
      {"the next key, not marked as shipped", key(nextDir), both, {"--after", previous},
       "signing key " + key(nextDir) + " is the settings' next key " + b +
           ", which they do not mark as shipped (ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes): every updater that trusts "
           "only key " + a + " would refuse this release for good; once updaters that trust " + b +
           " run on the fleet, mark it so or give --key-shipped",
       "", ""},
      {"the next key with --key-shipped", key(nextDir), both, {"--after", previous, "--key-shipped"}, "", b,
       signerLine("next", b, a)},
      {"the next key, marked as shipped", key(nextDir), shipped, {"--after", previous}, "", b,
       signerLine("next", b, a)},
      {"the next key after a manifest of it", key(nextDir), shipped, {"--after", previousNext}, "", b,
       signerLine("next", b, a)},
      {"the current key after a manifest of the next", key(suite->Plain), shipped, {"--after", previousNext}, "",
       a, signerLine("current", a, b)},
      {"the next key with settings that do not trust it", key(nextDir), settings(suite->Plain), {},
       "signing key " + key(nextDir) + " (key id " + b + ") is not the release public key of the settings (key id " +
           a + ")",
       "", ""},
      {"a key neither trusts", key(suite->Encrypted), both, {"--passphrase-file", suite->Passphrase},
       "signing key " + key(suite->Encrypted) + " (key id " + keyIdOfHex(readSettingsFile(settings(suite->Encrypted))->PublicKeyHex) +
           ") is neither the release public key of the settings (key id " + a + ") nor their next key (key id " + b +
           ")",
       "", ""},
      {"after a manifest of a key neither trusts", key(nextDir), shipped, {"--after", stranger},
       "--after " + stranger + notAccepted + "unrecognized Zunor macOS update channel", "", ""},
      {"--key-shipped without a next key", key(suite->Plain), settings(suite->Plain), {"--key-shipped"},
       "--key-shipped is for signing with the settings' next key, and the settings name none", "", ""},
  };
  for (const signCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an output file.
    std::filesystem::remove(out);
    std::vector<std::string> args{"sign", "--key", c.key, "--package", suite->Package, "--version", "1.4.0",
                                  "--build", "13", "--url", kUrl, "--out", out, "--settings", c.settings};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    outcome o = run(args);
    expectNoSecrets(o);
    if (!c.error.empty()) {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    auto manifest = decodeManifest(readText(out));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->KeyID, c.keyId);
    const std::string summary = "accepted: build=13 version=1.4.0 size=524288 url=" + kUrl + "\npackage sha256: " +
                                sha256Hex(suite->PackageBody) + "\nkey id: " + c.keyId + "\nmanifest sha256: " +
                                sha256Hex(readText(out)) + "\n";
    std::string wanted = summary;
    wanted += c.signedBy;
    wanted += "wrote " + out + "\n";
    EXPECT_EQ(o.Stdout, wanted);
    // verify says the same, and an updater that trusts the current key
    // alone refuses a manifest of the next key by its id.
    outcome checked = run({"verify", "--manifest", out, "--settings", both});
    EXPECT_EQ(checked.Status, 0) << checked.Stderr;
    EXPECT_EQ(checked.Stdout, summary + c.signedBy);
    outcome json = run({"verify", "--manifest", out, "--settings", both, "--json"});
    // The JSON names the role of the key that signed.
    EXPECT_EQ(nlohmann::json::parse(json.Stdout)["signed_with"], c.keyId == b ? "next" : "current");
    // Settings that trust only the current key.
    outcome alone = run({"verify", "--manifest", out, "--settings", settings(suite->Plain)});
    if (c.keyId == b) {
      EXPECT_EQ(alone.Status, 1);
      EXPECT_EQ(alone.Stderr, refusedAlone);
    } else {
      EXPECT_EQ(alone.Status, 0) << alone.Stderr;
      EXPECT_EQ(alone.Stdout, summary);  // one trusted key: the summary's key id says it all
    }
  }
  // A manifest of a key neither trusts is refused, naming both trusted ids.
  outcome stranded = run({"verify", "--manifest", stranger, "--settings", both});
  EXPECT_EQ(stranded.Status, 1);
  EXPECT_EQ(stranded.Stderr, "zunor-release verify: rejected: unrecognized Zunor macOS update channel: key_id " +
                                 keyIdOfHex(readSettingsFile(settings(suite->Encrypted))->PublicKeyHex) +
                                 " is neither the settings' key id " + a + " nor their next key id " + b + "\n");

  // settings prints both keys again, as keygen --next wrote them.
  outcome again = run({"settings", "--host", kHost, "--key", key(suite->Plain), "--next-key",
                       nextDir + "/release-key.pub.pem"});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  EXPECT_EQ(again.Stdout, readText(both));
  // The current key given again as next is refused.
  outcome twice = run({"settings", "--host", kHost, "--key", key(suite->Plain), "--next-key",
                       suite->Plain + "/release-key.pub.pem"});
  EXPECT_EQ(twice.Status, 1);
  EXPECT_EQ(twice.Stderr, "zunor-release settings: --next-key: ZUNOR_NEXT_RELEASE_KEY_ID is ZUNOR_RELEASE_KEY_ID (" +
                              a + "): the next key needs an id of its own\n");

  // The key after the next one comes once the next key is shipped, and goes
  // with updaters that drop the oldest key.
  struct keygenCase {
    const char* name;
    std::string after;
    std::string host;
    std::string error;  // empty: made
  };
  // keygen --next requires the same host and a next key already shipped.
  const keygenCase keygens[] = {
      {"another host", both, "other.zunor.test",
       "--next " + both + " is for release host " + kHost + ", not other.zunor.test: a next key is for the same "
           "updaters"},
      {"a next key not yet shipped", both, kHost,
       "--next " + both + " names next key " + b + ", not marked as shipped (ZUNOR_NEXT_RELEASE_KEY_SHIPPED=yes): "
           "a key after it would go with updaters that drop key " + a + " before the fleet trusts " + b},
      {"a missing file", dir / "none.env", kHost,
       "open --next " + (dir / "none.env") + ": No such file or directory"},
      {"a shipped next key", shipped, kHost, ""},
  };
  for (const keygenCase& c : keygens) {
    SCOPED_TRACE(c.name);
    const std::string third = dir / "third";
    outcome o = run({"keygen", "--next", c.after, "--out", third, "--host", c.host, "--no-passphrase"});
    if (!c.error.empty()) {
      EXPECT_EQ(o.Status, 1);
      EXPECT_EQ(o.Stderr, "zunor-release keygen: " + c.error + "\n");
      EXPECT_FALSE(std::filesystem::exists(third));
      continue;
    }
    ASSERT_EQ(o.Status, 0) << o.Stderr;
    addSecretsOf(key(third), {passphraseOrigin::none, {}});
    auto after = readSettingsFile(settings(third));
    ASSERT_TRUE(after) << after.error().Text;
    const std::string thirdHex = publicModulusHex(third + "/release-key.pub.pem");
    // From the shipped next key's settings the new ones trust b as current and the third key as
    // next; a is dropped.
    EXPECT_EQ(*after, (releaseSettings{kHost, b, nextHex, keyIdOfHex(thirdHex), thirdHex}));
  }
}

// settings --key gives back the settings file keygen wrote, from the
// private key (encrypted or not) or the public key.
TEST_F(ZunorRelease, SettingsFromAKeyAreTheSettingsKeygenWrote) {
  struct settingsCase {
    const char* name;
    std::vector<std::string> args;
    std::string dir;
  };
  const settingsCase cases[] = {
      {"private key", {"--key", key(suite->Plain), "--no-passphrase"}, suite->Plain},
      {"public key", {"--key", suite->Encrypted + "/release-key.pub.pem"}, suite->Encrypted},
  };
  for (const settingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"settings", "--host", kHost};
    args.insert(args.end(), c.args.begin(), c.args.end());
    outcome o = run(args);
    EXPECT_EQ(o.Status, 0) << o.Stderr;
    EXPECT_EQ(o.Stdout, readText(settings(c.dir)));
    EXPECT_EQ(o.Stderr, "");
  }
  auto own = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(own);
  // --json prints the three settings as one object.
  outcome json = run({"settings", "--host", kHost, "--key", key(suite->Plain), "--json"});
  EXPECT_EQ(json.Stdout, "{\"host\":\"" + kHost + "\",\"key_id\":\"" + own->KeyID + "\",\"public_key_hex\":\"" +
                             own->PublicKeyHex + "\"}\n");
  // A key that cannot be read fails as it is; only a file that was read is
  // tried as a public key. A FIFO without a writer is refused, not waited on
  // (run kills a program that hangs).
  scopedTempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct refusalCase {
    const char* name;
    std::string key;
    std::string error;
  };
  // Only a file that was read is tried as a public key; a FIFO is refused without a read.
  const refusalCase refusals[] = {
      {"not a key", settings(suite->Plain),
       settings(suite->Plain) + " is neither a PEM private key nor a PEM public key"},
      {"a FIFO", dir / "fifo", "signing key " + (dir / "fifo") + " is not a regular file"},
      {"a missing file", dir / "none.pem", "open signing key " + (dir / "none.pem") + ": No such file or directory"},
  };
  for (const refusalCase& c : refusals) {
    SCOPED_TRACE(c.name);
    outcome o = run({"settings", "--host", kHost, "--key", c.key});
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release settings: " + c.error + "\n");
  }
}

// --json output is always one valid JSON object, also for a file name that
// is not UTF-8 (its stray bytes become U+FFFD) and for a failure, which is
// one object with the error, its kind and the exit status.
TEST_F(ZunorRelease, JsonOutputIsValidJsonAlsoForOddNamesAndFailures) {
  scopedTempDir dir;
  auto own = readSettingsFile(settings(suite->Plain));
  ASSERT_TRUE(own);
  // A file name holding a quote, a backslash, a newline, a tab, byte 0x01 and byte 0xff.
  const std::string odd = "m\"\\\n\t\x01\xff.json";
  const std::string oddShown = "m\\\"\\\\\\n\\t\\u0001\xef\xbf\xbd.json";
  const std::string replacement = "\xef\xbf\xbd";
  std::vector<std::string> args = signArgs(dir / odd);
  args.push_back("--json");
  outcome signedRun = run(args);
  ASSERT_EQ(signedRun.Status, 0) << signedRun.Stderr;
  EXPECT_EQ(signedRun.Stderr, "");
  const std::string fields = "{\"accepted\":true,\"build\":12,\"version\":\"1.4.0\",\"url\":\"" + kUrl +
                             "\",\"size\":524288,\"package_sha256\":\"" + sha256Hex(suite->PackageBody) +
                             "\",\"key_id\":\"" + own->KeyID + "\",\"manifest_sha256\":\"" +
                             sha256Hex(readText(dir / odd)) + "\"";
  EXPECT_EQ(signedRun.Stdout, fields + ",\"written\":\"" + dir.path() + "/" + oddShown + "\"}\n");
  // The output parses as JSON.
  EXPECT_TRUE(nlohmann::json::accept(signedRun.Stdout)) << signedRun.Stdout;

  struct failureCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string kind;
    std::string error;  // as on standard error, raw bytes and all
    std::string shown;  // as in the JSON string
  };
  // A missing package whose name holds a byte not valid in UTF-8.
  const std::string missing = dir / "\xfe.pkg";
  std::vector<std::string> signMissing = signArgs(dir / "out.json");
  signMissing.at(4) = missing;
  signMissing.push_back("--json");
  // The signed manifest with build 13, which fails its signature.
  writeText(dir / "tampered.json", [&] {
    std::string text = readText(dir / odd);
    text.replace(text.find("\"build\": 12"), 11, "\"build\": 13");
    return text;
  }());
  // Standard error shows the raw byte, the JSON the replacement character. A usage error is kind
  // "usage" with exit status 2.
  const failureCase cases[] = {
      {"sign: a package that is not there", signMissing, 1, "failed",
       "open --package " + missing + ": No such file or directory",
       "open --package " + dir.path() + "/" + replacement + ".pkg: No such file or directory"},
      {"verify: a rejection",
       {"verify", "--manifest", dir / "tampered.json", "--settings", settings(suite->Plain), "--json"}, 1,
       "rejected", "rejected: macOS release signature verification failed",
       "rejected: macOS release signature verification failed"},
      {"a usage error", {"verify", "--manifest", "m", "--json"}, 2, "usage",
       "missing --settings (or --host, --key-id and --public-key)",
       "missing --settings (or --host, --key-id and --public-key)"},
  };
  for (const failureCase& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, c.status);
    EXPECT_EQ(o.Stdout, "{\"error\":\"" + c.shown + "\",\"kind\":\"" + c.kind + "\",\"exit_status\":" +
                            std::to_string(c.status) + "}\n");
    EXPECT_TRUE(nlohmann::json::accept(o.Stdout)) << o.Stdout;
    // Standard error starts with the command's message.
    EXPECT_TRUE(o.Stderr.starts_with("zunor-release " + c.args.front() + ": " + c.error + "\n")) << o.Stderr;
  }
}

// A key on a SoftHSM2 token, made per test: keygen --pkcs11, sign and
// settings with a PKCS#11 URI. The PIN joins the texts no output may hold.
class ZunorReleaseToken : public ZunorRelease {
 protected:
  void SetUp() override {
    // The PIN files go into the token's folder. token_ is a member, built with the fixture before
    // SetUp runs.
    writeText(pinFile(), kPin + "\n");
    writeText(wrongPinFile(), "wrong-" + kPin + "\n");
    // secrets is shared by all tests, so the PIN is added only once.
    if (std::find(secrets().begin(), secrets().end(), kPin) == secrets().end()) secrets().push_back(kPin);
  }

  // A PIN no hex or base64 output can hold by chance.
  inline static const std::string kPin = "zunor-pin-8142";
  static constexpr const char* kUri = "pkcs11:token=release;object=zunor-release";

  std::string pinFile() const { return token_.dir() / "pin"; }
  std::string wrongPinFile() const { return token_.dir() / "wrong-pin"; }

  // keygen of the release key on the token, its files into dir.
  outcome keygenOnToken(const std::string& dir) const {
    // The URI plus an id for the new key on the token.
    return run({"keygen", "--pkcs11", std::string(kUri) + ";id=%01", "--pkcs11-module", testing::kSoftHsmModule,
                "--pin-file", pinFile(), "--host", kHost, "--out", dir});
  }

  // sign with the key on the token and the settings in dir, plus extra.
  static std::vector<std::string> tokenSignArgs(const std::string& out, const std::string& dir,
                                                const std::string& pin) {
    // Positions: the key at 2, the module at 4, the PIN file at 6.
    return {"sign", "--key", kUri, "--pkcs11-module", testing::kSoftHsmModule, "--pin-file", pin,
            "--package", suite->Package, "--version", "1.4.0", "--build", "12", "--url", kUrl, "--out", out,
            "--settings", settings(dir)};
  }

  testing::softToken token_{kPin};
};

TEST_F(ZunorReleaseToken, KeygenOnTheTokenThenSignAndTheUpdaterAccepts) {
  const std::string dir = token_.dir() / "keys";
  outcome made = keygenOnToken(dir);
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  EXPECT_EQ(made.Stderr, "");
  const std::string hex = publicModulusHex(dir + "/release-key.pub.pem");
  ASSERT_EQ(hex.size(), 768u);
  const std::string id = keyIdOfHex(hex);
  EXPECT_EQ(made.Stdout, "private key: " + std::string(kUri) +
                             ";id=%01 (on token \"release\": sensitive, not extractable)\n"
                             "public key: " + dir + "/release-key.pub.pem\n"
                             "settings: " + settings(dir) + "\n"
                             "key id: " + id + "\n"
                             "build the updater with:\n"
                             "-DZUNOR_RELEASE_HOST=" + kHost + " -DZUNOR_RELEASE_KEY_ID=" + id +
                             " -DZUNOR_RELEASE_PUBLIC_KEY_HEX=" + hex + "\n");
  // No private key file: the key stays on the token.
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"release-key.pub.pem", "release-settings.env"}));
  EXPECT_EQ(modeOf(dir), 0700u);
  auto read = readSettingsFile(settings(dir));
  ASSERT_TRUE(read) << read.error().Text;
  EXPECT_EQ(read->KeyID, id);
  EXPECT_EQ(read->PublicKeyHex, hex);

  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  outcome signedRun = run(tokenSignArgs(manifestPath, dir, pinFile()));
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stderr;
  EXPECT_EQ(signedRun.Stderr, "");
  EXPECT_EQ(signedRun.Stdout, reviewed(manifestPath, settings(dir)) + "wrote " + manifestPath + "\n");
  auto updaterKey = loadReleaseKey(*read);
  ASSERT_TRUE(updaterKey);
  auto manifest = decodeManifest(readText(manifestPath));
  ASSERT_TRUE(manifest) << manifest.error().Text;
  auto verdict = verifyManifest(*updaterKey, *manifest);
  EXPECT_TRUE(verdict) << verdict.error().Text;
  EXPECT_EQ(manifest->KeyID, id);

  // The settings again from the token, without a login: its public half.
  outcome again = run({"settings", "--key", kUri, "--pkcs11-module", testing::kSoftHsmModule, "--host", kHost});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  // Read from the token's public half without a PIN, the settings equal keygen's file.
  EXPECT_EQ(again.Stdout, readText(settings(dir)));

  // A second key of the same name is refused before anything is written.
  outcome second = keygenOnToken(token_.dir() / "second");
  EXPECT_EQ(second.Status, 1);
  EXPECT_EQ(second.Stdout, "");
  // A second keygen with the same URI is refused before anything is written.
  EXPECT_EQ(second.Stderr, "zunor-release keygen: token key " + std::string(kUri) +
                               ";id=%01: token \"release\" already holds an object that the URI names; "
                               "refusing to make a second key of that name\n");
  EXPECT_FALSE(std::filesystem::exists(token_.dir() / "second"));
}

// Every refusal of sign with a key on a token leaves the previous manifest
// as it was, and a wrong PIN is tried once.
TEST_F(ZunorReleaseToken, SignRefusalsWriteNothing) {
  const std::string dir = token_.dir() / "keys";
  ASSERT_EQ(keygenOnToken(dir).Status, 0);
  {
    pkeyPtr rsa2048(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(rsa2048);
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen((token_.dir() / "rsa2048.pem").c_str(), "w"),
                                                    std::fclose);
    ASSERT_TRUE(f);
    ASSERT_EQ(PEM_write_PrivateKey(f.get(), rsa2048.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  }
  addSecretsOf(token_.dir() / "rsa2048.pem", {passphraseOrigin::none, {}});
  // The RSA-2048 key imported to the token as object rsa-2048 with id 05.
  token_.importKey(token_.dir() / "rsa2048.pem", "rsa-2048", "05");

  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  writeText(manifestPath, "previous manifest\n");
  const std::string uri = kUri;
  const std::string signing = "signing key ";
  struct refusalCase {
    const char* name;
    std::string key;
    std::string module;
    std::string pin;
    std::string error;
  };
  // The wrong PIN is tried once, and the message warns that the token counts wrong PINs.
  const refusalCase cases[] = {
      {"wrong PIN", uri, testing::kSoftHsmModule, wrongPinFile(),
       signing + uri + ": wrong PIN for token \"release\"; the token counts wrong PINs, so check the PIN "
                       "before trying again"},
      {"no such key", "pkcs11:token=release;object=absent", testing::kSoftHsmModule, pinFile(),
       signing + "pkcs11:token=release;object=absent: no key on token \"release\" matches the URI"},
      {"no such token", "pkcs11:token=other;object=zunor-release", testing::kSoftHsmModule, pinFile(),
       signing + "pkcs11:token=other;object=zunor-release: no token in PKCS#11 module " +
           testing::kSoftHsmModule + " matches the URI (tokens present: \"release\")"},
      {"missing module", uri, "/nonexistent/libpkcs11.so", pinFile(),
       signing + uri + ": PKCS#11 module /nonexistent/libpkcs11.so: No such file or directory"},
      {"RSA-2048 on the token", "pkcs11:token=release;object=rsa-2048", testing::kSoftHsmModule, pinFile(),
       signing + "pkcs11:token=release;object=rsa-2048: the updater needs an RSA-3072 key with exponent "
                 "65537; this is RSA-2048 with exponent 65537"},
      {"missing PIN file", uri, testing::kSoftHsmModule, token_.dir() / "none",
       "--pin-file " + (token_.dir() / "none") + ": No such file or directory"},
  };
  for (const refusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = tokenSignArgs(manifestPath, dir, c.pin);
    args[2] = c.key;
    args[4] = c.module;
    outcome o = run(args);
    EXPECT_EQ(o.Status, 1);
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(o.Stderr, "zunor-release sign: " + c.error + "\n");
    EXPECT_EQ(readText(manifestPath), "previous manifest\n");
    EXPECT_EQ(filesIn(out.path()), std::set<std::string>{"macos-update.json"});
  }
  // The token still takes the right PIN.
  outcome good = run(tokenSignArgs(manifestPath, dir, pinFile()));
  // After one wrong PIN the token still signs with the right one.
  EXPECT_EQ(good.Status, 0) << good.Stderr;
}

// A key whose label reads like a PIN attribute is made and signs; an
// attribute the tool does not take is named.
TEST_F(ZunorReleaseToken, KeyUriIsJudgedByItsAttributes) {
  const std::string dir = token_.dir() / "keys";
  const std::string uri = "pkcs11:token=release;object=pin-value-key";
  outcome made = run({"keygen", "--pkcs11", uri + ";id=%02", "--pkcs11-module", testing::kSoftHsmModule,
                      "--pin-file", pinFile(), "--host", kHost, "--out", dir});
  ASSERT_EQ(made.Status, 0) << made.Stderr;
  EXPECT_EQ(made.Stderr, "");

  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  std::vector<std::string> args = tokenSignArgs(manifestPath, dir, pinFile());
  args[2] = uri;
  outcome signedRun = run(args);
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stderr;
  EXPECT_EQ(signedRun.Stderr, "");
  EXPECT_EQ(signedRun.Stdout, reviewed(manifestPath, settings(dir)) + "wrote " + manifestPath + "\n");

  // An attribute the tool does not know is refused, named in quotes.
  args[2] = uri + "?colour=red";
  outcome refused = run(args);
  EXPECT_EQ(refused.Status, 1);
  EXPECT_EQ(refused.Stdout, "");
  EXPECT_EQ(refused.Stderr, "zunor-release sign: signing key " + args[2] + ": invalid PKCS#11 URI " + args[2] +
                                ": it has the attribute \"colour\", which this tool does not know\n");
}

// A PIN in a key's URI is refused, and no message shows it: the URI is
// shown with the PIN's value masked, also where the URI does not parse.
TEST_F(ZunorReleaseToken, PinInTheKeyUriIsNeverShown) {
  const std::string dir = token_.dir() / "keys";
  ASSERT_EQ(keygenOnToken(dir).Status, 0);
  const std::string module = testing::kSoftHsmModule;
  const std::string noPin =
      "the PKCS#11 URI must not hold a PIN (pin-value or pin-source); it is asked for on the terminal or "
      "read from --pin-file";
  struct pinCase {
    const char* name;
    std::string uri;     // the key's URI, holding the secret
    std::string secret;  // what no output may hold
    std::string shown;   // the URI as messages show it
    std::string error;   // what follows "URI: " in the message
  };
  const std::string uri = kUri;
  // In each URI the value after a PIN attribute is masked with ***, recognized or not, and also
  // where the URI does not parse.
  const pinCase cases[] = {
      {"pin-value in the query", uri + "?pin-value=5081-query", "5081-query", uri + "?pin-value=***", noPin},
      {"pin-value in the path", "pkcs11:token=release;pin-value=5082-path;object=zunor-release", "5082-path",
       "pkcs11:token=release;pin-value=***;object=zunor-release", noPin},
      {"pin-value before the module's path", uri + "?pin-value=5083-amp&module-path=" + module, "5083-amp",
       uri + "?pin-value=***&module-path=" + module, noPin},
      {"a PIN holding '?' and ';'", uri + "?pin-value=5084?tail;5084-end", "tail;5084-end",
       uri + "?pin-value=***", noPin},
      {"percent-encoded name in the path", "pkcs11:token=release;pin%2Dvalue=5085-pct;object=zunor-release",
       "5085-pct", "pkcs11:token=release;pin%2Dvalue=***;object=zunor-release",
       "invalid PKCS#11 URI pkcs11:token=release;pin%2Dvalue=***;object=zunor-release: it has the attribute "
       "\"pin%2Dvalue\", which this tool does not know"},
      {"percent-encoded name in the query", uri + "?pin%2dvalue=5086-pct", "5086-pct",
       uri + "?pin%2dvalue=***",
       "invalid PKCS#11 URI " + uri + "?pin%2dvalue=***: Unexpected or internal system error"},
      {"upper-case name", uri + "?PIN-Value=5087-case", "5087-case", uri + "?PIN-Value=***",
       "invalid PKCS#11 URI " + uri + "?PIN-Value=***: Unexpected or internal system error"},
      {"an unparsable URI", "pkcs11:token=%zz;object=zunor-release?pin-value=5088-bad", "5088-bad",
       "pkcs11:token=%zz;object=zunor-release?pin-value=***",
       "invalid PKCS#11 URI pkcs11:token=%zz;object=zunor-release?pin-value=***: URI encoding invalid or "
       "corrupted"},
  };
  scopedTempDir out;
  const std::string manifestPath = out / "macos-update.json";
  for (const pinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> signArgs = tokenSignArgs(manifestPath, dir, pinFile());
    signArgs[2] = c.uri;
    struct command {
      std::vector<std::string> args;
      std::string named;  // how the command names the key
    };
    const command commands[] = {
        {signArgs, "sign: signing key "},
        {{"settings", "--key", c.uri, "--pkcs11-module", module, "--host", kHost}, "settings: key "},
        {{"keygen", "--pkcs11", c.uri, "--pkcs11-module", module, "--pin-file", pinFile(), "--host", kHost,
          "--out", token_.dir() / "second"},
         "keygen: token key "},
    };
    for (const command& k : commands) {
      SCOPED_TRACE(k.args.front());
      const std::string text = c.shown + ": " + c.error;
      // keygen has no --json case.
      const bool json = k.args.front() != "keygen";
      for (bool withJson : {false, true}) {
        if (withJson && !json) continue;
        SCOPED_TRACE(withJson ? "--json" : "lines");
        std::vector<std::string> args = k.args;
        if (withJson) args.emplace_back("--json");
        outcome o = run(args);
        EXPECT_EQ(o.Status, 1);
        EXPECT_EQ(o.Stderr, "zunor-release " + k.named + text + "\n");
        nlohmann::ordered_json failed;
        // The JSON error is the message without its command prefix, as "signing key " and the URI.
        // ordered_json keeps error, kind and exit_status in the tool's order.
        failed["error"] = k.named.substr(k.named.find(": ") + 2) + text;
        failed["kind"] = "failed";
        failed["exit_status"] = 1;
        EXPECT_EQ(o.Stdout, withJson ? failed.dump() + "\n" : "");
        // The PIN appears in neither stream.
        EXPECT_EQ(o.Stdout.find(c.secret), std::string::npos) << o.Stdout;
        EXPECT_EQ(o.Stderr.find(c.secret), std::string::npos) << o.Stderr;
      }
    }
    // rekey takes no key on a token, and says so without the URI.
    outcome rekeyed = run({"rekey", "--key", c.uri, "--passphrase-file", pinFile(), "--new-passphrase-file",
                           wrongPinFile()});
    // rekey refuses any token key as a usage error, without the URI.
    EXPECT_EQ(rekeyed.Status, 2);
    EXPECT_EQ(rekeyed.Stdout, "");
    EXPECT_TRUE(rekeyed.Stderr.starts_with("zunor-release rekey: --key is a key file: a key on a token "
                                           "(pkcs11:...) has no passphrase to change\n"))
        << rekeyed.Stderr;
    EXPECT_EQ(rekeyed.Stderr.find(c.secret), std::string::npos) << rekeyed.Stderr;
    EXPECT_FALSE(std::filesystem::exists(manifestPath));
    EXPECT_FALSE(std::filesystem::exists(token_.dir() / "second"));
  }
}

TEST_F(ZunorReleaseToken, TerminalPinIsNotEchoed) {
  const std::string dir = token_.dir() / "keys";
  ASSERT_EQ(keygenOnToken(dir).Status, 0);
  std::vector<std::string> args = tokenSignArgs(token_.dir() / "macos-update.json", dir, "");
  // Removes --pin-file and its value, at positions 5 and 6.
  args.erase(args.begin() + 5, args.begin() + 7);  // --pin-file
  const std::string prompt = "PIN for token \"release\": ";
  // The PIN is typed at its prompt and is not echoed.
  outcome signedRun = runOnTerminal(args, {{prompt, kPin}});
  EXPECT_EQ(signedRun.Status, 0) << signedRun.Stdout;
  EXPECT_TRUE(signedRun.Stdout.starts_with(prompt + "\r\naccepted: build=12")) << signedRun.Stdout;

  // Without a terminal and a PIN file the command says what to give.
  outcome noTerminal = run(args);
  // Without a PIN file or a terminal, the message says what to give.
  EXPECT_EQ(noTerminal.Status, 1);
  EXPECT_EQ(noTerminal.Stderr, "zunor-release sign: signing key " + std::string(kUri) +
                                   ": cannot ask for the PIN (give --pin-file instead): open /dev/tty: "
                                   "No such device or address\n");
}

TEST_F(ZunorReleaseToken, OptionsOfAKeyFileAndOfATokenKeyExcludeEachOther) {
  struct usageCase {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const usageCase cases[] = {
      {{"sign", "--key", key(suite->Plain), "--pin-file", pinFile(), "--package", "p", "--version", "1.4.0",
        "--build", "1", "--url", "u", "--out", "o", "--settings", "s"},
       "zunor-release sign: --pin-file is for a key on a token (pkcs11:...)\n"},
      {{"sign", "--key", kUri, "--passphrase-file", pinFile(), "--package", "p", "--version", "1.4.0",
        "--build", "1", "--url", "u", "--out", "o", "--settings", "s"},
       "zunor-release sign: --passphrase-file is for a key file; a key on a token takes --pin-file\n"},
      {{"keygen", "--pkcs11", kUri, "--host", kHost, "--no-passphrase"},
       "zunor-release keygen: --no-passphrase and --pkcs11 exclude each other\n"},
      {{"keygen", "--out", "k", "--host", kHost, "--pkcs11-module", testing::kSoftHsmModule},
       "zunor-release keygen: --pkcs11-module is for a key on a token (pkcs11:...)\n"},
      {{"settings", "--key", kUri, "--host", kHost, "--no-passphrase"},
       "zunor-release settings: --no-passphrase is for a key file; a key on a token takes --pin-file\n"},
  };
  for (const usageCase& c : cases) {
    SCOPED_TRACE(c.firstLine);
    outcome o = run(c.args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stdout, "");
    // Only the first line is compared; the usage follows it.
    EXPECT_TRUE(o.Stderr.starts_with(c.firstLine)) << o.Stderr;
  }
}

}  // namespace
}  // namespace zunor::release
