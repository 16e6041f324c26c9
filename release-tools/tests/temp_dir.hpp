// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace zunor::release::testing {

// Each instance owns one directory, created by mkdtemp under the system temp path, and deletes it
// with all its contents on destruction. Copying is deleted, so one owner alone removes the
// directory.
class scopedTempDir {
 public:
  scopedTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zunor-release-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place. If it fails, the test is marked failed but keeps going
    // with the unreplaced pattern as its path.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  scopedTempDir(const scopedTempDir&) = delete;
  scopedTempDir& operator=(const scopedTempDir&) = delete;
  ~scopedTempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // Returns a plain string path joined with "/", for example path() + "/release-settings.env". The
  // file is not created.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeText(const std::string& path, std::string_view text) {
  // Binary mode writes the text byte for byte, so CR and LF reach the file unchanged. Write errors
  // are not reported.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads back as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns bare file names, sorted and without duplicates, so the result can be compared directly
// against an expected set.
inline std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Keeps the permission bits together with the setuid, setgid and sticky bits. Returns 0 when stat
// fails.
inline mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace zunor::release::testing
