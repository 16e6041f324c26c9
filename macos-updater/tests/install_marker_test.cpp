// The mark of an installer run in flight: its folder, its text and its
// end, and the start time it names, as ps counts a process's age.
#include "install_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "process.hpp"
#include "start_time.hpp"
#include "test_files.hpp"

namespace zunor {
namespace {

using testing::readText;

// This process's age as procps's ps prints it, [[dd-]hh:]mm:ss, in
// seconds, or -1 when ps gave no such text.
long psElapsedSeconds(const std::string& dir) {
  const std::string out = dir + "/ps-etime";
  auto ps = runChild("/bin/sh", {"-c", "ps -o etime= -p " + std::to_string(::getpid()) + " > " + out},
                     childOutput::discard);
  if (!ps || !ps->succeeded()) return -1;
  std::string text = readText(out);
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  auto number = [](std::string_view digits) {
    long value = -1;
    auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && at == digits.data() + digits.size() ? value : -1;
  };
  long days = 0;
  if (size_t dash = text.find('-'); dash != std::string::npos) {
    days = number(std::string_view(text).substr(0, dash));
    text.erase(0, dash + 1);
  }
  long seconds = 0;
  int fields = 0;
  for (std::string_view rest = text;; ++fields) {
    size_t colon = rest.find(':');
    long value = number(rest.substr(0, colon));
    if (value < 0) return -1;
    seconds = seconds * 60 + value;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (days < 0 || fields < 1 || fields > 2) return -1;
  return days * 86400 + seconds;
}

// The package scripts judge a marker by now less the age ps gives, so the
// start time must agree with it to the second they allow for.
TEST(StartTime, AgreesWithTheAgePsGives) {
  auto started = ownStartTime();
  ASSERT_TRUE(started.has_value()) << started.error().Text;
  const long now = static_cast<long>(std::time(nullptr));
  testing::scopedTempDir dir("zunor-ps");
  const long elapsed = psElapsedSeconds(dir.path());
  ASSERT_GE(elapsed, 0);
  EXPECT_LE(std::labs(now - elapsed - *started), 2) << "now " << now << ", ps age " << elapsed;
}

class InstallMarker : public ::testing::Test {
 protected:
  std::string folder() const { return dir_ + "/run"; }
  std::string marker() const { return folder() + "/installer-run"; }
  static std::string expected(const std::string& package) {
    auto started = ownStartTime();
    EXPECT_TRUE(started.has_value());
    return "pid=" + std::to_string(::getpid()) + "\nstarted=" + std::to_string(started.value_or(-1)) +
           "\npackage=" + package + "\n";
  }

  testing::scopedTempDir tempDir_{"zunor-marker"};
  std::string dir_ = tempDir_.path();
};

// The folder is made when missing, root's alone; the marker names the
// process, its start and the package, replaces what a killed run left, and
// goes with its owner while the folder stays.
TEST_F(InstallMarker, NamesTheRunAndGoesWithIt) {
  const std::string package = "/private/tmp/zunor-macos-update-1234.pkg";
  {
    auto held = markInstallerRun(folder(), package);
    ASSERT_TRUE(held.has_value()) << held.error().Text;
    EXPECT_EQ(held->path(), marker());
    EXPECT_EQ(testing::modeOf(folder()), 0700u);
    EXPECT_EQ(readText(marker()), expected(package));
    EXPECT_EQ(testing::modeOf(marker()), 0600u);
  }
  EXPECT_EQ(testing::filesIn(folder()), std::set<std::string>{});

  // What a killed run left: its marker, and half of the next one.
  testing::writeText(marker(), "pid=1\nstarted=1\npackage=" + package + "\n");
  testing::writeText(marker() + ".new", "pid=");
  {
    auto held = markInstallerRun(folder(), package);
    ASSERT_TRUE(held.has_value()) << held.error().Text;
    EXPECT_EQ(readText(marker()), expected(package));
    EXPECT_EQ(testing::filesIn(folder()), std::set<std::string>{"installer-run"});
  }
  EXPECT_EQ(testing::filesIn(folder()), std::set<std::string>{});
}

// A folder someone else could enter or change, or that is not a folder, is
// refused before anything is written in it.
TEST_F(InstallMarker, RefusesAFolderThatIsNotRootsAlone) {
  const std::string wanted = "; it must be owned by root with no permission for anyone else";
  struct testCase {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  const testCase cases[] = {
      {"readable by all", [&] { ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0); },
       "install marker folder " + folder() + " refused: owned by root (uid 0), mode 0755" + wanted},
      {"another user's",
       [&] {
         ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
         ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
       },
       "install marker folder " + folder() + " refused: owned by nobody (uid 65534), mode 0700" + wanted},
      {"a file", [&] { testing::writeText(folder(), ""); },
       "install marker folder " + folder() + " refused: not a directory"},
      {"a symbolic link to a folder of root's",
       [&] {
         ASSERT_EQ(::mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("elsewhere", folder().c_str()), 0);
       },
       "install marker folder " + folder() + " refused: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(dir_ + "/elsewhere");
    c.make();
    auto held = markInstallerRun(folder(), "/tmp/zunor-macos-update-1.pkg");
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().Text, c.want);
    EXPECT_NE(::access(marker().c_str(), F_OK), 0);
  }
}

TEST_F(InstallMarker, RefusesAPackagePathWithALineBreak) {
  auto held = markInstallerRun(folder(), "/tmp/a\npid=1.pkg");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Text,
            "package path /tmp/a\npid=1.pkg holds a line break, which the install marker cannot name");
  EXPECT_NE(::access(folder().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace zunor
