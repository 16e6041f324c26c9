#include "rekey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_io.hpp"
#include "release_key.hpp"

namespace zunor::release {
namespace {

// The public key beside a private key file, as keygen names it:
// "release-key.pem" and "release-key.pub.pem".
std::string publicKeyBeside(const std::string& keyPath) {
  constexpr std::string_view kPem = ".pem";
  if (!keyPath.ends_with(kPem)) return {};
  return keyPath.substr(0, keyPath.size() - kPem.size()) + ".pub.pem";
}

// The new passphrase may not come from the key file itself or its public
// key (the same file by any path or link): both are no secret once the key
// is encrypted under their first line.
result<void> refuseKeyFiles(const std::string& passphrasePath, const std::string& keyPath, const std::string& what) {
  if (passphrasePath == "-") return {};
  struct stat passphrase {};
  if (::stat(passphrasePath.c_str(), &passphrase) != 0) return {};  // reading it says why
  const std::string publicKey = publicKeyBeside(keyPath);
  for (const std::string* other : {&keyPath, &publicKey}) {
    struct stat info {};
    if (other->empty() || ::stat(other->c_str(), &info) != 0) continue;
    if (info.st_dev == passphrase.st_dev && info.st_ino == passphrase.st_ino) {
      return fail(what + " is the same file as " + (other == &keyPath ? "--key " : "the public key ") + *other);
    }
  }
  return {};
}

}  // namespace

result<rekeyReport> rekey(const rekeyOptions& options) {
  const std::string& path = options.KeyPath;
  // The file is replaced by rename: a link would be replaced, not its target.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return fail("signing key " + path + " is a symbolic link; give the key file itself");
  }
  auto file = readPrivateKeyFile(path);
  if (!file) return std::unexpected(file.error());
  std::string dir = parentDirectory(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return systemError("access " + dir, errno);
  }
  if (file->Encrypted && options.Current.Origin == passphraseOrigin::none) {
    return fail("signing key " + path + " is encrypted, and --no-passphrase was given");
  }
  std::optional<secretText> fresh;
  if (options.New.Origin == passphraseOrigin::file) {
    const std::string what = "--new-passphrase-file " + options.New.Path;
    if (auto s = refuseKeyFiles(options.New.Path, path, what); !s) return std::unexpected(s.error());
    auto text = readPassphraseFile(options.New.Path);
    if (!text) return std::unexpected(text.error());
    if (auto j = judgeNewPassphrase(*text, what); !j) return std::unexpected(j.error());
    fresh = std::move(*text);
  }

  rekeyReport report;
  report.WasEncrypted = file->Encrypted;
  auto key = decryptPrivateKey(*file, options.Current);
  file->clear();
  if (!key) return std::unexpected(key.error());
  if (auto shape = checkReleaseKeyShape(key->get()); !shape) return wrap("signing key " + path, shape.error());
  if (!fresh) {
    auto text = askPassphrase(passphrasePurpose::newKey);
    if (!text) return std::unexpected(text.error());
    if (auto j = judgeNewPassphrase(*text, ""); !j) return std::unexpected(j.error());
    fresh = std::move(*text);
  }
  auto pem = encryptedPrivateKeyPem(key->get(), *fresh);
  fresh.reset();
  key->reset();
  if (!pem) return std::unexpected(pem.error());
  if (auto w = writeFileAtomically(path, *pem, 0600, "key"); !w) return std::unexpected(w.error());
  return report;
}

}  // namespace zunor::release
