// The one HTTPS client of an update run, on libcurl.
//
// A run creates one client and sends both of its requests (the manifest and
// the package) through it, so that the download can reuse the manifest's
// connection. Every request is a GET that is bound to the run deadline and to
// a five-minute limit of its own, verifies the server against the system trust
// store with TLS 1.2 or later, speaks https only and HTTP/1.1 only (the one
// protocol it offers by ALPN), takes proxies from the standard environment
// variables and offers the gzip and deflate encodings, which it decodes; a
// response in another content encoding fails at its headers.
// The TLS set-up is the target platform's: TLS 1.2 only with forward-secret suites
// (ECDHE with AES or ChaCha20-Poly1305; TLS 1.3 as the library offers it),
// security level 2, and every server chain judged by judgeServerChain
// (trust.hpp), whose refusal is the request's error. Each chain is judged
// for the name of the peer of its own handshake: the release host, or an
// HTTPS proxy on the way, with what that server stapled (an OCSP response
// and signed certificate timestamps, which the client asks for); a refusal
// aborts the handshake before the client's part of it. A server's request
// to renegotiate is refused. A
// redirect is never followed: the request fails as soon as the headers of a
// redirect with a Location have arrived. The decoded body is streamed to the
// caller's sink and never past the caller's byte limit; the headers and
// trailers of a response may bring 64 KiB together. No error shows the user
// name or password of a proxy URL.
//
// Every socket of the client is close-on-exec. A stop signal
// (stop_signal.hpp) ends the request in progress, and keeps a new one from
// starting, with `Get "url": ` and the signal's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "error.hpp"

namespace zunor {

// The longest any one request may take: connecting, headers and whole body.
inline constexpr std::chrono::minutes kRequestTimeLimit{5};

// What a sink wants once it has seen the status of the final response.
enum class bodyAction { read, skip };

// Where the body of a response goes. The client calls open() once, after the
// headers of the final response and before any body byte, then write() with
// the decoded body in order. An error from either ends the request at once
// and is the request's result as it stands.
class bodySink {
 public:
  virtual ~bodySink() = default;
  // bodyAction::skip ends the request without reading the body; get() then
  // returns the status with no body bytes.
  virtual result<bodyAction> open(int status) = 0;
  virtual result<void> write(std::string_view bytes) = 0;
};

struct httpResponse {
  int Status = 0;
  int64_t BodyBytes = 0;      // decoded body bytes passed to the sink
  bool ReachedLimit = false;  // the transfer stopped at the byte limit
};

// Settings that only tests use, so that the release host name, SNI and the
// certificate checks stay exactly as in production while the connection goes
// to a local server, and a test need not wait five minutes to see the
// per-request limit. The program never sets any of them.
struct httpClientTestSettings {
  std::string CABundle;   // PEM file trusted instead of the system store
  std::string ConnectTo;  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
  runDeadline::clock::duration RequestTimeLimit = kRequestTimeLimit;
};

class httpClient {
 public:
  // The program's client. curl_global_init must have run (main does it).
  static result<httpClient> create();
  // The client with a test's settings. Defined in
  // tests/http_client_for_test.cpp, which only test programs and the
  // benchmark link (zunor_http_client_for_test): the program has no such
  // function.
  static result<httpClient> createForTest(const httpClientTestSettings& test);

  httpClient(httpClient&&) noexcept;
  httpClient& operator=(httpClient&&) noexcept;
  ~httpClient();

  // GETs url and streams at most limit decoded body bytes into sink. The
  // transfer stops as soon as limit bytes have been passed on; that is not an
  // error, and the rest of the body is never read. The request fails at once,
  // without connecting, when the deadline has already passed, and ends at
  // the deadline or at the client's per-request limit, whichever comes
  // first. Failures of the transfer read `Get "url": ` and the cause (for a
  // refused server chain, "server certificate refused: " and the reason); a
  // sink's error comes back unchanged.
  result<httpResponse> get(const runDeadline& deadline, std::string_view url,
                           int64_t limit, bodySink& sink);

 private:
  struct state;
  // Makes the program's client, then lets adjust change it before it is
  // handed out; only the test-only client passes one.
  using adjustment = result<void> (*)(state& s, const void* context);
  static result<httpClient> build(adjustment adjust, const void* context);
  explicit httpClient(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

}  // namespace zunor
