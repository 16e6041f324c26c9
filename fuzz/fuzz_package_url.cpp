// The package URL's origin-and-path check on arbitrary text, against the
// test release host. An accepted URL must visibly have the shape the check
// promises; and the check must accept every URL made the canonical way from
// a clean path with the right prefix and suffix, so that it is neither too
// loose nor too strict. The path cleaning it relies on is checked on the
// same bytes.
#include <string>

#include "fuzz_support.hpp"
#include "manifest.hpp"

namespace {

using zunor::fuzz::exactCopy;
using zunor::fuzz::require;

constexpr std::string_view kHost = ZUNOR_TEST_RELEASE_HOST;
constexpr std::string_view kPrefix = "/Zunor-macOS-Agent-v";
constexpr std::string_view kSuffix = ".pkg";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding of a path as written; false for a "%" not followed by
// two hex digits.
bool percentDecode(std::string_view written, std::string& out) {
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '%') {
      out.push_back(written[i]);
      continue;
    }
    if (i + 2 >= written.size()) return false;
    int high = hexValue(written[i + 1]);
    int low = hexValue(written[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

void checkAccepted(std::string_view url) {
  require(url.size() > 8 && equalsIgnoringAsciiCase(url.substr(0, 8), "https://"),
          "accepted a URL whose scheme is not https");
  std::string_view rest = url.substr(8);
  require(rest.starts_with(kHost) && rest.substr(kHost.size()).starts_with("/"),
          "accepted a URL whose authority is not exactly the release host");
  // No query text and no fragment text: at most a bare "?" and a bare "#"
  // follow the path, which the URL parser reads as empty ones.
  std::string_view written = rest.substr(kHost.size());
  if (written.ends_with('#')) written.remove_suffix(1);
  if (written.ends_with('?')) written.remove_suffix(1);
  require(written.find_first_of("?#") == std::string_view::npos,
          "accepted a URL with a query or a fragment");
  require(written.ends_with(kSuffix), "accepted a URL that does not end in .pkg");
  std::string decoded;
  require(percentDecode(written, decoded), "accepted a path with a broken escape");
  require(decoded.starts_with(kPrefix) && decoded.ends_with(kSuffix),
          "accepted a path without the package prefix and suffix");
  require(zunor::canonicalPathEncoding(decoded) == written,
          "accepted a path that is not written canonically");
  require(zunor::cleanPath(decoded) == decoded, "accepted a path that is not clean");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exactCopy input(data, size);
  std::string_view text = input.view();

  bool accepted = zunor::isAllowedPackageUrl(text, kHost);
  require(zunor::isAllowedPackageUrl(text, kHost) == accepted, "two checks of the same URL differ");
  if (accepted) checkAccepted(text);

  // Cleaning is idempotent, keeps a path rooted or not, and never adds a
  // "." or ".." element to a rooted path.
  std::string cleaned = zunor::cleanPath(text);
  require(zunor::cleanPath(cleaned) == cleaned, "cleaning a clean path changes it");
  require(!cleaned.empty(), "cleaning gave an empty path");
  require(cleaned.starts_with('/') == text.starts_with('/'), "cleaning changed whether the path is rooted");
  if (cleaned.starts_with('/')) {
    require(cleaned.find("/./") == std::string::npos && cleaned.find("/../") == std::string::npos &&
                !cleaned.ends_with("/.") && !cleaned.ends_with("/.."),
            "a cleaned rooted path holds a dot element");
  }

  // The same bytes as the middle of a package path: written canonically
  // under the release host, the URL passes exactly when the path is clean.
  std::string path = std::string(kPrefix) + std::string(text) + std::string(kSuffix);
  std::string encoded = zunor::canonicalPathEncoding(path);
  std::string decoded;
  require(percentDecode(encoded, decoded) && decoded == path, "canonical encoding does not decode back");
  bool clean = zunor::cleanPath(path) == path;
  require(zunor::isAllowedPackageUrl("https://" + std::string(kHost) + encoded, kHost) == clean,
          "a canonical package URL is judged other than by its path's cleanness");
  require(zunor::isAllowedPackageUrl("HTTPS://" + std::string(kHost) + encoded, kHost) == clean,
          "the scheme's case changes the verdict");
  require(!zunor::isAllowedPackageUrl("https://" + std::string(kHost) + ":443" + encoded, kHost),
          "accepted an explicit port");
  require(!zunor::isAllowedPackageUrl("https://@" + std::string(kHost) + encoded, kHost),
          "accepted empty user information");
  require(!zunor::isAllowedPackageUrl("http://" + std::string(kHost) + encoded, kHost),
          "accepted plain http");
  return 0;
}
