// The package file's flush to stable storage, which differs per platform:
// fetch_package_apple.cpp on macOS, fetch_package_linux.cpp elsewhere (the
// test machines). CMake picks the file.
#pragma once

#include "error.hpp"
#include "fetch_package.hpp"

namespace zunor {

// Flushes the file's data and metadata to stable storage; the system's
// error, unchanged, when that fails.
result<void> flushToStorage(const temporaryFile& file);

}  // namespace zunor
