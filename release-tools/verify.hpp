// verify: what the updater would decide about a manifest, and optionally
// about the package it names, before the manifest is published.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"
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

struct verifyOptions {
  std::string ManifestPath;
  packageCheck Package = packageCheck::none;
  std::string PackagePath;  // for packageCheck::file
  settingsSource Settings;
};

struct verifyReport {
  releaseManifest Manifest;
  std::optional<fileDigest> Package;  // what was checked, when it was
};

// Reads at most the manifest bytes the updater reads, decodes and verifies
// them with the updater's own code against the settings. A package file is
// read through the same length limit as the download and must have the
// manifest's size and SHA-256; a fetched one goes through the updater's
// download into a temporary file that is deleted afterwards. client is used
// only for packageCheck::fetch. Rejections read "rejected: " followed by the
// updater's own message.
result<verifyReport> verify(const verifyOptions& options, httpClient* client);

}  // namespace zunor::release
