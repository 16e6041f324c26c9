/*
 * Local peers for the HTTP client's tests. A TLS server listens on a loopback port, and its one
 * thread accepts and serves connections one after another, handing each request head to a handler.
 * A proxy answers CONNECT and relays bytes to a target port. A PKI built on first use supplies the
 * trusted, wrong-host and untrusted server identities, along with the CA file clients trust. The
 * server thread records requests, client alerts, client hello data and ended connections under one
 * mutex, with a condition variable for tests that wait. Each peer stops when its destructor writes
 * to a pipe that every poll also watches.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zunor::testing {
namespace {

[[noreturn]] void die(const char* what) {
  // The process ends here either way; a message that cannot be written has
  // nowhere else to go.
  (void)std::fprintf(stderr, "test server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// A certificate of the test PKI for name: a P-256 key, signed with SHA-256,
// valid from an hour ago until 30 days from now; a server certificate has
// the name as its one DNS name, server authentication as its extended key
// usage and no key usage extension.
certificateWanted pkiCertificate(const std::string& name) {
  // From an hour ago, 30 days plus 3600 seconds ends exactly 30 days from now.
  certificateWanted wanted = serverCertificateFor(name);
  // An empty KeyUsage makes issue add no key usage extension.
  wanted.KeyUsage.clear();
  wanted.ValidSeconds = 30 * kDay + 3600;
  return wanted;
}

// A certificate and the private key for its public key.
struct identity {
  x509Ptr Cert;
  pkeyPtr Key;
};

// The test PKI: the trusted CA (written to a PEM file in a temporary
// directory that goes away at exit), a CA nobody trusts, and the server
// certificates of serverCertificate.
struct testPki {
  // Removed with everything in it when the process-wide instance is destroyed at exit.
  std::filesystem::path Dir;
  std::string CAFile;
  identity Trusted, WrongHost, Untrusted;

  testPki() {
    char dir[] = "/tmp/zunor-test-pki-XXXXXX";
    if (mkdtemp(dir) == nullptr) die("mkdtemp");
    Dir = dir;
    pkeyPtr caKey = newKey(keyKind::ecP256);
    // Both CAs are self-signed, which the null issuer and issuer key ask for.
    x509Ptr ca = issue(pkiCertificate("Zunor Test CA"), caKey.get(), nullptr, nullptr, true);
    pkeyPtr otherKey = newKey(keyKind::ecP256);
    x509Ptr other =
        issue(pkiCertificate("Zunor Untrusted CA"), otherKey.get(), nullptr, nullptr, true);

    auto server = [](const std::string& name, X509* issuer, EVP_PKEY* issuerKey) {
      // The key is made first so that the certificate below is issued for it.
      identity id{nullptr, newKey(keyKind::ecP256)};
      id.Cert = issue(pkiCertificate(name), id.Key.get(), issuer, issuerKey, false);
      return id;
    };
    // Trusted has the release host's name and the trusted CA, WrongHost has the trusted CA with
    // another name, and Untrusted has the right name from a CA that is never written out.
    Trusted = server(ZUNOR_TEST_RELEASE_HOST, ca.get(), caKey.get());
    WrongHost = server("other.zunor.test", ca.get(), caKey.get());
    Untrusted = server(ZUNOR_TEST_RELEASE_HOST, other.get(), otherKey.get());

    // Only the trusted CA goes into the file, so a client using it rejects Untrusted's chain.
    CAFile = (Dir / "ca.pem").string();
    FILE* f = std::fopen(CAFile.c_str(), "w");
    if (f == nullptr) die("open CA file");
    const bool written = PEM_write_X509(f, ca.get()) == 1;
    if (std::fclose(f) != 0 || !written) die("write CA");
  }
  ~testPki() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
};

testPki& pki() {
  // A function-local static: built once on first use, even across threads, and destroyed at exit.
  static testPki p;
  return p;
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
int listenOnLoopback(int& port) {
  // SOCK_CLOEXEC keeps the socket out of programs that a test starts with exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed addr, so bind takes an ephemeral port; getsockname then reads
  // back the one chosen.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for fd to become ready for events; false when stopFd fires first.
bool pollOr(int fd, short events, int stopFd) {
  // The stop pipe is checked before fd, so a stop wins when both are ready.
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    // A signal interrupting poll is retried; any other error counts as a stop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Non-blocking sockets make the SSL calls return WANT_READ or WANT_WRITE instead of blocking, so
// every wait goes through pollOr and can be ended by the stop pipe.
void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ignoreSigpipe() {
  // A client that goes away mid-response must not end the test program.
  static bool once = [] {
    // The initializer of a function-local static runs only once, however many servers and proxies
    // are made.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) die("ignore SIGPIPE");
    return true;
  }();
  (void)once;
}

}  // namespace

const std::string& testCAFile() { return pki().CAFile; }

bool tlsConnection::waitFor(short events) const {
  return pollOr(fd_, events, stopFd_);
}

// Reads one byte at a time, so nothing after the blank line that ends the head is consumed and a
// body stays readable by the handler. A head of 65536 bytes without an ending, a closed connection
// or a stop yields nullopt.
std::optional<std::string> tlsConnection::readRequest() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  std::string head;
  char c;
  while (head.size() < 65536) {
    int n = SSL_read(ssl, &c, 1);
    if (n == 1) {
      head += c;
      if (head.ends_with("\r\n\r\n")) return head;
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ && waitFor(POLLIN)) continue;
    if (e == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)) continue;
    return std::nullopt;
  }
  return std::nullopt;
}

bool tlsConnection::write(std::string_view bytes) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    // At most 65536 bytes per call keeps the length inside SSL_write's int.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 16));
    int n = SSL_write(ssl, bytes.data(), chunk);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      // The running total that run records as lastWritten_ when the connection ends.
      written_ += n;
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)) continue;
    if (e == SSL_ERROR_WANT_READ && waitFor(POLLIN)) continue;
    // The per-thread error queue is cleared so that the next SSL call on this thread does not see
    // a stale error.
    ERR_clear_error();
    return false;
  }
  return true;
}

// Reads and throws away data until the client closes, an error occurs or the server stops.
void tlsConnection::waitForClientClose() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  char buffer[4096];
  for (;;) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) continue;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ && waitFor(POLLIN)) continue;
    ERR_clear_error();
    return;
  }
}

tlsTestServer::tlsTestServer(handler h, serverCertificate c, tlsVersions versions)
    : handler_(std::move(h)) {
  ignoreSigpipe();
  const identity& id = c == serverCertificate::trusted     ? pki().Trusted
                       : c == serverCertificate::wrongHost ? pki().WrongHost
                                                           : pki().Untrusted;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, id.Cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, id.Key.get()) != 1) {
    die("SSL_CTX");
  }
  // tls12Only caps the highest version at TLS 1.2; the lowest is left as OpenSSL has it.
  if (versions == tlsVersions::tls12Only && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    die("TLS 1.2 only");
  }
  start(ctx);
}

tlsTestServer::tlsTestServer(handler h, const generatedChain& chain)
    : handler_(std::move(h)) {
  ignoreSigpipe();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) die("SSL_CTX");
  // Before the certificates: the context's level also judges what it loads.
  SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_use_certificate(ctx, chain.Leaf.get()) != 1) die("server certificate");
  // The intermediate is sent after the leaf in the server's chain; a root-issued leaf is sent
  // alone.
  if (chain.Intermediate && SSL_CTX_add1_chain_cert(ctx, chain.Intermediate.get()) != 1) {
    die("chain certificate");
  }
  // The key comes after the certificate because SSL_CTX_use_PrivateKey checks it against the
  // certificate already loaded.
  if (SSL_CTX_use_PrivateKey(ctx, chain.LeafKey.get()) != 1) die("server key");
  start(ctx);
}

std::vector<std::string> tlsTestServer::clientAlerts() const {
  // The server thread appends to these lists, so callers get copies made under the lock.
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::vector<int> tlsTestServer::clientHelloExtensions() const {
  std::lock_guard lock(mutex_);
  return helloExtensions_;
}

std::vector<std::string> tlsTestServer::clientHelloAlpn() const {
  std::lock_guard lock(mutex_);
  return helloAlpn_;
}

namespace {

// The protocol names of an ALPN extension's body: a two-byte length, then
// each name with a length byte of its own. A malformed list ends early.
std::vector<std::string> alpnNames(const unsigned char* body, size_t length) {
  // An extension body shorter than the two length bytes gives no names.
  std::vector<std::string> names;
  if (length < 2) return names;
  // end is the declared list length plus 2, but never past the body. For 00 0C 02 'h' '2' 08
  // "http/1.1", end is 14 and the loop yields "h2" at offset 2 and "http/1.1" at offset 5.
  size_t end = std::min(length, 2 + ((size_t{body[0]} << 8U) | body[1]));
  // A name whose length byte would run past end stops the loop.
  for (size_t i = 2; i < end && i + 1 + body[i] <= end; i += 1 + size_t{body[i]}) {
    names.emplace_back(reinterpret_cast<const char*>(body + i + 1), body[i]);
  }
  return names;
}

}  // namespace

// Records which extensions a client hello carries, and what it offers by
// ALPN.
int tlsTestServer::onClientHello(SSL* ssl, int* /*alert*/, void* context) {
  // context is the this pointer passed when the callback was registered in start.
  auto* self = static_cast<tlsTestServer*>(context);
  int* types = nullptr;
  size_t count = 0;
  // On failure the handshake is refused; on success types is an allocated copy, freed below.
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) != 1) {
    return SSL_CLIENT_HELLO_ERROR;
  }
  const unsigned char* alpn = nullptr;
  size_t alpnLength = 0;
  std::vector<std::string> offered;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &alpn,
                                &alpnLength) == 1) {
    offered = alpnNames(alpn, alpnLength);
  }
  std::lock_guard lock(self->mutex_);
  // Each hello replaces the record of the one before, so only the latest client hello is kept.
  self->helloExtensions_.assign(types, types + count);
  self->helloAlpn_ = std::move(offered);
  OPENSSL_free(types);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Records the alerts that clients send.
void tlsTestServer::onInfo(const SSL* ssl, int where, int value) {
  // SSL objects without this server set as their app data are ignored.
  auto* self = static_cast<tlsTestServer*>(SSL_get_app_data(ssl));
  if (self == nullptr) return;
  // Only alerts read from the client are recorded, as "type: description".
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT) {
    std::lock_guard lock(self->mutex_);
    self->alerts_.push_back(std::string(SSL_alert_type_string_long(value)) + ": " +
                            SSL_alert_desc_string_long(value));
  }
}

// Counts the handshakes a client completed: each ends with the client's
// Finished message.
void tlsTestServer::onMessage(int written, int /*version*/, int contentType, const void* bytes,
                              size_t length, SSL* ssl, void* /*context*/) {
  auto* self = static_cast<tlsTestServer*>(SSL_get_app_data(ssl));
  // written 0 means a received message; only incoming handshake messages are looked at, and their
  // first byte is the message type.
  if (self == nullptr || written != 0 || length == 0 || contentType != SSL3_RT_HANDSHAKE) return;
  if (*static_cast<const unsigned char*>(bytes) == SSL3_MT_FINISHED) ++self->handshakes_;
}

// Asks the client for a new handshake and reports true once the server sees a Finished message
// from it; false when the request cannot be sent, the connection fails or the server stops.
bool tlsConnection::renegotiate() {
  SSL* ssl = static_cast<SSL*>(ssl_);
  // SSL_renegotiate refuses on a TLS 1.3 connection, so such a connection gives false here.
  if (SSL_renegotiate(ssl) != 1) return false;
  // Sends the HelloRequest; the server's part ends there until the client
  // answers.
  for (;;) {
    int n = SSL_do_handshake(ssl);
    if (n == 1) break;
    int e = SSL_get_error(ssl, n);
    // WANT_READ means the HelloRequest is out and the client's reply is awaited.
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)) continue;
    ERR_clear_error();
    return false;
  }
  // Counted by the server's message callback while SSL_read runs.
  const std::atomic<int>& handshakes =
      static_cast<const tlsTestServer*>(SSL_get_app_data(ssl))->handshakes_;
  // The count before the client answers, so any rise means a handshake completed after the
  // request.
  const int before = handshakes.load();
  char byte;
  for (;;) {
    int n = SSL_read(ssl, &byte, 1);
    // SSL_read runs the message callback, which counts a new handshake.
    // cppcheck-suppress knownConditionTrueFalse
    if (handshakes.load() > before) return true;
    // Application data arriving meanwhile is read and discarded.
    if (n > 0) continue;
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ && waitFor(POLLIN)) continue;
    if (e == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT)) continue;
    ERR_clear_error();
    return false;
  }
}

void tlsTestServer::start(void* ctx) {
  ctx_ = ctx;
  // Callbacks set on the context apply to every SSL made from it; the client hello callback gets
  // this server as its argument, and the others find it through each SSL's app data.
  SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ctx), &onInfo);
  SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(ctx), &onMessage);
  SSL_CTX_set_client_hello_cb(static_cast<SSL_CTX*>(ctx), &onClientHello, this);
  listenFd_ = listenOnLoopback(port_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) die("pipe");
  // The thread starts last, so run sees the context, socket and pipe already set.
  thread_ = std::thread([this] { run(); });
}

tlsTestServer::~tlsTestServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  // Written to the stop pipe, which wakes every poll of the thread and ends run; the join comes
  // before the descriptors and context are freed, so the thread never uses them after they are
  // closed.
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string tlsTestServer::connectTo() const {
  return std::string(ZUNOR_TEST_RELEASE_HOST) + ":443:127.0.0.1:" +
         std::to_string(port_);
}

httpClientTestSettings tlsTestServer::clientSettings() const {
  return {testCAFile(), connectTo()};
}

std::vector<std::string> tlsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Blocks until n connections in all have ended since the server started, then returns the bytes
// written on the one that ended last.
int64_t tlsTestServer::waitForEndedConnections(int n) {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return endedConnections_ >= n; });
  return lastWritten_;
}

void tlsTestServer::run() {
  while (pollOr(listenFd_, POLLIN, stopPipe_[0])) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts every accepted connection, including those whose handshake fails.
    ++connections_;
    setNonBlocking(fd);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_app_data(ssl, this);
    SSL_set_fd(ssl, fd);
    // The stop pipe lets the connection's own waits end at shutdown.
    tlsConnection conn(ssl, fd, stopPipe_[0]);
    bool up = false;
    for (;;) {
      int n = SSL_accept(ssl);
      if (n == 1) {
        up = true;
        break;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ && pollOr(fd, POLLIN, stopPipe_[0])) continue;
      if (e == SSL_ERROR_WANT_WRITE && pollOr(fd, POLLOUT, stopPipe_[0])) continue;
      break;  // a client that refused our certificate ends up here
    }
    ERR_clear_error();
    // Several requests may arrive on one connection; serving stops when the handler marks the
    // connection closing or no further head can be read.
    while (up && !conn.closing()) {
      auto request = conn.readRequest();
      if (!request) break;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test sees the request even if the handler never
        // replies.
        requests_.push_back(*request);
      }
      handler_(conn, *request);
    }
    {
      std::lock_guard lock(mutex_);
      // Updated under the lock, and only then are waiters woken, so waitForEndedConnections reads
      // a matching count and byte total.
      lastWritten_ = conn.written();
      ++endedConnections_;
    }
    ended_.notify_all();
    // A close notify is sent only after a completed handshake.
    if (up) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }
}

connectProxy::connectProxy(int targetPort) : targetPort_(targetPort) {
  ignoreSigpipe();
  listenFd_ = listenOnLoopback(port_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) die("pipe");
  thread_ = std::thread([this] { run(); });
}

connectProxy::~connectProxy() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> connectProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void connectProxy::run() {
  while (pollOr(listenFd_, POLLIN, stopPipe_[0])) {
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char c;
    // The head is read one byte at a time, up to 8192 bytes, so no tunnelled bytes after the blank
    // line are taken; a stop or end of input ends it early.
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192 &&
           pollOr(client, POLLIN, stopPipe_[0]) && ::read(client, &c, 1) == 1) {
      head += c;
    }
    {
      std::lock_guard lock(mutex_);
      // Only the first line is kept, for example "CONNECT host:443 HTTP/1.1"; the target it names
      // is not used, and every tunnel goes to targetPort_ on loopback.
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
    // Anything but CONNECT, or a failed connect to the target, gets a 502 and the connection is
    // closed.
    if (!head.starts_with("CONNECT ") ||
        ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      static constexpr char kRefused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, kRefused, sizeof kRefused - 1);
      ::close(server);
      ::close(client);
      continue;
    }
    // After the 200 the client's next bytes, such as a TLS hello, go straight to the target.
    static constexpr char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, kOk, sizeof kOk - 1);
    // Relays both ways until either side closes.
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    // A poll error or the stop pipe ends the relay.
    while (open && ::poll(fds, 3, -1) >= 0) {
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // Bytes read from one side are written to the other (index 1 - i); end of input, a read
        // error or a short write closes both.
        if (n <= 0 || ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) {
          open = false;
        }
      }
    }
    ::close(server);
    ::close(client);
  }
}

// Adds a Content-Length from the body's size unless a header already starts with "Content-Length:"
// (case-sensitive) or omitLength is set. Status 200, reason "OK", no headers and body "abc" give
// "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc".
std::string httpResponseText(int status, std::string_view reason,
                             const std::vector<std::string>& headers,
                             std::string_view body, bool omitLength) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool hasLength = omitLength;
  for (const auto& h : headers) {
    out += h + "\r\n";
    if (h.starts_with("Content-Length:")) hasLength = true;
  }
  if (!hasLength) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

std::string gzipped(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    die("deflateInit2");
  }
  // deflateBound sizes the buffer so that one Z_FINISH call completes; the buffer is then cut to
  // the bytes actually written.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

tlsTestServer::handler replyWith(std::string response) {
  // The response is captured once and sent unchanged for every request, whatever the request says.
  return [response = std::move(response)](tlsConnection& conn, const std::string&) {
    conn.write(response);
  };
}

// Both spellings of each name are unset, and no_proxy too, so a test that sets a proxy itself does
// not have some hosts bypass it.
void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace zunor::testing
