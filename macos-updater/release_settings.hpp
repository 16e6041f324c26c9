// The trust anchors compiled into this program.
#pragma once

#include "manifest.hpp"

namespace zunor {

// The release host, key id and public key the build was configured with.
releaseSettings builtInReleaseSettings();

}  // namespace zunor
