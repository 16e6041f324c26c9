// Everything zunor-release prints goes through here. A failed write to
// standard output is remembered and fails the command (see finish): its
// output is what scripts and reviewers go by. One to standard error has
// nowhere to be reported, and the exit status already says how the command
// went.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zunor::release {

void writeText(std::FILE* stream, std::string_view text);

// text as a line may show it: each control character (a byte below 0x20, and
// DEL) as \xNN, so that a file name cannot move the cursor, colour the
// terminal or start a line of its own. Every other byte is shown as it is.
std::string shownText(std::string_view text);

// The exit status of a command that would end with status: a write to
// standard output that failed, now or before, is reported under who
// ("zunor-release sign") and turns success into kExitFailed.
int finish(std::string_view who, int status);

}  // namespace zunor::release
