// Moving releases from one release key to the next without stranding a Mac.
// An updater trusts the key it was built with and, optionally, a next key.
// The move is safe in this order: make the next key; build and ship
// updaters that trust both; once the fleet runs them, sign under the next
// key; later make the key after it, and ship updaters whose current key is
// the new one. A release signed under a key the fleet's updaters do not
// trust is refused by every one of them, for good.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"
#include "settings_file.hpp"

namespace zunor::release {

// keygen --next: the settings of the updaters now, read from path, whose
// host must be host. The new key comes after the newest key they trust: the
// current key when they name no next key, otherwise the next key, which
// must then be marked as shipped (the current key is dropped by the
// updaters built with the result). Returns the settings the new key goes
// beside, with no next key.
result<releaseSettings> settingsBeforeNextKey(const std::string& path, const std::string& host);

// before, with the key of modulus as its next key.
releaseSettings withNextKey(const releaseSettings& before, std::span<const unsigned char> modulus);

// sign: the key id to sign under with the key of modulus (shown as
// keyName): the settings' next key when it is that one, which needs the
// settings' mark that it is shipped or keyShipped (--key-shipped); empty
// when it is not the next key (the current key's checks follow).
result<std::string> nextKeyIdToSignWith(const settingsFileContents& contents,
                                        std::span<const unsigned char> modulus, const std::string& keyName,
                                        bool keyShipped);

// The line of sign's and verify's summary that names which trusted key
// signed (under id) and which updater builds accept the manifest; empty
// when key trusts one key only, whose id the summary names already.
std::string trustedSignerLine(const releaseKey& key, std::string_view id);

// "current" or "next": which of the two trusted keys id names, for --json;
// empty when key trusts one key only.
std::string trustedSignerRole(const releaseKey& key, std::string_view id);

}  // namespace zunor::release
