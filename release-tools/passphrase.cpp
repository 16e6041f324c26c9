// Reading the passphrase of a release key. Every byte of it goes straight
// into a secretText, which wipes itself; nothing of it is ever printed.
#include "passphrase.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "signal_scope.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

namespace zunor::release {

secretText::secretText() : data_(new char[kMaxPassphraseLength]) {}

secretText::secretText(secretText&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

secretText& secretText::operator=(secretText&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

secretText::~secretText() { wipe(); }

void secretText::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), kMaxPassphraseLength);
  size_ = 0;
}

bool secretText::push(char c) {
  if (!data_ || size_ == kMaxPassphraseLength) return false;
  data_[size_++] = c;
  return true;
}

void secretText::dropTrailing(char c) {
  if (size_ > 0 && data_[size_ - 1] == c) {
    data_[--size_] = '\0';
  }
}

namespace {

// How a line ended.
enum class lineEnd { complete, tooLong, interrupted };

// Set by the prompt's signal handler; read by the prompt between reads.
volatile sig_atomic_t gPromptSignal = 0;

extern "C" void notePromptSignal(int signal) { gPromptSignal = signal; }

// Reads one line from fd into out, byte by byte so that nothing past the
// line end is read. With interruptible set, a signal noted by the prompt's
// handler ends the read.
result<lineEnd> readLine(int fd, secretText& out, const std::string& what, bool interruptible) {
  for (;;) {
    if (interruptible && gPromptSignal != 0) return lineEnd::interrupted;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read " + what, errno);
    if (n == 0 || c == '\n') break;
    bool kept = out.push(c);
    OPENSSL_cleanse(&c, 1);
    if (!kept) return lineEnd::tooLong;
  }
  out.dropTrailing('\r');
  return lineEnd::complete;
}

// The signals that would end or stop the process while echo is off. Each is
// caught for the time of one prompt, so that the terminal is put back before
// the signal takes its course; SIGCONT shows the prompt anew after a stop
// the process could not catch.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGPIPE,
                                  SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

// Catches the prompt signals, without resuming interrupted calls so that a
// blocked read returns; signals the process ignores stay ignored.
result<signalScope> catchPromptSignals() {
  gPromptSignal = 0;
  return signalScope::caught(kPromptSignals, {.Handler = &notePromptSignal,
                                              .Calls = interruptedCalls::fail,
                                              .Ignored = ignoredSignals::stayIgnored,
                                              .Others = whileHandling::othersArrive});
}

// Puts the terminal's settings back when the prompt ends, however it ends.
class echoOff {
 public:
  echoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  echoOff(const echoOff&) = delete;
  echoOff& operator=(const echoOff&) = delete;
  ~echoOff() { ::tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_;
  termios saved_;
};

// One showing of the prompt: echo off, the prompt, a line. A signal ends it
// early with the terminal restored.
result<lineEnd> promptOnce(int tty, std::string_view prompt, secretText& text) {
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) return systemError("tcgetattr /dev/tty", errno);
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt appears: whatever is typed after the
  // prompt is then neither shown nor flushed away with earlier input.
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
    if (errno == EINTR && gPromptSignal != 0) return lineEnd::interrupted;
    return systemError("tcsetattr /dev/tty", errno);
  }
  echoOff restore(tty, saved);
  // A signal the prompt catches ends the writing, as it ends the read.
  int64_t written = 0;
  if (auto w = writeAll(tty, prompt, "/dev/tty", written, [] { return gPromptSignal != 0; }); !w) {
    return std::unexpected(w.error());
  }
  return readLine(tty, text, "/dev/tty", true);
}

// Asks once, showing the prompt again after every stop and continue, and
// letting any other caught signal take its course once the terminal is back.
result<secretText> askOnce(int tty, std::string_view prompt, std::string_view what = "passphrase") {
  for (;;) {
    secretText text;
    int signal = 0;
    result<lineEnd> end = [&]() -> result<lineEnd> {
      auto catching = catchPromptSignals();
      if (!catching) return std::unexpected(catching.error());
      auto r = promptOnce(tty, prompt, text);
      signal = gPromptSignal;
      return r;
    }();
    if (!end) return std::unexpected(end.error());
    if (*end == lineEnd::tooLong) {
      return fail("the " + std::string(what) + " is longer than " + std::to_string(kMaxPassphraseLength) +
                  " bytes");
    }
    if (*end == lineEnd::complete) return text;
    // The terminal and the signal's own disposition are back: a signal that
    // ends the process ends it now, one that stops it stops it here, and on
    // continue the prompt is shown anew.
    text = secretText();
    if (signal != SIGCONT) (void)::raise(signal);
  }
}

// The first line of the file at path, or of standard input for "-"; what
// names the file in messages. A pipe is read as well as a file: a secret
// often comes from one.
result<secretText> readSecretFile(const std::string& path, const std::string& what) {
  bool standardInput = path == "-";
  std::string name = standardInput ? what + " - (standard input)" : what + " " + path;
  uniqueFd fd(standardInput ? ::fcntl(0, F_DUPFD_CLOEXEC, 3) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open " + name, errno);
  secretText text;
  auto line = readLine(fd.get(), text, name, false);
  if (!line) return std::unexpected(line.error());
  if (*line != lineEnd::complete) {
    return fail("the first line of " + name + " is longer than " + std::to_string(kMaxPassphraseLength) +
                " bytes");
  }
  if (text.empty()) return fail("the first line of " + name + " is empty");
  return text;
}

}  // namespace

result<secretText> readPassphraseFile(const std::string& path) { return readSecretFile(path, "passphrase file"); }

result<secretText> readPinFile(const std::string& path) { return readSecretFile(path, "PIN file"); }

result<secretText> askPin(const std::string& tokenLabel) {
  uniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    return systemError("cannot ask for the PIN (give --pin-file instead): open /dev/tty", errno);
  }
  auto pin = askOnce(tty.get(), "PIN for token \"" + tokenLabel + "\": ", "PIN");
  if (!pin) return pin;
  if (pin->empty()) return fail("empty PIN");
  return pin;
}

result<secretText> askPassphrase(passphrasePurpose purpose) {
  uniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    return systemError("cannot ask for the passphrase (give --passphrase-file instead): open /dev/tty",
                       errno);
  }
  bool isNew = purpose == passphrasePurpose::newKey;
  auto first = askOnce(tty.get(), isNew ? "New passphrase for the release key: "
                                        : "Passphrase for the release key: ");
  if (!first) return first;
  if (first->empty()) {
    return fail(isNew ? "empty passphrase (use --no-passphrase for a key without one)"
                      : "empty passphrase");
  }
  if (!isNew) return first;
  auto second = askOnce(tty.get(), "Repeat the passphrase: ");
  if (!second) return second;
  if (first->view() != second->view()) return fail("the two passphrases differ");
  return first;
}

result<void> judgeNewPassphrase(const secretText& passphrase, const std::string& what) {
  std::string_view text = passphrase.view();
  std::string where = what.empty() ? std::string() : what + ": ";
  if (text.starts_with("-----BEGIN ")) {
    return fail(where + "the new passphrase is the first line of a PEM file (-----BEGIN ...), which is no "
                       "secret; choose another");
  }
  size_t characters = 0;
  for (char c : text) {
    // Every byte but a UTF-8 continuation byte starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters < kMinNewPassphraseCharacters) {
    return fail(where + "the new passphrase has fewer than " + std::to_string(kMinNewPassphraseCharacters) +
                " characters; choose a longer one");
  }
  return {};
}

result<secretText> obtainPassphrase(const passphraseSource& source, passphrasePurpose purpose) {
  if (source.Origin == passphraseOrigin::file) return readPassphraseFile(source.Path);
  return askPassphrase(purpose);
}

}  // namespace zunor::release
