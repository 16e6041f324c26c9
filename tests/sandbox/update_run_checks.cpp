// The update run's checks that are assertions of the test framework, apart
// from update_run.cpp so that the benchmark, which shares the rest, does
// not link the test framework.
#include <gtest/gtest.h>

#include <regex>

#include "update_run.hpp"

namespace zunor::testing {

void expectCleanExit(sandbox& box, const runResult& r, bool lockTaken) {
  EXPECT_EQ(leftoverPackages(box.tmpDir()), std::vector<std::string>{});
  const sandboxFile* lock = r.file(kLockFile);
  if (!lockTaken) {
    EXPECT_EQ(lock, nullptr);
    return;
  }
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->Mode, 0600u);
  EXPECT_EQ(lock->Uid, 0u);
  EXPECT_EQ(lock->Content, "");
}

void expectInstalled(sandbox& box, const runResult& r, const std::string& package) {
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(releaseHost::accessLog(r), kBothRequests);
  ASSERT_NE(r.file(kBuildRecord), nullptr);
  EXPECT_EQ(r.file(kBuildRecord)->Content, "12\n");
  const sandboxFile* calls = r.file(kInstallerCalls);
  ASSERT_NE(calls, nullptr);
  EXPECT_TRUE(
      std::regex_match(calls->Content, std::regex(installerCallPattern("/tmp", package))))
      << calls->Content;
  expectCleanExit(box, r, true);
}

void expectRefused(sandbox& box, const runResult& r, const std::string& err,
                   const std::vector<std::string>& requests) {
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, err);
  EXPECT_EQ(releaseHost::accessLog(r), requests);
  EXPECT_EQ(r.file(kInstallerCalls), nullptr);
  EXPECT_EQ(leftoverPackages(box.tmpDir()), std::vector<std::string>{});
}

}  // namespace zunor::testing
