/*
 * Loads the repository's throw-away test private key once from a PEM file under the test data
 * directory and signs data with SHA-256 through OpenSSL's digest-sign interface, returning Base64;
 * the B and C key files go through the same signing path, loaded per call. The manifest builders
 * fill every field, stamp the test key id and sign last, because the signed message is computed
 * from the fields as they stand. Every file or OpenSSL failure aborts the test program rather than
 * returning an error.
 */
#include "test_signing.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zunor::testing {
namespace {

// Passes no password callback, so only an unencrypted key can be read. A failed open, a failed
// parse or even a failed fclose aborts, so a caller always gets a non-null key that it owns.
EVP_PKEY* readPrivateKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    // The test program cannot go on without its key.
    (void)std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (std::fclose(f) != 0 || k == nullptr) std::abort();
  return k;
}

// A function-local static: the file is read on the first call only, and the key is kept for the
// whole run and never freed.
EVP_PKEY* testPrivateKey() {
  static EVP_PKEY* key = readPrivateKey(std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem");
  return key;
}

// Signs in two calls: the first, with a null buffer, only reports an upper bound for the signature
// length; the second signs into a buffer of that size. The context is freed by unique_ptr on every
// path that does not abort.
std::string signWith(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  std::vector<unsigned char> signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    std::abort();
  }
  // The second call writes the actual length back, which may be smaller than the bound, so the
  // vector is trimmed before encoding.
  signature.resize(length);
  return encodeBase64(signature);
}

}  // namespace

// The key id and public-key hex are fixed when the tests are built; only the PEM path is put
// together at run time.
otherTestKey testKeyB() {
  return {ZUNOR_TEST_KEY_B_ID, ZUNOR_TEST_KEY_B_PUBLIC_KEY_HEX,
          std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key-b.pem"};
}

otherTestKey testKeyC() {
  return {ZUNOR_TEST_KEY_C_ID, ZUNOR_TEST_KEY_C_PUBLIC_KEY_HEX,
          std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key-c.pem"};
}

std::string signWithKeyFile(const std::string& pemPath, std::string_view data) {
  // Unlike the test key, this key is read again on every call and freed as soon as the signature
  // is made.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readPrivateKey(pemPath), EVP_PKEY_free);
  return signWith(key.get(), data);
}

releaseSettings testSettings() {
  return {ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID, ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
}

// Runs the updater's own loader on the test settings once; if it refuses them, the program aborts,
// so no test runs without the key.
const releaseKey& testKey() {
  static const releaseKey key = [] {
    auto loaded = loadReleaseKey(testSettings());
    if (!loaded) std::abort();
    return *loaded;
  }();
  return key;
}

std::string signWithTestKey(std::string_view data) { return signWith(testPrivateKey(), data); }

// The message is taken from the manifest's current fields, so any field set after this call leaves
// a signature that no longer matches.
void sign(releaseManifest& manifest) { manifest.Signature = signWithTestKey(message(manifest)); }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The buffer is sized for the largest digest; length comes back as the real size, 32 bytes for
  // SHA-256, and only those bytes are hex-encoded.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return lowerHex(std::span<const unsigned char>(digest, length));
}

releaseManifest manifestForPackage(std::string_view body, int64_t build, std::string url) {
  releaseManifest m;
  m.Schema = "zunor-macos-update/v1";
  m.Platform = "macos-arm64";
  m.Channel = "stable";
  m.Version = "1.4.0";
  m.Build = build;
  m.URL = std::move(url);
  // Digest and size are computed from body, so a download that serves exactly body passes both
  // checks.
  m.SHA256 = sha256Hex(body);
  m.Size = static_cast<int64_t>(body.size());
  m.KeyID = ZUNOR_TEST_RELEASE_KEY_ID;
  sign(m);
  return m;
}

releaseManifest validManifest() {
  releaseManifest m;
  m.Schema = "zunor-macos-update/v1";
  m.Platform = "macos-arm64";
  m.Channel = "stable";
  m.Version = "1.4.0";
  m.Build = 12;
  m.URL = std::string("https://") + ZUNOR_TEST_RELEASE_HOST + "/Zunor-macOS-Agent-v1.4.0.pkg";
  // A fixed, well-formed digest that is not computed from any body here.
  m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.Size = 524288;
  m.KeyID = ZUNOR_TEST_RELEASE_KEY_ID;
  sign(m);
  return m;
}

}  // namespace zunor::testing
