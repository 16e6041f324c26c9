/*
 * Starts libcurl's global state, then the HTTPS client, on the first call to client and reuses
 * both afterwards; destruction frees the client before the global cleanup.
 */
#include "release_host.hpp"

#include <curl/curl.h>

namespace zunor::release {

releaseHost::~releaseHost() {
  // The client's handles go before the library's global state.
  client_.reset();
  if (curlStarted_) curl_global_cleanup();
}

result<httpClient*> releaseHost::client() {
  if (client_) return &*client_;
  if (!curlStarted_) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("curl_global_init failed");
    curlStarted_ = true;
  }
  auto made = httpClient::create();
  if (!made) return std::unexpected(made.error());
  client_.emplace(std::move(*made));
  return &*client_;
}

}  // namespace zunor::release
