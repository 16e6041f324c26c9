// The key's objects on the token: finding the one the URI names, reading
// its public modulus and having the token sign with its private half.
#include "token_key.hpp"

#include <openssl/sha.h>
#include <p11-kit/uri.h>

#include <array>
#include <optional>

#include "pkcs11_calls.hpp"

namespace zunor::release {

using pkcs11::callFailed;
using pkcs11::keyTypeName;
using pkcs11::quotedLabel;
using pkcs11::readAttribute;
using pkcs11::readScalar;

namespace {

// The DER prefix of the DigestInfo of a SHA-256 digest (RFC 8017, 9.2):
// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING(32) }.
constexpr std::array<unsigned char, 19> kSha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Refuses any key but RSA-3072 with exponent 65537, with the same words as
// for a key file: the public numbers go through checkReleaseKeyShape.
result<void> checkTokenKeyShape(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent) {
  // rsaPublicKey builds an OpenSSL key from the two big-endian numbers, so a token key is judged
  // by the same checkReleaseKeyShape as a key file.
  auto key = rsaPublicKey(modulus, exponent);
  if (!key) return std::unexpected(key.error());
  return checkReleaseKeyShape(key->get());
}

// The URI's attributes that name objects (object=, id=), without type=.
std::vector<CK_ATTRIBUTE> namingAttributes(P11KitUri* uri) {
  // Entries are copied into out by value; their pValue pointers still refer to memory held by uri.
  CK_ULONG count = 0;
  CK_ATTRIBUTE* attributes = p11_kit_uri_get_attributes(uri, &count);
  std::vector<CK_ATTRIBUTE> out;
  for (CK_ULONG i = 0; i < count; ++i) {
    // CKA_CLASS (type=) is dropped so that findObjects can set the class of each search itself.
    // For example, it can look for the private key even when the URI says type=public.
    if (attributes[i].type != CKA_CLASS) out.push_back(attributes[i]);
  }
  return out;
}

}  // namespace

result<std::vector<CK_OBJECT_HANDLE>> tokenKey::findObjects(std::optional<CK_OBJECT_CLASS> objectClass,
                                                            size_t limit) {
  CK_FUNCTION_LIST* f = module_.functions();
  // With neither object= nor id= in the URI, the template holds at most the class, so every object
  // of that class (or every object) matches.
  std::vector<CK_ATTRIBUTE> search = namingAttributes(uri_.get());
  CK_OBJECT_CLASS wanted = objectClass.value_or(0);
  // search holds a pointer to wanted, so wanted must stay alive until C_FindObjectsInit has read
  // the template.
  if (objectClass) search.push_back(CK_ATTRIBUTE{CKA_CLASS, &wanted, sizeof wanted});
  CK_RV rv = f->C_FindObjectsInit(session_.handle(), search.data(), static_cast<CK_ULONG>(search.size()));
  if (rv != CKR_OK) return callFailed("C_FindObjectsInit", rv);
  pkcs11::findOperation searching(f, session_.handle());
  std::vector<CK_OBJECT_HANDLE> found(limit);
  CK_ULONG count = 0;
  // A single C_FindObjects call with room for limit handles. findOne asks for 2, which is enough
  // to tell one match from several without listing them all.
  rv = f->C_FindObjects(session_.handle(), found.data(), static_cast<CK_ULONG>(limit), &count);
  if (rv != CKR_OK) return callFailed("C_FindObjects", rv);
  // count may be less than limit; found shrinks to the handles actually returned, and is empty
  // when none match.
  found.resize(count);
  return found;
}

result<std::optional<CK_OBJECT_HANDLE>> tokenKey::findOne(CK_OBJECT_CLASS objectClass, const char* what) {
  auto found = findObjects(objectClass, 2);
  if (!found) return wrap("token " + quotedLabel(tokenLabel_), found.error());
  if (found->size() > 1) {
    return fail("more than one " + std::string(what) + " on token " + quotedLabel(tokenLabel_) +
                " matches the URI; name one with object= or id=");
  }
  // No match is not an error here; the caller decides what follows. releaseModulus, for example,
  // falls back to a login or to the private half.
  if (found->empty()) return std::optional<CK_OBJECT_HANDLE>();
  return std::optional<CK_OBJECT_HANDLE>(found->front());
}

result<std::vector<unsigned char>> tokenKey::checkedModulus(CK_OBJECT_HANDLE key) {
  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();
  // A key type the token keeps hidden gives an empty optional. It is refused here, while
  // signBase64 lets it pass.
  auto typeRead = readScalar<CK_KEY_TYPE>(f, s, key, CKA_KEY_TYPE);
  if (!typeRead) return wrap("token " + quotedLabel(tokenLabel_), typeRead.error());
  const std::optional<CK_KEY_TYPE> type = *typeRead;
  const std::string want = "the updater needs an RSA-3072 key with exponent 65537";
  if (!type) return fail(want + "; the token does not say what type of key this is");
  if (*type != CKK_RSA) return fail(want + "; this is " + keyTypeName(*type));
  auto modulusRead = readAttribute(f, s, key, CKA_MODULUS);
  if (!modulusRead) return wrap("token " + quotedLabel(tokenLabel_), modulusRead.error());
  auto exponentRead = readAttribute(f, s, key, CKA_PUBLIC_EXPONENT);
  if (!exponentRead) return wrap("token " + quotedLabel(tokenLabel_), exponentRead.error());
  std::optional<std::vector<unsigned char>> modulus = std::move(*modulusRead);
  std::optional<std::vector<unsigned char>> exponent = std::move(*exponentRead);
  // If the token hides either number, there is nothing to check against the release shape.
  if (!modulus || !exponent) {
    return fail("token " + quotedLabel(tokenLabel_) + " does not show the public modulus and exponent of the key");
  }
  if (auto shape = checkTokenKeyShape(*modulus, *exponent); !shape) return std::unexpected(shape.error());
  // Leading zero bytes are stripped. A 3072-bit modulus shown as 385 bytes with a 0x00 prefix
  // comes back as 384 bytes and compares equal to one shown without the prefix.
  return withoutLeadingZeros(std::move(*modulus));
}

result<std::vector<unsigned char>> tokenKey::releaseModulus(const pinFn& pin) {
  // A modulus cached by an earlier call or by generateKeyPair skips every search and login.
  if (!publicModulus_.empty()) return publicModulus_;
  // Most tokens show the public half without a login; the PIN is asked for
  // only when the key cannot be found otherwise.
  auto found = findOne(CKO_PUBLIC_KEY, "public key");
  if (!found) return std::unexpected(found.error());
  // This runs only when not logged in yet. A login can make objects with CKA_PRIVATE set visible,
  // so the public search is repeated once after it.
  if (!*found && !loggedIn_) {
    if (auto l = logIn(pin); !l) return std::unexpected(l.error());
    found = findOne(CKO_PUBLIC_KEY, "public key");
    if (!found) return std::unexpected(found.error());
  }
  // A token may keep only the private half, which carries the public numbers.
  if (!*found) {
    // Some tokens store only the private key; its CKA_MODULUS and CKA_PUBLIC_EXPONENT then give
    // the public numbers.
    found = findOne(CKO_PRIVATE_KEY, "private key");
    if (!found) return std::unexpected(found.error());
  }
  const std::optional<CK_OBJECT_HANDLE> key = *found;
  if (!key) return fail("no key on token " + quotedLabel(tokenLabel_) + " matches the URI");
  auto modulus = checkedModulus(*key);
  if (!modulus) return std::unexpected(modulus.error());
  publicModulus_ = std::move(*modulus);
  return publicModulus_;
}

result<std::string> tokenKey::signBase64(std::string_view data, const pinFn& pin) {
  // releaseModulus runs first, so the modulus is known for the comparison and the signature buffer
  // below; it may already log in.
  auto modulus = releaseModulus(pin);
  if (!modulus) return std::unexpected(modulus.error());
  // This does nothing when releaseModulus already logged in; otherwise the private key needs the
  // login to be found.
  if (auto l = logIn(pin); !l) return std::unexpected(l.error());
  auto found = findOne(CKO_PRIVATE_KEY, "private key");
  if (!found) return std::unexpected(found.error());
  const std::optional<CK_OBJECT_HANDLE> privateHandle = *found;
  if (!privateHandle) return fail("no private key on token " + quotedLabel(tokenLabel_) + " matches the URI");
  CK_OBJECT_HANDLE privateKey = *privateHandle;
  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();

  // The private half must belong to the public half whose id the manifest
  // carries; the type check also keeps a stray EC key named alike away.
  auto typeRead = readScalar<CK_KEY_TYPE>(f, s, privateKey, CKA_KEY_TYPE);
  if (!typeRead) return wrap("token " + quotedLabel(tokenLabel_), typeRead.error());
  const std::optional<CK_KEY_TYPE> type = *typeRead;
  // A type the token does not show passes here, and the modulus comparison below decides instead.
  if (type && *type != CKK_RSA) {
    return fail("the updater needs an RSA-3072 key with exponent 65537; the private key is " +
                keyTypeName(*type));
  }
  auto modulusRead = readAttribute(f, s, privateKey, CKA_MODULUS);
  if (!modulusRead) return wrap("token " + quotedLabel(tokenLabel_), modulusRead.error());
  std::optional<std::vector<unsigned char>> privateModulus = std::move(*modulusRead);
  // Both sides are without leading zeros, so only different numbers fail. A private key that hides
  // its modulus skips this check.
  if (privateModulus && withoutLeadingZeros(std::move(*privateModulus)) != *modulus) {
    return fail("the private key and the public key the URI names on token " + quotedLabel(tokenLabel_) +
                " are not one key pair");
  }
  auto everyUseRead = readScalar<CK_BBOOL>(f, s, privateKey, CKA_ALWAYS_AUTHENTICATE);
  if (!everyUseRead) return wrap("token " + quotedLabel(tokenLabel_), everyUseRead.error());
  // A CKA_ALWAYS_AUTHENTICATE the token does not show counts as false.
  const bool everyUse = everyUseRead->value_or(CK_FALSE) == CK_TRUE;

  std::vector<unsigned char> input;
  CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // With sha256RsaPkcs, the token hashes the raw data itself.
  if (mechanism_ == signingMechanism::sha256RsaPkcs) {
    input.assign(data.begin(), data.end());
  } else {
    signing.mechanism = CKM_RSA_PKCS;
    // Otherwise the input is the 19-byte prefix followed by the 32-byte digest, 51 bytes in all.
    // CKM_RSA_PKCS pads and signs it, giving the same signature as the first mechanism.
    input.assign(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end());
    input.resize(input.size() + SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           input.data() + kSha256DigestInfoPrefix.size());
  }
  const std::string token = "token " + quotedLabel(tokenLabel_);
  CK_RV rv = f->C_SignInit(s, &signing, privateKey);
  if (rv != CKR_OK) return wrap(token, callFailed("C_SignInit", rv).error());
  // The context-specific login must come after C_SignInit and before C_Sign. With no kept PIN, as
  // for a protected authentication path, null and 0 are passed.
  if (everyUse) {
    auto* bytes = contextPin_ ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(contextPin_->view().data()))
                              : nullptr;
    CK_ULONG length = contextPin_ ? static_cast<CK_ULONG>(contextPin_->size()) : 0;
    rv = f->C_Login(s, CKU_CONTEXT_SPECIFIC, bytes, length);
    if (rv != CKR_OK) return wrap(token, callFailed("C_Login for the signature", rv).error());
  }
  // The kept PIN is dropped whether or not it was used, so it lives no longer than this one
  // signature.
  contextPin_.reset();
  // An RSA signature has exactly the modulus length, for example 384 bytes for a 3072-bit key.
  std::vector<unsigned char> signature(modulus->size());
  CK_ULONG length = static_cast<CK_ULONG>(signature.size());
  rv = f->C_Sign(s, input.data(), static_cast<CK_ULONG>(input.size()), signature.data(), &length);
  if (rv != CKR_OK) return wrap(token, callFailed("C_Sign", rv).error());
  // C_Sign updates length. Any length other than the modulus size is refused rather than encoded.
  if (length != signature.size()) {
    return fail(token + " made a signature of " + std::to_string(length) + " bytes; the key needs " +
                std::to_string(signature.size()));
  }
  return encodeBase64(signature);
}

}  // namespace zunor::release
