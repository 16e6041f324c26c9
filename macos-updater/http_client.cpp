#include "http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ct.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <iterator>
#include <optional>

#include "encoding.hpp"
#include "http_client_state.hpp"
#include "stop_signal.hpp"
#include "trust.hpp"

namespace zunor {

namespace {

// The prefix of every error of the transfer itself.
std::string requestContext(std::string_view url) {
  return "Get \"" + std::string(url) + "\"";
}

// An error of the transfer itself: `Get "url": ` and what went wrong, which
// stays attached as the cause.
error requestError(std::string_view url, std::string what) {
  return wrap(requestContext(url), error{std::move(what), nullptr}).error();
}

// Header text from the network, quoted for an error line: control bytes and
// bytes outside ASCII are written as \xHH so that the line stays one line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      appendHex(out, c);
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// The most header bytes a response may bring: every header block (interim
// ones included) and the trailers after a chunked body, counted together.
// The release host's answers carry a few hundred bytes of headers and no
// trailer at all; libcurl's own limit does not count trailers.
constexpr int64_t kHeaderBudget = int64_t{64} * 1024;

// The content encodings the client offers: the ones the shipped libcurl
// decodes (with zlib; curl_runtime.hpp).
constexpr const char* kAcceptedEncodings = "gzip, deflate";

// The names of a response's content encodings that the shipped libcurl
// decodes: those offered, their alias x-gzip, and identity (alias none).
// libcurl decodes whatever a response names if it can, offered or not, so
// a library with more decoders (brotli, zstd) would take responses that
// the shipped program refuses; the client refuses them itself.
constexpr const char* kDecodedEncodings[] = {"gzip", "x-gzip", "deflate", "identity", "none"};

// The proxy variables of the environment that libcurl reads.
constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",   "http_proxy",  "HTTP_PROXY"};

// text with the user name and password of every proxy URL of the
// environment written as "***". libcurl quotes a proxy URL it cannot use
// whole in its error ("Unsupported proxy syntax in '...'"), credentials and
// all, and no line of the updater shows them.
std::string withoutProxyCredentials(std::string text) {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
      continue;
    }
    std::string_view proxy(value);
    size_t scheme = proxy.find("://");
    size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t at = proxy.rfind('@');
    if (at == std::string_view::npos || at < authority) {
      continue;
    }
    std::string hidden =
        std::string(proxy.substr(0, authority)) + "***" + std::string(proxy.substr(at));
    for (size_t found = text.find(proxy); found != std::string::npos;
         found = text.find(proxy, found + hidden.size())) {
      text.replace(found, proxy.size(), hidden);
    }
  }
  return text;
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string_view trimHeaderValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' ||
                            value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return value;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

// The first of the comma-separated content encodings that the client does
// not decode; empty when there is none.
std::string_view undecodedEncoding(std::string_view encodings) {
  while (!encodings.empty()) {
    size_t comma = encodings.find(',');
    std::string_view name = trimHeaderValue(encodings.substr(0, comma));
    encodings = comma == std::string_view::npos ? std::string_view{} : encodings.substr(comma + 1);
    if (name.empty()) {
      continue;
    }
    if (std::none_of(std::begin(kDecodedEncodings), std::end(kDecodedEncodings),
                     [&](std::string_view known) { return equalsIgnoringCase(name, known); })) {
      return name;
    }
  }
  return {};
}

// The state of one request, shared with the libcurl callbacks.
struct transfer {
  CURL* Handle = nullptr;
  std::string_view Url;
  int64_t Limit = 0;
  bodySink* Sink = nullptr;

  // The header block being read. Interim (1xx) blocks are read and dropped;
  // proxy CONNECT responses never reach the callback at all.
  std::optional<std::string> Location;
  std::string ContentEncoding;  // every Content-Encoding value of the block, comma-joined
  bool HeadersDone = false;
  long Status = 0;
  int64_t HeaderBytes = 0;  // counted against kHeaderBudget

  bool Skipped = false;
  bool ReachedLimit = false;
  int64_t Count = 0;
  // The first error of the redirect check or of the sink; it is the result of
  // the request whatever libcurl reports after the abort.
  std::optional<error> Failure;
};

// Decides on the final response once its headers are complete: refuses a
// redirect, then lets the sink see the status. Returns false to abort.
bool finishHeaders(transfer& t) {
  if (isRedirectStatus(t.Status) && t.Location && !t.Location->empty()) {
    auto reference = boost::urls::parse_uri_reference(*t.Location);
    auto base = boost::urls::parse_uri(t.Url);
    boost::urls::url target;
    if (!reference || !base ||
        !boost::urls::resolve(*base, *reference, target)) {
      std::string why = !reference ? reference.error().message()
                        : !base    ? "the request URL does not parse"
                                   : "it does not resolve against the request URL";
      t.Failure = requestError(t.Url, "redirect Location " + quoted(*t.Location) +
                                          " does not parse as a URL reference: " + why);
      return false;
    }
    t.Failure = requestError(t.Url, "update redirect refused");
    return false;
  }
  auto action = t.Sink->open(static_cast<int>(t.Status));
  if (!action) {
    t.Failure = std::move(action.error());
    return false;
  }
  if (*action == bodyAction::skip) {
    t.Skipped = true;
    return false;
  }
  if (std::string_view name = undecodedEncoding(t.ContentEncoding); !name.empty()) {
    t.Failure = requestError(t.Url, "the response's content encoding " + quoted(name) +
                                        " is not one the client offered (" + kAcceptedEncodings +
                                        ")");
    return false;
  }
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<transfer*>(context);
  size_t n = size * count;
  t.HeaderBytes += static_cast<int64_t>(n);
  if (t.HeaderBytes > kHeaderBudget) {
    t.Failure = requestError(t.Url, "the response's headers and trailers exceed " +
                                        std::to_string(kHeaderBudget) + " bytes");
    return 0;
  }
  if (t.HeadersDone) {
    return n;  // trailers after the body: nothing to decide on
  }
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.Location.reset();  // an interim response; the final one follows
      t.ContentEncoding.clear();
      return n;
    }
    t.Status = status;
    t.HeadersDone = true;
    return finishHeaders(t) ? n : 0;
  }
  if (startsWithIgnoringCase(line, "HTTP/")) {
    t.Location.reset();  // the status line of a new header block
    t.ContentEncoding.clear();
    return n;
  }
  if (startsWithIgnoringCase(line, "content-encoding:")) {
    t.ContentEncoding += ',';
    t.ContentEncoding += trimHeaderValue(line.substr(17));
  }
  if (!t.Location && startsWithIgnoringCase(line, "location:")) {
    t.Location = std::string(trimHeaderValue(line.substr(9)));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& t = *static_cast<transfer*>(context);
  size_t n = size * count;
  if (!t.HeadersDone) {
    t.Failure = requestError(t.Url, "response body before its headers");
    return CURL_WRITEFUNC_ERROR;
  }
  if (n == 0) {
    return 0;
  }
  auto room = static_cast<uint64_t>(std::max<int64_t>(t.Limit - t.Count, 0));
  size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
  if (take > 0) {
    auto written = t.Sink->write(std::string_view(data, take));
    if (!written) {
      t.Failure = std::move(written.error());
      return CURL_WRITEFUNC_ERROR;
    }
    t.Count += static_cast<int64_t>(take);
  }
  if (t.Count >= t.Limit) {
    t.ReachedLimit = true;  // the rest of the body is never read
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Every socket libcurl opens for us is close-on-exec, so that no child of
// the updater inherits a connection. Returning an error closes the socket
// and fails the connection.
int onSocket(void* /*context*/, curl_socket_t socket, curlsocktype /*purpose*/) {
  int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// Called by libcurl while a request runs, also while it waits for the
// network; a stop signal ends the request.
int onProgress(void* context, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/,
               curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/) {
  auto& t = *static_cast<transfer*>(context);
  int stop = stopSignal();
  if (stop == 0) return 0;
  if (!t.Failure) t.Failure = requestError(t.Url, stopText(stop));
  return 1;
}

}  // namespace

httpClient::httpClient(std::unique_ptr<state> s) : state_(std::move(s)) {}
httpClient::httpClient(httpClient&&) noexcept = default;
httpClient& httpClient::operator=(httpClient&&) noexcept = default;
httpClient::~httpClient() = default;

namespace {

// Applies the options that hold for every request of every client; the first
// option libcurl refuses is the error.
result<void> configure(CURL* h, char* errorBuffer) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(h, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // What the shipped program's libcurl speaks, whatever else the library in
  // use could (Debian's also has HTTP/2, brotli and zstd): HTTP/1.1 alone,
  // offered by ALPN, and the gzip and deflate encodings alone, so that the
  // tests exercise the protocol and decoders that ship.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  // A proxy's CONNECT reply is not a response of ours; keep it away from the
  // header callback, which judges only the final response.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_SOCKOPTFUNCTION, &onSocket);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  if (rc != CURLE_OK) {
    return fail(std::string("set up the HTTP client: ") +
                curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace

namespace {

// The TLS 1.2 suites of the platform's transport security: ECDHE key
// exchange with AES-GCM, AES-CBC or ChaCha20-Poly1305. TLS 1.3 suites all
// have forward secrecy and stay as the library offers them.
constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

int onServerFlight(SSL* ssl, void* context);

// Takes the place of the library's verification of each chain a server
// sends. The chain is judged once the server's whole first flight is in
// (onServerFlight), with what the server stapled to it; that comes after
// the certificate message in TLS 1.2. Here the chain only passes on when
// that judgement is certain to follow, before the client's part of the
// handshake; otherwise it is refused.
int onServerChain(X509_STORE_CTX* chain, void* context) {
  auto& check = *static_cast<serverCheck*>(context);
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(chain, SSL_get_ex_data_X509_STORE_CTX_idx()));
  int (*flightCheck)(SSL*, void*) = nullptr;
  if (ssl != nullptr && SSL_get_tlsext_status_type(ssl) == TLSEXT_STATUSTYPE_ocsp &&
      SSL_CTX_get_tlsext_status_cb(SSL_get_SSL_CTX(ssl), &flightCheck) == 1 &&
      flightCheck == &onServerFlight) {
    return 1;
  }
  X509_STORE_CTX_set_error(chain, X509_V_ERR_APPLICATION_VERIFICATION);
  check.Refusal = error{"the TLS set-up cannot judge the chain after the handshake's first flight",
                        nullptr};
  return 0;
}

struct storeContextDeleter {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using storeContextPtr = std::unique_ptr<X509_STORE_CTX, storeContextDeleter>;

struct sctDeleter {
  void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

// The stapled OCSP response and the timestamps of the TLS extension, as the
// server sent them in this handshake.
result<serverStaples> staplesOf(SSL* ssl) {
  serverStaples staples;
  const unsigned char* response = nullptr;
  long length = SSL_get_tlsext_status_ocsp_resp(ssl, static_cast<void*>(&response));
  if (response != nullptr && length > 0) {
    staples.OcspResponse.assign(reinterpret_cast<const char*>(response),
                                static_cast<size_t>(length));
  }
  const STACK_OF(SCT)* timestamps = SSL_get0_peer_scts(ssl);
  for (int i = 0; i < sk_SCT_num(timestamps); ++i) {
    SCT* timestamp = sk_SCT_value(timestamps, i);
    if (SCT_get_source(timestamp) != SCT_SOURCE_TLS_EXTENSION) {
      continue;  // the certificate and the OCSP response carry their own
    }
    unsigned char* bytes = nullptr;
    int size = i2o_SCT(timestamp, &bytes);
    std::unique_ptr<unsigned char, sctDeleter> owned(bytes);
    if (size <= 0) {
      return fail("a signed certificate timestamp of the server cannot be encoded");
    }
    staples.Timestamps.emplace_back(reinterpret_cast<const char*>(bytes),
                                    static_cast<size_t>(size));
  }
  return staples;
}

// The chain the server sent, against the trust store the client loaded, set
// up as the library sets up its own verification of a server.
result<storeContextPtr> chainOf(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  if (leaf == nullptr || sent == nullptr) {
    return fail("the server sent no certificate");
  }
  storeContextPtr chain(X509_STORE_CTX_new());
  if (!chain ||
      X509_STORE_CTX_init(chain.get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), leaf,
                          sent) != 1 ||
      X509_STORE_CTX_set_ex_data(chain.get(), SSL_get_ex_data_X509_STORE_CTX_idx(), ssl) != 1 ||
      X509_STORE_CTX_set_default(chain.get(), "ssl_server") != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(chain.get()), SSL_get0_param(ssl)) != 1) {
    return fail("the server's chain cannot be set up for its judgement");
  }
  return chain;
}

// Judges the chain of the peer of this handshake, under the name the client
// gave that peer (its server name): the release host, or the HTTPS proxy
// the request goes through. The library calls this once the server's first
// flight is complete, before the client sends its key exchange (TLS 1.2)
// or its Finished (TLS 1.3); a refusal aborts the handshake with an alert
// and is kept for the request's error.
int onServerFlight(SSL* ssl, void* context) {
  auto& check = *static_cast<serverCheck*>(context);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string peer = name != nullptr ? name : "";
  auto judged = [&]() -> result<void> {
    if (peer.empty()) {
      return fail("the peer was named by its address, and a chain is judged for a host name");
    }
    auto chain = chainOf(ssl);
    if (!chain) {
      return std::unexpected(std::move(chain.error()));
    }
    auto staples = staplesOf(ssl);
    if (!staples) {
      return std::unexpected(std::move(staples.error()));
    }
    return judgeServerChain(chain->get(), peer, *staples);
  }();
  if (judged) {
    return 1;
  }
  check.Refusal = std::move(judged.error());
  check.RefusedPeer = std::move(peer);
  return 0;
}

// Watches the handshake for an alert from the server before its hello (the
// server found nothing it accepts among the client's versions or suites),
// and the connection for a server's request to renegotiate.
void onTlsMessage(int written, int /*version*/, int contentType, const void* bytes,
                  size_t length, SSL* ssl, void* context) {
  auto& check = *static_cast<serverCheck*>(context);
  const auto* b = static_cast<const unsigned char*>(bytes);
  if (written != 0 || length < 2) {
    return;
  }
  if (contentType == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_SERVER_HELLO) {
    check.ServerHelloSeen = true;
  }
  if (contentType == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_HELLO_REQUEST &&
      check.RenegotiatingPeer.empty()) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    check.RenegotiatingPeer = name != nullptr ? name : "the server";
  }
  if (contentType == SSL3_RT_ALERT && !check.ServerHelloSeen && check.HelloAlert == 0) {
    check.HelloAlert = b[1];
  }
}

// The reason a server refused the client's hello, from its alert; empty
// when the alert says nothing about the client's offer.
std::string helloRefusal(int alert) {
  switch (alert) {
    case SSL3_AD_HANDSHAKE_FAILURE:
    case TLS1_AD_INSUFFICIENT_SECURITY:
      return "the server accepts none of the client's cipher suites (TLS 1.3, or TLS 1.2 "
             "with ECDHE and AES or ChaCha20-Poly1305)";
    case TLS1_AD_PROTOCOL_VERSION:
      return "the server accepts none of the client's TLS versions (1.2 and 1.3)";
    default:
      return {};
  }
}

// Called by libcurl for each new TLS connection, after its own set-up.
CURLcode onSslContext(CURL* /*handle*/, void* sslContext, void* context) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // Level 2, whatever the library's build or configuration defaults to:
  // keys of 112 bits of security (RSA 2048) and no SHA-1, for the
  // handshake's own keys and signatures as for the chain.
  SSL_CTX_set_security_level(ctx, 2);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12CipherSuites) != 1) {
    return CURLE_SSL_CIPHER;
  }
  // A server's request to renegotiate is refused: one connection, one
  // handshake and one judgement of one chain.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // The client asks for a stapled OCSP response and for the timestamps of
  // the TLS extension, which the platform's evaluation takes instead of
  // fetching anything itself.
  if (SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) != 1 ||
      SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) {
    return CURLE_SSL_CONNECT_ERROR;
  }
  // The handshake ends as soon as the chain is refused, before any request
  // byte is sent.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &onServerChain, context);
  SSL_CTX_set_tlsext_status_cb(ctx, &onServerFlight);
  SSL_CTX_set_tlsext_status_arg(ctx, context);
  SSL_CTX_set_msg_callback(ctx, &onTlsMessage);
  SSL_CTX_set_msg_callback_arg(ctx, context);
  return CURLE_OK;
}

result<void> configureTls(CURL* h, serverCheck* check) {
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, check) != CURLE_OK) {
    return fail("set up the HTTP client: TLS set-up callback refused");
  }
  return {};
}

// The host name of an https URL, as the connection is made to it; empty
// when the URL does not parse (libcurl then refuses it).
std::string hostOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return {};
  }
  return parsed->host_address();
}

}  // namespace

result<httpClient> httpClient::build(adjustment adjust, const void* context) {
  auto s = std::make_unique<state>();
  s->Handle.reset(curl_easy_init());
  if (!s->Handle) {
    return fail("set up the HTTP client: curl_easy_init failed");
  }
  CURL* h = s->Handle.get();
  auto configured = configure(h, s->ErrorBuffer);
  if (!configured) {
    return std::unexpected(std::move(configured.error()));
  }
  auto tls = configureTls(h, &s->Server);
  if (!tls) {
    return std::unexpected(std::move(tls.error()));
  }
  if (adjust != nullptr) {
    auto adjusted = adjust(*s, context);
    if (!adjusted) {
      return std::unexpected(std::move(adjusted.error()));
    }
  }
  return httpClient(std::move(s));
}

result<httpClient> httpClient::create() { return build(nullptr, nullptr); }

result<httpResponse> httpClient::get(const runDeadline& deadline,
                                     std::string_view url, int64_t limit,
                                     bodySink& sink) {
  // A request never starts once the run is out of time.
  auto left = std::min<runDeadline::clock::duration>(deadline.remaining(),
                                                     state_->RequestTimeLimit);
  if (left <= runDeadline::clock::duration::zero()) {
    return std::unexpected(requestError(url, "update run deadline passed"));
  }
  // Rounded up, so that a last fraction of a millisecond still limits the
  // request instead of turning into libcurl's "no limit" of zero.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();

  CURL* h = state_->Handle.get();
  transfer t;
  t.Handle = h;
  t.Url = url;
  t.Limit = limit;
  t.Sink = &sink;

  std::string urlText(url);
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(h, option, value);
    }
  };
  set(CURLOPT_URL, urlText.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_XFERINFODATA, &t);
  if (rc != CURLE_OK) {
    return std::unexpected(requestError(url, curl_easy_strerror(rc)));
  }

  // A run that was asked to stop starts no request.
  if (int stop = stopSignal(); stop != 0) {
    return std::unexpected(requestError(url, stopText(stop)));
  }
  state_->ErrorBuffer[0] = '\0';
  // What the previous request's handshake saw goes; its host is this URL's.
  state_->Server = serverCheck{};
  state_->Server.Host = hostOf(url);
  rc = curl_easy_perform(h);
  // The callbacks' context ends with this call.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);

  if (t.Failure) {
    return std::unexpected(std::move(*t.Failure));
  }
  serverCheck& server = state_->Server;
  if (server.Refusal.has_value()) {
    // A chain refused under another name than the URL's is the proxy's.
    std::string whose = server.RefusedPeer.empty() || server.RefusedPeer == server.Host
                            ? "server certificate refused"
                            : "certificate of the proxy " + server.RefusedPeer + " refused";
    auto refused = wrap(std::move(whose), std::move(server.Refusal.value()));
    return wrap(requestContext(url), std::move(refused.error()));
  }
  if (std::string why = helloRefusal(server.HelloAlert);
      rc == CURLE_SSL_CONNECT_ERROR && !why.empty()) {
    auto refused = wrap("TLS handshake failed", error{std::move(why), nullptr});
    return wrap(requestContext(url), std::move(refused.error()));
  }
  bool stoppedByUs = rc == CURLE_WRITE_ERROR && (t.Skipped || t.ReachedLimit);
  if (rc != CURLE_OK && !stoppedByUs && !server.RenegotiatingPeer.empty()) {
    return std::unexpected(requestError(
        url, server.RenegotiatingPeer + " asked to renegotiate TLS, which the client refuses"));
  }
  if (rc != CURLE_OK && !stoppedByUs) {
    std::string text = trimHeaderValue(state_->ErrorBuffer).empty()
                           ? std::string(curl_easy_strerror(rc))
                           : std::string(trimHeaderValue(state_->ErrorBuffer));
    return std::unexpected(requestError(url, withoutProxyCredentials(std::move(text))));
  }
  if (!t.HeadersDone) {
    return std::unexpected(requestError(url, "no response headers received"));
  }
  return httpResponse{static_cast<int>(t.Status), t.Count, t.ReachedLimit};
}

}  // namespace zunor
