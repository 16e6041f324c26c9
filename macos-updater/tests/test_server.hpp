// A small HTTPS server on 127.0.0.1 that plays scripted responses byte by
// byte, with its own test certificate authority, and a CONNECT proxy. The
// client reaches the server through its connect-to mapping, so the release
// host name, SNI and certificate checks are the production ones.
//
// The server is raw OpenSSL on purpose: the tests need to stall, drip, drop
// the connection mid-body and send lying Content-Length headers, which a
// real HTTP server library will not do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "test_chain.hpp"

namespace zunor::testing {

// Which certificate the server presents.
enum class serverCertificate {
  trusted,    // for the release host, issued by the test CA
  wrongHost,  // for another host name, issued by the test CA
  untrusted,  // for the release host, issued by a CA nobody trusts
};

// The protocol versions the server offers.
enum class tlsVersions { any, tls12Only };

// The test CA's PEM file: the CA bundle of test clients.
const std::string& testCAFile();

// One accepted TLS connection, as the handler sees it.
class tlsConnection {
 public:
  tlsConnection(void* ssl, int fd, int stopFd)
      : ssl_(ssl), fd_(fd), stopFd_(stopFd) {}

  // Reads one request head, up to and including the blank line. Empty when
  // the client closed the connection or the server is stopping.
  std::optional<std::string> readRequest();
  // Writes all of bytes; false once the client is gone.
  bool write(std::string_view bytes);
  // Waits until the client closes the connection or the server stops.
  void waitForClientClose();
  // Ends the connection after this handler returns.
  void close() { closing_ = true; }
  bool closing() const { return closing_; }
  // Bytes written on this connection so far, headers included.
  int64_t written() const { return written_; }
  // Asks the client to renegotiate (a TLS 1.2 HelloRequest), then reads
  // until the client has either completed a new handshake (true) or failed
  // the connection, as a client that refuses does (false).
  bool renegotiate();

 private:
  bool waitFor(short events) const;
  void* ssl_;
  int fd_;
  int stopFd_;
  bool closing_ = false;
  int64_t written_ = 0;
};

// Answers each request on a connection with handler(connection, request).
// Connections are served one at a time, each until the client closes it or
// the handler asks to close.
class tlsTestServer {
 public:
  using handler = std::function<void(tlsConnection&, const std::string&)>;

  explicit tlsTestServer(handler h,
                         serverCertificate c = serverCertificate::trusted,
                         tlsVersions versions = tlsVersions::any);
  // Presents chain's leaf and intermediate, if any, with the leaf's key, at
  // OpenSSL's lowest security level, so that a weak chain reaches the
  // client and the client alone decides on it.
  tlsTestServer(handler h, const generatedChain& chain);
  ~tlsTestServer();
  tlsTestServer(const tlsTestServer&) = delete;
  tlsTestServer& operator=(const tlsTestServer&) = delete;

  int port() const { return port_; }
  // The mapping that sends the release host's port 443 here.
  std::string connectTo() const;
  // Client settings that trust the test CA and connect here.
  httpClientTestSettings clientSettings() const;

  int connections() const { return connections_; }
  // Handshakes that clients completed (sent their Finished), renegotiations
  // included.
  int handshakes() const { return handshakes_; }
  // The alerts the server received from clients, in order, each as
  // "fatal: bad certificate" or "warning: no renegotiation".
  std::vector<std::string> clientAlerts() const;
  // The extension types of the last client hello, in the order sent.
  std::vector<int> clientHelloExtensions() const;
  // The protocols the last client hello offered by ALPN, in the order
  // sent; empty without that extension.
  std::vector<std::string> clientHelloAlpn() const;
  std::vector<std::string> requests() const;
  // Waits until n connections have ended, and returns the bytes written on
  // the last of them.
  int64_t waitForEndedConnections(int n);

 private:
  friend class tlsConnection;
  void start(void* ctx);
  void run();
  static void onInfo(const struct ssl_st* ssl, int where, int value);
  static int onClientHello(struct ssl_st* ssl, int* alert, void* context);
  static void onMessage(int written, int version, int contentType, const void* bytes,
                        size_t length, struct ssl_st* ssl, void* context);

  handler handler_;
  void* ctx_ = nullptr;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  std::vector<std::string> alerts_;
  std::vector<int> helloExtensions_;
  std::vector<std::string> helloAlpn_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  int endedConnections_ = 0;
  int64_t lastWritten_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A plain-TCP HTTP proxy that accepts CONNECT, records its target and joins
// the tunnel to the given port on 127.0.0.1, whatever the target says.
class connectProxy {
 public:
  explicit connectProxy(int targetPort);
  ~connectProxy();
  connectProxy(const connectProxy&) = delete;
  connectProxy& operator=(const connectProxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requestLines() const;

 private:
  void run();

  int targetPort_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A complete HTTP/1.1 response: status line, the given header lines (each
// without its CRLF), Content-Length of body unless a header already gives
// one or omitLength is set, then body.
std::string httpResponseText(int status, std::string_view reason,
                             const std::vector<std::string>& headers,
                             std::string_view body, bool omitLength = false);

// gzip of data (one member, default compression).
std::string gzipped(std::string_view data);

// A handler that answers every request with the same bytes.
tlsTestServer::handler replyWith(std::string response);

// Clears the proxy variables of the environment, so that tests reach their
// own servers directly unless they set a proxy themselves.
void clearProxyEnvironment();

}  // namespace zunor::testing
