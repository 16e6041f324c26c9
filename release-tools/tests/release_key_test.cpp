#include "release_key.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <memory>

#include "file_io.hpp"
#include "manifest.hpp"
#include "test_files.hpp"

namespace zunor::release {
namespace {

using testing::readText;
using testing::scopedTempDir;
using testing::writeText;

const std::string kTestKeyPath = std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem";
const passphraseSource kNoPassphrase{passphraseOrigin::none, {}};

pkeyPtr testPrivateKey() {
  auto key = readPrivateKeyPem(kTestKeyPath, kNoPassphrase);
  EXPECT_TRUE(key) << key.error().Text;
  return key ? std::move(*key) : nullptr;
}

std::vector<unsigned char> testModulus() {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(decodeHex(ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX, bytes));
  return bytes;
}

// A public RSA key (N, e) straight from its numbers: enough for the shape
// check, and no key generation needed.
pkeyPtr publicRsaKey(const std::vector<unsigned char>& modulus, unsigned long exponent) {
  std::vector<unsigned char> e;
  for (; exponent != 0; exponent >>= 8) e.insert(e.begin(), static_cast<unsigned char>(exponent & 0xFF));
  pkeyPtr key = rsaPublicKeyOf(modulus, e);
  EXPECT_TRUE(key);
  return key;
}

TEST(KeyId, IsTheFirstEightBytesOfSha256OverTheModulus) {
  auto key = testPrivateKey();
  auto modulus = modulusOf(key.get());
  ASSERT_TRUE(modulus) << modulus.error().Text;
  EXPECT_EQ(lowerHex(*modulus), ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX);
  EXPECT_EQ(keyIdOfModulus(*modulus), "e35c457c62df80c6");
  // Leading zero bytes are padding, not part of the number.
  std::vector<unsigned char> padded(2, 0);
  padded.insert(padded.end(), modulus->begin(), modulus->end());
  EXPECT_EQ(keyIdOfModulus(padded), "e35c457c62df80c6");
}

TEST(SignBase64, MakesSignaturesTheUpdaterAccepts) {
  auto key = testPrivateKey();
  auto updaterKey = loadReleaseKey({ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                    ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX});
  ASSERT_TRUE(updaterKey);
  auto signature = signBase64(key.get(), "ZUNOR-MACOS-UPDATE-V1\n12\n");
  ASSERT_TRUE(signature) << signature.error().Text;
  std::vector<unsigned char> raw;
  ASSERT_TRUE(decodeBase64(*signature, raw));
  ASSERT_EQ(raw.size(), 384u);
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  EXPECT_TRUE(verifyRsaSha256(updaterKey->Key.get(), "ZUNOR-MACOS-UPDATE-V1\n12\n", bytes));
  EXPECT_FALSE(verifyRsaSha256(updaterKey->Key.get(), "ZUNOR-MACOS-UPDATE-V1\n13\n", bytes));
}

TEST(CheckReleaseKeyShape, AcceptsOnlyRsa3072WithExponent65537) {
  std::vector<unsigned char> modulus = testModulus();
  std::vector<unsigned char> shortModulus(modulus.begin(), modulus.begin() + 256);
  pkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  pkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string want = "the updater needs an RSA-3072 key with exponent 65537; this is ";
  struct shapeCase {
    const char* name;
    EVP_PKEY* key;
    std::string error;  // empty: accepted
  };
  pkeyPtr good = publicRsaKey(modulus, 65537);
  pkeyPtr smallExponent = publicRsaKey(modulus, 3);
  pkeyPtr rsa2048 = publicRsaKey(shortModulus, 65537);
  pkeyPtr privateKey = testPrivateKey();
  const shapeCase cases[] = {
      {"test private key", privateKey.get(), ""},
      {"rsa-3072 public", good.get(), ""},
      {"exponent 3", smallExponent.get(), want + "RSA-3072 with exponent 3"},
      {"rsa-2048", rsa2048.get(), want + "RSA-2048 with exponent 65537"},
      {"ec p-256", ec.get(), want + "EC key"},
      {"ed25519", ed.get(), want + "ED25519 key"},
  };
  for (const shapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    auto shape = checkReleaseKeyShape(c.key);
    EXPECT_EQ(shape ? "" : shape.error().Text, c.error);
  }
}

// The test key written to a file with and without a passphrase, read back
// with each way of giving one.
TEST(PrivateKeyPem, EncryptsWithThePassphraseAndRefusesAWrongOne) {
  scopedTempDir dir;
  auto key = testPrivateKey();
  secretText passphrase;
  for (char c : std::string_view("correct horse")) ASSERT_TRUE(passphrase.push(c));
  const std::string encrypted = dir / "encrypted.pem";
  const std::string plain = dir / "plain.pem";
  const std::pair<std::string, const secretText*> files[] = {{encrypted, &passphrase}, {plain, nullptr}};
  for (const auto& [path, secret] : files) {
    auto fd = createExclusive(path, 0600);
    ASSERT_TRUE(fd) << fd.error().Text;
    ASSERT_TRUE(writePrivateKeyPem(fd->get(), key.get(), secret));
  }
  EXPECT_TRUE(readText(encrypted).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_TRUE(readText(plain).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  writeText(dir / "right", "correct horse\n");
  writeText(dir / "wrong", "correct horse \n");
  writeText(dir / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  struct readCase {
    const char* name;
    std::string path;
    passphraseSource source;
    std::string error;  // empty: reads the test key
  };
  const readCase cases[] = {
      {"encrypted, right passphrase", encrypted, {passphraseOrigin::file, dir / "right"}, ""},
      {"encrypted, wrong passphrase", encrypted, {passphraseOrigin::file, dir / "wrong"},
       "wrong passphrase for signing key " + encrypted},
      {"encrypted, no passphrase", encrypted, kNoPassphrase,
       "signing key " + encrypted + " is encrypted, and --no-passphrase was given"},
      {"encrypted, passphrase file missing", encrypted, {passphraseOrigin::file, dir / "none"},
       "signing key " + encrypted + ": open passphrase file " + (dir / "none") +
           ": No such file or directory"},
      // An unencrypted key never reads the passphrase file.
      {"plain, passphrase file missing", plain, {passphraseOrigin::file, dir / "none"}, ""},
      {"not a key", dir / "garbage.pem", kNoPassphrase,
       "signing key " + (dir / "garbage.pem") + " is not a PEM private key"},
      {"missing", dir / "missing.pem", kNoPassphrase,
       "open signing key " + (dir / "missing.pem") + ": No such file or directory"},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readPrivateKeyPem(c.path, c.source);
    ASSERT_EQ(read.has_value(), c.error.empty()) << (read ? "" : read.error().Text);
    if (!read) {
      EXPECT_EQ(read.error().Text, c.error);
      continue;
    }
    EXPECT_EQ(EVP_PKEY_eq(read->get(), key.get()), 1);
  }
}

TEST(ReadPassphraseFile, TakesTheFirstLineWithoutItsLineEnd) {
  scopedTempDir dir;
  struct fileCase {
    const char* name;
    std::string content;
    std::string passphrase;  // or the error after "PATH"
    bool ok;
  };
  const fileCase cases[] = {
      {"line with LF", "horse battery\nsecond line\n", "horse battery", true},
      {"line with CR LF", "horse battery\r\n", "horse battery", true},
      {"no line end", "horse battery", "horse battery", true},
      {"spaces kept", " horse \n", " horse ", true},
      {"empty line", "\nhorse\n", " is empty", false},
      {"empty file", "", " is empty", false},
      {"longest", std::string(kMaxPassphraseLength, 'x'), std::string(kMaxPassphraseLength, 'x'), true},
      {"too long", std::string(kMaxPassphraseLength + 1, 'x') + "\n", " is longer than 1023 bytes", false},
  };
  for (const fileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "passphrase";
    writeText(path, c.content);
    auto read = readPassphraseFile(path);
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read->view(), c.passphrase);
    } else {
      EXPECT_EQ(read.error().Text, "the first line of passphrase file " + path + c.passphrase);
    }
  }
}

}  // namespace
}  // namespace zunor::release
