// The shipped updater's update command started as a careless or hostile
// parent might start it: with SIGCHLD ignored, with signals ignored or
// blocked, with interval timers armed, with descriptors of the parent open,
// with standard streams closed, a pipe nobody reads or a file at the size
// limit, with low resource limits, with environment variables that the TLS
// and crypto libraries obey, with a TMPDIR another user can write, with a
// symbolic link or a file someone else can open at the lock path. None of it changes what the run does, or it is refused with its
// reason, and the installer gets a clean start.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "installer_stand_in.hpp"
#include "load_marker.hpp"
#include "manifest.hpp"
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
// The start of a command that runs without the privilege to raise a hard
// resource limit (CAP_SYS_RESOURCE), which root otherwise has.
const std::string kWithoutRaisingLimits =
    "/usr/bin/setpriv --inh-caps=-sys_resource --bounding-set=-sys_resource ";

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
      // What the updater ignores itself (SIGPIPE, SIGXFSZ) or was started
      // with ignored or blocked does not reach the installer.
      {"signals ignored and blocked",
       "exec env --ignore-signal=PIPE --ignore-signal=XFSZ --ignore-signal=USR1 "
       "--ignore-signal=TERM --block-signal=USR2 ",
       kInstalled},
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

// The package directory (TMPDIR) another user can write: that user waits for
// the package file to appear and renames a file of their own over it. The
// run would go on hashing its own bytes through its descriptor, and the
// installer would open their file by path. The run refuses such a directory
// before it fetches anything. In /tmp, which is sticky, the same user cannot
// replace root's file, and the installer gets the run's own package.
TEST(HostileStartTest, APackageDirectoryAnotherUserCanWriteIsRefused) {
  const std::string userTmp = "/var/tmp/zunor-user";
  const std::string swap = std::string(kHostileDir) + "/swap.sh";
  // Renames evil over the first package file that shows up in dir, and
  // writes whether that worked to result.
  const std::string swapScript =
      "#!/bin/sh\n"
      "dir=$1 evil=$2 result=$3\n"
      "while :; do\n"
      "  for f in \"$dir\"/zunor-macos-update-*.pkg; do\n"
      "    [ -f \"$f\" ] || continue\n"
      "    if mv -f \"$evil\" \"$f\" 2>/dev/null; then echo swapped > \"$result\"\n"
      "    else echo refused > \"$result\"; fi\n"
      "    exit 0\n"
      "  done\n"
      "  sleep 0.01\n"
      "done\n";
  // The download takes some seconds, so that the swap comes in the middle
  // of it.
  auto attack = [&](sandbox& box, const std::string& dir) {
    return box.run(asNobody(swap + " " + dir + " " + dir + "/evil.pkg " + dir + "/result") +
                   " </dev/null >/dev/null 2>&1 &\n"
                   "attacker=$!\n"
                   "TMPDIR=" + dir + " " + kCheckUpdateCommand + "\n"
                   "echo \"status=$?\"\n"
                   "kill $attacker 2>/dev/null\n"
                   "cat " + dir + "/result 2>/dev/null\n"
                   "exit 0\n");
  };
  sandbox box;
  releaseHostOptions slow;
  slow.ServerConfig = "limit_rate 256k;";
  releaseHost host(box, slow);
  const std::string package = prepareInstall(box, host);
  box.putFile(swap, swapScript, 0755);
  // Their file claims the same build, as an attacker's package would.
  box.putFile(std::string(kHostileDir) + "/evil.pkg", testPackage(12, package.size() + 1));
  box.addSetup("mkdir " + userTmp + "\n"
               "for d in " + userTmp + " /tmp; do\n"
               "  cp " + kHostileDir + "/evil.pkg \"$d/evil.pkg\"\n"
               "  chown 65534:65534 \"$d/evil.pkg\"\n"
               "done\n"
               "chown 65534:65534 " + userTmp + "\n"
               "chmod 0700 " + userTmp + "\n");

  auto r = attack(box, userTmp);
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "status=1\n");
  EXPECT_EQ(r->Stderr,
            failureLine("temporary directory " + userTmp + " is unsafe for the package: " +
                        userTmp +
                        " is owned by nobody (uid 65534), not root; it and every directory "
                        "above it must be owned by root and writable by no one else, or sticky"));
  EXPECT_EQ(releaseHost::accessLog(*r), lines{});
  EXPECT_EQ(r->file(kInstallerCalls), nullptr);
  ASSERT_NE(r->file(kBuildRecord), nullptr);
  EXPECT_EQ(r->file(kBuildRecord)->Content, "11\n");

  r = attack(box, "/tmp");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, kInstalled + "status=0\nrefused\n");
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
}

// Standard output a pipe whose reader has gone: the run's report lines
// cannot be written, and the run goes on instead of dying of SIGPIPE at the
// flush before the installer. The installer starts with SIGPIPE at its
// default action, as every child does, meets the same pipe and ends by it;
// the run reports that, and deletes the package.
TEST(HostileStartTest, StandardOutputAClosedPipeEndsTheRunThroughItsCleanUp) {
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host);
  auto r = box.run("{ until [ -e /run/reader-gone ]; do sleep 0.01; done\n"
                   "  " + kCheckUpdateCommand + "\n"
                   "  echo \"status=$?\" > /run/status\n"
                   "} | { exec <&-; : > /run/reader-gone; }\n"
                   "cat /run/status\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "status=1\n");
  EXPECT_EQ(r->Stderr, failureLine("macOS Installer failed: signal: broken pipe"));
  EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
  ASSERT_NE(r->file(kInstallerCalls), nullptr);
  EXPECT_TRUE(std::regex_match(r->file(kInstallerCalls)->Content,
                               std::regex(installerCallPattern("/tmp", package))))
      << r->file(kInstallerCalls)->Content;
  expectCleanExit(box, *r, true);
}

// Resource limits the run inherits: a soft file-size limit below the
// package (the run would die of SIGXFSZ part way through the download) is
// raised, as are low soft limits on CPU time and open files. A hard limit
// below what a run needs is raised too where root may do that
// (CAP_SYS_RESOURCE, which the test takes away); where it stays, the run
// fails before it takes the lock.
TEST(HostileStartTest, LowResourceLimitsAreRaisedOrRefusedAtStart) {
  const std::string noRaise = kWithoutRaisingLimits;
  struct testCase {
    std::string name;
    std::string start;
    std::string err;  // empty: the run installs
  };
  const testCase cases[] = {
      {"a soft file-size limit of 128 KiB", "ulimit -S -f 256\nexec ", ""},
      {"a soft CPU time limit of 5 seconds", "ulimit -S -t 5\nexec ", ""},
      {"a soft open files limit of 32", "ulimit -S -n 32\nexec ", ""},
      {"a file-size limit of 128 KiB that cannot be raised", "ulimit -f 256\nexec " + noRaise,
       "the file-size limit (RLIMIT_FSIZE) is 131072 bytes and cannot be raised to 157286400: "
       "Operation not permitted"},
      {"a CPU time limit of 5 seconds that cannot be raised", "ulimit -t 5\nexec " + noRaise,
       "the CPU time limit (RLIMIT_CPU) is 5 seconds and cannot be raised to 720: Operation not "
       "permitted"},
      {"an open files limit of 32 that cannot be raised", "ulimit -n 32\nexec " + noRaise,
       "the open files limit (RLIMIT_NOFILE) is 32 files and cannot be raised to 256: Operation "
       "not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    const std::string package = prepareInstall(box, host);
    auto r = box.run(c.start + kCheckUpdateCommand + "\n");
    ASSERT_TRUE(r) << r.error().Text;
    if (c.err.empty()) {
      EXPECT_EQ(r->Stdout, kInstalled);
      EXPECT_EQ(r->Stderr, "");
      expectInstalled(box, *r, package);
      continue;
    }
    EXPECT_EQ(r->Status, 1);
    EXPECT_EQ(r->Stdout, "");
    EXPECT_EQ(r->Stderr, failureLine(c.err));
    EXPECT_EQ(releaseHost::accessLog(*r), lines{});
    expectCleanExit(box, *r, false);
  }
}

// Standard output a file that is already as long as the file-size limit
// allows, a limit the run cannot raise (it is no lower than what a run
// needs, so the run starts): each write to it fails, with EFBIG rather than
// SIGXFSZ, and the run goes on instead of dying at the flush before the
// installer. The installer starts with SIGXFSZ at its default action, as
// every child does, meets the same file and ends by it; the run reports
// that, and deletes the package.
TEST(HostileStartTest, StandardOutputAtTheFileSizeLimitEndsTheRunThroughItsCleanUp) {
  // The largest package a release may name: the lowest limit a run takes.
  const std::string limitBytes = std::to_string(kMaxPackageSize);
  const std::string limitBlocks = std::to_string(kMaxPackageSize / 512);
  const std::string out = std::string(kHostileDir) + "/output";
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host);
  box.addSetup("mkdir -p " + std::string(kHostileDir) + "\ntruncate -s " + limitBytes + " " + out +
               "\n");
  auto r = box.run("(ulimit -f " + limitBlocks + "\n exec " + kWithoutRaisingLimits +
                   kCheckUpdateCommand + " >> " + out + ")\n"
                   "echo \"status=$?\"\n"
                   "stat -c 'size=%s' " + out + "\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, "status=1\nsize=" + limitBytes + "\n");
  EXPECT_EQ(r->Stderr, failureLine("macOS Installer failed: signal: file size limit exceeded"));
  EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
  ASSERT_NE(r->file(kInstallerCalls), nullptr);
  EXPECT_TRUE(std::regex_match(r->file(kInstallerCalls)->Content,
                               std::regex(installerCallPattern("/tmp", package))))
      << r->file(kInstallerCalls)->Content;
  expectCleanExit(box, *r, true);
}

// Interval timers survive execve: a parent that armed them (the real-time
// one for a second) would have the run die of SIGALRM in the middle of the
// install, with no failure line, the package left behind and the installer
// still running. The run cancels them at start. The installer here waits
// until the timer, had it stayed, would have expired two seconds before,
// and the run completes the install.
TEST(HostileStartTest, InheritedIntervalTimersAreCancelledAtStart) {
  const std::string launcher = std::string(kHostileDir) + "/timer-launcher";
  sandbox box;
  releaseHost host(box);
  const std::string package = prepareInstall(box, host, {installerAction::waitThenInstall});
  box.exposeHostPath(ZUNOR_TIMER_LAUNCHER_PROGRAM, launcher);
  auto r = box.run(launcher + " 1 " + kCheckUpdateCommand + " &\n"
                   "run=$!\n"
                   "until [ -s " + kInstallerStarted + " ] || ! kill -0 $run 2>/dev/null; do\n"
                   "  sleep 0.01\n"
                   "done\n"
                   "sleep 2\n"
                   ": > " + kInstallerProceed + "\n"
                   "wait $run\n");
  ASSERT_TRUE(r) << r.error().Text;
  EXPECT_EQ(r->Stdout, kInstalled);
  EXPECT_EQ(r->Stderr, "");
  expectInstalled(box, *r, package);
}

// A lock file at the lock path that the updater did not make: one that
// another user can open (theirs, or root's with a permission bit for group
// or others, such as the 0644 that `touch` leaves) can be held with flock
// by that user, read access being enough, and would keep every run out as
// "another updater holds the lock". Such a file is refused with what it is,
// never blamed on another updater, and left as it was. Root's file of mode
// 0400 (made under a umask of 0277) is taken, and so is root's 0600 file
// under a second name: the name opens nothing for anyone who cannot open
// the file.
TEST(HostileStartTest, ALockFileSomeoneElseCanOpenIsRefused) {
  const std::string lock = kLockFile;
  const std::string wanted =
      "; the lock must be a regular file owned by root, with no permission for group or others";
  struct testCase {
    std::string name;
    std::string setup;
    bool heldByNobody;  // nobody holds it with flock while the run starts
    std::string err;    // empty: the run installs
    mode_t mode;        // of the lock file afterwards
    uid_t owner;
  };
  const testCase cases[] = {
      {"another user's, writable by all and held by them",
       ": > " + lock + "\nchown 65534:65534 " + lock + "\nchmod 0666 " + lock + "\n", true,
       "lock file " + lock + " refused: a regular file owned by nobody (uid 65534), mode 0666" +
           wanted,
       0666, kNobodyUid},
      {"another user's, mode 0600 and held by them",
       ": > " + lock + "\nchown 65534:65534 " + lock + "\nchmod 0600 " + lock + "\n", true,
       "lock file " + lock + " refused: a regular file owned by nobody (uid 65534), mode 0600" +
           wanted,
       0600, kNobodyUid},
      {"root's, mode 0644 and held by another user",
       ": > " + lock + "\nchmod 0644 " + lock + "\n", true,
       "lock file " + lock + " refused: a regular file owned by root (uid 0), mode 0644" + wanted,
       0644, 0},
      {"root's FIFO", "mkfifo -m 0600 " + lock + "\n", false,
       "lock file " + lock + " refused: a FIFO owned by root (uid 0), mode 0600" + wanted, 0600,
       0},
      {"root's, with a second name",
       ": > " + lock + "\nchmod 0600 " + lock + "\nln " + lock + " /var/run/zunor-other.lock\n",
       false, "", 0600, 0},
      {"root's, mode 0400", ": > " + lock + "\nchmod 0400 " + lock + "\n", false, "", 0400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    releaseHost host(box);
    prepareInstall(box, host);
    box.addSetup(c.setup);
    std::string hold;
    if (c.heldByNobody) {
      hold = asNobody("/usr/bin/flock -n " + lock + " /bin/sh -c ': > /tmp/held; exec sleep infinity'") +
             " </dev/null >/dev/null 2>&1 &\n"
             "until [ -e /tmp/held ]; do sleep 0.05; done\n";
    }
    auto r = box.run(hold + kCheckUpdate);
    ASSERT_TRUE(r) << r.error().Text;
    if (c.err.empty()) {
      EXPECT_EQ(r->Stdout, kInstalled);
      EXPECT_EQ(r->Stderr, "");
      EXPECT_EQ(r->Status, 0);
      EXPECT_EQ(releaseHost::accessLog(*r), kBothRequests);
      ASSERT_NE(r->file(kBuildRecord), nullptr);
      EXPECT_EQ(r->file(kBuildRecord)->Content, "12\n");
    } else {
      expectRefused(box, *r, failureLine(c.err), lines{});
    }
    const sandboxFile* after = r->file(kLockFile);
    if (c.name == "root's FIFO") {
      EXPECT_EQ(after, nullptr);  // not a regular file, so not collected
      continue;
    }
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->Mode, c.mode);
    EXPECT_EQ(after->Uid, c.owner);
    EXPECT_EQ(after->Content, "");
  }
}

}  // namespace
}  // namespace zunor::testing
