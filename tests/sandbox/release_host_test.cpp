// The local release host: reachable over HTTPS by name with the system
// trust store, and nothing but it reachable; its access log shows exactly
// the requests it saw.
#include "release_host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox.hpp"

namespace zunor::testing {
namespace {

using lines = std::vector<std::string>;

TEST(ReleaseHostTest, ServesItsFilesOverHttpsByNameWithTheSystemTrustStore) {
  sandbox box;
  releaseHost host(box);
  host.putFile("/hello.txt", "hello from the release host\n");
  host.putFile("/macos-update.json", "{}\n");
  for (runAs user : {runAs::root, runAs::nobody}) {
    SCOPED_TRACE(user == runAs::root ? "root" : "nobody");
    auto r = box.run(
        "curl -sS https://updates.zunor.test/hello.txt\n"
        "curl -sS -o /dev/null -w '%{http_code} %{content_type}\\n' "
        "https://updates.zunor.test/macos-update.json\n"
        "curl -sS -o /dev/null -w '%{http_code}\\n' https://updates.zunor.test/missing.pkg\n",
        user);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 0);
    EXPECT_EQ(r->Stdout, "hello from the release host\n200 application/json\n404\n");
    EXPECT_EQ(r->Stderr, "");
    EXPECT_EQ(releaseHost::accessLog(*r), (lines{"GET /hello.txt 200", "GET /macos-update.json 200",
                                         "GET /missing.pkg 404"}));
  }
  EXPECT_EQ(host.origin(), "https://updates.zunor.test");
}

TEST(ReleaseHostTest, NothingButLoopbackIsReachableAndOtherNamesDoNotResolve) {
  sandbox box;
  // Only made for what it puts into the sandbox: the server, its names and
  // its trust store.
  // cppcheck-suppress unreadVariable
  releaseHost host(box);
  auto r = box.run(
      "curl -sS -o /dev/null https://192.0.2.1/ 2>/dev/null; echo \"$?\"\n"
      "curl -sS -o /dev/null https://1.1.1.1/ 2>/dev/null; echo \"$?\"\n"
      "curl -sS -o /dev/null https://example.com/ 2>/dev/null; echo \"$?\"\n"
      "curl -sS -o /dev/null http://127.0.0.1:80/ 2>/dev/null; echo \"$?\"\n");
  ASSERT_TRUE(r) << r.error().Text;
  // 7: could not connect; 6: could not resolve the host.
  EXPECT_EQ(r->Stdout, "7\n7\n6\n7\n");
  EXPECT_EQ(releaseHost::accessLog(*r), lines{});
}

TEST(ReleaseHostTest, TheTestCaIsTheWholeTrustStore) {
  sandbox box;
  // Only made for what it puts into the sandbox: the server, its names and
  // its trust store.
  // cppcheck-suppress unreadVariable
  releaseHost host(box);
  auto r = box.run(
      "cmp /etc/ssl/certs/ca-certificates.crt " + std::string(releaseHost::kCaCertificate) +
      " && echo same\n"
      "openssl x509 -noout -subject -in /etc/ssl/certs/ca-certificates.crt\n"
      "grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt\n"
      "cat /etc/hosts\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout,
            "same\nsubject=CN = Zunor Test Release CA\n1\n"
            "127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.0.1\tupdates.zunor.test\n");
}

TEST(ReleaseHostTest, WithoutTheTestCaTrustedTheCertificateIsRefused) {
  sandbox box;
  releaseHostOptions options;
  options.TrustTestCa = false;
  releaseHost host(box, options);
  host.putFile("/hello.txt", "hello\n");
  auto r = box.run(
      "curl -sS https://updates.zunor.test/hello.txt 2>/dev/null; echo \"$?\"\n"
      "curl -sS --cacert " + std::string(releaseHost::kCaCertificate) +
      " https://updates.zunor.test/hello.txt\n");
  ASSERT_TRUE(r) << r.error().Text;
  // 60: the peer certificate cannot be authenticated.
  EXPECT_EQ(r->Stdout, "60\nhello\n");
  EXPECT_EQ(releaseHost::accessLog(*r), lines{"GET /hello.txt 200"});
}

TEST(ReleaseHostTest, AnotherHostNameAndServerDirectivesAreHonoured) {
  sandbox box;
  releaseHostOptions options;
  options.Host = "mirror.zunor.test";
  options.ServerConfig = "location = /moved { return 302 /hello.txt; }";
  releaseHost host(box, options);
  host.putFile("/hello.txt", "hello\n");
  auto r = box.run(
      "curl -sS -o /dev/null -w '%{http_code} %{redirect_url}\\n' "
      "https://mirror.zunor.test/moved\n"
      "curl -sS https://updates.zunor.test/ 2>/dev/null; echo \"$?\"\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "302 https://mirror.zunor.test/hello.txt\n6\n");
  EXPECT_EQ(releaseHost::accessLog(*r), lines{"GET /moved 302"});
}

// The host restarts with each run: its files stay, its log starts empty.
TEST(ReleaseHostTest, EachRunHasItsOwnServerAndLog) {
  sandbox box;
  releaseHost host(box);
  host.putFile("/hello.txt", "hello\n");
  auto first = box.run("curl -sS https://updates.zunor.test/hello.txt");
  ASSERT_TRUE(first) << first.error().Text;
  EXPECT_EQ(first->Stdout, "hello\n");
  auto second = box.run("true");
  ASSERT_TRUE(second) << second.error().Text;
  EXPECT_EQ(releaseHost::accessLog(*first), lines{"GET /hello.txt 200"});
  EXPECT_EQ(releaseHost::accessLog(*second), lines{});
}

}  // namespace
}  // namespace zunor::testing
