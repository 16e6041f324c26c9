// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace zunor::fuzz {

// A heap copy of exactly the fuzzer's bytes, with nothing after them, so
// that AddressSanitizer reports any read past the end of the input.
class exactCopy {
 public:
  exactCopy(const uint8_t* data, size_t size)
      : Bytes(new char[size]), Size(size) {
    if (size > 0) std::memcpy(Bytes.get(), data, size);
  }
  std::string_view view() const { return {Bytes.get(), Size}; }

 private:
  std::unique_ptr<char[]> Bytes;
  size_t Size;
};

// Stops the run with a finding: libFuzzer saves the input that caused it.
[[noreturn]] inline void finding(const char* what) {
  // Nothing is left to do if the line cannot be written: the abort below is
  // the finding that counts.
  (void)std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

// A property that must hold for every input.
inline void require(bool holds, const char* what) {
  if (!holds) finding(what);
}

}  // namespace zunor::fuzz
