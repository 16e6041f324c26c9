// Reads the extension's dynamic section: the framework must be looked up by
// its bare name through the run-path list, whose entries stand in the order
// the platform's are searched.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The string-valued entries of a 64-bit little-endian ELF file's dynamic
// section, by tag, in file order.
struct DynamicStrings {
  std::vector<std::string> needed;
  std::vector<std::string> runPath;  // DT_RUNPATH, verbatim
  std::vector<std::string> rPath;    // DT_RPATH, verbatim
  std::vector<std::string> soname;
};

template <class T>
T readAt(const std::string& image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < sizeof(T))
    throw std::runtime_error("ELF file cut short");
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

DynamicStrings readDynamicStrings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto header = readAt<Elf64_Ehdr>(image, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    throw std::runtime_error(path.string() + " is not a 64-bit little-endian ELF file");

  std::vector<Elf64_Phdr> segments;
  segments.reserve(header.e_phnum);
  for (int i = 0; i < header.e_phnum; ++i)
    segments.push_back(readAt<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr)));
  auto fileOffset = [&](Elf64_Addr address) -> std::size_t {
    for (const Elf64_Phdr& s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return s.p_offset + (address - s.p_vaddr);
    throw std::runtime_error("address outside the loaded segments");
  };

  std::vector<Elf64_Dyn> entries;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    for (std::size_t at = s.p_offset; at + sizeof(Elf64_Dyn) <= s.p_offset + s.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      auto entry = readAt<Elf64_Dyn>(image, at);
      if (entry.d_tag == DT_NULL) break;
      entries.push_back(entry);
    }
  }
  std::size_t strings = 0;
  for (const Elf64_Dyn& e : entries)
    if (e.d_tag == DT_STRTAB) strings = fileOffset(e.d_un.d_ptr);
  if (!strings) throw std::runtime_error(path.string() + " has no dynamic string table");

  auto text = [&](Elf64_Xword index) {
    std::size_t at = strings + index;
    std::size_t end = image.find('\0', at);
    if (at >= image.size() || end == std::string::npos) throw std::runtime_error("bad string");
    return image.substr(at, end - at);
  };
  DynamicStrings result;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag == DT_NEEDED) result.needed.push_back(text(e.d_un.d_val));
    if (e.d_tag == DT_RUNPATH) result.runPath.push_back(text(e.d_un.d_val));
    if (e.d_tag == DT_RPATH) result.rPath.push_back(text(e.d_un.d_val));
    if (e.d_tag == DT_SONAME) result.soname.push_back(text(e.d_un.d_val));
  }
  return result;
}

fs::path bundledExecutable() {
  return fs::path(ZUNOR_EXT_BUNDLES_DIR) / "app/Zunor.app/Contents/Library/SystemExtensions" /
         (ZUNOR_EXT_BUNDLE_ID ".systemextension") / "Contents/MacOS" / ZUNOR_EXT_BUNDLE_ID;
}

TEST(RunPath, EntriesInSearchOrderAndFrameworkByBareName) {
  DynamicStrings ext = readDynamicStrings(bundledExecutable());
  // One entry: the extension's own Contents/Frameworks, the one place the
  // framework is found from the activated copy.
  EXPECT_EQ(ext.runPath,
            std::vector<std::string>{"$ORIGIN/../Frameworks/Library.framework/Versions/A"});
  // DT_RPATH would be searched before the environment's library path.
  EXPECT_TRUE(ext.rPath.empty());

  std::vector<std::string> framework;
  for (const std::string& n : ext.needed)
    if (fs::path(n).filename() == "Library" || n.find("Library.framework") != std::string::npos)
      framework.push_back(n);
  // A name with a slash would be opened as a path, not searched for.
  EXPECT_EQ(framework, std::vector<std::string>{"Library"});
}

TEST(RunPath, FrameworkCarriesItsBareNameAndNoRunPath) {
  fs::path binary = fs::path(ZUNOR_EXT_BUNDLES_DIR) /
                    "app/Zunor.app/Contents/Library/Frameworks/Library.framework/Versions/A/Library";
  DynamicStrings framework = readDynamicStrings(binary);
  EXPECT_EQ(framework.soname, std::vector<std::string>{"Library"});
  EXPECT_TRUE(framework.runPath.empty());
  EXPECT_TRUE(framework.rPath.empty());
}

}  // namespace
