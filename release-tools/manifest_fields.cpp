/*
 * Builds the package URL the tool expects for a host and version, and turns the updater's short
 * verdicts and the manifest decoder's error texts into reasons that name the field at fault.
 * urlProblem and explainVerdict work from a manifest and key once a verdict is known.
 * undecodableManifest works only from the cause text of a decoder error. Every case is matched by
 * exact text or by prefix, so a changed wording in a verdict or decoder message falls through to
 * the generic reason.
 */
#include "manifest_fields.hpp"

#include <array>
#include <cctype>

namespace zunor::release {

std::string packageURL(std::string_view host, std::string_view version) {
  return "https://" + std::string(host) + "/Zunor-macOS-Agent-v" + std::string(version) + ".pkg";
}

std::string urlProblem(std::string_view url, std::string_view host, std::string_view version) {
  std::string wanted = packageURL(host, version);
  size_t schemeEnd = url.find("://");
  // Without "://" the scheme is taken as empty, which fails the https test.
  std::string scheme(url.substr(0, schemeEnd == std::string_view::npos ? 0 : schemeEnd));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (schemeEnd == std::string_view::npos || scheme != "https") return "the scheme must be https, as in " + wanted;
  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority runs to the first /, ? or #, or to the end of the text.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return "no user information before the host, as in " + wanted;
  if (authority.find(':') != std::string_view::npos) return "no port after the host, as in " + wanted;
  if (authority != host) return "the host must be " + std::string(host);
  if (rest.find_first_of("?#") != std::string_view::npos) return "no query or fragment, as in " + wanted;
  return "the path must be /Zunor-macOS-Agent-vVERSION.pkg, clean and in canonical percent-encoding, as in " +
         wanted;
}

// The verdict text picks a group of checks tried in order, each giving the first cause it finds.
// An unrecognised verdict gives an empty reason.
std::string explainVerdict(const releaseManifest& m, const releaseKey& key, std::string_view verdict) {
  if (verdict == "unrecognized Zunor macOS update channel") {
    // With a next key, an id matching neither trusted key is reported naming both ids. With one
    // key, only the current id is named.
    if (key.Next && !trustedKeyOf(key, m.KeyID)) {
      return "key_id " + m.KeyID + " is neither the settings' key id " + key.KeyID + " nor their next key id " +
             key.Next->KeyID;
    }
    if (m.KeyID != key.KeyID && !key.Next) return "key_id " + m.KeyID + " is not the settings' key id " + key.KeyID;
    if (m.Schema != kManifestSchema) return "schema " + m.Schema + " is not " + std::string(kManifestSchema);
    if (m.Platform != kManifestPlatform) return "platform " + m.Platform + " is not " + std::string(kManifestPlatform);
    // The channel is the only cause left, so it is reported without being compared.
    return "channel " + m.Channel + " is not " + std::string(kManifestChannel);
  }
  if (verdict == "invalid macOS release metadata") {
    // Build and size are tested first; the version is the fallback reason.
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

namespace {

constexpr std::array<std::string_view, 10> kFieldNames = {"schema", "platform", "channel", "version", "build",
                                                          "url",    "sha256",   "size",    "key_id",  "signature"};

// The " at offset N" that ends the decoder's texts, as this tool shows it.
std::string offsetOf(std::string_view text) {
  constexpr std::string_view kAt = " at offset ";
  // rfind takes the last " at offset ". For example, "x at offset 12" gives ", at offset 12",
  // while "x at offset 12b" gives nothing.
  size_t at = text.rfind(kAt);
  if (at == std::string_view::npos) return {};
  std::string_view digits = text.substr(at + kAt.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return ", at offset " + std::string(digits);
}

}  // namespace

std::string undecodableManifest(const error& decoderError) {
  // Only the cause's text is read. With no cause, every test fails and the reason is not
  // well-formed JSON with no offset.
  std::string_view cause = decoderError.Cause != nullptr ? std::string_view(decoderError.Cause->Text) : "";
  std::string at = offsetOf(cause);
  std::string why = "not a release manifest: ";
  if (cause.starts_with("expected an object or null")) return why + "not a JSON object";
  if (cause.starts_with("unexpected end of input")) return why + "it ends before its JSON object does" + at;
  if (cause.starts_with("unknown key")) {
    std::string fields;
    for (std::string_view name : kFieldNames) fields += (fields.empty() ? "" : ", ") + std::string(name);
    return why + "a key that is none of the manifest's fields (" + fields + ")" + at;
  }
  // A field's own error starts with its name and ": ". When several wordings match, the last of
  // the four tests wins. For example, "build: 1.5 is not an integer at offset 40" gives "not a
  // release manifest: build is not a whole number, at offset 40". An unknown wording breaks out to
  // the generic reason.
  for (std::string_view name : kFieldNames) {
    std::string prefix = std::string(name) + ": ";
    if (!cause.starts_with(prefix)) continue;
    std::string_view rest = cause.substr(prefix.size());
    const char* wrong = nullptr;
    if (rest.starts_with("expected an integer")) wrong = " is not a number";
    if (rest.starts_with("expected a string")) wrong = " is not a string";
    if (rest.find(" is not an integer") != std::string_view::npos) wrong = " is not a whole number";
    if (rest.find(" is out of range") != std::string_view::npos) wrong = " is outside the 64-bit range";
    if (wrong == nullptr) break;
    why.append(name).append(wrong).append(at);
    return why;
  }
  why.append("not well-formed JSON").append(at);
  return why;
}

}  // namespace zunor::release
