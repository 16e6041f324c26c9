// On Apple systems every descriptor of the parent is close-on-exec in the
// child (POSIX_SPAWN_CLOEXEC_DEFAULT) except those a file action names:
// the standard streams the child inherits as they are get an inherit
// action, and those a later action opens the null device onto get only
// that action. An inherit action on a descriptor that is not open fails
// the whole spawn with EBADF, so a stream that is replaced anyway is never
// named as inherited.
#include "process_spawn.hpp"

namespace zunor {

int keepOnlyStandardStreams(posix_spawn_file_actions_t& actions, short& flags,
                            std::span<const int> inherited) {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd : inherited) {
    int rc = posix_spawn_file_actions_addinherit_np(&actions, fd);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace zunor
