# The three trust anchors of the updater, fixed at build time. They are
# compiled into the program through a generated header; nothing is read at
# run time.

set(ZUNOR_RELEASE_HOST "updates.zunor.invalid" CACHE STRING
  "Host name of the release server (no scheme, port or path)")
set(ZUNOR_RELEASE_KEY_ID "0000000000000000" CACHE STRING
  "Identifier of the release key: 16 lower-case hexadecimal characters")
set(ZUNOR_RELEASE_PUBLIC_KEY_HEX "" CACHE STRING
  "RSA public modulus of the release key, big-endian, lower-case hexadecimal")

# The one rule of a release host's name, which zunor-release applies too.
set(ZUNOR_RELEASE_HOST_PATTERN_FILE ${CMAKE_CURRENT_LIST_DIR}/ReleaseHostPattern.txt)
file(STRINGS ${ZUNOR_RELEASE_HOST_PATTERN_FILE} ZUNOR_RELEASE_HOST_PATTERN REGEX "^\\^")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZUNOR_RELEASE_HOST_PATTERN_FILE})

# Checks one set of settings; a bad host or key id stops the configure step.
# A missing or malformed key only warns: such a program builds, and refuses
# every update with "the Zunor release public key is not configured".
function(zunor_check_release_settings host key_id key_hex)
  if(NOT host MATCHES "${ZUNOR_RELEASE_HOST_PATTERN}")
    message(FATAL_ERROR
      "ZUNOR_RELEASE_HOST must be a plain lower-case host name without scheme, "
      "port or path; got \"${host}\"")
  endif()
  if(NOT key_id MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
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
endfunction()

# Writes the settings header into dir (as release_settings_values.hpp).
function(zunor_write_release_settings dir host key_id key_hex)
  zunor_check_release_settings("${host}" "${key_id}" "${key_hex}")
  set(ZUNOR_SETTING_HOST "${host}")
  set(ZUNOR_SETTING_KEY_ID "${key_id}")
  set(ZUNOR_SETTING_KEY_HEX "${key_hex}")
  configure_file(${PROJECT_SOURCE_DIR}/macos-updater/release_settings_values.hpp.in
    ${dir}/release_settings_values.hpp @ONLY)
endfunction()
