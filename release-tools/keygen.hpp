// keygen: a new release key, stored as three files in one directory.
#pragma once

#include <string>

#include "error.hpp"
#include "manifest.hpp"
#include "passphrase.hpp"

namespace zunor::release {

// The names of the files keygen writes into its directory.
inline constexpr const char* kPrivateKeyFile = "release-key.pem";
inline constexpr const char* kPublicKeyFile = "release-key.pub.pem";
inline constexpr const char* kSettingsFile = "release-settings.env";

struct keygenOptions {
  std::string OutDir;  // may be empty for a key on a token: nothing is written
  std::string Host;
  passphraseSource Passphrase;
  std::string TokenURI;      // a PKCS#11 URI: make the key pair on that token instead
  std::string Pkcs11Module;  // the token's module (or the URI's module-path)
  std::string PinFile;       // the token's PIN file; empty: asked on the terminal
  // The settings file of the updaters now: the new key is made as their
  // next key (see settingsBeforeNextKey), and the settings written name
  // both. Empty: a key of its own.
  // The braces let callers leave it out without a missing-initializer warning.
  std::string NextAfter{};  // NOLINT(readability-redundant-member-init)
};

struct keygenReport {
  std::string TokenLabel;  // for a key on a token; it has no private key file
  std::string PrivateKeyPath;
  std::string PublicKeyPath;
  std::string SettingsPath;
  bool Encrypted = false;
  releaseSettings Settings;
};

// Makes an RSA-3072 key with exponent 65537 and writes, into OutDir (made
// with exactly mode 0700 if it does not exist; an existing one must be this
// user's and writable by nobody else): the private key as PKCS#8 PEM with
// mode 0600, encrypted unless the passphrase origin is none; the public key
// as PEM; and the settings file with Host, the key id and the modulus. All
// of this is checked before the passphrase is asked for. It refuses to run
// when any of the three files exists. The files are written into a private
// staging folder that becomes OutDir by one rename, or, for an existing
// OutDir, is linked into it with the ending signals held; so either all
// three files are in place or none is.
//
// With TokenURI, the key pair is made on the token instead (sensitive, not
// extractable, labelled as the URI names it; see tokenKey::generateKeyPair),
// after the PIN, and only the public key and the settings file are written,
// when OutDir is given, under the same rules.
//
// With NextAfter, that settings file is judged first, with the host; the
// report's and the settings file's settings are those of updaters that
// trust both keys, the new one as the next key (not yet marked as shipped).
result<keygenReport> keygen(const keygenOptions& options);

}  // namespace zunor::release
