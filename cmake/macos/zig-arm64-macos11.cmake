# Cross build of the macOS arm64 products on Linux with the pinned Zig
# compiler (clang and libc++ for aarch64-macos.11.0). scripts/macos-build
# passes ZUNOR_MACOS_TOOLS, the folder of its compiler wrappers.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)       # Darwin 20 is macOS 11
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")

if(NOT ZUNOR_MACOS_TOOLS)
  set(ZUNOR_MACOS_TOOLS "$ENV{ZUNOR_MACOS_TOOLS}")
endif()
if(NOT EXISTS "${ZUNOR_MACOS_TOOLS}/cc")
  message(FATAL_ERROR "ZUNOR_MACOS_TOOLS must name the compiler wrappers of scripts/macos-build")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUNOR_MACOS_TOOLS ZUNOR_MACOS_SDK_STUBS)

set(CMAKE_C_COMPILER "${ZUNOR_MACOS_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${ZUNOR_MACOS_TOOLS}/c++")
set(CMAKE_AR "${ZUNOR_MACOS_TOOLS}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${ZUNOR_MACOS_TOOLS}/ranlib" CACHE FILEPATH "")
# Zig has no install_name_tool or strip of its own, and the products need
# neither; keep CMake from picking the host's.
set(CMAKE_INSTALL_NAME_TOOL "" CACHE FILEPATH "")

# Zig's driver turns libc++'s availability annotations off; turn them back
# on so that a call the macOS 11 libc++ does not have fails here, as it
# would with Xcode.
set(CMAKE_CXX_FLAGS_INIT "-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")

# Reproducible and free of this machine's paths: the cache the tools and
# dependencies live in (three folders above the wrappers) is named by a
# fixed word in the objects, and the linker writes no debug map (Zig's
# linker would list every object's path in it).
get_filename_component(zunor_macos_cache "${ZUNOR_MACOS_TOOLS}/../../.." ABSOLUTE)
string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${zunor_macos_cache}=/zunor-macos-cache")
string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${zunor_macos_cache}=/zunor-macos-cache")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-S")

# The SDK stand-ins (declarations and link stubs) of the frameworks we call.
set(ZUNOR_MACOS_SDK_STUBS "${CMAKE_CURRENT_LIST_DIR}/sdk-stubs")

# Only the cross-built dependencies, never the host's libraries.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's pkg-config knows only the host's libraries: let it find none
# (CMake's find modules still call it), so they fall back to the search
# above.
set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
set(ENV{PKG_CONFIG_PATH} "")
