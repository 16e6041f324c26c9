/*
 * Tests ownedPath, which deletes the file it names when it goes out of scope. keep() hands the
 * path back and leaves the file in place, and remove() deletes it at once. A move passes the file
 * on, so only the last owner deletes it, and an owner that is assigned to deletes the file it held
 * before.
 */
#include "owned_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_files.hpp"

namespace zunor {
namespace {

using testing::filesIn;
using testing::scopedTempDir;
using testing::writeText;

TEST(OwnedPath, DeletesTheFileUnlessKept) {
  scopedTempDir dir;
  writeText(dir / "dropped", "a");
  writeText(dir / "kept", "b");
  writeText(dir / "removed", "c");
  {
    ownedPath dropped(dir / "dropped");
    ownedPath kept(dir / "kept");
    EXPECT_EQ(kept.keep(), dir / "kept");
    // After keep() the owner holds an empty path, so its destructor has nothing to delete.
    EXPECT_EQ(kept.path(), "");
    ownedPath removed(dir / "removed");
    removed.remove();
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"dropped", "kept"}));
  }
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"kept"});
}

TEST(OwnedPath, MovesOwnershipAndAnAssignedOwnerDeletesItsOldFile) {
  scopedTempDir dir;
  writeText(dir / "first", "a");
  writeText(dir / "second", "b");
  {
    ownedPath first(dir / "first");
    ownedPath moved(std::move(first));
    EXPECT_EQ(moved.path(), dir / "first");
    ownedPath second(dir / "second");
    second = std::move(moved);
    // The assignment deletes "second" at once, not at the end of the scope; the moved-from first
    // and moved are left owning nothing.
    EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"first"});
    EXPECT_EQ(second.path(), dir / "first");
  }
  // Only second, which now owns "first", deletes anything here; the two moved-from owners delete
  // nothing.
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{});
}

}  // namespace
}  // namespace zunor
