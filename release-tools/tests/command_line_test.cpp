#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zunor::release {
namespace {

constexpr optionRule kRules[] = {{"out"}, {"host"}, {"no-passphrase", false}};

TEST(ParseOptions, TakesValuesFlagsAndHelp) {
  struct parseCase {
    const char* name;
    std::vector<const char*> args;
    std::string error;  // empty: parsed
    std::map<std::string, std::string, std::less<>> values;
    bool help;
  };
  const parseCase cases[] = {
      {"nothing", {}, "", {}, false},
      {"separate and inline values", {"--out", "keys", "--host=a.test"}, "",
       {{"out", "keys"}, {"host", "a.test"}}, false},
      {"empty inline value", {"--out="}, "", {{"out", ""}}, false},
      {"inline value with equals", {"--out=a=b"}, "", {{"out", "a=b"}}, false},
      {"inline value with dashes", {"--out=--x"}, "", {{"out", "--x"}}, false},
      {"flag", {"--no-passphrase"}, "", {{"no-passphrase", ""}}, false},
      {"help among others", {"--out", "k", "--help"}, "", {{"out", "k"}}, true},
      {"short help", {"-h"}, "", {}, true},
      {"unknown option", {"--outdir", "k"}, "unknown option --outdir", {}, false},
      {"value missing at the end", {"--out"}, "--out needs a value", {}, false},
      {"value missing before an option", {"--out", "--host", "a.test"}, "--out needs a value", {}, false},
      {"flag with a value", {"--no-passphrase=yes"}, "--no-passphrase takes no value", {}, false},
      {"given twice", {"--out", "a", "--out=b"}, "--out is given twice", {}, false},
      {"positional argument", {"keys"}, "unexpected argument \"keys\"", {}, false},
      {"single dash", {"-out", "k"}, "unexpected argument \"-out\"", {}, false},
      {"double dash alone", {"--"}, "unexpected argument \"--\"", {}, false},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseOptions(kRules, c.args);
    ASSERT_EQ(parsed.has_value(), c.error.empty()) << (parsed ? "" : parsed.error().Text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().Text, c.error);
      continue;
    }
    EXPECT_EQ(parsed->Values, c.values);
    EXPECT_EQ(parsed->Help, c.help);
  }
}

}  // namespace
}  // namespace zunor::release
