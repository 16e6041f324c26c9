/* Cross build only (see ../../README.md): the one ptrace request the release
 * tool makes on macOS (release-tools/key_protection_apple.cpp), declared from
 * Apple's ptrace(2) manual page. Zig's copy of the Darwin headers leaves
 * <sys/ptrace.h> out. A build on a Mac uses the SDK's header instead. */
#ifndef ZUNOR_SDK_STUB_SYS_PTRACE_H
#define ZUNOR_SDK_STUB_SYS_PTRACE_H

#include <sys/types.h>

/* The process may not be traced from now on, and a tracer attached to it
 * now ends it. */
#define PT_DENY_ATTACH 31

#ifdef __cplusplus
extern "C" {
#endif

int ptrace(int request, pid_t pid, caddr_t addr, int data);

#ifdef __cplusplus
}
#endif

#endif
