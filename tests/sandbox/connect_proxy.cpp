// A plain HTTP proxy for sandboxed runs that accepts CONNECT only, as the
// standard proxy variables point a client at one.
//
//   zunor-test-connect-proxy PORT LOG READY
//
// It listens on 127.0.0.1:PORT, creates READY once it does, and serves one
// client connection at a time: it appends the request line to LOG, connects
// to the named host and port (as the sandbox resolves them) and relays bytes
// both ways until either side closes. Anything but CONNECT gets a 405. It
// runs until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The request head, up to and including the blank line; empty when the
// client went away first.
std::string readHead(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return {};
    head += c;
  }
  return head;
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

void relay(int client, int server) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !writeAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

void serve(int client, int log) {
  std::string head = readHead(client);
  std::string line = head.substr(0, head.find("\r\n"));
  if (!writeAll(log, line + "\n")) return;
  // "CONNECT host:port HTTP/1.1"
  size_t space = line.find(' ', 8);
  std::string target = line.starts_with("CONNECT ") && space != std::string::npos
                           ? line.substr(8, space - 8)
                           : std::string();
  size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos) {
    (void)writeAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  uniqueFd server = connectTo(target.substr(0, colon), target.substr(colon + 1));
  if (!server.valid()) {
    (void)writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  relay(client, server.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fputs("usage: zunor-test-connect-proxy PORT LOG READY\n", stderr);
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
    if (client.valid()) serve(client.get(), log.get());
  }
}
