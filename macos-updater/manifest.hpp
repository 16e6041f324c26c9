// The release manifest: its record, the byte string that is signed, the
// release public key and the verification that every manifest passes before
// any of its fields is used.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoding.hpp"
#include "error.hpp"

namespace zunor {

// One release as the release host publishes it, fields in the order of its
// JSON form (keys: schema, platform, channel, version, build, url, sha256,
// size, key_id, signature).
struct releaseManifest {
  std::string Schema;
  std::string Platform;
  std::string Channel;
  std::string Version;
  int64_t Build = 0;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string KeyID;
  std::string Signature;

  bool operator==(const releaseManifest&) const = default;
};

// The fixed identity of a manifest this updater accepts.
inline constexpr std::string_view kManifestSchema = "zunor-macos-update/v1";
inline constexpr std::string_view kManifestPlatform = "macos-arm64";
inline constexpr std::string_view kManifestChannel = "stable";

// The package size bounds, inclusive: 512 KiB to 150 MiB.
inline constexpr int64_t kMinPackageSize = 524288;
inline constexpr int64_t kMaxPackageSize = 157286400;

// The trust anchors that the build compiles into the updater.
// A build may trust a second, next release key beside the current one, so
// that releases can move to it without stranding updaters that were built
// before the move; both empty: the current key alone.
struct releaseSettings {
  std::string Host;          // release host name, no port
  std::string KeyID;         // 16 lower-case hex characters
  std::string PublicKeyHex;  // RSA modulus, big-endian, hex
  // The next key's id and modulus, or empty. The braces let {host, id, key}
  // leave them out without a missing-initializer warning.
  std::string NextKeyID{};         // NOLINT(readability-redundant-member-init)
  std::string NextPublicKeyHex{};  // NOLINT(readability-redundant-member-init)

  bool operator==(const releaseSettings&) const = default;
};

// One trusted key: its id, (N, 65537) and k, the modulus length in bytes.
struct trustedKey {
  std::string KeyID;
  std::shared_ptr<EVP_PKEY> Key;
  size_t Length = 0;
};

// The loaded release key (N, 65537) with the host and key id it anchors,
// and the next key when the build trusts one.
struct releaseKey {
  std::string Host;
  std::string KeyID;
  std::shared_ptr<EVP_PKEY> Key;
  size_t Length = 0;  // k: the modulus length in whole bytes
  std::optional<trustedKey> Next = std::nullopt;
};

// Decodes PublicKeyHex into (N, 65537), and NextPublicKeyHex when NextKeyID
// is set. Fails with "the Zunor release public key is not configured" when a
// modulus is not hex or shorter than 256 bytes.
result<releaseKey> loadReleaseKey(const releaseSettings& settings);

// The trusted key that id names: the current key or the next one; nullopt
// when key trusts no key of that id.
std::optional<trustedKey> trustedKeyOf(const releaseKey& key, std::string_view id);

// The signed message: six LF-ended lines (header, build, version, URL,
// SHA-256, size).
std::string message(const releaseManifest& manifest);

// Applies the seven checks in order; the first failure's message is the
// result, with no cause.
result<void> verifyManifest(const releaseKey& key,
                            const releaseManifest& manifest);

// RSASSA-PKCS1-v1_5 with SHA-256 over data, against key. True only for a
// signature of exactly the key's length that verifies.
bool verifyRsaSha256(EVP_PKEY* key, std::string_view data,
                     std::string_view signature);

// Building blocks of the checks, exposed for their own tests.
bool isLowerCaseUnicode(std::string_view utf8);
bool isAllowedPackageUrl(std::string_view url, std::string_view host);
std::string canonicalPathEncoding(std::string_view decodedPath);
std::string cleanPath(std::string_view path);

}  // namespace zunor
