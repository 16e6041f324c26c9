/* Cross build only (see ../../README.md): the one SystemConfiguration
 * function libcurl's resolver calls on macOS, declared from Apple's public
 * documentation. A build on a Mac uses the SDK's header instead. */
#ifndef ZUNOR_SDK_STUB_SCDYNAMICSTORECOPYSPECIFIC_H
#define ZUNOR_SDK_STUB_SCDYNAMICSTORECOPYSPECIFIC_H

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct __SCDynamicStore *SCDynamicStoreRef;

CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);

#ifdef __cplusplus
}
#endif

#endif
