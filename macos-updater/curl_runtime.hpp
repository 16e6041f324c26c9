// The libcurl the program runs with, checked once at start-up.
//
// The client sets options that appeared in particular libcurl releases,
// installs an OpenSSL-only TLS set-up callback, and speaks HTTP/1.1 with
// the gzip and deflate encodings alone, which libcurl decodes only when it
// was built with zlib. (The protocol and the encodings are pinned by the
// client's options, so a library that could also speak HTTP/2 or decode
// brotli or zstd behaves as the shipped one does.) A program linked or loaded
// with an older or differently built libcurl would otherwise fail in the
// middle of a run, after the lock is taken, with an unclear option error;
// this check names the cause before anything else happens.
#pragma once

#include <string>

#include "error.hpp"

namespace zunor {

// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR, the newest options
// the client sets, came with libcurl 7.85.0. (CURL_WRITEFUNC_ERROR is 7.87's
// name for a callback result that every libcurl takes as a failure.)
inline constexpr unsigned kOldestCurl = 0x075500;
inline constexpr const char* kOldestCurlText = "7.85.0";

// What curl_version_info says about a libcurl.
struct curlRuntime {
  unsigned VersionNum = 0;  // 0xXXYYZZ
  std::string Version;      // "7.88.1"
  std::string SslVersion;   // "OpenSSL/3.0.11", empty without TLS
  bool Https = false;       // https among its protocols
  bool Zlib = false;        // built with zlib (CURL_VERSION_LIBZ): gzip and deflate decoded
};

// The libcurl this process runs with.
curlRuntime linkedCurl();

// Refuses a libcurl older than kOldestCurl, one without https, one whose TLS
// is not OpenSSL's and one without zlib, each with a line that names the
// library's version.
result<void> checkCurlRuntime(const curlRuntime& curl);

}  // namespace zunor
