#include "rekey.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "file_io.hpp"
#include "release_key.hpp"

namespace zunor::release {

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
    auto text = readPassphraseFile(options.New.Path);
    if (!text) return std::unexpected(text.error());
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
