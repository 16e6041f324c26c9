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
// the host name the chain is judged for, and what the handshake showed: the
// judgement's refusal, or the alert with which the server refused the
// client's hello (0 for none).
struct serverCheck {
  std::string Host;
  std::optional<error> Refusal;
  bool ServerHelloSeen = false;
  int HelloAlert = 0;
};

struct httpClient::state {
  curlEasyPtr Handle;
  curlSlistPtr ConnectTo;  // a CURLOPT_CONNECT_TO list the handle points at
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  runDeadline::clock::duration RequestTimeLimit = kRequestTimeLimit;
  serverCheck Server;
};

}  // namespace zunor
