// Bytes as text: hexadecimal (key ids, digests, moduli, escapes in messages)
// and base64 (signatures). The updater decodes both from the manifest and
// the build settings; the release tool writes them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zunor {

enum class hexDigits { lowerCase, upperCase };

// Appends the two hexadecimal digits of byte to out.
void appendHex(std::string& out, unsigned char byte, hexDigits digits = hexDigits::lowerCase);

// Two lower-case hexadecimal digits per byte.
std::string lowerHex(std::span<const unsigned char> bytes);

// Decodes pairs of hexadecimal digits of either case into out; false for
// an odd length or any other character (out then holds no whole result).
bool decodeHex(std::string_view text, std::vector<unsigned char>& out);

// Standard base64 with "=" padding, in one line.
std::string encodeBase64(std::span<const unsigned char> bytes);

// Decodes standard padded base64, skipping CR and LF; false for any other
// character outside the alphabet, a length that is not a multiple of four
// or "=" anywhere but the end (out then holds no whole result).
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out);

}  // namespace zunor
