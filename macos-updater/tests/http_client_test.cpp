/*
 * Tests httpClient::get against a local TLS test server set up for each case, with a recordingSink
 * standing in for the body's consumer. get takes a run deadline, a URL, a body byte limit and a
 * sink. The sink's open receives the final status and may read, skip or fail, and write then
 * receives the decoded body bytes. Each case checks what the sink recorded, the returned Status,
 * BodyBytes and ReachedLimit, or the exact error text with its attached cause chain. The cases
 * cover the request's wire form, connection reuse and inheritance, redirects, size limits,
 * deadlines, truncated bodies, certificate rules, TLS alerts and renegotiation, the URL scheme,
 * and proxy tunnelling.
 */
#include "http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "test_chain.hpp"
#include "test_server.hpp"
#include "unique_fd.hpp"

namespace zunor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::connectProxy;
using testing::httpResponseText;
using testing::replyWith;
using testing::serverCertificate;
using testing::tlsConnection;
using testing::tlsTestServer;
using testing::tlsVersions;

// The client's settings map this host to the local test server. kContext is the prefix every
// transfer error carries.
const std::string kUrl = "https://" ZUNOR_TEST_RELEASE_HOST "/file";
const std::string kContext = "Get \"" + kUrl + "\": ";

// Records what the client hands over; can be told to skip or to fail.
struct recordingSink : bodySink {
  // Every status passed to open is recorded. A set OpenError is returned in place of Action, so a
  // case can make the client fail before any body byte arrives.
  result<bodyAction> open(int status) override {
    Statuses.push_back(status);
    if (OpenError) {
      return std::unexpected(*OpenError);
    }
    return Action;
  }
  // Writes counts every call, failed ones included, so a count of 1 shows the client stopped after
  // the first failed write.
  result<void> write(std::string_view bytes) override {
    ++Writes;
    if (WriteError) {
      return std::unexpected(*WriteError);
    }
    Body.append(bytes);
    return {};
  }
  // By default the body is read. Setting skip tests a sink that declines the body.
  bodyAction Action = bodyAction::read;
  std::optional<error> OpenError;
  std::optional<error> WriteError;
  std::vector<int> Statuses;
  std::string Body;
  int Writes = 0;
};

// The function must return a client, so a failed creation is recorded with its reason and the
// process is aborted rather than continuing with none.
httpClient clientFor(const httpClientTestSettings& settings) {
  auto client = httpClient::createForTest(settings);
  if (!client) {
    ADD_FAILURE() << client.error().Text;
    std::abort();
  }
  return std::move(*client);
}

// 60 s is far longer than any case needs unless the case tests a timeout itself.
runDeadline generous() { return runDeadline::after(60s); }

// A failure of the transfer: `Get "url": ` and a cause that starts with
// causeStart, attached.
void expectRequestError(const result<httpResponse>& r, std::string_view causeStart) {
  // The status is streamed only when the assertion fails, that is, when a response was wrongly
  // returned.
  ASSERT_FALSE(r) << "status " << r->Status;
  EXPECT_THAT(r.error().Text, StartsWith(kContext + std::string(causeStart)));
  ASSERT_NE(r.error().Cause, nullptr);
  // The cause text is the whole text minus the prefix, so wrapping adds only `Get "url": `.
  EXPECT_EQ(kContext + r.error().Cause->Text, r.error().Text);
}

// Repeats a to z, for example bytes(28) is "abcdefghijklmnopqrstuvwxyzab", so a truncated or
// shifted body cannot equal the expected prefix.
std::string bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

TEST(httpClientTest, GetsTheReleaseHostOverVerifiedTls) {
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "hello")));
  auto client = clientFor(server.clientSettings());
  recordingSink sink;
  // A limit of 100 is above the 5-byte body, so ReachedLimit must stay false.
  auto r = client.get(generous(), kUrl, 100, sink);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->BodyBytes, 5);
  EXPECT_FALSE(r->ReachedLimit);
  EXPECT_EQ(sink.Body, "hello");
  EXPECT_EQ(sink.Statuses, std::vector<int>{200});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("GET /file HTTP/1.1\r\nHost: " ZUNOR_TEST_RELEASE_HOST "\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("Accept-Encoding: "));
  EXPECT_THAT(requests[0], HasSubstr("gzip"));
}

// The client speaks what the shipped program speaks, whatever else the
// library it runs with could: HTTP/1.1 alone, offered by ALPN, and the
// gzip and deflate encodings alone.
TEST(httpClientTest, OffersOnlyHttp11AndOnlyGzipAndDeflate) {
  // Both a TLS 1.3 server and a TLS 1.2-only server are tried, because ALPN and the request must
  // be the same over either.
  for (tlsVersions versions : {tlsVersions::any, tlsVersions::tls12Only}) {
    SCOPED_TRACE(versions == tlsVersions::any ? "TLS 1.3" : "TLS 1.2");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "hello")),
                         serverCertificate::trusted, versions);
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    ASSERT_TRUE(r) << r.error().Text;
    // The ClientHello's ALPN list must be exactly http/1.1, with no other protocol offered.
    EXPECT_EQ(server.clientHelloAlpn(), std::vector<std::string>{"http/1.1"});
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The whole request is compared byte for byte, so any extra header or any other offered
    // encoding fails the case.
    EXPECT_EQ(requests[0],
              "GET /file HTTP/1.1\r\nHost: " ZUNOR_TEST_RELEASE_HOST "\r\n"
              "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
  }
}

// A response in an encoding the client did not offer is refused at its
// headers, before any body byte, as the shipped library refuses one it
// cannot decode, even where the library in use could decode it (brotli,
// zstd). The names the shipped library decodes pass, in any case.
TEST(httpClientTest, RefusesAContentEncodingItDidNotOffer) {
  const std::string gzippedHello = testing::gzipped("hello");
  struct testCase {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    std::string refused;  // the encoding named in the error; empty: "hello" is read
  };
  // Names are matched without regard to case, x-gzip and identity pass, and a refused name
  // anywhere in the list or in a later header refuses the response.
  const testCase cases[] = {
      {"gzip", {"Content-Encoding: gzip"}, gzippedHello, ""},
      {"x-gzip in capitals", {"Content-Encoding: X-GZIP"}, gzippedHello, ""},
      {"identity, then gzip", {"Content-Encoding: identity, gzip"}, gzippedHello, ""},
      {"brotli", {"Content-Encoding: br"}, "hello", "br"},
      {"zstd", {"Content-Encoding: zstd"}, "hello", "zstd"},
      {"compress", {"Content-Encoding: compress"}, "hello", "compress"},
      {"gzip, then brotli", {"Content-Encoding: gzip, br"}, gzippedHello, "br"},
      {"brotli in a second header", {"Content-Encoding: gzip", "Content-Encoding: br"},
       gzippedHello, "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(replyWith(httpResponseText(200, "OK", c.headers, c.body)));
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(sink.Body, "hello");
      continue;
    }
    expectRequestError(r, "the response's content encoding \"" + c.refused +
                              "\" is not one the client offered (gzip, deflate)");
    EXPECT_EQ(r.error().Text, kContext + "the response's content encoding \"" + c.refused +
                                  "\" is not one the client offered (gzip, deflate)");
    // The refusal comes from the headers, so no body byte may have reached the sink.
    EXPECT_EQ(sink.Writes, 0);
  }
}

TEST(httpClientTest, ReusesTheConnectionForTheNextRequest) {
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "same")));
  auto client = clientFor(server.clientSettings());
  for (int i = 0; i < 2; ++i) {
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(sink.Body, "same");
  }
  // Both requests were served over a single accepted connection.
  EXPECT_EQ(server.connections(), 1);
}

// The sockets of this process that a child would inherit (open, without
// close-on-exec), of the given address family or of any when it is
// AF_UNSPEC.
std::vector<int> inheritableSockets(int family = AF_UNSPEC) {
  // Only sockets that a child would inherit are collected, matching the family when one is given.
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd";
    return found;
  }
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries; every other name is a descriptor number.
    if (entry->d_name[0] == '.') continue;
    int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    struct stat st {};
    // The directory stream's own descriptor is skipped, as are descriptors that fstat cannot read
    // or that are not sockets.
    if (fd == ::dirfd(dir) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A socket whose address cannot be read is skipped, since its family is unknown.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (family != AF_UNSPEC && address.ss_family != family) continue;
    int flags = ::fcntl(fd, F_GETFD);
    // A clear FD_CLOEXEC bit means the descriptor would survive an exec.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.push_back(fd);
  }
  ::closedir(dir);
  return found;
}

// The connection the client keeps for its next request is close-on-exec.
// libcurl's own socket pair (a local socket, which no callback reaches) is
// not, so the update run ends the client before the installer starts; once
// the client is gone, no inheritable socket is left. (The test server's own
// sockets are close-on-exec.)
TEST(httpClientTest, KeepsItsConnectionCloseOnExecAndLeavesNoSocketBehind) {
  // Starting from zero means any socket found later belongs to the client.
  ASSERT_EQ(inheritableSockets(), std::vector<int>{});
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "kept")));
  {
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    ASSERT_TRUE(r) << r.error().Text;
    // Filtering to AF_INET while the client is alive leaves out the local socket pair, which may
    // still be inheritable at this point.
    EXPECT_EQ(inheritableSockets(AF_INET), std::vector<int>{});
  }
  // The client has been destroyed at the end of the inner scope, so no inheritable socket of any
  // family may remain.
  EXPECT_EQ(inheritableSockets(), std::vector<int>{});
}

TEST(httpClientTest, RefusesRedirectsFromTheHeadersAlone) {
  const std::string body = "redirect body that must never reach the sink";
  struct testCase {
    const char* name;
    std::string response;
    std::optional<int> status;  // an ordinary response with this status
    std::string failure;        // else the whole error text
  };
  // Every case sends the same body, so any byte of it reaching the sink shows a redirect that was
  // read.
  auto plain = [&](int status, const std::vector<std::string>& headers) {
    return httpResponseText(status, "Status", headers, body);
  };
  const std::string refused = kContext + "update redirect refused";
  // Every 3xx with a usable Location is refused, including relative targets, the same URL, and one
  // after 100 Continue. A Location that does not parse yields its parse error instead. 300, 304,
  // and a missing or empty Location pass as ordinary responses, as does a Location on an interim
  // 100 response.
  const testCase cases[] = {
      {"301", plain(301, {"Location: https://elsewhere.test/x"}), {}, refused},
      {"302", plain(302, {"Location: https://elsewhere.test/x"}), {}, refused},
      {"303", plain(303, {"Location: https://elsewhere.test/x"}), {}, refused},
      {"307", plain(307, {"Location: https://elsewhere.test/x"}), {}, refused},
      {"308", plain(308, {"Location: https://elsewhere.test/x"}), {}, refused},
      {"302 relative", plain(302, {"location: /Zunor-macOS-Agent-v2.pkg"}), {}, refused},
      {"302 to the same URL", plain(302, {"Location: " + kUrl}), {}, refused},
      {"302 after 100 Continue",
       "HTTP/1.1 100 Continue\r\n\r\n" + plain(302, {"Location: /x"}), {}, refused},
      {"302 unparsable Location", plain(302, {"Location: https://[::1/x"}), {},
       kContext + "redirect Location \"https://[::1/x\" does not parse as a URL reference: mismatch"},
      {"302 Location with a space", plain(302, {"Location: /a b"}), {},
       kContext + "redirect Location \"/a b\" does not parse as a URL reference: leftover"},
      {"302 Location with a control byte", plain(302, {"Location: /a\x01" "b"}), {},
       kContext + "redirect Location \"/a\\x01b\" does not parse as a URL reference: leftover"},
      {"302 without Location", plain(302, {}), 302, ""},
      {"302 with an empty Location", plain(302, {"Location:"}), 302, ""},
      {"300 with Location", plain(300, {"Location: /x"}), 300, ""},
      {"304 with Location", httpResponseText(304, "Not Modified", {"Location: /x"}, "", true), 304, ""},
      {"Location of an interim response",
       "HTTP/1.1 100 Continue\r\nLocation: /x\r\n\r\n" + plain(200, {}), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(replyWith(c.response));
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    // The 1000-byte limit covers the body, so only a redirect refusal can fail a case.
    auto r = client.get(generous(), kUrl, 1000, sink);
    if (c.status) {
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(r->Status, *c.status);
      EXPECT_EQ(sink.Statuses, std::vector<int>{*c.status});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, c.failure);
    ASSERT_NE(r.error().Cause, nullptr);
    EXPECT_EQ(kContext + r.error().Cause->Text, r.error().Text);
    // The refusal comes before the sink's open, so the sink records no status at all.
    EXPECT_TRUE(sink.Statuses.empty());
    EXPECT_EQ(sink.Writes, 0);
  }
}

TEST(httpClientTest, StopsTheBodyAtTheLimit) {
  const std::string body = bytes(100000);
  const std::string zeros(64 << 20, '\0');
  struct testCase {
    const char* name;
    std::string response;
    int64_t limit;
    std::string expected;
    bool reachedLimit;
  };
  // Worked limits: a 100000-byte body with limit 100000 sets ReachedLimit even though nothing was
  // cut, while limit 100001 leaves it false. Limit 10 keeps the first 10 bytes, and the gzip bomb
  // stops at 16385 decoded bytes.
  const testCase cases[] = {
      {"under the limit", httpResponseText(200, "OK", {}, body), 100001, body, false},
      {"exactly the limit", httpResponseText(200, "OK", {}, body), 100000, body, true},
      {"over the limit", httpResponseText(200, "OK", {}, body), 10, body.substr(0, 10), true},
      {"gzip within the limit",
       httpResponseText(200, "OK", {"Content-Encoding: gzip"}, testing::gzipped(body)), 100001,
       body, false},
      // 64 MiB that compress to some 64 KiB: the limit counts decoded bytes.
      {"gzip bomb",
       httpResponseText(200, "OK", {"Content-Encoding: gzip"}, testing::gzipped(zeros)), 16385,
       zeros.substr(0, 16385), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(replyWith(c.response));
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, c.limit, sink);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->BodyBytes, static_cast<int64_t>(c.expected.size()));
    EXPECT_EQ(r->ReachedLimit, c.reachedLimit);
    EXPECT_TRUE(sink.Body == c.expected) << "got " << sink.Body.size() << " bytes";
  }
}

TEST(httpClientTest, DoesNotDownloadTheRestOfALongBody) {
  const int64_t total = 64 << 20;
  tlsTestServer server([&](tlsConnection& conn, const std::string&) {
    std::string chunk(1 << 16, 'x');
    if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    const auto chunkSize = static_cast<int64_t>(chunk.size());
    for (int64_t sent = 0; sent < total && conn.write(chunk); sent += chunkSize) {
    }
    conn.close();
  });
  auto client = clientFor(server.clientSettings());
  recordingSink sink;
  // The 100000-byte limit is reached long before the 64 MiB body ends.
  auto r = client.get(generous(), kUrl, 100000, sink);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->BodyBytes, 100000);
  EXPECT_EQ(sink.Body.size(), 100000u);
  // Socket buffers hold a few MiB at most; the server must have been cut off
  // far short of its 64 MiB.
  EXPECT_LT(server.waitForEndedConnections(1), total / 4);
}

TEST(httpClientTest, PassesTheSinksOwnErrorsOnUnchanged) {
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, bytes(1000))));
  auto client = clientFor(server.clientSettings());
  // The cause is compared by pointer below, so the client must pass on the sink's own error rather
  // than a rebuilt copy.
  auto cause = std::make_shared<const error>(error{"disk full", nullptr});
  const error sinkError{"write /tmp/x: disk full", cause};
  {
    SCOPED_TRACE("open");
    recordingSink sink;
    sink.OpenError = sinkError;
    auto r = client.get(generous(), kUrl, 2000, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, sinkError.Text);
    EXPECT_EQ(r.error().Cause, cause);
    EXPECT_EQ(sink.Writes, 0);
  }
  {
    SCOPED_TRACE("write");
    recordingSink sink;
    sink.WriteError = sinkError;
    auto r = client.get(generous(), kUrl, 2000, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, sinkError.Text);
    EXPECT_EQ(r.error().Cause, cause);
    // One failed write and no further calls: the transfer ends at the sink's first error.
    EXPECT_EQ(sink.Writes, 1);
  }
  {
    SCOPED_TRACE("skip");
    recordingSink sink;
    sink.Action = bodyAction::skip;
    auto r = client.get(generous(), kUrl, 2000, sink);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 200);
    // A skipped body still returns the status, with BodyBytes 0.
    EXPECT_EQ(r->BodyBytes, 0);
    EXPECT_EQ(sink.Writes, 0);
  }
}

TEST(httpClientTest, FailsAtOnceWhenTheDeadlineHasPassed) {
  // A listening socket that nobody accepts on: a connection attempt would
  // show up in its queue.
  uniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  const int fd = listener.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // A backlog lets a connection complete in the kernel queue without an accept, which the poll
  // below would then see.
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The release host on port 443 is mapped to the listener's port, so any connection attempt by
  // the client would land in its queue.
  auto client = clientFor({testing::testCAFile(), std::string(ZUNOR_TEST_RELEASE_HOST) +
                                                      ":443:127.0.0.1:" +
                                                      std::to_string(ntohs(addr.sin_port))});
  recordingSink sink;
  // A deadline of now has already passed by the time get checks it.
  auto r = client.get(runDeadline{runDeadline::clock::now()}, kUrl, 100, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text, kContext + "update run deadline passed");
  ASSERT_NE(r.error().Cause, nullptr);
  EXPECT_EQ(r.error().Cause->Text, "update run deadline passed");
  pollfd p{fd, POLLIN, 0};
  // A poll result of 0 means nothing is waiting to be accepted: the client never connected.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the client connected";
}

TEST(httpClientTest, EndsSlowServersAtTheDeadline) {
  struct testCase {
    const char* name;
    tlsTestServer::handler handler;
  };
  const testCase cases[] = {
      {"stall before the headers",
       [](tlsConnection& conn, const std::string&) { conn.waitForClientClose(); }},
      // Steady progress does not buy time: the limit is on the whole request.
      {"drip", [](tlsConnection& conn, const std::string&) {
         // Dripping 100000 bytes at one per 5 ms would take 500 s, far past the 1 s deadline.
         if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
         for (int i = 0; i < 100000 && conn.write("x"); ++i) {
           std::this_thread::sleep_for(5ms);
         }
         conn.close();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(c.handler);
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    // The one-second deadline must end both the silent server and the slow but steady one.
    auto r = client.get(runDeadline::after(1s), kUrl, 1000000, sink);
    expectRequestError(r, "Operation timed out after ");
  }
}

TEST(httpClientTest, ReportsBodiesThatEndEarlyOrLie) {
  const std::string body = bytes(1000);
  {
    SCOPED_TRACE("connection dropped mid-body");
    tlsTestServer server([&](tlsConnection& conn, const std::string&) {
      conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 400));
      conn.close();
    });
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 5000, sink);
    // 1000 bytes were promised and 400 sent, so libcurl reports 600 remaining. The 400 bytes that
    // did arrive still reach the sink.
    expectRequestError(r, "transfer closed with 600 bytes remaining to read");
    EXPECT_EQ(sink.Body, body.substr(0, 400));
  }
  {
    // The framing wins: the client takes the 10 bytes it was promised, and
    // the next request on the same client is not confused by the rest.
    SCOPED_TRACE("Content-Length shorter than the body");
    int served = 0;
    tlsTestServer server([&](tlsConnection& conn, const std::string&) {
      if (served++ == 0) {
        // The 1000-byte body follows a header that promises only 10 bytes, so 990 extra bytes sit
        // on the connection after the response.
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body);
      } else {
        conn.write(httpResponseText(200, "OK", {}, "second"));
      }
    });
    auto client = clientFor(server.clientSettings());
    recordingSink first;
    auto r = client.get(generous(), kUrl, 5000, first);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(first.Body, body.substr(0, 10));
    recordingSink second;
    r = client.get(generous(), kUrl, 5000, second);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(second.Body, "second");
  }
}

TEST(httpClientTest, RefusesServersItCannotVerify) {
  struct testCase {
    const char* name;
    serverCertificate certificate;
    std::string cause;
  };
  const testCase cases[] = {
      {"issued by an unknown CA", serverCertificate::untrusted,
       "server certificate refused: unable to get local issuer certificate"},
      {"issued for another host", serverCertificate::wrongHost,
       "server certificate refused: no DNS subject-alternative name of the server certificate "
       "matches " ZUNOR_TEST_RELEASE_HOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "secret")), c.certificate);
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    expectRequestError(r, c.cause);
    // The refusal comes during the handshake, so the server records no request and the sink is
    // never opened.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink.Statuses.empty());
  }
}

// Each chain is judged on the wire as the platform judges it; a refusal ends
// the request before it is sent, and its reason is the error's cause.
TEST(httpClientTest, JudgesEveryServerChainByThePlatformsRules) {
  struct testCase {
    std::string name;
    std::function<void(testing::chainWanted&)> arrange;
    std::string reason;  // empty when the chain passes
  };
  const testCase cases[] = {
      {"a good chain through an intermediate",
       [](testing::chainWanted& c) {
         c.Intermediate = testing::certificateWanted{};
         c.Intermediate->CommonName = "Zunor Test Intermediate";
       },
       ""},
      {"a matching wildcard",
       [](testing::chainWanted& c) { c.Leaf.DNSNames = {"*.zunor.test"}; }, ""},
      // libcurl's own host check would take the common name here.
      {"the host only in the common name", [](testing::chainWanted& c) { c.Leaf.DNSNames = {}; },
       "the server certificate has no DNS subject-alternative name; its subject common name is "
       "not used to match " ZUNOR_TEST_RELEASE_HOST},
      {"a partial-label wildcard",
       [](testing::chainWanted& c) { c.Leaf.DNSNames = {"up*.zunor.test"}; },
       "no DNS subject-alternative name of the server certificate matches " ZUNOR_TEST_RELEASE_HOST},
      {"valid for 826 days",
       [](testing::chainWanted& c) { c.Leaf.ValidSeconds = 826 * testing::kDay; },
       "the server certificate was issued on or after 2019-07-01 and is valid for longer than "
       "825 days"},
      {"client authentication only",
       [](testing::chainWanted& c) { c.Leaf.ExtendedKeyUsage = "clientAuth"; },
       "the server certificate's extended key usage lacks server authentication"},
      {"a 1024-bit RSA server key",
       [](testing::chainWanted& c) { c.Leaf.Key = testing::keyKind::rsa1024; },
       "the server certificate has an RSA key of 1024 bits, fewer than 2048"},
      {"a SHA-1-signed intermediate",
       [](testing::chainWanted& c) {
         c.Intermediate = testing::certificateWanted{};
         c.Intermediate->CommonName = "Zunor Test Intermediate";
         c.Intermediate->SignedWith = testing::digestKind::sha1;
       },
       "the certificate \"CN=Zunor Test Intermediate\" is signed with SHA-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same leaf for the release host and changes only what its arrange
    // function sets.
    testing::chainWanted wanted{testing::serverCertificateFor(ZUNOR_TEST_RELEASE_HOST), {},
                            testing::keyKind::ecP256};
    c.arrange(wanted);
    auto chain = testing::generateChain(wanted);
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "secret")), chain);
    // The client trusts only this chain's generated root and connects through the server's
    // mapping.
    auto client = clientFor({chain.RootFile, server.connectTo()});
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(sink.Body, "secret");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, kContext + "server certificate refused: " + c.reason);
    ASSERT_NE(r.error().Cause, nullptr);
    // The cause chain has two levels: "server certificate refused: reason", and under it the bare
    // reason that the platform rules gave.
    ASSERT_NE(r.error().Cause->Cause, nullptr);
    EXPECT_EQ(r.error().Cause->Cause->Text, c.reason);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink.Statuses.empty());
  }
}

// The client asks the server to staple an OCSP response (status_request,
// type 5) and to send signed certificate timestamps (type 18), which the
// platform's evaluation takes in place of fetching anything.
TEST(httpClientTest, AsksForAStapledOcspResponseAndTimestamps) {
  for (tlsVersions versions : {tlsVersions::any, tlsVersions::tls12Only}) {
    SCOPED_TRACE(versions == tlsVersions::any ? "TLS 1.3" : "TLS 1.2");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "hello")),
                         serverCertificate::trusted, versions);
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    ASSERT_TRUE(r) << r.error().Text;
    // Extension 5 is status_request and 18 is signed_certificate_timestamp. Other extensions may
    // appear alongside them.
    EXPECT_THAT(server.clientHelloExtensions(), ::testing::IsSupersetOf({5, 18}));
  }
}

// A refused chain ends the handshake with the client's alert before the
// client's part of it: the server never completes a handshake, and never
// sees a request.
TEST(httpClientTest, AbortsTheHandshakeOfARefusedChainWithAnAlert) {
  struct testCase {
    const char* name;
    serverCertificate certificate;
    tlsVersions versions;
  };
  const testCase cases[] = {
      {"TLS 1.3, another host", serverCertificate::wrongHost, tlsVersions::any},
      {"TLS 1.3, an unknown CA", serverCertificate::untrusted, tlsVersions::any},
      {"TLS 1.2, another host", serverCertificate::wrongHost, tlsVersions::tls12Only},
      {"TLS 1.2, an unknown CA", serverCertificate::untrusted, tlsVersions::tls12Only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "secret")), c.certificate,
                         c.versions);
    {
      auto client = clientFor(server.clientSettings());
      recordingSink sink;
      auto r = client.get(generous(), kUrl, 100, sink);
      expectRequestError(r, "server certificate refused: ");
    }
    // The counters are read only after the connection has ended, so the server has finished
    // recording alerts and handshakes.
    server.waitForEndedConnections(1);
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_EQ(server.clientAlerts(),
              std::vector<std::string>{"fatal: bad certificate status response"});
    EXPECT_TRUE(server.requests().empty());
  }
  {
    SCOPED_TRACE("a trusted chain completes the handshake");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, "fine")));
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_EQ(server.clientAlerts(), std::vector<std::string>{});
  }
}

// A server that asks to renegotiate in the middle of a response is refused:
// the client answers with its no_renegotiation alert, never with a new
// handshake (which would present a new chain to judge).
TEST(httpClientTest, RefusesToRenegotiate) {
  const std::string body = bytes(2000);
  // It starts true, so the EXPECT_FALSE below also fails if the handler never reached the
  // renegotiation attempt.
  bool renegotiated = true;
  tlsTestServer server(
      [&](tlsConnection& conn, const std::string&) {
        if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + body.substr(0, 1000))) {
          return;
        }
        renegotiated = conn.renegotiate();
        if (renegotiated) conn.write(body.substr(1000));
        conn.close();
      },
      serverCertificate::trusted, tlsVersions::tls12Only);
  auto client = clientFor(server.clientSettings());
  recordingSink sink;
  auto r = client.get(generous(), kUrl, 5000, sink);
  // Waiting for the connection to end also makes sure the handler has finished writing
  // renegotiated before it is read here.
  server.waitForEndedConnections(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text,
            kContext + ZUNOR_TEST_RELEASE_HOST " asked to renegotiate TLS, which the client refuses");
  EXPECT_FALSE(renegotiated);
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.clientAlerts(), std::vector<std::string>{"warning: no renegotiation"});
  // The 1000 bytes sent before the renegotiation request were already handed to the sink.
  EXPECT_EQ(sink.Body, body.substr(0, 1000));
}

// Headers and trailers together stay within a small budget; a server that
// sends trailers without end (here 16 MiB of them) ends the request.
TEST(httpClientTest, EndsAResponseWhoseHeadersAndTrailersExceedTheBudget) {
  const std::string over = kContext + "the response's headers and trailers exceed 65536 bytes";
  // Each trailer line is 11 + 1000 + 2 = 1013 bytes.
  const std::string trailer = "X-Trailer: " + std::string(1000, 't') + "\r\n";
  auto chunked = [](std::string_view body) {
    // The chunk size is written in decimal, which equals its hex form only for sizes under 10, as
    // with the 5 bytes of "hello". The response ends at "0\r\n", so trailers can follow before the
    // final blank line.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::to_string(body.size()) + "\r\n" + std::string(body) + "\r\n0\r\n";
  };
  struct testCase {
    const char* name;
    tlsTestServer::handler handler;
    std::string failure;  // empty when the response is read
  };
  // Worked sizes: two trailers pass, and a single 60000-byte header stays inside the 65536-byte
  // budget. 70 header lines of 1013 bytes come to 70910 bytes, which is over it, and 16384
  // trailers come to 16596992 bytes.
  const testCase cases[] = {
      {"a few trailers",
       replyWith(chunked("hello") + trailer + trailer + "\r\n"), ""},
      {"headers just within the budget",
       replyWith(httpResponseText(200, "OK", {"X-Pad: " + std::string(60000, 'p')}, "hello")),
       ""},
      {"trailers without end",
       [&](tlsConnection& conn, const std::string&) {
         if (!conn.write(chunked("hello"))) return;
         for (int i = 0; i < 16384 && conn.write(trailer); ++i) {
         }
         conn.write("\r\n");
         conn.close();
       },
       over},
      {"headers over the budget",
       [&](tlsConnection& conn, const std::string&) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; i < 70; ++i) head += trailer;
         conn.write(head + "Content-Length: 5\r\n\r\nhello");
       },
       over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(c.handler);
    auto client = clientFor(server.clientSettings());
    recordingSink sink;
    auto r = client.get(generous(), kUrl, 100, sink);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(sink.Body, "hello");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, c.failure);
    ASSERT_NE(r.error().Cause, nullptr);
    // Far short of the 16 MiB the server had to send. What the server wrote
    // counts what the kernel's socket buffers took in besides what the
    // client read, and those grow to several MiB on a loaded machine, so
    // the bound is half of it.
    EXPECT_LT(server.waitForEndedConnections(1), 8 << 20);
  }
}

// The per-request limit ends a request that the run deadline would still
// allow.
TEST(httpClientTest, EndsARequestAtItsOwnLimitBeforeTheDeadline) {
  tlsTestServer server([](tlsConnection& conn, const std::string&) { conn.waitForClientClose(); });
  const std::chrono::seconds limit(1);
  httpClientTestSettings settings = server.clientSettings();
  // The one-second per-request limit is far shorter than the 120 s run deadline below, so only the
  // limit can end the request.
  settings.RequestTimeLimit = limit;
  auto client = clientFor(settings);
  recordingSink sink;
  auto started = std::chrono::steady_clock::now();
  auto r = client.get(runDeadline::after(120s), kUrl, 100, sink);
  auto took = std::chrono::steady_clock::now() - started;
  // libcurl reports the elapsed time in milliseconds, so a stop about 1000 ms after the start
  // prints a number that begins with 10.
  expectRequestError(r, "Operation timed out after 10");
  EXPECT_GE(took, limit);
  // The upper bound is loose, to allow for a slow machine while still showing that the 120 s
  // deadline was not what ended the request.
  EXPECT_LT(took, 60 * limit);
  EXPECT_TRUE(sink.Statuses.empty());
}

TEST(httpClientTest, SpeaksHttpsOnly) {
  for (std::string url : {"http://" ZUNOR_TEST_RELEASE_HOST "/file", "ftp://" ZUNOR_TEST_RELEASE_HOST "/file"}) {
    SCOPED_TRACE(url);
    // Empty settings are enough, since the scheme is refused before any connection is attempted.
    auto client = clientFor({});
    recordingSink sink;
    auto r = client.get(generous(), url, 100, sink);
    ASSERT_FALSE(r);
    std::string scheme = url.substr(0, url.find(':'));
    std::string expected = "Get \"";
    expected += url;
    expected += "\": Protocol \"";
    expected += scheme;
    // This is libcurl's message for a protocol that the client's handle does not allow.
    expected += "\" not supported or disabled in libcurl";
    EXPECT_EQ(r.error().Text, expected);
    EXPECT_TRUE(sink.Statuses.empty());
  }
}

TEST(httpClientTest, TunnelsThroughTheProxyOfTheEnvironment) {
  int served = 0;
  tlsTestServer server([&](tlsConnection& conn, const std::string&) {
    // The first request gets a plain 200. The second gets a redirect, so the test can check that
    // refusal still works inside the tunnel.
    conn.write(served++ == 0 ? httpResponseText(200, "OK", {}, "via proxy")
                             : httpResponseText(302, "Found", {"Location: /x"}, ""));
  });
  // The proxy forwards each CONNECT tunnel to the test server's port.
  connectProxy proxy(server.port());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  // libcurl reads HTTPS_PROXY from the environment, so setting it before the client is built and
  // used routes both requests through the proxy.
  ASSERT_EQ(::setenv("HTTPS_PROXY", proxyUrl.c_str(), 1), 0);
  auto client = clientFor(server.clientSettings());
  recordingSink sink;
  auto r = client.get(generous(), kUrl, 100, sink);
  // The proxy's own "200 Connection established" is not the response: the
  // redirect behind it must still be seen and refused.
  recordingSink redirected;
  auto second = client.get(generous(), kUrl, 100, redirected);
  ::unsetenv("HTTPS_PROXY");

  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(sink.Body, "via proxy");
  EXPECT_EQ(sink.Statuses, std::vector<int>{200});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text, kContext + "update redirect refused");
  auto lines = proxy.requestLines();
  ASSERT_FALSE(lines.empty());
  // The first line the proxy saw is a CONNECT, so the TLS session ran through a tunnel rather than
  // as a plain proxied GET.
  EXPECT_THAT(lines[0], StartsWith("CONNECT "));
}

}  // namespace
}  // namespace zunor
