// The test-only client: the program's client, then the test's CA file,
// connect-to mapping and per-request limit. Only test programs and the
// benchmark link this file (zunor_http_client_for_test), so the shipped
// program holds none of it.
#include <curl/curl.h>

#include "http_client.hpp"
#include "http_client_state.hpp"

namespace zunor {

result<httpClient> httpClient::createForTest(const httpClientTestSettings& test) {
  adjustment apply = [](state& s, const void* context) -> result<void> {
    const auto& settings = *static_cast<const httpClientTestSettings*>(context);
    CURL* h = s.Handle.get();
    s.RequestTimeLimit = settings.RequestTimeLimit;
    if (!settings.CABundle.empty() &&
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.CABundle.c_str()) != CURLE_OK) {
      return fail("set up the HTTP client: CA bundle refused");
    }
    if (!settings.ConnectTo.empty()) {
      s.ConnectTo.reset(curl_slist_append(nullptr, settings.ConnectTo.c_str()));
      if (!s.ConnectTo ||
          curl_easy_setopt(h, CURLOPT_CONNECT_TO, s.ConnectTo.get()) != CURLE_OK) {
        return fail("set up the HTTP client: connect-to mapping refused");
      }
    }
    return {};
  };
  return build(apply, &test);
}

}  // namespace zunor
