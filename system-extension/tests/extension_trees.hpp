// What the extension's tests share: the application trees the build lays
// out, the files in them, and what a started extension leaves behind.
#pragma once

#include <plist/plist.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zunor::test {

// An Objective-C class is known to the object run time by its own name.
inline const std::string kProviderClass = "PacketTunnelProvider";

// The application tree the build laid out with the framework in place.
std::filesystem::path appTree(const std::string& place);
// The extension bundle's Contents folder inside an application tree.
std::filesystem::path contentsIn(const std::filesystem::path& app);
// The extension's executable inside an application tree.
std::filesystem::path executableIn(const std::filesystem::path& app);

std::vector<std::string> readLines(const std::filesystem::path& path);
std::string readFile(const std::filesystem::path& path);

// The shared object files mapped into a running process.
std::vector<std::filesystem::path> mappedFiles(pid_t pid);
// The framework binaries among them.
std::vector<std::filesystem::path> mappedFrameworks(pid_t pid);

// A property list node, freed with its children.
struct PlistOwner {
  plist_t node = nullptr;
  PlistOwner() = default;
  PlistOwner(const PlistOwner&) = delete;
  PlistOwner& operator=(const PlistOwner&) = delete;
  ~PlistOwner() { plist_free(node); }
};

// Reads a property list file; the node is null when it is not one.
void readPlist(const std::filesystem::path& path, PlistOwner& root);
// Writes a property list as XML.
void writePlist(const std::filesystem::path& path, const PlistOwner& root);
// The string at the end of keys, from the root dictionary down; "" when
// there is none.
std::string plistString(plist_t root, const std::vector<std::string>& keys);

// What the record holds once the platform has created the provider: the
// entry's steps in order (the flag set, the platform entered inside one
// pool, that pool drained, the main loop entered with none open), then the
// framework provider's first code, then its init serving the instance the
// platform made through the subclass's own init.
std::vector<std::string> startUpRecord();

}  // namespace zunor::test
