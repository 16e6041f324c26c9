// The release key pair on the signing side: making one, storing its halves
// as PEM, reading the private half back, and signing the manifest message.
//
// The key id names a key by its public modulus: the first 8 bytes of
// SHA-256 over the big-endian modulus bytes (no leading zero bytes), written
// as 16 lower-case hexadecimal characters. The updater never derives it; it
// compares the manifest's key_id with the id it was built with.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "passphrase.hpp"

namespace zunor::release {

struct pkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyDeleter>;

// The only key shape the updater can use: RSA with a 3072-bit modulus and
// public exponent 65537.
inline constexpr int kReleaseKeyBits = 3072;
inline constexpr unsigned long kReleaseKeyExponent = 65537;

// The key id of a modulus given as big-endian bytes; leading zero bytes are
// skipped, so the id does not depend on how the modulus was padded.
std::string keyIdOfModulus(std::span<const unsigned char> modulus);

// The RSA modulus of key, big-endian, without leading zero bytes.
result<std::vector<unsigned char>> modulusOf(EVP_PKEY* key);

// Lower-case hexadecimal of bytes.
std::string lowerHex(std::span<const unsigned char> bytes);

// A new RSA-3072 key with exponent 65537.
result<pkeyPtr> generateReleaseKey();

// Refuses any key but RSA-3072 with exponent 65537, saying what it is.
result<void> checkReleaseKeyShape(EVP_PKEY* key);

// Writes the private half to fd as PKCS#8 PEM, encrypted with AES-256-CBC
// under passphrase (PBKDF2 key derivation) when one is given.
result<void> writePrivateKeyPem(int fd, EVP_PKEY* key, const secretText* passphrase);

// Writes the public half to fd as a PEM SubjectPublicKeyInfo.
result<void> writePublicKeyPem(int fd, EVP_PKEY* key);

// Reads the private key PEM at path. The passphrase is obtained from source
// only if the key is encrypted; a wrong one fails with
// "wrong passphrase for signing key PATH".
result<pkeyPtr> readPrivateKeyPem(const std::string& path, const passphraseSource& source);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of data by key, in standard
// padded base64.
result<std::string> signBase64(EVP_PKEY* key, std::string_view data);

}  // namespace zunor::release
