// The review summary of a manifest: what a second engineer compares before
// it is published, as lines for people or as one JSON object for scripts.
#pragma once

#include <optional>
#include <string>

#include "file_io.hpp"
#include "manifest.hpp"

namespace zunor::release {

struct reviewSummary {
  releaseManifest Manifest;
  std::string ManifestSHA256;          // empty when the bytes are not at hand
  std::optional<std::string> Written;  // sign: the file written, or none for a dry run
  std::optional<fileDigest> Package;   // verify: the package that was checked
};

// "accepted: build=B version=V size=S url=U", then "package sha256: ",
// "key id: " and "manifest sha256: " lines (the last only when known).
std::string summaryLines(const reviewSummary& summary);

// The same as one JSON object on one line: accepted, build, version, url,
// size, package_sha256, key_id, manifest_sha256 (null when not known), and
// for sign "written" (the file, or null for a dry run), for verify
// "package_checked".
std::string summaryJson(const reviewSummary& summary, bool forSign);

// text as a JSON string, quotes included.
std::string jsonString(std::string_view text);

}  // namespace zunor::release
