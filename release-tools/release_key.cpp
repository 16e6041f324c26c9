// The release key pair on the signing side. OpenSSL holds the private key;
// this file only ever hands out its public modulus, its key id and
// signatures made with it.
#include "release_key.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "file_io.hpp"

namespace zunor::release {
namespace {

// Each deleter frees its OpenSSL object with the matching call, so every early return releases
// what was made.
struct bnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using bnPtr = std::unique_ptr<BIGNUM, bnDeleter>;
struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioDeleter>;
struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The OpenSSL error queue's oldest reason, for messages about OpenSSL calls;
// the queue is emptied so that it does not leak into a later message.
std::string openSslReason() {
  // ERR_get_error pops the oldest entry, or returns 0 on an empty queue; the rest is dropped.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  // A code with no registered reason text yields null, so its number is shown.
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
}

result<bnPtr> rsaParameter(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // On success the caller owns the BIGNUM, hence the wrapper; a failure clears the queue because
  // the message names the parameter.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    ERR_clear_error();
    return fail(std::string("the key has no RSA parameter ") + name);
  }
  return bnPtr(raw);
}

// Hands the PEM reader the passphrase, or none: then an encrypted key fails.
int passphraseCallback(char* buffer, int size, int /*writing*/, void* userData) {
  const auto* passphrase = static_cast<const secretText*>(userData);
  // Returning -1 fails the read: with no passphrase an encrypted key is refused rather than
  // prompted for, and one longer than OpenSSL's buffer is refused rather than cut to a different
  // passphrase.
  if (passphrase == nullptr || passphrase->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

// Far more than any RSA-3072 private key PEM needs.
constexpr size_t kMaxKeyFileSize = static_cast<size_t>(64) * 1024;

struct x509SigDeleter {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
struct p8InfoDeleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct algorDeleter {
  void operator()(X509_ALGOR* a) const { X509_ALGOR_free(a); }
};

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return lowerHex(digest);
}

// {0x00, 0x00, 0x01, 0x02} becomes {0x01, 0x02}; all zeros become an empty vector.
std::vector<unsigned char> withoutLeadingZeros(std::vector<unsigned char> bytes) {
  auto first = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
  bytes.erase(bytes.begin(), first);
  return bytes;
}

// A 385-byte modulus padded with one zero byte skips that byte and hashes the same 384 bytes as
// its unpadded form, so both share an id.
std::string keyIdOfModulus(std::span<const unsigned char> modulus) {
  size_t skip = 0;
  while (skip < modulus.size() && modulus[skip] == 0) ++skip;
  modulus = modulus.subspan(skip);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(modulus.data(), modulus.size(), digest);
  // The first 8 of the 32 digest bytes make the 16-character key id.
  return lowerHex(std::span<const unsigned char>(digest, 8));
}

result<std::vector<unsigned char>> modulusOf(EVP_PKEY* key) {
  auto n = rsaParameter(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n) return std::unexpected(n.error());
  // BN_num_bytes is the minimal length, so there is no leading zero: a 3072-bit modulus fills 384
  // bytes.
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n->get())));
  BN_bn2bin(n->get(), bytes.data());
  return bytes;
}

result<pkeyPtr> generateReleaseKey() {
  // For RSA the bit count is read as a size_t variadic argument, hence the cast.
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kReleaseKeyBits)));
  if (!key) return fail("generate an RSA-3072 key: " + openSslReason());
  // OpenSSL's default public exponent is 65537; the check makes sure of it.
  if (auto shape = checkReleaseKeyShape(key.get()); !shape) {
    return wrap("generate an RSA-3072 key", shape.error());
  }
  return key;
}

result<void> checkReleaseKeyShape(EVP_PKEY* key) {
  std::string want = "the updater needs an RSA-3072 key with exponent 65537";
  // Only plain RSA passes; an RSA-PSS key has its own base id and is refused.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return fail(want + "; this is " + (type != nullptr ? type : "another kind of") + " key");
  }
  auto e = rsaParameter(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return std::unexpected(e.error());
  int bits = EVP_PKEY_get_bits(key);
  // BN_is_word tests for exactly 65537 here, so exponent 3 or any other value fails.
  bool exponentOk = BN_is_word(e->get(), kReleaseKeyExponent) == 1;
  if (bits == kReleaseKeyBits && exponentOk) return {};
  // BN_bn2dec allocates the decimal text, freed by OPENSSL_free, or fails and shows "?". A
  // 2048-bit key with exponent 3 gives "this is RSA-2048 with exponent 3".
  std::unique_ptr<char, void (*)(char*)> exponent(BN_bn2dec(e->get()),
                                                  [](char* p) { OPENSSL_free(p); });
  return fail(want + "; this is RSA-" + std::to_string(bits) + " with exponent " +
              (exponent ? exponent.get() : "?"));
}

namespace {

// The private half as PKCS#8 PEM into bio; see writePrivateKeyPem.
result<void> writePkcs8(BIO* bio, EVP_PKEY* key, const secretText* passphrase) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, p8InfoDeleter> info(EVP_PKEY2PKCS8(key));
  if (!info) return fail("write the private key: " + openSslReason());
  std::unique_ptr<X509_SIG, x509SigDeleter> encrypted;
  if (passphrase != nullptr) {
    // A null salt asks for a random one of the default length.
    std::unique_ptr<X509_ALGOR, algorDeleter> pbe(
        PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, kScryptN, kScryptR, kScryptP));
    if (!pbe) return fail("encrypt the private key: " + openSslReason());
    // PKCS8_set0_pbe takes over pbe only when it succeeds, so pbe is released after that check; on
    // failure the unique_ptr still frees it.
    encrypted.reset(PKCS8_set0_pbe(passphrase->data(), static_cast<int>(passphrase->size()), info.get(),
                                   pbe.get()));
    if (!encrypted) return fail("encrypt the private key: " + openSslReason());
    [[maybe_unused]] X509_ALGOR* ownedByTheKey = pbe.release();
  }
  // errno is zeroed so that a nonzero value after the write or flush comes from the descriptor and
  // is reported as a system error rather than an OpenSSL reason.
  errno = 0;
  // These write the labels "ENCRYPTED PRIVATE KEY" and "PRIVATE KEY", both of which readKeyFile
  // takes as a private key.
  int written = encrypted ? PEM_write_bio_PKCS8(bio, encrypted.get())
                          : PEM_write_bio_PKCS8_PRIV_KEY_INFO(bio, info.get());
  if (written != 1 || BIO_flush(bio) != 1) {
    int saved = errno;
    if (saved != 0) {
      ERR_clear_error();
      return systemError("write the private key", saved);
    }
    return fail("write the private key: " + openSslReason());
  }
  return {};
}

}  // namespace

result<void> writePrivateKeyPem(int fd, EVP_PKEY* key, const secretText* passphrase) {
  // BIO_NOCLOSE leaves fd open when the BIO is freed; the caller keeps it.
  bioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) return fail("write the private key: " + openSslReason());
  return writePkcs8(bio.get(), key, passphrase);
}

result<std::string> encryptedPrivateKeyPem(EVP_PKEY* key, const secretText& passphrase) {
  bioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return fail("write the private key: " + openSslReason());
  if (auto w = writePkcs8(bio.get(), key, &passphrase); !w) return std::unexpected(w.error());
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied out before bio is
  // freed.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

result<void> writePublicKeyPem(int fd, EVP_PKEY* key) {
  bioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) return fail("write the public key: " + openSslReason());
  errno = 0;
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1 || BIO_flush(bio.get()) != 1) {
    int saved = errno;
    if (saved != 0) {
      ERR_clear_error();
      return systemError("write the public key", saved);
    }
    return fail("write the public key: " + openSslReason());
  }
  return {};
}

privateKeyFile::privateKeyFile(privateKeyFile&& other) noexcept
    : Path(std::move(other.Path)), Pem(std::move(other.Pem)), Encrypted(other.Encrypted) {
  // other is wiped after the move, so anything its moved-from Pem still holds is cleansed.
  other.wipe();
}

privateKeyFile& privateKeyFile::operator=(privateKeyFile&& other) noexcept {
  if (this != &other) {
    // Cleansed first, since assigning over Pem would otherwise free the old buffer with the key
    // bytes still in it.
    wipe();
    Path = std::move(other.Path);
    Pem = std::move(other.Pem);
    Encrypted = other.Encrypted;
    other.wipe();
  }
  return *this;
}

privateKeyFile::~privateKeyFile() { wipe(); }

void privateKeyFile::clear() { wipe(); }

void privateKeyFile::wipe() {
  // OPENSSL_cleanse overwrites the bytes so the compiler cannot drop it as a dead store; clear
  // then only zeroes the size.
  if (!Pem.empty()) OPENSSL_cleanse(Pem.data(), Pem.size());
  Pem.clear();
}

namespace {

// A key file's text, read once, and whether it is a PEM private key.
struct keyFileText {
  privateKeyFile File;
  bool PrivateKey = false;
};

// Reads the key file at path (a regular file; a longer one than
// kMaxKeyFileSize is cut there and is no private key) and tells from the
// label and headers of its first PEM block whether it holds a private key,
// and whether that is encrypted, without decrypting anything.
result<keyFileText> readKeyFile(const std::string& path) {
  auto file = openRegularFile(path, "signing key ");
  if (!file) return std::unexpected(file.error());
  keyFileText out;
  out.File.Path = path;
  std::string& pem = out.File.Pem;
  // Reserved at once, so that no reallocation leaves a copy of the key behind.
  pem.reserve(kMaxKeyFileSize + 1);
  // One byte past the limit tells a too-long file apart: a 70,000-byte file fills all 65,537
  // bytes, so length is cut to 65,536 and the text is returned with PrivateKey false, which
  // readPrivateKeyFile reports as no PEM private key.
  pem.resize(kMaxKeyFileSize + 1);
  size_t length = 0;
  // Short reads go on until the buffer is full or end of file; an interrupted read is retried.
  while (length < pem.size()) {
    ssize_t n = ::read(file->Fd.get(), pem.data() + length, pem.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read signing key " + path, errno);
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  bool tooLong = length > kMaxKeyFileSize;
  if (tooLong) length = kMaxKeyFileSize;
  // The unused tail, the extra byte of a too-long file among it, is cleansed before resize keeps
  // it in capacity.
  OPENSSL_cleanse(pem.data() + length, pem.size() - length);
  pem.resize(length);
  if (tooLong) return out;
  // BIO_new_mem_buf reads pem in place; a null bio simply counts as not read.
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long dataLength = 0;
  // Only the first PEM block is decoded; any failure leaves read false and the file no private
  // key.
  bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &dataLength) == 1;
  ERR_clear_error();
  std::string label = name != nullptr ? name : "";
  // A traditional "RSA PRIVATE KEY" block marks encryption in its Proc-Type header, not its label.
  bool procEncrypted = header != nullptr && std::strstr(header, "ENCRYPTED") != nullptr;
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded block may be an unencrypted key, so it is cleansed when freed.
  OPENSSL_clear_free(data, static_cast<size_t>(dataLength));
  out.PrivateKey =
      read && (label == "ENCRYPTED PRIVATE KEY" || label == "PRIVATE KEY" || label == "RSA PRIVATE KEY");
  // "ENCRYPTED PRIVATE KEY" is always encrypted; "PRIVATE KEY" and "RSA PRIVATE KEY" are encrypted
  // only when the header mentions ENCRYPTED.
  out.File.Encrypted = out.PrivateKey && (label == "ENCRYPTED PRIVATE KEY" || procEncrypted);
  return out;
}

}  // namespace

result<privateKeyFile> readPrivateKeyFile(const std::string& path) {
  auto text = readKeyFile(path);
  if (!text) return std::unexpected(text.error());
  if (!text->PrivateKey) return fail("signing key " + path + " is not a PEM private key");
  return std::move(text->File);
}

result<pkeyPtr> decryptPrivateKey(const privateKeyFile& file, const secretText* passphrase) {
  bioPtr bio(BIO_new_mem_buf(file.Pem.data(), static_cast<int>(file.Pem.size())));
  if (!bio) return fail("signing key " + file.Path + ": " + openSslReason());
  // Passing a callback keeps OpenSSL from prompting on the terminal itself; with a null passphrase
  // the callback fails, so an encrypted key is not read.
  pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback,
                                      const_cast<secretText*>(passphrase)));
  ERR_clear_error();
  if (key) return key;
  // The queue was cleared, so any failure of an encrypted key given a passphrase is reported as a
  // wrong passphrase.
  if (file.Encrypted && passphrase != nullptr) return fail("wrong passphrase for signing key " + file.Path);
  if (file.Encrypted) return fail("signing key " + file.Path + " is encrypted, and --no-passphrase was given");
  return fail("signing key " + file.Path + " is not a PEM private key");
}

result<pkeyPtr> decryptPrivateKey(const privateKeyFile& file, const passphraseSource& source) {
  std::optional<secretText> passphrase;
  // With origin none the encrypted key goes on with nullptr and fails with the --no-passphrase
  // message; an unencrypted key never asks.
  if (file.Encrypted && source.Origin != passphraseOrigin::none) {
    auto text = obtainPassphrase(source, passphrasePurpose::existingKey);
    if (!text) return wrap("signing key " + file.Path, text.error());
    passphrase = std::move(*text);
  }
  return decryptPrivateKey(file, passphrase ? &*passphrase : nullptr);
}

result<pkeyPtr> readPrivateKeyPem(const std::string& path, const passphraseSource& source) {
  auto file = readPrivateKeyFile(path);
  if (!file) return std::unexpected(file.error());
  return decryptPrivateKey(*file, source);
}

result<keyFileModulus> releaseModulusOfKeyFile(const std::string& path, const passphraseSource& source) {
  // Read once: a file that cannot be read (missing, a FIFO, a device) fails
  // here; only a readable one that holds no private key may be a public key.
  auto text = readKeyFile(path);
  if (!text) return std::unexpected(text.error());
  pkeyPtr key;
  if (text->PrivateKey) {
    auto opened = decryptPrivateKey(text->File, source);
    if (!opened) return std::unexpected(opened.error());
    key = std::move(*opened);
  } else {
    const std::string& pem = text->File.Pem;
    bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key.reset(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!key) return fail(path + " is neither a PEM private key nor a PEM public key");
  }
  if (auto shape = checkReleaseKeyShape(key.get()); !shape) return wrap("key " + path, shape.error());
  auto modulus = modulusOf(key.get());
  if (!modulus) return std::unexpected(modulus.error());
  // Encrypted can be true only for a private key, never for a public key file.
  return keyFileModulus{std::move(*modulus), text->PrivateKey && text->File.Encrypted};
}

result<std::string> signBase64(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return fail("sign the manifest: " + openSslReason());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t length = 0;
  // With no output buffer this only reports the largest signature size, 384 bytes for a 3072-bit
  // key.
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
    return fail("sign the manifest: " + openSslReason());
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, data.size()) != 1) {
    return fail("sign the manifest: " + openSslReason());
  }
  // The second call sets length to the bytes written, so the vector is trimmed before encoding.
  signature.resize(length);
  return encodeBase64(signature);
}

}  // namespace zunor::release
