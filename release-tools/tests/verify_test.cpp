// verify with --fetch against a local HTTPS server that plays the release
// host, with a manifest that sign wrote for the repository's test key.
#include "verify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sign.hpp"
#include "test_files.hpp"
#include "test_server.hpp"

namespace zunor::release {
namespace {

using testing::filesIn;
using testing::scopedTempDir;
using testing::writeText;
using zunor::testing::httpResponseText;
using zunor::testing::replyWith;
using zunor::testing::tlsTestServer;

// The size of the package that every case signs and serves. The expected texts derive from it:
// 599999 received when the first byte is missing, and 350000 remaining when 250000 of the 600000
// bytes arrive.
constexpr int64_t kSize = 600000;
// Built from the test's release host, so sign writes a URL of that host into the manifest, and the
// fetch messages quote it inside Get "...".
const std::string kUrl = "https://" ZUNOR_TEST_RELEASE_HOST "/Zunor-macOS-Agent-v1.4.0.pkg";

// Each test calls this once and uses the one string both as the file sign hashes and as the body
// the server sends, so an unchanged reply matches the manifest's SHA-256 and size.
std::string packageBody() { return zunor::testing::pseudoRandomBytes(kSize, 7); }

// sign with the repository's test key, the package at dir/package.pkg and
// the manifest at dir/macos-update.json.
signOptions signingOptions(const scopedTempDir& dir, const settingsSource& settings) {
  signOptions o;
  o.KeyPath = std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem";
  // No passphrase source: the repository's test key is opened without one.
  o.Passphrase = {passphraseOrigin::none, {}};
  o.PackagePath = dir / "package.pkg";
  o.Version = "1.4.0";
  o.Build = "12";
  o.URL = kUrl;
  o.OutPath = dir / "macos-update.json";
  // The settings give the release host, key id and public key hex that sign checks the key
  // against. verify gets the same settings, so it trusts the key that signed.
  o.Settings = settings;
  return o;
}

TEST(VerifyFetch, DownloadsChecksAndDeletesThePackage) {
  scopedTempDir dir;
  scopedTempDir downloads;
  // The download goes under TMPDIR. Pointing it at a folder of the test's own lets each case check
  // that the fetched package was deleted, whether it was accepted or not.
  ASSERT_EQ(::setenv("TMPDIR", downloads.path().c_str(), 1), 0);
  const std::string body = packageBody();
  writeText(dir / "package.pkg", body);
  const settingsSource settings{"", ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
  auto signedReport = sign(signingOptions(dir, settings));
  ASSERT_TRUE(signedReport) << signedReport.error().Error.Text;
  // The manifest as sign built it. An accepted fetch must report the very same manifest.
  const releaseManifest* signedManifest = &signedReport->Manifest;

  std::string changed = body;
  // Flipping the lowest bit of the middle byte keeps the length at 600000, so only the hash check
  // can catch the change.
  changed[kSize / 2] ^= 1;
  struct fetchCase {
    const char* name;
    std::string response;
    std::string error;  // empty: accepted
  };
  // "one byte short" serves body.substr(1), 599999 bytes, and the message gives both numbers. The
  // 404 body "no" is never hashed.
  const fetchCase cases[] = {
      {"the signed package", httpResponseText(200, "OK", {}, body), ""},
      {"one byte changed", httpResponseText(200, "OK", {}, changed),
       "rejected: macOS package SHA-256 mismatch"},
      {"one byte short", httpResponseText(200, "OK", {}, body.substr(1)),
       "rejected: package length mismatch: received=599999 expected=600000"},
      {"not found", httpResponseText(404, "Not Found", {}, "no"), "rejected: update package HTTP 404"},
  };
  for (const fetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, answering its one request with the case's fixed text.
    tlsTestServer server(replyWith(c.response));
    auto client = httpClient::createForTest(server.clientSettings());
    ASSERT_TRUE(client) << client.error().Text;
    // The manifest comes from the file sign wrote, and the package is fetched from the URL in it
    // through the test client.
    auto report = verify({manifestSource::file, dir / "macos-update.json", packageCheck::fetch, "", settings},
                         &*client);
    // On a mismatch the stream shows the error text, which exists only when report holds an error.
    ASSERT_EQ(report.has_value(), c.error.empty()) << (report ? "" : report.error().Error.Text);
    if (report) {
      EXPECT_EQ(report->Manifest, *signedManifest);
      const auto& package = report->Package;
      // FAIL ends the test here, so the dereferences below run only when a package check was
      // reported.
      if (!package) {
        FAIL() << "the report has no package check";
      }
      EXPECT_EQ(package->Length, kSize);
      EXPECT_EQ(package->SHA256, signedManifest->SHA256);
    } else {
      EXPECT_EQ(report.error().Error.Text, c.error);
      // Every failure in this table is something the host served (a wrong body or a 404), so each
      // is a rejection, not a failure to check.
      EXPECT_EQ(report.error().Kind, failureKind::rejected);
    }
    // One request per case: a failed download is not tried again.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(filesIn(downloads.path()).empty());
  }
  ::unsetenv("TMPDIR");
}

// What the host served decides a rejection; a download that did not finish
// decides nothing. The kind comes from the step of the download that
// failed, so that a change in a message's wording cannot turn one into the
// other: exit status 1 for a rejection, 3 for a failure to check.
TEST(VerifyFetch, TellsARejectionFromAFailureToCheckByTheStepThatFailed) {
  scopedTempDir dir;
  scopedTempDir downloads;
  const std::string body = packageBody();
  writeText(dir / "package.pkg", body);
  const settingsSource settings{"", ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
  ASSERT_TRUE(sign(signingOptions(dir, settings)));

  // "600000", the expected length in every length message below.
  const std::string s = std::to_string(kSize);
  // The start of a transport error, which follows the length message when the body was cut off.
  const std::string context = "Get \"" + kUrl + "\": ";
  // A status line and a Content-Length without the rest, so a case can declare one length and then
  // send a different number of bytes.
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // Sends head and part in a single write and then closes the connection, which ends the body
  // wherever part ends.
  auto headThen = [](const std::string& head, const std::string& part) -> tlsTestServer::handler {
    return [head, part](zunor::testing::tlsConnection& connection, const std::string&) {
      connection.write(head + part);
      connection.close();
    };
  };
  std::string changed = body;
  changed[0] ^= 1;
  const std::string missing = downloads / "missing";
  struct kindCase {
    const char* name;
    tlsTestServer::handler handler;
    failureKind kind;
    std::string error;     // the whole text, or its start when partial
    bool partial;
    std::string tmpdir;    // where the download goes, when not the test's folder
  };
  // In "whole body shorter" the host declares 599900 bytes and the client takes that many: a
  // finished answer, so a rejection. In "dropped mid-body" it declares 600000 and stops at 250000,
  // so nothing is decided, and the text adds the 350000 bytes still due.
  const kindCase cases[] = {
      {"not found", replyWith(httpResponseText(404, "Not Found", {}, "no")), failureKind::rejected,
       "rejected: update package HTTP 404", false, ""},
      {"partial content",
       replyWith(httpResponseText(206, "Partial Content", {"Content-Range: bytes 0-9/600000"}, body.substr(0, 10))),
       failureKind::rejected, "rejected: update package HTTP 206", false, ""},
      {"one byte long", replyWith(httpResponseText(200, "OK", {}, body + "x")), failureKind::rejected,
       "rejected: package length mismatch: received=" + std::to_string(kSize + 1) + " expected=" + s, false, ""},
      {"whole body shorter", headThen(lengthHead + std::to_string(kSize - 100) + "\r\n\r\n", body),
       failureKind::rejected,
       "rejected: package length mismatch: received=" + std::to_string(kSize - 100) + " expected=" + s, false, ""},
      {"first byte changed", replyWith(httpResponseText(200, "OK", {}, changed)), failureKind::rejected,
       "rejected: macOS package SHA-256 mismatch", false, ""},
      {"dropped mid-body", headThen(lengthHead + s + "\r\n\r\n", body.substr(0, 250000)), failureKind::unchecked,
       "could not check the package: package length mismatch: received=250000 expected=" + s + ": " + context +
           "transfer closed with 350000 bytes remaining to read", false, ""},
      {"stalled mid-body",
       [&](zunor::testing::tlsConnection& connection, const std::string&) {
         // Declares the full length but sends only the first 1000 bytes.
         connection.write(lengthHead + s + "\r\n\r\n" + body.substr(0, 1000));
         // Keeps the connection open until the client gives up at its two-second limit. The
         // timeout text ends with the elapsed time, so this case matches only the start.
         connection.waitForClientClose();
       },
       failureKind::unchecked,
       "could not check the package: package length mismatch: received=1000 expected=" + s + ": " + context +
           "Operation timed out after ",
       true, ""},
      {"redirect", replyWith(httpResponseText(302, "Found", {"Location: /elsewhere.pkg"}, "")),
       failureKind::unchecked, "could not check the package: " + context + "update redirect refused", false, ""},
      {"no temporary directory", replyWith(httpResponseText(200, "OK", {}, body)), failureKind::unchecked,
       "could not check the package: open " + missing + "/zunor-macos-update-", true, missing},
  };
  for (const kindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case points TMPDIR at a folder that does not exist, so the download file cannot be
    // opened. Its name ends in a varying suffix, hence the partial match.
    const std::string tmpdir = c.tmpdir.empty() ? downloads.path() : c.tmpdir;
    ASSERT_EQ(::setenv("TMPDIR", tmpdir.c_str(), 1), 0);
    tlsTestServer server(c.handler);
    httpClientTestSettings test = server.clientSettings();
    // Bounds the stalled case to two seconds.
    test.RequestTimeLimit = std::chrono::seconds(2);
    auto client = httpClient::createForTest(test);
    ASSERT_TRUE(client) << client.error().Text;
    auto report = verify({manifestSource::file, dir / "macos-update.json", packageCheck::fetch, "", settings},
                         &*client);
    ::unsetenv("TMPDIR");
    // TMPDIR was unset just before, so a case that stops the test here does not leave it pointing
    // at this test's folder.
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().Kind, c.kind);
    if (c.partial) {
      EXPECT_TRUE(report.error().Error.Text.starts_with(c.error)) << report.error().Error.Text;
    } else {
      EXPECT_EQ(report.error().Error.Text, c.error);
    }
    // The redirect case also makes exactly one request: the Location is refused, not followed.
    EXPECT_EQ(server.requests().size(), 1u);
    // Empty also in the case whose TMPDIR was missing, where nothing could be written.
    EXPECT_TRUE(filesIn(downloads.path()).empty());
  }
}

// verify --published: the manifest as every updater fetches it now, and
// with --fetch its package too.
TEST(VerifyPublished, DecidesAsTheUpdaterDoesNow) {
  scopedTempDir dir;
  scopedTempDir downloads;
  ASSERT_EQ(::setenv("TMPDIR", downloads.path().c_str(), 1), 0);
  const std::string body = packageBody();
  writeText(dir / "package.pkg", body);
  const settingsSource settings{"", ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
  auto signedReport = sign(signingOptions(dir, settings));
  ASSERT_TRUE(signedReport) << signedReport.error().Error.Text;
  const std::string manifest = testing::readText(dir / "macos-update.json");
  std::string tampered = manifest;
  // Turns build 12 into 13, both texts 11 characters long. The file stays valid JSON, but the
  // signature no longer matches its fields. This relies on sign writing a space after the colon.
  tampered.replace(tampered.find("\"build\": 12"), 11, "\"build\": 13");

  struct publishedCase {
    const char* name;
    std::string manifestResponse;
    packageCheck package;
    failureKind kind;  // when error is set
    std::string error;       // empty: accepted
    // Requests the server must see: one for the manifest, and a second only when the package is
    // fetched after an accepted manifest.
    size_t requests;
  };
  const std::string url = "https://" ZUNOR_TEST_RELEASE_HOST "/macos-update.json";
  // A manifest that is rejected or not checked stops the run before the package, so those cases
  // expect one request even with fetch.
  const publishedCase cases[] = {
      {"as published", httpResponseText(200, "OK", {}, manifest), packageCheck::none, {}, "", 1},
      {"with the package", httpResponseText(200, "OK", {}, manifest), packageCheck::fetch, {}, "", 2},
      {"not published", httpResponseText(404, "Not Found", {}, "no"), packageCheck::fetch,
       failureKind::rejected, "rejected: update manifest HTTP 404", 1},
      // A host that is down has not judged the release.
      {"the host is down", httpResponseText(503, "Service Unavailable", {}, "down"), packageCheck::fetch,
       failureKind::unchecked,
       "could not check the manifest: update manifest HTTP 503 (a server error: the release host decided nothing)", 1},
      {"a server error", httpResponseText(500, "Internal Server Error", {}, "oops"), packageCheck::none,
       failureKind::unchecked,
       "could not check the manifest: update manifest HTTP 500 (a server error: the release host decided nothing)", 1},
      {"changed on the host", httpResponseText(200, "OK", {}, tampered), packageCheck::none,
       failureKind::rejected, "rejected: macOS release signature verification failed", 1},
  };
  for (const publishedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers by the request line: the manifest's path gets the case's reply, and any other path
    // gets the package body.
    tlsTestServer server([&](zunor::testing::tlsConnection& connection, const std::string& request) {
      connection.write(request.starts_with("GET /macos-update.json ") ? c.manifestResponse
                                                                       : httpResponseText(200, "OK", {}, body));
    });
    auto client = httpClient::createForTest(server.clientSettings());
    ASSERT_TRUE(client) << client.error().Text;
    auto report = verify({manifestSource::published, "", c.package, "", settings}, &*client);
    ASSERT_EQ(report.has_value(), c.error.empty()) << (report ? "" : report.error().Error.Text);
    if (report) {
      EXPECT_EQ(report->Manifest, signedReport->Manifest);
      // A manifest taken from the host comes without a manifest hash in the report.
      EXPECT_EQ(report->ManifestSHA256, "");
      EXPECT_EQ(report->Package.has_value(), c.package == packageCheck::fetch);
    } else {
      EXPECT_EQ(report.error().Kind, c.kind);
      EXPECT_EQ(report.error().Error.Text, c.error);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_TRUE(filesIn(downloads.path()).empty());
  }

  // Nothing listens: nothing is decided.
  auto client = httpClient::createForTest({zunor::testing::testCAFile(), ZUNOR_TEST_RELEASE_HOST ":443:127.0.0.1:1"});
  // The client routes the release host's port 443 to port 1 of the loopback address, where nothing
  // listens in the test, so each connection fails before any answer.
  ASSERT_TRUE(client) << client.error().Text;
  auto unreachable = verify({manifestSource::published, "", packageCheck::none, "", settings}, &*client);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Kind, failureKind::unchecked);
  EXPECT_TRUE(unreachable.error().Error.Text.starts_with("could not check the manifest: Get \"" + url + "\": "))
      << unreachable.error().Error.Text;
  // The same client with a manifest from a file: the package request fails the same way, and the
  // text names the package's URL instead of the manifest's.
  auto unreachablePackage = verify({manifestSource::file, dir / "macos-update.json", packageCheck::fetch, "", settings},
                                   &*client);
  ASSERT_FALSE(unreachablePackage);
  EXPECT_EQ(unreachablePackage.error().Kind, failureKind::unchecked);
  EXPECT_TRUE(unreachablePackage.error().Error.Text.starts_with("could not check the package: Get \"" + kUrl + "\": "))
      << unreachablePackage.error().Error.Text;
  ::unsetenv("TMPDIR");
}

// sign --after-published: the build that is out comes from the release host.
TEST(SignAfterPublished, RefusesABuildThatIsNotNewer) {
  scopedTempDir dir;
  writeText(dir / "package.pkg", packageBody());
  const settingsSource settings{"", ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
  ASSERT_TRUE(sign(signingOptions(dir, settings)));
  // The manifest just signed at build 12 becomes what the host serves as published.
  const std::string published = testing::readText(dir / "macos-update.json");
  tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, published)));
  auto client = httpClient::createForTest(server.clientSettings());
  ASSERT_TRUE(client) << client.error().Text;
  signOptions next = signingOptions(dir, settings);
  next.OutPath = dir / "next.json";
  // With the published release as the previous one, sign asks the host for its manifest before it
  // writes anything.
  next.After = previousRelease::published;
  // Builds 11 and 12 are both refused: the new build must be greater than the published 12, not
  // merely different from it.
  for (const char* build : {"11", "12"}) {
    SCOPED_TRACE(build);
    next.Build = build;
    auto refused = sign(next, nullptr, &*client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Error.Text, "build " + std::string(build) +
                                        " is not greater than build 12 of https://" ZUNOR_TEST_RELEASE_HOST
                                        "/macos-update.json; every updater would skip it as already current");
  }
  // A refused signing leaves no next.json behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "next.json"));
  next.Build = "13";
  // Build 13 passes the guard and is written.
  auto newer = sign(next, nullptr, &*client);
  ASSERT_TRUE(newer) << newer.error().Error.Text;
  EXPECT_EQ(newer->Manifest.Build, 13);
  EXPECT_TRUE(newer->Written);
}

}  // namespace
}  // namespace zunor::release
