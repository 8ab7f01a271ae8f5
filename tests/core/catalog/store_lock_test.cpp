#include "core/catalog/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/lock.hpp"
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

// Every wait for a lock file ends: a stopped holder is refused at once, a
// running one at the bound, each named with pid, command and user.
TEST(StoreLock, AWaitEndsForStoppedOrSlowHolders) {
  struct Case {
    const char* name;
    By by;
    int op;
  };
  const Case cases[] = {
      {"a stopped holder, taken exclusively", By::Stopped, LOCK_EX},
      {"a stopped holder, taken shared", By::Stopped, LOCK_SH},
      {"a running holder", By::Running, LOCK_EX},
  };
  const LockWait wait("1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Scratch scratch;
    const auto path = lock_dir(scratch.path()) / "held.lock";
    ASSERT_TRUE(open_file(scratch.path(), "held.lock", "make it"));
    auto holder = holding(path, c.by);
    ASSERT_TRUE(holder);
    const auto t0 = Clock::now();
    const auto taken = c.op == LOCK_EX ? lock_file(scratch.path(), "held.lock", "lock it")
                                       : share_file(scratch.path(), "held.lock", "lock it");
    const auto took = Clock::now() - t0;
    const std::string who = fmt::format("pid {} (morvelin_tests) of uid {}", holder->pid(), ::geteuid());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, err::Code::STORE_BUSY);
    if (c.by == By::Stopped) {
      EXPECT_EQ(taken.error().detail, fmt::format("lock it: {} is held by {}, stopped", path.string(), who));
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_EQ(taken.error().detail, fmt::format("lock it: {} is held by {}; gave up after 1 s", path.string(), who));
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 2s);
    }
  }
}

// The bound is for other processes: another descriptor of this very process
// is a step of the same work, and a bound of 0 must not refuse it.
TEST(StoreLock, ALockOfThisProcessIsWaitedOutWhateverTheBound) {
  mvtest::Scratch scratch;
  const sys::Fd mine = std::move(*open_file(scratch.path(), "held.lock", "make it").value());
  ASSERT_EQ(::flock(mine.get(), LOCK_EX), 0);
  const LockWait wait("0");
  auto waiting = std::async(std::launch::async, [&] { return lock_file(scratch.path(), "held.lock", "lock it"); });
  EXPECT_EQ(waiting.wait_for(1200ms), std::future_status::timeout) << "the waiter gave up on its own process";
  ASSERT_EQ(::flock(mine.get(), LOCK_UN), 0);
  const auto taken = waiting.get();
  ASSERT_TRUE(taken) << taken.error().text();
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

// Root making the private lock folder and a lock file in another user's
// store gives both to that user, whose processes must be able to open
// them, and keeps them from everyone else; a `tmp/locks` that is anything
// else is refused, never used.
TEST(StoreLock, ThePrivateLockFolderIsTheOwnersAloneOrRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  mvtest::Scratch scratch;
  // Root acts there as the owner, who must reach the store.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  // The store in a folder of root's own: one of another user's straight in
  // the sticky /tmp is no root any writer takes.
  const auto theirs = scratch / "store";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto fd = open_file(theirs, "lock", "open it");
  ASSERT_TRUE(fd) << fd.error().text();
  struct ::stat st{};
  ASSERT_EQ(::fstat((*fd)->get(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(lock_dir(theirs).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Anything but a regular file is refused, never waited on.
  ASSERT_EQ(::mkfifo((lock_dir(theirs) / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chown((lock_dir(theirs) / "fifo").c_str(), 65534, 65534), 0);  // the owner's own FIFO
  auto fifo = open_file(theirs, "fifo", "open it");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().detail, fmt::format("open it: {} is a FIFO, not a regular file", (lock_dir(theirs) / "fifo").string()));

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"open to others", [](const std::filesystem::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"another user's", [](const std::filesystem::path& p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"a link to a private folder", [](const std::filesystem::path& p) {
         ASSERT_EQ(::mkdir((p.string() + "-real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((p.string() + "-real").c_str(), p.c_str()), 0);
       }},
      {"a file", [](const std::filesystem::path& p) { ASSERT_GE(sys::open(p, O_RDWR | O_CREAT, 0600).get(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Scratch store;
    std::filesystem::create_directories(store / "tmp");
    c.plant(lock_dir(store.path()));
    auto refused = lock_file(store.path(), "x.lock", "lock it");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, err::Code::PERMISSION_DENIED);
    EXPECT_EQ(refused.error().detail,
              fmt::format("lock it: {} is not the store's private lock folder (a folder of uid {}, mode 0700, only)",
                          lock_dir(store.path()).string(), ::geteuid()));
  }
}

// Two processes never both hold one lock: many takers at once, each making
// a file while it thinks it holds the lock, with another user holding the
// file an earlier program kept at the lock's old name.
TEST(StoreLock, ALockNeverHasTwoHolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding as another user needs root";
  mvtest::Scratch scratch;
  const auto legacy = scratch / "tmp" / "ensure" / "admission.lock";
  std::filesystem::create_directories(legacy.parent_path());
  ASSERT_GE(sys::open(legacy, O_RDWR | O_CREAT, 0644).get(), 0);
  ASSERT_EQ(::chmod(legacy.c_str(), 0644), 0);
  auto stranger = holding(legacy, By::Nobody);
  ASSERT_TRUE(stranger);
  const auto inside = scratch / "inside";
  constexpr int kTakers = 12;
  constexpr int kRounds = 2500;
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> takers;
  for (int t = 0; t < kTakers; ++t) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int overlaps = 0;
      for (int r = 0; r < kRounds; ++r) {
        auto fd = lock_file(scratch.path(), "admission.lock", "lock it");
        if (!fd) ::_exit(100);
        const int made = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0) {
          ++overlaps;
        } else {
          ::close(made);
          ::unlink(inside.c_str());
        }
      }
      (void)!::write(pipes[1], &overlaps, sizeof overlaps);
      ::_exit(0);
    }
    takers.push_back(pid);
  }
  int overlaps = 0;
  for (const pid_t pid : takers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int one = 0;
    ASSERT_EQ(::read(pipes[0], &one, sizeof one), static_cast<ssize_t>(sizeof one));
    overlaps += one;
  }
  ::close(pipes[0]);
  ::close(pipes[1]);
  EXPECT_EQ(overlaps, 0) << "in " << kTakers * kRounds << " takes";
}

// How a refusal names a holder the lock table lists: one that runs, one
// that ended with its lock, and one whose lock lives on in a descriptor it
// handed to a child before it ended.
TEST(StoreLock, NamesTellAHolderThatEndedFromOneWhoseLockLivesOn) {
  mvtest::Scratch scratch;
  const auto path = scratch / "held.lock";
  ASSERT_GE(sys::open(path, O_RDWR | O_CREAT, 0600).get(), 0);
  struct Case {
    const char* name;
    bool hand_on;   // the locker forks a child that keeps the lock, then ends
    bool wait_end;  // the test waits for the locker to end before it asks
    std::string said;
  };
  for (Case c : {Case{"ended with its lock", false, true, ", which has just ended"},
                 Case{"handed on", true, true,
                      ", which has ended (another process holds the lock through a descriptor it handed on)"},
                 Case{"runs", false, false, fmt::format(" of uid {}", ::geteuid())}}) {
    SCOPED_TRACE(c.name);
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t locker = ::fork();
    ASSERT_GE(locker, 0);
    if (locker == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (c.hand_on && ::fork() != 0) ::_exit(0);
      // The one holding the lock now: says so, then waits for the test.
      (void)!::write(up[1], "x", 1);
      char b;
      (void)!::read(down[0], &b, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char b;
    ASSERT_EQ(::read(up[0], &b, 1), 1);
    // Closing the test's end lets the holder go; a locker that handed the
    // lock on has ended already, its child holding on until the end.
    const bool release_first = !c.hand_on && c.wait_end;
    if (release_first) ::close(down[1]);
    int status = 0;
    if (c.wait_end) {
      ASSERT_EQ(::waitpid(locker, &status, 0), locker);
    }
    const auto pid = static_cast<std::uint32_t>(locker);
    EXPECT_EQ(names(std::span(&pid, 1)), lock::process_names(std::span(&pid, 1)) + c.said);
    ::close(up[0]);
    if (!release_first) ::close(down[1]);
    if (!c.wait_end) {
      ASSERT_EQ(::waitpid(locker, &status, 0), locker);
    }
  }
}

}  // namespace
}  // namespace morvelin_core::catalog::store_lock
