/* Cross build only (see ../../README.md): the unified-log calls the updater
 * makes (macos-updater/system_log_apple.cpp), declared from Apple's
 * documentation of os_log_create, os_log_with_type, os_log_type_t and
 * os_log_type_enabled. A build on a Mac uses the SDK's header instead.
 *
 * os_log_with_type is a macro. As in the SDK, it asks whether the level is
 * enabled and then calls _os_log_impl with the image's handle (__dso_handle),
 * the format string placed in the image's __TEXT,__oslogstring section
 * (where the logging system reads formats from) and the arguments packed by
 * the compiler's __builtin_os_log_format, which also checks the format and
 * its privacy annotations ("%{public}s"). The functions live in libSystem
 * (libsystem_trace), which every program links; os_release comes from
 * <os/object.h>, which the toolchain's Darwin headers bring. */
#ifndef ZUNOR_SDK_STUB_OS_LOG_H
#define ZUNOR_SDK_STUB_OS_LOG_H

#include <os/object.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A log object: a subsystem and a category. */
typedef struct os_log_s *os_log_t;

/* The levels; only these two are used. */
typedef uint8_t os_log_type_t;
enum { OS_LOG_TYPE_DEFAULT = 0x00, OS_LOG_TYPE_ERROR = 0x10 };

/* macOS 10.12 and later. */
os_log_t os_log_create(const char *subsystem, const char *category);
bool os_log_type_enabled(os_log_t oslog, os_log_type_t type);

/* What the logging macros expand to. */
extern void *__dso_handle;
void _os_log_impl(void *dso, os_log_t log, os_log_type_t type, const char *format, uint8_t *buf,
                  uint32_t size);

#ifdef __cplusplus
}
#endif

#define os_log_with_type(log, type, format, ...) __extension__({                          \
  os_log_t _os_log_tmp = (log);                                                           \
  os_log_type_t _os_type_tmp = (type);                                                    \
  if (os_log_type_enabled(_os_log_tmp, _os_type_tmp)) {                                   \
    __attribute__((section("__TEXT,__oslogstring,cstring_literals"), internal_linkage))   \
    static const char _os_fmt_str[] = format;                                             \
    uint8_t _os_fmt_buf[__builtin_os_log_format_buffer_size(format, ##__VA_ARGS__)]       \
        __attribute__((aligned(16)));                                                     \
    _os_log_impl(&__dso_handle, _os_log_tmp, _os_type_tmp, _os_fmt_str,                   \
                 (uint8_t *)__builtin_os_log_format(_os_fmt_buf, format, ##__VA_ARGS__),  \
                 (uint32_t)sizeof(_os_fmt_buf));                                          \
  }                                                                                       \
})

#endif
