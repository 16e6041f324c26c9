// The shipped updater's HTTPS client, black-box, against the sandbox's
// release host: each rule of the platform's TLS policy on a chain, protocol
// or suite the host presents, and the client's behaviour on an untrusted
// certificate, a redirect, a compressed body and a proxy.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "manifest_json.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_server.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

using lines = std::vector<std::string>;

const std::string kCurrent = "Zunor macOS agent already current: build=12\n";
const std::string kManifestUrl = "https://updates.zunor.test/macos-update.json";

// The failure line of a request to url that failed for cause.
std::string getFailureLine(const std::string& url, const std::string& cause) {
  return failureLine("Get \"" + url + "\": " + cause);
}

std::string refusedLine(const std::string& reason) {
  return getFailureLine(kManifestUrl, "server certificate refused: " + reason);
}

// A run that finds build 12 installed and published: it ends after the
// manifest, so that passing the TLS checks is all it takes to succeed.
void prepareCurrentRun(sandbox& box, releaseHost& host) {
  prepareUpdater(box);
  box.putFile(kBuildRecord, "12\n");
  const std::string package = testPackage(12);
  publish(host, manifestForPackage(package, 12, kPackageUrl), package);
}

TEST(TlsPolicyTest, EachRuleOfThePlatformHoldsOnTheShippedProgram) {
  const std::string noName =
      "no DNS subject-alternative name of the server certificate matches updates.zunor.test";
  struct testCase {
    std::string name;
    std::function<void(releaseHostOptions&)> arrange;
    std::string err;  // empty when the run passes
  };
  const testCase cases[] = {
      {"a good chain", [](releaseHostOptions&) {}, ""},
      {"a good chain through an intermediate with an RSA-2048 server key",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.ServerKey = "rsa:2048";
       },
       ""},
      {"a matching wildcard",
       [](releaseHostOptions& o) { o.SubjectAltName = "DNS:*.zunor.test"; }, ""},
      {"TLS 1.2 with an ECDHE suite of the platform",
       [](releaseHostOptions& o) {
         o.ServerKey = "rsa:2048";
         o.ServerConfig = "ssl_protocols TLSv1.2; ssl_ciphers ECDHE-RSA-AES128-SHA;";
       },
       ""},
      {"the host name only in the common name",
       [](releaseHostOptions& o) { o.SubjectAltName = ""; },
       refusedLine("the server certificate has no DNS subject-alternative name; its subject "
                   "common name is not used to match updates.zunor.test")},
      {"a partial-label wildcard",
       [](releaseHostOptions& o) { o.SubjectAltName = "DNS:up*.zunor.test"; },
       refusedLine(noName)},
      {"a wildcard that would have to cover two labels",
       [](releaseHostOptions& o) { o.SubjectAltName = "DNS:*.test"; }, refusedLine(noName)},
      {"valid for 826 days", [](releaseHostOptions& o) { o.ServerDays = 826; },
       refusedLine("the server certificate was issued on or after 2019-07-01 and is valid for "
                   "longer than 825 days")},
      {"an extended key usage without server authentication",
       [](releaseHostOptions& o) { o.ExtendedKeyUsage = "clientAuth"; },
       refusedLine("the server certificate's extended key usage lacks server authentication")},
      {"no extended key usage on a certificate issued now",
       [](releaseHostOptions& o) { o.ExtendedKeyUsage = ""; },
       refusedLine("the server certificate was issued on or after 2019-07-01 and has no "
                   "extended key usage")},
      {"an intermediate for client authentication only",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.IntermediateExtendedKeyUsage = "clientAuth";
       },
       refusedLine("the certificate \"CN=Zunor Test Release Intermediate CA\" has an extended "
                   "key usage without server authentication")},
      {"an intermediate for any purpose",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.IntermediateExtendedKeyUsage = "anyExtendedKeyUsage";
       },
       ""},
      {"a 1024-bit RSA server key", [](releaseHostOptions& o) { o.ServerKey = "rsa:1024"; },
       refusedLine("the server certificate has an RSA key of 1024 bits, fewer than 2048")},
      // The platform fetches no missing intermediate and takes none from
      // elsewhere: a server must send its whole chain.
      {"the server certificate alone, its intermediate in the trust store",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.SendIntermediate = false;
         o.TrustIntermediate = true;
       },
       refusedLine("unable to get local issuer certificate")},
      {"the server certificate alone, its intermediate nowhere",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.SendIntermediate = false;
       },
       refusedLine("unable to get local issuer certificate")},
      {"the whole chain, its intermediate also in the trust store",
       [](releaseHostOptions& o) {
         o.IntermediateDigest = "sha256";
         o.TrustIntermediate = true;
       },
       ""},
      {"a SHA-1-signed intermediate", [](releaseHostOptions& o) { o.IntermediateDigest = "sha1"; },
       refusedLine("the certificate \"CN=Zunor Test Release Intermediate CA\" is signed with "
                   "SHA-1")},
      {"TLS 1.1 only",
       [](releaseHostOptions& o) { o.ServerConfig = "ssl_protocols TLSv1.1;"; },
       getFailureLine(kManifestUrl,
                   "TLS handshake failed: the server accepts none of the client's TLS versions "
                   "(1.2 and 1.3)")},
      {"TLS 1.2 with RSA key exchange only",
       [](releaseHostOptions& o) {
         o.ServerKey = "rsa:2048";
         o.ServerConfig = "ssl_protocols TLSv1.2; ssl_ciphers AES128-GCM-SHA256;";
       },
       getFailureLine(kManifestUrl,
                   "TLS handshake failed: the server accepts none of the client's cipher suites "
                   "(TLS 1.3, or TLS 1.2 with ECDHE and AES or ChaCha20-Poly1305)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releaseHostOptions options;
    c.arrange(options);
    sandbox box;
    releaseHost host(box, options);
    prepareCurrentRun(box, host);
    auto r = box.run(kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    if (c.err.empty()) {
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(r->Stdout, kCurrent);
      EXPECT_EQ(r->Stderr, "");
      EXPECT_EQ(releaseHost::accessLog(*r), kManifestRequest);
      continue;
    }
    // Refused before any request was sent.
    expectRefused(box, *r, c.err, lines{});
  }
}

TEST(HttpsTransferTest, AnUntrustedCertificateOrARedirectFailsTheRun) {
  const std::string pkgLocation = std::string("location = ") + kPackageUrlPath;
  struct testCase {
    std::string name;
    std::function<void(releaseHostOptions&)> arrange;
    std::string err;
    lines requests;
  };
  const testCase cases[] = {
      {"a certificate from a CA the system does not trust",
       [](releaseHostOptions& o) { o.TrustTestCa = false; },
       refusedLine("unable to get local issuer certificate"), {}},
      {"a redirect of the manifest",
       [](releaseHostOptions& o) {
         o.ServerConfig = "location = /macos-update.json { return 302 /elsewhere.json; }";
       },
       getFailureLine(kManifestUrl, "update redirect refused"), {"GET /macos-update.json 302"}},
      {"a redirect of the package to another host",
       [&](releaseHostOptions& o) {
         o.ServerConfig = pkgLocation + " { return 301 https://mirror.zunor.test/p.pkg; }";
       },
       getFailureLine(kPackageUrl, "update redirect refused"),
       {"GET /macos-update.json 200", std::string("GET ") + kPackageUrlPath + " 301"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releaseHostOptions options;
    c.arrange(options);
    sandbox box;
    releaseHost host(box, options);
    prepareInstall(box, host);
    auto r = box.run(kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    expectRefused(box, *r, c.err, c.requests);
    ASSERT_NE(r->file(kBuildRecord), nullptr);
    EXPECT_EQ(r->file(kBuildRecord)->Content, "11\n");
  }
}

// The host serves the manifest and the package gzip-compressed, and only to
// a client that asks for gzip: the run installs only if the client
// negotiated the encoding and checked the decoded bytes.
TEST(HttpsTransferTest, AGzipEncodedManifestAndPackageAreDecoded) {
  std::string gzipOnly;
  for (const std::string path : {kManifestUrlPath, kPackageUrlPath}) {
    gzipOnly += "location = " + path +
                " { if ($http_accept_encoding !~ gzip) { return 406; } "
                "add_header Content-Encoding gzip; }\n";
  }
  releaseHostOptions options;
  options.ServerConfig = gzipOnly;
  sandbox box;
  releaseHost host(box, options);
  const std::string package = prepareInstall(box, host);
  host.putFile(kManifestUrlPath,
               gzipped(encodeManifest(manifestForPackage(package, 12, kPackageUrl))));
  host.putFile(kPackageUrlPath, gzipped(package));

  auto r = box.run(kCheckUpdate);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
}

// The release host ends a response with trailers far beyond what a
// response may bring in headers and trailers together (64 KiB): the request
// ends with the client's error, on the manifest and on the package alike.
TEST(HttpsTransferTest, TrailersBeyondTheBudgetEndTheRequest) {
  std::string trailers;
  for (int i = 0; i < 25; ++i) {
    trailers += "add_trailer X-Pad-" + std::to_string(i) + " " + std::string(3000, 'p') + ";\n";
  }
  struct testCase {
    std::string name;
    std::string path;
    std::string err;
    lines requests;
  };
  const testCase cases[] = {
      {"the manifest", kManifestUrlPath,
       getFailureLine(kManifestUrl, "the response's headers and trailers exceed 65536 bytes"),
       {"GET /macos-update.json 200"}},
      {"the package", kPackageUrlPath,
       failureLine("package length mismatch: received=524288 expected=524288: Get \"" +
                   std::string(kPackageUrl) +
                   "\": the response's headers and trailers exceed 65536 bytes"),
       kBothRequests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    releaseHostOptions options;
    options.ServerConfig = "location = " + c.path + " {\n" + trailers + "}\n";
    sandbox box;
    releaseHost host(box, options);
    prepareInstall(box, host);
    auto r = box.run(kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    expectRefused(box, *r, c.err, c.requests);
  }
}

// An update through an HTTPS proxy: the proxy's chain is judged for the
// proxy's own name, the release host's for the release host's, by the same
// rules; the proxy may not renegotiate; and the user name and password of a
// proxy URL appear in no line.
TEST(HttpsTransferTest, AnHttpsProxyIsJudgedForItsOwnName) {
  constexpr const char* kProxy = "/usr/local/libexec/zunor-test-connect-proxy";
  constexpr const char* kProxyDir = "/var/lib/zunor-test-proxy";
  const std::string proxyLog = std::string(kProxyDir) + "/log";
  const std::string connectLine = "CONNECT updates.zunor.test:443 HTTP/1.1\n";
  struct testCase {
    std::string name;
    std::string proxyHost;
    std::string proxyUrl;
    std::optional<std::string> san;  // of the proxy's certificate; unset: its name
    bool renegotiate;
    std::string err;  // empty when the update is installed
    std::string log;  // what the proxy logged
  };
  const testCase cases[] = {
      {"a proxy with a certificate for its own name", "proxy.zunor.test",
       "https://proxy.zunor.test:8443", {}, false, "", connectLine},
      {"a proxy URL with a user name and password", "proxy.zunor.test",
       "https://zunor-user:s3cret-word@proxy.zunor.test:8443", {}, false, "", connectLine},
      {"a proxy certificate for another name", "proxy.zunor.test",
       "https://zunor-user:s3cret-word@proxy.zunor.test:8443",
       "DNS:updates.zunor.test", false,
       getFailureLine(kManifestUrl,
                      "certificate of the proxy proxy.zunor.test refused: no DNS "
                      "subject-alternative name of the server certificate matches "
                      "proxy.zunor.test"),
       ""},
      {"a wildcard for a name just below the top-level domain", "zunor-proxy.test",
       "https://zunor-proxy.test:8443", "DNS:*.test", false,
       getFailureLine(kManifestUrl,
                      "certificate of the proxy zunor-proxy.test refused: no DNS "
                      "subject-alternative name of the server certificate matches "
                      "zunor-proxy.test"),
       ""},
      {"a proxy that asks to renegotiate", "proxy.zunor.test", "https://proxy.zunor.test:8443",
       {}, true,
       getFailureLine(kManifestUrl,
                      "proxy.zunor.test asked to renegotiate TLS, which the client refuses"),
       connectLine + "refused: no renegotiation\n"},
      {"a proxy URL that libcurl cannot use", "proxy.zunor.test",
       "https://zunor-user:s3cret-word@proxy.zunor.test:99999", {}, false,
       getFailureLine(kManifestUrl,
                      "Unsupported proxy syntax in 'https://***@proxy.zunor.test:99999'"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    const std::string package = prepareInstall(box, host);
    box.exposeHostPath(ZUNOR_CONNECT_PROXY_PROGRAM, kProxy);
    box.collect(proxyLog);
    box.setEnv("HTTPS_PROXY", c.proxyUrl);
    const std::string cert = std::string(kProxyDir) + "/proxy.pem";
    const std::string key = std::string(kProxyDir) + "/proxy.key";
    std::string script = std::string("mkdir -p ") + kProxyDir + "\n";
    script += releaseHost::issueCertificateCommands(c.proxyHost, cert, key, c.san);
    script.append(kProxy).append(" 8443 ").append(proxyLog).append(" /run/proxy-ready tls ");
    script.append(cert).append(" ").append(key);
    script += c.renegotiate ? " renegotiate &\n" : " &\n";
    script += "until [ -e /run/proxy-ready ]; do sleep 0.05; done\n";
    script += kCheckUpdate;
    auto r = box.run(script);
    ASSERT_TRUE(r) << r.error().Text;
    ASSERT_NE(r->file(proxyLog), nullptr);
    EXPECT_EQ(r->file(proxyLog)->Content, c.log);
    EXPECT_EQ(r->Stdout.find("s3cret"), std::string::npos);
    EXPECT_EQ(r->Stderr.find("s3cret"), std::string::npos);
    if (c.err.empty()) {
      EXPECT_EQ(r->Stdout, installedOutput(11, 12));
      EXPECT_EQ(r->Stderr, "");
      expectInstalled(box, *r, package);
      continue;
    }
    expectRefused(box, *r, c.err, lines{});
  }
}

// Both requests go through the proxy that HTTPS_PROXY names, over one
// tunnel.
TEST(HttpsTransferTest, TheProxyOfTheEnvironmentCarriesTheRun) {
  constexpr const char* kProxy = "/usr/local/libexec/zunor-test-connect-proxy";
  constexpr const char* kProxyLog = "/var/lib/zunor-test-proxy/log";
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host);
  box.exposeHostPath(ZUNOR_CONNECT_PROXY_PROGRAM, kProxy);
  box.collect(kProxyLog);
  box.setEnv("HTTPS_PROXY", "http://127.0.0.1:3128");

  auto r = box.run(std::string("mkdir -p /var/lib/zunor-test-proxy\n") + kProxy + " 3128 " +
                   kProxyLog + " /run/proxy-ready &\n" +
                   "until [ -e /run/proxy-ready ]; do sleep 0.05; done\n" + kCheckUpdate);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, installedOutput(11, 12));
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
  ASSERT_NE(r->file(kProxyLog), nullptr);
  EXPECT_EQ(r->file(kProxyLog)->Content, "CONNECT updates.zunor.test:443 HTTP/1.1\n");
}

}  // namespace
}  // namespace zunor::testing
