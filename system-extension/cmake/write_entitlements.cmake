# Writes the extension's entitlements for one signing team, refusing a team
# identifier that is not ten upper-case letters and digits: anything else
# would sign the extension into the wrong team, or break the property list.
#
# From a build: include() this file and call zunor_write_entitlements().
# On its own:
#   cmake -DTEAM_ID=<id> -DOUTPUT=<file> -P write_entitlements.cmake

set(ZUNOR_ENTITLEMENTS_TEMPLATE
  ${CMAKE_CURRENT_LIST_DIR}/../io.velmora.qorvi.system.entitlements.in)

function(zunor_write_entitlements team_id output)
  if(NOT team_id MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
    message(FATAL_ERROR "team identifier \"${team_id}\" is not ten upper-case letters and digits")
  endif()
  set(TEAM_ID ${team_id})
  configure_file(${ZUNOR_ENTITLEMENTS_TEMPLATE} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  if(NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DTEAM_ID=<id> -DOUTPUT=<file> -P write_entitlements.cmake")
  endif()
  zunor_write_entitlements("${TEAM_ID}" "${OUTPUT}")
endif()
