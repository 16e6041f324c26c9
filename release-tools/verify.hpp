// verify: what the updater would decide about a manifest, and optionally
// about the package it names: before the manifest is published, or, with
// the published manifest, what every updater decides at this moment.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
#include "failure.hpp"
#include "file_io.hpp"
#include "http_client.hpp"
#include "manifest.hpp"
#include "settings_file.hpp"

namespace zunor::release {

enum class packageCheck {
  none,   // the manifest only
  file,   // a local package file
  fetch,  // the package at the manifest's URL, downloaded as the updater does
};

enum class manifestSource {
  file,       // ManifestPath
  published,  // "/macos-update.json" of the release host, fetched as the updater does
};

struct verifyOptions {
  manifestSource Source = manifestSource::file;
  std::string ManifestPath;  // for manifestSource::file
  packageCheck Package = packageCheck::none;
  std::string PackagePath;  // for packageCheck::file
  settingsSource Settings;
};

struct verifyReport {
  releaseManifest Manifest;
  std::string ManifestSHA256;          // of the bytes judged; empty for a fetched manifest
  std::optional<fileDigest> Package;   // what was checked, when it was
  // Which trusted key signed, when the settings trust a next key (see
  // trustedSignerLine, trustedSignerRole); empty otherwise.
  std::string SignerLine;
  std::string SignerRole;
};

// GETs "/macos-update.json" from key.Host with client, as the updater's
// manifest request does (at most 16,385 bytes, no redirect), and judges it
// with the updater's decoder and verification. A transfer that failed is
// failureKind::unchecked with the client's error; a status but 200, a body
// that does not decode or a manifest the updater refuses is
// failureKind::rejected, "rejected: " and the updater's message.
commandResult<releaseManifest> fetchPublishedManifest(httpClient& client, const releaseKey& key);

// Reads at most the manifest bytes the updater reads (or fetches them with
// fetchManifest, the updater's own request), decodes and verifies them with
// the updater's own code against the settings. A package file must be a
// regular file of the manifest's size (judged from fstat before it is read)
// and SHA-256, unchanged while it is read; a fetched one goes through the
// updater's download into a temporary file that is deleted afterwards.
// client is used only for what is fetched. Rejections read "rejected: "
// followed by the updater's own message; a transfer that failed reads
// "could not check the manifest: " or "could not check the package: "
// followed by the client's message.
commandResult<verifyReport> verify(const verifyOptions& options, httpClient* client);

}  // namespace zunor::release
