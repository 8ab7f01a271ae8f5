#include "core/catalog/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::catalog::store_lock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets MORVELIN_LOCK_WAIT while it lives.
struct LockWait {
  explicit LockWait(const char* seconds) { ::setenv("MORVELIN_LOCK_WAIT", seconds, 1); }
  ~LockWait() { ::unsetenv("MORVELIN_LOCK_WAIT"); }
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;
};

// Who holds the lock in a case.
enum class By { Nobody, Stopped, Running };

// A child that opens `path` read-only (a folder or a file) and flocks it
// exclusively, as uid 65534 for By::Nobody (the descriptor is opened before
// the switch, as the user could where the store is open to all), and is
// stopped for By::Stopped.
std::unique_ptr<mvtest::Child> holding(const std::filesystem::path& path, By by) {
  auto child = std::make_unique<mvtest::Child>([path, by](mvtest::Child& self) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (by == By::Nobody && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(3);
    if (::flock(fd, LOCK_EX) != 0) ::_exit(4);
    self.ready();
    self.command();
  });
  if (!child->wait_ready()) return nullptr;
  if (by == By::Stopped) child->stop();
  return child;
}

lock::Key key_at(const std::filesystem::path& path) {
  struct ::stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return lock::key_of(st);
}

// Every wait for a folder's or a file's lock ends: another user's lock is
// passed by at once, a stopped holder of the owner's side refused at once,
// a running one at the bound, each named with pid, command and user.
TEST(StoreLock, AWaitPassesStrangersByAndEndsForStoppedOrSlowHolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding as another user needs root";
  struct Case {
    const char* name;
    bool folder;
    By by;
  };
  const Case cases[] = {
      {"another user's lock on a folder", true, By::Nobody},
      {"another user's lock on a file", false, By::Nobody},
      {"a stopped holder of a folder", true, By::Stopped},
      {"a stopped holder of a file", false, By::Stopped},
      {"a running holder of a file", false, By::Running},
  };
  const LockWait wait("1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Scratch scratch;
    const auto path = scratch / "held";
    if (c.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      ASSERT_GE(sys::open(path, O_RDWR | O_CREAT, 0644).get(), 0);
    }
    auto holder = holding(path, c.by);
    ASSERT_TRUE(holder);
    const sys::Fd fd = sys::open(path, O_RDONLY);
    const auto t0 = Clock::now();
    const auto taken = exclusive(fd.get(), path, "lock it", ::geteuid());
    const auto took = Clock::now() - t0;
    const std::string who = fmt::format("pid {} (morvelin_tests) of uid {}", holder->pid(), c.by == By::Nobody ? 65534 : 0);
    switch (c.by) {
      case By::Nobody:
        ASSERT_TRUE(taken) << taken.error().text();
        EXPECT_EQ(*taken, Taken::PassedBy);
        EXPECT_LT(took, 1s);
        EXPECT_EQ(flock_holders(key_at(path), ::geteuid()).others, std::vector<std::uint32_t>{static_cast<std::uint32_t>(holder->pid())});
        break;
      case By::Stopped:
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, err::Code::STORE_BUSY);
        EXPECT_EQ(taken.error().detail, fmt::format("lock it: {} is held by {}, stopped", path.string(), who));
        EXPECT_LT(took, 1s);
        break;
      case By::Running:
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, err::Code::STORE_BUSY);
        EXPECT_EQ(taken.error().detail, fmt::format("lock it: {} is held by {}; gave up after 1 s", path.string(), who));
        EXPECT_GE(took, 1s);
        EXPECT_LT(took, 2s);
        break;
    }
  }
}

// The bound is for other processes: another descriptor of this very process
// is a step of the same work, and a bound of 0 must not refuse it.
TEST(StoreLock, ALockOfThisProcessIsWaitedOutWhateverTheBound) {
  mvtest::Scratch scratch;
  const auto path = scratch / "held";
  const sys::Fd mine = sys::open(path, O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(mine.get(), LOCK_EX), 0);
  const LockWait wait("0");
  auto waiting = std::async(std::launch::async, [&] {
    const sys::Fd fd = sys::open(path, O_RDONLY);
    return exclusive(fd.get(), path, "lock it", ::geteuid());
  });
  EXPECT_EQ(waiting.wait_for(1200ms), std::future_status::timeout) << "the waiter gave up on its own process";
  ASSERT_EQ(::flock(mine.get(), LOCK_UN), 0);
  const auto taken = waiting.get();
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(*taken, Taken::Held);
}

// A liveness probe counts only holders that act for the owner.
TEST(StoreLock, AProbeTakesAnotherUsersLockForNobodysWork) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding as another user needs root";
  struct Case {
    const char* name;
    std::optional<By> by;
    Probe want;
  };
  const Case cases[] = {
      {"free", std::nullopt, Probe::Taken},
      {"another user's lock", By::Nobody, Probe::Foreign},
      {"a stopped holder of the owner's side", By::Stopped, Probe::Live},
      {"a running holder of the owner's side", By::Running, Probe::Live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Scratch scratch;
    const auto path = scratch / "marker";
    ASSERT_GE(sys::open(path, O_RDWR | O_CREAT, 0644).get(), 0);
    std::unique_ptr<mvtest::Child> holder;
    if (c.by) {
      holder = holding(path, *c.by);
      ASSERT_TRUE(holder);
    }
    const sys::Fd fd = sys::open(path, O_RDONLY);
    const auto judged = probe_in(scratch.path(), fd.get());
    ASSERT_TRUE(judged);
    EXPECT_EQ(*judged, c.want);
  }
}

// A lock file left open to others is narrowed, and one only they hold is
// replaced by a new owner-only file that their descriptor does not reach;
// a file the owner's side holds is never replaced.
TEST(StoreLock, ALockFileOnlyAnotherUserHoldsIsReplacedAndTheNewOneIsTheOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding as another user needs root";
  const LockWait wait("1");
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "lock_file" : "try_lock_file");
    mvtest::Scratch scratch;
    const auto path = scratch / "admission.lock";
    ASSERT_GE(sys::open(path, O_RDWR | O_CREAT, 0644).get(), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const lock::Key old = key_at(path);
    auto stranger = holding(path, By::Nobody);
    ASSERT_TRUE(stranger);
    const Owner owner{::geteuid(), ::getegid()};
    std::optional<sys::Fd> fd;
    if (waiting) {
      auto got = lock_file(path, "lock it", owner);
      ASSERT_TRUE(got) << got.error().text();
      fd = std::move(*got);
    } else {
      auto got = try_lock_file(path, "lock it", owner);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got);
      fd = std::move(**got);
    }
    struct ::stat held{}, named{};
    ASSERT_EQ(::fstat(fd->get(), &held), 0);
    ASSERT_EQ(::lstat(path.c_str(), &named), 0);
    EXPECT_TRUE(sys::same_file(held, named)) << "the lock is on the file the name leads to";
    EXPECT_FALSE(lock::key_of(held) == old) << "a new file took the name";
    EXPECT_EQ(held.st_mode & 0777, 0600u);

    // The lock is on the file the name leads to: another description of it is kept out.
    const sys::Fd again = sys::open(path, O_RDONLY);
    EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
    if (!waiting) {
      auto second = try_lock_file(path, "lock it", owner);
      ASSERT_TRUE(second);
      EXPECT_FALSE(*second) << "a holder of the owner's side is never replaced";
    }
  }
}

// Root making a lock file in another user's store gives it to that user,
// whose processes must be able to open it, and keeps it from everyone else.
TEST(StoreLock, ANewLockFileBelongsToTheStoresOwnerAndIsOwnerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  mvtest::Scratch scratch;
  const auto path = scratch / "lock";
  auto fd = open_file(path, "open it", Owner{65534, 65534});
  ASSERT_TRUE(fd) << fd.error().text();
  struct ::stat st{};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Anything but a regular file is refused, never waited on.
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0666), 0);
  auto fifo = open_file(scratch / "fifo", "open it", Owner{::geteuid(), ::getegid()});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().detail, fmt::format("open it: {} is not a regular file", (scratch / "fifo").string()));
}

}  // namespace
}  // namespace morvelin_core::catalog::store_lock
