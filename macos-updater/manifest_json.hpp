// The JSON body of the release manifest: the strict reader the updater uses
// on what the release host sends, and the writer the release tool uses to
// produce it.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"

namespace zunor {

// Decodes body, the bytes read from the release host (at most 16,385 of
// them), as one JSON object (or the literal null) holding the manifest's
// keys, followed by nothing but JSON white space.
//
// A body that does not decode fails with "invalid update manifest: " and the
// reader's own text, which says what went wrong and at which byte offset;
// that text is attached as the cause. A value followed by anything but white
// space fails with "update manifest contains trailing data", without a cause.
// Nothing outside body is ever read.
result<releaseManifest> decodeManifest(std::string_view body);

// Writes manifest as a JSON object with its ten keys in record order, one
// member per line, ending with a newline. decodeManifest reads the output
// back as the same record as long as every text field is valid UTF-8; bytes
// of invalid UTF-8 are written as they are, and reading them back replaces
// each such byte by U+FFFD.
std::string encodeManifest(const releaseManifest& manifest);

}  // namespace zunor
