// Foundation, as far as the system extension's sources use it, for the
// cross build only: the root class NSObject (declared by the object run
// time's own header, which the toolchain brings) and the annotations the
// extension's headers use. Written from Apple's public documentation.
#pragma once

#import <objc/NSObject.h>

#ifndef NS_ASSUME_NONNULL_BEGIN
#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#endif

#ifndef NS_DESIGNATED_INITIALIZER
#define NS_DESIGNATED_INITIALIZER __attribute__((objc_designated_initializer))
#endif
