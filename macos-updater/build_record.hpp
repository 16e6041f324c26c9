// The installed build record: one small file that the agent package leaves
// behind, holding its build number in decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zunor {

inline constexpr const char* kBuildRecordPath =
    "/Library/Application Support/Zunor/agent-build";

// The installed build, read from kBuildRecordPath; 0 when there is none or
// it cannot be read.
int64_t currentBuild();

// The same for the record at path.
int64_t readBuildRecord(const std::string& path);

// The build number in content: Unicode white space trimmed from both ends,
// then an optional sign and one or more ASCII digits within the signed
// 64-bit range. Anything else, and any negative number, is 0.
int64_t parseBuildRecord(std::string_view content);

}  // namespace zunor
