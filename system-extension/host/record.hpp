// The stand-ins' record of what the platform and the framework did, for
// tests to read: one line per event, appended to the file named by the
// environment variable ZUNOR_HOST_RECORD. Without it nothing is recorded.
#pragma once

#include <string_view>

namespace zunor::host {

void record(std::string_view line);

// How many autorelease pools the calling thread has open, for the record.
int openAutoreleasePools();

}  // namespace zunor::host
