# The three trust anchors of the updater, fixed at build time. They are
# compiled into the program through a generated header; nothing is read at
# run time.

set(ZUNOR_RELEASE_HOST "updates.zunor.invalid" CACHE STRING
  "Host name of the release server (no scheme, port or path)")
set(ZUNOR_RELEASE_KEY_ID "0000000000000000" CACHE STRING
  "Identifier of the release key: 16 lower-case hexadecimal characters")
set(ZUNOR_RELEASE_PUBLIC_KEY_HEX "" CACHE STRING
  "RSA public modulus of the release key, big-endian, lower-case hexadecimal")
# The next release key, trusted beside the current one while releases move
# to it; both empty (the default): the current key alone.
set(ZUNOR_NEXT_RELEASE_KEY_ID "" CACHE STRING
  "Identifier of the next release key, or empty: 16 lower-case hexadecimal characters")
set(ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX "" CACHE STRING
  "RSA public modulus of the next release key, big-endian, lower-case hexadecimal, or empty")

# The one rule of a release host's name, which zunor-release applies too.
set(ZUNOR_RELEASE_HOST_PATTERN_FILE ${CMAKE_CURRENT_LIST_DIR}/ReleaseHostPattern.txt)
file(STRINGS ${ZUNOR_RELEASE_HOST_PATTERN_FILE} ZUNOR_RELEASE_HOST_PATTERN REGEX "^\\^")
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZUNOR_RELEASE_HOST_PATTERN_FILE})
endif()

set(ZUNOR_KEY_ID_PATTERN "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")

# Whether key_hex is a modulus the updater loads: lower-case hexadecimal of
# at least 256 bytes.
function(zunor_is_loadable_key key_hex out)
  string(LENGTH "${key_hex}" key_length)
  if(key_hex MATCHES "^[0-9a-f]+$" AND NOT key_length LESS 512)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The next key: both settings or neither, a current key beside it, and an id
# and a modulus of its own. A build that trusted a next key it cannot load,
# or the current key twice, would strand the fleet on the day releases move
# to the next key, so each of these stops the configure step.
function(zunor_check_next_release_key key_id key_hex next_id next_hex)
  if(next_id STREQUAL "" AND next_hex STREQUAL "")
    return()
  endif()
  if(next_hex STREQUAL "")
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is empty, but ZUNOR_NEXT_RELEASE_KEY_ID is "
      "\"${next_id}\": give the next key's id and modulus together, or neither")
  endif()
  if(next_id STREQUAL "")
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_KEY_ID is empty, but ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is set: "
      "give the next key's id and modulus together, or neither")
  endif()
  if(NOT next_id MATCHES "${ZUNOR_KEY_ID_PATTERN}")
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_KEY_ID must be 16 lower-case hexadecimal characters; "
      "got \"${next_id}\"")
  endif()
  zunor_is_loadable_key("${next_hex}" next_loads)
  if(NOT next_loads)
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is not lower-case hexadecimal of at least "
      "256 bytes: the updater could not load the next key")
  endif()
  zunor_is_loadable_key("${key_hex}" current_loads)
  if(NOT current_loads)
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_KEY_ID is set, but ZUNOR_RELEASE_PUBLIC_KEY_HEX is not "
      "lower-case hexadecimal of at least 256 bytes: a next key needs a current one")
  endif()
  if(next_id STREQUAL key_id)
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_KEY_ID is ZUNOR_RELEASE_KEY_ID (\"${key_id}\"): the next "
      "key needs an id of its own")
  endif()
  # The same number whatever leading zeros the text carries.
  string(REGEX REPLACE "^0+" "" current_value "${key_hex}")
  string(REGEX REPLACE "^0+" "" next_value "${next_hex}")
  if(next_value STREQUAL current_value)
    message(FATAL_ERROR
      "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX is the modulus of ZUNOR_RELEASE_PUBLIC_KEY_HEX: "
      "one key under two ids (\"${key_id}\" and \"${next_id}\")")
  endif()
endfunction()

# Checks one set of settings; a bad host or key id stops the configure step.
# A missing or malformed key only warns: such a program builds, and refuses
# every update with "the Zunor release public key is not configured".
function(zunor_check_release_settings host key_id key_hex)
  set(next_id "")
  set(next_hex "")
  if(ARGC GREATER 4)
    set(next_id "${ARGV3}")
    set(next_hex "${ARGV4}")
  endif()
  if(NOT host MATCHES "${ZUNOR_RELEASE_HOST_PATTERN}")
    message(FATAL_ERROR
      "ZUNOR_RELEASE_HOST must be a plain lower-case host name without scheme, "
      "port or path; got \"${host}\"")
  endif()
  if(NOT key_id MATCHES "${ZUNOR_KEY_ID_PATTERN}")
    message(FATAL_ERROR
      "ZUNOR_RELEASE_KEY_ID must be 16 lower-case hexadecimal characters; "
      "got \"${key_id}\"")
  endif()
  string(LENGTH "${key_hex}" key_length)
  if(key_length EQUAL 0)
    message(WARNING
      "ZUNOR_RELEASE_PUBLIC_KEY_HEX is empty: this updater will refuse every "
      "update until it is built with the release public key")
  elseif(NOT key_hex MATCHES "^[0-9a-f]+$" OR key_length LESS 512)
    message(WARNING
      "ZUNOR_RELEASE_PUBLIC_KEY_HEX is not lower-case hexadecimal of at least "
      "256 bytes: this updater will refuse every update")
  endif()
  zunor_check_next_release_key("${key_id}" "${key_hex}" "${next_id}" "${next_hex}")
endfunction()

# Writes the settings header into dir (as release_settings_values.hpp). Two
# more arguments, when given, are the next key's id and modulus.
function(zunor_write_release_settings dir host key_id key_hex)
  set(ZUNOR_SETTING_NEXT_KEY_ID "")
  set(ZUNOR_SETTING_NEXT_KEY_HEX "")
  if(ARGC GREATER 5)
    set(ZUNOR_SETTING_NEXT_KEY_ID "${ARGV4}")
    set(ZUNOR_SETTING_NEXT_KEY_HEX "${ARGV5}")
  endif()
  zunor_check_release_settings("${host}" "${key_id}" "${key_hex}"
    "${ZUNOR_SETTING_NEXT_KEY_ID}" "${ZUNOR_SETTING_NEXT_KEY_HEX}")
  set(ZUNOR_SETTING_HOST "${host}")
  set(ZUNOR_SETTING_KEY_ID "${key_id}")
  set(ZUNOR_SETTING_KEY_HEX "${key_hex}")
  configure_file(${PROJECT_SOURCE_DIR}/macos-updater/release_settings_values.hpp.in
    ${dir}/release_settings_values.hpp @ONLY)
endfunction()
