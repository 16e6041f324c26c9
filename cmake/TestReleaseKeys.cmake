# The throw-away release keys of the tests, kept in the repository for tests
# only: A (the test release key) and B and C, for builds that trust a next
# key and for moving releases from one key to the next. Each id is the first
# 8 bytes of SHA-256 over the modulus, as the release tool derives ids.
# Included by the tests and by the fuzz build, which both compile
# test_signing.cpp; ZUNOR_TEST_KEY_DEFINITIONS are the compile definitions
# that file needs. The settings are cached so that the release tool's tests,
# in a sibling folder, see them too.
set(ZUNOR_TEST_RELEASE_HOST "updates.zunor.test" CACHE INTERNAL "")
set(ZUNOR_TEST_RELEASE_KEY_ID "e35c457c62df80c6" CACHE INTERNAL "")
set(ZUNOR_TEST_KEY_B_ID "568d3855e4658031" CACHE INTERNAL "")
set(ZUNOR_TEST_KEY_C_ID "6610c07ee79e69a6" CACHE INTERNAL "")
set(ZUNOR_TEST_DATA_DIR ${PROJECT_SOURCE_DIR}/tests/data CACHE INTERNAL "")
foreach(k RELEASE KEY_B KEY_C)
  if(k STREQUAL "RELEASE")
    set(file release-test-key.modulus)
  else()
    string(TOLOWER ${k} lower)
    string(REPLACE "key_" "key-" lower ${lower})
    set(file release-test-${lower}.modulus)
  endif()
  file(READ ${ZUNOR_TEST_DATA_DIR}/${file} hex)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZUNOR_TEST_DATA_DIR}/${file})
  string(STRIP "${hex}" hex)
  set(ZUNOR_TEST_${k}_PUBLIC_KEY_HEX "${hex}" CACHE INTERNAL "")
endforeach()
set(ZUNOR_TEST_KEY_DEFINITIONS
  ZUNOR_TEST_DATA_DIR="${ZUNOR_TEST_DATA_DIR}"
  ZUNOR_TEST_RELEASE_HOST="${ZUNOR_TEST_RELEASE_HOST}"
  ZUNOR_TEST_RELEASE_KEY_ID="${ZUNOR_TEST_RELEASE_KEY_ID}"
  ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX="${ZUNOR_TEST_RELEASE_PUBLIC_KEY_HEX}"
  ZUNOR_TEST_KEY_B_ID="${ZUNOR_TEST_KEY_B_ID}"
  ZUNOR_TEST_KEY_B_PUBLIC_KEY_HEX="${ZUNOR_TEST_KEY_B_PUBLIC_KEY_HEX}"
  ZUNOR_TEST_KEY_C_ID="${ZUNOR_TEST_KEY_C_ID}"
  ZUNOR_TEST_KEY_C_PUBLIC_KEY_HEX="${ZUNOR_TEST_KEY_C_PUBLIC_KEY_HEX}")
