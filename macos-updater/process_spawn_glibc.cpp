// glibc (2.34 and later) closes the range itself in the child, after the
// earlier file actions and before exec. The standard streams stay open as
// they are unless a later action replaces them, so inherited needs no
// action of its own.
#include "process_spawn.hpp"

#include <unistd.h>

namespace zunor {

int keepOnlyStandardStreams(posix_spawn_file_actions_t& actions, short& /*flags*/,
                            std::span<const int> /*inherited*/) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

}  // namespace zunor
