// The unified log of macOS (os_log): one log object per command, made with
// os_log_create for the updater's subsystem and the command's category, and
// released with the command. Each line is one message whose whole text is a
// single public argument, so that the log shows it as it is and never
// reads it as a format.
#include <os/log.h>

#include "system_log.hpp"

namespace zunor {

struct systemLog::channel {
  os_log_t Log;
};

systemLog::systemLog(const char* category)
    : channel_(std::make_unique<channel>(channel{os_log_create(kSystemLogSubsystem, category)})) {}

systemLog::~systemLog() { os_release(channel_->Log); }

// os_log_with_type passes the image's handle as the SDK declares it,
// &__dso_handle (a void **), to _os_log_impl's void * parameter; that
// conversion is the platform's, inside its macro.
void systemLog::report(const std::string& line) const {
  // NOLINTNEXTLINE(bugprone-multi-level-implicit-pointer-conversion)
  os_log_with_type(channel_->Log, OS_LOG_TYPE_DEFAULT, "%{public}s", line.c_str());
}

void systemLog::failure(const std::string& line) const {
  // NOLINTNEXTLINE(bugprone-multi-level-implicit-pointer-conversion)
  os_log_with_type(channel_->Log, OS_LOG_TYPE_ERROR, "%{public}s", line.c_str());
}

}  // namespace zunor
