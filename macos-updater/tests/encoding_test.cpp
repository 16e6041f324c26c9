/*
 * Tests the hex and Base64 helpers. Fixed vectors pin the exact hex text, the decoder's refusals
 * and the standard Base64 outputs. A randomized test compares encodeBase64 with OpenSSL's
 * EVP_EncodeBlock at every length below 400, covering each padding case, and checks that
 * decodeBase64 restores the bytes.
 */
#include "encoding.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace zunor {
namespace {

std::vector<unsigned char> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Hex, WritesTwoDigitsPerByte) {
  const std::vector<unsigned char> bytes = {0x00, 0x09, 0x0a, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(lowerHex(bytes), "00090a7f80abff");
  EXPECT_EQ(lowerHex({}), "");
  std::string out = "%";
  // appendHex appends to what is already there, and its digits default to lower case: the leading
  // % stays, then AB, then 0f.
  appendHex(out, 0xab, hexDigits::upperCase);
  appendHex(out, 0x0f);
  EXPECT_EQ(out, "%AB0f");
}

TEST(Hex, DecodesEitherCaseAndNothingElse) {
  struct hexCase {
    const char* name;
    std::string text;
    bool ok;
    std::vector<unsigned char> bytes;
  };
  const hexCase cases[] = {
      {"empty", "", true, {}},
      {"lower case", "00ff7a", true, {0x00, 0xff, 0x7a}},
      {"upper and mixed case", "ABcD", true, {0xab, 0xcd}},
      {"odd length", "abc", false, {}},
      {"a letter past f", "0g", false, {}},
      {"a space", "0 ", false, {}},
      {"a NUL byte", std::string("00\0a", 4), false, {}},
      {"a sign", "+1", false, {}},
  };
  for (const hexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts with a stray byte, so an accepted decode must replace the contents rather than
    // append to them; after a refusal the contents are not checked.
    std::vector<unsigned char> out = {0x55};
    EXPECT_EQ(decodeHex(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encodeBase64(bytesOf(plain)), encoded);
  }
}

// Every length up to a few blocks, random bytes: the text is OpenSSL's, and
// it decodes back to the bytes.
TEST(Base64, AgreesWithOpenSslAndDecodesBack) {
  for (size_t length = 0; length < 400; ++length) {
    SCOPED_TRACE(length);
    std::vector<unsigned char> bytes(length);
    if (length > 0) {
      ASSERT_EQ(RAND_bytes(bytes.data(), static_cast<int>(length)), 1);
    }
    // Four characters per three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
    // writes: length 4 gives 4 * 2 + 1 = 9. The resize keeps only the count EVP_EncodeBlock
    // returns, which leaves out that NUL.
    std::string openssl(4 * ((length + 2) / 3) + 1, '\0');
    openssl.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(openssl.data()), bytes.data(), static_cast<int>(length))));
    std::string ours = encodeBase64(bytes);
    EXPECT_EQ(ours, openssl);
    std::vector<unsigned char> back;
    ASSERT_TRUE(decodeBase64(ours, back));
    EXPECT_EQ(back, bytes);
  }
}

}  // namespace
}  // namespace zunor
