// Verification of the release manifest. Every update decision rests on it:
// the download trusts the package URL, length and digest only because the
// checks here passed. The cheap checks come first, in a fixed order, and the
// RSA operation last; each failure has one fixed message and no cause.
#include "manifest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdio>
#include <string>

#include "rsa_public_key.hpp"

namespace zunor {
namespace {

// Compiled once, when the program starts, before any command runs. RE2 runs
// in linear time on hostile input, and its "$" matches only at the very end
// of the text, so a version followed by a newline does not match.
const RE2 kVersionPattern("^[0-9]+\\.[0-9]+\\.[0-9]+$");

constexpr std::string_view kPathPrefix = "/Zunor-macOS-Agent-v";
constexpr std::string_view kPathSuffix = ".pkg";

struct mdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct upperCaseRun {
  char32_t First, Last, Step;
};
constexpr upperCaseRun kUpperCaseRuns[] = {
#include "upper_case_table.inc"
};

bool lowerCasingChanges(char32_t cp) {
  for (const upperCaseRun& run : kUpperCaseRuns) {
    if (cp < run.First) return false;
    if (cp <= run.Last) return (cp - run.First) % run.Step == 0;
  }
  return false;
}

// Decodes one UTF-8 character at the front of text; false for invalid UTF-8
// (overlong forms, surrogates, values past U+10FFFF, cut sequences).
bool nextCodePoint(std::string_view& text, char32_t& cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3
                : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || text.size() < length) return false;
  cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  text.remove_prefix(length);
  return true;
}

}  // namespace

bool isLowerCaseUnicode(std::string_view utf8) {
  while (!utf8.empty()) {
    char32_t cp = 0;
    // Lower-casing replaces invalid UTF-8, so such text is changed by it.
    if (!nextCodePoint(utf8, cp) || lowerCasingChanges(cp)) return false;
  }
  return true;
}

std::string canonicalPathEncoding(std::string_view decodedPath) {
  static constexpr std::string_view kLiteral = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(decodedPath.size());
  for (char c : decodedPath) {
    auto b = static_cast<unsigned char>(c);
    bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || kLiteral.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    appendHex(out, b, hexDigits::upperCase);
  }
  return out;
}

// Lexical cleaning of a slash-separated path: repeated slashes collapse,
// "." elements go, ".." removes the element before it (and stays at the root
// of a rooted path), and a trailing slash goes. An empty result is ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  size_t backtrackable = 0;  // leading ".." of a relative path stay
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (elements.size() > backtrackable) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++backtrackable;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

bool isAllowedPackageUrl(std::string_view url, std::string_view host) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  // The scheme is compared without regard to case, as URL parsing folds it.
  std::string_view scheme = u.scheme();
  if (!u.has_scheme() || scheme.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "https"[i]) return false;
  }
  // The host exactly as written; any port, even an empty or default one,
  // and any user information, even an empty one, make it a different origin.
  if (!u.has_authority() || u.encoded_host() != host || u.has_port() || u.has_userinfo()) {
    return false;
  }
  if (!u.encoded_query().empty() || !u.encoded_fragment().empty()) return false;
  std::string decoded = u.path();
  if (u.encoded_path() != canonicalPathEncoding(decoded)) return false;
  if (!decoded.starts_with(kPathPrefix) || !decoded.ends_with(kPathSuffix)) return false;
  return cleanPath(decoded) == decoded;
}

namespace {

// (N, 65537) of a modulus in hex, or nothing when it is not hex or shorter
// than 256 bytes.
std::optional<trustedKey> loadTrustedKey(const std::string& id, const std::string& hex) {
  std::vector<unsigned char> modulus;
  if (!decodeHex(hex, modulus) || modulus.size() < 256) return std::nullopt;
  evpPkeyPtr rsa = rsaPublicKeyOf(modulus, kRsaExponent65537);
  if (!rsa) return std::nullopt;
  trustedKey key;
  key.KeyID = id;
  // For RSA, the key's size is that of its modulus in whole bytes.
  key.Length = static_cast<size_t>(EVP_PKEY_get_size(rsa.get()));
  key.Key = std::shared_ptr<EVP_PKEY>(rsa.release(), EVP_PKEY_free);
  return key;
}

}  // namespace

result<releaseKey> loadReleaseKey(const releaseSettings& settings) {
  auto notConfigured = [] { return fail("the Zunor release public key is not configured"); };
  auto current = loadTrustedKey(settings.KeyID, settings.PublicKeyHex);
  if (!current) return notConfigured();
  releaseKey key;
  key.Host = settings.Host;
  key.KeyID = settings.KeyID;
  key.Key = current->Key;
  key.Length = current->Length;
  if (!settings.NextKeyID.empty() || !settings.NextPublicKeyHex.empty()) {
    key.Next = loadTrustedKey(settings.NextKeyID, settings.NextPublicKeyHex);
    if (!key.Next || settings.NextKeyID.empty()) return notConfigured();
  }
  return key;
}

std::optional<trustedKey> trustedKeyOf(const releaseKey& key, std::string_view id) {
  if (id == key.KeyID) return trustedKey{key.KeyID, key.Key, key.Length};
  if (key.Next && id == key.Next->KeyID) return key.Next;
  return std::nullopt;
}

std::string message(const releaseManifest& manifest) {
  std::string out = "ZUNOR-MACOS-UPDATE-V1\n";
  out += std::to_string(manifest.Build) + "\n";
  out += manifest.Version + "\n";
  out += manifest.URL + "\n";
  out += manifest.SHA256 + "\n";
  out += std::to_string(manifest.Size) + "\n";
  return out;
}

bool verifyRsaSha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
  if (key == nullptr || signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, mdCtxDeleter> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  int verdict = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                 signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
  return verdict == 1;
}

result<void> verifyManifest(const releaseKey& key, const releaseManifest& manifest) {
  if (manifest.Schema != kManifestSchema || manifest.Platform != kManifestPlatform ||
      manifest.Channel != kManifestChannel) {
    return fail("unrecognized Zunor macOS update channel");
  }
  // The manifest's key id picks the trusted key that must have signed it;
  // the other trusted key, if any, is never tried.
  std::optional<trustedKey> signer = trustedKeyOf(key, manifest.KeyID);
  if (!signer) return fail("unrecognized Zunor macOS update channel");
  // One unsigned comparison: the subtraction wraps, so every size below the
  // minimum, negative ones included, lands far above the range.
  constexpr uint64_t kSizeSpan = static_cast<uint64_t>(kMaxPackageSize - kMinPackageSize);
  bool sizeInRange = static_cast<uint64_t>(manifest.Size) - static_cast<uint64_t>(kMinPackageSize) <= kSizeSpan;
  if (manifest.Build <= 0 || !RE2::PartialMatch(manifest.Version, kVersionPattern) || !sizeInRange) {
    return fail("invalid macOS release metadata");
  }
  if (manifest.SHA256.size() != 64 || !isLowerCaseUnicode(manifest.SHA256)) {
    return fail("invalid package checksum");
  }
  std::vector<unsigned char> digest;
  if (!decodeHex(manifest.SHA256, digest)) {
    return fail("invalid package checksum hex");
  }
  if (!isAllowedPackageUrl(manifest.URL, key.Host)) {
    return fail("invalid macOS artifact origin or path");
  }
  std::vector<unsigned char> signature;
  if (!decodeBase64(manifest.Signature, signature) || signature.size() != signer->Length) {
    return fail("invalid macOS release signature encoding");
  }
  std::string signedMessage = message(manifest);
  if (!verifyRsaSha256(signer->Key.get(),
                       signedMessage,
                       std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()))) {
    return fail("macOS release signature verification failed");
  }
  return {};
}

}  // namespace zunor
