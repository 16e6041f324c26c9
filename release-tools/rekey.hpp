// rekey: a new passphrase for a release private key, and the current
// encryption for it, in place of the old file.
#pragma once

#include <string>

#include "error.hpp"
#include "passphrase.hpp"

namespace zunor::release {

struct rekeyOptions {
  std::string KeyPath;
  passphraseSource Current;  // origin none: the key is not encrypted now
  passphraseSource New;      // file or terminal (asked twice)
};

struct rekeyReport {
  bool WasEncrypted = false;
};

// Reads the key at KeyPath (a regular file, not a link, in a folder this
// user can write to), then the new passphrase when it comes from a file,
// (refused when it is the key file or its public key, or fails
// judgeNewPassphrase), then the current passphrase when the key is
// encrypted (not judged), decrypts the key,
// asks for the new passphrase when it comes from the terminal, and replaces
// the file atomically with the key encrypted under the new passphrase as
// keygen encrypts it, mode 0600. On any failure the old file is untouched.
result<rekeyReport> rekey(const rekeyOptions& options);

}  // namespace zunor::release
