// The manifest body decoder on arbitrary bytes. Beyond not crashing and not
// reading past its input, it must give the same answer for the same bytes,
// report every failure in one of its two forms, and read back what the
// release tool's writer makes of any record it accepted as that same record.
#include <string>

#include "fuzz_support.hpp"
#include "manifest_json.hpp"

namespace {

using zunor::fuzz::exactCopy;
using zunor::fuzz::require;

constexpr std::string_view kInvalidPrefix = "invalid update manifest: ";
constexpr std::string_view kTrailingData = "update manifest contains trailing data";

bool sameOutcome(const zunor::result<zunor::releaseManifest>& a,
                 const zunor::result<zunor::releaseManifest>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  bool sameCause = (a.error().Cause == nullptr) == (b.error().Cause == nullptr) &&
                   (a.error().Cause == nullptr || a.error().Cause->Text == b.error().Cause->Text);
  return a.error().Text == b.error().Text && sameCause;
}

void checkFailureForm(const zunor::error& e) {
  if (e.Text == kTrailingData) {
    require(e.Cause == nullptr, "the trailing-data failure carries a cause");
    return;
  }
  require(e.Text.starts_with(kInvalidPrefix), "a failure has neither known form");
  require(e.Cause != nullptr, "a decoding failure has no cause attached");
  require(e.Text.substr(kInvalidPrefix.size()) == e.Cause->Text,
          "a decoding failure's text is not its prefix and its cause");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exactCopy body(data, size);
  auto first = zunor::decodeManifest(body.view());
  auto second = zunor::decodeManifest(body.view());
  require(sameOutcome(first, second), "two decodings of the same bytes differ");
  if (!first) {
    checkFailureForm(first.error());
    return 0;
  }

  // The decoder replaces invalid UTF-8, so every text it produced is valid
  // UTF-8 and the writer's output must read back unchanged.
  std::string written = zunor::encodeManifest(*first);
  exactCopy rewritten(reinterpret_cast<const uint8_t*>(written.data()), written.size());
  auto reread = zunor::decodeManifest(rewritten.view());
  require(reread.has_value(), "the writer's output of an accepted record does not decode");
  require(*reread == *first, "the writer's output decodes to a different record");
  require(zunor::encodeManifest(*reread) == written, "writing the record again gives other bytes");

  // An accepted body ends its value and then holds only white space, so
  // more white space changes nothing and any other byte is trailing data.
  std::string padded = std::string(body.view()) + " \t\r\n";
  auto paddedResult = zunor::decodeManifest(padded);
  require(paddedResult.has_value() && *paddedResult == *first,
          "white space after an accepted body changes the outcome");
  std::string extended = std::string(body.view()) + "x";
  auto extendedResult = zunor::decodeManifest(extended);
  require(!extendedResult && extendedResult.error().Text == kTrailingData,
          "a byte after an accepted body is not reported as trailing data");
  return 0;
}
