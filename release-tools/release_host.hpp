// The way to the release host for the commands that ask it (verify
// --published or --fetch, sign --after-published): libcurl's global set-up
// for the life of the command, and the updater's own HTTPS client.
#pragma once

#include <optional>

#include "error.hpp"
#include "http_client.hpp"

namespace zunor::release {

class releaseHost {
 public:
  releaseHost() = default;
  releaseHost(const releaseHost&) = delete;
  releaseHost& operator=(const releaseHost&) = delete;
  ~releaseHost();

  // The client, set up on first use: curl_global_init, then the client.
  result<httpClient*> client();

 private:
  bool curlStarted_ = false;
  std::optional<httpClient> client_;
};

}  // namespace zunor::release
