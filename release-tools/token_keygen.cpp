// A new release key pair made on the token, kept only when the token made
// it as asked.
#include "token_key.hpp"

#include <p11-kit/uri.h>

#include <optional>

#include "pkcs11_calls.hpp"

namespace zunor::release {

using pkcs11::callFailed;
using pkcs11::quotedLabel;
using pkcs11::readScalar;

namespace {

// Destroys a key pair just made unless the caller keeps it.
class newKeyPair {
 public:
  // Keeps the function list and session it was made with; both must outlive it, because the
  // destructor calls through them.
  newKeyPair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey)
      : f_(f), s_(s), public_(publicKey), private_(privateKey) {}
  // Not copyable, so exactly one object decides whether the pair is destroyed.
  newKeyPair(const newKeyPair&) = delete;
  newKeyPair& operator=(const newKeyPair&) = delete;
  // Unless keep() was called, this destroys the private half first and then the public half.
  // Failures are ignored, because a destructor cannot report them.
  ~newKeyPair() {
    if (kept_) return;
    (void)f_->C_DestroyObject(s_, private_);
    (void)f_->C_DestroyObject(s_, public_);
  }
  void keep() { kept_ = true; }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE s_;
  CK_OBJECT_HANDLE public_;
  CK_OBJECT_HANDLE private_;
  bool kept_ = false;
};

}  // namespace

result<std::vector<unsigned char>> tokenKey::generateKeyPair(const pinFn& pin) {
  // The URI's object= arrives here as CKA_LABEL. A missing or empty one is refused, since both new
  // halves take this label.
  CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri_.get(), CKA_LABEL);
  if (label == nullptr || label->ulValueLen == 0) {
    return fail("the PKCS#11 URI names no object: give the new key its label with object=");
  }
  CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(uri_.get(), CKA_ID);
  // The login comes before the search below, so that it also sees private objects; the new private
  // key will be one.
  if (auto l = logIn(pin); !l) return std::unexpected(l.error());
  // No signature follows in this call, so a PIN that logIn kept for per-use authentication is
  // dropped at once.
  contextPin_.reset();
  const std::string token = "token " + quotedLabel(tokenLabel_);
  // The search covers any class, with a limit of 1: a single object already named by this label
  // and id is enough to refuse.
  auto existing = findObjects(std::nullopt, 1);
  if (!existing) return wrap(token, existing.error());
  if (!existing->empty()) {
    return fail(token + " already holds an object that the URI names; refusing to make a second key of that name");
  }

  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();
  CK_MECHANISM_INFO info{};
  CK_RV rv = f->C_GetMechanismInfo(slot_, CKM_RSA_PKCS_KEY_PAIR_GEN, &info);
  // CKR_MECHANISM_INVALID means the token lacks RSA key pair generation, and it gets its own
  // message; other errors are wrapped as call failures.
  if (rv == CKR_MECHANISM_INVALID) return fail(token + " cannot make RSA key pairs");
  if (rv != CKR_OK) return wrap(token, callFailed("C_GetMechanismInfo", rv).error());
  const auto bits = static_cast<CK_ULONG>(kReleaseKeyBits);
  // For example, a token that reports 1024 to 2048 bits is refused here, before anything is made
  // on it.
  if (info.ulMinKeySize > bits || info.ulMaxKeySize < bits) {
    return fail(token + " makes RSA keys of " + std::to_string(info.ulMinKeySize) + " to " +
                std::to_string(info.ulMaxKeySize) + " bits, not " + std::to_string(bits));
  }

  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_ULONG modulusBits = bits;
  // The token only reads the templates.
  auto* exponent = const_cast<unsigned char*>(kReleaseKeyExponentBytes);
  // With CKA_PRIVATE false, releaseModulus can later find the public half without a login. Its
  // only enabled use is verify.
  std::vector<CK_ATTRIBUTE> publicTemplate = {
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &no, sizeof no},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_ENCRYPT, &no, sizeof no},
      {CKA_WRAP, &no, sizeof no},
      {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof kReleaseKeyExponentBytes},
      *label,
  };
  std::vector<CK_ATTRIBUTE> privateTemplate = {
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &no, sizeof no},
      {CKA_SIGN, &yes, sizeof yes},
      {CKA_DECRYPT, &no, sizeof no},
      {CKA_UNWRAP, &no, sizeof no},
      *label,
  };
  // id= is optional; without it, neither half gets a CKA_ID from here.
  if (id != nullptr) {
    publicTemplate.push_back(*id);
    privateTemplate.push_back(*id);
  }
  CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  rv = f->C_GenerateKeyPair(s, &generation, publicTemplate.data(), static_cast<CK_ULONG>(publicTemplate.size()),
                            privateTemplate.data(), static_cast<CK_ULONG>(privateTemplate.size()), &publicKey,
                            &privateKey);
  if (rv != CKR_OK) return wrap(token, callFailed("C_GenerateKeyPair", rv).error());
  // From here on, every early return destroys both new objects through this guard.
  newKeyPair made(f, s, publicKey, privateKey);

  // A token may quietly ignore parts of a template; the new key is kept
  // only when the private half really is sensitive and not extractable.
  auto sensitive = readScalar<CK_BBOOL>(f, s, privateKey, CKA_SENSITIVE);
  if (!sensitive) return wrap("token " + quotedLabel(tokenLabel_), sensitive.error());
  auto extractable = readScalar<CK_BBOOL>(f, s, privateKey, CKA_EXTRACTABLE);
  if (!extractable) return wrap("token " + quotedLabel(tokenLabel_), extractable.error());
  // readScalar gives an optional, and a value the token does not show is empty. An empty value
  // fails this test too, so the pair is destroyed.
  if (*sensitive != CK_TRUE || *extractable != CK_FALSE) {
    return fail(token + " did not make the new private key sensitive and not extractable; it was destroyed again");
  }
  // checkedModulus also proves that the token used the release size and exponent 65537 as the
  // template asked.
  auto modulus = checkedModulus(publicKey);
  if (!modulus) return wrap("the new key on " + token, modulus.error());
  // keep() comes only after every check. publicModulus_ is then filled, so a later releaseModulus
  // returns it without a search.
  made.keep();
  publicModulus_ = std::move(*modulus);
  return publicModulus_;
}

}  // namespace zunor::release
