#include "keygen.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "file_io.hpp"
#include "release_key.hpp"
#include "settings_file.hpp"

namespace zunor::release {
namespace {

result<void> makeDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int saved = errno;
  struct stat info {};
  if (saved == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return systemError("mkdir " + dir, saved);
}

result<void> refuseExisting(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return fail(path + " already exists; refusing to overwrite it");
  }
  if (errno != ENOENT) return systemError("stat " + path, errno);
  return {};
}

// Creates path exclusively, writes it with write(fd) and flushes it. The
// returned owner deletes the file unless the whole key is written.
template <class Writer>
result<removeOnFailure> writeNewFile(const std::string& path, mode_t mode, Writer write) {
  auto fd = createExclusive(path, mode);
  if (!fd) {
    // Someone made the file since the check above.
    if (auto r = refuseExisting(path); !r) return std::unexpected(r.error());
    return std::unexpected(fd.error());
  }
  removeOnFailure owner(path);
  if (auto w = write(fd->get()); !w) return std::unexpected(w.error());
  if (auto s = syncFile(fd->get(), path); !s) return std::unexpected(s.error());
  if (::close(fd->release()) != 0) return systemError("close " + path, errno);
  return owner;
}

}  // namespace

result<keygenReport> keygen(const keygenOptions& options) {
  if (auto h = checkReleaseHost(options.Host); !h) return std::unexpected(h.error());
  keygenReport report;
  report.PrivateKeyPath = options.OutDir + "/" + kPrivateKeyFile;
  report.PublicKeyPath = options.OutDir + "/" + kPublicKeyFile;
  report.SettingsPath = options.OutDir + "/" + kSettingsFile;
  for (const std::string* path : {&report.PrivateKeyPath, &report.PublicKeyPath, &report.SettingsPath}) {
    if (auto r = refuseExisting(*path); !r) return std::unexpected(r.error());
  }

  // The passphrase is asked for before the key is made, so that nobody waits
  // at the prompt for the key generation.
  report.Encrypted = options.Passphrase.Origin != passphraseOrigin::none;
  std::optional<secretText> passphrase;
  if (report.Encrypted) {
    auto p = obtainPassphrase(options.Passphrase, passphrasePurpose::newKey);
    if (!p) return std::unexpected(p.error());
    passphrase = std::move(*p);
  }

  auto key = generateReleaseKey();
  if (!key) return std::unexpected(key.error());
  if (auto d = makeDirectory(options.OutDir); !d) return std::unexpected(d.error());
  auto modulus = modulusOf(key->get());
  if (!modulus) return std::unexpected(modulus.error());
  report.Settings = releaseSettings{options.Host, keyIdOfModulus(*modulus), lowerHex(*modulus)};

  auto privateFile = writeNewFile(report.PrivateKeyPath, 0600, [&](int fd) {
    return writePrivateKeyPem(fd, key->get(), passphrase ? &*passphrase : nullptr);
  });
  if (!privateFile) return std::unexpected(privateFile.error());
  passphrase.reset();
  auto publicFile = writeNewFile(report.PublicKeyPath, 0644, [&](int fd) {
    return writePublicKeyPem(fd, key->get());
  });
  if (!publicFile) return std::unexpected(publicFile.error());
  auto settingsFile = writeNewFile(report.SettingsPath, 0644, [&](int fd) {
    return writeAll(fd, formatSettingsFile(report.Settings), report.SettingsPath);
  });
  if (!settingsFile) return std::unexpected(settingsFile.error());
  if (auto s = syncDirectory(options.OutDir); !s) return std::unexpected(s.error());
  privateFile->keep();
  publicFile->keep();
  settingsFile->keep();
  return report;
}

}  // namespace zunor::release
