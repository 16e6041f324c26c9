// What a child of the updater inherits: its three standard streams and no
// other descriptor. The system installer runs package scripts as root; an
// open descriptor of ours (a connection to the release host, the lock, one
// the updater itself inherited) must not reach it. The body differs by
// platform: process_spawn_apple.cpp, process_spawn_glibc.cpp.
#pragma once

#include <spawn.h>

namespace zunor {

// Adds to actions, and to the attribute flags in flags, what closes every
// descriptor but 0, 1 and 2 in the child. The standard streams' own actions
// (opening the null device onto them) come after it. Returns 0 or the
// error number of the call that failed.
int keepOnlyStandardStreams(posix_spawn_file_actions_t& actions, short& flags);

}  // namespace zunor
