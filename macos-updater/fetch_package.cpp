#include "fetch_package.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "encoding.hpp"
#include "fetch_package_storage.hpp"
#include "write_all.hpp"

namespace zunor {

temporaryFile& temporaryFile::operator=(temporaryFile&& other) noexcept {
  // The name first, then the descriptor, as when the owner goes away.
  path_ = std::move(other.path_);
  fd_ = std::move(other.fd_);
  return *this;
}

result<void> temporaryFile::close() {
  int descriptor = fd_.release();
  if (descriptor >= 0 && ::close(descriptor) != 0) {
    return systemError("close " + path_.path(), errno);
  }
  return {};
}

bool isPackageFileName(std::string_view name) {
  if (!name.starts_with(kPackageFilePrefix) || !name.ends_with(kPackageFileSuffix)) return false;
  name.remove_prefix(kPackageFilePrefix.size());
  name.remove_suffix(kPackageFileSuffix.size());
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

result<temporaryFile> temporaryFile::create(std::string_view dir,
                                            std::string_view prefix,
                                            std::string_view suffix,
                                            const nameSource& draw) {
  std::string base(dir);
  if (base.empty() || base.back() != '/') {
    base += '/';
  }
  for (int attempt = 0; attempt < kPackageFileAttempts; ++attempt) {
    std::string candidate = base + std::string(prefix) +
                            std::to_string(draw()) + std::string(suffix);
    int descriptor = ::open(candidate.c_str(),
                            O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_RDWR, 0600);
    if (descriptor >= 0) {
      return temporaryFile(uniqueFd(descriptor), std::move(candidate));
    }
    if (errno != EEXIST) {
      return systemError("open " + candidate, errno);
    }
  }
  return systemError("create " + base + std::string(prefix) + "*" +
                         std::string(suffix),
                     EEXIST);
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') {
    return "/tmp";
  }
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  return path;
}

namespace {

struct evpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using evpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, evpMdCtxDeleter>;

// Body bytes are gathered into blocks of this size and written a block at a
// time: one write per block instead of one per TLS record (16 KiB), and whole
// blocks let the file system hold the file's cache in large pieces, which
// makes the writes, the flush and the deletion of the package cheaper.
constexpr size_t kWriteBlockSize = size_t{1} << 20;
// Every time this much more has been written, the part of the file written
// since the last time is handed to the system to start writing out, so that
// the flush at the end finds little left to do.
constexpr int64_t kWriteBackStride = int64_t{8} << 20;

// Receives the package: on a 200 it creates the file and then hashes every
// body byte as it arrives and writes it to the file, in one pass; any other
// status leaves the body unread. The file lives as long as the sink and goes
// with it unless kept.
class packageSink : public bodySink {
 public:
  explicit packageSink(const std::string& dir) : Dir(dir) {}

  result<bodyAction> open(int status) override {
    if (status != 200) {
      return bodyAction::skip;
    }
    auto created = temporaryFile::create(Dir, kPackageFilePrefix, kPackageFileSuffix);
    if (!created) {
      return std::unexpected(std::move(created.error()));
    }
    File.emplace(std::move(*created));
    // The creation mode passed the umask; the package must be 0600 exactly.
    if (::fchmod(File->fd(), 0600) != 0) {
      return systemError("chmod " + File->path(), errno);
    }
    Digest.reset(EVP_MD_CTX_new());
    if (!Digest || EVP_DigestInit_ex(Digest.get(), EVP_sha256(), nullptr) != 1) {
      return fail("SHA-256 of " + File->path() + ": digest setup failed");
    }
    Block.resize(kWriteBlockSize);
    Copying = true;
    return bodyAction::read;
  }

  result<void> write(std::string_view bytes) override {
    if (!File || !Digest) {
      return fail("package body arrived before its file was set up");
    }
    if (EVP_DigestUpdate(Digest.get(), bytes.data(), bytes.size()) != 1) {
      return fail("SHA-256 of " + File->path() + ": digest update failed");
    }
    while (!bytes.empty()) {
      size_t taken = std::min(bytes.size(), Block.size() - Filled);
      std::memcpy(Block.data() + Filled, bytes.data(), taken);
      Filled += taken;
      bytes.remove_prefix(taken);
      if (Filled == Block.size()) {
        auto written = writeBlock();
        if (!written) {
          return written;
        }
      }
    }
    return {};
  }

  // Writes what is gathered and not yet written. After the body has ended,
  // this makes Written the count of every byte that reached the file.
  result<void> writeBlock() {
    if (!File || Filled == 0) {
      return {};
    }
    std::string_view gathered(Block.data(), Filled);
    // A failed write loses the block: the file is deleted on every failure.
    Filled = 0;
    auto written = writeAll(File->fd(), gathered, File->path(), Written);
    if (!written) {
      return written;
    }
    if (Written - WriteBackFrom >= kWriteBackStride) {
      startWriteBack(*File, WriteBackFrom, Written - WriteBackFrom);
      WriteBackFrom = Written;
    }
    return {};
  }

  std::optional<temporaryFile> File;
  evpMdCtxPtr Digest;
  bool Copying = false;  // the file is set up and the body is being copied
  int64_t Written = 0;   // bytes written to the file

 private:
  const std::string& Dir;   // where the file is created
  std::vector<char> Block;  // body bytes not yet written, Filled of them
  size_t Filled = 0;
  int64_t WriteBackFrom = 0;  // where the part not yet handed to the system starts
};

}  // namespace

std::expected<std::string, packageFailure> fetchPackage(const runDeadline& deadline,
                                                        httpClient& client,
                                                        const releaseManifest& manifest,
                                                        const std::string& dir) {
  auto failed = [](packageStep step, error e) {
    return std::unexpected(packageFailure{step, std::move(e)});
  };
  // One byte past the expected length is enough to see a body that is too
  // long; the rest of it is never read.
  int64_t limit = manifest.Size < std::numeric_limits<int64_t>::max()
                      ? manifest.Size + 1
                      : manifest.Size;
  packageSink sink(dir);
  auto response = client.get(deadline, manifest.URL, limit, sink);
  if (!sink.Copying) {
    // Nothing was copied: the request failed, the file could not be set up
    // (both errors as they stand), or the status was not 200.
    if (!response) {
      return failed(packageStep::request, std::move(response.error()));
    }
    return failed(packageStep::status,
                  fail("update package HTTP " + std::to_string(response->Status)).error());
  }

  // The bytes still gathered go to the file whether or not the transfer
  // ended well, so that the count below is of bytes written. When the
  // transfer failed, its error is the one reported.
  auto lastBlock = sink.writeBlock();
  if (response && !lastBlock) {
    response = std::unexpected(std::move(lastBlock.error()));
  }

  std::string mismatch = "package length mismatch: received=" +
                         std::to_string(sink.Written) +
                         " expected=" + std::to_string(manifest.Size);
  if (!response) {
    return failed(packageStep::body,
                  wrap(std::move(mismatch), std::move(response.error())).error());
  }
  if (sink.Written != manifest.Size) {
    return failed(packageStep::length, fail(std::move(mismatch)).error());
  }

  if (!sink.File) {
    return failed(packageStep::file, fail("package file missing after the copy").error());
  }
  temporaryFile& file = *sink.File;
  auto flushed = flushToStorage(file);
  if (!flushed) {
    return failed(packageStep::file, std::move(flushed.error()));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(sink.Digest.get(), digest, &digestLength) != 1) {
    return failed(packageStep::file,
                  fail("SHA-256 of " + file.path() + ": digest final failed").error());
  }
  std::string actual = lowerHex(std::span<const unsigned char>(digest, digestLength));
  // Every byte is compared, without an early exit at the first difference.
  // For the outcome this is memcmp (equal or not, nothing else is used), so
  // no test can tell the two apart; the constant-time compare stays so that
  // how long a refusal takes says nothing about how much of a digest
  // matched.
  if (actual.size() != manifest.SHA256.size() ||
      CRYPTO_memcmp(actual.data(), manifest.SHA256.data(), actual.size()) !=
          0) {
    return failed(packageStep::digest, fail("macOS package SHA-256 mismatch").error());
  }

  auto closed = file.close();
  if (!closed) {
    return failed(packageStep::file, std::move(closed.error()));
  }
  return file.keep();
}

result<std::string> fetchVerifiedPackage(const runDeadline& deadline,
                                         httpClient& client,
                                         const releaseManifest& manifest,
                                         const std::string& dir) {
  auto path = fetchPackage(deadline, client, manifest, dir);
  if (!path) {
    return std::unexpected(std::move(path.error().Error));
  }
  return std::move(*path);
}

}  // namespace zunor
