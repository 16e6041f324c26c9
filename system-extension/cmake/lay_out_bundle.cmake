# Lays out an application tree holding the system extension, with the
# framework where FRAMEWORKS says:
#   extension  in the extension's own Contents/Frameworks
#   app        in the application's Contents/Library/Frameworks
#   both       in both places
#   none       nowhere
# cmake -DAPP=<dir>.app -DFRAMEWORKS=<place> -DBUNDLE_ID=<id> \
#       -DEXECUTABLE=<file> -DINFO_PLIST=<file> -DFRAMEWORK_BINARY=<file> \
#       -P lay_out_bundle.cmake
# The tree is made afresh each time, so that no framework copy from an
# earlier layout stays behind.

cmake_minimum_required(VERSION 3.25)

foreach(v APP FRAMEWORKS BUNDLE_ID EXECUTABLE INFO_PLIST FRAMEWORK_BINARY)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "lay_out_bundle: ${v} not given")
  endif()
endforeach()

if(NOT FRAMEWORKS MATCHES "^(extension|app|both|none)$")
  message(FATAL_ERROR "lay_out_bundle: unknown FRAMEWORKS \"${FRAMEWORKS}\"")
endif()

set(extension_bundle ${APP}/Contents/Library/SystemExtensions/${BUNDLE_ID}.systemextension)

# A framework folder: the binary in Versions/A, with the links a framework
# carries to its current version.
function(lay_out_framework frameworks)
  set(framework ${frameworks}/Library.framework)
  file(MAKE_DIRECTORY ${framework}/Versions/A)
  file(COPY ${FRAMEWORK_BINARY} DESTINATION ${framework}/Versions/A)
  file(CREATE_LINK A ${framework}/Versions/Current SYMBOLIC)
  file(CREATE_LINK Versions/Current/Library ${framework}/Library SYMBOLIC)
endfunction()

file(REMOVE_RECURSE ${APP})
file(MAKE_DIRECTORY ${extension_bundle}/Contents/MacOS)
file(COPY ${EXECUTABLE} DESTINATION ${extension_bundle}/Contents/MacOS)
file(COPY_FILE ${INFO_PLIST} ${extension_bundle}/Contents/Info.plist)

if(FRAMEWORKS STREQUAL "extension" OR FRAMEWORKS STREQUAL "both")
  lay_out_framework(${extension_bundle}/Contents/Frameworks)
endif()
if(FRAMEWORKS STREQUAL "app" OR FRAMEWORKS STREQUAL "both")
  lay_out_framework(${APP}/Contents/Library/Frameworks)
endif()
