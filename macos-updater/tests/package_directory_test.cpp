// The package's directory: which temporary directories a run accepts for
// its package, and which leftovers of earlier runs it deletes there.
#include "package_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "test_files.hpp"

namespace zunor {
namespace {

using testing::filesIn;
using testing::scopedTempDir;
using testing::writeText;

// The uid the expected error texts call nobody; files and directories chowned to it stand for
// another user's.
constexpr uid_t kNobody = 65534;

// mkdir's mode is cut by the umask, so chmod sets 01777 or 0775 exactly afterwards; chown to uid 0
// or 65534 succeeds only when the test runs as root.
void makeDir(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// The full refusal text; why names the first directory on the way up from dir that failed, not
// always dir itself.
std::string unsafe(const std::string& dir, const std::string& why) {
  return "temporary directory " + dir + " is unsafe for the package: " + why +
         "; it and every directory above it must be owned by root and writable by no one else, "
         "or sticky";
}

TEST(PackageDirectory, AcceptsOnlyDirectoriesRootAloneCanChange) {
  scopedTempDir temp("zunor-package-dir");
  const std::string& base = temp.path();
  // The test's own directory (under /tmp) must pass for the rest to mean
  // anything.
  ASSERT_EQ(privatePackageDirectory(base), base);
  // own and sticky pass; group fails on its mode and theirs on its owner. theirs/inner is root's
  // but fails because a directory above it is nobody's.
  makeDir(base + "/own", 0755);
  makeDir(base + "/sticky", 01777);
  makeDir(base + "/group", 0775);
  makeDir(base + "/theirs", 0755, kNobody);
  makeDir(base + "/theirs/inner", 0700);
  // Both links point at root's own directory; the second sits inside nobody's directory, yet only
  // its resolved target is judged.
  ASSERT_EQ(::symlink((base + "/own").c_str(), (base + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/own").c_str(), (base + "/theirs/link").c_str()), 0);
  writeText(base + "/file", "");

  // One directory to judge, with either the path it resolves to or, when resolved is empty, the
  // exact refusal text.
  struct testCase {
    std::string name;
    std::string dir;
    std::string resolved;  // empty: refused with error
    std::string error;
  };
  const testCase cases[] = {
      {"root's own directory", base + "/own", base + "/own", ""},
      {"a sticky directory anyone can write", base + "/sticky", base + "/sticky", ""},
      {"a trailing slash", base + "/own/", base + "/own", ""},
      // The run goes on with the resolved path, so a link that someone else
      // could change later is not used again.
      {"a link to root's directory", base + "/link", base + "/own", ""},
      {"a link in another user's directory to root's", base + "/theirs/link", base + "/own", ""},
      {"another user's directory", base + "/theirs", "",
       unsafe(base + "/theirs", base + "/theirs is owned by nobody (uid 65534), not root")},
      {"root's directory inside another user's", base + "/theirs/inner", "",
       unsafe(base + "/theirs/inner", base + "/theirs is owned by nobody (uid 65534), not root")},
      {"a directory its group can write", base + "/group", "",
       unsafe(base + "/group",
              base + "/group is writable by others than root and not sticky (mode 0775)")},
      {"a regular file", base + "/file", "",
       unsafe(base + "/file", base + "/file is not a directory")},
      {"a missing directory", base + "/missing", "",
       "realpath " + base + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = privatePackageDirectory(c.dir);
    if (c.resolved.empty()) {
      // On a wrong success the accepted path is printed.
      ASSERT_FALSE(dir) << *dir;
      EXPECT_EQ(dir.error().Text, c.error);
    } else {
      ASSERT_TRUE(dir) << dir.error().Text;
      EXPECT_EQ(*dir, c.resolved);
    }
  }
}

TEST(PackageDirectory, DeletesOnlyRootsPackageFilesInTheDirectoryItself) {
  scopedTempDir temp("zunor-leftovers");
  const std::string& dir = temp.path();
  const std::string target = dir + "/target";
  writeText(target, "root's file a link names");
  makeDir(dir + "/packages", 0755);
  const std::string packages = dir + "/packages/";
  // Of these names, only "-1234" and "-0" are root-owned regular files named zunor-macos-update-,
  // then one or more digits, then .pkg; an empty or non-digit number, a .part suffix or another
  // prefix is kept.
  for (const char* name : {"zunor-macos-update-1234.pkg", "zunor-macos-update-0.pkg",
                           "zunor-macos-update-.pkg", "zunor-macos-update-12a.pkg",
                           "zunor-macos-update-99.pkg.part", "other.pkg",
                           "zunor-macos-update-77.pkg"}) {
    writeText(packages + name, "x");
  }
  // A read-only mode does not save root's leftover: "-0.pkg" is still deleted, since removal
  // depends on the directory's permissions, not the file's.
  ASSERT_EQ(::chmod((packages + "zunor-macos-update-0.pkg").c_str(), 0444), 0);
  // Another user's file of that name, a link and a directory of that name.
  ASSERT_EQ(::chown((packages + "zunor-macos-update-77.pkg").c_str(), kNobody, kNobody), 0);
  // A link of a matching name is kept, and its target (checked below) is not touched.
  ASSERT_EQ(::symlink(target.c_str(), (packages + "zunor-macos-update-5.pkg").c_str()), 0);
  // A matching directory is kept, and the matching file inside it shows that the directory's
  // contents are not searched.
  makeDir(packages + "zunor-macos-update-7.pkg", 0755);
  writeText(packages + "zunor-macos-update-7.pkg/zunor-macos-update-8.pkg", "x");

  auto removed = removeLeftoverPackages(dir + "/packages");
  ASSERT_TRUE(removed) << removed.error().Text;
  // Only the two root-owned numbered packages are gone; every other name, including nobody's
  // "-77.pkg", remains.
  EXPECT_EQ(filesIn(dir + "/packages"),
            (std::set<std::string>{"zunor-macos-update-.pkg", "zunor-macos-update-12a.pkg",
                                   "zunor-macos-update-99.pkg.part", "other.pkg",
                                   "zunor-macos-update-77.pkg", "zunor-macos-update-5.pkg",
                                   "zunor-macos-update-7.pkg"}));
  EXPECT_EQ(filesIn(packages + "zunor-macos-update-7.pkg"),
            std::set<std::string>{"zunor-macos-update-8.pkg"});
  EXPECT_EQ(testing::readText(target), "root's file a link names");

  // A directory that cannot be opened is an error, with the open call and the path in its text.
  auto missing = removeLeftoverPackages(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text, "open " + dir + "/missing: No such file or directory");
}

}  // namespace
}  // namespace zunor
