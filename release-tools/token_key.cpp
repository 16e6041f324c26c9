// The release key in a token, through its PKCS#11 module. Every PKCS#11
// call is checked and named in the message of its failure; the PIN goes
// from its secretText straight into the one C_Login of the command and is
// never copied into a message.
#include "token_key.hpp"

#include <openssl/sha.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/uri.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "release_key.hpp"

namespace zunor::release {
namespace {

constexpr std::string_view kScheme = "pkcs11:";

// The DER prefix of the DigestInfo of a SHA-256 digest (RFC 8017, 9.2):
// SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.2.1, NULL }, OCTET STRING(32) }.
constexpr std::array<unsigned char, 19> kSha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

std::string rvName(CK_RV rv) {
  switch (rv) {
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_TOKEN_NOT_RECOGNIZED: return "CKR_TOKEN_NOT_RECOGNIZED";
    case CKR_TOKEN_WRITE_PROTECTED: return "CKR_TOKEN_WRITE_PROTECTED";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_LEN_RANGE: return "CKR_PIN_LEN_RANGE";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_PIN_EXPIRED: return "CKR_PIN_EXPIRED";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_USER_PIN_NOT_INITIALIZED: return "CKR_USER_PIN_NOT_INITIALIZED";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_KEY_TYPE_INCONSISTENT: return "CKR_KEY_TYPE_INCONSISTENT";
    case CKR_KEY_SIZE_RANGE: return "CKR_KEY_SIZE_RANGE";
    case CKR_KEY_FUNCTION_NOT_PERMITTED: return "CKR_KEY_FUNCTION_NOT_PERMITTED";
    case CKR_TEMPLATE_INCONSISTENT: return "CKR_TEMPLATE_INCONSISTENT";
    case CKR_ATTRIBUTE_VALUE_INVALID: return "CKR_ATTRIBUTE_VALUE_INVALID";
    case CKR_FUNCTION_NOT_SUPPORTED: return "CKR_FUNCTION_NOT_SUPPORTED";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default: break;
  }
  char hex[2 * sizeof(CK_RV) + 1];
  (void)std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(rv));
  return std::string("CKR 0x") + hex;
}

// p11-kit's description of rv, lower-cased at its start to sit after a
// colon, and the name of the code.
std::string rvText(CK_RV rv) {
  std::string text = p11_kit_strerror(rv);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text + " (" + rvName(rv) + ")";
}

std::unexpected<error> callFailed(const std::string& call, CK_RV rv) {
  return fail(call + ": " + rvText(rv));
}

// A blank-padded fixed-size field of a PKCS#11 info structure, trimmed.
std::string paddedText(const unsigned char* field, size_t size) {
  size_t length = p11_kit_space_strlen(field, size);
  return {reinterpret_cast<const char*>(field), length};
}

std::string quoted(const std::string& label) { return "\"" + label + "\""; }

// Ends an object search on every way out, as PKCS#11 asks.
class findOperation {
 public:
  findOperation(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session)
      : functions_(functions), session_(session) {}
  findOperation(const findOperation&) = delete;
  findOperation& operator=(const findOperation&) = delete;
  ~findOperation() { (void)functions_->C_FindObjectsFinal(session_); }

 private:
  CK_FUNCTION_LIST* functions_;
  CK_SESSION_HANDLE session_;
};

// One attribute of an object, or nothing when the token does not show it
// (absent or sensitive).
result<std::optional<std::vector<unsigned char>>> readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                                CK_OBJECT_HANDLE object,
                                                                CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, object, &attribute, 1);
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::optional<std::vector<unsigned char>>();
  }
  if (rv != CKR_OK) return callFailed("C_GetAttributeValue", rv);
  std::vector<unsigned char> value(attribute.ulValueLen);
  attribute.pValue = value.data();
  rv = f->C_GetAttributeValue(s, object, &attribute, 1);
  if (rv != CKR_OK) return callFailed("C_GetAttributeValue", rv);
  value.resize(attribute.ulValueLen);
  return std::optional<std::vector<unsigned char>>(std::move(value));
}

template <class T>
result<std::optional<T>> readScalar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_TYPE type) {
  auto bytes = readAttribute(f, s, object, type);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<std::vector<unsigned char>> raw = std::move(*bytes);
  if (!raw || raw->size() != sizeof(T)) return std::optional<T>();
  T value{};
  std::memcpy(&value, raw->data(), sizeof(T));
  return std::optional<T>(value);
}

std::string keyTypeName(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_EC: return "an EC key";
    case CKK_DSA: return "a DSA key";
    case CKK_DH: return "a DH key";
    case CKK_EC_EDWARDS: return "an EdDSA key";
    default: return "a key of PKCS#11 key type " + std::to_string(type);
  }
}

// Refuses any key but RSA-3072 with exponent 65537, with the same words as
// for a key file: the public numbers go through checkReleaseKeyShape.
result<void> checkTokenKeyShape(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent) {
  auto key = rsaPublicKey(modulus, exponent);
  if (!key) return std::unexpected(key.error());
  return checkReleaseKeyShape(key->get());
}

// The URI's attributes that name objects (object=, id=), without type=.
std::vector<CK_ATTRIBUTE> namingAttributes(P11KitUri* uri) {
  CK_ULONG count = 0;
  CK_ATTRIBUTE* attributes = p11_kit_uri_get_attributes(uri, &count);
  std::vector<CK_ATTRIBUTE> out;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attributes[i].type != CKA_CLASS) out.push_back(attributes[i]);
  }
  return out;
}

bool hasMechanism(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

// Destroys a key pair just made unless the caller keeps it.
class newKeyPair {
 public:
  newKeyPair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey)
      : f_(f), s_(s), public_(publicKey), private_(privateKey) {}
  newKeyPair(const newKeyPair&) = delete;
  newKeyPair& operator=(const newKeyPair&) = delete;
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

// The attributes a key's URI may hold: RFC 7512's path attributes (and
// p11-kit's older object-type), and of the query those that name the module.
// The PIN's query attributes are refused before this list is looked at.
constexpr std::string_view kPathAttributes[] = {
    "token",           "manufacturer",     "serial",            "model",   "library-manufacturer",
    "library-description", "library-version", "slot-description", "slot-manufacturer",
    "slot-id",         "object",           "id",                "type",    "object-type"};
constexpr std::string_view kQueryAttributes[] = {"module-path", "module-name"};

// The name of the first attribute of a URI that p11-kit parsed and that is
// not in the lists above, or empty. p11-kit keeps a query attribute it does
// not know without saying so, and of the path says only that one was
// unknown; so the names are read here from the URI's name=value pairs, ';'
// between those of the path and '&' between those of the query.
std::string unknownUriAttribute(std::string_view uri) {
  uri.remove_prefix(std::min(uri.size(), kScheme.size()));
  size_t question = uri.find('?');
  std::string_view path = uri.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
  auto firstUnknown = [](std::string_view part, char separator,
                         std::span<const std::string_view> known) -> std::string {
    while (!part.empty()) {
      size_t end = part.find(separator);
      std::string_view pair = part.substr(0, end);
      part.remove_prefix(end == std::string_view::npos ? part.size() : end + 1);
      std::string_view name = pair.substr(0, pair.find('='));
      if (!pair.empty() && std::find(known.begin(), known.end(), name) == known.end()) return std::string(name);
    }
    return {};
  };
  std::string unknown = firstUnknown(path, ';', kPathAttributes);
  return unknown.empty() ? firstUnknown(query, '&', kQueryAttributes) : unknown;
}

}  // namespace

bool isTokenKeyURI(std::string_view text) {
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return false;
  }
  return true;
}

result<pkeyPtr> rsaPublicKey(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent) {
  pkeyPtr key = rsaPublicKeyOf(modulus, exponent);
  if (!key) return fail("the token's public key is not a valid RSA key");
  return key;
}

pinFn pinFrom(const std::string& pinFile) {
  return [pinFile](const std::string& tokenLabel) {
    return pinFile.empty() ? askPin(tokenLabel) : readPinFile(pinFile);
  };
}

namespace pkcs11 {

void uriDeleter::operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }

module::module(module&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      initialized_(std::exchange(other.initialized_, false)) {}

module& module::operator=(module&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    initialized_ = std::exchange(other.initialized_, false);
  }
  return *this;
}

module::~module() { reset(); }

void module::reset() {
  if (functions_ == nullptr) return;
  if (initialized_) (void)p11_kit_module_finalize(functions_);
  p11_kit_module_release(functions_);
  functions_ = nullptr;
  initialized_ = false;
}

result<module> module::load(const std::string& path) {
  // p11-kit would also print its failures on standard error; they are
  // reported once, in this tool's own message.
  p11_kit_be_quiet();
  // A path is checked here, for a plain message when nothing is there; a
  // bare file name is p11-kit's to find in its module folder.
  struct stat info {};
  if (path.find('/') != std::string::npos && ::stat(path.c_str(), &info) != 0) {
    return systemError("PKCS#11 module " + path, errno);
  }
  module owner;
  owner.functions_ = p11_kit_module_load(path.c_str(), 0);
  if (owner.functions_ == nullptr) {
    const char* reason = p11_kit_message();
    return fail("load PKCS#11 module " + path + ": " + (reason != nullptr ? reason : "unknown error"));
  }
  CK_RV rv = p11_kit_module_initialize(owner.functions_);
  if (rv != CKR_OK) return callFailed("initialize PKCS#11 module " + path, rv);
  owner.initialized_ = true;
  return owner;
}

session::session(session&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

session& session::operator=(session&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

session::~session() { reset(); }

void session::reset() {
  if (functions_ != nullptr && handle_ != CK_INVALID_HANDLE) (void)functions_->C_CloseSession(handle_);
  functions_ = nullptr;
  handle_ = CK_INVALID_HANDLE;
}

result<session> session::open(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot, tokenAccess access) {
  CK_FLAGS flags = CKF_SERIAL_SESSION;
  if (access == tokenAccess::readWrite) flags |= CKF_RW_SESSION;
  session owner;
  CK_RV rv = functions->C_OpenSession(slot, flags, nullptr, nullptr, &owner.handle_);
  if (rv != CKR_OK) return callFailed("C_OpenSession", rv);
  owner.functions_ = functions;
  return owner;
}

login::login(login&& other) noexcept
    : functions_(std::exchange(other.functions_, nullptr)),
      session_(std::exchange(other.session_, CK_INVALID_HANDLE)) {}

login& login::operator=(login&& other) noexcept {
  if (this != &other) {
    reset();
    functions_ = std::exchange(other.functions_, nullptr);
    session_ = std::exchange(other.session_, CK_INVALID_HANDLE);
  }
  return *this;
}

login::~login() { reset(); }

void login::reset() {
  if (functions_ != nullptr) (void)functions_->C_Logout(session_);
  functions_ = nullptr;
  session_ = CK_INVALID_HANDLE;
}

}  // namespace pkcs11

result<tokenKey> tokenKey::open(const tokenKeyOptions& options, tokenAccess access) {
  tokenKey key;
  key.uri_.reset(p11_kit_uri_new());
  if (!key.uri_) return fail("parse the PKCS#11 URI: out of memory");
  int parsed = p11_kit_uri_parse(options.URI.c_str(), P11_KIT_URI_FOR_ANY, key.uri_.get());
  if (parsed != P11_KIT_URI_OK) {
    return fail("invalid PKCS#11 URI " + options.URI + ": " + p11_kit_uri_message(parsed));
  }
  // The URI is repeated in messages, so it must not carry a PIN; a PIN on
  // the command line would also be seen by every user of the machine.
  if (p11_kit_uri_get_pin_value(key.uri_.get()) != nullptr ||
      p11_kit_uri_get_pin_source(key.uri_.get()) != nullptr) {
    return fail("the PKCS#11 URI must not hold a PIN (pin-value or pin-source); it is asked for "
                "on the terminal or read from --pin-file");
  }
  if (std::string unknown = unknownUriAttribute(options.URI); !unknown.empty()) {
    return fail("invalid PKCS#11 URI " + options.URI + ": it has the attribute \"" + unknown +
                "\", which this tool does not know");
  }
  // A known attribute with a value p11-kit does not know (type=foo).
  if (p11_kit_uri_any_unrecognized(key.uri_.get()) != 0) {
    return fail("invalid PKCS#11 URI " + options.URI + ": it has an attribute value this tool does not know");
  }
  CK_ULONG count = 0;
  CK_ATTRIBUTE* attributes = p11_kit_uri_get_attributes(key.uri_.get(), &count);
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attributes[i].type != CKA_CLASS || attributes[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) continue;
    CK_OBJECT_CLASS objectClass = 0;
    std::memcpy(&objectClass, attributes[i].pValue, sizeof objectClass);
    if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY) {
      return fail("the PKCS#11 URI " + options.URI +
                  " names an object that is not a key; a release key is type=private or type=public");
    }
  }

  const char* uriModule = p11_kit_uri_get_module_path(key.uri_.get());
  std::string path = options.ModulePath;
  if (path.empty() && uriModule != nullptr) path = uriModule;
  if (path.empty()) return fail("no PKCS#11 module: give --pkcs11-module PATH or module-path in the URI");
  if (!options.ModulePath.empty() && uriModule != nullptr && options.ModulePath != uriModule) {
    return fail("--pkcs11-module " + options.ModulePath + " and the URI's module-path " + uriModule +
                " differ");
  }
  auto loaded = pkcs11::module::load(path);
  if (!loaded) return std::unexpected(loaded.error());
  key.module_ = std::move(*loaded);
  CK_FUNCTION_LIST* f = key.module_.functions();

  CK_INFO moduleInfo{};
  CK_RV rv = f->C_GetInfo(&moduleInfo);
  if (rv != CKR_OK) return callFailed("C_GetInfo", rv);
  if (p11_kit_uri_match_module_info(key.uri_.get(), &moduleInfo) != 1) {
    return fail("PKCS#11 module " + path + " is not the library the URI names");
  }

  CK_ULONG slotCount = 0;
  rv = f->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
  if (rv != CKR_OK) return callFailed("C_GetSlotList", rv);
  std::vector<CK_SLOT_ID> slots(slotCount);
  rv = f->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
  if (rv != CKR_OK) return callFailed("C_GetSlotList", rv);
  slots.resize(slotCount);

  CK_SLOT_ID wantedSlot = p11_kit_uri_get_slot_id(key.uri_.get());
  std::vector<std::string> present;
  std::vector<std::pair<CK_SLOT_ID, std::string>> matching;
  for (CK_SLOT_ID slot : slots) {
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO tokenInfo{};
    if (f->C_GetSlotInfo(slot, &slotInfo) != CKR_OK || f->C_GetTokenInfo(slot, &tokenInfo) != CKR_OK) {
      continue;  // the token went away while being listed
    }
    // A blank token (such as the free slot a software token keeps) holds no key.
    if ((tokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    std::string label = paddedText(tokenInfo.label, sizeof tokenInfo.label);
    present.push_back(quoted(label));
    if (wantedSlot != static_cast<CK_SLOT_ID>(-1) && wantedSlot != slot) continue;
    if (p11_kit_uri_match_slot_info(key.uri_.get(), &slotInfo) != 1) continue;
    if (p11_kit_uri_match_token_info(key.uri_.get(), &tokenInfo) != 1) continue;
    matching.emplace_back(slot, label);
  }
  auto list = [](const std::vector<std::string>& labels) {
    std::string out;
    for (const std::string& l : labels) out += (out.empty() ? "" : ", ") + l;
    return out;
  };
  if (matching.empty()) {
    return fail("no token in PKCS#11 module " + path + " matches the URI" +
                (present.empty() ? " (no token is present)" : " (tokens present: " + list(present) + ")"));
  }
  if (matching.size() > 1) {
    std::vector<std::string> labels;
    labels.reserve(matching.size());
    for (const auto& m : matching) labels.push_back(quoted(m.second));
    return fail("more than one token matches the URI (" + list(labels) +
                "); name one with token= or serial=");
  }
  key.slot_ = matching.front().first;
  key.tokenLabel_ = matching.front().second;
  auto opened = pkcs11::session::open(f, key.slot_, access);
  if (!opened) return wrap("token " + quoted(key.tokenLabel_), opened.error());
  key.session_ = std::move(*opened);

  CK_ULONG mechanismCount = 0;
  rv = f->C_GetMechanismList(key.slot_, nullptr, &mechanismCount);
  if (rv != CKR_OK) return callFailed("C_GetMechanismList", rv);
  std::vector<CK_MECHANISM_TYPE> mechanisms(mechanismCount);
  rv = f->C_GetMechanismList(key.slot_, mechanisms.data(), &mechanismCount);
  if (rv != CKR_OK) return callFailed("C_GetMechanismList", rv);
  mechanisms.resize(mechanismCount);
  if (hasMechanism(mechanisms, CKM_SHA256_RSA_PKCS)) {
    key.mechanism_ = signingMechanism::sha256RsaPkcs;
  } else if (hasMechanism(mechanisms, CKM_RSA_PKCS)) {
    key.mechanism_ = signingMechanism::rsaPkcsOverDigestInfo;
  } else {
    return fail("token " + quoted(key.tokenLabel_) + " offers neither CKM_SHA256_RSA_PKCS nor CKM_RSA_PKCS");
  }
  return key;
}

result<void> tokenKey::logIn(const pinFn& pin) {
  if (loggedIn_) return {};
  CK_FUNCTION_LIST* f = module_.functions();
  const std::string token = "token " + quoted(tokenLabel_);
  CK_TOKEN_INFO info{};
  CK_RV rv = f->C_GetTokenInfo(slot_, &info);
  if (rv != CKR_OK) return wrap(token, callFailed("C_GetTokenInfo", rv).error());
  if ((info.flags & CKF_LOGIN_REQUIRED) == 0) {
    loggedIn_ = true;
    return {};
  }
  if ((info.flags & CKF_USER_PIN_INITIALIZED) == 0) return fail(token + " has no user PIN set yet");
  // A locked PIN is not tried: the attempt could only fail, and some tokens
  // count it against the PIN unblocking key.
  if ((info.flags & CKF_USER_PIN_LOCKED) != 0) return fail("the user PIN of " + token + " is locked");

  std::optional<secretText> typed;
  if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    rv = f->C_Login(session_.handle(), CKU_USER, nullptr, 0);
  } else {
    auto given = pin(tokenLabel_);
    if (!given) return std::unexpected(given.error());
    // A PIN of a length the token never takes is refused here, so that it
    // does not cost one of the token's tries.
    size_t length = given->size();
    bool boundsKnown = info.ulMinPinLen > 0 && info.ulMinPinLen <= info.ulMaxPinLen &&
                       info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION && info.ulMaxPinLen != CK_EFFECTIVELY_INFINITE;
    if (boundsKnown && (length < info.ulMinPinLen || length > info.ulMaxPinLen)) {
      return fail("the PIN of " + token + " has " + std::to_string(info.ulMinPinLen) + " to " +
                  std::to_string(info.ulMaxPinLen) + " characters; the one given has " +
                  std::to_string(length) + " (not tried)");
    }
    // C_Login takes a non-const pointer by its C signature; the module only
    // reads the PIN.
    auto* bytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(given->view().data()));
    rv = f->C_Login(session_.handle(), CKU_USER, bytes, static_cast<CK_ULONG>(length));
    typed = std::move(*given);
  }
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    // Another application holds the login of a shared token; it logs out.
    loggedIn_ = true;
  } else if (rv == CKR_OK) {
    login_ = pkcs11::login(f, session_.handle());
    loggedIn_ = true;
  } else if (rv == CKR_PIN_INCORRECT) {
    std::string text = "wrong PIN for " + token;
    CK_TOKEN_INFO after{};
    if (f->C_GetTokenInfo(slot_, &after) == CKR_OK) {
      if ((after.flags & CKF_USER_PIN_LOCKED) != 0) {
        text += "; the PIN is now locked";
      } else if ((after.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        text += "; one more wrong PIN locks it";
      } else if ((after.flags & CKF_USER_PIN_COUNT_LOW) != 0) {
        text += "; the token counts wrong PINs, so check the PIN before trying again";
      }
    }
    return fail(text);
  } else if (rv == CKR_PIN_LOCKED) {
    return fail("the user PIN of " + token + " is locked");
  } else if (rv == CKR_PIN_LEN_RANGE) {
    return fail("the PIN given for " + token + " has a length the token does not take");
  } else {
    return wrap(token, callFailed("C_Login", rv).error());
  }
  // A key that asks for the PIN at every use gets the same PIN again.
  if (typed) contextPin_ = std::move(typed);
  return {};
}

result<std::vector<CK_OBJECT_HANDLE>> tokenKey::findObjects(std::optional<CK_OBJECT_CLASS> objectClass,
                                                            size_t limit) {
  CK_FUNCTION_LIST* f = module_.functions();
  std::vector<CK_ATTRIBUTE> search = namingAttributes(uri_.get());
  CK_OBJECT_CLASS wanted = objectClass.value_or(0);
  if (objectClass) search.push_back(CK_ATTRIBUTE{CKA_CLASS, &wanted, sizeof wanted});
  CK_RV rv = f->C_FindObjectsInit(session_.handle(), search.data(), static_cast<CK_ULONG>(search.size()));
  if (rv != CKR_OK) return callFailed("C_FindObjectsInit", rv);
  findOperation searching(f, session_.handle());
  std::vector<CK_OBJECT_HANDLE> found(limit);
  CK_ULONG count = 0;
  rv = f->C_FindObjects(session_.handle(), found.data(), static_cast<CK_ULONG>(limit), &count);
  if (rv != CKR_OK) return callFailed("C_FindObjects", rv);
  found.resize(count);
  return found;
}

result<std::optional<CK_OBJECT_HANDLE>> tokenKey::findOne(CK_OBJECT_CLASS objectClass, const char* what) {
  auto found = findObjects(objectClass, 2);
  if (!found) return wrap("token " + quoted(tokenLabel_), found.error());
  if (found->size() > 1) {
    return fail("more than one " + std::string(what) + " on token " + quoted(tokenLabel_) +
                " matches the URI; name one with object= or id=");
  }
  if (found->empty()) return std::optional<CK_OBJECT_HANDLE>();
  return std::optional<CK_OBJECT_HANDLE>(found->front());
}

result<std::vector<unsigned char>> tokenKey::checkedModulus(CK_OBJECT_HANDLE key) {
  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();
  auto typeRead = readScalar<CK_KEY_TYPE>(f, s, key, CKA_KEY_TYPE);
  if (!typeRead) return wrap("token " + quoted(tokenLabel_), typeRead.error());
  const std::optional<CK_KEY_TYPE> type = *typeRead;
  const std::string want = "the updater needs an RSA-3072 key with exponent 65537";
  if (!type) return fail(want + "; the token does not say what type of key this is");
  if (*type != CKK_RSA) return fail(want + "; this is " + keyTypeName(*type));
  auto modulusRead = readAttribute(f, s, key, CKA_MODULUS);
  if (!modulusRead) return wrap("token " + quoted(tokenLabel_), modulusRead.error());
  auto exponentRead = readAttribute(f, s, key, CKA_PUBLIC_EXPONENT);
  if (!exponentRead) return wrap("token " + quoted(tokenLabel_), exponentRead.error());
  std::optional<std::vector<unsigned char>> modulus = std::move(*modulusRead);
  std::optional<std::vector<unsigned char>> exponent = std::move(*exponentRead);
  if (!modulus || !exponent) {
    return fail("token " + quoted(tokenLabel_) + " does not show the public modulus and exponent of the key");
  }
  if (auto shape = checkTokenKeyShape(*modulus, *exponent); !shape) return std::unexpected(shape.error());
  return withoutLeadingZeros(std::move(*modulus));
}

result<std::vector<unsigned char>> tokenKey::releaseModulus(const pinFn& pin) {
  if (!publicModulus_.empty()) return publicModulus_;
  // Most tokens show the public half without a login; the PIN is asked for
  // only when the key cannot be found otherwise.
  auto found = findOne(CKO_PUBLIC_KEY, "public key");
  if (!found) return std::unexpected(found.error());
  if (!*found && !loggedIn_) {
    if (auto l = logIn(pin); !l) return std::unexpected(l.error());
    found = findOne(CKO_PUBLIC_KEY, "public key");
    if (!found) return std::unexpected(found.error());
  }
  // A token may keep only the private half, which carries the public numbers.
  if (!*found) {
    found = findOne(CKO_PRIVATE_KEY, "private key");
    if (!found) return std::unexpected(found.error());
  }
  const std::optional<CK_OBJECT_HANDLE> key = *found;
  if (!key) return fail("no key on token " + quoted(tokenLabel_) + " matches the URI");
  auto modulus = checkedModulus(*key);
  if (!modulus) return std::unexpected(modulus.error());
  publicModulus_ = std::move(*modulus);
  return publicModulus_;
}

result<std::string> tokenKey::signBase64(std::string_view data, const pinFn& pin) {
  auto modulus = releaseModulus(pin);
  if (!modulus) return std::unexpected(modulus.error());
  if (auto l = logIn(pin); !l) return std::unexpected(l.error());
  auto found = findOne(CKO_PRIVATE_KEY, "private key");
  if (!found) return std::unexpected(found.error());
  const std::optional<CK_OBJECT_HANDLE> privateHandle = *found;
  if (!privateHandle) return fail("no private key on token " + quoted(tokenLabel_) + " matches the URI");
  CK_OBJECT_HANDLE privateKey = *privateHandle;
  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();

  // The private half must belong to the public half whose id the manifest
  // carries; the type check also keeps a stray EC key named alike away.
  auto typeRead = readScalar<CK_KEY_TYPE>(f, s, privateKey, CKA_KEY_TYPE);
  if (!typeRead) return wrap("token " + quoted(tokenLabel_), typeRead.error());
  const std::optional<CK_KEY_TYPE> type = *typeRead;
  if (type && *type != CKK_RSA) {
    return fail("the updater needs an RSA-3072 key with exponent 65537; the private key is " +
                keyTypeName(*type));
  }
  auto modulusRead = readAttribute(f, s, privateKey, CKA_MODULUS);
  if (!modulusRead) return wrap("token " + quoted(tokenLabel_), modulusRead.error());
  std::optional<std::vector<unsigned char>> privateModulus = std::move(*modulusRead);
  if (privateModulus && withoutLeadingZeros(std::move(*privateModulus)) != *modulus) {
    return fail("the private key and the public key the URI names on token " + quoted(tokenLabel_) +
                " are not one key pair");
  }
  auto everyUseRead = readScalar<CK_BBOOL>(f, s, privateKey, CKA_ALWAYS_AUTHENTICATE);
  if (!everyUseRead) return wrap("token " + quoted(tokenLabel_), everyUseRead.error());
  const bool everyUse = everyUseRead->value_or(CK_FALSE) == CK_TRUE;

  std::vector<unsigned char> input;
  CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
  if (mechanism_ == signingMechanism::sha256RsaPkcs) {
    input.assign(data.begin(), data.end());
  } else {
    signing.mechanism = CKM_RSA_PKCS;
    input.assign(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end());
    input.resize(input.size() + SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           input.data() + kSha256DigestInfoPrefix.size());
  }
  const std::string token = "token " + quoted(tokenLabel_);
  CK_RV rv = f->C_SignInit(s, &signing, privateKey);
  if (rv != CKR_OK) return wrap(token, callFailed("C_SignInit", rv).error());
  if (everyUse) {
    auto* bytes = contextPin_ ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(contextPin_->view().data()))
                              : nullptr;
    CK_ULONG length = contextPin_ ? static_cast<CK_ULONG>(contextPin_->size()) : 0;
    rv = f->C_Login(s, CKU_CONTEXT_SPECIFIC, bytes, length);
    if (rv != CKR_OK) return wrap(token, callFailed("C_Login for the signature", rv).error());
  }
  contextPin_.reset();
  std::vector<unsigned char> signature(modulus->size());
  CK_ULONG length = static_cast<CK_ULONG>(signature.size());
  rv = f->C_Sign(s, input.data(), static_cast<CK_ULONG>(input.size()), signature.data(), &length);
  if (rv != CKR_OK) return wrap(token, callFailed("C_Sign", rv).error());
  if (length != signature.size()) {
    return fail(token + " made a signature of " + std::to_string(length) + " bytes; the key needs " +
                std::to_string(signature.size()));
  }
  return encodeBase64(signature);
}

result<std::vector<unsigned char>> tokenKey::generateKeyPair(const pinFn& pin) {
  CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(uri_.get(), CKA_LABEL);
  if (label == nullptr || label->ulValueLen == 0) {
    return fail("the PKCS#11 URI names no object: give the new key its label with object=");
  }
  CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(uri_.get(), CKA_ID);
  if (auto l = logIn(pin); !l) return std::unexpected(l.error());
  contextPin_.reset();
  const std::string token = "token " + quoted(tokenLabel_);
  auto existing = findObjects(std::nullopt, 1);
  if (!existing) return wrap(token, existing.error());
  if (!existing->empty()) {
    return fail(token + " already holds an object that the URI names; refusing to make a second key of that name");
  }

  CK_FUNCTION_LIST* f = module_.functions();
  CK_SESSION_HANDLE s = session_.handle();
  CK_MECHANISM_INFO info{};
  CK_RV rv = f->C_GetMechanismInfo(slot_, CKM_RSA_PKCS_KEY_PAIR_GEN, &info);
  if (rv == CKR_MECHANISM_INVALID) return fail(token + " cannot make RSA key pairs");
  if (rv != CKR_OK) return wrap(token, callFailed("C_GetMechanismInfo", rv).error());
  const auto bits = static_cast<CK_ULONG>(kReleaseKeyBits);
  if (info.ulMinKeySize > bits || info.ulMaxKeySize < bits) {
    return fail(token + " makes RSA keys of " + std::to_string(info.ulMinKeySize) + " to " +
                std::to_string(info.ulMaxKeySize) + " bits, not " + std::to_string(bits));
  }

  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_ULONG modulusBits = bits;
  // The token only reads the templates.
  auto* exponent = const_cast<unsigned char*>(kReleaseKeyExponentBytes);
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
  newKeyPair made(f, s, publicKey, privateKey);

  // A token may quietly ignore parts of a template; the new key is kept
  // only when the private half really is sensitive and not extractable.
  auto sensitive = readScalar<CK_BBOOL>(f, s, privateKey, CKA_SENSITIVE);
  if (!sensitive) return wrap("token " + quoted(tokenLabel_), sensitive.error());
  auto extractable = readScalar<CK_BBOOL>(f, s, privateKey, CKA_EXTRACTABLE);
  if (!extractable) return wrap("token " + quoted(tokenLabel_), extractable.error());
  if (*sensitive != CK_TRUE || *extractable != CK_FALSE) {
    return fail(token + " did not make the new private key sensitive and not extractable; it was destroyed again");
  }
  auto modulus = checkedModulus(publicKey);
  if (!modulus) return wrap("the new key on " + token, modulus.error());
  made.keep();
  publicModulus_ = std::move(*modulus);
  return publicModulus_;
}

}  // namespace zunor::release
