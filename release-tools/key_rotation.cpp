/*
 * Plans release key rotation from settings files. settingsBeforeNextKey chooses the key that a
 * newly made next key should follow, and withNextKey adds that key beside it. nextKeyIdToSignWith
 * decides whether a signing key is the settings' next key and whether it may sign yet.
 * trustedSignerLine and trustedSignerRole tell, for a key that has a next key, which of the two
 * signed. Each refusal names the updaters that would be stranded.
 */
#include "key_rotation.hpp"

#include <vector>

#include "release_key.hpp"

namespace zunor::release {

result<releaseSettings> settingsBeforeNextKey(const std::string& path, const std::string& host) {
  auto contents = readSettingsFileContents(path, "--next");
  if (!contents) return std::unexpected(contents.error());
  const releaseSettings& now = contents->Settings;
  // A next key must serve the same release host as the settings it extends.
  if (now.Host != host) {
    return fail("--next " + path + " is for release host " + now.Host + ", not " + host +
                ": a next key is for the same updaters");
  }
  // With no next key named, the current key stays current and the next-key fields of the result
  // are left empty.
  if (now.NextKeyID.empty()) return releaseSettings{now.Host, now.KeyID, now.PublicKeyHex};
  if (!contents->NextKeyShipped) {
    return fail("--next " + path + " names next key " + now.NextKeyID + ", not marked as shipped (" +
                std::string(kNextKeyShippedSetting) +
                "=yes): a key after it would go with updaters that drop key " + now.KeyID +
                " before the fleet trusts " + now.NextKeyID);
  }
  // The shipped next key becomes the current key of the result, and the old current key is
  // dropped.
  return releaseSettings{now.Host, now.NextKeyID, now.NextPublicKeyHex};
}

releaseSettings withNextKey(const releaseSettings& before, std::span<const unsigned char> modulus) {
  return releaseSettings{before.Host, before.KeyID, before.PublicKeyHex, keyIdOfModulus(modulus),
                         lowerHex(modulus)};
}

result<std::string> nextKeyIdToSignWith(const settingsFileContents& contents,
                                        std::span<const unsigned char> modulus, const std::string& keyName,
                                        bool keyShipped) {
  const releaseSettings& settings = contents.Settings;
  std::vector<unsigned char> next;
  // An empty id, not a failure, means the key is not the settings' next key, and so does a next
  // public key whose hex does not decode.
  if (settings.NextKeyID.empty() || !decodeHex(settings.NextPublicKeyHex, next)) return std::string();
  // Leading zero bytes of the decoded hex are dropped before the byte-by-byte comparison with
  // modulus.
  if (withoutLeadingZeros(std::move(next)) != std::vector<unsigned char>(modulus.begin(), modulus.end())) {
    return std::string();
  }
  std::string id = keyIdOfModulus(modulus);
  // When the modulus matches but the stated id differs, the settings contradict themselves, and
  // that fails instead of giving an empty id.
  if (settings.NextKeyID != id) {
    return fail("next key id " + settings.NextKeyID + " is not the id of signing key " + keyName + " (key id " +
                id + ")");
  }
  // Signing is allowed when either the settings mark the next key as shipped or the caller says so
  // through keyShipped.
  if (!contents.NextKeyShipped && !keyShipped) {
    return fail("signing key " + keyName + " is the settings' next key " + id + ", which they do not mark as "
                "shipped (" + std::string(kNextKeyShippedSetting) + "=yes): every updater that trusts only key " +
                settings.KeyID + " would refuse this release for good; once updaters that trust " + id +
                " run on the fleet, mark it so or give --key-shipped");
  }
  return id;
}

std::string trustedSignerLine(const releaseKey& key, std::string_view id) {
  // A key without a next key has nothing to tell apart, so no line is shown.
  if (!key.Next) return {};
  // Any id other than the next key's is described as the current key.
  const bool next = id == key.Next->KeyID;
  const std::string other = next ? key.KeyID : key.Next->KeyID;
  std::string shown(id);
  return std::string("signed with: the ") + (next ? "next" : "current") + " key " + shown +
         " of the settings; accepted by updaters built with ZUNOR_RELEASE_KEY_ID=" + shown +
         " or ZUNOR_NEXT_RELEASE_KEY_ID=" + shown + ", refused by those that trust key " + other +
         " and not " + shown + "\n";
}

std::string trustedSignerRole(const releaseKey& key, std::string_view id) {
  if (!key.Next) return {};
  return id == key.Next->KeyID ? "next" : "current";
}

}  // namespace zunor::release
