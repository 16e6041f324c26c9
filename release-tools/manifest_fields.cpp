#include "manifest_fields.hpp"

#include <cctype>

namespace zunor::release {

std::string packageURL(std::string_view host, std::string_view version) {
  return "https://" + std::string(host) + "/Zunor-macOS-Agent-v" + std::string(version) + ".pkg";
}

std::string urlProblem(std::string_view url, std::string_view host, std::string_view version) {
  std::string wanted = packageURL(host, version);
  size_t schemeEnd = url.find("://");
  std::string scheme(url.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (schemeEnd == std::string_view::npos || scheme != "https") return "the scheme must be https, as in " + wanted;
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "no user information before the host, as in " + wanted;
  if (authority.find(':') != std::string_view::npos) return "no port after the host, as in " + wanted;
  if (authority != host) return "the host must be " + std::string(host);
  if (rest.find_first_of("?#") != std::string_view::npos) return "no query or fragment, as in " + wanted;
  return "the path must be /Zunor-macOS-Agent-vVERSION.pkg, clean and in canonical percent-encoding, as in " +
         wanted;
}

std::string explainVerdict(const releaseManifest& m, const releaseKey& key, std::string_view verdict) {
  if (verdict == "unrecognized Zunor macOS update channel") {
    if (key.Next && !trustedKeyOf(key, m.KeyID)) {
      return "key_id " + m.KeyID + " is neither the settings' key id " + key.KeyID + " nor their next key id " +
             key.Next->KeyID;
    }
    if (m.KeyID != key.KeyID && !key.Next) return "key_id " + m.KeyID + " is not the settings' key id " + key.KeyID;
    if (m.Schema != kManifestSchema) return "schema " + m.Schema + " is not " + std::string(kManifestSchema);
    if (m.Platform != kManifestPlatform) return "platform " + m.Platform + " is not " + std::string(kManifestPlatform);
    return "channel " + m.Channel + " is not " + std::string(kManifestChannel);
  }
  if (verdict == "invalid macOS release metadata") {
    if (m.Build <= 0) return "build " + std::to_string(m.Build) + " is not greater than 0";
    if (m.Size < kMinPackageSize || m.Size > kMaxPackageSize) {
      return "size " + std::to_string(m.Size) + " is not within " + std::to_string(kMinPackageSize) + " to " +
             std::to_string(kMaxPackageSize) + " bytes";
    }
    return "version " + m.Version + " is not three dot-separated numbers, like 1.4.0";
  }
  if (verdict == "invalid macOS artifact origin or path") {
    return "url " + m.URL + ": " + urlProblem(m.URL, key.Host, m.Version);
  }
  return {};
}

}  // namespace zunor::release
