// The package file's write-back and flush to stable storage, which differ per
// platform: fetch_package_apple.cpp on macOS, fetch_package_linux.cpp
// elsewhere (the test machines). CMake picks the file.
#pragma once

#include <cstdint>

#include "error.hpp"
#include "fetch_package.hpp"

namespace zunor {

// Flushes the file's data and metadata to stable storage; the system's
// error, unchanged, when that fails.
result<void> flushToStorage(const temporaryFile& file);

// Starts writing the given range of the file out to storage without waiting
// for it, where the platform can. It only gives flushToStorage a head start,
// and flushToStorage still writes and reports everything, so it reports
// nothing itself.
void startWriteBack(const temporaryFile& file, int64_t offset, int64_t length);

}  // namespace zunor
