#include "write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <string>

#include "test_files.hpp"
#include "unique_fd.hpp"

namespace zunor {
namespace {

// Far more than any pipe holds.
constexpr size_t kPipeFlood = size_t{16} * 1024 * 1024;

TEST(WriteAll, WritesEveryByte) {
  testing::scopedTempDir dir;
  const std::string path = dir / "out";
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string body = testing::pseudoRandomBytes(size_t{3} * 1024 * 1024 + 7, 1);
  int64_t written = 5;
  ASSERT_TRUE(writeAll(fd.get(), body, path, written));
  EXPECT_EQ(written, 5 + static_cast<int64_t>(body.size()));
  EXPECT_EQ(testing::readText(path), body);
}

// A pipe that nobody reads takes what fits and then refuses: the count is
// what went in, and the error names the file and the system's reason.
TEST(WriteAll, CountsWhatWasWrittenBeforeAFailure) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  uniqueFd readEnd(ends[0]);
  uniqueFd writeEnd(ends[1]);
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string body(kPipeFlood, 'x');
  int64_t written = 0;
  auto full = writeAll(writeEnd.get(), body, "the pipe", written);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text, "write the pipe: Resource temporarily unavailable");
  int64_t inPipe = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) inPipe += n;
  EXPECT_GT(written, 0);
  EXPECT_EQ(written, inPipe);

  // Without a reader the write fails at once (SIGPIPE ignored meanwhile).
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  readEnd.reset();
  auto closed = writeAll(writeEnd.get(), "x", "the pipe");
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text, "write the pipe: Broken pipe");
}

volatile sig_atomic_t gAlarms = 0;
extern "C" void noteAlarm(int /*signal*/) { gAlarms = gAlarms + 1; }

// A write blocked on a full pipe and interrupted by a caught signal ends
// there when interruptionEnds says so, as a terminal prompt does.
TEST(WriteAll, AnInterruptionEndsTheWritingWhenAskedTo) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  uniqueFd readEnd(ends[0]);
  uniqueFd writeEnd(ends[1]);
  struct sigaction catcher {};
  struct sigaction saved {};
  catcher.sa_handler = noteAlarm;  // no SA_RESTART: the write returns EINTR
  sigemptyset(&catcher.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &catcher, &saved), 0);
  gAlarms = 0;
  itimerval every{{0, 200000}, {0, 200000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  int64_t written = 0;
  auto ended = writeAll(writeEnd.get(), std::string(kPipeFlood, 'x'), "the pipe", written,
                        [] { return gAlarms != 0; });
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  EXPECT_TRUE(ended);
  EXPECT_GE(gAlarms, 1);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int64_t>(kPipeFlood));
}

}  // namespace
}  // namespace zunor
