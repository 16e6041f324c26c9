// The trust anchors compiled into this program.
#pragma once

#include "manifest.hpp"

namespace zunor {

// The release host, key id and public key the build was configured with,
// and the next key id and public key when it trusts a next key.
releaseSettings builtInReleaseSettings();

}  // namespace zunor
