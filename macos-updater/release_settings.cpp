/*
 * Fills the settings from the build's macros: release host, key id and public key, and the next
 * key id and public key.
 */
#include "release_settings.hpp"

#include "release_settings_values.hpp"

namespace zunor {

releaseSettings builtInReleaseSettings() {
  return releaseSettings{
      .Host = ZUNOR_RELEASE_HOST_VALUE,
      .KeyID = ZUNOR_RELEASE_KEY_ID_VALUE,
      .PublicKeyHex = ZUNOR_RELEASE_PUBLIC_KEY_HEX_VALUE,
      .NextKeyID = ZUNOR_NEXT_RELEASE_KEY_ID_VALUE,
      .NextPublicKeyHex = ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX_VALUE,
  };
}

}  // namespace zunor
