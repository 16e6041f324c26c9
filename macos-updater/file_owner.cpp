/*
 * Turns a user id into the user database's name with its number (or the number alone if no name is
 * found), and permission bits into four octal digits, for the updater's error lines.
 */
#include "file_owner.hpp"

#include <pwd.h>

#include <array>
#include <vector>

namespace zunor {

std::string ownerText(uid_t uid) {
  std::string number = "uid " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  // Large enough for any entry of a user database on either platform.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
    return number;
  }
  return std::string(found->pw_name) + " (" + number + ")";
}

std::string modeText(mode_t mode) {
  std::array<char, 5> digits{'0', '0', '0', '0', '\0'};
  unsigned bits = static_cast<unsigned>(mode) & 07777U;
  // Fills the digits from the last one back, three bits each: mode 0644 gives 4, 4, 6, 0, so
  // "0644".
  for (int i = 3; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + (bits & 7U));
    bits >>= 3U;
  }
  return digits.data();
}

}  // namespace zunor
