#include "sign.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "fetch_manifest.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"
#include "token_key.hpp"

namespace zunor::release {
namespace {

// As long as one request of an update run may take.
constexpr auto kManifestFetchTimeLimit = std::chrono::minutes(5);

result<int64_t> parseBuild(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail("invalid build \"" + std::string(text) + "\": not a decimal 64-bit integer");
  }
  return value;
}

result<void> requireDirectory(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return systemError("stat " + dir, errno);
  if (!S_ISDIR(info.st_mode)) return fail(dir + " is not a directory");
  return {};
}

// One input of the command, for the check that the output is none of them.
struct namedInput {
  const char* Option;
  std::string Path;
};

// The output may not be any of the inputs (the same device and inode, by
// whatever path or link), and may only replace a regular file: rename would
// otherwise put the manifest in place of a key, a device or a link.
result<void> checkOutput(const std::string& out, const std::vector<namedInput>& inputs) {
  struct stat target {};
  if (::stat(out.c_str(), &target) == 0) {
    for (const namedInput& input : inputs) {
      struct stat info {};
      if (input.Path.empty() || ::stat(input.Path.c_str(), &info) != 0) continue;
      if (info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
        return fail("--out " + out + " is the same file as --" + input.Option + " " + input.Path);
      }
    }
  }
  struct stat entry {};
  if (::lstat(out.c_str(), &entry) == 0) {
    if (!S_ISREG(entry.st_mode)) return fail("--out " + out + " exists and is not a regular file");
    return {};
  }
  if (errno != ENOENT) return systemError("stat " + out, errno);
  return {};
}

// The settings' modulus must be the signing key's own: otherwise every
// manifest it signs fails the updater's signature check.
result<void> requireSameKey(const std::string& keyPath, const std::vector<unsigned char>& signing,
                            const releaseSettings& settings) {
  std::vector<unsigned char> configured;
  if (!decodeHex(settings.PublicKeyHex, configured)) configured.clear();
  configured = withoutLeadingZeros(std::move(configured));
  if (configured != signing) {
    return fail("signing key " + keyPath + " (key id " + keyIdOfModulus(signing) +
                ") is not the release public key of the settings (key id " +
                keyIdOfModulus(configured) + ")");
  }
  // The updater compares the manifest's key_id with the id it was built
  // with, so an id that is not the key's makes every updater refuse.
  std::string id = keyIdOfModulus(signing);
  if (settings.KeyID != id) {
    return fail("key id " + settings.KeyID + " is not the id of signing key " + keyPath + " (key id " +
                id + ")");
  }
  return {};
}

// The package: a regular file within the updater's size bounds, which are
// checked before a byte of it is read, hashed once and unchanged meanwhile.
result<fileDigest> digestPackage(const std::string& path, const progressFn& progress) {
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  int64_t size = static_cast<int64_t>(file->Info.st_size);
  if (size < kMinPackageSize || size > kMaxPackageSize) {
    return fail("package " + path + " is " + std::to_string(size) + " bytes; the updater takes " +
                std::to_string(kMinPackageSize) + " to " + std::to_string(kMaxPackageSize) + " bytes");
  }
  return digestOpenedFile(*file, path, size + 1, progress);
}

// The build of a previous manifest file. Only its build matters: it may be
// signed by an earlier key.
result<int64_t> buildOfManifestFile(const std::string& path) {
  auto body = readFileUpTo(path, static_cast<size_t>(kManifestReadLimit));
  if (!body) return std::unexpected(body.error());
  auto manifest = decodeManifest(*body);
  if (!manifest) return wrap("previous manifest " + path, manifest.error());
  return manifest->Build;
}

result<void> requireNewerBuild(int64_t build, int64_t previous, const std::string& where) {
  if (build > previous) return {};
  return fail("build " + std::to_string(build) + " is not greater than build " + std::to_string(previous) +
              " of " + where + "; every updater would skip it as already current");
}

// The build number of the manifest the release host serves now, fetched and
// verified as every updater does.
result<int64_t> publishedBuild(httpClient& client, const releaseSettings& settings) {
  auto key = loadReleaseKey(settings);
  if (!key) return std::unexpected(key.error());
  auto manifest = fetchManifest(runDeadline::after(kManifestFetchTimeLimit), client, *key);
  if (!manifest) return wrap("the published manifest", manifest.error());
  return manifest->Build;
}

}  // namespace

commandResult<signReport> sign(const signOptions& options, const progressFn& progress, httpClient* client) {
  auto settings = resolveSettings(options.Settings);
  if (!settings) return std::unexpected(settings.error());
  auto build = parseBuild(options.Build);
  if (!build) return std::unexpected(build.error());
  if (!options.OutPath.empty()) {
    if (auto d = requireDirectory(parentDirectory(options.OutPath)); !d) return std::unexpected(d.error());
    // --after may name the manifest being replaced: it is read in full
    // before anything is written.
    std::vector<namedInput> inputs{{"key", options.KeyPath},
                                   {"package", options.PackagePath},
                                   {"settings", options.Settings.File}};
    if (options.Passphrase.Origin == passphraseOrigin::file) {
      inputs.push_back({"passphrase-file", options.Passphrase.Path});
    }
    inputs.push_back({"pin-file", options.PinFile});
    inputs.push_back({"pkcs11-module", options.Pkcs11Module});
    if (auto o = checkOutput(options.OutPath, inputs); !o) return std::unexpected(o.error());
  }

  // A key on a token: its module, token and key are found now; nothing is
  // asked for yet.
  std::optional<tokenKey> token;
  result<privateKeyFile> keyFile = privateKeyFile();
  if (isTokenKeyURI(options.KeyPath)) {
    auto opened = tokenKey::open({options.KeyPath, options.Pkcs11Module}, tokenAccess::readOnly);
    if (!opened) return wrap("signing key " + options.KeyPath, opened.error());
    token = std::move(*opened);
  } else {
    keyFile = readPrivateKeyFile(options.KeyPath);
    if (!keyFile) return std::unexpected(keyFile.error());
    if (keyFile->Encrypted && options.Passphrase.Origin == passphraseOrigin::none) {
      return fail("signing key " + options.KeyPath + " is encrypted, and --no-passphrase was given");
    }
  }
  std::optional<releaseKey> updaterKey;
  if (!settings->PublicKeyHex.empty()) {
    auto loaded = loadReleaseKey(*settings);
    if (!loaded) return wrap("the updater would reject every manifest", loaded.error());
    updaterKey = std::move(*loaded);
  }

  auto package = digestPackage(options.PackagePath, progress);
  if (!package) return std::unexpected(package.error());

  if (options.After == previousRelease::file) {
    auto previous = buildOfManifestFile(options.AfterPath);
    if (!previous) return std::unexpected(previous.error());
    if (auto n = requireNewerBuild(*build, *previous, options.AfterPath); !n) return std::unexpected(n.error());
  }
  if (options.After == previousRelease::published) {
    if (client == nullptr) return fail("no HTTPS client for the published manifest");
    if (settings->PublicKeyHex.empty()) {
      return fail("--after-published needs the release public key: give --settings or --public-key");
    }
    auto previous = publishedBuild(*client, *settings);
    if (!previous) return std::unexpected(previous.error());
    if (auto n = requireNewerBuild(*build, *previous, "https://" + settings->Host + "/macos-update.json"); !n) {
      return std::unexpected(n.error());
    }
  }

  releaseManifest manifest;
  manifest.Schema = kManifestSchema;
  manifest.Platform = kManifestPlatform;
  manifest.Channel = kManifestChannel;
  manifest.Version = options.Version;
  manifest.Build = *build;
  manifest.URL = options.URL;
  manifest.SHA256 = package->SHA256;
  manifest.Size = package->Length;
  manifest.KeyID = settings->KeyID;

  // Every input is checked: now the passphrase (or the PIN), the key, the
  // signature, and the key is gone again.
  {
    const pinFn pin = pinFrom(options.PinFile);
    pkeyPtr key;
    std::vector<unsigned char> modulus;
    if (token) {
      auto read = token->releaseModulus(pin);
      if (!read) return wrap("signing key " + options.KeyPath, read.error());
      modulus = std::move(*read);
    } else {
      auto decrypted = decryptPrivateKey(*keyFile, options.Passphrase);
      keyFile->clear();
      if (!decrypted) return std::unexpected(decrypted.error());
      key = std::move(*decrypted);
      if (auto shape = checkReleaseKeyShape(key.get()); !shape) {
        return wrap("signing key " + options.KeyPath, shape.error());
      }
      auto read = modulusOf(key.get());
      if (!read) return std::unexpected(read.error());
      modulus = std::move(*read);
    }
    if (settings->PublicKeyHex.empty()) settings->PublicKeyHex = lowerHex(modulus);
    if (!updaterKey) {
      auto loaded = loadReleaseKey(*settings);
      if (!loaded) return wrap("the updater would reject every manifest", loaded.error());
      updaterKey = std::move(*loaded);
    }
    if (auto same = requireSameKey(options.KeyPath, modulus, *settings); !same) {
      return std::unexpected(same.error());
    }
    if (token) {
      auto signature = token->signBase64(message(manifest), pin);
      token.reset();
      if (!signature) return wrap("signing key " + options.KeyPath, signature.error());
      manifest.Signature = std::move(*signature);
    } else {
      auto signature = signBase64(key.get(), message(manifest));
      key.reset();
      if (!signature) return std::unexpected(signature.error());
      manifest.Signature = std::move(*signature);
    }
  }

  // The updater's judgement on exactly the bytes it will read of the file.
  std::string body = encodeManifest(manifest);
  std::string_view read = std::string_view(body).substr(0, static_cast<size_t>(kManifestReadLimit));
  auto decoded = decodeManifest(read);
  if (!decoded && read.size() < body.size()) {
    return wrap("the updater would reject this manifest",
                wrap("it is " + std::to_string(body.size()) + " bytes, and the updater reads only the first " +
                         std::to_string(kManifestReadLimit),
                     decoded.error())
                    .error());
  }
  if (!decoded) return wrap("the updater would reject this manifest", decoded.error());
  if (auto verdict = verifyManifest(*updaterKey, *decoded); !verdict) {
    return wrap("the updater would reject this manifest", verdict.error());
  }
  signReport report{*decoded, sha256Hex(body), false};
  if (options.DryRun) return report;
  if (auto w = writeFileAtomically(options.OutPath, body, 0644, "manifest"); !w) {
    return std::unexpected(w.error());
  }
  report.Written = true;
  return report;
}

}  // namespace zunor::release
