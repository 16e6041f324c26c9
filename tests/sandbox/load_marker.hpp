// The file the load-marker module (load_marker.cpp) appends "loaded" to
// when it is loaded. It lies in /tmp so that any user's process can write
// it.
#pragma once

namespace zunor::testing {

inline constexpr const char* kLoadMarker = "/tmp/zunor-test-module-loaded";

}  // namespace zunor::testing
