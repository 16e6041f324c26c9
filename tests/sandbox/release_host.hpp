// A local release host for sandboxed runs of the updater.
//
// Inside every run of its sandbox, before the test's script, the release host
// creates a fresh test CA and a server certificate for the host name with
// the openssl command, installs the CA as the whole system trust store
// (/etc/ssl/certs/ca-certificates.crt, the bundle libcurl and curl read),
// maps the host name to 127.0.0.1 in /etc/hosts and starts nginx on
// 127.0.0.1:443 serving the files the test put there. nginx keeps all of its
// state under /var/lib/zunor-release-host inside the sandbox and dies with
// the run.
//
// The server certificate can be made weak or odd in the ways a client must
// refuse (see releaseHostOptions), and nginx runs at OpenSSL's security level
// 0, so that whatever chain, protocol or suite a test sets up reaches the
// client, and the client alone decides on it.
//
// Its access log has one line per request the server saw, in the form
// "GET /macos-update.json 200", and is read back with accessLog().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace zunor::testing {

struct releaseHostOptions {
  std::string Host = "updates.zunor.test";
  // When false the CA is not installed, so that a client that verifies the
  // server's certificate must refuse it; the system trust store stays as the
  // real root has it.
  bool TrustTestCa = true;
  // nginx directives added to the server block, for example
  // "location = /moved { return 302 /elsewhere; }" or "ssl_protocols TLSv1.1;".
  std::string ServerConfig;

  // The server certificate, issued with the openssl command. Its subject's
  // common name is always Host.
  // The key, as `openssl req -newkey` takes it: "ec -pkeyopt
  // ec_paramgen_curve:prime256v1", "rsa:2048", ...
  std::string ServerKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  // The subjectAltName extension; unset means "DNS:" and Host, empty means
  // none.
  std::optional<std::string> SubjectAltName;
  // The extendedKeyUsage extension; empty means none.
  std::string ExtendedKeyUsage = "serverAuth";
  int ServerDays = 2;
  // When set, the digest ("sha256", "sha1") with which the CA signs an
  // intermediate CA that issues the server certificate and is sent with it.
  std::string IntermediateDigest;
  // The intermediate's extendedKeyUsage extension; empty means none.
  std::string IntermediateExtendedKeyUsage;
  // With an intermediate: whether the server sends it after its own
  // certificate (a server that does not sends its certificate alone), and
  // whether the system trust store holds it beside the CA.
  bool SendIntermediate = true;
  bool TrustIntermediate = false;
};

class releaseHost {
 public:
  // The directory served as the site's root, inside the sandbox.
  static constexpr const char* kDocumentRoot = "/srv/zunor-release-host";
  // The access log, inside the sandbox.
  static constexpr const char* kAccessLog = "/var/lib/zunor-release-host/access.log";
  // The test CA's certificate in PEM, inside the sandbox.
  static constexpr const char* kCaCertificate = "/var/lib/zunor-release-host/ca.pem";

  // Sets the release host up in every later run of box. box must outlive
  // the release host's use.
  explicit releaseHost(sandbox& box, releaseHostOptions options = {});

  // Serves content at https://<host><urlPath>; urlPath starts with "/".
  void putFile(const std::string& urlPath, std::string content);

  // "https://<host>" with nothing after it.
  std::string origin() const { return "https://" + options_.Host; }
  const std::string& host() const { return options_.Host; }

  // The requests the server saw during the run, one "METHOD URI STATUS"
  // line each, in order. Empty when there were none.
  static std::vector<std::string> accessLog(const runResult& run);

  // Shell lines for a test's script that issue, from the run's test CA, a
  // certificate for another TLS server of the sandbox (a proxy): a P-256
  // key in keyPath, and in certPath a certificate whose common name is name,
  // with the subjectAltName san ("DNS:" and name when unset), for server
  // authentication; and that map name to 127.0.0.1.
  static std::string issueCertificateCommands(const std::string& name, const std::string& certPath,
                                              const std::string& keyPath,
                                              const std::optional<std::string>& san = {});

 private:
  sandbox& box_;
  releaseHostOptions options_;
};

}  // namespace zunor::testing
