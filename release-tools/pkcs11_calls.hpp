// The checked PKCS#11 calls that the token files share: the text of a
// return value, the blank-padded fields of PKCS#11 info structures and the
// reading of an object's attributes.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace zunor::release::pkcs11 {

// "CALL: " and p11-kit's description of rv with the name of the code.
std::unexpected<error> callFailed(const std::string& call, CK_RV rv);

// A blank-padded fixed-size field of a PKCS#11 info structure, trimmed.
std::string paddedText(const unsigned char* field, size_t size);

// A token's label as messages quote it.
std::string quotedLabel(const std::string& label);

// One attribute of an object, or nothing when the token does not show it
// (absent or sensitive).
result<std::optional<std::vector<unsigned char>>> readAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                                                CK_OBJECT_HANDLE object,
                                                                CK_ATTRIBUTE_TYPE type);

// An attribute of a fixed-size type (CK_BBOOL, CK_KEY_TYPE, ...), or nothing
// when the token does not show it or shows it with another size.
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

// "an EC key", "a DSA key", ...: what a key of a type other than RSA is.
std::string keyTypeName(CK_KEY_TYPE type);

}  // namespace zunor::release::pkcs11
