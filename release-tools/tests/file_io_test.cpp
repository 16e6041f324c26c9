#include "file_io.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "test_files.hpp"

namespace zunor::release {
namespace {

using testing::filesIn;
using testing::modeOf;
using testing::readText;
using testing::scopedTempDir;
using testing::writeText;

// Sets the file-creation mask for one test and puts the old one back.
class scopedUmask {
 public:
  explicit scopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~scopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNothingElse) {
  scopedTempDir dir;
  scopedUmask mask(077);
  const std::string path = dir / "macos-update.json";
  writeText(path, "old");
  ASSERT_TRUE(writeFileAtomically(path, "new manifest\n", 0644));
  EXPECT_EQ(readText(path), "new manifest\n");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"macos-update.json"});
}

TEST(WriteFileAtomically, FailsWithoutTouchingTheTarget) {
  scopedTempDir dir;
  const std::string missingDir = dir / "missing";
  auto written = writeFileAtomically(missingDir + "/m.json", "x", 0644);
  ASSERT_FALSE(written);
  // The folder is opened before anything is written into it.
  EXPECT_EQ(written.error().Text, "open " + missingDir + ": No such file or directory");
  // A directory in the way of the rename: the temporary file goes again.
  ::mkdir((dir / "m.json").c_str(), 0755);
  written = writeFileAtomically(dir / "m.json", "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Text.starts_with("rename " + dir.path() + "/.m.json.tmp-"));
  EXPECT_TRUE(written.error().Text.ends_with(" to " + (dir / "m.json") + ": Is a directory"));
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"m.json"});
}

TEST(CreateExclusive, GivesTheExactModeAndNeverOpensAnExistingFile) {
  scopedTempDir dir;
  scopedUmask mask(0277);
  const std::string path = dir / "release-key.pem";
  {
    auto fd = createExclusive(path, 0600);
    ASSERT_TRUE(fd) << fd.error().Text;
  }
  EXPECT_EQ(modeOf(path), 0600u);
  auto again = createExclusive(path, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text, "create " + path + ": File exists");
  ASSERT_EQ(::symlink("nowhere", (dir / "link").c_str()), 0);
  auto link = createExclusive(dir / "link", 0600);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text, "create " + (dir / "link") + ": File exists");
}

TEST(DigestFile, CountsAndHashesUpToTheLimit) {
  scopedTempDir dir;
  writeText(dir / "abc", "abc");
  const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string kAb = "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603";
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto whole = digestFile(dir / "abc", 100, [&](int64_t done, int64_t total) {
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Length, 3);
  EXPECT_EQ(whole->SHA256, kAbc);
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{3, 3}}));
  auto limited = digestFile(dir / "abc", 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Length, 2);
  EXPECT_EQ(limited->SHA256, kAb);
  auto directory = digestFile(dir.path(), 100);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text, dir.path() + " is not a regular file");
}

// A package that is written to while it is hashed gives a digest of
// neither version: the read must fail.
TEST(DigestFile, RefusesAFileThatChangesWhileItIsRead) {
  scopedTempDir dir;
  const std::string path = dir / "package.pkg";
  struct changeCase {
    const char* name;
    std::function<void()> change;
  };
  const changeCase cases[] = {
      {"rewritten in place", [&] { std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << "X"; }},
      {"grown", [&] { std::ofstream(path, std::ios::app | std::ios::binary) << "more"; }},
      {"cut short", [&] { ASSERT_EQ(::truncate(path.c_str(), 1), 0); }},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(path, std::string(3000, 'a'));
    // An old time stamp, so that the change shows even within one clock tick.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    bool changed = false;
    auto digest = digestFile(path, 100000, [&](int64_t, int64_t) {
      if (!changed) c.change();
      changed = true;
    });
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().Text, path + " changed while it was read");
  }
}

TEST(OpenRegularFile, NeverWaitsOnAFifoOrReadsADevice) {
  scopedTempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct typeCase {
    const char* name;
    std::string path;
    std::string error;
  };
  const typeCase cases[] = {
      {"a FIFO without a writer", dir / "fifo", (dir / "fifo") + " is not a regular file"},
      {"a device", "/dev/zero", "package /dev/zero is not a regular file"},
      {"a folder", dir.path(), "package " + dir.path() + " is not a regular file"},
  };
  for (const typeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = openRegularFile(c.path, c.path == dir / "fifo" ? "" : "package ");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().Text, c.error);
  }
}

}  // namespace
}  // namespace zunor::release
