#include "sign.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "manifest_json.hpp"
#include "release_key.hpp"

namespace zunor::release {
namespace {

result<int64_t> parseBuild(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail("invalid build \"" + std::string(text) + "\": not a decimal 64-bit integer");
  }
  return value;
}

result<void> requireDirectory(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return systemError("stat " + dir, errno);
  if (!S_ISDIR(info.st_mode)) return fail(dir + " is not a directory");
  return {};
}

// The settings' modulus must be the signing key's own: otherwise every
// manifest it signs fails the updater's signature check.
result<void> requireSameKey(const std::string& keyPath, const std::vector<unsigned char>& signing,
                            const releaseSettings& settings) {
  std::vector<unsigned char> configured;
  if (!decodeHex(settings.PublicKeyHex, configured)) configured.clear();
  size_t skip = 0;
  while (skip < configured.size() && configured[skip] == 0) ++skip;
  if (std::vector<unsigned char>(configured.begin() + static_cast<std::ptrdiff_t>(skip),
                                 configured.end()) == signing) {
    return {};
  }
  return fail("signing key " + keyPath + " (key id " + keyIdOfModulus(signing) +
              ") is not the release public key of the settings (key id " +
              keyIdOfModulus(configured) + ")");
}

}  // namespace

result<releaseManifest> sign(const signOptions& options, const progressFn& progress) {
  auto settings = resolveSettings(options.Settings);
  if (!settings) return std::unexpected(settings.error());
  auto build = parseBuild(options.Build);
  if (!build) return std::unexpected(build.error());
  if (auto d = requireDirectory(parentDirectory(options.OutPath)); !d) return std::unexpected(d.error());

  auto key = readPrivateKeyPem(options.KeyPath, options.Passphrase);
  if (!key) return std::unexpected(key.error());
  if (auto shape = checkReleaseKeyShape(key->get()); !shape) {
    return wrap("signing key " + options.KeyPath, shape.error());
  }
  auto modulus = modulusOf(key->get());
  if (!modulus) return std::unexpected(modulus.error());
  if (settings->PublicKeyHex.empty()) settings->PublicKeyHex = lowerHex(*modulus);
  auto updaterKey = loadReleaseKey(*settings);
  if (!updaterKey) return wrap("the updater would reject every manifest", updaterKey.error());
  if (auto same = requireSameKey(options.KeyPath, *modulus, *settings); !same) {
    return std::unexpected(same.error());
  }

  auto package = digestFile(options.PackagePath, std::numeric_limits<int64_t>::max(), progress);
  if (!package) return std::unexpected(package.error());

  releaseManifest manifest;
  manifest.Schema = kManifestSchema;
  manifest.Platform = kManifestPlatform;
  manifest.Channel = kManifestChannel;
  manifest.Version = options.Version;
  manifest.Build = *build;
  manifest.URL = options.URL;
  manifest.SHA256 = package->SHA256;
  manifest.Size = package->Length;
  manifest.KeyID = settings->KeyID;
  auto signature = signBase64(key->get(), message(manifest));
  if (!signature) return std::unexpected(signature.error());
  manifest.Signature = std::move(*signature);
  key->reset();

  // The updater's judgement on exactly the bytes about to be written.
  std::string body = encodeManifest(manifest);
  auto decoded = decodeManifest(body);
  if (!decoded) return wrap("the updater would reject this manifest", decoded.error());
  if (auto verdict = verifyManifest(*updaterKey, *decoded); !verdict) {
    return wrap("the updater would reject this manifest", verdict.error());
  }
  if (auto w = writeFileAtomically(options.OutPath, body, 0644); !w) return std::unexpected(w.error());
  return *decoded;
}

}  // namespace zunor::release
