// sign: the manifest of one package, signed, and proved to pass the
// updater's own decoder and verification before it is written.
#pragma once

#include <string>

#include "error.hpp"
#include "failure.hpp"
#include "file_io.hpp"
#include "http_client.hpp"
#include "manifest.hpp"
#include "passphrase.hpp"
#include "settings_file.hpp"

namespace zunor::release {

// Where the build that is already out comes from, for refusing a release
// that every updater would skip as already current.
enum class previousRelease {
  none,
  file,       // a previous manifest file (AfterPath)
  published,  // the manifest the release host serves now
};

struct signOptions {
  std::string KeyPath;  // a key file, or a PKCS#11 URI of a key on a token
  passphraseSource Passphrase;
  std::string Pkcs11Module;  // for a key on a token: the module (or the URI's module-path)
  std::string PinFile;       // for a key on a token: the PIN's file; empty: asked on the terminal
  std::string PackagePath;
  std::string Version;
  std::string Build;  // as given on the command line
  std::string URL;
  std::string OutPath;  // may be empty for a dry run
  settingsSource Settings;
  previousRelease After = previousRelease::none;
  std::string AfterPath;
  bool DryRun = false;  // check and sign, but write nothing
  // The settings' next key may sign although the settings do not mark it as
  // shipped to the fleet (--key-shipped).
  bool KeyShipped = false;
};

// What was signed: the manifest, the SHA-256 of its bytes, and whether they
// were written.
struct signReport {
  releaseManifest Manifest;
  std::string ManifestSHA256;
  bool Written = false;
  bool PassphraseFileUnused = false;  // --passphrase-file was given for a key that is not encrypted
  // Which trusted key signed and which updaters accept the manifest, when
  // the settings trust a next key (see trustedSignerLine); empty otherwise.
  std::string SignerLine;
  std::string SignerRole;  // "current" or "next", with SignerLine
};

// A key on a token is opened where a key file would be read (its module,
// token and key found, nothing asked), and the PIN is obtained where the
// passphrase would be; the token signs, and the private key never leaves it.
//
// Checks every input before the key is decrypted: the settings, the build,
// the output (its folder, and that it is none of the key, package, settings
// or passphrase files and nothing but a regular file), the key file's form, the package (a regular file within
// the updater's size bounds, hashed once and unchanged while it was read)
// and the previous release. Only then is the passphrase obtained and the key
// decrypted; it must be RSA-3072 with exponent 65537, the settings' public
// key and the settings' key id. The key signs the manifest's message and is
// dropped; the encoded manifest is judged as the updater judges it (at most
// its first 16,385 bytes, decodeManifest, verifyManifest with the updater's
// key), and only a manifest that passes is written, atomically, to OutPath.
// On any failure nothing is written. The output's folder must exist and be
// writable, and a package named "Zunor-macOS-Agent-vX.Y.Z.pkg" must be the
// one of Version; both are judged with the other inputs. When the settings
// trust a next key, the signing key may be that key instead; it signs under
// its own id only when the settings mark it as shipped or KeyShipped is set,
// and the previous release is judged with both keys. The write is done with
// the output's folder locked (folderLock, taken after the secret): under it
// the previous manifest file is read and judged again, the temporary files
// of earlier killed runs are removed, and the new manifest is renamed into
// place; a folder locked by another signing fails at once.
// A manifest the updater would reject
// fails with "the updater would reject this manifest: " and the updater's
// message. client is used only for previousRelease::published.
commandResult<signReport> sign(const signOptions& options, const progressFn& progress = nullptr,
                        httpClient* client = nullptr);

}  // namespace zunor::release
