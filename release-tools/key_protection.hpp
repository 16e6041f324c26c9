// Keeping the release key's material out of core files and away from other
// processes, for the commands that hold a passphrase or a private key.
#pragma once

#include "error.hpp"

namespace zunor::release {

// Sets the core file size limit to zero, soft and hard, so that no core file
// can ever be written by this process, and asks the system not to let it be
// dumped or inspected (Linux: PR_SET_DUMPABLE 0; macOS: PT_DENY_ATTACH).
// Called once, before any passphrase is read or key is loaded or made.
result<void> protectKeyMaterial();

// The platform half of protectKeyMaterial: no dump, no debugger.
result<void> denyProcessInspection();

}  // namespace zunor::release
