// A file this process created, named by its path: deleted when the owner
// goes away unless keep() was called. The package download, the package of
// an update run and the release tool's temporary files are held this way,
// so that no failure leaves one behind.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace zunor {

class ownedPath {
 public:
  ownedPath() = default;
  explicit ownedPath(std::string path) : path_(std::move(path)) {}
  ownedPath(ownedPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ownedPath& operator=(ownedPath&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  ownedPath(const ownedPath&) = delete;
  ownedPath& operator=(const ownedPath&) = delete;
  ~ownedPath() { remove(); }

  // Empty once kept or removed.
  const std::string& path() const { return path_; }

  // Gives up ownership: the file stays, and its path is the caller's.
  std::string keep() { return std::exchange(path_, {}); }

  // Deletes the file now.
  void remove() {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace zunor
