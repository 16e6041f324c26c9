// A storage device that cannot flush, for black-box tests of the shipped
// updater, which load this module with LD_PRELOAD: fsync and fdatasync fail
// with EIO for every descriptor, as they do after a write-back error.
#include <cerrno>

extern "C" int fsync(int /*fd*/) {
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int /*fd*/) {
  errno = EIO;
  return -1;
}
