// An HTTP proxy for sandboxed runs that accepts CONNECT only, as the
// standard proxy variables point a client at one.
//
//   zunor-test-connect-proxy PORT LOG READY [tls CERT KEY [renegotiate]]
//
// It listens on 127.0.0.1:PORT, creates READY once it does, and serves one
// client connection at a time: it appends the request line to LOG, connects
// to the named host and port (as the sandbox resolves them) and relays bytes
// both ways until either side closes. Anything but CONNECT gets a 405. It
// runs until it is killed.
//
// With "tls" it is an HTTPS proxy: the client's connection to it is TLS,
// with the certificate chain in CERT (PEM, the proxy's certificate first)
// and the key in KEY. With "renegotiate" as well it asks the client to
// renegotiate (TLS 1.2 only) right after its "200 Connection established",
// and logs "renegotiated" for each new handshake the client completes and
// "refused: " with the alert of a client that refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.hpp"

namespace {

using zunor::uniqueFd;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int gLog = -1;  // the log file, for the TLS callbacks

void logLine(const std::string& line) { (void)writeAll(gLog, line + "\n"); }

struct sslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The client's side of the proxy: the socket as it is, or TLS over it.
class clientLink {
 public:
  clientLink(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd() const { return fd_; }
  // Bytes that arrived but are not read yet, which poll cannot see.
  bool pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }
  ssize_t read(char* buffer, size_t size) {
    if (!ssl_) {
      ssize_t n = 0;
      do {
        n = ::read(fd_, buffer, size);
      } while (n < 0 && errno == EINTR);
      return n;
    }
    int n = SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    if (n <= 0) ERR_clear_error();
    return n;
  }
  bool write(std::string_view bytes) {
    if (!ssl_) return writeAll(fd_, bytes);
    if (bytes.empty()) return true;
    size_t written = 0;
    bool done = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1;
    if (!done) ERR_clear_error();
    return done;
  }
  // Sends a HelloRequest; the client answers on the connection.
  void askToRenegotiate() {
    if (SSL_renegotiate(ssl_.get()) != 1 || SSL_do_handshake(ssl_.get()) != 1) {
      ERR_clear_error();
    }
  }

 private:
  int fd_;
  std::unique_ptr<SSL, sslDeleter> ssl_;
};

// The request head, up to and including the blank line; empty when the
// client went away first.
std::string readHead(clientLink& client) {
  std::string head;
  char c = 0;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (client.read(&c, 1) != 1) return {};
    head += c;
  }
  return head;
}

// Logs a new handshake (the client's Finished after the first) and a
// client's refusal to renegotiate.
void onMessage(int written, int /*version*/, int contentType, const void* bytes, size_t length,
               SSL* /*ssl*/, void* context) {
  auto& finished = *static_cast<int*>(context);
  const auto* b = static_cast<const unsigned char*>(bytes);
  if (written != 0 || length < 1) return;
  if (contentType == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_FINISHED && ++finished > 1) {
    logLine("renegotiated");
  }
  if (contentType == SSL3_RT_ALERT && length >= 2 && b[1] == SSL_AD_NO_RENEGOTIATION) {
    logLine(std::string("refused: ") + SSL_alert_desc_string_long(b[1]));
  }
}

uniqueFd connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return uniqueFd();
  uniqueFd fd;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    uniqueFd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (candidate.valid() && ::connect(candidate.get(), a->ai_addr, a->ai_addrlen) == 0) {
      fd = std::move(candidate);
      break;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

void relay(clientLink& client, int server) {
  pollfd fds[2] = {{client.fd(), POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (!client.pending() && ::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (client.pending() || fds[0].revents != 0) {
      fds[0].revents = 0;
      ssize_t n = client.read(buffer, sizeof buffer);
      if (n <= 0 || !writeAll(server, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
    if (fds[1].revents != 0) {
      fds[1].revents = 0;
      ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n <= 0 || !client.write(std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

void serve(clientLink& client, bool renegotiate) {
  std::string head = readHead(client);
  std::string line = head.substr(0, head.find("\r\n"));
  if (!writeAll(gLog, line + "\n")) return;
  // "CONNECT host:port HTTP/1.1"
  size_t space = line.find(' ', 8);
  std::string target = line.starts_with("CONNECT ") && space != std::string::npos
                           ? line.substr(8, space - 8)
                           : std::string();
  size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos) {
    (void)client.write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  uniqueFd server = connectTo(target.substr(0, colon), target.substr(colon + 1));
  if (!server.valid()) {
    (void)client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!client.write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  if (renegotiate) client.askToRenegotiate();
  relay(client, server.get());
}

struct sslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using sslCtxPtr = std::unique_ptr<SSL_CTX, sslCtxDeleter>;

// The TLS side of an HTTPS proxy, or null (with a message) when CERT or KEY
// do not load.
sslCtxPtr tlsContext(const char* cert, const char* key, bool renegotiate, int* finished) {
  sslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  if (renegotiate) {
    // Renegotiation exists up to TLS 1.2 only.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_msg_callback(ctx.get(), &onMessage);
    SSL_CTX_set_msg_callback_arg(ctx.get(), finished);
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tls = argc >= 7 && std::string_view(argv[4]) == "tls";
  const bool renegotiate = tls && argc == 8 && std::string_view(argv[7]) == "renegotiate";
  const bool plain = argc == 4;
  const bool withTls = tls && (argc == 7 || renegotiate);
  if (!plain && !withTls) {
    (void)std::fputs(
        "usage: zunor-test-connect-proxy PORT LOG READY [tls CERT KEY [renegotiate]]\n", stderr);
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || port <= 0 || port > 65535) {
    (void)std::fprintf(stderr, "zunor-test-connect-proxy: bad port %s\n", argv[1]);
    return 2;
  }
  (void)::signal(SIGPIPE, SIG_IGN);
  uniqueFd log(::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  gLog = log.get();
  int finished = 0;
  sslCtxPtr ctx;
  if (tls) {
    ctx = tlsContext(argv[5], argv[6], renegotiate, &finished);
    if (!ctx) return 1;
  }
  uniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  if (!log.valid() || !listener.valid() ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    std::perror("zunor-test-connect-proxy");
    return 1;
  }
  uniqueFd ready(::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!ready.valid()) {
    std::perror("zunor-test-connect-proxy: ready file");
    return 1;
  }
  for (;;) {
    uniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    SSL* ssl = nullptr;
    finished = 0;
    if (ctx) {
      ssl = SSL_new(ctx.get());
      if (ssl == nullptr || SSL_set_fd(ssl, client.get()) != 1 || SSL_accept(ssl) != 1) {
        // A client that refused the proxy's certificate ends up here.
        ERR_clear_error();
        SSL_free(ssl);
        continue;
      }
    }
    clientLink link(client.get(), ssl);
    serve(link, renegotiate);
  }
}
