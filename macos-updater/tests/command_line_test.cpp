/*
 * Tests the command-line parser and checks the shipped launchd job against it. The table shows
 * that a command is chosen only by exactly one argument after the program name, spelled exactly as
 * one of the known words; anything else gives no command. The launchd test reads the property list
 * from the packaging directory with libplist and checks its label, user, arguments, schedule and
 * log paths. It then runs the job's ProgramArguments through parseCommandLine, so the job and the
 * parser are held to the same words.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zunor {
namespace {

TEST(ParseCommandLine, TakesExactlyOneKnownWord) {
  struct testCase {
    const char* name;
    std::vector<const char*> argv;
    std::optional<command> want;
  };
  const testCase cases[] = {
      {"check update", {"zunor-macos-updater", "--check-update"}, command::checkUpdate},
      {"status", {"zunor-macos-updater", "--status"}, command::status},
      {"no word", {"zunor-macos-updater"}, std::nullopt},
      {"two words", {"zunor-macos-updater", "--status", "--check-update"}, std::nullopt},
      {"a known word twice", {"zunor-macos-updater", "--status", "--status"}, std::nullopt},
      {"unknown word", {"zunor-macos-updater", "--update"}, std::nullopt},
      {"single dash", {"zunor-macos-updater", "-check-update"}, std::nullopt},
      {"trailing space", {"zunor-macos-updater", "--status "}, std::nullopt},
      {"upper case", {"zunor-macos-updater", "--STATUS"}, std::nullopt},
      {"empty word", {"zunor-macos-updater", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy gains a terminating null, as main's argv has, while argc stays the count of real
    // words, so the null is never read as an argument.
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    EXPECT_EQ(parseCommandLine(static_cast<int>(c.argv.size()), argv.data()), c.want);
  }
}

// Frees the whole tree under the root when the owning unique_ptr goes, including when an ASSERT
// returns early.
struct plistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using plistPtr = std::unique_ptr<void, plistDeleter>;

std::string stringOf(plist_t node) {
  // A missing or non-string node yields marker text, so a wrong item shows as a readable EXPECT_EQ
  // mismatch instead of a null dereference.
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
    return "(not a string)";
  }
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text != nullptr ? text : "";
  std::free(text);  // libplist 2.2 hands out malloc memory
  return out;
}

// The launchd job the package installs: it runs the installed program with
// exactly the arguments of the update command, as root, at a steady
// interval, with both output streams in one log under /Library/Logs.
TEST(LaunchDaemon, RunsTheInstalledUpdateCommand) {
  const std::string path = std::string(ZUNOR_PACKAGING_DIR) + "/io.velmora.zunor.updater.plist";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t rootNode = nullptr;
  // rootNode starts null, so a text that does not parse is left for the assertion below to report
  // along with the path.
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &rootNode);
  plistPtr root(rootNode);
  ASSERT_NE(root, nullptr) << "not a property list: " << path;
  ASSERT_EQ(plist_get_node_type(root.get()), PLIST_DICT);

  EXPECT_EQ(stringOf(plist_dict_get_item(root.get(), "Label")), "io.velmora.zunor.updater");
  EXPECT_EQ(stringOf(plist_dict_get_item(root.get(), "UserName")), "root");

  plist_t arguments = plist_dict_get_item(root.get(), "ProgramArguments");
  ASSERT_NE(arguments, nullptr);
  ASSERT_EQ(plist_get_node_type(arguments), PLIST_ARRAY);
  std::vector<std::string> words;
  words.reserve(plist_array_get_size(arguments));
  for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
    words.push_back(stringOf(plist_array_get_item(arguments, i)));
  }
  // Just the program path and one word: a second word would make parseCommandLine refuse, as the
  // two-word rows above show.
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "/Library/Application Support/Zunor/zunor-macos-updater");
  // No Program key: launchd then runs the first argument, as main sees it.
  EXPECT_EQ(plist_dict_get_item(root.get(), "Program"), nullptr);
  std::vector<const char*> argv;
  argv.reserve(words.size() + 1);
  for (const auto& w : words) {
    argv.push_back(w.c_str());
  }
  argv.push_back(nullptr);
  // argc here is words.size(), the count main receives, so the job's exact arguments must select
  // checkUpdate.
  EXPECT_EQ(parseCommandLine(static_cast<int>(words.size()), argv.data()), command::checkUpdate);

  plist_t interval = plist_dict_get_item(root.get(), "StartInterval");
  ASSERT_NE(interval, nullptr);
  // An interval stored as a string or a real fails this type check before its value is read.
  ASSERT_EQ(plist_get_node_type(interval), PLIST_UINT);
  uint64_t seconds = 0;
  plist_get_uint_val(interval, &seconds);
  EXPECT_EQ(seconds, 14400u);
  // An interval, never a calendar time: a fleet must not call the release
  // host at the same minute.
  EXPECT_EQ(plist_dict_get_item(root.get(), "StartCalendarInterval"), nullptr);

  EXPECT_EQ(stringOf(plist_dict_get_item(root.get(), "StandardOutPath")),
            "/Library/Logs/zunor-macos-updater.log");
  EXPECT_EQ(stringOf(plist_dict_get_item(root.get(), "StandardErrorPath")),
            "/Library/Logs/zunor-macos-updater.log");
}

}  // namespace
}  // namespace zunor
