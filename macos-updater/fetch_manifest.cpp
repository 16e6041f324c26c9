/*
 * Fetches the release manifest from the key's host into memory, then decodes and verifies it,
 * passing each step's error on unchanged. The body sink reads only a 200 response, and the status
 * is checked again after the request so that a skipped body is reported as an HTTP failure.
 */
#include "fetch_manifest.hpp"

#include <string>
#include <string_view>

#include "manifest_json.hpp"

namespace zunor {
namespace {

// Collects the body of a 200 response; any other status is judged from the
// status alone, so its body is never read.
class manifestBody : public bodySink {
 public:
  result<bodyAction> open(int status) override {
    return status == 200 ? bodyAction::read : bodyAction::skip;
  }
  result<void> write(std::string_view bytes) override {
    Text.append(bytes);
    return {};
  }
  std::string Text;
};

}  // namespace

result<releaseManifest> fetchManifest(const runDeadline& deadline,
                                      httpClient& client,
                                      const releaseKey& key) {
  std::string url = "https://" + key.Host + "/macos-update.json";
  manifestBody body;
  // Reserving the full limit means appending up to the limit never reallocates.
  body.Text.reserve(kManifestReadLimit);
  auto response = client.get(deadline, url, kManifestReadLimit, body);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  if (response->Status != 200) {
    return fail("update manifest HTTP " + std::to_string(response->Status));
  }
  auto manifest = decodeManifest(body.Text);
  if (!manifest) {
    return std::unexpected(std::move(manifest.error()));
  }
  // Only a manifest that passes verification is returned; decoding alone is not enough.
  auto verified = verifyManifest(key, *manifest);
  if (!verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return manifest;
}

}  // namespace zunor
