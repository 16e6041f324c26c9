// zunor-release: the signing side of a Zunor macOS release. keygen makes the
// release key and the updater's build settings, sign writes the signed
// manifest of a package, verify says what the updater would decide about a
// manifest before it is published. Only this file prints and picks exit
// statuses: 0 for success, 1 for a failure, 2 for a usage error.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "keygen.hpp"
#include "sign.hpp"
#include "verify.hpp"

namespace {

using namespace zunor::release;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Packages smaller than this hash in a blink and get no progress bar.
constexpr int64_t kProgressThreshold = static_cast<int64_t>(8) * 1024 * 1024;

constexpr std::string_view kGeneralHelp =
    "Usage: zunor-release COMMAND [OPTIONS]\n"
    "\n"
    "The signing side of a Zunor macOS release.\n"
    "\n"
    "Commands:\n"
    "  keygen   make a release key and the updater's build settings for it\n"
    "  sign     write the signed manifest of a package\n"
    "  verify   check a manifest, and its package, as the updater would\n"
    "\n"
    "Run \"zunor-release COMMAND --help\" for the options of a command.\n"
    "Exit status: 0 on success, 1 on a failure or rejection, 2 on a usage error.\n";

constexpr std::string_view kKeygenUsage =
    "Usage: zunor-release keygen --out DIR --host HOST\n"
    "                            [--passphrase-file FILE | --no-passphrase]\n";

constexpr std::string_view kKeygenHelp =
    "\n"
    "Makes a release key: RSA-3072 with public exponent 65537. Writes into DIR\n"
    "(made with mode 0700 if it does not exist):\n"
    "  release-key.pem        the private key, PKCS#8 PEM, mode 0600, encrypted\n"
    "                         with AES-256-CBC under the passphrase (PBKDF2)\n"
    "  release-key.pub.pem    the public key, PEM\n"
    "  release-settings.env   the updater's three build settings, for --settings\n"
    "Refuses to run when any of these files exists. The last line of its output\n"
    "is the three build settings as -D arguments for CMake.\n"
    "\n"
    "Options:\n"
    "  --out DIR               the directory for the three files\n"
    "  --host HOST             the release host (ZUNOR_RELEASE_HOST): a lower-case\n"
    "                          host name without scheme, port or path\n"
    "  --passphrase-file FILE  the passphrase: the first line of FILE\n"
    "  --no-passphrase         store the private key unencrypted (automation)\n"
    "Without either, the passphrase is asked for twice on the terminal.\n"
    "\n"
    "The key id (ZUNOR_RELEASE_KEY_ID) is the first 8 bytes of SHA-256 over the\n"
    "big-endian bytes of the public modulus, without leading zero bytes, as 16\n"
    "lower-case hexadecimal characters. The public key\n"
    "(ZUNOR_RELEASE_PUBLIC_KEY_HEX) is that modulus in lower-case hexadecimal.\n";

constexpr std::string_view kSignUsage =
    "Usage: zunor-release sign --key KEY --package PKG --version V --build N\n"
    "                          --url URL --out FILE\n"
    "                          (--settings FILE | --host HOST --key-id ID [--public-key HEX])\n"
    "                          [--passphrase-file FILE | --no-passphrase]\n";

constexpr std::string_view kSignHelp =
    "\n"
    "Writes the signed release manifest of PKG to FILE. The package is read once\n"
    "for its size and SHA-256; the manifest is signed with KEY (RSA-3072 with\n"
    "exponent 65537), then decoded and verified by the updater's own code against\n"
    "the build settings of the updater. A manifest the updater would reject is not\n"
    "written, and the message names the failing check. FILE is replaced\n"
    "atomically; on any failure nothing is written.\n"
    "\n"
    "Options:\n"
    "  --key KEY               the private key from keygen\n"
    "  --package PKG           the installer package\n"
    "  --version V             the version: three dot-separated numbers (1.4.0)\n"
    "  --build N               the build number, greater than 0\n"
    "  --url URL               where the package is published:\n"
    "                          https://HOST/Zunor-macOS-Agent-v<version>.pkg\n"
    "  --out FILE              the manifest to write (macos-update.json)\n"
    "  --settings FILE         the settings file from keygen\n"
    "  --host HOST             the release host, instead of --settings\n"
    "  --key-id ID             the key id, instead of --settings\n"
    "  --public-key HEX        the modulus the updater is built with (default: the\n"
    "                          signing key's own), with --host and --key-id\n"
    "  --passphrase-file FILE  the passphrase of an encrypted key: first line of FILE\n"
    "  --no-passphrase         fail instead of asking when the key is encrypted\n"
    "The passphrase of an encrypted key is otherwise asked for on the terminal.\n";

constexpr std::string_view kVerifyUsage =
    "Usage: zunor-release verify --manifest FILE [--package PKG | --fetch]\n"
    "                            (--settings FILE | --host HOST --key-id ID --public-key HEX)\n";

constexpr std::string_view kVerifyHelp =
    "\n"
    "Decodes and verifies FILE exactly as the updater does (at most its first\n"
    "16385 bytes, strict decoding, every check of the manifest) and prints what\n"
    "the updater would decide: \"accepted: ...\" on standard output with exit\n"
    "status 0, or \"rejected: \" and the updater's message on standard error with\n"
    "exit status 1.\n"
    "\n"
    "Options:\n"
    "  --manifest FILE  the manifest to check\n"
    "  --package PKG    also check that PKG has the manifest's size and SHA-256\n"
    "  --fetch          also download the package from the manifest's URL with the\n"
    "                   updater's HTTPS client and check it; nothing is installed,\n"
    "                   and the download is deleted\n"
    "  --settings FILE  the settings file from keygen\n"
    "  --host HOST  --key-id ID  --public-key HEX\n"
    "                   the updater's three build settings, instead of --settings\n";

// All output goes through these two. Their results are not checked: a failed
// write to the terminal or to a closed pipe cannot be reported anywhere else,
// and the exit status already says how the command went.
void writeText(std::FILE* stream, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

template <typename... Args>
void print(std::FILE* stream, const char* format, Args... args) {
  (void)std::fprintf(stream, format, args...);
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

void printAccepted(const zunor::releaseManifest& m) {
  print(stdout, "accepted: build=%lld version=%s size=%lld url=%s\n",
        static_cast<long long>(m.Build), m.Version.c_str(), static_cast<long long>(m.Size), m.URL.c_str());
}

int runKeygen(const parsedOptions& o) {
  auto report = keygen({o.get("out"), o.get("host"), passphraseOf(o)});
  if (!report) return failure("keygen", report.error());
  print(stdout, "private key: %s (mode 0600, %s)\n", report->PrivateKeyPath.c_str(),
        report->Encrypted ? "encrypted with the passphrase" : "not encrypted");
  print(stdout, "public key: %s\n", report->PublicKeyPath.c_str());
  print(stdout, "settings: %s\n", report->SettingsPath.c_str());
  print(stdout, "key id: %s\n", report->Settings.KeyID.c_str());
  writeText(stdout, "build the updater with:\n");
  printSettings(report->Settings);
  return 0;
}

// A one-line bar on standard error, redrawn when the percentage changes;
// only for a terminal and a large package.
class progressBar {
 public:
  explicit progressBar(std::string label) : label_(std::move(label)), enabled_(::isatty(2) == 1) {}
  progressBar(const progressBar&) = delete;
  progressBar& operator=(const progressBar&) = delete;
  ~progressBar() {
    if (drawn_) writeText(stderr, "\n");
  }

  void update(int64_t done, int64_t total) {
    if (!enabled_ || total < kProgressThreshold) return;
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
  }

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int percent_ = -1;
};

int runSign(const parsedOptions& o) {
  signOptions options{o.get("key"), passphraseOf(o), o.get("package"), o.get("version"),
                      o.get("build"), o.get("url"), o.get("out"), settingsOf(o)};
  zunor::result<zunor::releaseManifest> manifest = [&] {
    progressBar bar("hashing " + options.PackagePath);
    return sign(options, [&](int64_t done, int64_t total) { bar.update(done, total); });
  }();
  if (!manifest) return failure("sign", manifest.error());
  printAccepted(*manifest);
  print(stdout, "wrote %s\n", options.OutPath.c_str());
  return 0;
}

// libcurl's global set-up, for the one command that downloads.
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

int runVerify(const parsedOptions& o) {
  verifyOptions options;
  options.ManifestPath = o.get("manifest");
  options.Package = o.has("package") ? packageCheck::file
                    : o.has("fetch") ? packageCheck::fetch
                                     : packageCheck::none;
  options.PackagePath = o.get("package");
  options.Settings = settingsOf(o);
  auto report = [&]() -> zunor::result<verifyReport> {
    if (options.Package != packageCheck::fetch) return verify(options, nullptr);
    curlGlobal curl;
    if (!curl.ok()) return zunor::fail("curl_global_init failed");
    auto client = zunor::httpClient::create();
    if (!client) return std::unexpected(client.error());
    return verify(options, &*client);
  }();
  if (!report) return failure("verify", report.error());
  printAccepted(report->Manifest);
  if (const auto& package = report->Package) {
    print(stdout, "package matches: size=%lld sha256=%s\n", static_cast<long long>(package->Length),
          package->SHA256.c_str());
  }
  return 0;
}

constexpr optionRule kKeygenOptions[] = {
    {"out"}, {"host"}, {"passphrase-file"}, {"no-passphrase", false}};
constexpr optionRule kSignOptions[] = {
    {"key"}, {"package"}, {"version"}, {"build"}, {"url"}, {"out"}, {"settings"},
    {"host"}, {"key-id"}, {"public-key"}, {"passphrase-file"}, {"no-passphrase", false}};
constexpr optionRule kVerifyOptions[] = {
    {"manifest"}, {"package"}, {"fetch", false}, {"settings"},
    {"host"}, {"key-id"}, {"public-key"}};

// The usage problem of a subcommand's options, or nothing.
std::string problemOf(std::string_view name, const parsedOptions& o) {
  std::string p;
  if (name == "keygen") {
    if (p = missing(o, {"out", "host"}); !p.empty()) return p;
    return exclusive(o, "passphrase-file", "no-passphrase");
  }
  if (name == "sign") {
    if (p = missing(o, {"key", "package", "version", "build", "url", "out"}); !p.empty()) return p;
    if (p = settingsProblem(o, false); !p.empty()) return p;
    return exclusive(o, "passphrase-file", "no-passphrase");
  }
  if (p = missing(o, {"manifest"}); !p.empty()) return p;
  if (p = exclusive(o, "package", "fetch"); !p.empty()) return p;
  return settingsProblem(o, true);
}

}  // namespace

int main(int argc, char** argv) {
  const command commands[] = {
      {"keygen", kKeygenOptions, kKeygenUsage, kKeygenHelp, runKeygen},
      {"sign", kSignOptions, kSignUsage, kSignHelp, runSign},
      {"verify", kVerifyOptions, kVerifyUsage, kVerifyHelp, runVerify},
  };
  if (argc < 2) {
    writeText(stderr, kGeneralHelp);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    writeText(stdout, kGeneralHelp);
    return 0;
  }
  for (const command& c : commands) {
    if (c.Name != name) continue;
    auto options = parseOptions(c.Options, std::span<const char* const>(argv + 2, argv + argc));
    if (!options) return usageError(c, options.error().Text);
    if (options->Help) {
      writeText(stdout, c.Usage);
      writeText(stdout, c.Help);
      return 0;
    }
    if (std::string p = problemOf(c.Name, *options); !p.empty()) return usageError(c, p);
    return c.Run(*options);
  }
  print(stderr, "zunor-release: unknown command \"%s\"\n", argv[1]);
  writeText(stderr, kGeneralHelp);
  return kExitUsage;
}
