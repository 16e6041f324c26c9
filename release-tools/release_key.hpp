// The release key pair on the signing side: making one, storing its halves
// as PEM, reading the private half back, and signing the manifest message.
//
// The key id names a key by its public modulus: the first 8 bytes of
// SHA-256 over the big-endian modulus bytes (no leading zero bytes), written
// as 16 lower-case hexadecimal characters. The updater never derives it; it
// compares the manifest's key_id with the id it was built with.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.hpp"
#include "error.hpp"
#include "passphrase.hpp"
#include "rsa_public_key.hpp"

namespace zunor::release {

using pkeyPtr = evpPkeyPtr;

// The only key shape the updater can use: RSA with a 3072-bit modulus and
// public exponent 65537.
inline constexpr int kReleaseKeyBits = 3072;
inline constexpr unsigned long kReleaseKeyExponent = 65537;

// The key id of a modulus given as big-endian bytes; leading zero bytes are
// skipped, so the id does not depend on how the modulus was padded.
std::string keyIdOfModulus(std::span<const unsigned char> modulus);

// bytes, a big-endian number, without its leading zero bytes.
std::vector<unsigned char> withoutLeadingZeros(std::vector<unsigned char> bytes);

// The RSA modulus of key, big-endian, without leading zero bytes.
result<std::vector<unsigned char>> modulusOf(EVP_PKEY* key);

// The updater's hexadecimal, as the tool's own name.
using zunor::lowerHex;

// Lower-case hexadecimal SHA-256 of data.
std::string sha256Hex(std::string_view data);

// A new RSA-3072 key with exponent 65537.
result<pkeyPtr> generateReleaseKey();

// Refuses any key but RSA-3072 with exponent 65537, saying what it is.
result<void> checkReleaseKeyShape(EVP_PKEY* key);

// The scrypt cost of a new key's encryption: N = 2^14 and r = 8 take 16 MiB
// (within the 32 MiB that OpenSSL, and so `openssl pkcs8`, allows when it
// reads the key), and p = 24 makes one guess cost about a second of CPU.
inline constexpr uint64_t kScryptN = 16384;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 24;

// Writes the private half to fd as PKCS#8 PEM, encrypted when a passphrase
// is given: PBES2 with scrypt (kScryptN, kScryptR, kScryptP, a random salt)
// and AES-256-CBC.
result<void> writePrivateKeyPem(int fd, EVP_PKEY* key, const secretText* passphrase);

// The private half as PKCS#8 PEM text, encrypted as writePrivateKeyPem does.
result<std::string> encryptedPrivateKeyPem(EVP_PKEY* key, const secretText& passphrase);

// The text of a private key file, read but not yet decrypted. The text is
// wiped when the owner goes away, since an unencrypted key is the key.
class privateKeyFile {
 public:
  privateKeyFile() = default;
  privateKeyFile(privateKeyFile&& other) noexcept;
  privateKeyFile& operator=(privateKeyFile&& other) noexcept;
  privateKeyFile(const privateKeyFile&) = delete;
  privateKeyFile& operator=(const privateKeyFile&) = delete;
  ~privateKeyFile();

  // Wipes the text now, once the key is decrypted.
  void clear();

  std::string Path;
  std::string Pem;
  bool Encrypted = false;

 private:
  void wipe();
};

// Reads the private key PEM at path (a regular file of at most 64 KiB) and
// tells whether it is encrypted, without decrypting anything; fails with
// "signing key PATH is not a PEM private key" for anything else.
result<privateKeyFile> readPrivateKeyFile(const std::string& path);

// The key in file, decrypted with passphrase when the file is encrypted;
// a wrong one fails with "wrong passphrase for signing key PATH".
result<pkeyPtr> decryptPrivateKey(const privateKeyFile& file, const secretText* passphrase);

// The key in file, with the passphrase from source asked for only if the
// file is encrypted (and source is not passphraseOrigin::none); a failure to
// get it is wrapped as "signing key PATH: ...".
result<pkeyPtr> decryptPrivateKey(const privateKeyFile& file, const passphraseSource& source);

// Writes the public half to fd as a PEM SubjectPublicKeyInfo.
result<void> writePublicKeyPem(int fd, EVP_PKEY* key);

// Reads the private key PEM at path: readPrivateKeyFile, then
// decryptPrivateKey with the passphrase from source.
result<pkeyPtr> readPrivateKeyPem(const std::string& path, const passphraseSource& source);

// The modulus of the release key in a key file, and whether the file is an
// encrypted private key (the only kind whose passphrase is read).
struct keyFileModulus {
  std::vector<unsigned char> Modulus;
  bool Encrypted = false;
};

// The modulus of the release key in the file at path: a private key (its
// passphrase from source when it is encrypted) or a public key PEM. Any key
// but RSA-3072 with exponent 65537 is refused.
result<keyFileModulus> releaseModulusOfKeyFile(const std::string& path, const passphraseSource& source);

// The RSASSA-PKCS1-v1_5 SHA-256 signature of data by key, in standard
// padded base64.
result<std::string> signBase64(EVP_PKEY* key, std::string_view data);

}  // namespace zunor::release
