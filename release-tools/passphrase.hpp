// The passphrase that protects a release private key: where it comes from
// and the buffer that holds it. The buffer is allocated once at its full
// size, so the text is never copied by a reallocation, and it is wiped with
// OPENSSL_cleanse when its owner goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zunor::release {

// The longest passphrase accepted, in bytes.
inline constexpr size_t kMaxPassphraseLength = 1023;

class secretText {
 public:
  secretText();
  secretText(secretText&& other) noexcept;
  secretText& operator=(secretText&& other) noexcept;
  secretText(const secretText&) = delete;
  secretText& operator=(const secretText&) = delete;
  ~secretText();

  std::string_view view() const { return {data_.get(), size_}; }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends one byte; false once the buffer holds kMaxPassphraseLength.
  bool push(char c);
  // Drops a trailing byte equal to c, if there is one.
  void dropTrailing(char c);

 private:
  void wipe();

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// Where the passphrase of a key comes from.
enum class passphraseOrigin {
  none,      // --no-passphrase: the key is stored unencrypted
  file,      // --passphrase-file: the first line of a file
  terminal,  // asked on the controlling terminal, without echo
};

struct passphraseSource {
  passphraseOrigin Origin = passphraseOrigin::terminal;
  std::string Path;  // the file, for passphraseOrigin::file
};

// Whether the passphrase is chosen for a new key (asked twice on the
// terminal) or opens an existing one (asked once).
enum class passphrasePurpose { newKey, existingKey };

// The first line of the file at path, without its line end (LF or CR LF).
// Fails when the file cannot be read, or the line is empty or longer than
// kMaxPassphraseLength.
result<secretText> readPassphraseFile(const std::string& path);

// Asks for the passphrase on /dev/tty with echo turned off, and for a new key
// a second time to confirm it. Fails when there is no terminal, the two
// entries differ or the passphrase is empty. While echo is off, the signals
// that end or stop a program are caught: the terminal is restored first and
// the signal then takes its course (the process ends, or stops); after a
// stop, echo goes off again and the prompt is shown anew.
result<secretText> askPassphrase(passphrasePurpose purpose);

// The user PIN of a token: the first line of a file (as for a passphrase
// file), or asked for once on /dev/tty without echo, naming the token.
result<secretText> readPinFile(const std::string& path);
result<secretText> askPin(const std::string& tokenLabel);

// The fewest characters (not bytes: a letter outside ASCII counts once) a
// new passphrase may have.
inline constexpr size_t kMinNewPassphraseCharacters = 10;

// Judges a passphrase chosen for a key, not one that opens a key: refused
// when it has fewer than kMinNewPassphraseCharacters characters, or when it
// is the first line of a PEM file ("-----BEGIN ..."), which anyone who has
// that file, or any PEM file of its kind, can read. what names where it came
// from ("--new-passphrase-file FILE"; empty for the terminal); nothing of the
// passphrase is shown.
result<void> judgeNewPassphrase(const secretText& passphrase, const std::string& what);

// The passphrase from source; never called for passphraseOrigin::none.
result<secretText> obtainPassphrase(const passphraseSource& source,
                                    passphrasePurpose purpose);

}  // namespace zunor::release
