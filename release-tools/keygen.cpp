#include "keygen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "file_io.hpp"
#include "key_rotation.hpp"
#include "release_key.hpp"
#include "settings_file.hpp"
#include "signal_scope.hpp"
#include "token_key.hpp"

namespace zunor::release {
namespace {

constexpr const char* kKeyFiles[] = {kPublicKeyFile, kSettingsFile, kPrivateKeyFile};

std::string octal(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

result<void> refuseExisting(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return fail(path + " already exists; refusing to overwrite it");
  }
  if (errno != ENOENT) return systemError("stat " + path, errno);
  return {};
}

// Whether the key folder exists, after the checks that make it fit to hold
// a private key: a folder of this user that nobody else can write to. A new
// one needs a parent folder this user can write to.
result<bool> checkKeyFolder(const std::string& dir) {
  std::string what = "key folder " + dir;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return fail(what + " is not a folder");
    if (info.st_uid != ::geteuid()) {
      return fail(what + " belongs to user " + std::to_string(info.st_uid) + ", not to you (user " +
                  std::to_string(::geteuid()) + ")");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail(what + " is writable by others (mode " + octal(info.st_mode) +
                  "); give a folder only you can write to");
    }
    return true;
  }
  if (errno != ENOENT) return wrap(what, systemError("stat " + dir, errno).error());
  std::string parent = parentDirectory(dir);
  if (::stat(parent.c_str(), &info) != 0) return wrap(what, systemError("stat " + parent, errno).error());
  if (!S_ISDIR(info.st_mode)) return fail(what + ": " + parent + " is not a folder");
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return wrap(what, systemError("access " + parent, errno).error());
  }
  return false;
}

// A private folder that holds the three files until they are all written,
// and is removed with whatever it holds unless it was placed.
class stagingFolder {
 public:
  static result<stagingFolder> create(const std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return systemError("create a folder like " + pattern, errno);
    stagingFolder folder(name.data());
    // mkdtemp's 0700 is cut by the creation mask; the mode is exact.
    if (::chmod(folder.path_.c_str(), 0700) != 0) return systemError("chmod " + folder.path_, errno);
    return folder;
  }
  stagingFolder(stagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  stagingFolder& operator=(stagingFolder&&) = delete;
  stagingFolder(const stagingFolder&) = delete;
  stagingFolder& operator=(const stagingFolder&) = delete;
  ~stagingFolder() { remove(); }

  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }
  // The folder itself became the key folder.
  void placed() { path_.clear(); }
  void remove() {
    if (path_.empty()) return;
    for (const char* name : kKeyFiles) ::unlink(file(name).c_str());
    ::rmdir(path_.c_str());
    path_.clear();
  }

 private:
  explicit stagingFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Creates path exclusively with exactly mode, writes it with write(fd) and
// flushes it.
template <class Writer>
result<void> writeNewFile(const std::string& path, mode_t mode, Writer write) {
  auto fd = createExclusive(path, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto w = write(fd->get()); !w) return w;
  if (auto s = syncFile(fd->get(), path); !s) return s;
  if (::close(fd->release()) != 0) return systemError("close " + path, errno);
  return {};
}

// The signals a user or the system sends to end a program, held for the
// few calls that place the three files in an existing folder.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// Links the staged files names into the existing folder dir, never over an
// existing file; on failure the ones already linked are removed again.
result<void> placeInto(const stagingFolder& staging, const std::string& dir, std::span<const char* const> names) {
  auto held = signalScope::held(kEndingSignals);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> placed;
  for (const char* name : names) {
    std::string target = dir + "/" + name;
    int linked = ::link(staging.file(name).c_str(), target.c_str());
    // File systems without hard links (FAT on a removable disk): a rename
    // after a check, which only a racing writer in this folder could defeat.
    if (linked != 0 && (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP)) {
      struct stat info {};
      if (::lstat(target.c_str(), &info) == 0) {
        errno = EEXIST;
      } else {
        linked = ::rename(staging.file(name).c_str(), target.c_str());
      }
    }
    if (linked != 0) {
      int saved = errno;
      for (const std::string& p : placed) ::unlink(p.c_str());
      if (saved == EEXIST) return fail(target + " already exists; refusing to overwrite it");
      return systemError("link " + staging.file(name) + " to " + target, saved);
    }
    placed.push_back(target);
  }
  return {};
}

// Writes the files names of key into dir (which exists or not): the public
// key, the settings file and, when names has it, the private key under
// passphrase. They are written into a private folder first and appear
// together: a new key folder is that folder, renamed into place; in an
// existing one they are linked in, with the ending signals held.
result<void> writeKeyFolder(const std::string& dir, bool exists, std::span<const char* const> names, EVP_PKEY* key,
                            const releaseSettings& settings, const secretText* passphrase) {
  std::string parent = parentDirectory(dir);
  auto staging = stagingFolder::create(exists ? dir + "/.keygen-XXXXXX"
                                              : parent + "/." + baseName(dir) + ".keygen-XXXXXX");
  if (!staging) return std::unexpected(staging.error());
  if (auto w = writeNewFile(staging->file(kPublicKeyFile), 0644, [&](int fd) { return writePublicKeyPem(fd, key); });
      !w) {
    return w;
  }
  if (auto w = writeNewFile(staging->file(kSettingsFile), 0644, [&](int fd) {
        return writeAll(fd, formatSettingsFile(settings), staging->file(kSettingsFile));
      });
      !w) {
    return w;
  }
  if (std::find(names.begin(), names.end(), kPrivateKeyFile) != names.end()) {
    if (auto w = writeNewFile(staging->file(kPrivateKeyFile), 0600,
                              [&](int fd) { return writePrivateKeyPem(fd, key, passphrase); });
        !w) {
      return w;
    }
  }
  if (auto s = syncDirectory(staging->path()); !s) return s;

  if (!exists) {
    if (::rename(staging->path().c_str(), dir.c_str()) != 0) {
      int saved = errno;
      if (saved == EEXIST || saved == ENOTEMPTY) {
        return fail("key folder " + dir + " appeared meanwhile; refusing to write into it");
      }
      return systemError("rename " + staging->path() + " to " + dir, saved);
    }
    staging->placed();
    return syncDirectory(parent);
  }
  if (auto p = placeInto(*staging, dir, names); !p) return p;
  staging->remove();
  return syncDirectory(dir);
}

}  // namespace

result<keygenReport> keygen(const keygenOptions& options) {
  if (auto h = checkReleaseHost(options.Host); !h) return std::unexpected(h.error());
  // The key a next key goes beside, when it is one.
  std::optional<releaseSettings> before;
  if (!options.NextAfter.empty()) {
    auto read = settingsBeforeNextKey(options.NextAfter, options.Host);
    if (!read) return std::unexpected(read.error());
    before = std::move(*read);
  }
  auto settingsOf = [&](std::span<const unsigned char> modulus) {
    if (before) return withNextKey(*before, modulus);
    return releaseSettings{options.Host, keyIdOfModulus(modulus), lowerHex(modulus)};
  };
  // "keys/" names the folder "keys": without the slashes its parent and its
  // staging folder's name are found as for "keys" (a lone "/" stays).
  std::string outDir = options.OutDir;
  while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
  keygenReport report;
  report.PrivateKeyPath = outDir + "/" + kPrivateKeyFile;
  report.PublicKeyPath = outDir + "/" + kPublicKeyFile;
  report.SettingsPath = outDir + "/" + kSettingsFile;
  // A key on a token may be made without a folder; a folder that holds a
  // key file is refused for one all the same, so that no folder mixes keys.
  result<bool> exists = false;
  if (!outDir.empty()) exists = checkKeyFolder(outDir);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    for (const std::string* path : {&report.PrivateKeyPath, &report.PublicKeyPath, &report.SettingsPath}) {
      if (auto r = refuseExisting(*path); !r) return std::unexpected(r.error());
    }
  }

  // Everything else is checked: now the passphrase (or the token's PIN),
  // before the key is made so that nobody waits at the prompt for the key
  // generation.
  pkeyPtr key;
  std::optional<secretText> passphrase;
  if (!options.TokenURI.empty()) {
    auto token = tokenKey::open({options.TokenURI, options.Pkcs11Module}, tokenAccess::readWrite);
    if (!token) return wrap("token key " + shownKeyURI(options.TokenURI), token.error());
    report.TokenLabel = token->tokenLabel();
    auto modulus = token->generateKeyPair(pinFrom(options.PinFile));
    if (!modulus) return wrap("token key " + shownKeyURI(options.TokenURI), modulus.error());
    auto publicKey = rsaPublicKey(*modulus, kReleaseKeyExponentBytes);
    if (!publicKey) return std::unexpected(publicKey.error());
    key = std::move(*publicKey);
    report.Settings = settingsOf(*modulus);
    report.PrivateKeyPath.clear();
    if (outDir.empty()) {
      report.PublicKeyPath.clear();
      report.SettingsPath.clear();
      return report;
    }
  } else {
    report.Encrypted = options.Passphrase.Origin != passphraseOrigin::none;
    if (report.Encrypted) {
      auto p = obtainPassphrase(options.Passphrase, passphrasePurpose::newKey);
      if (!p) return std::unexpected(p.error());
      const bool fromFile = options.Passphrase.Origin == passphraseOrigin::file;
      if (auto j = judgeNewPassphrase(*p, fromFile ? "--passphrase-file " + options.Passphrase.Path : ""); !j) {
        return std::unexpected(j.error());
      }
      passphrase = std::move(*p);
    }
    auto made = generateReleaseKey();
    if (!made) return std::unexpected(made.error());
    key = std::move(*made);
    auto modulus = modulusOf(key.get());
    if (!modulus) return std::unexpected(modulus.error());
    report.Settings = settingsOf(*modulus);
  }
  const bool onToken = !options.TokenURI.empty();
  const std::span<const char* const> names =
      onToken ? std::span<const char* const>(kKeyFiles, 2) : std::span<const char* const>(kKeyFiles);

  // For a key on a token, a failure here leaves the key pair on the token,
  // and says so.
  auto written = writeKeyFolder(outDir, *exists, names, key.get(), report.Settings,
                                passphrase ? &*passphrase : nullptr);
  passphrase.reset();
  key.reset();
  if (!written && onToken) {
    return wrap("the key pair is made on token \"" + report.TokenLabel + "\" (zunor-release settings --key " +
                    shownKeyURI(options.TokenURI) + " prints its settings again), but its files are not written",
                written.error());
  }
  if (!written) return std::unexpected(written.error());
  return report;
}

}  // namespace zunor::release
