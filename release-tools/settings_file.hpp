// The release settings file that keygen writes beside the key, and that sign
// and verify read with --settings. It holds the three values the updater is
// built with, one NAME=VALUE line each, under the names of the CMake cache
// variables, so that a shell can source it too:
//
//   ZUNOR_RELEASE_HOST=updates.example.com
//   ZUNOR_RELEASE_KEY_ID=e35c457c62df80c6
//   ZUNOR_RELEASE_PUBLIC_KEY_HEX=9c1587d7...
//
// Blank lines and lines starting with "#" are ignored. Any other line, a
// name given twice or a name missing is an error, and so is a CR anywhere
// (CR LF line ends): a shell that sources the file would keep it in the
// value.
//
// While releases move to a new key, the file names the next key too, and
// whether updaters that trust it have reached the fleet:
//
//   ZUNOR_NEXT_RELEASE_KEY_ID=568d3855e4658031
//   ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX=b1f0...
//   ZUNOR_NEXT_RELEASE_KEY_SHIPPED=no
//
// The first two are the updater's build settings of that name; the last is
// this tool's alone ("yes" or "no", "no" when left out): sign refuses the
// next key until it says "yes" or --key-shipped is given.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"

namespace zunor::release {

// The names of the three settings, as CMake knows them.
inline constexpr std::string_view kHostSetting = "ZUNOR_RELEASE_HOST";
inline constexpr std::string_view kKeyIdSetting = "ZUNOR_RELEASE_KEY_ID";
inline constexpr std::string_view kPublicKeySetting = "ZUNOR_RELEASE_PUBLIC_KEY_HEX";
inline constexpr std::string_view kNextKeyIdSetting = "ZUNOR_NEXT_RELEASE_KEY_ID";
inline constexpr std::string_view kNextPublicKeySetting = "ZUNOR_NEXT_RELEASE_PUBLIC_KEY_HEX";
inline constexpr std::string_view kNextKeyShippedSetting = "ZUNOR_NEXT_RELEASE_KEY_SHIPPED";

// A settings file as read: the updater's settings, and whether its next key
// is marked as shipped to the fleet.
struct settingsFileContents {
  releaseSettings Settings;
  bool NextKeyShipped = false;
};

// The build refuses a host that is not a plain lower-case host name (no
// scheme, port or path) and a key id that is not 16 lower-case hexadecimal
// characters; so do these.
result<void> checkReleaseHost(std::string_view host);
result<void> checkKeyId(std::string_view keyId);

// The next key of settings, whose id and modulus were given or not: both or
// neither, an id of its own and not the current key's modulus again.
result<void> checkNextKey(const releaseSettings& settings, bool idGiven, bool modulusGiven);

// The file's text for settings, with a comment line on top; a next key comes
// with its lines and ZUNOR_NEXT_RELEASE_KEY_SHIPPED=no.
std::string formatSettingsFile(const releaseSettings& settings);

// The settings in text; name says where the text came from in messages
// ("--settings FILE"). The public key is taken as written: loading it is the
// updater's judgement. A line that is not a setting is reported by its
// number, and its text is shown only when it names a ZUNOR_ setting: a file
// given to the wrong option may hold a secret.
// A next key must come with both its id and its modulus, an id of its own
// and a modulus of its own, as the build requires.
result<releaseSettings> parseSettingsFile(std::string_view text, const std::string& name);
result<settingsFileContents> parseSettingsFileContents(std::string_view text, const std::string& name);

// Reads and parses the settings file at path, a regular file; messages name
// it as "--settings PATH".
result<releaseSettings> readSettingsFile(const std::string& path);
// option names the file in messages ("--next PATH" for keygen --next).
result<settingsFileContents> readSettingsFileContents(const std::string& path,
                                                      const std::string& option = "--settings");

// Where sign and verify take the settings from: a settings file, or the
// three values given one by one.
struct settingsSource {
  std::string File;  // empty: the values below
  std::string Host;
  std::string KeyID;
  std::string PublicKeyHex;  // sign may leave it empty: the signing key's own
};

// The settings of source: the file's, or the values after the same checks
// the file's get.
result<releaseSettings> resolveSettings(const settingsSource& source);
// The same with the file's mark of the next key (none for values given one
// by one: they name no next key).
result<settingsFileContents> resolveSettingsContents(const settingsSource& source);

}  // namespace zunor::release
