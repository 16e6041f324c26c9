# The Apple build of the system extension, included by CMakeLists.txt: on a
# Mac with Xcode, or cross-built on Linux with the toolchain file
# cmake/macos/zig-arm64-macos13.cmake, which sets ZUNOR_MACOS_SDK_STUBS to
# the declarations and link stubs that stand in for Apple's SDK.
#
# Products, in ${CMAKE_CURRENT_BINARY_DIR}/products:
#   io.velmora.qorvi.system.systemextension/Contents/Info.plist
#   io.velmora.qorvi.system.systemextension/Contents/MacOS/io.velmora.qorvi.system
#   io.velmora.qorvi.system.systemextension/Contents/Frameworks/Library.framework
#   io.velmora.qorvi.system.systemextension/Contents/embedded.provisionprofile (signed builds)
# The framework is the application's, from ZUNOR_LIBRARY_FRAMEWORKS_DIR, or
# else the stand-in the extension was linked against, built in
# stand-in/Library.framework.

set(ZUNOR_SIGNING_IDENTITY "" CACHE STRING
  "Developer ID Application identity that signs the system extension")
set(ZUNOR_LIBRARY_FRAMEWORKS_DIR "" CACHE PATH
  "Folder holding the application's Library.framework to link against; empty: a stand-in built from include/Library/Library.h, to check the build")
# codesign exists only on a Mac, so a cross build cannot sign.
if(CMAKE_CROSSCOMPILING)
  set(sign_by_default OFF)
else()
  set(sign_by_default ON)
endif()
option(ZUNOR_EXT_SIGN "Sign the extension's bundle with ZUNOR_SIGNING_IDENTITY after linking"
       ${sign_by_default})
set(ZUNOR_EXT_PROVISIONING_PROFILE "" CACHE FILEPATH
  "Developer ID provisioning profile granting the extension's entitlements, embedded as Contents/embedded.provisionprofile before signing")
if(ZUNOR_EXT_SIGN)
  if(NOT ZUNOR_SIGNING_IDENTITY)
    message(FATAL_ERROR "signing the system extension needs ZUNOR_SIGNING_IDENTITY "
                        "(or -DZUNOR_EXT_SIGN=OFF for an unsigned build)")
  endif()
  # The extension's entitlements are restricted: a Developer ID signature
  # carries them only with a profile that grants them.
  if(NOT ZUNOR_EXT_PROVISIONING_PROFILE)
    message(FATAL_ERROR "signing the system extension needs ZUNOR_EXT_PROVISIONING_PROFILE, "
                        "the provisioning profile that grants its entitlements "
                        "(or -DZUNOR_EXT_SIGN=OFF for an unsigned build)")
  endif()
  if(NOT EXISTS "${ZUNOR_EXT_PROVISIONING_PROFILE}" OR IS_DIRECTORY "${ZUNOR_EXT_PROVISIONING_PROFILE}")
    message(FATAL_ERROR "ZUNOR_EXT_PROVISIONING_PROFILE ${ZUNOR_EXT_PROVISIONING_PROFILE} is not a file")
  endif()
  # The stand-in framework exists to link and check the extension; a signed
  # bundle is one to ship, and carries the application's own.
  if(NOT ZUNOR_LIBRARY_FRAMEWORKS_DIR)
    message(FATAL_ERROR "signing the system extension needs ZUNOR_LIBRARY_FRAMEWORKS_DIR, "
                        "the folder of the application's Library.framework, which the bundle embeds")
  endif()
  find_program(ZUNOR_CODESIGN codesign REQUIRED DOC "The codesign program that signs the bundle")
  # Reads the profile (a CMS message) before signing: OpenSSL 3's openssl,
  # or another with the cms command.
  find_program(ZUNOR_OPENSSL openssl REQUIRED
    DOC "The openssl program (with its cms command) that reads the provisioning profile")
endif()

set(ext ${ZUNOR_EXT_BUNDLE_ID})

# CMake's Darwin settings give run paths their link flag only after asking
# the host which macOS it runs (10.5 or later has them); a cross build has
# no macOS to ask, and would link without run paths. One flag per entry.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_SHARED_LIBRARY_RUNTIME_C_FLAG)
  foreach(setting SHARED_LIBRARY_RUNTIME_C_FLAG SHARED_LIBRARY_RUNTIME_OBJCXX_FLAG
                  EXECUTABLE_RUNTIME_OBJCXX_FLAG)
    set(CMAKE_${setting} "-Wl,-rpath,")
  endforeach()
endif()

# What every Objective-C++ target of the Apple build compiles with, beside
# what cmake/macos/AppleSettings.cmake gives every target (arm64 only, no
# source or build folder in the objects): macOS 13.0 or later, automatic
# reference counting, and on the cross build the SDK's stand-ins.
function(zunor_apple_objcxx target)
  target_compile_options(${target} PRIVATE -fobjc-arc -mmacosx-version-min=${ZUNOR_EXT_MACOS_MIN})
  target_link_options(${target} PRIVATE -mmacosx-version-min=${ZUNOR_EXT_MACOS_MIN}
    # No debug map: it names each object by its path in the build folder.
    LINKER:-S)
  if(ZUNOR_MACOS_SDK_STUBS)
    target_include_directories(${target} SYSTEM PRIVATE ${ZUNOR_MACOS_SDK_STUBS}/include)
    target_link_options(${target} PRIVATE
      -F${ZUNOR_MACOS_SDK_STUBS}/Frameworks -L${ZUNOR_MACOS_SDK_STUBS}/lib)
  endif()
endfunction()

zunor_apple_objcxx(${ext})
set_target_properties(${ext} PROPERTIES
  # Where the framework's install name, @rpath/Library.framework/Versions/A/Library,
  # is found: the extension's own Contents/Frameworks. The system starts the
  # extension from its activated copy in /Library/SystemExtensions/<UUID>/,
  # so no entry that leaves the bundle could lead to the application's
  # framework.
  INSTALL_RPATH "@executable_path/../Frameworks")

if(ZUNOR_LIBRARY_FRAMEWORKS_DIR)
  # The application's framework. Its own install name,
  # @rpath/Library.framework/Versions/A/Library, is what the link records.
  target_link_options(${ext} PRIVATE -F${ZUNOR_LIBRARY_FRAMEWORKS_DIR})
  target_link_libraries(${ext} PRIVATE "-framework Library")
  set(framework ${ZUNOR_LIBRARY_FRAMEWORKS_DIR}/Library.framework)
else()
  # A stand-in with the framework's install name, built from the header, so
  # that the link records exactly what it records with the real one, and
  # the bundle holds a framework where the real one goes.
  add_library(zunor_library_stand_in SHARED ${ZUNOR_EXT_SOURCE_DIR}/host/library/Library_apple.mm)
  zunor_apple_objcxx(zunor_library_stand_in)
  set_target_properties(zunor_library_stand_in PROPERTIES
    OUTPUT_NAME Library
    FRAMEWORK TRUE
    FRAMEWORK_VERSION A
    MACOSX_FRAMEWORK_IDENTIFIER io.velmora.qorvi.Library
    INSTALL_NAME_DIR "@rpath"
    BUILD_WITH_INSTALL_NAME_DIR ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stand-in)
  target_include_directories(zunor_library_stand_in PRIVATE ${ZUNOR_EXT_SOURCE_DIR}/include)
  target_link_libraries(zunor_library_stand_in PRIVATE zunor_warnings "-framework NetworkExtension" objc)
  target_link_libraries(${ext} PRIVATE zunor_library_stand_in)
  set(framework ${CMAKE_CURRENT_BINARY_DIR}/stand-in/Library.framework)
endif()

# The NetworkExtension framework, Foundation weakly, and the object run
# time. The compiler driver adds the system's standard run-time libraries.
target_link_libraries(${ext} PRIVATE
  "-framework NetworkExtension"
  "-weak_framework Foundation"
  objc)

# The bundle: the property list, the executable and the framework, laid out
# afresh after every link (cmake/assemble_bundle.cmake).
set(bundle ${CMAKE_CURRENT_BINARY_DIR}/products/${ZUNOR_EXT_BUNDLE_ID}.systemextension)
set_target_properties(${ext} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/link)
add_custom_command(TARGET ${ext} POST_BUILD
  COMMAND ${CMAKE_COMMAND}
          -DBUNDLE=${bundle}
          -DINFO_PLIST=${CMAKE_CURRENT_BINARY_DIR}/Info.plist
          -DEXECUTABLE=$<TARGET_FILE:${ext}>
          -DFRAMEWORK=${framework}
          -P ${ZUNOR_EXT_SOURCE_DIR}/cmake/assemble_bundle.cmake
  VERBATIM)

if(ZUNOR_EXT_SIGN)
  # Developer ID signatures, inside out (cmake/sign_bundle.sh): the
  # provisioning profile checked against the entitlements and copied in,
  # the framework signed, then the bundle
  # with signing identifier io.velmora.qorvi.system and the entitlements;
  # each with the hardened run time and a secure timestamp.
  add_custom_command(TARGET ${ext} POST_BUILD
    COMMAND ${ZUNOR_EXT_SOURCE_DIR}/cmake/sign_bundle.sh
            --codesign ${ZUNOR_CODESIGN}
            --identity ${ZUNOR_SIGNING_IDENTITY}
            --identifier ${ZUNOR_EXT_BUNDLE_ID}
            --entitlements ${ZUNOR_EXT_ENTITLEMENTS}
            --profile ${ZUNOR_EXT_PROVISIONING_PROFILE}
            --openssl ${ZUNOR_OPENSSL}
            ${bundle}
    VERBATIM)
else()
  message(STATUS "The system extension is built unsigned (ZUNOR_EXT_SIGN is off)")
endif()
