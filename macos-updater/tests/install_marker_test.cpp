// The mark of an installer run in flight: its folder, its text and its
// end, and the start time it names, as ps counts a process's age.
#include "install_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

#include "start_time.hpp"
#include "test_files.hpp"

namespace zunor {
namespace {

using testing::readText;

struct pipeCloser {
  void operator()(std::FILE* f) const { (void)::pclose(f); }
};

// This process's age as procps's ps prints it, [[dd-]hh:]mm:ss, in seconds.
long psElapsedSeconds() {
  const std::string command = "ps -o etime= -p " + std::to_string(::getpid());
  std::unique_ptr<std::FILE, pipeCloser> ps(::popen(command.c_str(), "r"));
  if (!ps) return -1;
  char line[64] = {};
  if (std::fgets(line, sizeof line, ps.get()) == nullptr) return -1;
  long days = 0;
  long hours = 0;
  long minutes = 0;
  long seconds = 0;
  if (std::sscanf(line, " %ld-%ld:%ld:%ld", &days, &hours, &minutes, &seconds) == 4) {
  } else if (std::sscanf(line, " %ld:%ld:%ld", &hours, &minutes, &seconds) == 3) {
    days = 0;
  } else if (std::sscanf(line, " %ld:%ld", &minutes, &seconds) == 2) {
    days = hours = 0;
  } else {
    return -1;
  }
  return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

// The package scripts judge a marker by now less the age ps gives, so the
// start time must agree with it to the second they allow for.
TEST(StartTime, AgreesWithTheAgePsGives) {
  auto started = ownStartTime();
  ASSERT_TRUE(started.has_value()) << started.error().Text;
  const long now = static_cast<long>(std::time(nullptr));
  const long elapsed = psElapsedSeconds();
  ASSERT_GE(elapsed, 0);
  EXPECT_LE(std::labs(now - elapsed - *started), 2) << "now " << now << ", ps age " << elapsed;
}

class InstallMarker : public ::testing::Test {
 protected:
  std::string folder() const { return dir_ + "/run"; }
  std::string marker() const { return folder() + "/installer-run"; }
  std::string expected(const std::string& package) const {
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
    (void)std::system(("rm -rf '" + folder() + "' '" + dir_ + "/elsewhere'").c_str());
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
