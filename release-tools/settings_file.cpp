/*
 * Reads, checks and writes the release settings file. parseSettingsFileContents splits the text
 * into lines and puts each NAME=VALUE into one of six slots, refusing a CR, an unknown name and a
 * name given twice. It then requires the first three slots and checks the host, the key id, the
 * next key's pair and the shipped mark. The read functions cap a file at 64 KiB before parsing it.
 * resolveSettings takes either a file or three values given one by one, which get the same host
 * and id checks; formatSettingsFile writes text this parser accepts.
 */
#include "settings_file.hpp"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "file_io.hpp"
#include "release_key.hpp"
#include "release_host_pattern.hpp"

namespace zunor::release {
namespace {

// The build's rule of a release host's name. RE2 runs in linear time, and
// its "$" matches only at the very end, so a final newline does not pass.
const RE2 kHostPattern{std::string(kReleaseHostPattern)};

// Far more than three settings with a 3072-bit key need.
constexpr size_t kMaxSettingsFileSize = static_cast<size_t>(64) * 1024;

// A name of this tool's family of settings, which is no secret to show.
bool looksLikeSettingName(std::string_view name) {
  // The prefix is checked first, and the loop then checks every character, prefix included:
  // "ZUNOR_FOO_2" passes, while "ZUNOR_foo" and "zunor_x" do not.
  if (!name.starts_with("ZUNOR_")) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

result<void> checkNextKey(const releaseSettings& settings, bool idGiven, bool modulusGiven) {
  // Neither given means the settings name no next key, which is fine.
  if (!idGiven && !modulusGiven) return {};
  if (!idGiven) {
    return fail(std::string(kNextPublicKeySetting) + " without " + std::string(kNextKeyIdSetting) +
                ": give the next key's id and modulus together");
  }
  if (!modulusGiven) {
    return fail(std::string(kNextKeyIdSetting) + " without " + std::string(kNextPublicKeySetting) +
                ": give the next key's id and modulus together");
  }
  // The next key's id is held to the same form as the current one's.
  if (auto k = checkKeyId(settings.NextKeyID); !k) return wrap(std::string(kNextKeyIdSetting), k.error());
  if (settings.PublicKeyHex.empty()) {
    return fail(std::string(kNextKeyIdSetting) + " without " + std::string(kPublicKeySetting) +
                ": a next key needs a current one");
  }
  // Two identical ids would leave the updater unable to tell which key signed a manifest.
  if (settings.NextKeyID == settings.KeyID) {
    return fail(std::string(kNextKeyIdSetting) + " is " + std::string(kKeyIdSetting) + " (" + settings.KeyID +
                "): the next key needs an id of its own");
  }
  // Moduli are compared without leading zeros, so "00ab12" and "ab12" count as one key; when
  // either hex fails to decode, this comparison is skipped and the text is left as written.
  std::vector<unsigned char> current;
  std::vector<unsigned char> next;
  if (decodeHex(settings.PublicKeyHex, current) && decodeHex(settings.NextPublicKeyHex, next) &&
      withoutLeadingZeros(std::move(current)) == withoutLeadingZeros(std::move(next))) {
    return fail(std::string(kNextPublicKeySetting) + " is the modulus of " + std::string(kPublicKeySetting) +
                ": one key under two ids (" + settings.KeyID + " and " + settings.NextKeyID + ")");
  }
  return {};
}

result<void> checkReleaseHost(std::string_view host) {
  // FullMatch must match the whole string, so a valid host followed by "/path" fails.
  if (RE2::FullMatch(host, kHostPattern)) return {};
  return fail("invalid release host \"" + std::string(host) +
              "\": a lower-case host name without scheme, port or path");
}

result<void> checkKeyId(std::string_view keyId) {
  // "e35c457c62df80c6" passes; upper-case letters or 15 characters fail.
  bool ok = keyId.size() == 16;
  for (char c : keyId) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (ok) return {};
  return fail("invalid key id \"" + std::string(keyId) +
              "\": 16 lower-case hexadecimal characters");
}

std::string formatSettingsFile(const releaseSettings& settings) {
  std::string out =
      "# Build settings of the Zunor macOS updater for this release key.\n";
  out += std::string(kHostSetting) + "=" + settings.Host + "\n";
  out += std::string(kKeyIdSetting) + "=" + settings.KeyID + "\n";
  out += std::string(kPublicKeySetting) + "=" + settings.PublicKeyHex + "\n";
  // Without a next id, the file ends after the three required lines.
  if (settings.NextKeyID.empty()) return out;
  out += std::string(kNextKeyIdSetting) + "=" + settings.NextKeyID + "\n";
  out += std::string(kNextPublicKeySetting) + "=" + settings.NextPublicKeyHex + "\n";
  out += "# \"yes\" once updaters that trust the next key run on the fleet; until then\n"
         "# zunor-release sign refuses to sign with it without --key-shipped.\n";
  // A freshly written file always marks the next key as not shipped; the engineer changes it by
  // hand.
  out += std::string(kNextKeyShippedSetting) + "=no\n";
  return out;
}

result<releaseSettings> parseSettingsFile(std::string_view text, const std::string& name) {
  // Only the settings are kept; the shipped mark is dropped.
  auto contents = parseSettingsFileContents(text, name);
  if (!contents) return std::unexpected(contents.error());
  return contents->Settings;
}

result<settingsFileContents> parseSettingsFileContents(std::string_view text, const std::string& name) {
  // The three settings every file has, then the next key's, which are
  // optional.
  constexpr size_t kRequired = 3;
  // Slots follow kNames' order. The optional tells "ZUNOR_RELEASE_HOST=" (given, empty) apart from
  // a missing line.
  std::array<std::optional<std::string>, 6> values;
  constexpr std::array<std::string_view, 6> kNames = {kHostSetting,      kKeyIdSetting,         kPublicKeySetting,
                                                      kNextKeyIdSetting, kNextPublicKeySetting, kNextKeyShippedSetting};
  int lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline has end == npos: substr takes the rest and the whole text is
    // consumed, ending the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    std::string where = name + " line " + std::to_string(lineNumber);
    // A shell that sources the file keeps a CR as part of the value, and
    // the build then gets it too.
    if (line.find('\r') != std::string_view::npos) {
      return fail(where + ": a carriage return (CR); save the file with LF line ends only");
    }
    // A comment needs "#" in the first column; " # x" has no "=" and is an error.
    if (line.empty() || line.front() == '#') continue;
    // The first "=" splits, so a value may itself contain "=".
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail(where + ": expected NAME=VALUE");
    std::string_view key = line.substr(0, equals);
    size_t index = 0;
    while (index < kNames.size() && kNames[index] != key) ++index;
    // Only a ZUNOR_-style name is echoed; any other line's text stays out of the message.
    if (index == kNames.size() && looksLikeSettingName(key)) {
      return fail(where + ": unknown setting " + std::string(key));
    }
    if (index == kNames.size()) {
      return fail(where + ": not a setting; the settings are " + std::string(kHostSetting) + ", " +
                  std::string(kKeyIdSetting) + " and " + std::string(kPublicKeySetting));
    }
    // A repeated name is refused even when both values agree.
    if (values[index]) return fail(where + ": " + std::string(key) + " is given twice");
    values[index] = std::string(line.substr(equals + 1));
  }
  std::array<std::string, 6> found;
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::optional<std::string>& value = values[i];
    // Only the first kRequired slots are mandatory; absent optional ones become "".
    if (!value && i < kRequired) return fail(name + ": " + std::string(kNames[i]) + " is missing");
    found[i] = value.value_or("");
  }
  // The first five slots fill the settings in order; only the exact text "yes" marks the next key
  // as shipped.
  settingsFileContents contents{{found[0], found[1], found[2], found[3], found[4]}, found[5] == "yes"};
  const releaseSettings& settings = contents.Settings;
  if (auto h = checkReleaseHost(settings.Host); !h) return wrap(name, h.error());
  if (auto k = checkKeyId(settings.KeyID); !k) return wrap(name, k.error());
  // has_value is passed rather than emptiness, so "ZUNOR_NEXT_RELEASE_KEY_ID=" alone counts as
  // given and fails for want of a modulus.
  if (auto n = checkNextKey(settings, values[3].has_value(), values[4].has_value()); !n) return wrap(name, n.error());
  // The mark's value is judged only when the line was present; a missing line means "no".
  if (values[5] && found[5] != "yes" && found[5] != "no") {
    return fail(name + ": " + std::string(kNextKeyShippedSetting) + " is \"yes\" or \"no\"");
  }
  if (values[5] && !values[3]) {
    return fail(name + ": " + std::string(kNextKeyShippedSetting) + " without a next key (" +
                std::string(kNextKeyIdSetting) + ")");
  }
  return contents;
}

result<settingsFileContents> readSettingsFileContents(const std::string& path, const std::string& option) {
  // One byte past the limit is read so that an oversized file shows itself: 65,537 bytes back
  // means it exceeds 65,536.
  auto text = readFileUpTo(path, kMaxSettingsFileSize + 1, option + " ");
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxSettingsFileSize) {
    return fail(option + " " + path + " is larger than " + std::to_string(kMaxSettingsFileSize) + " bytes");
  }
  return parseSettingsFileContents(*text, option + " " + path);
}

result<releaseSettings> readSettingsFile(const std::string& path) {
  auto text = readFileUpTo(path, kMaxSettingsFileSize + 1, "--settings ");
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxSettingsFileSize) {
    return fail("--settings " + path + " is larger than " + std::to_string(kMaxSettingsFileSize) + " bytes");
  }
  return parseSettingsFile(*text, "--settings " + path);
}

result<releaseSettings> resolveSettings(const settingsSource& source) {
  // A file wins: the separately given values are then ignored.
  if (!source.File.empty()) return readSettingsFile(source.File);
  if (auto h = checkReleaseHost(source.Host); !h) return std::unexpected(h.error());
  if (auto k = checkKeyId(source.KeyID); !k) return std::unexpected(k.error());
  // The public key is not checked here and may be empty (sign fills it from the signing key).
  return releaseSettings{source.Host, source.KeyID, source.PublicKeyHex};
}

result<settingsFileContents> resolveSettingsContents(const settingsSource& source) {
  if (!source.File.empty()) return readSettingsFileContents(source.File);
  auto settings = resolveSettings(source);
  if (!settings) return std::unexpected(settings.error());
  // Values given one by one never mark a next key as shipped.
  return settingsFileContents{*settings, false};
}

}  // namespace zunor::release
