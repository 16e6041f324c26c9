// The manifest body is one flat JSON object (RFC 8259, no extensions) whose
// keys name the fields of releaseManifest. The reader below accepts exactly
// that: it walks the bytes once, fills the record as members arrive and never
// builds a tree, because a nested value is a wrong type for every field.
//
// What the reader makes of the text:
// - The top-level value is an object, or null, which leaves the record empty
//   (verification then rejects it). Leading white space is space, tab, CR and
//   LF only.
// - Keys are compared with the record's keys after their escapes are decoded,
//   ignoring letter case by Unicode simple case folding. A key that matches no
//   field is an error. A later member for a field replaces an earlier one,
//   whatever case either was written in, and null leaves the field as it was.
// - build and size take integer tokens (no fraction, no exponent) within the
//   signed 64-bit range; -0 is 0. The other fields take strings only.
// - In strings every escape is decoded, a surrogate pair becomes one code
//   point, a surrogate escape without its partner becomes U+FFFD, and invalid
//   UTF-8 is replaced byte by byte by U+FFFD (see wellFormedLength). Keys get
//   the same treatment, so a key with invalid bytes matches nothing.
// - The first value ends with its last byte. What follows may only be white
//   space; the caller's check for that is separate, because trailing data has
//   its own message.
//
// Every error names what was wrong and the byte offset in the body where it
// was found; running out of bytes reports the body's length as the offset.
#include "manifest_json.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "encoding.hpp"

namespace zunor {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One member of the record: its JSON key and either its text or its integer.
struct manifestField {
  std::string_view Key;
  std::string releaseManifest::*Text;
  int64_t releaseManifest::*Integer;
};

constexpr manifestField kFields[] = {
    {"schema", &releaseManifest::Schema, nullptr},
    {"platform", &releaseManifest::Platform, nullptr},
    {"channel", &releaseManifest::Channel, nullptr},
    {"version", &releaseManifest::Version, nullptr},
    {"build", nullptr, &releaseManifest::Build},
    {"url", &releaseManifest::URL, nullptr},
    {"sha256", &releaseManifest::SHA256, nullptr},
    {"size", nullptr, &releaseManifest::Size},
    {"key_id", &releaseManifest::KeyID, nullptr},
    {"signature", &releaseManifest::Signature, nullptr},
};

std::string hexByte(unsigned char c) {
  std::string out = "0x";
  appendHex(out, c);
  return out;
}

std::string atOffset(size_t offset) {
  return " at offset " + std::to_string(offset);
}

// A byte as messages show it: a printable ASCII character in quotes, anything
// else by its value, so that no raw control byte reaches a log line.
std::string describeByte(unsigned char c) {
  if (c == '\'') return "\"'\"";
  if (c > 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return "byte " + hexByte(c);
}

// Writes s as a JSON string: quote, backslash and control characters escaped,
// every other byte as it is.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          appendHex(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when
// there is none. Well-formed means the byte sequences of the Unicode
// standard's table of well-formed UTF-8: no overlong forms (C0, C1, E0 80-9F,
// F0 80-8F), no encoded surrogates (ED A0-BF), nothing above U+10FFFF (F4 90
// and up, F5-FF), no stray continuation byte (80-BF first) and no sequence cut
// short by the end of s or by a byte that is not a continuation.
//
// The reader's rule for invalid UTF-8: where no well-formed sequence starts,
// exactly one byte is replaced by U+FFFD and reading resumes at the next byte.
// So every byte that is not part of a well-formed sequence becomes one U+FFFD:
// C0 AF gives two, ED A0 80 three, F4 90 80 80 four, and E2 82 before a quote
// two.
size_t wellFormedLength(std::string_view s) {
  const auto first = static_cast<unsigned char>(s[0]);
  if (first < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;   // bounds of the second byte
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
    length = 3;
  } else if (first == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (first == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (first >= 0xF1 && first <= 0xF3) {
    length = 4;
  } else if (first == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  const auto second = static_cast<unsigned char>(s[1]);
  if (second < low || second > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The code point at s[i], advancing i past it. Decoded keys are well formed;
// anything else counts as U+FFFD for one byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
  const size_t length = wellFormedLength(s.substr(i));
  const auto first = static_cast<unsigned char>(s[i]);
  if (length == 0) {
    ++i;
    return 0xFFFD;
  }
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = first & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += length;
  return cp;
}

// The simple case fold of cp (CaseFolding.txt, status C and S), as far as a
// comparison with the record's keys needs it. Those keys are lower-case ASCII
// letters, digits and the underscore, so only folds that land in ASCII
// matter: A-Z fold to a-z, and the only code points outside ASCII whose simple
// fold is an ASCII character are U+017F LATIN SMALL LETTER LONG S (to s) and
// U+212A KELVIN SIGN (to k). U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
// has only a full and a Turkic fold, not a simple one, and U+0131 LATIN
// SMALL LETTER DOTLESS I has none, so neither matches i. Every other code
// point is returned unchanged: its fold is never ASCII, so it matches nothing.
uint32_t simpleFold(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return cp;
}

bool foldedEquals(std::string_view decodedKey, std::string_view fieldKey) {
  size_t i = 0;
  for (char want : fieldKey) {
    if (i >= decodedKey.size()) return false;
    if (simpleFold(nextCodePoint(decodedKey, i)) != static_cast<unsigned char>(want)) {
      return false;
    }
  }
  return i == decodedKey.size();
}

// No two of the record's keys fold to the same text, so a key matches at most
// one field and an exact match never competes with a folded one.
const manifestField* findField(std::string_view decodedKey) {
  for (const manifestField& field : kFields) {
    if (foldedEquals(decodedKey, field.Key)) return &field;
  }
  return nullptr;
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits as a number, or -1.
int32_t hex4(std::string_view s) {
  int32_t value = 0;
  for (char c : s.substr(0, 4)) {
    const int digit = hexValue(static_cast<unsigned char>(c));
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

enum class valueKind { object, array, string, number, boolean, null };

std::string_view kindName(valueKind kind) {
  switch (kind) {
    case valueKind::object: return "an object";
    case valueKind::array: return "an array";
    case valueKind::string: return "a string";
    case valueKind::number: return "a number";
    case valueKind::boolean: return "a boolean";
    case valueKind::null: return "null";
  }
  return "a value";
}

struct numberToken {
  size_t Offset = 0;
  std::string_view Text;
  bool Integer = true;  // neither fraction nor exponent
};

class reader {
 public:
  explicit reader(std::string_view in) : In(in) {}

  // The first value of the body: an object or null.
  result<releaseManifest> firstValue() {
    const auto kind = startValue();
    if (!kind) return std::unexpected(kind.error());
    const size_t at = Pos;
    if (*kind == valueKind::object) return object();
    if (*kind == valueKind::null) {
      if (auto r = literal("null"); !r) return std::unexpected(r.error());
      return releaseManifest{};
    }
    if (auto r = skipScalar(*kind); !r) return std::unexpected(r.error());
    return fail("expected an object or null, found " + std::string(kindName(*kind)) +
                atOffset(at));
  }

  // True when nothing but white space follows the bytes read so far.
  bool onlySpaceRemains() {
    skipSpace();
    return Pos == In.size();
  }

 private:
  std::string_view In;
  size_t Pos = 0;

  bool more() const { return Pos < In.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(In[Pos]); }

  std::unexpected<error> endOfInput() const {
    return fail("unexpected end of input" + atOffset(In.size()));
  }

  std::unexpected<error> unexpectedByte(std::string_view expected) const {
    return fail("expected " + std::string(expected) + ", found " + describeByte(peek()) +
                atOffset(Pos));
  }

  void skipSpace() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
      ++Pos;
    }
  }

  // Skips white space and names the value that starts there, without
  // consuming it.
  result<valueKind> startValue() {
    skipSpace();
    if (!more()) return endOfInput();
    const unsigned char c = peek();
    if (c == '{') return valueKind::object;
    if (c == '[') return valueKind::array;
    if (c == '"') return valueKind::string;
    if (c == '-' || isDigit(c)) return valueKind::number;
    if (c == 't' || c == 'f') return valueKind::boolean;
    if (c == 'n') return valueKind::null;
    return unexpectedByte("a value");
  }

  result<void> literal(std::string_view word) {
    for (char c : word) {
      if (!more()) return endOfInput();
      if (In[Pos] != c) return unexpectedByte("literal " + std::string(word));
      ++Pos;
    }
    return {};
  }

  // Reads a string, number or boolean only to check its syntax, so that a
  // value of the wrong type is reported as such only when it is well formed.
  result<void> skipScalar(valueKind kind) {
    switch (kind) {
      case valueKind::string: {
        auto s = readString();
        if (!s) return std::unexpected(s.error());
        return {};
      }
      case valueKind::number: {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case valueKind::boolean:
        return literal(peek() == 't' ? "true" : "false");
      default:
        return {};
    }
  }

  result<releaseManifest> object() {
    releaseManifest manifest;
    ++Pos;  // the opening brace
    skipSpace();
    if (!more()) return endOfInput();
    if (peek() == '}') {
      ++Pos;
      return manifest;
    }
    for (bool first = true;; first = false) {
      skipSpace();
      if (!more()) return endOfInput();
      if (peek() != '"') return unexpectedByte(first ? "a key or '}'" : "a key");
      const size_t keyAt = Pos;
      auto key = readString();
      if (!key) return std::unexpected(key.error());
      const manifestField* field = findField(*key);
      if (field == nullptr) {
        std::string text = "unknown key ";
        appendQuoted(text, *key);
        return fail(text + atOffset(keyAt));
      }
      skipSpace();
      if (!more()) return endOfInput();
      if (peek() != ':') return unexpectedByte("':' after a key");
      ++Pos;
      if (auto r = member(*field, manifest); !r) return std::unexpected(r.error());
      skipSpace();
      if (!more()) return endOfInput();
      if (peek() == '}') {
        ++Pos;
        return manifest;
      }
      if (peek() != ',') return unexpectedByte("',' or '}' after a member");
      ++Pos;
    }
  }

  result<void> member(const manifestField& field, releaseManifest& manifest) {
    const auto kind = startValue();
    if (!kind) return std::unexpected(kind.error());
    const size_t at = Pos;
    if (*kind == valueKind::null) return literal("null");
    if (field.Integer != nullptr) {
      if (*kind != valueKind::number) return wrongType(field, "an integer", *kind, at);
      auto value = integer(field);
      if (!value) return std::unexpected(value.error());
      manifest.*field.Integer = *value;
      return {};
    }
    if (*kind != valueKind::string) return wrongType(field, "a string", *kind, at);
    auto text = readString();
    if (!text) return std::unexpected(text.error());
    manifest.*field.Text = std::move(*text);
    return {};
  }

  result<void> wrongType(const manifestField& field, std::string_view expected, valueKind found,
                         size_t at) {
    if (auto r = skipScalar(found); !r) return r;
    return fail(std::string(field.Key) + ": expected " + std::string(expected) + ", found " +
                std::string(kindName(found)) + atOffset(at));
  }

  // A number token by the JSON grammar:
  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  result<numberToken> number() {
    numberToken token;
    token.Offset = Pos;
    if (peek() == '-') ++Pos;
    if (!more()) return endOfInput();
    if (peek() == '0') {
      ++Pos;
      if (more() && isDigit(peek())) return fail("leading zero in number" + atOffset(token.Offset));
    } else if (auto r = digits(); !r) {
      return std::unexpected(r.error());
    }
    if (more() && peek() == '.') {
      token.Integer = false;
      ++Pos;
      if (auto r = digits(); !r) return std::unexpected(r.error());
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      token.Integer = false;
      ++Pos;
      if (more() && (peek() == '+' || peek() == '-')) ++Pos;
      if (auto r = digits(); !r) return std::unexpected(r.error());
    }
    token.Text = In.substr(token.Offset, Pos - token.Offset);
    return token;
  }

  // One or more decimal digits.
  result<void> digits() {
    if (!more()) return endOfInput();
    if (!isDigit(peek())) return unexpectedByte("a digit in number");
    while (more() && isDigit(peek())) ++Pos;
    return {};
  }

  result<int64_t> integer(const manifestField& field) {
    auto token = number();
    if (!token) return std::unexpected(token.error());
    const std::string prefix = std::string(field.Key) + ": number " + std::string(token->Text);
    if (!token->Integer) return fail(prefix + " is not an integer" + atOffset(token->Offset));
    const bool negative = token->Text[0] == '-';
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (char c : token->Text.substr(negative ? 1 : 0)) {
      const auto digit = static_cast<uint64_t>(c - '0');
      if (magnitude > (limit - digit) / 10) {
        return fail(prefix + " is out of range" + atOffset(token->Offset));
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }

  // A string starting at its opening quote, decoded to UTF-8.
  result<std::string> readString() {
    std::string out;
    ++Pos;  // the opening quote
    for (;;) {
      if (!more()) return endOfInput();
      const unsigned char c = peek();
      if (c == '"') {
        ++Pos;
        return out;
      }
      if (c == '\\') {
        if (auto r = escape(out); !r) return std::unexpected(r.error());
        continue;
      }
      if (c < 0x20) return fail("control character " + hexByte(c) + " in string" + atOffset(Pos));
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++Pos;
        continue;
      }
      const size_t length = wellFormedLength(In.substr(Pos));
      if (length == 0) {
        out += kReplacementCharacter;
        ++Pos;
        continue;
      }
      out += In.substr(Pos, length);
      Pos += length;
    }
  }

  result<void> escape(std::string& out) {
    ++Pos;  // the backslash
    if (!more()) return endOfInput();
    const unsigned char c = peek();
    ++Pos;
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default:
        --Pos;
        return unexpectedByte("an escape character");
    }
    auto unit = codeUnit();
    if (!unit) return std::unexpected(unit.error());
    uint32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate takes the next escape only when that is a low
      // surrogate; anything else stays in the text to be read on its own.
      const std::string_view rest = In.substr(Pos);
      const int32_t low = rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u'
                              ? hex4(rest.substr(2, 4))
                              : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
        Pos += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
    return {};
  }

  // The four hexadecimal digits of a \u escape.
  result<uint32_t> codeUnit() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return endOfInput();
      const int digit = hexValue(peek());
      if (digit < 0) return unexpectedByte("a hexadecimal digit in \\u escape");
      value = value * 16 + static_cast<uint32_t>(digit);
      ++Pos;
    }
    return value;
  }
};

}  // namespace

result<releaseManifest> decodeManifest(std::string_view body) {
  reader in(body);
  auto manifest = in.firstValue();
  if (!manifest) return wrap("invalid update manifest", std::move(manifest.error()));
  if (!in.onlySpaceRemains()) return fail("update manifest contains trailing data");
  return manifest;
}

std::string encodeManifest(const releaseManifest& manifest) {
  std::string out = "{\n";
  for (const manifestField& field : kFields) {
    if (&field != &kFields[0]) out += ",\n";
    out += "  \"";
    out += field.Key;
    out += "\": ";
    if (field.Integer != nullptr) {
      out += std::to_string(manifest.*field.Integer);
    } else {
      appendQuoted(out, manifest.*field.Text);
    }
  }
  out += "\n}\n";
  return out;
}

}  // namespace zunor
