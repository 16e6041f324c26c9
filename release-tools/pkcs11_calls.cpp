/*
 * Turns PKCS#11 return codes into message text and reads the fields and attributes that the token
 * commands need. callFailed builds an error from rvText, which joins p11-kit's description of a
 * code with the symbolic name from rvName, or with a hex number for a code rvName does not list.
 * readAttribute asks C_GetAttributeValue twice, once for the length and once for the bytes, and
 * the header's readScalar builds on it. paddedText and quotedLabel shape token labels and info
 * fields for messages.
 */
#include "pkcs11_calls.hpp"

#include <p11-kit/p11-kit.h>

#include <cctype>
#include <cstdio>

namespace zunor::release::pkcs11 {
namespace {

// Only the listed codes get their symbolic name; any other code falls to the hex form below, so a
// code 0x1a5 comes out as "CKR 0x1a5".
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
  // Two hex digits per byte of CK_RV and one byte for the terminator, so the largest code always
  // fits; with an 8-byte CK_RV that is 17 bytes.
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

}  // namespace

std::unexpected<error> callFailed(const std::string& call, CK_RV rv) {
  return fail(call + ": " + rvText(rv));
}

// The field is blank-padded and not NUL-terminated, so the trimmed length from p11-kit bounds the
// copy; a field of only blanks gives an empty string.
std::string paddedText(const unsigned char* field, size_t size) {
  size_t length = p11_kit_space_strlen(field, size);
  return {reinterpret_cast<const char*>(field), length};
}

std::string quotedLabel(const std::string& label) { return "\"" + label + "\""; }

result<std::optional<std::vector<unsigned char>>> readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                                CK_OBJECT_HANDLE object,
                                                                CK_ATTRIBUTE_TYPE type) {
  // With pValue null, the first call fills in only the length of the value.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, object, &attribute, 1);
  // When the length comes back as CK_UNAVAILABLE_INFORMATION, the result is "not shown" whatever
  // rv is; absent and sensitive attributes are likewise "not shown", not an error, so callers can
  // tell a missing attribute from a failing token.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return std::optional<std::vector<unsigned char>>();
  }
  if (rv != CKR_OK) return callFailed("C_GetAttributeValue", rv);
  // The buffer takes the length the first call reported, and the second call fills it.
  std::vector<unsigned char> value(attribute.ulValueLen);
  attribute.pValue = value.data();
  rv = f->C_GetAttributeValue(s, object, &attribute, 1);
  if (rv != CKR_OK) return callFailed("C_GetAttributeValue", rv);
  // The value is cut to the length the second call reports, in case the token gives fewer bytes
  // than it announced.
  value.resize(attribute.ulValueLen);
  return std::optional<std::vector<unsigned char>>(std::move(value));
}

// A type not listed shows its number in decimal, so type 0x40 reads "a key of PKCS#11 key type
// 64".
std::string keyTypeName(CK_KEY_TYPE type) {
  switch (type) {
    case CKK_EC: return "an EC key";
    case CKK_DSA: return "a DSA key";
    case CKK_DH: return "a DH key";
    case CKK_EC_EDWARDS: return "an EdDSA key";
    default: return "a key of PKCS#11 key type " + std::to_string(type);
  }
}

}  // namespace zunor::release::pkcs11
