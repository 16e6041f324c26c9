/*
 * Converts bytes to and from hexadecimal and padded base64 text. Encoders append to strings sized
 * up front; decoders clear out, fill it a group at a time and return false at the first bad
 * character, leaving a partial result. The helpers map a character to its value or -1, which the
 * decoders take as rejection.
 */
#include "encoding.hpp"

#include <cstdint>

namespace zunor {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void appendHex(std::string& out, unsigned char byte, hexDigits digits) {
  const char* table = digits == hexDigits::upperCase ? kUpperDigits : kLowerDigits;
  // The high nibble comes first: 0xA7 gives a, then 7.
  out.push_back(table[byte >> 4]);
  out.push_back(table[byte & 0xF]);
}

std::string lowerHex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) appendHex(out, b);
  return out;
}

bool decodeHex(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  // An empty text is valid and yields no bytes.
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

std::string encodeBase64(std::span<const unsigned char> bytes) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes take 8 characters.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t left = bytes.size() - i;
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    out.push_back(kBase64Alphabet[group >> 18]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    // With one byte left, the last two characters are padding; 0x4D gives TQ==.
    out.push_back(left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=');
    out.push_back(left > 2 ? kBase64Alphabet[group & 63] : '=');
  }
  return out;
}

bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  // Counted after CR and LF are dropped, so line-wrapped base64 decodes.
  if (symbols.size() % 4 != 0) return false;
  for (size_t i = 0; i < symbols.size(); i += 4) {
    bool last = i + 4 == symbols.size();
    size_t padding = 0;
    // Padding is looked for only in the final group; an = in third place with a non-= fourth is
    // not padding and fails in base64Value.
    if (last && symbols[i + 3] == '=') padding = symbols[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4 - padding; ++j) {
      int v = base64Value(symbols[i + j]);
      if (v < 0) return false;  // also "=" anywhere but the final padding
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Shifting by the missing sextets puts the decoded bits at the top of 24: with one pad, 18
    // bits become 24 and the top two bytes are kept.
    group <<= 6 * padding;
    // Bits left over in a padded final group are ignored.
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (padding < 1) out.push_back(static_cast<unsigned char>(group));
  }
  return true;
}

}  // namespace zunor
