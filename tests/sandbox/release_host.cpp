/*
 * Builds the configuration and shell commands that turn a sandbox into a local HTTPS release host.
 * The constructor places nginx.conf and an OpenSSL configuration into the sandbox, adds
 * startCommands as a setup step and stopCommands as a teardown step, and asks for the access log
 * to be collected. As a result, each run of that sandbox makes new certificates, starts nginx
 * before the test's script and stops it after. All server state lives under kStateDir and the
 * served files under kDocumentRoot. accessLog reads the collected log back from a run's result,
 * and issueCertificateCommands yields script lines that sign further certificates with that run's
 * CA.
 */
#include "release_host.hpp"

#include <sstream>

namespace zunor::testing {
namespace {

constexpr const char* kStateDir = "/var/lib/zunor-release-host";

// Host and ServerConfig go into the file verbatim, unquoted. The pid path is the one stopCommands
// waits on. The zunor log format gives lines such as "GET /hello.txt 200", which accessLog returns
// as they are.
std::string nginxConfig(const releaseHostOptions& options) {
  const std::string state = kStateDir;
  return "user nobody nogroup;\n"
         "worker_processes 1;\n"
         "pid " + state + "/nginx.pid;\n"
         "error_log " + state + "/error.log info;\n"
         "worker_shutdown_timeout 5s;\n"
         "events { worker_connections 64; }\n"
         "http {\n"
         "  log_format zunor '$request_method $request_uri $status';\n"
         "  access_log " + state + "/access.log zunor;\n"
         "  client_body_temp_path " + state + "/client-body;\n"
         "  proxy_temp_path " + state + "/proxy;\n"
         "  fastcgi_temp_path " + state + "/fastcgi;\n"
         "  uwsgi_temp_path " + state + "/uwsgi;\n"
         "  scgi_temp_path " + state + "/scgi;\n"
         "  types { application/json json; text/plain txt; }\n"
         "  default_type application/octet-stream;\n"
         "  server {\n"
         "    listen 127.0.0.1:443 ssl;\n"
         "    server_name " + options.Host + ";\n"
         "    ssl_certificate " + state + "/server.pem;\n"
         "    ssl_certificate_key " + state + "/server.key;\n"
         "    root " + std::string(releaseHost::kDocumentRoot) + ";\n"
         "    " + options.ServerConfig + "\n"
         "  }\n"
         "}\n";
}

// The extensions of the server certificate, one per line, for -extfile.
std::string serverExtensions(const releaseHostOptions& options) {
  std::string ext;
  // Unset gives "DNS:" plus Host, for example "DNS:updates.zunor.test". A value set to "" leaves
  // san empty, so the check below drops the extension entirely.
  std::string san = options.SubjectAltName.value_or("DNS:" + options.Host);
  if (!san.empty()) {
    ext += "subjectAltName=" + san + "\n";
  }
  ext += "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n";
  if (!options.ExtendedKeyUsage.empty()) {
    ext += "extendedKeyUsage=" + options.ExtendedKeyUsage + "\n";
  }
  return ext;
}

// Creates the CA and the server certificate, points the host name and the
// trust store at them and starts nginx, which has its listening socket bound
// by the time the command returns.
std::string startCommands(const releaseHostOptions& options) {
  const std::string state = kStateDir;
  const std::string host = shellQuote(options.Host);
  // An intermediate CA exists only when a digest for it is given; every later branch on
  // intermediate depends on this.
  const bool intermediate = !options.IntermediateDigest.empty();
  // The server certificate's issuer: the CA, or the intermediate it signs.
  const std::string issuer = intermediate ? "int" : "ca";
  // The shell variable ec is expanded unquoted, so its words become separate openssl arguments.
  // The CA is self-signed and valid for 2 days.
  std::string s =
      "d=" + state + "\n"
      "mkdir -p \"$d\" " + releaseHost::kDocumentRoot + "\n"
      "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
      "openssl req -x509 $ec -keyout \"$d/ca.key\" -out \"$d/ca.pem\" -days 2 "
      "-subj '/CN=Zunor Test Release CA' "
      "-addext 'basicConstraints=critical,CA:TRUE' "
      "-addext 'keyUsage=critical,keyCertSign,cRLSign'\n";
  if (intermediate) {
    std::string intExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    if (!options.IntermediateExtendedKeyUsage.empty()) {
      intExt += "extendedKeyUsage=" + options.IntermediateExtendedKeyUsage + "\n";
    }
    // The quoted digest is glued to the dash, so "sha1" yields -'sha1', which the shell reads as
    // -sha1. The intermediate gets serial 3.
    s += "openssl req -new $ec -keyout \"$d/int.key\" -out \"$d/int.csr\" "
         "-subj '/CN=Zunor Test Release Intermediate CA'\n"
         "printf '%s' " + shellQuote(intExt) + " > \"$d/int.ext\"\n"
         "openssl x509 -req -in \"$d/int.csr\" -CA \"$d/ca.pem\" -CAkey \"$d/ca.key\" "
         "-set_serial 3 -days 2 -" + shellQuote(options.IntermediateDigest) +
         " -extfile \"$d/int.ext\" -out \"$d/int.pem\"\n";
  }
  // ServerKey is inserted unquoted so that "ec -pkeyopt ec_paramgen_curve:prime256v1" splits into
  // separate arguments. "/CN=" followed by the quoted host joins into one word such as
  // /CN=updates.zunor.test.
  s += "openssl req -new -newkey " + options.ServerKey + " -nodes -keyout \"$d/server.key\" "
       "-out \"$d/server.csr\" -subj \"/CN=\"" + host + "\n"
       "printf '%s' " + shellQuote(serverExtensions(options)) + " > \"$d/server.ext\"\n"
       "openssl x509 -req -in \"$d/server.csr\" -CA \"$d/" + issuer + ".pem\" "
       "-CAkey \"$d/" + issuer + ".key\" -set_serial 2 -days " +
       std::to_string(options.ServerDays) +
       " -extfile \"$d/server.ext\" -out \"$d/server.pem\"\n";
  // nginx sends server.pem whole, so appending the intermediate after the leaf makes it part of
  // the chain sent.
  if (intermediate && options.SendIntermediate) {
    s += "cat \"$d/int.pem\" >> \"$d/server.pem\"\n";
  }
  if (options.TrustTestCa) {
    // This overwrites the bundle, so the test CA becomes its only certificate. Without TrustTestCa
    // the bundle is left as it is.
    s += "cp \"$d/ca.pem\" /etc/ssl/certs/ca-certificates.crt\n";
  }
  // The intermediate is appended to whatever bundle is there, which is the system one when
  // TrustTestCa is false.
  if (intermediate && options.TrustIntermediate) {
    s += "cat \"$d/int.pem\" >> /etc/ssl/certs/ca-certificates.crt\n";
  }
  // /etc/hosts is replaced, not extended. OPENSSL_CONF points nginx's OpenSSL at the openssl.cnf
  // the constructor placed, and -e sends startup errors to the state directory.
  s += "printf '127.0.0.1\\tlocalhost\\n::1\\tlocalhost\\n127.0.0.1\\t%s\\n' " + host +
       " > /etc/hosts\n"
       "OPENSSL_CONF=\"$d/openssl.cnf\" nginx -p \"$d\" -e \"$d/error.log\" -c \"$d/nginx.conf\"\n";
  return s;
}

// A graceful stop, so that every request the server answered is in the
// access log before the log is read. nginx removes its pid file once its
// workers have finished.
std::string stopCommands() {
  // This is the same pid path as the pid directive in nginxConfig. If nginx never started there is
  // no file, and the commands do nothing.
  const std::string pidFile = std::string(kStateDir) + "/nginx.pid";
  return "if [ -e " + pidFile + " ]; then\n"
         "  kill -QUIT \"$(cat " + pidFile + ")\"\n"
         "  while [ -e " + pidFile + " ]; do sleep 0.05; done\n"
         "fi\n";
}

}  // namespace

// These files are placed in every run before the setup steps execute, so nginx.conf and
// openssl.cnf exist when startCommands starts nginx.
releaseHost::releaseHost(sandbox& box, releaseHostOptions options)
    : box_(box), options_(std::move(options)) {
  box_.putFile(std::string(kStateDir) + "/nginx.conf", nginxConfig(options_));
  // nginx's OpenSSL at security level 0 and with every protocol version,
  // whatever the system's configuration says.
  box_.putFile(std::string(kStateDir) + "/openssl.cnf",
               "openssl_conf = release_host\n"
               "[release_host]\nssl_conf = release_host_ssl\n"
               "[release_host_ssl]\nsystem_default = release_host_tls\n"
               "[release_host_tls]\nCipherString = DEFAULT:@SECLEVEL=0\nMinProtocol = None\n");
  box_.addSetup(startCommands(options_));
  box_.addTeardown(stopCommands());
  box_.collect(kAccessLog);
}

// The commands only work after this run's setup has made ca.pem and ca.key in the state directory.
// Every such certificate gets serial 5, and openssl's error output is discarded.
std::string releaseHost::issueCertificateCommands(const std::string& name,
                                                  const std::string& certPath,
                                                  const std::string& keyPath,
                                                  const std::optional<std::string>& san) {
  const std::string state = kStateDir;
  const std::string extensions = "subjectAltName=" + san.value_or("DNS:" + name) +
                                 "\nbasicConstraints=critical,CA:FALSE\n"
                                 "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  return "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
         shellQuote(keyPath) + " -out " + shellQuote(certPath + ".csr") + " -subj " +
         shellQuote("/CN=" + name) + " 2>/dev/null\n" +
         "printf '%s' " + shellQuote(extensions) + " > " + shellQuote(certPath + ".ext") + "\n" +
         "openssl x509 -req -in " + shellQuote(certPath + ".csr") + " -CA " + state +
         "/ca.pem -CAkey " + state + "/ca.key -set_serial 5 -days 2 -extfile " +
         shellQuote(certPath + ".ext") + " -out " + shellQuote(certPath) + " 2>/dev/null\n" +
         "printf '127.0.0.1\\t%s\\n' " + shellQuote(name) + " >> /etc/hosts\n";
}

// Mode 0644 lets nginx's workers, which run as nobody, read files that are placed owned by root.
void releaseHost::putFile(const std::string& urlPath, std::string content) {
  box_.putFile(std::string(kDocumentRoot) + urlPath, std::move(content), 0644);
}

// The log is collected only when it exists as a regular file, so a run in which nginx never wrote
// it gives an empty list here.
std::vector<std::string> releaseHost::accessLog(const runResult& run) {
  std::vector<std::string> lines;
  const sandboxFile* log = run.file(kAccessLog);
  if (log == nullptr) {
    return lines;
  }
  std::istringstream in(log->Content);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zunor::testing
