// The update command as one run, against a local release host, a stand-in
// installer and a build record in a temporary directory.
#include "update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "manifest_json.hpp"
#include "start_time.hpp"
#include "test_files.hpp"
#include "test_server.hpp"
#include "test_signing.hpp"

namespace zunor {
namespace {

using testing::tlsTestServer;

const std::string kHost = ZUNOR_TEST_RELEASE_HOST;
const std::string kPackageUrl = "https://" + kHost + "/Zunor-macOS-Agent-v1.4.0.pkg";

using testing::readText;

// Every path a run touches lies under dir_: TMPDIR, the installer script, the build record, the
// lock and the marker folder. options() points update() at all of them and at a TLS server made by
// host(), so each test starts from a fresh directory.
class UpdateRun : public ::testing::Test {
 protected:
  // TMPDIR must point into dir_/tmp before any run, so that temporaryDirectoryEmpty can show the
  // downloaded package was removed. The package is 524288 bytes of 'p', signed into a manifest for
  // build 12 at kPackageUrl, and the script is set to report build 12 unless a test rewrites it.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(::mkdir((dir_ + "/tmp").c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1), 0);
    package_ = std::string(524288, 'p');
    manifest_ = testing::manifestForPackage(package_, 12, kPackageUrl);
    installer("12");
  }
  // Unset so a later test in the same process does not inherit a path into this test's directory.
  void TearDown() override { ASSERT_EQ(::unsetenv("TMPDIR"), 0); }

  // The stand-in installer records its arguments, then runs body.
  void installer(const std::string& build, const std::string& body = "") {
    // printf repeats its format for each argument, so the arguments are joined with a trailing
    // '|', as in "-pkg|<path>|-target|/|". $2 is the package path, copied so tests can compare
    // bytes. The build is written to the record only if body lets the script reach its last line;
    // that line is how a test fakes a receipt for another build.
    std::string path = dir_ + "/installer";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s|' \"$@\" > '" << dir_ << "/installer-argv'\n"
                        << "cp \"$2\" '" << dir_ << "/installed.pkg'\n"
                        << body << "\n"
                        << "echo " << build << " > '" << record() << "'\n";
    ::chmod(path.c_str(), 0755);
  }
  // The file the updater reads for the installed build and the installer overwrites; with no file
  // the installed build reads as 0.
  std::string record() const { return dir_ + "/agent-build"; }
  std::string lockPath() const { return dir_ + "/update.lock"; }
  std::string markerDir() const { return dir_ + "/run"; }
  // The marker file the run puts in markerDir() while the installer runs.
  std::string marker() const { return markerDir() + "/installer-run"; }

  // A release host that serves the manifest and the package.
  std::unique_ptr<tlsTestServer> host() {
    std::string body = encodeManifest(manifest_);
    std::string package = package_;
    // Requests are matched on the start of the request line; the space after each path keeps a
    // longer path from matching. Anything else gets a 404.
    return std::make_unique<tlsTestServer>([body, package](testing::tlsConnection& c, const std::string& request) {
      if (request.starts_with("GET /macos-update.json ")) {
        c.write(testing::httpResponseText(200, "OK", {}, body));
      } else if (request.starts_with("GET /Zunor-macOS-Agent-v1.4.0.pkg ")) {
        c.write(testing::httpResponseText(200, "OK", {}, package));
      } else {
        c.write(testing::httpResponseText(404, "Not Found", {}, ""));
      }
    });
  }

  // The client is built from the server's own client settings. EffectiveUser reports uid 0, so the
  // root check passes whatever user runs the test.
  updateOptions options(const tlsTestServer& server) {
    updateOptions o;
    o.Settings = testing::testSettings();
    o.LockPath = lockPath();
    o.InstallerPath = dir_ + "/installer";
    o.BuildRecordPath = record();
    o.MarkerDirectory = markerDir();
    auto settings = server.clientSettings();
    o.MakeClient = [settings] { return httpClient::createForTest(settings); };
    o.EffectiveUser = [] { return uid_t{0}; };
    // A test may call options() more than once (the looped cases do), so the previous stream is
    // closed and its buffer freed before a new one is opened.
    resetOutput();
    // open_memstream keeps outBuffer_ and outSize_ current only after a flush or close, which is
    // why output() flushes first.
    o.Output = out_ = ::open_memstream(&outBuffer_, &outSize_);
    return o;
  }
  std::string output() {
    (void)std::fflush(out_);
    return std::string(outBuffer_, outSize_);
  }
  // Empty means the run removed the package it downloaded, on success and on every failure path
  // checked below.
  bool temporaryDirectoryEmpty() const { return testing::filesIn(dir_ + "/tmp").empty(); }

  // tempDir_ is declared before dir_, so it is constructed first and dir_ can take its path.
  testing::scopedTempDir tempDir_{"zunor-update"};
  std::string dir_ = tempDir_.path();
  std::string package_;
  releaseManifest manifest_;
  std::FILE* out_ = nullptr;
  char* outBuffer_ = nullptr;
  size_t outSize_ = 0;

  // Each run writes to a fresh stream; the buffer of the last one is freed.
  void resetOutput() {
    // fclose stores the final buffer pointer, so it must come before free; free(nullptr) makes the
    // first call harmless.
    if (out_ != nullptr) (void)std::fclose(out_);
    std::free(outBuffer_);
    out_ = nullptr;
    outBuffer_ = nullptr;
    outSize_ = 0;
  }

  ~UpdateRun() override { resetOutput(); }
};

// The record says 11 and the manifest 12, so the installer runs once and the record then says 12.
TEST_F(UpdateRun, InstallsANewerBuildAndConfirmsIt) {
  std::ofstream(record()) << "11\n";
  auto server = host();
  auto result = update(options(*server));
  ASSERT_TRUE(result.has_value()) << result.error().Text;
  EXPECT_EQ(output(),
            "Installing signed Zunor macOS agent update: 11 -> 12\n"
            "Zunor macOS agent updated successfully: build=12\n");
  EXPECT_EQ(readText(dir_ + "/installed.pkg"), package_);
  std::string argv = readText(dir_ + "/installer-argv");
  // The package is handed over as a file the updater made under TMPDIR, with a name starting
  // zunor-macos-update- and ending .pkg, and the target is the root volume.
  EXPECT_TRUE(argv.starts_with("-pkg|" + dir_ + "/tmp/zunor-macos-update-")) << argv;
  EXPECT_TRUE(argv.ends_with(".pkg|-target|/|")) << argv;
  EXPECT_TRUE(temporaryDirectoryEmpty());
  // Both requests went over one connection.
  EXPECT_EQ(server->requests().size(), 2u);
  // Manifest and package share one kept-alive connection.
  EXPECT_EQ(server->connections(), 1);
}

// With no record the installed build counts as 0, so 0 -> 12 is installed.
TEST_F(UpdateRun, NoBuildRecordInstallsFromZero) {
  auto server = host();
  auto result = update(options(*server));
  ASSERT_TRUE(result.has_value()) << result.error().Text;
  EXPECT_EQ(output(),
            "Installing signed Zunor macOS agent update: 0 -> 12\n"
            "Zunor macOS agent updated successfully: build=12\n");
  EXPECT_EQ(readText(record()), "12\n");
}

TEST_F(UpdateRun, CurrentOrNewerInstalledBuildDownloadsNothing) {
  // Both 12 (equal) and 13 (newer than the manifest) count as current: only the manifest is
  // fetched and the installer never runs.
  for (const char* installed : {"12", "13"}) {
    SCOPED_TRACE(installed);
    std::ofstream(record()) << installed << "\n";
    auto server = host();
    auto result = update(options(*server));
    ASSERT_TRUE(result.has_value()) << result.error().Text;
    EXPECT_EQ(output(), std::string("Zunor macOS agent already current: build=") + installed + "\n");
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_TRUE(server->requests()[0].starts_with("GET /macos-update.json "));
    EXPECT_NE(::access((dir_ + "/installer-argv").c_str(), F_OK), 0);
  }
}

// One failing installer: the build it writes, the shell line it runs first, and the error text
// update() must return.
struct failureCase {
  const char* name;
  std::string installerBuild;
  std::string installerBody;
  std::string want;
};

// kill -KILL $$ kills the script's own shell, so the error reports a signal rather than an exit
// status. In the mismatch case the script exits normally but writes 11, and the run compares that
// with the manifest's 12. In each case the install line was already printed, the package was
// deleted and the marker is gone.
TEST_F(UpdateRun, InstallerFailuresDeleteThePackage) {
  const failureCase cases[] = {
      {"installer exits 1", "12", "exit 1", "macOS Installer failed: exit status 1"},
      {"installer killed", "12", "kill -KILL $$", "macOS Installer failed: signal: killed"},
      {"receipt mismatch", "11", "", "package receipt mismatch: expected build 12, found 11"},
  };
  for (const failureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record()) << "11\n";
    installer(c.installerBuild, c.installerBody);
    auto server = host();
    auto result = update(options(*server));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text, c.want);
    EXPECT_EQ(output(), "Installing signed Zunor macOS agent update: 11 -> 12\n");
    EXPECT_TRUE(temporaryDirectoryEmpty());
    EXPECT_NE(::access(marker().c_str(), F_OK), 0);
  }
}

// While the installer runs, the run's marker names it and the package it
// was handed; it goes when the installer has ended.
TEST_F(UpdateRun, TheInstallerRunsUnderTheRunsMarker) {
  std::ofstream(record()) << "11\n";
  // The body copies the marker while the installer is still running, so its contents can be
  // checked after the run.
  installer("12", "cp '" + marker() + "' '" + dir_ + "/marker-seen'");
  auto server = host();
  auto result = update(options(*server));
  ASSERT_TRUE(result.has_value()) << result.error().Text;
  std::string argv = readText(dir_ + "/installer-argv");
  // argv starts with "-pkg|", 5 characters, so the package path runs from index 5 to the next '|'.
  const std::string package = argv.substr(5, argv.find('|', 5) - 5);
  auto started = ownStartTime();
  ASSERT_TRUE(started.has_value());
  // The marker holds this process's pid, its start time as ownStartTime reports it, and the
  // package path, one per line.
  EXPECT_EQ(readText(dir_ + "/marker-seen"), "pid=" + std::to_string(::getpid()) + "\nstarted=" +
                                                 std::to_string(*started) + "\npackage=" + package + "\n");
  EXPECT_NE(::access(marker().c_str(), F_OK), 0);
  // After the run the marker is gone, but its folder stays, with mode 0700.
  EXPECT_EQ(testing::modeOf(markerDir()), 0700u);
}

// A marker that cannot be put in place ends the run before the installer
// starts, and nothing is left behind.
TEST_F(UpdateRun, AMarkerFolderOthersMayEnterFailsTheRunBeforeTheInstaller) {
  std::ofstream(record()) << "11\n";
  // mkdir's mode is cut by the umask, so chmod sets 0755 whatever the umask is.
  ASSERT_EQ(::mkdir(markerDir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(markerDir().c_str(), 0755), 0);
  auto server = host();
  auto result = update(options(*server));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text, "install marker folder " + markerDir() +
                                     " refused: owned by root (uid 0), mode 0755; it must be owned by root "
                                     "with no permission for anyone else");
  // Nothing is printed: the marker check comes before the install line and before the installer.
  EXPECT_EQ(output(), "");
  EXPECT_NE(::access((dir_ + "/installer-argv").c_str(), F_OK), 0);
  EXPECT_TRUE(temporaryDirectoryEmpty());
}

TEST_F(UpdateRun, InstallerMissingFailsWithTheStartError) {
  auto server = host();
  auto o = options(*server);
  o.InstallerPath = dir_ + "/no-installer";
  auto result = update(o);
  ASSERT_FALSE(result.has_value());
  // A missing program gives an error worded as fork/exec of the path, with the system's reason
  // kept as Cause.
  EXPECT_EQ(result.error().Text, "macOS Installer failed: fork/exec " + dir_ + "/no-installer: No such file or directory");
  ASSERT_NE(result.error().Cause, nullptr);
  EXPECT_TRUE(temporaryDirectoryEmpty());
}

TEST_F(UpdateRun, InstallerStillRunningAtTheDeadlineIsKilled) {
  // exec makes sleep take the shell's place, so the process the deadline kills is the one still
  // running.
  installer("12", "exec sleep 60");
  auto server = host();
  auto o = options(*server);
  // With a three-second run time, the installer's 60-second sleep always outlasts the deadline.
  o.RunTime = std::chrono::seconds(3);
  auto result = update(o);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text, "macOS Installer failed: signal: killed (the run deadline passed)");
  EXPECT_TRUE(temporaryDirectoryEmpty());
}

TEST_F(UpdateRun, TamperedManifestOrPackageInstallsNothing) {
  std::string original = package_;
  // The manifest is signed for build 12, so serving build 13 breaks its signature; the run stops
  // after the one manifest request.
  manifest_.Build = 13;  // changed after signing
  {
    auto server = host();
    auto result = update(options(*server));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text, "macOS release signature verification failed");
    EXPECT_EQ(server->requests().size(), 1u);
  }
  // The manifest is signed again for the unchanged package, then one bit at offset 1000 is flipped
  // in what is served, so only the SHA-256 check can fail.
  manifest_ = testing::manifestForPackage(original, 12, kPackageUrl);
  package_[1000] ^= 1;
  auto server = host();
  auto result = update(options(*server));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text, "macOS package SHA-256 mismatch");
  EXPECT_NE(::access((dir_ + "/installer-argv").c_str(), F_OK), 0);
  EXPECT_TRUE(temporaryDirectoryEmpty());
  EXPECT_EQ(output(), "");
}

TEST_F(UpdateRun, RefusesBeforeTheLockWhenNotRootOrNoKey) {
  auto server = host();
  auto notRoot = options(*server);
  // Any uid other than 0 is refused; 501 is one example.
  notRoot.EffectiveUser = [] { return uid_t{501}; };
  auto result = update(notRoot);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text, "Zunor updater requires the system launchd service (root)");

  auto noKey = notRoot;
  noKey.EffectiveUser = [] { return uid_t{0}; };
  // 510 hex digits make 255 bytes, which the run treats as no key configured.
  noKey.Settings.PublicKeyHex = std::string(510, 'f');  // 255 bytes
  result = update(noKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text, "the Zunor release public key is not configured");

  // Both refusals come before the lock file is made and before any connection.
  EXPECT_NE(::access(lockPath().c_str(), F_OK), 0);
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(UpdateRun, SecondRunFailsAtOnceWhileTheLockIsHeld) {
  auto held = acquireUpdateLock(lockPath());
  ASSERT_TRUE(held.has_value()) << held.error().Text;
  auto server = host();
  auto result = update(options(*server));
  ASSERT_FALSE(result.has_value());
  // The held lock is not waited for; the run fails at once with EAGAIN's text, kept as the Cause
  // as well.
  EXPECT_EQ(result.error().Text, "another updater holds the lock: Resource temporarily unavailable");
  ASSERT_NE(result.error().Cause, nullptr);
  EXPECT_EQ(result.error().Cause->Text, "Resource temporarily unavailable");
  EXPECT_EQ(server->connections(), 0);
}

TEST(UpdateLock, CreatedWithMode0600LessTheUmaskAndNeverWritten) {
  testing::scopedTempDir tempDir("zunor-lock");
  const std::string& dir = tempDir.path();
  struct umaskCase {
    mode_t umask;
    mode_t mode;
  };
  // The file is requested with mode 0600, so umasks 022, 077 and 0 all leave 0600, while 0277 also
  // clears the owner's write bit, leaving 0400.
  for (umaskCase c : {umaskCase{022, 0600}, umaskCase{077, 0600}, umaskCase{0, 0600}, umaskCase{0277, 0400}}) {
    SCOPED_TRACE(c.umask);
    std::string path = dir + "/lock-" + std::to_string(c.umask);
    // The umask is restored right after the lock is taken, before any ASSERT can leave the
    // function with it changed.
    mode_t old = ::umask(c.umask);
    {
      // The lock is dropped when it leaves this scope, so the stat and the third acquisition see
      // it released.
      auto lock = acquireUpdateLock(path);
      ::umask(old);
      ASSERT_TRUE(lock.has_value()) << lock.error().Text;
      // Held: a second open file description cannot take it.
      EXPECT_FALSE(acquireUpdateLock(path).has_value());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // The lock file is made but never written, so it stays at zero bytes.
    EXPECT_EQ(st.st_size, 0);
    // Released with the file, and the file stays.
    EXPECT_TRUE(acquireUpdateLock(path).has_value());
  }
  // A directory cannot be opened as the lock, and the error gives open's own reason.
  auto directory = acquireUpdateLock(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text, "open " + dir + ": Is a directory");
}

// A lock file that someone else made, or that someone else could open (and
// so hold with flock, which needs no write access), is refused before it is
// locked, with what it is; it is left as it was and not locked.
TEST(UpdateLock, RefusesALockFileSomeoneElseCanOpen) {
  testing::scopedTempDir tempDir("zunor-lock");
  const std::string path = tempDir.path() + "/update.lock";
  const std::string wanted =
      "; the lock must be a regular file owned by root, with no permission for group or others";
  // Each maker makes the file empty, then sets its owner (group too) and its mode; chown to
  // another uid works only when the test runs as root.
  auto regular = [&](uid_t owner, mode_t mode) {
    return [&path, owner, mode] {
      testing::writeText(path, "");
      ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  struct testCase {
    std::string name;
    std::function<void()> make;
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  // Another user's file is refused even at 0600; a root-owned file is refused if any group or
  // other bit is set; a FIFO is refused for its type alone.
  const testCase cases[] = {
      {"another user's, writable by all", regular(65534, 0666), 0666, 65534,
       "lock file " + path + " refused: a regular file owned by nobody (uid 65534), mode 0666" +
           wanted},
      {"another user's, mode 0600", regular(65534, 0600), 0600, 65534,
       "lock file " + path + " refused: a regular file owned by nobody (uid 65534), mode 0600" +
           wanted},
      {"root's, writable by its group", regular(0, 0620), 0620, 0,
       "lock file " + path + " refused: a regular file owned by root (uid 0), mode 0620" + wanted},
      {"root's, readable by its group", regular(0, 0640), 0640, 0,
       "lock file " + path + " refused: a regular file owned by root (uid 0), mode 0640" + wanted},
      {"root's, readable by all", regular(0, 0644), 0644, 0,
       "lock file " + path + " refused: a regular file owned by root (uid 0), mode 0644" + wanted},
      {"root's, searchable by others", regular(0, 0601), 0601, 0,
       "lock file " + path + " refused: a regular file owned by root (uid 0), mode 0601" + wanted},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 0600, 0,
       "lock file " + path + " refused: a FIFO owned by root (uid 0), mode 0600" + wanted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    c.make();
    auto lock = acquireUpdateLock(path);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().Text, c.want);
    struct stat st {};
    // lstat examines the path itself; matching mode and owner show the refused run changed
    // neither.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner);
    // Not locked by the refused run.
    uniqueFd other(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
}

// Root's lock file under a second name opens for no one who could not open
// it anyway: it is taken, and held against a second run.
TEST(UpdateLock, TakesRootsLockFileUnderASecondName) {
  testing::scopedTempDir tempDir("zunor-lock");
  const std::string path = tempDir.path() + "/update.lock";
  testing::writeText(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // A hard link gives the same file a second name.
  ASSERT_EQ(::link(path.c_str(), (tempDir.path() + "/other-name").c_str()), 0);
  auto lock = acquireUpdateLock(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().Text;
  // flock locks the file, not the name, so the second name finds it already held.
  auto second = acquireUpdateLock(tempDir.path() + "/other-name");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text, "another updater holds the lock: Resource temporarily unavailable");
}

}  // namespace
}  // namespace zunor
