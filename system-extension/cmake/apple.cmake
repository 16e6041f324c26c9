# The Apple build of the system extension, included by CMakeLists.txt: on a
# Mac with Xcode, or cross-built on Linux with the toolchain file
# cmake/macos/zig-arm64-macos13.cmake, which sets ZUNOR_MACOS_SDK_STUBS to
# the declarations and link stubs that stand in for Apple's SDK.
#
# Products, in ${CMAKE_CURRENT_BINARY_DIR}/products:
#   io.velmora.qorvi.system.systemextension/Contents/Info.plist
#   io.velmora.qorvi.system.systemextension/Contents/MacOS/io.velmora.qorvi.system
# and, when no framework folder is given, the stand-in framework the
# extension was linked against, in stand-in/Library.framework.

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
if(ZUNOR_EXT_SIGN AND NOT ZUNOR_SIGNING_IDENTITY)
  message(FATAL_ERROR "signing the system extension needs ZUNOR_SIGNING_IDENTITY "
                      "(or -DZUNOR_EXT_SIGN=OFF for an unsigned build)")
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
  # Searched in this order for the framework's install name,
  # @rpath/Library.framework/Versions/A/Library: the extension's own
  # Contents/Frameworks, then four levels up from Contents/MacOS, the
  # application's Contents/Library/Frameworks.
  INSTALL_RPATH "@executable_path/../Frameworks;@executable_path/../../../../Frameworks")

if(ZUNOR_LIBRARY_FRAMEWORKS_DIR)
  # The application's framework. Its own install name,
  # @rpath/Library.framework/Versions/A/Library, is what the link records.
  target_link_options(${ext} PRIVATE -F${ZUNOR_LIBRARY_FRAMEWORKS_DIR})
  target_link_libraries(${ext} PRIVATE "-framework Library")
else()
  # A stand-in with the framework's install name, built from the header, so
  # that the link records exactly what it records with the real one. It is
  # not copied into the bundle: the application brings the framework.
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
endif()

# The NetworkExtension framework, Foundation weakly, and the object run
# time. The compiler driver adds the system's standard run-time libraries.
target_link_libraries(${ext} PRIVATE
  "-framework NetworkExtension"
  "-weak_framework Foundation"
  objc)

# The bundle: the property list and the executable, laid out afresh after
# every link.
set(bundle ${CMAKE_CURRENT_BINARY_DIR}/products/${ZUNOR_EXT_BUNDLE_ID}.systemextension)
set_target_properties(${ext} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/link)
add_custom_command(TARGET ${ext} POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${bundle}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/Info.plist ${bundle}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ext}> ${bundle}/Contents/MacOS/${ZUNOR_EXT_BUNDLE_ID}
  VERBATIM)

if(ZUNOR_EXT_SIGN)
  # Developer ID signature of the bundle, which covers the executable and
  # seals the property list: signing identifier io.velmora.qorvi.system,
  # the hardened run time, a secure timestamp and the entitlements.
  add_custom_command(TARGET ${ext} POST_BUILD
    COMMAND codesign --force --timestamp --options runtime
            --sign ${ZUNOR_SIGNING_IDENTITY}
            --identifier ${ZUNOR_EXT_BUNDLE_ID}
            --entitlements ${ZUNOR_EXT_ENTITLEMENTS}
            ${bundle}
    VERBATIM)
else()
  message(STATUS "The system extension is built unsigned (ZUNOR_EXT_SIGN is off)")
endif()
