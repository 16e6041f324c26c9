/*
 * Reads what curl_version_info reports about the loaded libcurl into a curlRuntime, which
 * checkCurlRuntime then tests in a fixed order (version, https, OpenSSL, zlib), returning the
 * first failure.
 */
#include "curl_runtime.hpp"

#include <curl/curl.h>

#include <string_view>

namespace zunor {

curlRuntime linkedCurl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  curlRuntime out;
  // version_num packs major, minor and patch one byte each, so 7.85.0 is 0x075500 and a plain
  // numeric comparison orders releases.
  out.VersionNum = info->version_num;
  out.Version = info->version != nullptr ? info->version : "";
  out.SslVersion = info->ssl_version != nullptr ? info->ssl_version : "";
  out.Zlib = (info->features & CURL_VERSION_LIBZ) != 0;
  // The protocol list ends at a null entry; a null list leaves Https false.
  for (const char* const* p = info->protocols; p != nullptr && *p != nullptr; ++p) {
    if (std::string_view(*p) == "https") {
      out.Https = true;
    }
  }
  return out;
}

result<void> checkCurlRuntime(const curlRuntime& curl) {
  std::string name = "the libcurl this program runs with (" + curl.Version + ")";
  if (curl.VersionNum < kOldestCurl) {
    return fail(name + " is older than " + kOldestCurlText + ", the oldest the updater works with");
  }
  if (!curl.Https) {
    return fail(name + " cannot fetch https URLs");
  }
  // A library built with several TLS back-ends lists the ones not in use in
  // parentheses; the one in use comes first, bare.
  if (!std::string_view(curl.SslVersion).starts_with("OpenSSL/")) {
    // An empty TLS version prints as none, so the message never shows empty parentheses.
    std::string tls = curl.SslVersion.empty() ? "none" : curl.SslVersion;
    return fail(name + " does not use OpenSSL for TLS (its TLS: " + tls +
                "); the updater's server-certificate check needs OpenSSL");
  }
  if (!curl.Zlib) {
    return fail(name + " was built without zlib and cannot decode gzip and deflate, the "
                       "encodings the updater offers");
  }
  return {};
}

}  // namespace zunor
