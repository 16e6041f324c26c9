#include "command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zunor::release {
namespace {

commandLine parse(const std::vector<const char*>& args) { return parseCommandLine(args); }

TEST(ParseCommandLine, TakesValuesFlagsAndHelp) {
  struct parseCase {
    const char* name;
    std::vector<const char*> args;
    std::string error;  // empty: parsed
    std::map<std::string, std::string, std::less<>> values;
  };
  const parseCase cases[] = {
      {"separate and inline values", {"keygen", "--out", "keys", "--host=a.test"}, "",
       {{"out", "keys"}, {"host", "a.test"}}},
      {"inline value with equals", {"keygen", "--out=a=b", "--host", "a.test"}, "",
       {{"out", "a=b"}, {"host", "a.test"}}},
      {"flag, and -q for --quiet", {"keygen", "--out", "k", "--host", "h", "--no-passphrase", "-q"}, "",
       {{"out", "k"}, {"host", "h"}, {"no-passphrase", ""}, {"quiet", ""}}},
      {"unknown option", {"keygen", "--outdir", "k", "--host", "h"}, "unknown option --outdir", {}},
      {"value missing at the end", {"keygen", "--out", "k", "--host"}, "--host needs a value", {}},
      {"value missing before an option", {"keygen", "--out", "--host", "a.test"}, "--out needs a value", {}},
      {"flag with a value", {"keygen", "--out", "k", "--host", "h", "--no-passphrase=yes"},
       "--no-passphrase takes no value", {}},
      {"given twice", {"keygen", "--out", "a", "--out=b", "--host", "h"}, "--out is given twice", {}},
      {"positional argument", {"keygen", "keys", "--host", "h"}, "unexpected argument \"keys\"", {}},
      {"every missing option at once", {"sign", "--key", "k"},
       "missing --package, --version, --build, --url, --out (or --dry-run), --settings (or --host and --key-id)",
       {}},
      {"a missing option of a pair", {"verify", "--manifest", "m", "--host", "h"}, "missing --key-id, --public-key",
       {}},
      {"exclusion", {"verify", "--manifest", "m", "--published", "--settings", "s"},
       "--manifest and --published exclude each other", {}},
      {"unknown command", {"publish"}, "unknown command \"publish\"", {}},
      {"both secrets from standard input",
       {"rekey", "--key", "k", "--passphrase-file", "-", "--new-passphrase-file", "-"},
       "--passphrase-file and --new-passphrase-file cannot both read standard input", {}},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.name);
    commandLine line = parse(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(line.Outcome, commandLineOutcome::usageError);
      EXPECT_EQ(line.Text, c.error);
      continue;
    }
    ASSERT_EQ(line.Outcome, commandLineOutcome::run) << line.Text;
    EXPECT_EQ(line.Command, c.args.front());
    EXPECT_EQ(line.Options.Values, c.values);
  }
}

// The help comes from the declarations: "help COMMAND", COMMAND --help and
// -h give the same text, which names the exit statuses.
TEST(ParseCommandLine, HelpOfACommandIsTheSameEveryWay) {
  commandLine byHelp = parse({"help", "sign"});
  ASSERT_EQ(byHelp.Outcome, commandLineOutcome::help);
  EXPECT_TRUE(byHelp.Text.starts_with(
      "Usage: zunor-release sign --key KEY --package PKG --version V --build N --url URL [OPTIONS]\n"))
      << byHelp.Text;
  EXPECT_NE(byHelp.Text.find("Exit status: 0 done, 1 refused or failed, 2 usage error, 3 could not check"),
            std::string::npos);
  for (const std::vector<const char*>& args : {std::vector<const char*>{"sign", "--help"},
                                               std::vector<const char*>{"sign", "--key", "k", "-h"}}) {
    commandLine other = parse(args);
    EXPECT_EQ(other.Outcome, commandLineOutcome::help);
    EXPECT_EQ(other.Text, byHelp.Text);
  }
  commandLine unknown = parse({"help", "publish"});
  EXPECT_EQ(unknown.Outcome, commandLineOutcome::usageError);
  EXPECT_EQ(unknown.Text, "unknown command \"publish\"");
}

}  // namespace
}  // namespace zunor::release
