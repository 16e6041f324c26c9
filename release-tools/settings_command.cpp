#include "settings_command.hpp"

#include <vector>

#include "release_key.hpp"
#include "settings_file.hpp"
#include "token_key.hpp"

namespace zunor::release {

result<releaseSettings> settingsOfKey(const settingsCommandOptions& options) {
  if (auto h = checkReleaseHost(options.Host); !h) return std::unexpected(h.error());
  auto modulus = [&]() -> result<std::vector<unsigned char>> {
    if (!isTokenKeyURI(options.KeyPath)) return releaseModulusOfKeyFile(options.KeyPath, options.Passphrase);
    auto token = tokenKey::open({options.KeyPath, options.Pkcs11Module}, tokenAccess::readOnly);
    if (!token) return wrap("key " + shownKeyURI(options.KeyPath), token.error());
    auto read = token->releaseModulus(pinFrom(options.PinFile));
    if (!read) return wrap("key " + shownKeyURI(options.KeyPath), read.error());
    return read;
  }();
  if (!modulus) return std::unexpected(modulus.error());
  return releaseSettings{options.Host, keyIdOfModulus(*modulus), lowerHex(*modulus)};
}

}  // namespace zunor::release
