// Writing a whole buffer to a descriptor, through short writes and
// interruptions: the package file, the release tool's files and its
// terminal prompts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace zunor {

// Says whether an interrupted write ends the writing early instead of
// being made again.
using interruptionEndsFn = bool (*)();

// Writes all of bytes to fd; path names the file in messages ("write
// PATH: ..."). written grows by every byte written, also on failure. A
// write that a signal interrupts is made again, unless interruptionEnds is
// given and says so: then the writing ends there, without an error.
result<void> writeAll(int fd, std::string_view bytes, const std::string& path, int64_t& written,
                      interruptionEndsFn interruptionEnds = nullptr);

// writeAll without the count.
result<void> writeAll(int fd, std::string_view bytes, const std::string& path);

}  // namespace zunor
