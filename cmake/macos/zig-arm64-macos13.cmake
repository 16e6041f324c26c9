# Cross build of the system extension for macOS 13.0 on arm64 on Linux, with
# the pinned Zig compiler (clang for aarch64-macos.13.0). Configure with
#   -DZUNOR_EXT_ONLY=ON -DZUNOR_BUILD_TESTS=OFF
# ZUNOR_MACOS_TOOLS names the folder of the compiler wrappers, cc and c++,
# each running Zig's compiler with -target aarch64-macos.13.0: Zig takes the
# deployment target from the target triple alone and ignores
# -mmacosx-version-min. CMakeLists.txt gives a build with ZUNOR_EXT_ONLY
# the deployment target 13.0.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)       # Darwin 22 is macOS 13
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")

# Kept in the cache, so that CMake can configure again on its own.
if(NOT ZUNOR_MACOS_TOOLS)
  set(ZUNOR_MACOS_TOOLS "$ENV{ZUNOR_MACOS_TOOLS}" CACHE PATH "Folder of the cross compiler wrappers")
endif()
if(NOT EXISTS "${ZUNOR_MACOS_TOOLS}/c++")
  message(FATAL_ERROR "ZUNOR_MACOS_TOOLS must name the folder of the aarch64-macos.13.0 compiler wrappers")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUNOR_MACOS_TOOLS ZUNOR_MACOS_SDK_STUBS)

set(CMAKE_C_COMPILER "${ZUNOR_MACOS_TOOLS}/cc")
set(CMAKE_CXX_COMPILER "${ZUNOR_MACOS_TOOLS}/c++")
set(CMAKE_OBJCXX_COMPILER "${ZUNOR_MACOS_TOOLS}/c++")
# Zig has no install_name_tool, and the products need none: every install
# name and run path is set at link time. CMake insists on one once
# Objective-C++ is enabled, so it gets one that fails if it is ever run.
set(CMAKE_INSTALL_NAME_TOOL /bin/false CACHE FILEPATH "")

# The SDK stand-ins (declarations and link stubs) of the frameworks the
# extension uses.
set(ZUNOR_MACOS_SDK_STUBS "${CMAKE_CURRENT_LIST_DIR}/sdk-stubs")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig TRUE)
