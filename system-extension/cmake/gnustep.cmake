# Foundation and the object run time on systems without Apple's: GNUstep
# Base as Foundation, on GCC's object run time (libobjc), compiled with the
# Objective-C++ compiler in its GCC run-time mode. Gives the interface
# target zunor_objc_foundation, which every Objective-C++ target here links.
#
# GCC keeps the run time's headers (objc/objc.h, objc/runtime.h) in its
# own include folder, beside the library, where only GCC looks. That
# folder also holds GCC's versions of the compiler's own headers
# (stddef.h, ...), so it is searched after every other folder
# (-idirafter), where it supplies only what the compiler lacks. The
# compiler itself says which GCC installation's libobjc it links.

find_path(ZUNOR_GNUSTEP_INCLUDE_DIR Foundation/Foundation.h PATH_SUFFIXES GNUstep REQUIRED)
find_library(ZUNOR_GNUSTEP_BASE_LIBRARY gnustep-base REQUIRED)
execute_process(
  COMMAND ${CMAKE_OBJCXX_COMPILER} -print-file-name=libobjc.so
  OUTPUT_VARIABLE ZUNOR_OBJC_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(objc_dir "${ZUNOR_OBJC_LIBRARY}" DIRECTORY)
if(NOT IS_ABSOLUTE "${ZUNOR_OBJC_LIBRARY}" OR NOT EXISTS "${objc_dir}/include/objc/runtime.h")
  message(FATAL_ERROR "GCC's object run time (libobjc with objc/runtime.h) not found beside "
                      "\"${ZUNOR_OBJC_LIBRARY}\"; install libobjc-12-dev")
endif()

find_package(Threads REQUIRED)
add_library(zunor_objc_foundation INTERFACE)
target_compile_options(zunor_objc_foundation INTERFACE
  # The object run time's ABI, and the class of @"..." literals, as GNUstep
  # Base is built for.
  -fobjc-runtime=gcc
  -fconstant-string-class=NSConstantString
  -fobjc-exceptions
  -idirafter ${objc_dir}/include)
target_compile_definitions(zunor_objc_foundation INTERFACE
  GNUSTEP GNUSTEP_BASE_LIBRARY=1 GNU_RUNTIME=1 _NATIVE_OBJC_EXCEPTIONS)
target_include_directories(zunor_objc_foundation SYSTEM INTERFACE ${ZUNOR_GNUSTEP_INCLUDE_DIR})
target_link_libraries(zunor_objc_foundation INTERFACE
  ${ZUNOR_GNUSTEP_BASE_LIBRARY} ${ZUNOR_OBJC_LIBRARY} Threads::Threads)
