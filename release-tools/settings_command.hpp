// settings: the updater's three build settings of a key, again: for a lost
// settings file, or to audit what a build should contain.
#pragma once

#include <string>

#include "error.hpp"
#include "manifest.hpp"
#include "passphrase.hpp"

namespace zunor::release {

struct settingsCommandOptions {
  std::string KeyPath;  // a private key, a public key PEM, or a PKCS#11 URI of a key on a token
  std::string Host;
  passphraseSource Passphrase;  // for an encrypted private key
  std::string Pkcs11Module;     // for a key on a token
  std::string PinFile;          // for a key on a token that shows its public half only after a login
  // The next key the updater trusts beside KeyPath's: a public key PEM, an
  // unencrypted private key or a key on a token (the same module and PIN
  // file); empty: none.
  // The braces let callers leave it out without a missing-initializer warning.
  std::string NextKeyPath{};  // NOLINT(readability-redundant-member-init)
};

struct settingsReport {
  releaseSettings Settings;
  bool PassphraseFileUnused = false;  // --passphrase-file was given for a key that is not encrypted
};

// The host is judged first, then the key is read: a key file, whose
// passphrase is asked for only when it is an encrypted private key, or the
// key on a token, read without a login when the token shows its public half.
// Any key but RSA-3072 with exponent 65537 is refused. A next key is read
// before the key, its settings added, and refused as the build refuses it
// (the same key twice).
result<settingsReport> settingsOfKey(const settingsCommandOptions& options);

}  // namespace zunor::release
