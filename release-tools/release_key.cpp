// The release key pair on the signing side. OpenSSL holds the private key;
// this file only ever hands out its public modulus, its key id and
// signatures made with it.
#include "release_key.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace zunor::release {
namespace {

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
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
}

result<bnPtr> rsaParameter(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    ERR_clear_error();
    return fail(std::string("the key has no RSA parameter ") + name);
  }
  return bnPtr(raw);
}

// What the passphrase callback of the PEM reader needs: where the passphrase
// comes from, and what happened when it was asked for.
struct passphraseRequest {
  const passphraseSource* Source = nullptr;
  bool Asked = false;  // the key is encrypted
  std::optional<secretText> Text;
  std::optional<error> Failure;
};

int passphraseCallback(char* buffer, int size, int /*writing*/, void* userData) {
  auto* request = static_cast<passphraseRequest*>(userData);
  if (!request->Asked) {
    request->Asked = true;
    if (request->Source->Origin == passphraseOrigin::none) return -1;
    auto text = obtainPassphrase(*request->Source, passphrasePurpose::existingKey);
    if (!text) {
      request->Failure = text.error();
      return -1;
    }
    request->Text = std::move(*text);
  }
  if (!request->Text || request->Text->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer, request->Text->view().data(), request->Text->size());
  return static_cast<int>(request->Text->size());
}

}  // namespace

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string keyIdOfModulus(std::span<const unsigned char> modulus) {
  size_t skip = 0;
  while (skip < modulus.size() && modulus[skip] == 0) ++skip;
  modulus = modulus.subspan(skip);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(modulus.data(), modulus.size(), digest);
  return lowerHex(std::span<const unsigned char>(digest, 8));
}

result<std::vector<unsigned char>> modulusOf(EVP_PKEY* key) {
  auto n = rsaParameter(key, OSSL_PKEY_PARAM_RSA_N);
  if (!n) return std::unexpected(n.error());
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n->get())));
  BN_bn2bin(n->get(), bytes.data());
  return bytes;
}

result<pkeyPtr> generateReleaseKey() {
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
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    const char* type = EVP_PKEY_get0_type_name(key);
    return fail(want + "; this is " + (type != nullptr ? type : "another kind of") + " key");
  }
  auto e = rsaParameter(key, OSSL_PKEY_PARAM_RSA_E);
  if (!e) return std::unexpected(e.error());
  int bits = EVP_PKEY_get_bits(key);
  bool exponentOk = BN_is_word(e->get(), kReleaseKeyExponent) == 1;
  if (bits == kReleaseKeyBits && exponentOk) return {};
  std::unique_ptr<char, void (*)(char*)> exponent(BN_bn2dec(e->get()),
                                                  [](char* p) { OPENSSL_free(p); });
  return fail(want + "; this is RSA-" + std::to_string(bits) + " with exponent " +
              (exponent ? exponent.get() : "?"));
}

result<void> writePrivateKeyPem(int fd, EVP_PKEY* key, const secretText* passphrase) {
  bioPtr bio(BIO_new_fd(fd, BIO_NOCLOSE));
  if (!bio) return fail("write the private key: " + openSslReason());
  const EVP_CIPHER* cipher = passphrase != nullptr ? EVP_aes_256_cbc() : nullptr;
  const char* text = passphrase != nullptr ? passphrase->view().data() : nullptr;
  int length = passphrase != nullptr ? static_cast<int>(passphrase->size()) : 0;
  errno = 0;
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, text, length, nullptr, nullptr) != 1 ||
      BIO_flush(bio.get()) != 1) {
    int saved = errno;
    if (saved != 0) {
      ERR_clear_error();
      return systemError("write the private key", saved);
    }
    return fail("write the private key: " + openSslReason());
  }
  return {};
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

result<pkeyPtr> readPrivateKeyPem(const std::string& path, const passphraseSource& source) {
  bioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    int saved = errno;
    ERR_clear_error();
    return systemError("open signing key " + path, saved);
  }
  passphraseRequest request;
  request.Source = &source;
  pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &request));
  if (key) {
    ERR_clear_error();
    return key;
  }
  ERR_clear_error();
  if (request.Failure) return wrap("signing key " + path, *request.Failure);
  if (request.Asked && source.Origin == passphraseOrigin::none) {
    return fail("signing key " + path + " is encrypted, and --no-passphrase was given");
  }
  if (request.Asked) return fail("wrong passphrase for signing key " + path);
  return fail("signing key " + path + " is not a PEM private key");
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
  if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) {
    return fail("sign the manifest: " + openSslReason());
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, data.size()) != 1) {
    return fail("sign the manifest: " + openSslReason());
  }
  signature.resize(length);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), signature.data(),
                                static_cast<int>(length));
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace zunor::release
