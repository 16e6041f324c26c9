#include "verify.hpp"

#include <unistd.h>

#include <chrono>

#include "fetch_manifest.hpp"
#include "fetch_package.hpp"
#include "key_rotation.hpp"
#include "manifest_fields.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"

namespace zunor::release {
namespace {

// The download is given as long as a whole update run has.
constexpr auto kFetchTimeLimit = std::chrono::minutes(12);

std::unexpected<commandFailure> failed(error e) {
  return std::unexpected(commandFailure{failureKind::failed, std::move(e)});
}

std::unexpected<commandFailure> rejected(error e) {
  return std::unexpected(commandFailure{failureKind::rejected, wrap("rejected", std::move(e)).error()});
}

std::unexpected<commandFailure> unchecked(const std::string& what, error e) {
  return std::unexpected(
      commandFailure{failureKind::unchecked, wrap("could not check the " + what, std::move(e)).error()});
}

// The updater's verdict on a manifest, with what it means in the
// engineer's terms when the fields tell more than the updater's message.
std::unexpected<commandFailure> rejectedManifest(const releaseManifest& manifest, const releaseKey& key,
                                                 error verdict) {
  std::string why = explainVerdict(manifest, key, verdict.Text);
  if (why.empty()) return rejected(std::move(verdict));
  return rejected(error{verdict.Text + ": " + why, nullptr});
}

// Collects the body of a 200 response, as the updater's manifest request
// does; any other status is judged from the status alone.
class manifestBody : public bodySink {
 public:
  result<bodyAction> open(int status) override { return status == 200 ? bodyAction::read : bodyAction::skip; }
  result<void> write(std::string_view bytes) override {
    Text.append(bytes);
    return {};
  }
  std::string Text;
};

// A package file that cannot be read fails with the file system's error; one
// that is read but differs is rejected with the download's own messages.
commandResult<fileDigest> checkPackageFile(const std::string& path,
                                                          const releaseManifest& manifest) {
  auto file = openRegularFile(path, "--package ");
  if (!file) return failed(file.error());
  // The size tells a wrong package before a byte of it is read.
  auto size = static_cast<int64_t>(file->Info.st_size);
  if (size != manifest.Size) {
    return rejected(fail("package length mismatch: received=" + std::to_string(size) +
                         " expected=" + std::to_string(manifest.Size)).error());
  }
  auto digest = digestOpenedFile(*file, path, manifest.Size + 1);
  if (!digest) return failed(digest.error());
  if (digest->SHA256 != manifest.SHA256) return rejected(fail("macOS package SHA-256 mismatch").error());
  return *digest;
}

// Whether a failed download decided anything: the host answered and what
// it served is not the signed package (a status but 200, a whole body of
// another length or digest), or the download did not finish, on the way or
// on this machine, so that nothing is known about the package.
failureKind kindOf(packageStep step) {
  switch (step) {
    case packageStep::status:
    case packageStep::length:
    case packageStep::digest:
      return failureKind::rejected;
    case packageStep::request:
    case packageStep::body:
    case packageStep::file:
      return failureKind::unchecked;
  }
  return failureKind::unchecked;
}

commandResult<fileDigest> checkFetchedPackage(httpClient& client, const releaseManifest& manifest) {
  auto path = fetchPackage(runDeadline::after(kFetchTimeLimit), client, manifest);
  if (!path) {
    error e = std::move(path.error().Error);
    if (kindOf(path.error().Step) == failureKind::rejected) return rejected(std::move(e));
    return unchecked("package", std::move(e));
  }
  ownedPath downloaded(*path);  // never kept: the check installs nothing
  return fileDigest{manifest.Size, manifest.SHA256};
}

}  // namespace

commandResult<releaseManifest> fetchPublishedManifest(httpClient& client, const releaseKey& key) {
  std::string url = "https://" + key.Host + "/macos-update.json";
  manifestBody body;
  auto response = client.get(runDeadline::after(kFetchTimeLimit), url, kManifestReadLimit, body);
  if (!response) return std::unexpected(commandFailure{failureKind::unchecked, response.error()});
  // A server error says nothing about the release: the host has not
  // judged it. Any other status but 200 is the host's answer.
  if (response->Status >= 500) {
    return std::unexpected(commandFailure{
        failureKind::unchecked, fail("update manifest HTTP " + std::to_string(response->Status) +
                                     " (a server error: the release host decided nothing)")
                                    .error()});
  }
  if (response->Status != 200) {
    return rejected(fail("update manifest HTTP " + std::to_string(response->Status)).error());
  }
  auto manifest = decodeManifest(body.Text);
  if (!manifest) return rejected(manifest.error());
  if (auto verdict = verifyManifest(key, *manifest); !verdict) return rejectedManifest(*manifest, key, verdict.error());
  return manifest;
}

commandResult<verifyReport> verify(const verifyOptions& options, httpClient* client) {
  auto settings = resolveSettings(options.Settings);
  if (!settings) return failed(settings.error());
  auto key = loadReleaseKey(*settings);
  if (!key) return failed(key.error());
  bool fetching = options.Source == manifestSource::published || options.Package == packageCheck::fetch;
  if (fetching && client == nullptr) return failed(fail("no HTTPS client for the release host").error());

  verifyReport report;
  if (options.Source == manifestSource::published) {
    auto manifest = fetchPublishedManifest(*client, *key);
    if (!manifest && manifest.error().Kind == failureKind::unchecked) {
      return unchecked("manifest", manifest.error().Error);
    }
    if (!manifest) return std::unexpected(manifest.error());
    report.Manifest = std::move(*manifest);
  } else {
    auto body = readFileUpTo(options.ManifestPath, static_cast<size_t>(kManifestReadLimit), "--manifest ");
    if (!body) return failed(body.error());
    // The decoder's own text may quote the file; this tool's words do not.
    // Only trailing data is reported without a cause, and without a byte.
    auto manifest = decodeManifest(*body);
    if (!manifest && manifest.error().Cause == nullptr) return rejected(manifest.error());
    if (!manifest) {
      return rejected(fail("--manifest " + options.ManifestPath + ": " + undecodableManifest(manifest.error())).error());
    }
    if (auto verdict = verifyManifest(*key, *manifest); !verdict) {
      return rejectedManifest(*manifest, *key, verdict.error());
    }
    report.Manifest = std::move(*manifest);
    report.ManifestSHA256 = sha256Hex(*body);
  }

  report.SignerLine = trustedSignerLine(*key, report.Manifest.KeyID);
  report.SignerRole = trustedSignerRole(*key, report.Manifest.KeyID);

  if (options.Package == packageCheck::file) {
    auto package = checkPackageFile(options.PackagePath, report.Manifest);
    if (!package) return std::unexpected(package.error());
    report.Package = *package;
  }
  if (options.Package == packageCheck::fetch) {
    auto package = checkFetchedPackage(*client, report.Manifest);
    if (!package) return std::unexpected(package.error());
    report.Package = *package;
  }
  return report;
}

}  // namespace zunor::release
