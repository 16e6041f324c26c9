// The signature's base64 decoder on arbitrary text, against OpenSSL's block
// decoder. The alphabet is RFC 4648's standard one with "=" padding
// required; CR and LF anywhere are skipped; the unused low bits of a padded
// final group are ignored.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "manifest.hpp"

namespace {

using zunor::fuzz::exactCopy;
using zunor::fuzz::require;

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Whether the text without CR and LF has the shape of padded base64: whole
// groups of four, alphabet characters only, except one or two "=" that end
// the last group.
bool wellFormed(std::string_view symbols) {
  if (symbols.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!symbols.empty() && symbols.back() == '=') {
    padding = symbols[symbols.size() - 2] == '=' ? 2 : 1;
  }
  for (size_t i = 0; i + padding < symbols.size(); ++i) {
    if (!inAlphabet(symbols[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exactCopy text(data, size);
  std::vector<unsigned char> decoded;
  bool ok = zunor::decodeBase64(text.view(), decoded);
  std::vector<unsigned char> again;
  require(zunor::decodeBase64(text.view(), again) == ok && again == decoded,
          "two decodings of the same text differ");

  std::string symbols;
  for (char c : text.view()) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  require(ok == wellFormed(symbols), "accepted text that is not padded base64, or the reverse");
  if (!ok) return 0;

  size_t padding = symbols.ends_with("==") ? 2 : symbols.ends_with("=") ? 1 : 0;
  require(decoded.size() == symbols.size() / 4 * 3 - padding, "decoded length is wrong");

  // OpenSSL decodes "=" as zero bits and keeps the padding bytes in its
  // count, so its output is ours followed by the padding's bytes.
  std::vector<unsigned char> reference(symbols.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(reference.data(), reinterpret_cast<const unsigned char*>(symbols.data()),
                          static_cast<int>(symbols.size()));
  require(n == static_cast<int>(symbols.size() / 4 * 3), "OpenSSL rejects text that was accepted");
  reference.resize(decoded.size());
  require(reference == decoded, "decoded bytes differ from OpenSSL's");

  // Encoding the bytes again gives the text back, but for the ignored low
  // bits of a padded final group.
  std::string encoded(decoded.size() / 3 * 4 + 5, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), decoded.data(),
                          static_cast<int>(decoded.size()));
  encoded.resize(static_cast<size_t>(m));
  require(encoded.size() == symbols.size(), "re-encoded length differs");
  size_t lastData = symbols.size() - padding - 1;
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (padding > 0 && i == lastData) continue;
    require(encoded[i] == symbols[i], "re-encoded text differs");
  }
  return 0;
}
