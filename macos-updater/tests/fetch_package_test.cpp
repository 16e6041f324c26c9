/*
 * Tests fetchVerifiedPackage and temporaryFile against a local TLS test server that answers each
 * request with a scripted response. Each fetch builds a fresh test client from the server's
 * settings and downloads the package that a manifest names. The test then checks the returned
 * path, the file's mode, owner, contents and open state, or else the exact error text and its
 * attached cause. The fixture points $TMPDIR at a new scoped directory before each test and
 * restores the old value afterwards, so every failure case can assert that the directory is left
 * empty. Write failures are forced by lowering RLIMIT_FSIZE while SIGXFSZ is ignored, and the last
 * two tests drive temporaryFile directly with a fixed name generator.
 */
#include "fetch_package.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fetch_manifest.hpp"
#include "manifest_json.hpp"
#include "test_server.hpp"
#include "test_files.hpp"
#include "test_signing.hpp"

namespace zunor {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::filesIn;
using testing::httpResponseText;
using testing::replyWith;
using testing::tlsConnection;
using testing::tlsTestServer;

// The host is a build-time string literal pasted between adjacent literals. The server's client
// settings carry the TLS trust and connection settings that let the test client reach the local
// server under this name.
const std::string kPackageUrl = "https://" ZUNOR_TEST_RELEASE_HOST "/Zunor-macOS-Agent-v1.4.0.pkg";
// Transfer failures carry this `Get "<url>": ` prefix, so the expected error texts below are built
// by putting it before the transfer's own message.
const std::string kContext = "Get \"" + kPackageUrl + "\": ";
// The manifest records this size. Every "package length mismatch" text compares the received count
// against it.
constexpr int64_t kSize = 600000;

// Builds the kSize-byte body that kBody holds and kManifest describes.
std::string packageBody() { return testing::pseudoRandomBytes(kSize, 12345); }

// Whether any descriptor of this process refers to path.
bool openHere(const std::string& path) {
  // Each entry under /proc/self/fd is a link to whatever the descriptor refers to. The error_code
  // overload turns an entry that vanished or cannot be read into an empty path instead of an
  // exception, and an empty path never equals a real file path.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == path) return true;
  }
  // No descriptor matched, which is what the hand-over test expects of the package file it
  // receives.
  return false;
}

// Each test gets its own $TMPDIR, so that "nothing left behind" is exact.
class fetchPackageTest : public ::testing::Test {
 protected:
  // The previous TMPDIR is saved so that TearDown can put it back. When it was unset, oldTmpdir_
  // stays empty and TearDown unsets the variable instead.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmpdir_ = old;
    // fetchVerifiedPackage creates its file under $TMPDIR, as the parent-path check in the first
    // test shows, so every file it makes lands in dir_.
    ASSERT_EQ(::setenv("TMPDIR", dir_.c_str(), 1), 0);
  }
  void TearDown() override {
    if (oldTmpdir_) {
      ASSERT_EQ(::setenv("TMPDIR", oldTmpdir_->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("TMPDIR"), 0);
    }
  }

  // A new client for each call keeps tests from sharing a connection. A client creation error is
  // returned as the fetch's own error.
  static result<std::string> fetch(const tlsTestServer& server, const releaseManifest& manifest,
                                   runDeadline deadline = runDeadline::after(60s)) {
    auto client = httpClient::createForTest(server.clientSettings());
    if (!client) return std::unexpected(client.error());
    return fetchVerifiedPackage(deadline, *client, manifest);
  }

  // fetch() with the file size limit at limit bytes, so that a write fails
  // part way as it would on a full disk; the limit and SIGXFSZ are restored
  // afterwards.
  static result<std::string> fetchWithFileSizeLimit(const tlsTestServer& server,
                                                    const releaseManifest& manifest, rlim_t limit) {
    // The old limits are read first so that both the soft and hard values can be restored exactly.
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return fail("getrlimit RLIMIT_FSIZE");
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
    // the default action ending the test process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    if (oldHandler == SIG_ERR) return fail("signal SIGXFSZ");
    // Only the soft limit is lowered. The hard limit stays as it was, so raising the soft limit
    // back later is permitted.
    rlimit small = old;
    small.rlim_cur = limit;
    // When setrlimit fails, no fetch is made and the result names the setrlimit failure instead.
    auto path = ::setrlimit(RLIMIT_FSIZE, &small) == 0 ? fetch(server, manifest)
                                                       : fail("setrlimit RLIMIT_FSIZE");
    // The restores use EXPECT rather than ASSERT because gtest's ASSERT macros can only return
    // from functions that return void. Both restores run on every path before the result is
    // returned.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_NE(::signal(SIGXFSZ, oldHandler), SIG_ERR);
    return path;
  }

  // tempDir_ must stay declared before dir_: members initialize in declaration order, so dir_
  // copies the path of a directory that already exists.
  testing::scopedTempDir tempDir_{"zunor-package-test"};
  std::string dir_ = tempDir_.path();
  std::optional<std::string> oldTmpdir_;
};

// Both constants are built once during static initialization. kBody comes first in this file, so
// it already holds its bytes when kManifest is computed from it.
const std::string kBody = packageBody();
const releaseManifest kManifest = testing::manifestForPackage(kBody, 12, kPackageUrl);

TEST_F(fetchPackageTest, HandsOverAClosedPrivateFileWithThePackage) {
  // 0777 makes the creation mode 000: only the explicit chmod gives 0600.
  for (mode_t mask : {077, 000, 0777}) {
    std::ostringstream name;
    name << "umask 0" << std::oct << mask;
    SCOPED_TRACE(name.str());
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kBody)));
    // umask is process-wide, so it is changed only around the fetch and restored before any ASSERT
    // can leave the test early.
    mode_t old = ::umask(mask);
    auto path = fetch(server, kManifest);
    ::umask(old);
    ASSERT_TRUE(path) << path.error().Text;

    EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir_);
    // Only digits may stand between the fixed prefix and the .pkg suffix.
    EXPECT_THAT(std::filesystem::path(*path).filename().string(),
                MatchesRegex("zunor-macos-update-[0-9]+\\.pkg"));
    struct stat st {};
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so any extra bit fails the
    // check, not just extra permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The package must be handed over closed, with no descriptor of this process still pointing at
    // it.
    EXPECT_FALSE(openHere(*path));
    std::ifstream in(*path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // EXPECT_TRUE on == keeps a mismatch from printing both 600000-byte strings.
    EXPECT_TRUE(content.str() == kBody);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], StartsWith("GET /Zunor-macOS-Agent-v1.4.0.pkg HTTP/1.1\r\n"));
    // Removed so that each umask round starts with an empty directory.
    std::filesystem::remove(*path);
  }
}

TEST_F(fetchPackageTest, DecodesACompressedPackageBeforeCheckingIt) {
  tlsTestServer server(replyWith(
      httpResponseText(200, "OK", {"Content-Encoding: gzip"}, testing::gzipped(kBody))));
  auto path = fetch(server, kManifest);
  ASSERT_TRUE(path) << path.error().Text;
  // The file holds the decoded bytes, so its size is kSize rather than the compressed length on
  // the wire.
  EXPECT_EQ(std::filesystem::file_size(*path), static_cast<uintmax_t>(kSize));
}

TEST_F(fetchPackageTest, DownloadsOverTheManifestsConnection) {
  // The first request gets the signed manifest and every later one gets the package body. One
  // connection then proves the package request reused the manifest's connection.
  int served = 0;
  tlsTestServer server([&](tlsConnection& conn, const std::string&) {
    conn.write(served++ == 0 ? httpResponseText(200, "OK", {}, encodeManifest(kManifest))
                             : httpResponseText(200, "OK", {}, kBody));
  });
  auto client = httpClient::createForTest(server.clientSettings());
  ASSERT_TRUE(client);
  // One deadline covers both requests, as it would in a whole update run.
  auto deadline = runDeadline::after(60s);
  auto manifest = fetchManifest(deadline, *client, testing::testKey());
  ASSERT_TRUE(manifest) << manifest.error().Text;
  auto path = fetchVerifiedPackage(deadline, *client, *manifest);
  ASSERT_TRUE(path) << path.error().Text;
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(fetchPackageTest, FailsWithoutLeavingAFile) {
  const std::string s = std::to_string(kSize);
  std::string flipped = kBody;
  // Flipping the low bit of the middle byte keeps the length right, so only the digest check can
  // catch the change.
  flipped[kSize / 2] ^= 1;
  // 64 MiB of zeros compresses to a small gzip stream whose decoded size is far above kSize.
  const std::string zeros(64 << 20, '\0');
  // Writes a raw head and body and then closes, so the Content-Length header can disagree with
  // what is actually sent.
  auto headThen = [](const std::string& head, const std::string& body) {
    return [head, body](tlsConnection& conn, const std::string&) {
      conn.write(head + body);
      conn.close();
    };
  };
  struct testCase {
    const char* name;
    tlsTestServer::handler handler;
    std::string text;   // the whole error text, or its start when partial
    bool partial;
    std::string cause;  // the attached cause's start, when there is one
  };
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // Worked numbers: the dropped case sends 250000 of 600000 bytes, leaving 350000. A
  // Content-Length of 599900 makes the client read only 599900 bytes, with no transfer error
  // attached. Overlong bodies and the gzip bomb are cut at kSize+1 decoded bytes.
  const testCase cases[] = {
      {"one byte short", replyWith(httpResponseText(200, "OK", {}, kBody.substr(1))),
       "package length mismatch: received=" + std::to_string(kSize - 1) + " expected=" + s, false, ""},
      {"one byte long", replyWith(httpResponseText(200, "OK", {}, kBody + "x")),
       "package length mismatch: received=" + std::to_string(kSize + 1) + " expected=" + s, false, ""},
      {"one byte changed", replyWith(httpResponseText(200, "OK", {}, flipped)),
       "macOS package SHA-256 mismatch", false, ""},
      {"gzip bomb", replyWith(httpResponseText(200, "OK", {"Content-Encoding: gzip"}, testing::gzipped(zeros))),
       "package length mismatch: received=" + std::to_string(kSize + 1) + " expected=" + s, false, ""},
      {"dropped mid-body", headThen(lengthHead + s + "\r\n\r\n", kBody.substr(0, 250000)),
       "package length mismatch: received=250000 expected=" + s + ": " + kContext +
           "transfer closed with 350000 bytes remaining to read",
       false, kContext + "transfer closed with 350000 bytes remaining to read"},
      // All the bytes are there, but the transfer did not end as promised.
      {"Content-Length too long", headThen(lengthHead + std::to_string(kSize + 100) + "\r\n\r\n", kBody),
       "package length mismatch: received=" + s + " expected=" + s + ": " + kContext +
           "transfer closed with 100 bytes remaining to read",
       false, kContext + "transfer closed with 100 bytes remaining to read"},
      {"Content-Length too short", headThen(lengthHead + std::to_string(kSize - 100) + "\r\n\r\n", kBody),
       "package length mismatch: received=" + std::to_string(kSize - 100) + " expected=" + s, false, ""},
      {"206", replyWith(httpResponseText(206, "Partial Content", {"Content-Range: bytes 0-9/600000"}, kBody.substr(0, 10))),
       "update package HTTP 206", false, ""},
      {"404", replyWith(httpResponseText(404, "Not Found", {}, "")), "update package HTTP 404", false, ""},
      {"redirect", replyWith(httpResponseText(302, "Found", {"Location: /elsewhere.pkg"}, "")),
       kContext + "update redirect refused", false, "update redirect refused"},
      {"stall mid-body",
       [&](tlsConnection& conn, const std::string&) {
         // After 1000 body bytes the server holds the connection open until the client gives up,
         // so only the deadline ends the transfer.
         conn.write(lengthHead + s + "\r\n\r\n" + kBody.substr(0, 1000));
         conn.waitForClientClose();
       },
       "package length mismatch: received=1000 expected=" + s + ": " + kContext + "Operation timed out after ",
       true, kContext + "Operation timed out after "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsTestServer server(c.handler);
    // Only the stall case gets a 2 s deadline, so it fails quickly. Every other case must fail for
    // its own reason well within 60 s.
    auto path = fetch(server, kManifest, runDeadline::after(std::string_view(c.name) == "stall mid-body" ? 2s : 60s));
    // The streamed `*path` is evaluated only when the assertion fails, that is, when a path was
    // wrongly returned.
    ASSERT_FALSE(path) << *path;
    if (c.partial) {
      // Partial texts are matched by prefix because the timeout message goes on with a measured
      // elapsed time.
      EXPECT_THAT(path.error().Text, StartsWith(c.text));
    } else {
      EXPECT_EQ(path.error().Text, c.text);
    }
    if (c.cause.empty()) {
      EXPECT_EQ(path.error().Cause, nullptr);
    } else {
      ASSERT_NE(path.error().Cause, nullptr);
      EXPECT_THAT(path.error().Cause->Text, StartsWith(c.cause));
      // A length mismatch that has a cause appends ": " and the cause's text, so the whole text
      // ends with the cause's text.
      EXPECT_TRUE(path.error().Text.ends_with(path.error().Cause->Text));
    }
    // Whatever failed, the partly written file must already be gone from dir_.
    EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
  }
}

// Every hex character of the digest counts, the last as much as the first.
TEST_F(fetchPackageTest, ADigestThatDiffersInOneHexCharacterIsAMismatch) {
  // Positions 0, 31 and 63 are the first, a middle and the last of the digest's 64 hex characters.
  for (size_t position : {size_t{0}, size_t{31}, size_t{63}}) {
    SCOPED_TRACE(position);
    releaseManifest manifest = kManifest;
    char& c = manifest.SHA256.at(position);
    // Writes '1' over a '0' and '0' over anything else, so the character always changes.
    c = c == '0' ? '1' : '0';
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kBody)));
    auto path = fetch(server, manifest);
    ASSERT_FALSE(path) << *path;
    EXPECT_EQ(path.error().Text, "macOS package SHA-256 mismatch");
    EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
  }
}

TEST_F(fetchPackageTest, StopsReadingALongBodyAtOneBytePastTheSize) {
  const int64_t total = 64 << 20;
  // Offers 64 MiB in 64 KiB chunks. The loop ends early once a write fails after the client has
  // closed.
  tlsTestServer server([&](tlsConnection& conn, const std::string&) {
    std::string chunk(1 << 16, 'x');
    if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n")) {
      return;
    }
    const auto chunkSize = static_cast<int64_t>(chunk.size());
    for (int64_t sent = 0; sent < total && conn.write(chunk); sent += chunkSize) {
    }
    conn.close();
  });
  auto path = fetch(server, kManifest);
  ASSERT_FALSE(path);
  // The client stops reading at kSize+1 = 600001 bytes, the first count that can no longer match
  // the manifest.
  EXPECT_EQ(path.error().Text, "package length mismatch: received=" + std::to_string(kSize + 1) +
                                   " expected=" + std::to_string(kSize));
  // The count the server reports must stay under 16 MiB, far short of everything it had to send.
  EXPECT_LT(server.waitForEndedConnections(1), total / 4);
  EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
}

TEST_F(fetchPackageTest, ReturnsFileSystemErrorsAsTheyStand) {
  {
    SCOPED_TRACE("no temporary directory");
    // A subdirectory that was never created makes the open fail with ENOENT. The error text names
    // the full path, and the cause is the bare system message.
    std::string missing = dir_ + "/missing";
    ASSERT_EQ(::setenv("TMPDIR", missing.c_str(), 1), 0);
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kBody)));
    auto path = fetch(server, kManifest);
    // TMPDIR is reset before any ASSERT can end the block, so the fixture's directory applies to
    // the rest of the test.
    ASSERT_EQ(::setenv("TMPDIR", dir_.c_str(), 1), 0);
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().Text,
                MatchesRegex("open " + missing + "/zunor-macos-update-[0-9]+\\.pkg: No such file or directory"));
    ASSERT_NE(path.error().Cause, nullptr);
    EXPECT_EQ(path.error().Cause->Text, "No such file or directory");
  }
  {
    SCOPED_TRACE("write fails");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, kBody)));
    // The write that would pass 100000 bytes fails, so received=100000 counts what reached the
    // file rather than what the network delivered.
    auto path = fetchWithFileSizeLimit(server, kManifest, 100000);
    ASSERT_FALSE(path);
    std::string write = "write " + dir_ + "/zunor-macos-update-[0-9]+\\.pkg: File too large";
    EXPECT_THAT(path.error().Text,
                MatchesRegex("package length mismatch: received=100000 expected=" +
                             std::to_string(kSize) + ": " + write));
    ASSERT_NE(path.error().Cause, nullptr);
    EXPECT_THAT(path.error().Cause->Text, MatchesRegex(write));
    EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
  }
}

// The body reaches the file in blocks of 1 MiB, and every 8 MiB the written
// part is handed to the system to write out. A package of nine blocks and a
// part shows whether every byte lands once and in order, and whether the
// count in a failure is of the bytes that reached the file when the transfer
// or a write ends in the middle of a block.
TEST_F(fetchPackageTest, WritesAndCountsEveryByteOfAPackageOfManyBlocks) {
  // 9 MiB + 4321 = 9441505 bytes: nine full 1 MiB blocks followed by a partial tenth.
  constexpr int64_t size = (int64_t{9} << 20) + 4321;
  const std::string body = testing::pseudoRandomBytes(size, 777);
  const releaseManifest manifest = testing::manifestForPackage(body, 12, kPackageUrl);
  const std::string expected = " expected=" + std::to_string(size);
  {
    SCOPED_TRACE("whole body");
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, body)));
    auto path = fetch(server, manifest);
    ASSERT_TRUE(path) << path.error().Text;
    std::ifstream in(*path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_TRUE(content.str() == body);
    std::filesystem::remove(*path);
  }
  {
    SCOPED_TRACE("dropped in the ninth block");
    // 8 MiB + 777 = 8389385 bytes arrive, 777 bytes into the ninth block, which leaves 9441505 -
    // 8389385 = 1052120 bytes remaining.
    constexpr int64_t sent = (int64_t{8} << 20) + 777;
    tlsTestServer server([&](tlsConnection& conn, const std::string&) {
      conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                 body.substr(0, sent));
      conn.close();
    });
    auto path = fetch(server, manifest);
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().Text,
                StartsWith("package length mismatch: received=" + std::to_string(sent) + expected + ": " +
                           kContext + "transfer closed with " + std::to_string(size - sent) +
                           " bytes remaining"));
    EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
  }
  {
    // The limit stops the second block's write part way.
    SCOPED_TRACE("write fails in the second block");
    // The limit is 1.5 MiB = 1572864 bytes, halfway through the second block (bytes 1048576 to
    // 2097151), so received=1572864.
    constexpr rlim_t fileLimit = (rlim_t{3} << 20) / 2;
    tlsTestServer server(replyWith(httpResponseText(200, "OK", {}, body)));
    auto path = fetchWithFileSizeLimit(server, manifest, fileLimit);
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().Text,
                MatchesRegex("package length mismatch: received=" + std::to_string(fileLimit) + expected +
                             ": write " + dir_ + "/zunor-macos-update-[0-9]+\\.pkg: File too large"));
    EXPECT_THAT(filesIn(dir_), ::testing::IsEmpty());
  }
}

TEST(temporaryFileTest, DeletesItselfUnlessKept) {
  testing::scopedTempDir tempDir("zunor-tempfile-test");
  const std::string& dir = tempDir.path();
  std::string kept;
  {
    // dropped is destroyed at the end of this scope without keep(), which must delete its file.
    auto dropped = temporaryFile::create(dir, "a-", ".pkg");
    ASSERT_TRUE(dropped) << dropped.error().Text;
    auto held = temporaryFile::create(dir, "a-", ".pkg");
    ASSERT_TRUE(held) << held.error().Text;
    // Two files created with the same prefix and suffix must get different names.
    EXPECT_NE(dropped->path(), held->path());
    EXPECT_EQ(filesIn(dir).size(), 2u);
    ASSERT_TRUE(held->close());
    // keep() is called after close() succeeds and returns the path. From then on, destroying the
    // object leaves the file in place.
    kept = held->keep();
  }
  // Only the kept file survives the scope; dropped's file and held's object are gone.
  EXPECT_EQ(filesIn(dir), std::set<std::string>{std::filesystem::path(kept).filename()});
}

// A name that is taken, here by another user's file, is never opened: the
// file is not touched in any way (no open, no change), and the next name is
// drawn. Once every name drawn is taken, creation fails.
TEST(temporaryFileTest, ATakenNameIsNeverOpenedAndAnotherIsDrawn) {
  testing::scopedTempDir tempDir("zunor-tempfile-test");
  const std::string& dir = tempDir.path();
  const std::string theirs = dir + "/a-111.pkg";
  testing::writeText(theirs, "their file");
  // Changing a file's owner to another user's id needs privilege, so this test must run with it.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  // The watch reports any open, access, attribute change or write on their file. IN_NONBLOCK makes
  // a read with nothing queued fail with EAGAIN instead of blocking.
  uniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), theirs.c_str(), IN_ALL_EVENTS), 0);

  const uint32_t names[] = {111, 222};
  size_t drawn = 0;
  // The generator alternates 111 and 222. The first draw names their file, so creation has to draw
  // again and takes a-222.
  auto created = temporaryFile::create(dir, "a-", ".pkg", [&] { return names[drawn++ % 2]; });
  ASSERT_TRUE(created) << created.error().Text;
  EXPECT_EQ(created->path(), dir + "/a-222.pkg");
  EXPECT_EQ(drawn, 2u);
  char events[4096];
  // An empty, non-blocking inotify queue means creation never opened, read or altered the taken
  // file.
  EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "their file was opened or changed";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(testing::readText(theirs), "their file");
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  drawn = 0;
  // Every draw returns the taken name, so creation tries exactly kPackageFileAttempts names and
  // then reports the pattern, with "*" in place of the number.
  auto full = temporaryFile::create(dir, "a-", ".pkg", [&] { ++drawn; return uint32_t{111}; });
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text, "create " + dir + "/a-*.pkg: File exists");
  EXPECT_EQ(drawn, static_cast<size_t>(kPackageFileAttempts));
  // The failed creation adds nothing. a-222.pkg is still there because `created` is still alive
  // and has not been dropped.
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"a-111.pkg", "a-222.pkg"}));
}

}  // namespace
}  // namespace zunor
