/*
 * Drives fetchManifest end to end against a local TLS test server. It checks the request sent, the
 * statuses and redirects refused, how strictly the JSON body is decoded, how many decoded bytes
 * are read, and how transport failures are reported. Bodies are built from
 * testing::validManifest() through members, object, replaced and with, so each case differs from a
 * manifest that verifies in one chosen way. Failures come back as a result whose error has Text
 * and an optional Cause, and check() sorts them into the three shapes the tables expect.
 */
#include "fetch_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "manifest_json.hpp"
#include "test_server.hpp"
#include "test_signing.hpp"

namespace zunor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::httpResponseText;
using testing::replyWith;
using testing::serverCertificate;
using testing::tlsConnection;
using testing::tlsTestServer;

const std::string kManifestUrl = "https://" ZUNOR_TEST_RELEASE_HOST "/macos-update.json";
// This is the prefix of every transport failure: the URL in quotes, then the client's own message.
// Status and decoding failures never carry it.
const std::string kContext = "Get \"" + kManifestUrl + "\": ";
const std::string kDecodeError = "invalid update manifest: ";
const std::string kTrailing = "update manifest contains trailing data";
const std::string kChannel = "unrecognized Zunor macOS update channel";
const std::string kMetadata = "invalid macOS release metadata";

// Builds a client that reaches and trusts the given server, then fetches with the test release
// key; a client that cannot be built is returned as the failure itself. The 60 s default leaves
// timeouts to the rows that pass a short deadline.
result<releaseManifest> fetchFrom(const tlsTestServer& server,
                                  runDeadline deadline = runDeadline::after(60s),
                                  const releaseKey& key = testing::testKey()) {
  auto client = httpClient::createForTest(server.clientSettings());
  if (!client) return std::unexpected(client.error());
  return fetchManifest(deadline, *client, key);
}

// Serves one fixed 200 response with the given headers and body, then fetches it; the server is
// torn down when the call returns.
result<releaseManifest> fetchBody(const std::string& body, const std::vector<std::string>& headers = {}) {
  tlsTestServer server(replyWith(httpResponseText(200, "OK", headers, body)));
  return fetchFrom(server);
}

// The valid manifest's members as JSON text, in record order.
std::vector<std::pair<std::string, std::string>> members(const releaseManifest& m) {
  // Values are quoted without escaping, so the text is valid JSON only while the manifest's
  // strings hold no quote, backslash or control byte.
  auto str = [](const std::string& s) { return "\"" + s + "\""; };
  return {{"schema", str(m.Schema)},       {"platform", str(m.Platform)},
          {"channel", str(m.Channel)},     {"version", str(m.Version)},
          {"build", std::to_string(m.Build)}, {"url", str(m.URL)},
          {"sha256", str(m.SHA256)},       {"size", std::to_string(m.Size)},
          {"key_id", str(m.KeyID)},        {"signature", str(m.Signature)}};
}

// Joins members in the given order with no white space. out holds only the opening brace until the
// first member, so a comma goes before every member but the first, e.g. {"a":1,"b":2}.
std::string object(const std::vector<std::pair<std::string, std::string>>& ms) {
  std::string out = "{";
  for (const auto& [key, value] : ms) {
    if (out.size() > 1) out += ",";
    out += "\"";
    out += key;
    out += "\":";
    out += value;
  }
  return out + "}";
}

// The valid manifest with one member's key and value replaced.
std::string replaced(const std::string& key, const std::string& newKey, const std::string& value) {
  auto ms = members(testing::validManifest());
  for (auto& m : ms) {
    // Replaces every member with that key in place, so a renamed key keeps its position; a key
    // that is absent leaves the manifest as it was.
    if (m.first == key) m = {newKey, value};
  }
  return object(ms);
}

// The valid manifest with extra members added after the others.
std::string with(std::vector<std::pair<std::string, std::string>> extra) {
  auto ms = members(testing::validManifest());
  // Extras land after all the original members, which the later-value-wins rows rely on: the
  // duplicate key is the last one read.
  ms.insert(ms.end(), extra.begin(), extra.end());
  return object(ms);
}

const std::string kValid = object(members(testing::validManifest()));

// accepted decodes to validManifest(); exactError fails with a fixed text and no cause;
// decodeError fails in JSON decoding and carries a cause.
enum class outcome { accepted, exactError, decodeError };

struct bodyCase {
  const char* name;
  std::string body;
  outcome expect;
  // exactError: the whole text; decodeError: a part of the cause. The braces
  // let accepted rows leave it out without a missing-initializer warning.
  std::string text{};  // NOLINT(readability-redundant-member-init)
};

// For decodeError, the outer text must be exactly kDecodeError followed by the cause's text, and
// c.text is searched for in the cause only; an empty c.text, as in several rows, matches any
// cause.
void check(const result<releaseManifest>& r, const bodyCase& c) {
  switch (c.expect) {
    case outcome::accepted:
      ASSERT_TRUE(r) << r.error().Text;
      EXPECT_EQ(*r, testing::validManifest());
      return;
    case outcome::exactError:
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text, c.text);
      EXPECT_EQ(r.error().Cause, nullptr);
      return;
    case outcome::decodeError:
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text, StartsWith(kDecodeError));
      ASSERT_NE(r.error().Cause, nullptr);
      EXPECT_EQ(kDecodeError + r.error().Cause->Text, r.error().Text);
      EXPECT_THAT(r.error().Cause->Text, HasSubstr(c.text));
      return;
  }
}

TEST(fetchManifestTest, FetchesAndVerifiesTheReleaseHostsManifest) {
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kValid)));
  auto r = fetchFrom(server);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(*r, testing::validManifest());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request, with no retry: the path from the URL, and the release host as the first
  // header after the request line.
  EXPECT_THAT(requests[0], StartsWith("GET /macos-update.json HTTP/1.1\r\nHost: " ZUNOR_TEST_RELEASE_HOST "\r\n"));
}

TEST(fetchManifestTest, TakesTheHostFromTheKey) {
  // Any host maps to the server, whose certificate is for other.zunor.test:
  // the request only gets through if it really names the key's host.
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kValid)), serverCertificate::wrongHost);
  auto client = httpClient::createForTest({testing::testCAFile(), "::127.0.0.1:" + std::to_string(server.port())});
  ASSERT_TRUE(client);
  releaseKey key = testing::testKey();
  key.Host = "other.zunor.test";
  auto r = fetchManifest(runDeadline::after(60s), *client, key);
  // The request got through, as the request log below shows, so this refusal comes from the
  // manifest's own origin check against key.Host, not from TLS.
  ASSERT_FALSE(r);
  // The manifest names the test host, which is not the key's.
  EXPECT_EQ(r.error().Text, "invalid macOS artifact origin or path");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("GET /macos-update.json HTTP/1.1\r\nHost: other.zunor.test\r\n"));
}

TEST(fetchManifestTest, AcceptsOnlyStatus200) {
  struct testCase {
    int status;
    std::vector<std::string> headers;
  };
  // Errors, other successes and a redirect without Location all fail the same way: an exact text
  // naming the status and no cause, unlike transport failures. The 206 carries a Content-Range so
  // that it is a well-formed partial reply.
  const testCase cases[] = {{404, {}}, {500, {}}, {204, {}}, {206, {"Content-Range: bytes 0-9/100"}},
                            {304, {}}, {302, {}}, {201, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A manifest that would verify, so that only the status can fail it.
    bool noBody = c.status == 204 || c.status == 304;
    // 204 and 304 have no body under HTTP, so kValid is sent only with the other statuses.
    tlsTestServer server(replyWith(httpResponseText(c.status, "Status", c.headers, noBody ? "" : kValid, noBody)));
    auto r = fetchFrom(server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "update manifest HTTP " + std::to_string(c.status));
    EXPECT_EQ(r.error().Cause, nullptr);
  }
}

// A success status other than 200 is judged from the status alone, at the
// headers: the body is never read. The server announces a long body and
// sends ten bytes of it, then nothing; a client that read it would wait
// until the deadline and fail with a timeout instead.
TEST(fetchManifestTest, FailsAtAnotherSuccessStatusWithoutReadingTheBody) {
  for (int status : {203, 206}) {
    SCOPED_TRACE(status);
    tlsTestServer server([status](tlsConnection& conn, const std::string&) {
      if (conn.write("HTTP/1.1 " + std::to_string(status) +
                     " Status\r\nContent-Range: bytes 0-1048575/2097152\r\n"
                     "Content-Length: 1048576\r\n\r\n" +
                     kValid.substr(0, 10))) {
        // A failed write means the client has already hung up. Otherwise the connection stays open
        // until the client closes it, so a body read could end only at the deadline.
        conn.waitForClientClose();
      }
    });
    auto r = fetchFrom(server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "update manifest HTTP " + std::to_string(status));
    EXPECT_EQ(r.error().Cause, nullptr);
  }
}

TEST(fetchManifestTest, RefusesARedirect) {
  // With a Location header, the 302 is refused as a redirect, under kContext with a cause, like a
  // transport failure; the 302 in AcceptsOnlyStatus200 has no Location and fails on its status
  // instead.
  tlsTestServer server(replyWith(httpResponseText(302, "Found", {"Location: https://evil.test/m.json"}, kValid)));
  auto r = fetchFrom(server);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text, kContext + "update redirect refused");
  ASSERT_NE(r.error().Cause, nullptr);
  EXPECT_EQ(r.error().Cause->Text, "update redirect refused");
}

TEST(fetchManifestTest, DecodesStrictly) {
  const releaseManifest valid = testing::validManifest();
  const std::string kelvinKeyId = "\xE2\x84\xAA" "ey_id";  // U+212A KELVIN SIGN
  const std::string longSSize = "\xC5\xBF" "ize";          // U+017F LATIN SMALL LETTER LONG S
  // Key matching ignores case, Unicode case folding included, as the Kelvin sign and long s rows
  // show. Escapes are decoded in keys and strings. Among repeated keys the last wins, and null
  // counts as absent, keeping an earlier value or leaving the field empty. Rows that decode but
  // leave a bad field fail later on the manifest's own checks: kChannel when schema or channel is
  // wrong or empty, kMetadata for build -0 or a damaged version. Unknown keys, numbers that are
  // not plain int64 integers and wrong JSON types fail in decoding.
  const bodyCase cases[] = {
      {"keys in capitals", replaced("schema", "SCHEMA", "\"" + valid.Schema + "\""), outcome::accepted},
      {"Kelvin sign for k", replaced("key_id", kelvinKeyId, "\"" + valid.KeyID + "\""), outcome::accepted},
      {"long s for s", replaced("size", longSSize, std::to_string(valid.Size)), outcome::accepted},
      {"escaped key", replaced("schema", "\\u0073chema", "\"" + valid.Schema + "\""), outcome::accepted},
      {"escaped slashes in the URL",
       replaced("url", "url", "\"https:\\/\\/" ZUNOR_TEST_RELEASE_HOST "\\/Zunor-macOS-Agent-v1.4.0.pkg\""),
       outcome::accepted},
      {"later value wins", with({{"channel", "\"beta\""}}), outcome::exactError, kChannel},
      {"later value wins, in another case", with({{"CHANNEL", "\"beta\""}}), outcome::exactError, kChannel},
      {"null keeps the earlier value", with({{"channel", "null"}}), outcome::accepted},
      {"null leaves a field empty", replaced("schema", "schema", "null"), outcome::exactError, kChannel},
      {"empty object", "{}", outcome::exactError, kChannel},
      {"top-level null", "null", outcome::exactError, kChannel},
      {"top-level array", "[" + kValid + "]", outcome::decodeError},
      {"top-level string", "\"manifest\"", outcome::decodeError},
      {"unknown key", with({{"extra", "1"}}), outcome::decodeError, "\"extra\""},
      {"build 7.0", replaced("build", "build", "7.0"), outcome::decodeError, "build"},
      {"build 1e3", replaced("build", "build", "1e3"), outcome::decodeError, "build"},
      {"build as a string", replaced("build", "build", "\"7\""), outcome::decodeError, "build"},
      {"build past int64", replaced("build", "build", "9223372036854775808"), outcome::decodeError, "build"},
      {"build with a leading zero", replaced("build", "build", "012"), outcome::decodeError},
      {"build -0 is 0", replaced("build", "build", "-0"), outcome::exactError, kMetadata},
      {"url as a number", replaced("url", "url", "7"), outcome::decodeError, "url"},
      {"version as an array", replaced("version", "version", "[\"1.4.0\"]"), outcome::decodeError, "version"},
      {"version as an object", replaced("version", "version", "{}"), outcome::decodeError, "version"},
      {"version as a boolean", replaced("version", "version", "true"), outcome::decodeError, "version"},
      // Replacement characters instead of decoding errors: the manifest then
      // fails its own checks.
      {"lone surrogate escape", replaced("version", "version", "\"1.4.0\\ud800\""), outcome::exactError,
       kMetadata},
      {"invalid UTF-8", replaced("version", "version", "\"1.4.0\xff\""), outcome::exactError, kMetadata},
      {"raw control character", replaced("version", "version", "\"1.4.0\x01\""), outcome::decodeError},
      {"trailing comma", kValid.substr(0, kValid.size() - 1) + ",}", outcome::decodeError},
      {"comment", "/* release */" + kValid, outcome::decodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(fetchBody(c.body), c);
  }
}

TEST(fetchManifestTest, AllowsOnlyWhiteSpaceAfterTheManifest) {
  // Only the four JSON white space bytes may follow the object; form feed and no-break space do
  // not count. Anything else after the object fails with the exact kTrailing text rather than a
  // decode error.
  const bodyCase cases[] = {
      {"newline", kValid + "\n", outcome::accepted},
      {"all four white space bytes", kValid + " \t\r\n", outcome::accepted},
      {"second object", kValid + "\n{}", outcome::exactError, kTrailing},
      {"stray letter", kValid + "x", outcome::exactError, kTrailing},
      {"null", kValid + " null", outcome::exactError, kTrailing},
      {"comma", kValid + ",", outcome::exactError, kTrailing},
      {"form feed", kValid + "\f", outcome::exactError, kTrailing},
      {"no-break space", kValid + "\xC2\xA0", outcome::exactError, kTrailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(fetchBody(c.body), c);
  }
}

// The cap applies to decoded bytes: the gzip rows below are cut at the same offset, 16385, as
// plain bodies, and a body cut by the cap fails as JSON that ends early at that offset.
TEST(fetchManifestTest, ReadsNoMoreThan16385Bytes) {
  // padded(n, tail) is kValid, then spaces up to n bytes, then tail. n must not be below
  // kValid.size(), or the size_t subtraction wraps to a huge length. With n = 16384, the x is byte
  // 16385, inside the cap, so it counts as trailing data.
  auto padded = [](size_t length, const std::string& tail) {
    return kValid + std::string(length - kValid.size(), ' ') + tail;
  };
  const std::string endAtLimit = "unexpected end of input at offset 16385";
  const bodyCase cases[] = {
      {"white space up to the limit", padded(16385, ""), outcome::accepted},
      // The letter is byte 16,386: never read.
      {"letter past the limit", padded(16385, "x"), outcome::accepted},
      {"letter at the limit", padded(16384, "x"), outcome::exactError, kTrailing},
      {"object cut off by the limit", replaced("version", "version", "\"" + std::string(20000, '1') + "\""),
       outcome::decodeError, endAtLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(fetchBody(c.body), c);
  }
  {
    SCOPED_TRACE("gzip-encoded manifest");
    // The client decodes the Content-Encoding before the manifest is parsed, so a gzip manifest
    // verifies like the plain one.
    check(fetchBody(testing::gzipped(kValid), {"Content-Encoding: gzip"}), {"", "", outcome::accepted});
  }
  {
    // 64 MiB of white space inside a string in some 64 KiB of gzip: cut at the
    // limit as decoded bytes.
    SCOPED_TRACE("gzip bomb");
    // The string never closes, so reaching the cap can only yield the early end of input, the same
    // cause as the uncompressed oversized row.
    std::string bomb = "{\"version\":\"" + std::string(64 << 20, ' ');
    check(fetchBody(testing::gzipped(bomb), {"Content-Encoding: gzip"}),
          {"", "", outcome::decodeError, endAtLimit});
  }
}

TEST(fetchManifestTest, ReturnsTransportFailuresUnchanged) {
  // This handler writes head and body in one go and then closes. It is used for framing faults,
  // where the bytes sent disagree with the announced Content-Length.
  auto after = [](const std::string& head, const std::string& body) {
    return [head, body](tlsConnection& conn, const std::string&) {
      conn.write(head + body);
      conn.close();
    };
  };
  // Each row completes this head with its own Content-Length value and the blank line.
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: ";
  struct testCase {
    const char* name;
    tlsTestServer::handler handler;
    serverCertificate certificate;
    std::string cause;  // the start of the client's cause
  };
  const testCase cases[] = {
      {"stall", [](tlsConnection& conn, const std::string&) { conn.waitForClientClose(); },
       serverCertificate::trusted, "Operation timed out after "},
      {"drip",
       [](tlsConnection& conn, const std::string&) {
         // One space every 5 ms keeps bytes arriving: 1000 spaces need at least 5 s against a 1 s
         // deadline, so the timeout comes from the run's deadline, not from an idle connection.
         if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
         for (int i = 0; i < 1000 && conn.write(" "); ++i) std::this_thread::sleep_for(5ms);
         conn.close();
       },
       serverCertificate::trusted, "Operation timed out after "},
      {"dropped mid-body", after(length + std::to_string(kValid.size()) + "\r\n\r\n", kValid.substr(0, 100)),
       serverCertificate::trusted,
       "transfer closed with " + std::to_string(kValid.size() - 100) + " bytes remaining to read"},
      {"Content-Length too long", after(length + std::to_string(kValid.size() + 10) + "\r\n\r\n", kValid),
       serverCertificate::trusted, "transfer closed with 10 bytes remaining to read"},
      {"untrusted certificate", replyWith(httpResponseText(200, "OK", {}, kValid)), serverCertificate::untrusted,
       "server certificate refused: unable to get local issuer certificate"},
      {"certificate for another host", replyWith(httpResponseText(200, "OK", {}, kValid)),
       serverCertificate::wrongHost,
       "server certificate refused: no DNS subject-alternative name of the server certificate "
       "matches " ZUNOR_TEST_RELEASE_HOST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row expects the client's message unchanged as the cause, and the outer text to be
    // exactly kContext plus that cause.
    tlsTestServer server(c.handler, c.certificate);
    // Only the slow servers get a short deadline.
    bool slow = std::string_view(c.name) == "stall" || std::string_view(c.name) == "drip";
    auto r = fetchFrom(server, runDeadline::after(slow ? 1s : 60s));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text, StartsWith(kContext + c.cause));
    ASSERT_NE(r.error().Cause, nullptr);
    EXPECT_EQ(kContext + r.error().Cause->Text, r.error().Text);
  }
  {
    // The framing wins over the bytes: a short Content-Length cuts the object.
    SCOPED_TRACE("Content-Length too short");
    // The whole manifest is written but Content-Length says 40, so the client hands over 40 bytes
    // and decoding ends early at offset 40 instead of finding trailing data.
    tlsTestServer server(after(length + "40\r\n\r\n", kValid));
    check(fetchFrom(server), {"", "", outcome::decodeError, "unexpected end of input at offset 40"});
  }
  {
    SCOPED_TRACE("deadline passed");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kValid)));
    // A deadline set to the current instant is already over when the fetch runs; only the text is
    // checked here, not a cause.
    auto r = fetchFrom(server, runDeadline{runDeadline::clock::now()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, kContext + "update run deadline passed");
  }
}

}  // namespace
}  // namespace zunor
