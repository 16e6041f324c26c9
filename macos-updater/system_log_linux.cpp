// The stand-in of the unified log on builds other than Apple's: records
// appended to one file at a fixed path, so that nothing from outside (the
// environment, the command line) chooses a file this root program writes.
// The file is taken only when it is a regular file with one link, owned by
// root and writable by no one else;
// anything else there, or a file that cannot be opened (an unprivileged
// --status), means no log, and the command's own output is unchanged.
#include <fcntl.h>
#include <sys/stat.h>

#include "system_log.hpp"
#include "unique_fd.hpp"
#include "write_all.hpp"

namespace zunor {
namespace {

uniqueFd openStandIn() {
  // O_NOFOLLOW: a symbolic link planted at the path is not followed;
  // O_NONBLOCK: a FIFO there does not hold the run up (and is refused below).
  uniqueFd fd(::open(kSystemLogStandIn,
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fd.reset();
  }
  return fd;
}

}  // namespace

struct systemLog::channel {
  std::string Category;
  uniqueFd File;

  void append(const char* level, const std::string& line) const {
    if (!File.valid()) return;
    // One write per record, so that records of runs at once do not mix.
    (void)writeAll(File.get(),
                   std::string(level) + " [" + kSystemLogSubsystem + ":" + Category + "] " + line +
                       "\n",
                   kSystemLogStandIn);
  }
};

systemLog::systemLog(const char* category)
    : channel_(std::make_unique<channel>(channel{category, openStandIn()})) {}

systemLog::~systemLog() = default;

void systemLog::report(const std::string& line) const { channel_->append("Default", line); }

void systemLog::failure(const std::string& line) const { channel_->append("Error", line); }

}  // namespace zunor
