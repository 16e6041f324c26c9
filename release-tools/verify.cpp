#include "verify.hpp"

#include <unistd.h>

#include <chrono>

#include "fetch_manifest.hpp"
#include "fetch_package.hpp"
#include "manifest_json.hpp"

namespace zunor::release {
namespace {

// The download is given as long as a whole update run has.
constexpr auto kFetchTimeLimit = std::chrono::minutes(12);

// A package file that cannot be read fails with the file system's error; one
// that is read but differs is rejected with the download's own messages.
result<fileDigest> checkPackageFile(const std::string& path, const releaseManifest& manifest) {
  // One byte past the size shows an over-long package, as in the download.
  auto digest = digestFile(path, manifest.Size + 1);
  if (!digest) return std::unexpected(digest.error());
  if (digest->Length != manifest.Size) {
    return wrap("rejected", fail("package length mismatch: received=" + std::to_string(digest->Length) +
                                  " expected=" + std::to_string(manifest.Size)).error());
  }
  if (digest->SHA256 != manifest.SHA256) {
    return wrap("rejected", fail("macOS package SHA-256 mismatch").error());
  }
  return digest;
}

result<fileDigest> checkFetchedPackage(httpClient& client, const releaseManifest& manifest) {
  auto path = fetchVerifiedPackage(runDeadline::after(kFetchTimeLimit), client, manifest);
  if (!path) return std::unexpected(path.error());
  removeOnFailure downloaded(*path);  // never kept: the check installs nothing
  return fileDigest{manifest.Size, manifest.SHA256};
}

}  // namespace

result<verifyReport> verify(const verifyOptions& options, httpClient* client) {
  auto settings = resolveSettings(options.Settings);
  if (!settings) return std::unexpected(settings.error());
  auto key = loadReleaseKey(*settings);
  if (!key) return std::unexpected(key.error());
  auto body = readFileUpTo(options.ManifestPath, static_cast<size_t>(kManifestReadLimit));
  if (!body) return std::unexpected(body.error());

  verifyReport report;
  auto manifest = decodeManifest(*body);
  if (!manifest) return wrap("rejected", manifest.error());
  if (auto verdict = verifyManifest(*key, *manifest); !verdict) return wrap("rejected", verdict.error());
  report.Manifest = std::move(*manifest);

  if (options.Package == packageCheck::file) {
    auto package = checkPackageFile(options.PackagePath, report.Manifest);
    if (!package) return std::unexpected(package.error());
    report.Package = *package;
  }
  if (options.Package == packageCheck::fetch) {
    if (client == nullptr) return fail("no HTTPS client for the download");
    auto package = checkFetchedPackage(*client, report.Manifest);
    if (!package) return wrap("rejected", package.error());
    report.Package = *package;
  }
  return report;
}

}  // namespace zunor::release
