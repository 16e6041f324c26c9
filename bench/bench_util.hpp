// Small pieces the benchmark programs share.
#pragma once

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zunor::bench {

// The whole of text as a decimal number of type T; nothing when text is
// empty, holds anything else (a sign, spaces, a unit) or is out of range.
template <class T>
std::optional<T> parseWhole(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "load average 0.41 0.89 1.23", from /proc/loadavg: on a shared machine
// the figures mean little without it.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + " " + five + " " + fifteen;
}

}  // namespace zunor::bench
