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

constexpr int64_t kSize = 600000;
const std::string kUrl = "https://" ZUNOR_TEST_RELEASE_HOST "/Zunor-macOS-Agent-v1.4.0.pkg";

std::string packageBody() { return zunor::testing::pseudoRandomBytes(kSize, 7); }

TEST(VerifyFetch, DownloadsChecksAndDeletesThePackage) {
  scopedTempDir dir;
  scopedTempDir downloads;
  ASSERT_EQ(::setenv("TMPDIR", downloads.path().c_str(), 1), 0);
  const std::string body = packageBody();
  writeText(dir / "package.pkg", body);
  const settingsSource settings{"", ZUNOR_TEST_RELEASE_HOST, ZUNOR_TEST_RELEASE_KEY_ID,
                                ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX};
  signOptions signing{std::string(ZUNOR_TEST_DATA_DIR) + "/release-test-key.pem",
                      {passphraseOrigin::none, {}},
                      dir / "package.pkg",
                      "1.4.0",
                      "12",
                      kUrl,
                      dir / "macos-update.json",
                      settings};
  auto signedManifest = sign(signing);
  ASSERT_TRUE(signedManifest) << signedManifest.error().Text;

  std::string changed = body;
  changed[kSize / 2] ^= 1;
  struct fetchCase {
    const char* name;
    std::string response;
    std::string error;  // empty: accepted
  };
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
    tlsTestServer server(replyWith(c.response));
    auto client = httpClient::createForTest(server.clientSettings());
    ASSERT_TRUE(client) << client.error().Text;
    auto report = verify({dir / "macos-update.json", packageCheck::fetch, "", settings}, &*client);
    ASSERT_EQ(report.has_value(), c.error.empty()) << (report ? "" : report.error().Text);
    if (report) {
      EXPECT_EQ(report->Manifest, *signedManifest);
      const auto& package = report->Package;
      if (!package) {
        FAIL() << "the report has no package check";
      }
      EXPECT_EQ(package->Length, kSize);
      EXPECT_EQ(package->SHA256, signedManifest->SHA256);
    } else {
      EXPECT_EQ(report.error().Text, c.error);
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(filesIn(downloads.path()).empty());
  }
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zunor::release
