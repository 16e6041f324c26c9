// verifyManifest on records made from the fuzz input, against the test
// release key. The input is a list of lines, each "<key> <value>", that
// change a valid signed manifest field by field (keys as in the manifest's
// JSON; build and size take a decimal number; in values \n, \r and \\ stand
// for LF, CR and a backslash). A line "resign" signs the record as it is
// then, as the release tool would.
//
// Every record gets the verdict its first failing check dictates, each
// check being worked out here on its own, and only a record whose signed
// message and signature bytes were produced here with the private key can
// pass: forging is out of the fuzzer's reach.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "manifest.hpp"
#include "test_signing.hpp"

namespace {

using zunor::releaseManifest;
using zunor::fuzz::exactCopy;
using zunor::fuzz::require;

constexpr std::string_view kChannel = "unrecognized Zunor macOS update channel";
constexpr std::string_view kMetadata = "invalid macOS release metadata";
constexpr std::string_view kChecksum = "invalid package checksum";
constexpr std::string_view kChecksumHex = "invalid package checksum hex";
constexpr std::string_view kOrigin = "invalid macOS artifact origin or path";
constexpr std::string_view kEncoding = "invalid macOS release signature encoding";
constexpr std::string_view kSignature = "macOS release signature verification failed";

std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    char next = value[++i];
    out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
  }
  return out;
}

void setInteger(int64_t& field, std::string_view value) {
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec == std::errc() && end == value.data() + value.size()) field = parsed;
}

// Applies one "<key> <value>" line; other lines change nothing.
void applyLine(releaseManifest& m, std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return;
  std::string_view key = line.substr(0, space);
  std::string value = unescape(line.substr(space + 1));
  if (key == "schema") m.Schema = value;
  if (key == "platform") m.Platform = value;
  if (key == "channel") m.Channel = value;
  if (key == "version") m.Version = value;
  if (key == "build") setInteger(m.Build, value);
  if (key == "url") m.URL = value;
  if (key == "sha256") m.SHA256 = value;
  if (key == "size") setInteger(m.Size, value);
  if (key == "key_id") m.KeyID = value;
  if (key == "signature") m.Signature = value;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Three runs of ASCII digits joined by dots, and nothing else.
bool isVersion(std::string_view v) {
  size_t first = v.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = v.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return isDigits(v.substr(0, first)) && isDigits(v.substr(first + 1, second - first - 1)) &&
         isDigits(v.substr(second + 1));
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  return true;
}

bool hasAsciiUpperCase(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// The signatures made here: signed message to signature bytes. PKCS #1
// v1.5 signing is deterministic, so each message has exactly one.
using signatureBook = std::map<std::string, std::vector<unsigned char>>;

void record(signatureBook& book, const releaseManifest& m) {
  std::vector<unsigned char> bytes;
  require(zunor::decodeBase64(m.Signature, bytes), "a signature made here does not decode");
  book[zunor::message(m)] = bytes;
}

// The message of the first check that m fails, worked out independently
// where that is simple; "" when every check passes.
std::string_view expectedVerdict(const zunor::releaseKey& key, const releaseManifest& m,
                                 const signatureBook& book) {
  if (m.Schema != zunor::kManifestSchema || m.Platform != zunor::kManifestPlatform ||
      m.Channel != zunor::kManifestChannel || m.KeyID != key.KeyID) {
    return kChannel;
  }
  if (m.Build <= 0 || !isVersion(m.Version) || m.Size < zunor::kMinPackageSize ||
      m.Size > zunor::kMaxPackageSize) {
    return kMetadata;
  }
  // Lower-case hex passes both digest checks, an ASCII capital fails the
  // first; other text is left to the library's own Unicode test.
  if (m.SHA256.size() != 64 || hasAsciiUpperCase(m.SHA256) ||
      (!isLowerHex(m.SHA256) && !zunor::isLowerCaseUnicode(m.SHA256))) {
    return kChecksum;
  }
  if (!isLowerHex(m.SHA256)) return kChecksumHex;
  if (!zunor::isAllowedPackageUrl(m.URL, key.Host)) return kOrigin;
  std::vector<unsigned char> signature;
  if (!zunor::decodeBase64(m.Signature, signature) || signature.size() != key.Length) {
    return kEncoding;
  }
  auto signedHere = book.find(zunor::message(m));
  if (signedHere == book.end() || signedHere->second != signature) return kSignature;
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const releaseManifest kValid = zunor::testing::validManifest();
  const zunor::releaseKey& key = zunor::testing::testKey();

  exactCopy input(data, size);
  std::string_view lines = input.view();
  releaseManifest m = kValid;
  signatureBook book;
  record(book, kValid);
  bool resigned = false;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    // One signing per input: the private-key operation is the slow part.
    if (line == "resign" && !resigned) {
      zunor::testing::sign(m);
      record(book, m);
      resigned = true;
      continue;
    }
    applyLine(m, line);
  }

  auto verdict = zunor::verifyManifest(key, m);
  auto again = zunor::verifyManifest(key, m);
  require(verdict.has_value() == again.has_value() &&
              (verdict || verdict.error().Text == again.error().Text),
          "two verifications of the same record differ");
  std::string_view want = expectedVerdict(key, m, book);
  if (verdict) {
    require(want.empty(), "accepted a record that fails a check");
    return 0;
  }
  require(verdict.error().Cause == nullptr, "a verification failure carries a cause");
  require(verdict.error().Text == want, "the failing check is not the expected one");
  return 0;
}
