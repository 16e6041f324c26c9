// What the updater wants of a manifest's fields, said in the engineer's
// terms. The updater's own seven messages are fixed and name only the check
// that failed; these name the field, its value and what is wanted, and go
// with the updater's message, never instead of it.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"

namespace zunor::release {

// The URL of the package of version on host: the updater's fixed prefix and
// suffix around the version.
std::string packageURL(std::string_view host, std::string_view version);

// What is wrong with url, which the updater refuses for host: "the host must
// be H", "the scheme must be https, as in ...", and so on.
std::string urlProblem(std::string_view url, std::string_view host, std::string_view version);

// Why verifyManifest refused manifest with verdict for key, for the checks
// whose fields the engineer chose: "key_id X is not the settings' key id Y",
// "build 0 is not greater than 0", ...; empty for the other checks, whose
// message says it all.
std::string explainVerdict(const releaseManifest& manifest, const releaseKey& key, std::string_view verdict);

// What is wrong with a file that decodeManifest refused, in this tool's
// words and without a byte of the file: the decoder's own text quotes what
// it found ("found 'h'", an unknown key), and the file may be a secret given
// to the wrong option. Only the names of the manifest's own fields and byte
// offsets are shown: "a key that is none of the manifest's fields, at
// offset 2".
std::string undecodableManifest(const error& decoderError);

}  // namespace zunor::release
