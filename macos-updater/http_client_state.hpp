// The inside of an httpClient, shared by http_client.cpp and the test-only
// client (tests/http_client_for_test.cpp). Nothing else includes it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "deadline.hpp"
#include "error.hpp"
#include "http_client.hpp"

namespace zunor {

struct curlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using curlEasyPtr = std::unique_ptr<CURL, curlEasyDeleter>;

struct curlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using curlSlistPtr = std::unique_ptr<curl_slist, curlSlistDeleter>;

// What the TLS set-up of a connection needs from the request that opens it:
// the host of the request's URL, and what the handshakes showed: the
// judgement's refusal and the name of the peer whose chain it refused (the
// release host, or an HTTPS proxy on the way), or the alert with which the
// server refused the client's hello (0 for none).
struct serverCheck {
  std::string Host;
  std::optional<error> Refusal;
  std::string RefusedPeer;
  bool ServerHelloSeen = false;
  int HelloAlert = 0;
  // The name of a peer that asked to renegotiate, which the client refuses;
  // empty when none did.
  std::string RenegotiatingPeer;
};

struct httpClient::state {
  curlEasyPtr Handle;
  curlSlistPtr ConnectTo;  // a CURLOPT_CONNECT_TO list the handle points at
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  runDeadline::clock::duration RequestTimeLimit = kRequestTimeLimit;
  serverCheck Server;
};

}  // namespace zunor
