// When this process started, as the kernel keeps it: whole seconds since
// the epoch. Together with the process id it names this process and no
// later one that is given the same id, the way `ps -o etime=` counts a
// process's age from the same record (the package scripts read it so).
#pragma once

#include <cstdint>

#include "error.hpp"

namespace zunor {

// Fails with the system's error when the kernel's record cannot be read.
result<int64_t> ownStartTime();

}  // namespace zunor
