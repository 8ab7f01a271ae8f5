#include "core/base/os/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/scratch.hpp"

namespace {

namespace descriptors = morvelin_core::descriptors;
using morvelin_core::err::IoError;

// Entries of /proc/self/fd as this process lists them, the listing's own
// descriptor included, as `available` counts them.
std::uint64_t listed_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  std::uint64_t n = 0;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  ::closedir(d);
  return n;
}

TEST(Descriptors, ExhaustedRecognisesOnlyOsDescriptorErrorsAndCounts) {
  struct Case {
    IoError error;
    bool exhausted;
  };
  const Case cases[] = {
      {IoError::os(EMFILE), true},
      {IoError::os(ENFILE), true},
      {IoError::os(ENOSPC), false},
      {IoError::os(EACCES), false},
      {IoError::os(EIO), false},
      // The text of EMFILE without an operating-system code is not exhaustion.
      {IoError::other("Too many open files (os error 24)"), false},
      {IoError::permission_denied("denied"), false},
  };
  for (const Case& c : cases) {
    std::uint64_t before = descriptors::EXHAUSTED.load();
    EXPECT_EQ(descriptors::exhausted(c.error), c.exhausted) << c.error.text();
    EXPECT_EQ(descriptors::EXHAUSTED.load() - before, c.exhausted ? 1u : 0u) << c.error.text();
  }
}

TEST(Descriptors, AvailableIsSoftLimitLessListedLessReserve) {
  int rc = mvtest::in_child([] {
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    std::uint64_t listed = listed_fds();
    lim.rlim_cur = listed + 100;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
    auto a = descriptors::available();
    if (!a || *a != 36) return 11;
    // Ten more open descriptors leave ten fewer.
    int fds[10];
    for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    a = descriptors::available();
    if (!a || *a != 26) return 12;
    for (int fd : fds) ::close(fd);
    // A soft limit of 1024 with about 1000 descriptors open gives 0, not a
    // negative count.
    lim.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 13;
    while (listed_fds() < 1001)
      if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return 14;
    a = descriptors::available();
    if (!a || *a != 0) return 15;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Descriptors, RaiseLiftsSoftToHardOnce) {
  int rc = mvtest::in_child([] {
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 512) return 20;
    const rlim_t hard = lim.rlim_max;
    lim.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 21;
    descriptors::raise();
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != hard || lim.rlim_max != hard) return 22;
    // The raise happens once per process: a later call leaves a lowered limit.
    lim.rlim_cur = 300;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    descriptors::raise();
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 300) return 23;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
