/*
 * Wraps fcntl record locks: range builds the request that the three lock calls send, and each
 * reduces the kernel's reply to one number.
 */
#include "core/base/os/record_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace morvelin_core::sys {

namespace {

struct ::flock range(short type, off_t start, off_t len) {
  // Zeroing matters for l_pid: the F_OFD commands fail with EINVAL when it is not 0.
  struct ::flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fl;
}

}  // namespace

int ofd_lock(int fd, short type, off_t start, off_t len) noexcept {
  struct ::flock fl = range(type, start, len);
  int rc;
  do rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  while (rc != 0 && errno == EINTR);
  return rc;
}

int ofd_conflict(int fd, short type, off_t start, off_t len) noexcept {
  struct ::flock fl = range(type, start, len);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  // The kernel has overwritten fl with the conflicting lock, or set l_type to F_UNLCK.
  return fl.l_type;
}

pid_t record_holder(int fd, off_t start, off_t len) noexcept {
  struct ::flock fl = range(F_WRLCK, start, len);
  if (::fcntl(fd, F_GETLK, &fl) != 0) return -1;
  if (fl.l_type == F_UNLCK) return 0;
  return fl.l_pid > 0 ? fl.l_pid : -1;
}

int chmod_opath(int fd, mode_t mode) noexcept {
  char by_fd[32];
  std::snprintf(by_fd, sizeof by_fd, "/proc/self/fd/%d", fd);
  return sys::path_chmod(by_fd, mode);
}

}  // namespace morvelin_core::sys
