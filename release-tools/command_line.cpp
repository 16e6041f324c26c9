#include "command_line.hpp"

#include <optional>

namespace zunor::release {

std::string parsedOptions::get(std::string_view name) const {
  auto it = Values.find(name);
  return it == Values.end() ? std::string() : it->second;
}

result<parsedOptions> parseOptions(std::span<const optionRule> rules,
                                   std::span<const char* const> args) {
  parsedOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.Help = true;
      continue;
    }
    // The one short option: -q for --quiet.
    if (arg == "-q") arg = "--quiet";
    if (!arg.starts_with("--") || arg.size() == 2) {
      return fail("unexpected argument \"" + std::string(arg) + "\"");
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> inlineValue;
    if (size_t equals = name.find('='); equals != std::string_view::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const optionRule* rule = nullptr;
    for (const optionRule& s : rules) {
      if (s.Name == name) rule = &s;
    }
    std::string option = "--" + std::string(name);
    if (rule == nullptr) return fail("unknown option " + option);
    if (out.has(name)) return fail(option + " is given twice");
    if (!rule->TakesValue) {
      if (inlineValue) return fail(option + " takes no value");
      out.Values.emplace(name, "");
      continue;
    }
    if (inlineValue) {
      out.Values.emplace(name, *inlineValue);
      continue;
    }
    // A value that looks like an option is most likely a forgotten value;
    // "--name=--value" still gives one that starts with dashes.
    if (i + 1 == args.size() || std::string_view(args[i + 1]).starts_with("--")) {
      return fail(option + " needs a value");
    }
    out.Values.emplace(name, args[++i]);
  }
  return out;
}

}  // namespace zunor::release
