// What a child of the updater inherits: its three standard streams and no
// other descriptor. The system installer runs package scripts as root; an
// open descriptor of ours (a connection to the release host, the lock, one
// the updater itself inherited) must not reach it. The body differs by
// platform: process_spawn_apple.cpp, process_spawn_glibc.cpp.
#pragma once

#include <spawn.h>

#include <span>

namespace zunor {

// Adds to actions, and to the attribute flags in flags, what closes every
// descriptor in the child but the standard streams in inherited, which it
// inherits as they are. A standard stream that a later file action replaces
// (the null device opened onto it) is not in inherited; those actions come
// after these. Returns 0 or the error number of the call that failed.
int keepOnlyStandardStreams(posix_spawn_file_actions_t& actions, short& flags,
                            std::span<const int> inherited);

}  // namespace zunor
