/*
 * Tests parseBuildRecord, which turns a record's text into a build number, and readBuildRecord,
 * which reads that text from a path. The table holds parsing to one decimal number with an
 * optional plus sign, surrounded by ASCII or complete UTF-8 Unicode white space. It expects 0 for
 * every refused text, so 0 is both a valid record and the failure value. The fixture tests show
 * that any path the reader cannot or should not read gives 0, and that a symbolic link to a
 * regular file is followed; each test gets its own temporary directory.
 */
#include "build_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_files.hpp"

namespace zunor {
namespace {

// content is a std::string so that rows can carry an embedded NUL; build is the value expected,
// which is 0 for every refusal.
struct recordCase {
  const char* name;
  std::string content;
  int64_t build;
};

TEST(BuildRecord, ParsesOnlyOneTrimmedDecimalNumber) {
  // Overflow is refused, not clamped: one past INT64_MAX gives 0. Any minus sign is refused, even
  // on -0, while a plus sign is taken.
  const recordCase cases[] = {
      {"spaces and newline", "  42  \n", 42},
      {"plus sign", "+7", 7},
      {"leading zeros", "0007", 7},
      {"zero", "0\n", 0},
      {"all ASCII white space", "\t\n\v\f\r 5\r\n\t", 5},
      {"CRLF ending", "12\r\n", 12},
      {"int64 max", "9223372036854775807", INT64_MAX},
      {"int64 max plus one", "9223372036854775808", 0},
      {"far beyond range", "99999999999999999999999", 0},
      {"int64 min", "-9223372036854775808", 0},
      {"negative", "-5", 0},
      {"minus zero", "-0", 0},
      {"empty", "", 0},
      {"white space only", " \n\t", 0},
      {"sign only", "+", 0},
      {"two signs", "+-3", 0},
      {"two numbers", "1 2", 0},
      {"hex", "0x10", 0},
      {"exponent", "1e3", 0},
      {"digit separator", "1_000", 0},
      {"fraction", "7.0", 0},
      {"inner newline", "4\n2", 0},
      {"NUL after number", std::string("42\0", 3), 0},
      {"space between sign and digits", "+ 7", 0},
      {"non-ASCII digits", "\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE
      // Unicode white space, as UTF-8.
      {"U+0085 next line", "\xC2\x85" "9" "\xC2\x85", 9},
      {"U+00A0 no-break space", "\xC2\xA0" "9" "\xC2\xA0", 9},
      {"U+1680 ogham space", "\xE1\x9A\x80" "9", 9},
      {"U+2000 en quad", "9\xE2\x80\x80", 9},
      {"U+200A hair space", "\xE2\x80\x8A" "9", 9},
      {"U+2028 line separator", "9\xE2\x80\xA8", 9},
      {"U+2029 paragraph separator", "\xE2\x80\xA9" "9", 9},
      {"U+202F narrow no-break space", "9\xE2\x80\xAF", 9},
      {"U+205F medium mathematical space", "\xE2\x81\x9F" "9", 9},
      {"U+3000 ideographic space", "\xE3\x80\x80" "9\xE3\x80\x80", 9},
      {"mixed Unicode and ASCII spaces", " \xE3\x80\x80\n\xC2\xA0" "31\xE2\x80\xA8 \n", 31},
      // Not white space.
      {"U+200B zero width space", "\xE2\x80\x8B" "9", 0},
      {"U+FEFF byte order mark", "\xEF\xBB\xBF" "9", 0},
      {"lone byte 0x85", "\x85" "9", 0},
      {"lone byte 0xA0", "9\xA0", 0},
      {"U+2000 cut short", "9\xE2\x80", 0},
  };
  for (const recordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseBuildRecord(c.content), c.build);
  }
}

class BuildRecordFile : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so dir_ is already set. If it were empty, paths like dir_
  // + "/agent-build" would point at the root directory.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // tempDir_ must stay declared before dir_: members initialize in declaration order, and dir_
  // copies tempDir_'s path.
  testing::scopedTempDir tempDir_{"zunor-build-record"};
  std::string dir_ = tempDir_.path();
};

TEST_F(BuildRecordFile, ReadsTheWholeFile) {
  std::string path = dir_ + "/agent-build";
  // A record larger than one read still parses as one number.
  std::ofstream(path) << std::string(10000, ' ') << "123456" << std::string(10000, '\n');
  EXPECT_EQ(readBuildRecord(path), 123456);
}

TEST_F(BuildRecordFile, EveryUnreadableRecordIsZero) {
  EXPECT_EQ(readBuildRecord(dir_ + "/missing"), 0);
  // The directory itself, then a link whose target does not exist: each reads as 0, not as an
  // error.
  EXPECT_EQ(readBuildRecord(dir_), 0);  // a directory
  std::string link = dir_ + "/dangling";
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(readBuildRecord(link), 0);
  // Neither a FIFO nor an endless device may hold up the run.
  std::string fifo = dir_ + "/fifo";
  // With no writer, a plain blocking open of a FIFO for reading waits forever, so this row hangs
  // instead of failing if the reader opens it that way.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readBuildRecord(fifo), 0);
  EXPECT_EQ(readBuildRecord("/dev/zero"), 0);
}

TEST_F(BuildRecordFile, FollowsALinkToARegularRecord) {
  std::ofstream(dir_ + "/real") << "77\n";
  std::string link = dir_ + "/agent-build";
  // Unlike the dangling link above, this link resolves, which shows that the earlier 0 came from
  // the missing target and not from the link itself.
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), link.c_str()), 0);
  EXPECT_EQ(readBuildRecord(link), 77);
}

}  // namespace
}  // namespace zunor
