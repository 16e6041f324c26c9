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
  std::string OutDir;
  std::string Host;
  passphraseSource Passphrase;
};

struct keygenReport {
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
result<keygenReport> keygen(const keygenOptions& options);

}  // namespace zunor::release
