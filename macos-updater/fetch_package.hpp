// The package download: the installer package that a verified manifest
// names, streamed into a fresh private temporary file while it is hashed, and
// handed over only once its length and SHA-256 are those of the manifest.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "deadline.hpp"
#include "error.hpp"
#include "http_client.hpp"
#include "manifest.hpp"
#include "owned_path.hpp"
#include "unique_fd.hpp"

namespace zunor {

// The package file's name in the temporary directory: the prefix, random
// decimal digits, the suffix.
inline constexpr std::string_view kPackageFilePrefix = "zunor-macos-update-";
inline constexpr std::string_view kPackageFileSuffix = ".pkg";
// How many names are drawn before creation gives up.
inline constexpr int kPackageFileAttempts = 10000;

// Whether name is one a package file is given: the prefix, one or more
// decimal digits, the suffix.
bool isPackageFileName(std::string_view name);

// Where the random part of a new file's name comes from: arc4random in the
// program, a fixed sequence in tests.
using nameSource = std::function<uint32_t()>;

// A new file that this process alone created. Unless keep() is called, the
// owner deletes the file (by path) and then closes it when it goes away.
class temporaryFile {
 public:
  // Creates dir/<prefix><random digits><suffix> read-write with mode 0600,
  // never opening an existing file or following a symbolic link; a taken
  // name draws another, at most kPackageFileAttempts in all.
  static result<temporaryFile> create(std::string_view dir,
                                      std::string_view prefix,
                                      std::string_view suffix,
                                      const nameSource& draw = ::arc4random);

  temporaryFile(temporaryFile&& other) noexcept = default;
  temporaryFile& operator=(temporaryFile&& other) noexcept;
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  ~temporaryFile() = default;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_.path(); }

  // Closes the descriptor, reporting what close says; the file stays owned.
  result<void> close();
  // Gives up ownership: the file stays, and its path is the caller's.
  std::string keep() { return path_.keep(); }

 private:
  temporaryFile(uniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  // Released in reverse: the name goes first, so that no half-written
  // package is ever visible once the owner is gone, then the descriptor.
  uniqueFd fd_;
  ownedPath path_;
};

// The system temporary directory: $TMPDIR, else "/tmp".
std::string temporaryDirectory();

// The step of the download that failed, for a caller that must tell a
// package the host served wrongly from a download that did not finish.
enum class packageStep {
  request,  // the request failed before any body byte was copied (connection,
            // TLS, redirect, deadline, stop signal), or the file was not created
  status,   // the host answered with a status other than 200
  body,     // the body was cut off: the transfer or a write to the file failed
  length,   // the whole body arrived, and its length is not manifest.Size
  file,     // the complete body could not be finished: flush, digest or close
  digest,   // the body's SHA-256 is not manifest.SHA256
};

struct packageFailure {
  packageStep Step;
  error Error;  // the text fetchVerifiedPackage reports
};

// fetchVerifiedPackage (below), with the step that failed beside its error.
std::expected<std::string, packageFailure> fetchPackage(const runDeadline& deadline,
                                                        httpClient& client,
                                                        const releaseManifest& manifest,
                                                        const std::string& dir = temporaryDirectory());

// Downloads manifest.URL with client under deadline into a new 0600 file in
// dir, by default the temporary directory (the update run passes the one it
// checked, package_directory.hpp), hashing it in the same pass, and returns the
// closed file's path once it holds exactly manifest.Size bytes whose SHA-256
// is manifest.SHA256. The manifest must have passed verifyManifest. On any
// failure no file is left behind; the errors are the client's or the file
// system's unchanged, "update package HTTP %d", "package length mismatch:
// received=%d expected=%d" (with ": " and the copy error when the copy
// failed) or "macOS package SHA-256 mismatch".
result<std::string> fetchVerifiedPackage(const runDeadline& deadline,
                                         httpClient& client,
                                         const releaseManifest& manifest,
                                         const std::string& dir = temporaryDirectory());

}  // namespace zunor
