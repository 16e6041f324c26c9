#include "settings_command.hpp"

#include <optional>
#include <vector>

#include "release_key.hpp"
#include "settings_file.hpp"
#include "token_key.hpp"

namespace zunor::release {

namespace {

// A key on a token has no passphrase: Encrypted is false.
result<keyFileModulus> modulusOfKey(const std::string& keyPath, const settingsCommandOptions& options,
                                    const passphraseSource& passphrase) {
  if (!isTokenKeyURI(keyPath)) return releaseModulusOfKeyFile(keyPath, passphrase);
  auto token = tokenKey::open({keyPath, options.Pkcs11Module}, tokenAccess::readOnly);
  if (!token) return wrap("key " + shownKeyURI(keyPath), token.error());
  auto read = token->releaseModulus(pinFrom(options.PinFile));
  if (!read) return wrap("key " + shownKeyURI(keyPath), read.error());
  return keyFileModulus{std::move(*read), false};
}

}  // namespace

result<settingsReport> settingsOfKey(const settingsCommandOptions& options) {
  if (auto h = checkReleaseHost(options.Host); !h) return std::unexpected(h.error());
  std::optional<std::vector<unsigned char>> next;
  if (!options.NextKeyPath.empty()) {
    // The next key's public half is all it takes; its passphrase is never
    // asked for.
    auto read = modulusOfKey(options.NextKeyPath, options, {passphraseOrigin::none, {}});
    if (!read) return wrap("--next-key (its public key, release-key.pub.pem, needs no passphrase)", read.error());
    next = std::move(read->Modulus);
  }
  auto key = modulusOfKey(options.KeyPath, options, options.Passphrase);
  if (!key) return std::unexpected(key.error());
  // A passphrase file is read only for an encrypted private key.
  settingsReport report{{options.Host, keyIdOfModulus(key->Modulus), lowerHex(key->Modulus)},
                        !key->Encrypted && options.Passphrase.Origin == passphraseOrigin::file};
  if (!next) return report;
  report.Settings.NextKeyID = keyIdOfModulus(*next);
  report.Settings.NextPublicKeyHex = lowerHex(*next);
  if (auto n = checkNextKey(report.Settings, true, true); !n) return wrap("--next-key", n.error());
  return report;
}

}  // namespace zunor::release
