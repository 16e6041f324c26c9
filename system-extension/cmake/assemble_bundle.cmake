# Lays out the system extension's bundle for an Apple build, afresh each
# time so that nothing of an earlier build stays in it:
#   Contents/Info.plist
#   Contents/MacOS/<executable>
#   Contents/Frameworks/Library.framework   the framework it loads, with its links
# The framework sits in the bundle's own Contents/Frameworks, which the
# run-path entry names: the system starts the extension from a copy
# of the bundle outside the application, where nothing else is found.
#
# cmake -DBUNDLE=<dir>.systemextension -DINFO_PLIST=<file> -DEXECUTABLE=<file> \
#       -DFRAMEWORK=<dir>/Library.framework -P assemble_bundle.cmake

cmake_minimum_required(VERSION 3.25)

foreach(v BUNDLE INFO_PLIST EXECUTABLE FRAMEWORK)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "assemble_bundle: ${v} not given")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${FRAMEWORK}" OR NOT EXISTS "${FRAMEWORK}/Versions/A/Library")
  message(FATAL_ERROR "assemble_bundle: ${FRAMEWORK} is not a Library.framework with Versions/A/Library")
endif()

file(REMOVE_RECURSE ${BUNDLE})
file(MAKE_DIRECTORY ${BUNDLE}/Contents/MacOS ${BUNDLE}/Contents/Frameworks)
file(COPY_FILE ${INFO_PLIST} ${BUNDLE}/Contents/Info.plist)
file(COPY ${EXECUTABLE} DESTINATION ${BUNDLE}/Contents/MacOS)
# file(COPY) copies symbolic links as links: Versions/Current and the
# top-level links stay what the framework's build made them.
file(COPY ${FRAMEWORK} DESTINATION ${BUNDLE}/Contents/Frameworks)
