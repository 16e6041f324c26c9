// Writes the entitlements for a team the way the build does and reads them
// back as a property list.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace fs = std::filesystem;
using zunor::test::TemporaryDirectory;

namespace {

// Runs the entitlements script in CMake's script mode (-P) with TEAM_ID and OUTPUT defined, so the
// test drives the same script the build uses; the result carries the exit status and the script's
// standard error.
zunor::test::RunResult writeEntitlements(const std::string& teamID, const fs::path& output) {
  return zunor::test::run({ZUNOR_CMAKE_COMMAND, "-DTEAM_ID=" + teamID, "-DOUTPUT=" + output.string(),
                           "-P", ZUNOR_ENTITLEMENTS_SCRIPT});
}

// Owns the root node that readEntitlements parses, so it is freed on every return path, including
// the early return for a file that is not a dictionary.
struct PlistOwner {
  plist_t node = nullptr;
  ~PlistOwner() { plist_free(node); }
};

// A property list value in a form tests can compare: booleans as
// "true"/"false", strings quoted, arrays in brackets. Other types show as
// their type number, which no expectation matches.
std::string describe(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      // A null buffer from the library prints as empty quotes; the text is copied into result
      // before the buffer is freed.
      std::string result = "\"" + std::string(text ? text : "") + "\"";
      std::free(text);
      return result;
    }
    case PLIST_ARRAY: {
      std::string result = "[";
      // Items are described recursively and joined with ", ", so a one-string array shows as ["x"]
      // and two strings as ["a", "b"].
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
        result += (i ? ", " : "") + describe(plist_array_get_item(node, i));
      return result + "]";
    }
    default:
      return "type " + std::to_string(plist_get_node_type(node));
  }
}

// Reads the whole file as XML and maps each top-level key to its describe() form; a missing,
// unparsable or non-dictionary file gives an empty map, which never equals a test's expected map.
std::map<std::string, std::string> readEntitlements(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PlistOwner root;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root.node);
  if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) return {};
  std::map<std::string, std::string> entries;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.node, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The iterator marks the end by leaving value null; each key is copied into the map before its
    // buffer is freed.
    plist_dict_next_item(root.node, it, &key, &value);
    if (!value) break;
    entries[key] = describe(value);
    std::free(key);
  }
  std::free(it);
  return entries;
}

TEST(Entitlements, ExactKeysForTheTeam) {
  // Two different team identifiers show that the team is put into every value that carries it,
  // rather than being fixed in the script.
  for (const char* team : {"A1B2C3D4E5", "Z9Y8X7W6V5"}) {
    SCOPED_TRACE(team);
    TemporaryDirectory folder;
    fs::path output = folder.path() / "io.velmora.qorvi.system.entitlements";
    auto written = writeEntitlements(team, output);
    ASSERT_EQ(written.status, 0) << written.standardError;
    std::string t = team;
    // The maps must be equal, so an extra or missing key fails as surely as a wrong value; for
    // team A1B2C3D4E5 the application identifier must be "A1B2C3D4E5.io.velmora.qorvi.system".
    std::map<std::string, std::string> expected = {
        {"com.apple.application-identifier", "\"" + t + ".io.velmora.qorvi.system\""},
        {"com.apple.developer.networking.multicast", "true"},
        {"com.apple.developer.networking.networkextension",
         "[\"packet-tunnel-provider-systemextension\"]"},
        {"com.apple.developer.team-identifier", "\"" + t + "\""},
        {"com.apple.security.app-sandbox", "true"},
        {"com.apple.security.application-groups", "[\"" + t + ".io.velmora.qorvi\"]"},
        {"com.apple.security.network.client", "true"},
        {"com.apple.security.network.server", "true"},
    };
    EXPECT_EQ(readEntitlements(output), expected);
  }
}

TEST(Entitlements, RefusesMalformedTeamIdentifiers) {
  struct Case {
    const char* name;
    const char* team;
  };
  // Each case breaks one part of the ten upper-case letters and digits rule: length 0, 9 or 11,
  // lower case, or characters such as '<', '/' or '.'.
  const Case cases[] = {
      {"empty", ""},
      {"nine characters", "A1B2C3D4E"},
      {"eleven characters", "A1B2C3D4E5F"},
      {"lower case", "a1b2c3d4e5"},
      {"markup that would break the list", "A1B2</str>"},
      {"dotted", "A1B2.C3D4E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    fs::path output = folder.path() / "entitlements";
    auto written = writeEntitlements(c.team, output);
    // The script must end normally with a non-zero status, not by a signal; WEXITSTATUS only means
    // something once WIFEXITED holds.
    EXPECT_TRUE(WIFEXITED(written.status) && WEXITSTATUS(written.status) != 0);
    EXPECT_NE(written.standardError.find(std::string("team identifier \"") + c.team +
                                         "\" is not ten upper-case letters and digits"),
              std::string::npos)
        << written.standardError;
    // A refused team writes no file at all, not even a partial one.
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
