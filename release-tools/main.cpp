// zunor-release: the signing side of a Zunor macOS release. keygen makes the
// release key and the updater's build settings, sign writes the signed
// manifest of a package, verify says what the updater would decide about a
// manifest (before it is published, or the published one), rekey changes a
// key's passphrase, settings prints a key's build settings again. Only this
// file prints and picks exit statuses: 0 for success, 1 for a failure or a
// rejection, 2 for a usage error, 3 when verify could not reach the release
// host and so decided nothing.
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "key_protection.hpp"
#include "keygen.hpp"
#include "rekey.hpp"
#include "release_key.hpp"
#include "review_summary.hpp"
#include "sign.hpp"
#include "token_key.hpp"
#include "verify.hpp"

namespace {

using namespace zunor::release;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnchecked = 3;

// Packages smaller than this hash in a blink and get no progress bar.
constexpr int64_t kProgressThreshold = static_cast<int64_t>(8) * 1024 * 1024;

constexpr std::string_view kGeneralHelp =
    "Usage: zunor-release COMMAND [OPTIONS]\n"
    "       zunor-release --version\n"
    "\n"
    "The signing side of a Zunor macOS release.\n"
    "\n"
    "Commands:\n"
    "  keygen    make a release key and the updater's build settings for it\n"
    "  sign      write the signed manifest of a package\n"
    "  verify    check a manifest, and its package, as the updater would\n"
    "  rekey     change the passphrase of a release key\n"
    "  settings  print the updater's build settings of a key again\n"
    "\n"
    "Run \"zunor-release COMMAND --help\" for the options of a command.\n"
    "Exit status: 0 on success, 1 on a failure or rejection, 2 on a usage error,\n"
    "3 when verify could not reach the release host (nothing was decided).\n";

constexpr std::string_view kKeygenUsage =
    "Usage: zunor-release keygen --out DIR --host HOST\n"
    "                            [--passphrase-file FILE | --no-passphrase] [-q]\n"
    "       zunor-release keygen --pkcs11 URI --host HOST [--out DIR]\n"
    "                            [--pkcs11-module PATH] [--pin-file FILE] [-q]\n";

constexpr std::string_view kKeygenHelp =
    "\n"
    "Makes a release key: RSA-3072 with public exponent 65537. Writes into DIR\n"
    "(made with mode 0700 if it does not exist; an existing one must be yours and\n"
    "writable by nobody else):\n"
    "  release-key.pem        the private key, PKCS#8 PEM, mode 0600, encrypted\n"
    "                         with AES-256-CBC under the passphrase (scrypt)\n"
    "  release-key.pub.pem    the public key, PEM\n"
    "  release-settings.env   the updater's three build settings, for --settings\n"
    "Refuses to run when any of these files exists. The three files appear\n"
    "together or not at all. Everything is checked before the passphrase is\n"
    "asked for. The last line of its output is the three build settings as -D\n"
    "arguments for CMake.\n"
    "\n"
    "Options:\n"
    "  --out DIR               the directory for the three files\n"
    "  --host HOST             the release host (ZUNOR_RELEASE_HOST): a lower-case\n"
    "                          host name without scheme, port or path\n"
    "  --passphrase-file FILE  the passphrase: the first line of FILE\n"
    "  --no-passphrase         store the private key unencrypted (automation)\n"
    "  -q, --quiet             print nothing on success\n"
    "Without either, the passphrase is asked for twice on the terminal.\n"
    "\n"
    "With --pkcs11, the key pair is made on a hardware token or HSM instead, through\n"
    "its PKCS#11 module: RSA-3072 with exponent 65537, stored on the token, the\n"
    "private half sensitive and not extractable, labelled with the URI's object\n"
    "and id. It never leaves the token. A token that already holds an object the\n"
    "URI names is refused. With --out, release-key.pub.pem and\n"
    "release-settings.env are written into DIR as above; there is no private key\n"
    "file.\n"
    "  --pkcs11 URI            the key on the token, a PKCS#11 URI (RFC 7512):\n"
    "                          'pkcs11:token=LABEL;object=KEY-LABEL[;id=%01]'\n"
    "  --pkcs11-module PATH    the token's PKCS#11 module (or the URI's module-path)\n"
    "  --pin-file FILE         the user PIN: the first line of FILE\n"
    "Without --pin-file, the PIN is asked for once on the terminal. The token is\n"
    "logged in to once: a wrong PIN is not tried again.\n"
    "\n"
    "The key id (ZUNOR_RELEASE_KEY_ID) is the first 8 bytes of SHA-256 over the\n"
    "big-endian bytes of the public modulus, without leading zero bytes, as 16\n"
    "lower-case hexadecimal characters. The public key\n"
    "(ZUNOR_RELEASE_PUBLIC_KEY_HEX) is that modulus in lower-case hexadecimal.\n";

constexpr std::string_view kSignUsage =
    "Usage: zunor-release sign --key KEY --package PKG --version V --build N\n"
    "                          --url URL (--out FILE | --dry-run [--out FILE])\n"
    "                          (--settings FILE | --host HOST --key-id ID [--public-key HEX])\n"
    "                          [--after FILE | --after-published]\n"
    "                          [--passphrase-file FILE | --no-passphrase] [--json | -q]\n"
    "                          [--pkcs11-module PATH] [--pin-file FILE]\n";

constexpr std::string_view kSignHelp =
    "\n"
    "Writes the signed release manifest of PKG to FILE. Every input is checked\n"
    "first: the settings, the output, the key file, the package (read once for\n"
    "its size and SHA-256) and the previous release; only then is the key's\n"
    "passphrase asked for. The manifest is signed with KEY (RSA-3072 with\n"
    "exponent 65537, whose key id must be the settings'), then judged by the\n"
    "updater's own code against the build settings of the updater, on exactly\n"
    "the bytes the updater reads. A manifest the updater would reject is not\n"
    "written, and the message names the failing check. FILE is replaced\n"
    "atomically; on any failure nothing is written. FILE may not be any of the\n"
    "inputs, nor anything but a regular file.\n"
    "\n"
    "It prints the review summary: the build, version, size and URL, the package\n"
    "SHA-256, the key id and the SHA-256 of the manifest file.\n"
    "\n"
    "Options:\n"
    "  --key KEY               the private key from keygen, or a PKCS#11 URI\n"
    "                          ('pkcs11:token=...;object=...') of a key on a token\n"
    "  --package PKG           the installer package\n"
    "  --version V             the version: three dot-separated numbers (1.4.0)\n"
    "  --build N               the build number, greater than 0\n"
    "  --url URL               where the package is published:\n"
    "                          https://HOST/Zunor-macOS-Agent-v<version>.pkg\n"
    "  --out FILE              the manifest to write (macos-update.json)\n"
    "  --dry-run               check and sign, but write nothing\n"
    "  --settings FILE         the settings file from keygen\n"
    "  --host HOST             the release host, instead of --settings\n"
    "  --key-id ID             the key id, instead of --settings\n"
    "  --public-key HEX        the modulus the updater is built with (default: the\n"
    "                          signing key's own), with --host and --key-id\n"
    "  --after FILE            refuse a build not greater than the one of FILE, a\n"
    "                          previous manifest\n"
    "  --after-published       refuse a build not greater than the one the release\n"
    "                          host serves now (needs the public key)\n"
    "  --passphrase-file FILE  the passphrase of an encrypted key: first line of FILE\n"
    "  --no-passphrase         fail instead of asking when the key is encrypted\n"
    "  --json                  print the summary as one JSON object\n"
    "  -q, --quiet             print nothing on success\n"
    "  --pkcs11-module PATH    for a key on a token: its PKCS#11 module (or the\n"
    "                          URI's module-path)\n"
    "  --pin-file FILE         for a key on a token: the user PIN, first line of FILE\n"
    "The passphrase of an encrypted key, or the PIN of a token, is otherwise asked\n"
    "for on the terminal, after every other input is checked. A token is logged in\n"
    "to once: a wrong PIN is not tried again.\n";

constexpr std::string_view kVerifyUsage =
    "Usage: zunor-release verify (--manifest FILE | --published) [--package PKG | --fetch]\n"
    "                            (--settings FILE | --host HOST --key-id ID --public-key HEX)\n"
    "                            [--json | -q]\n";

constexpr std::string_view kVerifyHelp =
    "\n"
    "Decodes and verifies FILE exactly as the updater does (at most its first\n"
    "16385 bytes, strict decoding, every check of the manifest) and prints what\n"
    "the updater would decide: \"accepted: ...\" and the review summary on\n"
    "standard output with exit status 0, or \"rejected: \" and the updater's\n"
    "message on standard error with exit status 1. When the release host cannot\n"
    "be reached (--published, --fetch), nothing is decided: \"could not check\n"
    "...\" on standard error, exit status 3.\n"
    "\n"
    "Options:\n"
    "  --manifest FILE  the manifest to check\n"
    "  --published      fetch /macos-update.json from the release host with the\n"
    "                   updater's own HTTPS client and request, and check that:\n"
    "                   what every updater decides now\n"
    "  --package PKG    also check that PKG has the manifest's size and SHA-256\n"
    "  --fetch          also download the package from the manifest's URL with the\n"
    "                   updater's HTTPS client and check it; nothing is installed,\n"
    "                   and the download is deleted\n"
    "  --settings FILE  the settings file from keygen\n"
    "  --host HOST  --key-id ID  --public-key HEX\n"
    "                   the updater's three build settings, instead of --settings\n"
    "  --json           print the summary as one JSON object\n"
    "  -q, --quiet      print nothing on success\n";

constexpr std::string_view kRekeyUsage =
    "Usage: zunor-release rekey --key KEY [--passphrase-file FILE | --no-passphrase]\n"
    "                           [--new-passphrase-file FILE] [-q]\n";

constexpr std::string_view kRekeyHelp =
    "\n"
    "Replaces KEY, atomically, with the same key encrypted under a new passphrase\n"
    "as keygen encrypts it now (scrypt, AES-256-CBC), mode 0600. Keys written by\n"
    "earlier versions (PBKDF2) are read as they are; rekey upgrades them.\n"
    "\n"
    "Options:\n"
    "  --key KEY                  the private key\n"
    "  --passphrase-file FILE     its current passphrase: the first line of FILE\n"
    "  --no-passphrase            the key is not encrypted now\n"
    "  --new-passphrase-file FILE the new passphrase: the first line of FILE\n"
    "  -q, --quiet                print nothing on success\n"
    "Passphrases not given by file are asked for on the terminal, the new one twice.\n";

constexpr std::string_view kSettingsUsage =
    "Usage: zunor-release settings --key FILE --host HOST\n"
    "                              [--passphrase-file FILE | --no-passphrase] [--json]\n"
    "                              [--pkcs11-module PATH] [--pin-file FILE]\n";

constexpr std::string_view kSettingsHelp =
    "\n"
    "Prints the updater's three build settings for the key in FILE (a private key\n"
    "or a public key PEM) and HOST, as the settings file keygen writes: for a lost\n"
    "settings file, or to audit what a build should contain.\n"
    "\n"
    "Options:\n"
    "  --key FILE              the private or public key, or a PKCS#11 URI of a key\n"
    "                          on a token\n"
    "  --host HOST             the release host\n"
    "  --passphrase-file FILE  the passphrase of an encrypted private key\n"
    "  --no-passphrase         fail instead of asking when the key is encrypted\n"
    "  --json                  print the settings as one JSON object\n"
    "  --pkcs11-module PATH    for a key on a token: its PKCS#11 module\n"
    "  --pin-file FILE         for a key on a token: the user PIN, first line of FILE\n"
    "A key on a token is read without a login when the token shows its public half;\n"
    "otherwise the PIN is asked for.\n";

// All output goes through these two. A failed write to standard output
// fails the command (see main); one to standard error has nowhere to be
// reported, and the exit status already says how the command went.
int gStdoutError = 0;

void noteWrite(const std::FILE* stream, bool ok) {
  if (!ok && stream == stdout && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
}

void writeText(std::FILE* stream, std::string_view text) {
  noteWrite(stream, std::fwrite(text.data(), 1, text.size(), stream) == text.size());
}

template <typename... Args>
void print(std::FILE* stream, const char* format, Args... args) {
  noteWrite(stream, std::fprintf(stream, format, args...) >= 0);
}

struct command {
  std::string_view Name;
  std::span<const optionRule> Options;
  std::string_view Usage;
  std::string_view Help;
  std::function<int(const parsedOptions&)> Run;
};

int failure(std::string_view name, const zunor::error& e) {
  print(stderr, "zunor-release %.*s: %s\n", static_cast<int>(name.size()), name.data(),
        e.Text.c_str());
  return kExitFailure;
}

int usageError(const command& c, const std::string& text) {
  print(stderr, "zunor-release %.*s: %s\n%.*s", static_cast<int>(c.Name.size()), c.Name.data(),
        text.c_str(), static_cast<int>(c.Usage.size()), c.Usage.data());
  return kExitUsage;
}

// The usage problem of a set of options, or nothing.
std::string missing(const parsedOptions& o, std::initializer_list<std::string_view> required) {
  for (std::string_view name : required) {
    if (!o.has(name)) return "missing --" + std::string(name);
  }
  return {};
}

std::string exclusive(const parsedOptions& o, std::string_view a, std::string_view b) {
  if (o.has(a) && o.has(b)) {
    return "--" + std::string(a) + " and --" + std::string(b) + " exclude each other";
  }
  return {};
}

// --settings, or the values one by one; verify needs all three of them.
std::string settingsProblem(const parsedOptions& o, bool needPublicKey) {
  if (o.has("settings")) {
    for (std::string_view name : {"host", "key-id", "public-key"}) {
      if (o.has(name)) return "--settings and --" + std::string(name) + " exclude each other";
    }
    return {};
  }
  if (!o.has("host") && !o.has("key-id") && !o.has("public-key")) {
    return needPublicKey ? "missing --settings (or --host, --key-id and --public-key)"
                         : "missing --settings (or --host and --key-id)";
  }
  if (needPublicKey) return missing(o, {"host", "key-id", "public-key"});
  return missing(o, {"host", "key-id"});
}

settingsSource settingsOf(const parsedOptions& o) {
  return settingsSource{o.get("settings"), o.get("host"), o.get("key-id"), o.get("public-key")};
}

passphraseSource passphraseOf(const parsedOptions& o) {
  if (o.has("no-passphrase")) return {passphraseOrigin::none, {}};
  if (o.has("passphrase-file")) return {passphraseOrigin::file, o.get("passphrase-file")};
  return {passphraseOrigin::terminal, {}};
}

void printSettings(const zunor::releaseSettings& s) {
  print(stdout, "-DZUNOR_RELEASE_HOST=%s -DZUNOR_RELEASE_KEY_ID=%s -DZUNOR_RELEASE_PUBLIC_KEY_HEX=%s\n",
        s.Host.c_str(), s.KeyID.c_str(), s.PublicKeyHex.c_str());
}

bool quiet(const parsedOptions& o) { return o.has("quiet"); }

// The key material commands keep it out of core files and debuggers.
int protectOrFail(std::string_view name) {
  if (auto p = protectKeyMaterial(); !p) return failure(name, p.error());
  return 0;
}

int runKeygen(const parsedOptions& o) {
  if (int p = protectOrFail("keygen"); p != 0) return p;
  auto report = keygen({o.get("out"), o.get("host"), passphraseOf(o), o.get("pkcs11"), o.get("pkcs11-module"),
                        o.get("pin-file")});
  if (!report) return failure("keygen", report.error());
  if (quiet(o)) return 0;
  if (o.has("pkcs11")) {
    print(stdout, "private key: %s (on token \"%s\": sensitive, not extractable)\n", o.get("pkcs11").c_str(),
          report->TokenLabel.c_str());
  } else {
    print(stdout, "private key: %s (mode 0600, %s)\n", report->PrivateKeyPath.c_str(),
          report->Encrypted ? "encrypted with the passphrase" : "not encrypted");
  }
  if (!report->PublicKeyPath.empty()) print(stdout, "public key: %s\n", report->PublicKeyPath.c_str());
  if (!report->SettingsPath.empty()) print(stdout, "settings: %s\n", report->SettingsPath.c_str());
  print(stdout, "key id: %s\n", report->Settings.KeyID.c_str());
  writeText(stdout, "build the updater with:\n");
  printSettings(report->Settings);
  return 0;
}

// A one-line bar on standard error, redrawn when the percentage changes;
// only for a terminal and a large package.
class progressBar {
 public:
  progressBar(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled && ::isatty(2) == 1) {}
  progressBar(const progressBar&) = delete;
  progressBar& operator=(const progressBar&) = delete;
  ~progressBar() { end(); }

  void update(int64_t done, int64_t total) {
    if (!enabled_ || ended_ || total < kProgressThreshold) return;
    int percent = static_cast<int>(std::min<int64_t>(100, done * 100 / total));
    if (percent == percent_) return;
    percent_ = percent;
    constexpr int kWidth = 40;
    std::string bar(static_cast<size_t>(percent * kWidth / 100), '#');
    bar.resize(kWidth, '.');
    print(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
    // Same as for print: a failure here has nowhere to be reported.
    (void)std::fflush(stderr);
    drawn_ = true;
    // The line ends with the package, before anything else is shown.
    if (done >= total) end();
  }

  void end() {
    if (drawn_ && !ended_) writeText(stderr, "\n");
    ended_ = true;
  }

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  bool ended_ = false;
  int percent_ = -1;
};

// libcurl's global set-up, for the commands that reach the release host.
class curlGlobal {
 public:
  curlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  curlGlobal(const curlGlobal&) = delete;
  curlGlobal& operator=(const curlGlobal&) = delete;
  ~curlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Runs work with the program's HTTPS client when needed, else with none. A
// client that cannot be set up fails with asFailure of its error, in the
// failure type of work's result.
template <class Work, class AsFailure = std::identity>
auto withClient(bool needed, Work work, AsFailure asFailure = {}) -> decltype(work(nullptr)) {
  if (!needed) return work(nullptr);
  curlGlobal curl;
  if (!curl.ok()) return std::unexpected(asFailure(zunor::error{"curl_global_init failed", nullptr}));
  auto client = zunor::httpClient::create();
  if (!client) return std::unexpected(asFailure(client.error()));
  return work(&*client);
}

int runSign(const parsedOptions& o) {
  if (int p = protectOrFail("sign"); p != 0) return p;
  signOptions options;
  options.KeyPath = o.get("key");
  options.Passphrase = passphraseOf(o);
  options.Pkcs11Module = o.get("pkcs11-module");
  options.PinFile = o.get("pin-file");
  options.PackagePath = o.get("package");
  options.Version = o.get("version");
  options.Build = o.get("build");
  options.URL = o.get("url");
  options.OutPath = o.get("out");
  options.Settings = settingsOf(o);
  options.After = o.has("after") ? previousRelease::file
                  : o.has("after-published") ? previousRelease::published
                                             : previousRelease::none;
  options.AfterPath = o.get("after");
  options.DryRun = o.has("dry-run");
  auto report = [&] {
    progressBar bar("hashing " + options.PackagePath, !quiet(o));
    auto progress = [&](int64_t done, int64_t total) { bar.update(done, total); };
    return withClient(options.After == previousRelease::published,
                      [&](zunor::httpClient* client) { return sign(options, progress, client); });
  }();
  if (!report) return failure("sign", report.error());
  if (quiet(o)) return 0;
  reviewSummary summary{report->Manifest, report->ManifestSHA256,
                        report->Written ? std::optional<std::string>(options.OutPath) : std::nullopt, {}};
  if (o.has("json")) {
    writeText(stdout, summaryJson(summary, true));
    return 0;
  }
  writeText(stdout, summaryLines(summary));
  if (report->Written) {
    print(stdout, "wrote %s\n", options.OutPath.c_str());
  } else {
    writeText(stdout, "dry run: nothing written\n");
  }
  return 0;
}

int runVerify(const parsedOptions& o) {
  verifyOptions options;
  options.Source = o.has("published") ? manifestSource::published : manifestSource::file;
  options.ManifestPath = o.get("manifest");
  options.Package = o.has("package") ? packageCheck::file
                    : o.has("fetch") ? packageCheck::fetch
                                     : packageCheck::none;
  options.PackagePath = o.get("package");
  options.Settings = settingsOf(o);
  bool network = options.Source == manifestSource::published || options.Package == packageCheck::fetch;
  std::expected<verifyReport, verifyFailure> report = withClient(
      network, [&](zunor::httpClient* client) { return verify(options, client); },
      [](zunor::error e) { return verifyFailure{verifyFailureKind::failed, std::move(e)}; });
  if (!report) {
    int status = failure("verify", report.error().Error);
    return report.error().Kind == verifyFailureKind::unchecked ? kExitUnchecked : status;
  }
  if (quiet(o)) return 0;
  reviewSummary summary{report->Manifest, report->ManifestSHA256, std::nullopt, report->Package};
  if (o.has("json")) {
    writeText(stdout, summaryJson(summary, false));
    return 0;
  }
  writeText(stdout, summaryLines(summary));
  if (const auto& package = report->Package) {
    print(stdout, "package matches: size=%lld sha256=%s\n", static_cast<long long>(package->Length),
          package->SHA256.c_str());
  }
  return 0;
}

int runRekey(const parsedOptions& o) {
  if (int p = protectOrFail("rekey"); p != 0) return p;
  passphraseSource fresh{passphraseOrigin::terminal, {}};
  if (o.has("new-passphrase-file")) fresh = {passphraseOrigin::file, o.get("new-passphrase-file")};
  auto report = rekey({o.get("key"), passphraseOf(o), fresh});
  if (!report) return failure("rekey", report.error());
  if (quiet(o)) return 0;
  print(stdout, "%s: encrypted with the new passphrase (scrypt N=%llu r=%llu p=%llu, AES-256-CBC)\n",
        o.get("key").c_str(), static_cast<unsigned long long>(kScryptN),
        static_cast<unsigned long long>(kScryptR), static_cast<unsigned long long>(kScryptP));
  return 0;
}

int runSettings(const parsedOptions& o) {
  if (int p = protectOrFail("settings"); p != 0) return p;
  if (auto h = checkReleaseHost(o.get("host")); !h) return failure("settings", h.error());
  auto modulus = [&]() -> zunor::result<std::vector<unsigned char>> {
    if (!isTokenKeyURI(o.get("key"))) return releaseModulusOfKeyFile(o.get("key"), passphraseOf(o));
    auto token = tokenKey::open({o.get("key"), o.get("pkcs11-module")}, tokenAccess::readOnly);
    if (!token) return wrap("key " + o.get("key"), token.error());
    auto read = token->releaseModulus(pinFrom(o.get("pin-file")));
    if (!read) return wrap("key " + o.get("key"), read.error());
    return read;
  }();
  if (!modulus) return failure("settings", modulus.error());
  zunor::releaseSettings settings{o.get("host"), keyIdOfModulus(*modulus), lowerHex(*modulus)};
  if (o.has("json")) {
    writeText(stdout, "{\"host\":" + jsonString(settings.Host) + ",\"key_id\":" + jsonString(settings.KeyID) +
                          ",\"public_key_hex\":" + jsonString(settings.PublicKeyHex) + "}\n");
    return 0;
  }
  writeText(stdout, formatSettingsFile(settings));
  return 0;
}

constexpr optionRule kKeygenOptions[] = {
    {"out"}, {"host"}, {"passphrase-file"}, {"no-passphrase", false}, {"quiet", false},
    {"pkcs11"}, {"pkcs11-module"}, {"pin-file"}};
constexpr optionRule kSignOptions[] = {
    {"key"}, {"package"}, {"version"}, {"build"}, {"url"}, {"out"}, {"settings"},
    {"host"}, {"key-id"}, {"public-key"}, {"passphrase-file"}, {"no-passphrase", false},
    {"after"}, {"after-published", false}, {"dry-run", false}, {"json", false}, {"quiet", false},
    {"pkcs11-module"}, {"pin-file"}};
constexpr optionRule kVerifyOptions[] = {
    {"manifest"}, {"published", false}, {"package"}, {"fetch", false}, {"settings"},
    {"host"}, {"key-id"}, {"public-key"}, {"json", false}, {"quiet", false}};
constexpr optionRule kRekeyOptions[] = {
    {"key"}, {"passphrase-file"}, {"no-passphrase", false}, {"new-passphrase-file"}, {"quiet", false}};
constexpr optionRule kSettingsOptions[] = {
    {"key"}, {"host"}, {"passphrase-file"}, {"no-passphrase", false}, {"json", false},
    {"pkcs11-module"}, {"pin-file"}};

// The options of a key on a token go only with one, those of a key file
// only with a file.
std::string tokenOptionsProblem(const parsedOptions& o, bool onToken) {
  const char* fileOptions[] = {"passphrase-file", "no-passphrase"};
  const char* tokenOptions[] = {"pkcs11-module", "pin-file"};
  for (const char* name : onToken ? fileOptions : tokenOptions) {
    if (!o.has(name)) continue;
    return onToken ? "--" + std::string(name) + " is for a key file; a key on a token takes --pin-file"
                   : "--" + std::string(name) + " is for a key on a token (pkcs11:...)";
  }
  return {};
}

// The usage problem of a subcommand's options, or nothing.
std::string problemOf(std::string_view name, const parsedOptions& o) {
  std::string p;
  if (name == "keygen") {
    if (o.has("pkcs11")) {
      if (p = missing(o, {"host"}); !p.empty()) return p;
      if (p = exclusive(o, "pkcs11", "passphrase-file"); !p.empty()) return p;
      return exclusive(o, "pkcs11", "no-passphrase");
    }
    if (p = missing(o, {"out", "host"}); !p.empty()) return p;
    if (p = tokenOptionsProblem(o, false); !p.empty()) return p;
    return exclusive(o, "passphrase-file", "no-passphrase");
  }
  if (name == "sign") {
    if (p = missing(o, {"key", "package", "version", "build", "url"}); !p.empty()) return p;
    if (p = tokenOptionsProblem(o, isTokenKeyURI(o.get("key"))); !p.empty()) return p;
    if (!o.has("out") && !o.has("dry-run")) return "missing --out (or --dry-run)";
    if (p = settingsProblem(o, false); !p.empty()) return p;
    if (p = exclusive(o, "passphrase-file", "no-passphrase"); !p.empty()) return p;
    if (p = exclusive(o, "after", "after-published"); !p.empty()) return p;
    if (o.has("after-published") && !o.has("settings") && !o.has("public-key")) {
      return "--after-published needs the public key: --settings or --public-key";
    }
    return exclusive(o, "json", "quiet");
  }
  if (name == "verify") {
    if (!o.has("manifest") && !o.has("published")) return "missing --manifest (or --published)";
    if (p = exclusive(o, "manifest", "published"); !p.empty()) return p;
    if (p = exclusive(o, "package", "fetch"); !p.empty()) return p;
    if (p = settingsProblem(o, true); !p.empty()) return p;
    return exclusive(o, "json", "quiet");
  }
  if (name == "rekey") {
    if (p = missing(o, {"key"}); !p.empty()) return p;
    return exclusive(o, "passphrase-file", "no-passphrase");
  }
  if (p = missing(o, {"key", "host"}); !p.empty()) return p;
  if (p = tokenOptionsProblem(o, isTokenKeyURI(o.get("key"))); !p.empty()) return p;
  return exclusive(o, "passphrase-file", "no-passphrase");
}

// A command whose output could not be written to standard output has not
// done what was asked: its output is what scripts and reviewers go by.
int finish(std::string_view name, int status) {
  if (std::fflush(stdout) != 0 && gStdoutError == 0) gStdoutError = errno != 0 ? errno : EIO;
  if (gStdoutError == 0) return status;
  std::string who = name.empty() ? "zunor-release" : "zunor-release " + std::string(name);
  print(stderr, "%s: write standard output: %s\n", who.c_str(), zunor::systemText(gStdoutError).c_str());
  return status == 0 ? kExitFailure : status;
}

}  // namespace

int main(int argc, char** argv) {
  const command commands[] = {
      {"keygen", kKeygenOptions, kKeygenUsage, kKeygenHelp, runKeygen},
      {"sign", kSignOptions, kSignUsage, kSignHelp, runSign},
      {"verify", kVerifyOptions, kVerifyUsage, kVerifyHelp, runVerify},
      {"rekey", kRekeyOptions, kRekeyUsage, kRekeyHelp, runRekey},
      {"settings", kSettingsOptions, kSettingsUsage, kSettingsHelp, runSettings},
  };
  if (argc < 2) {
    writeText(stderr, kGeneralHelp);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    writeText(stdout, kGeneralHelp);
    return finish("", 0);
  }
  if (name == "--version") {
    writeText(stdout, "zunor-release " ZUNOR_RELEASE_TOOL_VERSION "\n");
    return finish("", 0);
  }
  for (const command& c : commands) {
    if (c.Name != name) continue;
    auto options = parseOptions(c.Options, std::span<const char* const>(argv + 2, argv + argc));
    if (!options) return usageError(c, options.error().Text);
    if (options->Help) {
      writeText(stdout, c.Usage);
      writeText(stdout, c.Help);
      return finish(c.Name, 0);
    }
    if (std::string p = problemOf(c.Name, *options); !p.empty()) return usageError(c, p);
    return finish(c.Name, c.Run(*options));
  }
  print(stderr, "zunor-release: unknown command \"%s\"\n", argv[1]);
  writeText(stderr, kGeneralHelp);
  return kExitUsage;
}
