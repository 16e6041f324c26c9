// Reading the passphrase of a release key. Every byte of it goes straight
// into a secretText, which wipes itself; nothing of it is ever printed.
#include "passphrase.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "unique_fd.hpp"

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

// Reads one line from fd into out, byte by byte so that nothing past the
// line end is read. Returns false when the line is too long.
result<bool> readLine(int fd, secretText& out, const std::string& what) {
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read " + what, errno);
    if (n == 0 || c == '\n') break;
    bool kept = out.push(c);
    OPENSSL_cleanse(&c, 1);
    if (!kept) return false;
  }
  out.dropTrailing('\r');
  return true;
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

result<void> writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write /dev/tty", errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

result<secretText> promptOnce(int tty, std::string_view prompt) {
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) return systemError("tcgetattr /dev/tty", errno);
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo goes off before the prompt appears: whatever is typed after the
  // prompt is then neither shown nor flushed away with earlier input.
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) return systemError("tcsetattr /dev/tty", errno);
  echoOff restore(tty, saved);
  if (auto w = writeAll(tty, prompt); !w) return std::unexpected(w.error());
  secretText text;
  auto line = readLine(tty, text, "/dev/tty");
  if (!line) return std::unexpected(line.error());
  if (!*line) {
    return fail("the passphrase is longer than " + std::to_string(kMaxPassphraseLength) + " bytes");
  }
  return text;
}

}  // namespace

result<secretText> readPassphraseFile(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return systemError("open passphrase file " + path, errno);
  secretText text;
  auto line = readLine(fd.get(), text, "passphrase file " + path);
  if (!line) return std::unexpected(line.error());
  if (!*line) {
    return fail("the first line of passphrase file " + path + " is longer than " +
                std::to_string(kMaxPassphraseLength) + " bytes");
  }
  if (text.empty()) return fail("the first line of passphrase file " + path + " is empty");
  return text;
}

result<secretText> askPassphrase(passphrasePurpose purpose) {
  uniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) {
    return systemError("cannot ask for the passphrase (give --passphrase-file instead): open /dev/tty",
                       errno);
  }
  bool isNew = purpose == passphrasePurpose::newKey;
  auto first = promptOnce(tty.get(), isNew ? "New passphrase for the release key: "
                                           : "Passphrase for the release key: ");
  if (!first) return first;
  if (first->empty()) {
    return fail(isNew ? "empty passphrase (use --no-passphrase for a key without one)"
                      : "empty passphrase");
  }
  if (!isNew) return first;
  auto second = promptOnce(tty.get(), "Repeat the passphrase: ");
  if (!second) return second;
  if (first->view() != second->view()) return fail("the two passphrases differ");
  return first;
}

result<secretText> obtainPassphrase(const passphraseSource& source, passphrasePurpose purpose) {
  if (source.Origin == passphraseOrigin::file) return readPassphraseFile(source.Path);
  return askPassphrase(purpose);
}

}  // namespace zunor::release
