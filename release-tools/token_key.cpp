// The release key in a token, through its PKCS#11 module: the URI that
// names it, the module it gives and the one token on it the URI matches.
// Every PKCS#11 call is checked and named in the message of its failure.
#include "token_key.hpp"

#include <p11-kit/uri.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "pkcs11_calls.hpp"
#include "release_key.hpp"

namespace zunor::release {

using pkcs11::callFailed;
using pkcs11::paddedText;
using pkcs11::quotedLabel;

namespace {

constexpr std::string_view kScheme = "pkcs11:";

bool hasMechanism(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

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

// The length of "pin-value=" at the start of text, each character as itself
// (in any case) or as %XX; 0 when text does not start with it.
size_t pinValueNameAt(std::string_view text) {
  constexpr std::string_view kName = "pin-value=";
  auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  size_t at = 0;
  for (char wanted : kName) {
    if (at >= text.size()) return 0;
    char c = text[at];
    size_t width = 1;
    if (c == '%' && at + 2 < text.size() && hexDigit(text[at + 1]) >= 0 && hexDigit(text[at + 2]) >= 0) {
      c = static_cast<char>(hexDigit(text[at + 1]) * 16 + hexDigit(text[at + 2]));
      width = 3;
    }
    if (std::tolower(static_cast<unsigned char>(c)) != wanted) return 0;
    at += width;
  }
  return at;
}

}  // namespace

std::string shownKeyURI(std::string_view uri) {
  std::string shown;
  shown.reserve(uri.size());
  const size_t query = uri.find('?');
  size_t i = 0;
  while (i < uri.size()) {
    size_t name = pinValueNameAt(uri.substr(i));
    if (name == 0) {
      shown += uri[i++];
      continue;
    }
    shown += uri.substr(i, name);
    shown += "***";
    i += name;
    const bool inQuery = query != std::string_view::npos && i > query;
    size_t end = uri.find_first_of(inQuery ? "&" : ";?", i);
    i = end == std::string_view::npos ? uri.size() : end;
  }
  return shown;
}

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

result<tokenKey> tokenKey::open(const tokenKeyOptions& options, tokenAccess access) {
  tokenKey key;
  key.uri_.reset(p11_kit_uri_new());
  if (!key.uri_) return fail("parse the PKCS#11 URI: out of memory");
  int parsed = p11_kit_uri_parse(options.URI.c_str(), P11_KIT_URI_FOR_ANY, key.uri_.get());
  if (parsed != P11_KIT_URI_OK) {
    return fail("invalid PKCS#11 URI " + shownKeyURI(options.URI) + ": " + p11_kit_uri_message(parsed));
  }
  // The URI is repeated in messages, so it must not carry a PIN; a PIN on
  // the command line would also be seen by every user of the machine.
  if (p11_kit_uri_get_pin_value(key.uri_.get()) != nullptr ||
      p11_kit_uri_get_pin_source(key.uri_.get()) != nullptr) {
    return fail("the PKCS#11 URI must not hold a PIN (pin-value or pin-source); it is asked for "
                "on the terminal or read from --pin-file");
  }
  if (std::string unknown = unknownUriAttribute(options.URI); !unknown.empty()) {
    return fail("invalid PKCS#11 URI " + shownKeyURI(options.URI) + ": it has the attribute \"" + unknown +
                "\", which this tool does not know");
  }
  // A known attribute with a value p11-kit does not know (type=foo).
  if (p11_kit_uri_any_unrecognized(key.uri_.get()) != 0) {
    return fail("invalid PKCS#11 URI " + shownKeyURI(options.URI) + ": it has an attribute value this tool does not know");
  }
  CK_ULONG count = 0;
  CK_ATTRIBUTE* attributes = p11_kit_uri_get_attributes(key.uri_.get(), &count);
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attributes[i].type != CKA_CLASS || attributes[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) continue;
    CK_OBJECT_CLASS objectClass = 0;
    std::memcpy(&objectClass, attributes[i].pValue, sizeof objectClass);
    if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY) {
      return fail("the PKCS#11 URI " + shownKeyURI(options.URI) +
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
    present.push_back(quotedLabel(label));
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
    for (const auto& m : matching) labels.push_back(quotedLabel(m.second));
    return fail("more than one token matches the URI (" + list(labels) +
                "); name one with token= or serial=");
  }
  key.slot_ = matching.front().first;
  key.tokenLabel_ = matching.front().second;
  auto opened = pkcs11::session::open(f, key.slot_, access);
  if (!opened) return wrap("token " + quotedLabel(key.tokenLabel_), opened.error());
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
    return fail("token " + quotedLabel(key.tokenLabel_) + " offers neither CKM_SHA256_RSA_PKCS nor CKM_RSA_PKCS");
  }
  return key;
}

}  // namespace zunor::release
