// The release key in a hardware token or HSM, used through its PKCS#11
// module. The private key never leaves the token: this file finds it by a
// PKCS#11 URI (RFC 7512), logs in once with the user PIN, reads its public
// modulus, has the token sign the manifest message, and can make a new key
// pair on the token.
//
// p11-kit parses the URI and loads the module by path; the PKCS#11 calls
// themselves are made here, so that every login, search and template is the
// one written in these files and nothing is retried behind the caller's back:
//   token_key.cpp     the URI, the module and the search for its one token
//   token_login.cpp   the one login of a command
//   token_sign.cpp    the key's objects, its public modulus and signatures
//   token_keygen.cpp  a new key pair made on the token
// The owners of the module, session and login are in pkcs11_handles.*, the
// checked calls shared by these files in pkcs11_calls.*.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "passphrase.hpp"
#include "pkcs11_handles.hpp"
#include "release_key.hpp"

namespace zunor::release {

// True when text names a key on a token ("pkcs11:...") rather than a file.
bool isTokenKeyURI(std::string_view text);

// A key's URI as messages and reports show it: the value of every pin-value
// attribute (its name in any case, letters or %XX) replaced by "***", also in
// a URI that does not parse. In the path a value ends at ';' or '?', in the
// query (after the first '?') only at '&', as the URI parser reads it.
std::string shownKeyURI(std::string_view uri);

// The RSA public key (modulus, exponent), both big-endian, as OpenSSL holds
// it: for writing the public half of a token's key as PEM.
result<pkeyPtr> rsaPublicKey(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent);

// The exponent of every release key, big-endian.
inline constexpr const auto& kReleaseKeyExponentBytes = kRsaExponent65537;

struct tokenKeyOptions {
  std::string URI;         // pkcs11:token=...;object=...
  std::string ModulePath;  // --pkcs11-module; empty: the URI's module-path
};

// Gives the user PIN of the token with the given label. It is called at
// most once per tokenKey, and only when the token wants a PIN typed (not for
// a token with its own PIN pad).
using pinFn = std::function<result<secretText>(const std::string& tokenLabel)>;

// The PIN from the first line of pinFile, or, when pinFile is empty, asked
// for on the terminal.
pinFn pinFrom(const std::string& pinFile);

// The mechanism a token signs with: RSASSA-PKCS1-v1_5 with SHA-256 done on
// the token, or raw PKCS#1 v1.5 over the SHA-256 DigestInfo computed here,
// for tokens that offer only the second. Both give the same signature.
enum class signingMechanism { sha256RsaPkcs, rsaPkcsOverDigestInfo };

// The release key named by a PKCS#11 URI, on the one token the URI names.
class tokenKey {
 public:
  // Loads the module (ModulePath, or the URI's module-path), finds the one
  // initialized token that matches the URI and opens a session with it.
  // Nothing is asked for and the token is not logged in to yet.
  static result<tokenKey> open(const tokenKeyOptions& options, tokenAccess access);

  // The token's label, as the PIN prompt and messages name it.
  const std::string& tokenLabel() const { return tokenLabel_; }

  // The modulus of the key the URI names (big-endian, without leading zero
  // bytes), after checking that it is RSA-3072 with exponent 65537. It is
  // read from the public key object when the token shows one without a
  // login; otherwise the user is logged in (pin is asked) and the private
  // key object's own public attributes are read.
  result<std::vector<unsigned char>> releaseModulus(const pinFn& pin);

  // The RSASSA-PKCS1-v1_5 SHA-256 signature of data, made on the token by
  // exactly one private key that matches the URI, in padded base64. Logs in
  // first when that has not happened yet.
  result<std::string> signBase64(std::string_view data, const pinFn& pin);

  // The mechanism signBase64 uses (known after the session is open).
  signingMechanism mechanism() const { return mechanism_; }

  // Makes an RSA-3072 key pair with exponent 65537 on the token: both halves
  // stored on the token (CKA_TOKEN), the private half sensitive and not
  // extractable, labelled with the URI's object and id. Refuses when the URI
  // names no object, or when the token already holds an object the URI
  // names. Returns the new modulus. A pair that fails any check after it was
  // made is destroyed again.
  result<std::vector<unsigned char>> generateKeyPair(const pinFn& pin);

 private:
  result<void> logIn(const pinFn& pin);
  // The objects of the given class that the URI's object, id (and nothing
  // else) name; at most limit of them.
  result<std::vector<CK_OBJECT_HANDLE>> findObjects(std::optional<CK_OBJECT_CLASS> objectClass,
                                                    size_t limit);
  result<std::optional<CK_OBJECT_HANDLE>> findOne(CK_OBJECT_CLASS objectClass, const char* what);
  // The modulus of key after the shape check.
  result<std::vector<unsigned char>> checkedModulus(CK_OBJECT_HANDLE key);

  // Declared in the order acquired, released in reverse.
  pkcs11::uriPtr uri_;
  pkcs11::module module_;
  pkcs11::session session_;
  pkcs11::login login_;
  CK_SLOT_ID slot_ = 0;
  std::string tokenLabel_;
  bool loggedIn_ = false;
  signingMechanism mechanism_ = signingMechanism::sha256RsaPkcs;
  std::optional<secretText> contextPin_;  // only for keys that ask for it at every use
  std::vector<unsigned char> publicModulus_;  // once releaseModulus has read it
};

}  // namespace zunor::release
