// How the updater names a file's owner and permission bits in its errors,
// when it refuses a file or directory that someone other than root could
// change: "nobody (uid 65534)", "0666".
#pragma once

#include <sys/types.h>

#include <string>

namespace zunor {

// The user's name and number, "nobody (uid 65534)", or "uid 1234" for a
// number the user database does not know.
std::string ownerText(uid_t uid);

// The permission bits (07777 at most) as four octal digits, "0666".
std::string modeText(mode_t mode);

}  // namespace zunor
