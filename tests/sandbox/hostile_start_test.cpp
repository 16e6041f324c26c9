// The shipped updater's update command started as a careless or hostile
// parent might start it: with SIGCHLD ignored, with descriptors of the
// parent open, with standard streams closed, with environment variables
// that the TLS and crypto libraries obey, with a symbolic link at the lock
// path. None of it changes what the run does, and
// the installer gets a clean start.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "load_marker.hpp"
#include "release_host.hpp"
#include "sandbox.hpp"
#include "test_signing.hpp"
#include "update_run.hpp"

namespace zunor::testing {
namespace {

using lines = std::vector<std::string>;

const std::string kInstalled = installedOutput(11, 12);
// Where the hostile files of these tests live inside the sandbox.
constexpr const char* kHostileDir = "/var/lib/zunor-hostile";

// Replaces the system's OpenSSL configuration once the release host is set
// up, so that only the run under test reads it.
void replaceSystemOpensslConfig(sandbox& box, const std::string& config) {
  const std::string staged = std::string(kHostileDir) + "/system-openssl.cnf";
  box.putFile(staged, config);
  box.addSetup("cp " + staged + " /usr/lib/ssl/openssl.cnf\n");
}

// An ignored SIGCHLD would make the installer impossible to wait for;
// descriptors of the parent would pass on to it; a closed standard stream
// would let the lock file take its number, so that the run's report lines
// went into the lock file. (Blocked signals matter when a stop signal
// comes: stop_signal_test.cpp.)
TEST(HostileStartTest, TheUpdateCommandInstallsAsUsualAndTheInstallerStartsClean) {
  struct testCase {
    std::string name;
    std::string start;  // shell text before the program's path
    std::string out;
  };
  const testCase cases[] = {
      {"SIGCHLD ignored", "exec env --ignore-signal=CHLD ", kInstalled},
      {"descriptors 7 and 9 open", "exec 7</etc/hostname 9>/dev/null\nexec ", kInstalled},
      {"standard input closed", "exec <&-\nexec ", kInstalled},
      {"standard output closed", "exec >&-\nexec ", ""},
      {"all three standard streams closed", "exec <&- >&- 2>&-\nexec ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    const std::string package = prepareInstall(box, host);
    auto r = box.run(c.start + kCheckUpdateCommand + "\n");
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, "");
    expectInstalled(box, *r, package);
  }
}

// A symbolic link at the lock path is refused before anything else happens,
// and the file it names is not created.
TEST(HostileStartTest, ASymbolicLinkAtTheLockPathIsRefused) {
  const std::string target = std::string(kHostileDir) + "/lock-target";
  sandbox box;
  releaseHost host(box);
  prepareInstall(box, host);
  box.addSetup("mkdir -p " + std::string(kHostileDir) + "\nln -s " + target + " " + kLockFile +
               "\n");
  box.collect(target);
  auto r = box.run(kCheckUpdate);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->Stdout, "");
  EXPECT_EQ(r->Stderr,
            failureLine(std::string("open ") + kLockFile + ": Too many levels of symbolic links"));
  EXPECT_EQ(releaseHost::accessLog(*r), lines{});
  EXPECT_EQ(r->file(target), nullptr);
  EXPECT_EQ(r->file(kInstallerCalls), nullptr);
}

// The names of an environment file's variables, in order.
lines variableNames(const std::string& environment) {
  lines names;
  std::istringstream in(environment);
  for (std::string line; std::getline(in, line);) {
    names.push_back(line.substr(0, line.find('=')));
  }
  return names;
}

// An OpenSSL configuration that loads the load-marker module as a provider
// (module: a path, or a file name in the providers' directory), next to the
// default provider. OpenSSL ignores the marker's failure to act as one.
std::string providerConfig(const std::string& module) {
  return "openssl_conf = init_sect\n"
         "[init_sect]\n"
         "providers = provider_sect\n"
         "[provider_sect]\n"
         "default = default_sect\n"
         "marker = marker_sect\n"
         "[default_sect]\n"
         "activate = 1\n"
         "[marker_sect]\n"
         "module = " + module + "\n"
         "activate = 1\n";
}

// An OpenSSL configuration that loads the engine "marker", which OpenSSL
// looks for as marker.so in its engines' directory.
std::string engineConfig() {
  return "openssl_conf = init_sect\n"
         "[init_sect]\n"
         "engines = engine_sect\n"
         "[engine_sect]\n"
         "marker = marker_sect\n"
         "[marker_sect]\n"
         "init = 1\n";
}

// Each variable with a value that would make the root updater write a file
// or load code from a place of the caller's choosing. The variables that
// name a directory are paired with a system configuration (root's own,
// trusted) that names a module or engine relative to that directory. The
// file is never written and the module never loaded; the run installs as
// usual, and the installer's environment holds none of the variables but
// still the temporary directory and the proxy settings.
TEST(HostileStartTest, LibraryVariablesWriteNothingAndLoadNothing) {
  const std::string dir = kHostileDir;
  const std::string keys = dir + "/keys";
  const std::string module = dir + "/zunor_load_marker.so";
  struct testCase {
    std::string name;
    std::string variable;
    std::string value;
    std::string systemConfig;  // replaces the system's openssl.cnf when set
  };
  const testCase cases[] = {
      {"TLS secrets to a file", "SSLKEYLOGFILE", keys, ""},
      {"a configuration that loads a module", "OPENSSL_CONF", dir + "/openssl.cnf", ""},
      {"the providers' directory", "OPENSSL_MODULES", dir,
       providerConfig("zunor_load_marker.so")},
      {"the engines' directory", "OPENSSL_ENGINES", dir, engineConfig()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    const std::string package = prepareInstall(box, host);
    box.exposeHostPath(ZUNOR_LOAD_MARKER_MODULE, module);
    box.exposeHostPath(ZUNOR_LOAD_MARKER_MODULE, dir + "/marker.so");
    box.putFile(dir + "/openssl.cnf", providerConfig(module));
    if (!c.systemConfig.empty()) {
      replaceSystemOpensslConfig(box, c.systemConfig);
    }
    box.setEnv(c.variable, c.value);
    box.setEnv("NO_PROXY", "zunor.test");
    box.collect(keys);
    box.collect(kLoadMarker);

    auto r = box.run(kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->file(keys), nullptr);
    EXPECT_EQ(r->file(kLoadMarker), nullptr);
    EXPECT_EQ(r->Stdout, kInstalled);
    EXPECT_EQ(r->Stderr, "");
    expectInstalled(box, *r, package);
    ASSERT_NE(r->file(kInstallerEnvironment), nullptr);
    lines names = variableNames(r->file(kInstallerEnvironment)->Content);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (lines{"HOME", "NO_PROXY", "PATH", "PWD", "TMPDIR"}));
  }
}

// A certificate bundle or directory of the caller's choosing adds nothing to
// the trusted certificates: the release host's certificate comes from a CA
// that only those name, and the run refuses the host.
TEST(HostileStartTest, CertificateVariablesDoNotChangeTrust) {
  const std::string dir = std::string(kHostileDir) + "/certs";
  const std::string caFile = dir + "/ca.pem";
  // The untrusted CA, where the variables point.
  const std::string caSetup = "mkdir -p " + dir + "\ncp " + releaseHost::kCaCertificate + " " +
                              caFile + "\nopenssl rehash " + dir + "\n";
  struct testCase {
    std::string name;
    std::string variable;
    std::string value;
  };
  const testCase cases[] = {
      {"a certificate file", "SSL_CERT_FILE", caFile},
      {"a certificate directory", "SSL_CERT_DIR", dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHostOptions untrusted;
    untrusted.TrustTestCa = false;
    releaseHost host(box, untrusted);
    prepareInstall(box, host);
    box.addSetup(caSetup);
    box.setEnv(c.variable, c.value);
    auto r = box.run(kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    EXPECT_EQ(r->Status, 1);
    EXPECT_EQ(r->Stdout, "");
    EXPECT_EQ(r->Stderr,
              failureLine("Get \"https://updates.zunor.test/macos-update.json\": server "
                          "certificate refused: unable to get local issuer certificate"));
    EXPECT_EQ(releaseHost::accessLog(*r), lines{});
    ASSERT_NE(r->file(kBuildRecord), nullptr);
    EXPECT_EQ(r->file(kBuildRecord)->Content, "11\n");
  }
}

// Refused for want of root, the update command loads nothing: not even the
// code the system's own OpenSSL configuration names, which setting up the
// HTTPS client loads.
TEST(HostileStartTest, ARefusedRunLoadsNoLibraryConfiguration) {
  sandbox box;
  releaseHost host(box);
  prepareInstall(box, host);
  const std::string module = std::string(kHostileDir) + "/zunor_load_marker.so";
  box.exposeHostPath(ZUNOR_LOAD_MARKER_MODULE, module);
  replaceSystemOpensslConfig(box, providerConfig(module));
  box.collect(kLoadMarker);
  auto r = box.run(kCheckUpdate, runAs::nobody);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Status, 1);
  EXPECT_EQ(r->Stdout, "");
  EXPECT_EQ(r->Stderr, failureLine("Zunor updater requires the system launchd service (root)"));
  EXPECT_EQ(r->file(kLoadMarker), nullptr);
  EXPECT_EQ(r->file(kLockFile), nullptr);
  EXPECT_EQ(releaseHost::accessLog(*r), lines{});

  // Root's run does load the configuration, and with it the module.
  auto root = box.run(kCheckUpdate);
  ASSERT_TRUE(root) << root.error().Text;
  EXPECT_EQ(root->Status, 0);
  ASSERT_NE(root->file(kLoadMarker), nullptr);
  EXPECT_NE(root->file(kLoadMarker)->Content, "");
}

}  // namespace
}  // namespace zunor::testing
