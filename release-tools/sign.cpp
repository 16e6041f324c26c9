#include "sign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

#include "fetch_manifest.hpp"
#include "key_rotation.hpp"
#include "manifest_fields.hpp"
#include "manifest_json.hpp"
#include "release_key.hpp"
#include "token_key.hpp"
#include "verify.hpp"

namespace zunor::release {
namespace {

constexpr const char* kWouldReject = "the updater would reject this manifest: ";

// --build: a decimal number the updater takes, greater than 0.
result<int64_t> parseBuild(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail("--build " + std::string(text) + ": a whole number from 1 to 9223372036854775807");
  }
  if (value <= 0) {
    return fail("--build " + std::string(text) + ": a whole number greater than 0; " + kWouldReject +
                "invalid macOS release metadata");
  }
  return value;
}

// The updater's verdict on the fields given on the command line, before the
// package is read or anything is signed: verifyManifest on the manifest with
// a well-formed stand-in digest and size and no signature, so that it stops
// at the signature's form at the latest. The verdict names the field in the
// engineer's terms, and the updater's own message with it.
result<void> judgeFields(const signOptions& options, int64_t build, const releaseSettings& settings) {
  releaseManifest trial;
  trial.Schema = kManifestSchema;
  trial.Platform = kManifestPlatform;
  trial.Channel = kManifestChannel;
  trial.Version = options.Version;
  trial.Build = build;
  trial.URL = options.URL;
  trial.SHA256 = std::string(64, '0');
  trial.Size = kMinPackageSize;
  trial.KeyID = settings.KeyID;
  releaseKey key{settings.Host, settings.KeyID, nullptr, kReleaseKeyBits / 8};
  auto verdict = verifyManifest(key, trial);
  const std::string& text = verdict ? std::string() : verdict.error().Text;
  if (text == "invalid macOS release metadata") {
    return fail("--version " + options.Version + ": three dot-separated numbers, like 1.4.0; " + kWouldReject +
                text);
  }
  if (text == "invalid macOS artifact origin or path") {
    return fail("--url " + options.URL + ": " + urlProblem(options.URL, settings.Host, options.Version) + "; " +
                kWouldReject + text);
  }
  if (!text.empty() && text != "invalid macOS release signature encoding") return fail(kWouldReject + text);
  // The updater takes any file name between its prefix and suffix; the one
  // of this release carries its version, so that the URL and the version
  // cannot disagree.
  std::string wanted = packageURL(settings.Host, options.Version);
  if (options.URL != wanted) {
    return fail("--url " + options.URL + ": the package of version " + options.Version + " is published as " +
                wanted);
  }
  return {};
}

// A secret's file is read last, after everything else is judged; that it
// can be read at all is known before the package is hashed. A pipe and
// standard input ("-") are fine: a secret often comes from one.
result<void> requireReadable(const char* option, const std::string& path) {
  if (path.empty() || path == "-") return {};
  if (::access(path.c_str(), R_OK) != 0) return systemError(std::string(option) + " " + path, errno);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return fail(std::string(option) + " " + path + " is a folder, not a file");
  }
  return {};
}

// The folder of the output: there, a folder, and one this user may create
// files in. access() asks the kernel, so a read-only mount is refused for
// root as well, who passes every permission bit.
result<void> requireDirectory(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return systemError("stat " + dir, errno);
  if (!S_ISDIR(info.st_mode)) return fail(dir + " is not a directory");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return systemError("cannot write into " + dir, errno);
  }
  return {};
}

// A package file named as a release is named, "Zunor-macOS-Agent-vX.Y.Z.pkg",
// is the package of that version: signing it as another one would publish a
// manifest whose package says otherwise.
result<void> requirePackageOfVersion(const std::string& packagePath, const std::string& version) {
  static constexpr std::string_view kPrefix = "Zunor-macOS-Agent-v";
  static constexpr std::string_view kSuffix = ".pkg";
  std::string name = baseName(packagePath);
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() <= kPrefix.size() + kSuffix.size()) {
    return {};
  }
  std::string named = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int dots = 0;
  bool digitBefore = false;
  for (char c : named) {
    if (c == '.' && digitBefore) {
      ++dots;
      digitBefore = false;
      continue;
    }
    if (c < '0' || c > '9') return {};
    digitBefore = true;
  }
  if (dots != 2 || !digitBefore || named == version) return {};
  return fail("--package " + packagePath + " is named as the package of version " + named + ", not of --version " +
              version);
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
  if (configured != signing && !settings.NextKeyID.empty()) {
    return fail("signing key " + keyPath + " (key id " + keyIdOfModulus(signing) +
                ") is neither the release public key of the settings (key id " + keyIdOfModulus(configured) +
                ") nor their next key (key id " + settings.NextKeyID + ")");
  }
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
  auto file = openRegularFile(path, "--package ");
  if (!file) return std::unexpected(file.error());
  int64_t size = static_cast<int64_t>(file->Info.st_size);
  if (size < kMinPackageSize || size > kMaxPackageSize) {
    return fail("--package " + path + " is " + std::to_string(size) + " bytes; the updater takes " +
                std::to_string(kMinPackageSize) + " to " + std::to_string(kMaxPackageSize) + " bytes");
  }
  return digestOpenedFile(*file, path, size + 1, progress);
}

// The build of the previous manifest file, which must be a manifest the
// updater accepts with these settings: anything else (an empty object, a
// manifest of another key) says nothing about what the updaters have. Its
// bytes are never quoted: a file given here by mistake may be a secret.
result<int64_t> buildOfManifestFile(const std::string& path, const releaseKey& key) {
  auto body = readFileUpTo(path, static_cast<size_t>(kManifestReadLimit), "--after ");
  if (!body) return std::unexpected(body.error());
  auto manifest = decodeManifest(*body);
  if (!manifest) return fail("--after " + path + ": not a release manifest (the updater cannot decode it)");
  if (auto verdict = verifyManifest(key, *manifest); !verdict) {
    return fail("--after " + path + ": not a manifest the updater accepts with these settings: " +
                verdict.error().Text);
  }
  return manifest->Build;
}

result<void> requireNewerBuild(int64_t build, int64_t previous, const std::string& where) {
  if (build > previous) return {};
  return fail("build " + std::to_string(build) + " is not greater than build " + std::to_string(previous) +
              " of " + where + "; every updater would skip it as already current");
}

// The build that is out, from --after or --after-published, and that build
// is below the new one. A published manifest that cannot be fetched is a
// failure to check, not a refusal.
commandResult<void> requireNewerThanPrevious(const signOptions& options, int64_t build, const releaseKey& key,
                                             httpClient* client) {
  if (options.After == previousRelease::file) {
    auto previous = buildOfManifestFile(options.AfterPath, key);
    if (!previous) return std::unexpected(previous.error());
    return requireNewerBuild(build, *previous, options.AfterPath);
  }
  if (client == nullptr) return fail("no HTTPS client for the published manifest");
  auto previous = fetchPublishedManifest(*client, key);
  if (!previous) {
    return std::unexpected(
        commandFailure{previous.error().Kind, wrap("the published manifest", previous.error().Error).error()});
  }
  return requireNewerBuild(build, previous->Build, "https://" + key.Host + "/macos-update.json");
}

}  // namespace

commandResult<signReport> sign(const signOptions& options, const progressFn& progress, httpClient* client) {
  auto contents = resolveSettingsContents(options.Settings);
  if (!contents) return std::unexpected(contents.error());
  releaseSettings* settings = &contents->Settings;
  if (options.KeyShipped && settings->NextKeyID.empty()) {
    return fail("--key-shipped is for signing with the settings' next key, and the settings name none");
  }
  auto build = parseBuild(options.Build);
  if (!build) return std::unexpected(build.error());
  if (auto f = judgeFields(options, *build, *settings); !f) return std::unexpected(f.error());
  if (auto p = requirePackageOfVersion(options.PackagePath, options.Version); !p) return std::unexpected(p.error());
  if (!options.OutPath.empty()) {
    if (auto d = requireDirectory(parentDirectory(options.OutPath)); !d) {
      return wrap("--out " + options.OutPath, d.error());
    }
    // --after may name the manifest being replaced: it is read in full
    // before anything is written.
    std::vector<namedInput> inputs{{"package", options.PackagePath}, {"settings", options.Settings.File}};
    // A key on a token is no file that --out could overwrite.
    if (!isTokenKeyURI(options.KeyPath)) inputs.push_back({"key", options.KeyPath});
    if (options.Passphrase.Origin == passphraseOrigin::file) {
      inputs.push_back({"passphrase-file", options.Passphrase.Path});
    }
    inputs.push_back({"pin-file", options.PinFile});
    inputs.push_back({"pkcs11-module", options.Pkcs11Module});
    if (auto o = checkOutput(options.OutPath, inputs); !o) return std::unexpected(o.error());
  }
  if (options.Passphrase.Origin == passphraseOrigin::file) {
    if (auto r = requireReadable("--passphrase-file", options.Passphrase.Path); !r) return std::unexpected(r.error());
  }
  if (auto r = requireReadable("--pin-file", options.PinFile); !r) return std::unexpected(r.error());

  // A key on a token: its module, token and key are found now; nothing is
  // asked for yet.
  std::optional<tokenKey> token;
  result<privateKeyFile> keyFile = privateKeyFile();
  const bool onToken = isTokenKeyURI(options.KeyPath);
  const std::string shownKey = onToken ? shownKeyURI(options.KeyPath) : options.KeyPath;
  if (onToken) {
    auto opened = tokenKey::open({options.KeyPath, options.Pkcs11Module}, tokenAccess::readOnly);
    if (!opened) return wrap("signing key " + shownKey, opened.error());
    token = std::move(*opened);
  } else {
    keyFile = readPrivateKeyFile(options.KeyPath);
    if (!keyFile) return std::unexpected(keyFile.error());
    if (keyFile->Encrypted && options.Passphrase.Origin == passphraseOrigin::none) {
      return fail("signing key " + options.KeyPath + " is encrypted, and --no-passphrase was given");
    }
  }
  // A passphrase file for a key that has none is not read.
  const bool passphraseFileUnused =
      !onToken && !keyFile->Encrypted && options.Passphrase.Origin == passphraseOrigin::file;
  std::optional<releaseKey> updaterKey;
  if (!settings->PublicKeyHex.empty()) {
    auto loaded = loadReleaseKey(*settings);
    if (!loaded) return wrap("the updater would reject every manifest", loaded.error());
    updaterKey = std::move(*loaded);
  }

  // The previous release, which only a manifest the updater accepts with
  // these settings tells.
  if (options.After != previousRelease::none) {
    if (!updaterKey) {
      return fail("--after and --after-published need the release public key: give --settings or --public-key");
    }
    if (auto n = requireNewerThanPrevious(options, *build, *updaterKey, client); !n) return std::unexpected(n.error());
  }

  auto package = digestPackage(options.PackagePath, progress);
  if (!package) return std::unexpected(package.error());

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
      if (!read) return wrap("signing key " + shownKey, read.error());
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
    // The settings' next key signs under its own id, once it is known to
    // be shipped; any other key must be the current one.
    auto nextId = nextKeyIdToSignWith(*contents, modulus, shownKey, options.KeyShipped);
    if (!nextId) return std::unexpected(nextId.error());
    if (nextId->empty()) {
      if (auto same = requireSameKey(shownKey, modulus, *settings); !same) {
        return std::unexpected(same.error());
      }
    } else {
      manifest.KeyID = *nextId;
    }
    if (token) {
      auto signature = token->signBase64(message(manifest), pin);
      token.reset();
      if (!signature) return wrap("signing key " + shownKey, signature.error());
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
  signReport report{*decoded, sha256Hex(body), false, passphraseFileUnused,
                    trustedSignerLine(*updaterKey, decoded->KeyID), trustedSignerRole(*updaterKey, decoded->KeyID)};
  if (options.DryRun) return report;

  // Reading the previous release, judging the build against it and the
  // rename are one step for every signing that writes into this folder: the
  // folder is locked (never while a secret is asked for: that is done), and
  // --after is read again under the lock, so that a release written by
  // another signing meanwhile is judged, not overwritten.
  std::string folder = parentDirectory(options.OutPath);
  auto lock = folderLock::tryLock(folder);
  if (!lock) return wrap("--out " + options.OutPath, lock.error());
  if (!*lock) {
    return fail("--out " + options.OutPath + ": another signing holds the output (its folder " + folder +
                " is locked); nothing is written");
  }
  if (options.After == previousRelease::file) {
    if (auto n = requireNewerThanPrevious(options, *build, *updaterKey, client); !n) {
      return std::unexpected(n.error());
    }
  }
  if (auto r = removeLeftoverTemporaries(options.OutPath); !r) return wrap("--out " + options.OutPath, r.error());
  if (auto w = writeFileAtomically(options.OutPath, body, 0644, "manifest"); !w) {
    return wrap("--out " + options.OutPath, w.error());
  }
  report.Written = true;
  return report;
}

}  // namespace zunor::release
