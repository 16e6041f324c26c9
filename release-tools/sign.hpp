// sign: the manifest of one package, signed, and proved to pass the
// updater's own decoder and verification before it is written.
#pragma once

#include <string>

#include "error.hpp"
#include "file_io.hpp"
#include "manifest.hpp"
#include "passphrase.hpp"
#include "settings_file.hpp"

namespace zunor::release {

struct signOptions {
  std::string KeyPath;
  passphraseSource Passphrase;
  std::string PackagePath;
  std::string Version;
  std::string Build;  // as given on the command line
  std::string URL;
  std::string OutPath;
  settingsSource Settings;
};

// Reads the signing key (which must be RSA-3072 with exponent 65537 and the
// settings' public key), streams the package once for its size and SHA-256,
// builds the manifest with the settings' key id, signs its message, encodes
// it, and runs decodeManifest and verifyManifest on exactly those bytes with
// the key the updater is built with. Only a manifest that passes is written,
// atomically, to OutPath; on any failure nothing is written. A manifest the
// updater would reject fails with "the updater would reject this manifest: "
// and verifyManifest's message.
result<releaseManifest> sign(const signOptions& options, const progressFn& progress = nullptr);

}  // namespace zunor::release
