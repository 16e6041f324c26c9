// An RSA public key made from its numbers: the release key from the modulus
// the updater is built with, and a token's key from the modulus and
// exponent the token shows.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>

namespace zunor {

struct evpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using evpPkeyPtr = std::unique_ptr<EVP_PKEY, evpPkeyDeleter>;

// 65537, big-endian: the public exponent of every release key.
inline constexpr unsigned char kRsaExponent65537[] = {0x01, 0x00, 0x01};

// The RSA public key (modulus, exponent), both big-endian; null when
// OpenSSL does not take the numbers as a key.
evpPkeyPtr rsaPublicKeyOf(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent);

}  // namespace zunor
