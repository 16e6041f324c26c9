// The options of one subcommand: "--name VALUE", "--name=VALUE" or a bare
// "--flag". Every option may be given once; "--help" is always known, and
// "-q" is "--quiet".
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zunor::release {

struct optionRule {
  std::string_view Name;  // without the leading "--"
  bool TakesValue = true;
};

struct parsedOptions {
  std::map<std::string, std::string, std::less<>> Values;  // flags map to ""
  bool Help = false;

  bool has(std::string_view name) const { return Values.contains(name); }
  std::string get(std::string_view name) const;
};

// Parses args (what follows the subcommand). Errors are usage errors:
// "unknown option --x", "--x needs a value", "--x takes no value",
// "--x is given twice", "unexpected argument \"x\"".
result<parsedOptions> parseOptions(std::span<const optionRule> rules,
                                   std::span<const char* const> args);

}  // namespace zunor::release
