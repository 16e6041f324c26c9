#include "review_summary.hpp"

#include <cstdio>

namespace zunor::release {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string summaryLines(const reviewSummary& summary) {
  const releaseManifest& m = summary.Manifest;
  std::string out = "accepted: build=" + std::to_string(m.Build) + " version=" + m.Version +
                    " size=" + std::to_string(m.Size) + " url=" + m.URL + "\n";
  out += "package sha256: " + m.SHA256 + "\n";
  out += "key id: " + m.KeyID + "\n";
  if (!summary.ManifestSHA256.empty()) out += "manifest sha256: " + summary.ManifestSHA256 + "\n";
  return out;
}

std::string summaryJson(const reviewSummary& summary, bool forSign) {
  const releaseManifest& m = summary.Manifest;
  std::string out = "{\"accepted\":true";
  out += ",\"build\":" + std::to_string(m.Build);
  out += ",\"version\":" + jsonString(m.Version);
  out += ",\"url\":" + jsonString(m.URL);
  out += ",\"size\":" + std::to_string(m.Size);
  out += ",\"package_sha256\":" + jsonString(m.SHA256);
  out += ",\"key_id\":" + jsonString(m.KeyID);
  out += ",\"manifest_sha256\":" + (summary.ManifestSHA256.empty() ? "null" : jsonString(summary.ManifestSHA256));
  if (forSign) {
    out += ",\"written\":" + (summary.Written ? jsonString(*summary.Written) : "null");
  } else {
    out += std::string(",\"package_checked\":") + (summary.Package ? "true" : "false");
  }
  return out + "}\n";
}

}  // namespace zunor::release
