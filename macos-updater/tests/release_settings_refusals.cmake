# The configure step's refusals of bad trust settings, each case checked in a
# CMake process of its own (a refusal ends the process), with the line it
# must print. Run by CTest as:
#   cmake -DZUNOR_SOURCE_DIR=... -P release_settings_refusals.cmake
# One case alone: -DCASE_HOST=... -DCASE_ID=... and so on.

if(DEFINED CASE_HOST)
  include(${ZUNOR_SOURCE_DIR}/cmake/ReleaseSettings.cmake)
  zunor_check_release_settings("${CASE_HOST}" "${CASE_ID}" "${CASE_HEX}" "${CASE_NEXT_ID}" "${CASE_NEXT_HEX}")
  return()
endif()

file(READ ${ZUNOR_SOURCE_DIR}/tests/data/release-test-key.modulus a_hex)
file(READ ${ZUNOR_SOURCE_DIR}/tests/data/release-test-key-b.modulus b_hex)
string(STRIP "${a_hex}" a_hex)
string(STRIP "${b_hex}" b_hex)
set(a_id e35c457c62df80c6)
set(b_id 568d3855e4658031)
set(host updates.zunor.test)

# name; next id; next modulus; current modulus; the line wanted ("" for none).
function(check name next_id next_hex current_hex want)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DZUNOR_SOURCE_DIR=${ZUNOR_SOURCE_DIR}
      -DCASE_HOST=${host} -DCASE_ID=${a_id} -DCASE_HEX=${current_hex}
      -DCASE_NEXT_ID=${next_id} -DCASE_NEXT_HEX=${next_hex}
      -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  # CMake wraps long messages; the words are what counts.
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(want STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: refused, but should configure: ${err}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: configured, but should be refused with \"${want}\"")
  else()
    string(FIND "${err}" "${want}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: refused with \"${err}\", wanted \"${want}\"")
    else()
      message(STATUS "${name}: refused: ${want}")
    endif()
  endif()
endfunction()

check("no next key" "" "" "${a_hex}" "")
check("a next key" "${b_id}" "${b_hex}" "${a_hex}" "")
check("the same id twice" "${a_id}" "${b_hex}" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_KEY_ID is ZUNOR_RELEASE_KEY_ID (\"${a_id}\"): the next key needs an id of its own")
check("the same modulus under two ids" "${b_id}" "${a_hex}" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is the modulus of ZUNOR_RELEASE_PUBLIC_KEY_HEX: one key under two ids (\"${a_id}\" and \"${b_id}\")")
check("the same modulus with a leading zero byte" "${b_id}" "00${a_hex}" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is the modulus of ZUNOR_RELEASE_PUBLIC_KEY_HEX")
check("a next key without a current one" "${b_id}" "${b_hex}" ""
  "ZUNOR_NEXT_RELEASE_KEY_ID is set, but ZUNOR_RELEASE_PUBLIC_KEY_HEX is not lower-case hexadecimal of at least 256 bytes: a next key needs a current one")
check("a next id without its modulus" "${b_id}" "" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is empty, but ZUNOR_NEXT_RELEASE_KEY_ID is \"${b_id}\": give the next key's id and modulus together, or neither")
check("a next modulus without its id" "" "${b_hex}" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_KEY_ID is empty, but ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is set: give the next key's id and modulus together, or neither")
check("a next id in upper case" "568D3855E4658031" "${b_hex}" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_KEY_ID must be 16 lower-case hexadecimal characters; got \"568D3855E4658031\"")
check("a short next modulus" "${b_id}" "ffff" "${a_hex}"
  "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is not lower-case hexadecimal of at least 256 bytes: the updater could not load the next key")
