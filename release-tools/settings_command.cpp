#include "settings_command.hpp"

#include <optional>
#include <vector>

#include "release_key.hpp"
#include "settings_file.hpp"
#include "token_key.hpp"

namespace zunor::release {

namespace {

result<std::vector<unsigned char>> modulusOfKey(const std::string& keyPath, const settingsCommandOptions& options,
                                                const passphraseSource& passphrase) {
  if (!isTokenKeyURI(keyPath)) return releaseModulusOfKeyFile(keyPath, passphrase);
  auto token = tokenKey::open({keyPath, options.Pkcs11Module}, tokenAccess::readOnly);
  if (!token) return wrap("key " + shownKeyURI(keyPath), token.error());
  auto read = token->releaseModulus(pinFrom(options.PinFile));
  if (!read) return wrap("key " + shownKeyURI(keyPath), read.error());
  return read;
}

}  // namespace

result<releaseSettings> settingsOfKey(const settingsCommandOptions& options) {
  if (auto h = checkReleaseHost(options.Host); !h) return std::unexpected(h.error());
  std::optional<std::vector<unsigned char>> next;
  if (!options.NextKeyPath.empty()) {
    // The next key's public half is all it takes; its passphrase is never
    // asked for.
    auto read = modulusOfKey(options.NextKeyPath, options, {passphraseOrigin::none, {}});
    if (!read) return wrap("--next-key (its public key, release-key.pub.pem, needs no passphrase)", read.error());
    next = std::move(*read);
  }
  auto modulus = modulusOfKey(options.KeyPath, options, options.Passphrase);
  if (!modulus) return std::unexpected(modulus.error());
  releaseSettings settings{options.Host, keyIdOfModulus(*modulus), lowerHex(*modulus)};
  if (!next) return settings;
  settings.NextKeyID = keyIdOfModulus(*next);
  settings.NextPublicKeyHex = lowerHex(*next);
  if (auto n = checkNextKey(settings, true, true); !n) return wrap("--next-key", n.error());
  return settings;
}

}  // namespace zunor::release
