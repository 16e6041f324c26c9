// Retrieval of the release manifest: one GET of "/macos-update.json" from the
// release host, strict decoding of at most 16,385 bytes of it, verification.
#pragma once

#include <cstdint>

#include "deadline.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "manifest.hpp"

namespace zunor {

// The most of the manifest body ever read: 16 KiB and one byte more, so that
// a body that does not fit in 16 KiB cannot pass for a complete one.
inline constexpr int64_t kManifestReadLimit = 16385;

// GETs "https://" + key.Host + "/macos-update.json" with client under
// deadline, decodes the body and verifies it against key. Fails with the
// client's error as it stands, "update manifest HTTP %d" for any status but
// 200, the decoder's error ("invalid update manifest: ..." or "update
// manifest contains trailing data"), or verifyManifest's error unchanged.
result<releaseManifest> fetchManifest(const runDeadline& deadline,
                                      httpClient& client,
                                      const releaseKey& key);

}  // namespace zunor
