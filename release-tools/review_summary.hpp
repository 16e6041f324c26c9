// The review summary of a manifest: what a second engineer compares before
// it is published, as lines for people or as one JSON object for scripts.
//
// JSON output is one object on one line, built with nlohmann-json. Text that
// is not valid UTF-8 (a file name may hold any bytes) cannot be a JSON
// string as it stands: each byte that is not part of a valid UTF-8 sequence
// is shown as U+FFFD, the replacement character, so that the output is
// always valid JSON. Control characters, quotes and backslashes are escaped
// as JSON escapes them.
#pragma once

#include <nlohmann/json.hpp>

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

// The same as one JSON object: accepted, build, version, url, size,
// package_sha256, key_id, manifest_sha256 (null when not known), and for
// sign "written" (the file, or null for a dry run), for verify
// "package_checked".
nlohmann::ordered_json summaryJson(const reviewSummary& summary, bool forSign);

// value as one line of JSON text, ended by a line feed, with the bytes that
// are not UTF-8 replaced as described above.
std::string jsonLine(const nlohmann::ordered_json& value);

}  // namespace zunor::release
