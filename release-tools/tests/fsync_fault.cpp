// A stand-in for the C library's fsync, loaded into zunor-release with
// LD_PRELOAD by the black-box tests, for the two failures the machine rarely
// produces on its own. ZUNOR_TEST_FSYNC selects what it does:
//   "fail-directory"  fsync of a directory fails with EIO;
//   "hang-file"       the first fsync of a regular file writes
//                     "fsync hangs" to standard error and never returns, so
//                     that the test can kill the program there.
// Every other call goes to the real fsync.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int fsync(int fd) {
  using fsyncFn = int (*)(int);
  static auto real = reinterpret_cast<fsyncFn>(::dlsym(RTLD_NEXT, "fsync"));
  const char* mode = std::getenv("ZUNOR_TEST_FSYNC");
  struct stat info {};
  if (mode != nullptr && ::fstat(fd, &info) == 0) {
    if (std::strcmp(mode, "fail-directory") == 0 && S_ISDIR(info.st_mode)) {
      errno = EIO;
      return -1;
    }
    if (std::strcmp(mode, "hang-file") == 0 && S_ISREG(info.st_mode)) {
      static const char kText[] = "fsync hangs\n";
      (void)::write(2, kText, sizeof kText - 1);
      for (;;) ::pause();
    }
  }
  return real(fd);
}
