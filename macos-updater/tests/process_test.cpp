#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "test_files.hpp"

namespace zunor {
namespace {

class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string read(const std::string& name) const { return testing::readText(dir_ + "/" + name); }
  testing::scopedTempDir tempDir_{"zunor-process"};
  std::string dir_ = tempDir_.path();
};

struct outcomeCase {
  const char* name;
  std::string body;
  bool succeeded;
  std::string description;
};

TEST_F(ChildProcess, ReportsHowTheChildEnded) {
  const outcomeCase cases[] = {
      {"exit 0", "exit 0", true, "exit status 0"},
      {"exit 1", "exit 1", false, "exit status 1"},
      {"exit 255", "exit 255", false, "exit status 255"},
      {"killed", "kill -KILL $$", false, "signal: killed"},
      {"terminated", "kill -TERM $$", false, "signal: terminated"},
  };
  for (const outcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = runChild(script("child", c.body), {}, childOutput::discard);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().Text;
    EXPECT_EQ(outcome->succeeded(), c.succeeded);
    EXPECT_EQ(outcome->describe(), c.description);
  }
}

TEST_F(ChildProcess, StartsDirectlyWithExactArgumentsAndNullInput) {
  // The arguments reach the child as they are, with no shell in between, and
  // its input is the null device rather than ours.
  std::string child = script("child", "printf '%s|' \"$@\" > \"" + dir_ + "/argv\"\n"
                                      "if read line; then echo data; else echo eof; fi > \"" + dir_ + "/stdin\"");
  auto outcome = runChild(child, {"-pkg", "a b;$(touch x)", "", "*"}, childOutput::inherit);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(read("argv"), "-pkg|a b;$(touch x)||*|");
  EXPECT_EQ(read("stdin"), "eof\n");
}

// A signal blocked in the updater when it starts a child is not blocked in
// the child: the child's blocked set, as the kernel reports it, is empty.
TEST_F(ChildProcess, StartsWithNoSignalBlocked) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  // bash, not sh: dash clears the mask it was started with. exec: the mask
  // read is the one the child was started with.
  const std::string child = dir_ + "/child";
  std::ofstream(child) << "#!/bin/bash\nexec grep '^SigBlk:' /proc/self/status > \"" << dir_
                       << "/mask\"\n";
  ::chmod(child.c_str(), 0755);
  auto outcome = runChild(child, {}, childOutput::discard);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Text;
  EXPECT_TRUE(outcome->succeeded()) << outcome->describe();
  EXPECT_EQ(read("mask"), "SigBlk:\t0000000000000000\n");
}

TEST_F(ChildProcess, FailsToStartMissingOrNonExecutableProgram) {
  auto missing = runChild(dir_ + "/missing", {}, childOutput::discard);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text, "fork/exec " + dir_ + "/missing: No such file or directory");
  ASSERT_NE(missing.error().Cause, nullptr);

  auto plain = runChild(script("plain", "exit 0", 0644), {}, childOutput::discard);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text, "fork/exec " + dir_ + "/plain: Permission denied");
}

TEST_F(ChildProcess, KillsAChildStillRunningAtTheDeadline) {
  // The child would sleep for a minute; a deadline half a second away ends it.
  std::string child = script("child", "echo $$ > \"" + dir_ + "/pid\"\nexec sleep 60");
  runDeadline deadline = runDeadline::after(std::chrono::milliseconds(500));
  auto outcome = runChild(child, {}, childOutput::discard, &deadline);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_TRUE(outcome->KilledAtDeadline);
  EXPECT_EQ(outcome->describe(), "signal: killed (the run deadline passed)");
  // The child is gone (reaped), not left behind.
  pid_t pid = std::stoi(read("pid"));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ChildProcess, ChildEndingBeforeTheDeadlineIsNotKilled) {
  runDeadline deadline = runDeadline::after(std::chrono::seconds(30));
  auto outcome = runChild(script("child", "exit 3"), {}, childOutput::discard, &deadline);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->KilledAtDeadline);
  EXPECT_EQ(outcome->describe(), "exit status 3");
}

TEST_F(ChildProcess, DeadlineAlreadyPassedStartsNothing) {
  runDeadline passed = runDeadline::after(std::chrono::seconds(-1));
  auto outcome = runChild(script("child", "touch \"" + dir_ + "/ran\""), {}, childOutput::discard, &passed);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(::access((dir_ + "/ran").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zunor
