// On Apple systems every descriptor of the parent is close-on-exec in the
// child (POSIX_SPAWN_CLOEXEC_DEFAULT) except those a file action names:
// the three standard streams are named as inherited.
#include "process_spawn.hpp"

#include <unistd.h>

#include <initializer_list>

namespace zunor {

int keepOnlyStandardStreams(posix_spawn_file_actions_t& actions, short& flags) {
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    int rc = posix_spawn_file_actions_addinherit_np(&actions, fd);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace zunor
