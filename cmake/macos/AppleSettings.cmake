# Settings of every Apple build, on a Mac with Xcode and in the cross build
# of scripts/macos-build alike.

# Apple silicon only; the updater from macOS 11 on, a build of the system
# extension alone (ZUNOR_EXT_ONLY) from macOS 13 on. Raising a floor is a
# decision about which Macs the product still reaches: change it in
# CMakeLists.txt and here, knowingly.
if(NOT CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  message(FATAL_ERROR "the macOS products are built for arm64 only; CMAKE_OSX_ARCHITECTURES is \"${CMAKE_OSX_ARCHITECTURES}\"")
endif()
if(ZUNOR_EXT_ONLY AND NOT CMAKE_OSX_DEPLOYMENT_TARGET VERSION_EQUAL 13.0)
  message(FATAL_ERROR "the system extension's deployment target is macOS 13.0; CMAKE_OSX_DEPLOYMENT_TARGET is \"${CMAKE_OSX_DEPLOYMENT_TARGET}\"")
elseif(NOT ZUNOR_EXT_ONLY AND NOT CMAKE_OSX_DEPLOYMENT_TARGET VERSION_EQUAL 11.0)
  message(FATAL_ERROR "the updater's deployment target is macOS 11.0; CMAKE_OSX_DEPLOYMENT_TARGET is \"${CMAKE_OSX_DEPLOYMENT_TARGET}\"")
endif()

# Every dependency is linked statically: nothing is loaded at run time but
# libSystem, libc++ and the system frameworks. Only archives are found, so
# neither a Homebrew dylib nor the system's own libcurl (which is not built
# with OpenSSL) is picked up.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_FRAMEWORK LAST)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Reproducible products: no source or build folder in the objects, no dates
# in archives or in the linker's debug map (Apple's ar, libtool and ld read
# ZERO_AR_DATE; llvm-ar writes no dates anyway).
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "${CMAKE_COMMAND} -E env ZERO_AR_DATE=1")
if(NOT ZUNOR_MACOS_SDK_STUBS)
  # Xcode's linker names each object of the debug map by its path; keep the
  # build folder out of it.
  add_link_options("LINKER:-oso_prefix,${PROJECT_BINARY_DIR}/")
endif()
