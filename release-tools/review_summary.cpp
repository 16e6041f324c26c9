/*
 * Renders a reviewed manifest as text lines or as a single-line JSON object whose fields keep a
 * fixed order, the last field depending on whether sign or verify asked.
 */
#include "review_summary.hpp"

namespace zunor::release {

std::string summaryLines(const reviewSummary& summary) {
  const releaseManifest& m = summary.Manifest;
  std::string out = "accepted: build=" + std::to_string(m.Build) + " version=" + m.Version +
                    " size=" + std::to_string(m.Size) + " url=" + m.URL + "\n";
  out += "package sha256: " + m.SHA256 + "\n";
  out += "key id: " + m.KeyID + "\n";
  if (!summary.ManifestSHA256.empty()) out += "manifest sha256: " + summary.ManifestSHA256 + "\n";
  return out;
}

nlohmann::ordered_json summaryJson(const reviewSummary& summary, bool forSign) {
  const releaseManifest& m = summary.Manifest;
  nlohmann::ordered_json out;
  out["accepted"] = true;
  out["build"] = m.Build;
  out["version"] = m.Version;
  out["url"] = m.URL;
  out["size"] = m.Size;
  out["package_sha256"] = m.SHA256;
  out["key_id"] = m.KeyID;
  // An empty hash becomes JSON null rather than an empty string.
  out["manifest_sha256"] =
      summary.ManifestSHA256.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(summary.ManifestSHA256);
  if (forSign) {
    out["written"] = summary.Written ? nlohmann::ordered_json(*summary.Written) : nlohmann::ordered_json();
  } else {
    out["package_checked"] = summary.Package.has_value();
  }
  return out;
}

std::string jsonLine(const nlohmann::ordered_json& value) {
  // An indent of -1 keeps the object on one line, and ensure_ascii false leaves valid UTF-8 as it
  // is.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace zunor::release
