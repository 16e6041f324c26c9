/*
 * Finds the application trees the build lays out under a configured directory, reads files and
 * property lists from them, and lists what a running process has mapped. appTree, contentsIn and
 * executableIn build on one another: a place name gives the Zunor.app folder, then the extension
 * bundle's Contents, then its executable named after the bundle identifier. The property list
 * helpers work through PlistOwner, which owns the parsed root. startUpRecord gives the lines a
 * started extension writes before any call.
 */
#include "extension_trees.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zunor::test {

fs::path appTree(const std::string& place) { return fs::path(ZUNOR_EXT_BUNDLES_DIR) / place / "Zunor.app"; }

fs::path contentsIn(const fs::path& app) {
  // ZUNOR_EXT_BUNDLE_ID ".systemextension" joins adjacent string literals, so the macro must
  // expand to a string literal.
  return app / "Contents/Library/SystemExtensions" / (ZUNOR_EXT_BUNDLE_ID ".systemextension") / "Contents";
}

fs::path executableIn(const fs::path& app) { return contentsIn(app) / "MacOS" / ZUNOR_EXT_BUNDLE_ID; }

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing file yields an empty vector rather than an error, and a final newline adds no empty
  // line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> mappedFiles(pid_t pid) {
  std::vector<fs::path> files;
  // Lines of /proc/<pid>/maps that name a file hold its path from the first '/' on; anonymous
  // mappings have none and are skipped. A file mapped in several segments is kept once, in
  // first-seen order.
  for (const std::string& line : readLines("/proc/" + std::to_string(pid) + "/maps")) {
    std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    fs::path file = line.substr(slash);
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  }
  return files;
}

std::vector<fs::path> mappedFrameworks(pid_t pid) {
  std::vector<fs::path> frameworks;
  for (const fs::path& file : mappedFiles(pid))
    if (file.filename() == "Library") frameworks.push_back(file);
  return frameworks;
}

void readPlist(const fs::path& path, PlistOwner& root) {
  std::string xml = readFile(path);
  // Frees whatever the owner held before, so an owner can be read into twice; the node stays null
  // when parsing fails.
  plist_free(root.node);
  root.node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root.node);
}

void writePlist(const fs::path& path, const PlistOwner& root) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.node, &xml, &length);
  if (!xml) throw std::runtime_error("plist_to_xml failed for " + path.string());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(xml, length);
  std::free(xml);
}

std::string plistString(plist_t root, const std::vector<std::string>& keys) {
  plist_t node = root;
  for (const std::string& key : keys) {
    // Each step needs a dictionary; a missing key or a non-dictionary on the way gives "", as does
    // a last value that is not a string.
    if (!node || plist_get_node_type(node) != PLIST_DICT) return {};
    node = plist_dict_get_item(node, key.c_str());
  }
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string result = value ? value : "";
  std::free(value);
  return result;
}

std::vector<std::string> startUpRecord() {
  return {
      "Variant.useSystemExtension = true",
      "startSystemExtensionMode pools=1",
      "bundle info released",
      "dispatch_main pools=0",
      "ExtensionProvider first runs: useSystemExtension=true",
      "ExtensionProvider.init self=" + kProviderClass + " queue=main",
      "created " + kProviderClass + " init=@16@0:8 from " + kProviderClass + " superclass=ExtensionProvider",
  };
}

}  // namespace zunor::test
