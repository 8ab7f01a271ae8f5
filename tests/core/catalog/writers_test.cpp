#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/base/os/record_lock.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/writers.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::catalog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using err::Code;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An empty file locked exclusively through its own open file description,
// as a live marker of another owner looks from here.
struct LockedFile {
  explicit LockedFile(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~LockedFile() { ::close(fd); }
  int fd;
};

TEST(WriterGuard, RegistrationLivesUntilDroppedAndLeavesNothing) {
  mvtest::Scratch root;
  auto dir = root / "tmp/writers";
  {
    auto a = WriterGuard::acquire(root.path());
    auto b = WriterGuard::acquire(root.path());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->marker(), b->marker());
    EXPECT_EQ(a->marker().parent_path(), dir);
    auto name = a->marker().filename().string();
    EXPECT_EQ(name.rfind(std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_TRUE(name.ends_with(".writer")) << name;
    EXPECT_EQ(marker_is_live(a->marker()), true);
    EXPECT_EQ(names_in(dir).size(), 2u) << "two markers; a writer never makes the readers' lock";

    // A registration of this very process keeps maintenance out too.
    auto rebuild = WriterGuard::lock_rebuild(root.path());
    ASSERT_FALSE(rebuild);
    EXPECT_EQ(rebuild.error().code, Code::STORE_BUSY);
    EXPECT_EQ(rebuild.error().detail,
              fmt::format("the store is held by writer pid {} (morvelin_tests) of uid {}", ::getpid(), ::geteuid()));

    auto moved = std::move(*a);
    EXPECT_EQ(marker_is_live(moved.marker()), true);
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});
  EXPECT_TRUE(WriterGuard::lock_rebuild(root.path()));
}

TEST(WriterGuard, RootMustBeARealDirectory) {
  mvtest::Scratch scratch;
  auto absent = scratch / "nope";
  for (auto r : {WriterGuard::acquire(absent).error(), WriterGuard::lock_rebuild(absent).error()}) {
    EXPECT_EQ(r.code, Code::STORE_ROOT_ABSENT);
    EXPECT_EQ(r.detail, absent.string() + " does not exist; create the root before writing into it");
  }
  fs::create_directory(scratch / "real");
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  std::ofstream(scratch / "file").close();
  const std::string real = fs::canonical(scratch / "real").string();
  for (const char* name : {"link", "file"}) {
    auto p = scratch / name;
    const std::string want =
        name == std::string_view("link")
            ? fmt::format("{} is a symbolic link to {}, not a real Store directory; name {} itself", p.string(), real,
                          real)
            : p.string() + " is not a real Store directory";
    for (auto r : {WriterGuard::acquire(p).error(), WriterGuard::lock_rebuild(p).error()}) {
      EXPECT_EQ(r.code, Code::STORE_ERA) << name;
      EXPECT_EQ(r.detail, want);
    }
  }
  EXPECT_FALSE(fs::exists(scratch / "real/tmp")) << "nothing is created through the link";
}

TEST(WriterGuard, LiveWriterInAnotherProcessThenKilled) {
  mvtest::Scratch root;
  mvtest::Child writer([&](mvtest::Child& self) {
    auto g = WriterGuard::acquire(root.path());
    if (!g) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(writer.wait_ready());
  auto busy = WriterGuard::lock_rebuild(root.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), fmt::format("STORE_BUSY: the store is held by writer pid {} (morvelin_tests) of uid {}",
                                             writer.pid(), ::geteuid()));

  // SIGKILL ends the registration without its cleanup: the marker stays,
  // its lock is gone, and the next rebuild lock reaps it.
  writer.kill();
  auto markers = names_in(root / "tmp/writers");
  ASSERT_EQ(markers.size(), 1u);
  auto dead = root / "tmp/writers" / markers[0];
  EXPECT_EQ(marker_is_live(dead), false);
  {
    auto rebuild = WriterGuard::lock_rebuild(root.path());
    ASSERT_TRUE(rebuild) << rebuild.error().text();
    // Not prepared for readers: maintenance never makes the readers' recovery lock.
    EXPECT_EQ(names_in(root / "tmp/writers"), std::vector<std::string>{});
    // While it is held, no one else gets it.
    EXPECT_EQ(WriterGuard::lock_rebuild(root.path()).error().detail, "the store is held by another process");
  }
  EXPECT_TRUE(WriterGuard::lock_rebuild(root.path()));
}

TEST(WriterGuard, StoppedWriterStillHoldsTheStore) {
  mvtest::Scratch root;
  mvtest::Child writer([&](mvtest::Child& self) {
    auto g = WriterGuard::acquire(root.path());
    if (!g) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(writer.wait_ready());
  writer.stop();
  // The rebuild lock never waits, for a stopped holder least of all.
  auto t0 = std::chrono::steady_clock::now();
  auto busy = WriterGuard::lock_rebuild(root.path());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, Code::STORE_BUSY);
}

TEST(WriterGuard, AcquireWaitsForTheRebuildLock) {
  mvtest::Scratch root;
  auto rebuild = WriterGuard::lock_rebuild(root.path());
  ASSERT_TRUE(rebuild);
  auto waiting = std::async(std::launch::async, [&] { return WriterGuard::acquire(root.path()); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  { auto release = std::move(*rebuild); }
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

TEST(WriterGuard, HolderDescriptionListsLiveMarkersSorted) {
  mvtest::Scratch root;
  auto writers = root / "tmp/writers";
  auto leases = root / "tmp/leases";
  fs::create_directories(writers);
  fs::create_directories(leases);
  EXPECT_EQ(live_holders(root.path()).value(), "another process");

  LockedFile w(writers / "7-1700000000000000001.writer");
  LockedFile w_again(writers / "7-1700000000000000002.writer");  // one process, one label
  LockedFile r(leases / "read-4242-1700000000000000003.lease");
  LockedFile d(leases / "derived-writer-99-17.lease");
  LockedFile odd(leases / "solo.lease");
  LockedFile other_ext(writers / "8-1.lease");  // wrong kind for its directory
  std::ofstream(writers / "9-1.writer").close();  // dead: nobody holds it
  // Each marker's kind, and the process that holds its lock (this one),
  // whatever number its name carries.
  const std::string self = fmt::format("pid {} (morvelin_tests) of uid {}", ::getpid(), ::geteuid());
  const std::string holders =
      fmt::format("derived-writer lease {0}, read lease {0}, solo lease {0}, writer {0}", self);
  EXPECT_EQ(live_holders(root.path()).value(), holders);
  // Describing reaps nothing.
  EXPECT_TRUE(fs::exists(writers / "9-1.writer"));

  // A live marker refuses the rebuild even though no one shares the
  // recovery lock.
  auto busy = WriterGuard::lock_rebuild(root.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().detail, "the store is held by " + holders);
}

TEST(WriterGuard, MarkerLiveness) {
  mvtest::Scratch root;
  fs::create_directories(root / "m");
  auto live = root / "m/live.writer";
  auto dead = root / "m/dead.writer";
  LockedFile held(live);
  std::ofstream(dead).close();
  EXPECT_EQ(marker_is_live(live), true);
  EXPECT_EQ(marker_is_live(dead), false);
  EXPECT_EQ(marker_is_live(root / "m/gone.writer"), false);
  // A link to a live marker is no marker: it is never followed.
  fs::create_symlink(live, root / "m/link.writer");
  EXPECT_EQ(marker_is_live(root / "m/link.writer"), false);
  ASSERT_EQ(::mkfifo((root / "m/fifo.writer").c_str(), 0600), 0);
  EXPECT_EQ(marker_is_live(root / "m/fifo.writer"), false);
}

TEST(WriterGuard, PlantedEntriesNeverRedirectMaintenance) {
  mvtest::Scratch root;
  mvtest::Scratch elsewhere;
  auto writers = root / "tmp/writers";
  fs::create_directories(writers);
  // A file outside the store, reachable only through a planted link.
  auto victim = elsewhere / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, writers / "1-1.writer");
  ASSERT_EQ(::mkfifo((writers / "2-2.writer").c_str(), 0600), 0);
  fs::create_directory(writers / "3-3.writer");

  auto rebuild = WriterGuard::lock_rebuild(root.path());
  ASSERT_TRUE(rebuild) << rebuild.error().text();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(writers / "1-1.writer")) << "skipped, not reaped through";
  EXPECT_TRUE(fs::exists(writers / "2-2.writer"));
  EXPECT_TRUE(fs::is_directory(writers / "3-3.writer"));

  // A victim that somebody holds locked does not make the store look busy
  // through the link either.
  LockedFile held(victim);
  { auto release = std::move(*rebuild); }
  EXPECT_TRUE(WriterGuard::lock_rebuild(root.path()));
  EXPECT_EQ(live_holders(root.path()).value(), "another process");
}

TEST(WriterGuard, PlantedRecoveryLockLinkIsRefused) {
  mvtest::Scratch root;
  mvtest::Scratch elsewhere;
  fs::create_directories(root / "tmp/writers");
  auto target = elsewhere / "not-created";
  fs::create_symlink(target, root / "tmp/writers/recovery.lock");
  // A writer never opens the readers' lock, nor does maintenance on a store
  // not prepared for readers; on a prepared one, maintenance refuses the link.
  EXPECT_TRUE(WriterGuard::acquire(root.path()));
  EXPECT_TRUE(WriterGuard::lock_rebuild(root.path()));
  fs::create_directories(root / "tmp/leases");
  ASSERT_EQ(::chmod((root / "tmp/leases").c_str(), 01733), 0);
  const auto r = WriterGuard::lock_rebuild(root.path()).error();
  EXPECT_EQ(r.code, Code::IO_FAILED);
  EXPECT_EQ(r.detail.rfind("open recovery lock: ", 0), 0u) << r.detail;
  EXPECT_FALSE(fs::exists(target)) << "no file is created through the link";
}


// A child (of uid `uid` when not 0) holding an exclusive flock on the file
// `path`, opened with `mode`, until told to end; with `exec`, it then runs
// that program (its descriptor, and so the lock, kept across).
mvtest::Child flocking(const fs::path& path, uid_t uid, int mode, const fs::path& exec = {}) {
  return mvtest::Child([path, uid, mode, exec](mvtest::Child& self) {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    const int fd = ::open(path.c_str(), mode);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    self.ready();
    if (!exec.empty()) {
      ::execl(exec.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(4);
    }
    self.command();
  });
}

// Until the process `pid` is root's (a set-user-id-root program it ran has
// started); false when it never is.
bool becomes_roots(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    struct stat st{};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// What a reader who may only read recovery.lock (another user on a store
// prepared for readers) can do with it: hold it shared, which keeps
// maintenance out at once, but never exclusively; and no exclusive flock
// there, another user's or the owner's (an older program's maintenance),
// reaches a writer, which never takes that lock.
TEST(WriterGuard, AReadOnlyHolderKeepsMaintenanceOutButNeverAWriter) {
  mvtest::Scratch root;
  ASSERT_TRUE(writer_markers(root.path()));
  fs::create_directories(root / "tmp/leases");
  ASSERT_EQ(::chmod((root / "tmp/leases").c_str(), 01733), 0);
  ASSERT_TRUE(prepared_for_readers(root.path()));
  const fs::path lock = root / "tmp/writers/recovery.lock";
  ASSERT_TRUE(open_recovery_lock(lock));
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "opened by its owner on a prepared store";

  {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(sys::ofd_lock(fd, F_WRLCK, 0, 0), 0);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(sys::ofd_lock(fd, F_RDLCK, 0, 0), 0);
    auto busy = WriterGuard::lock_rebuild(root.path());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, Code::STORE_BUSY);
    EXPECT_TRUE(WriterGuard::acquire(root.path())) << "a shared holder never stops a writer";
    ::close(fd);
  }
  ASSERT_TRUE(WriterGuard::lock_rebuild(root.path()));

  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // Another user reaches the file as it would on a shared store.
  for (const fs::path& d : {root.path(), root / "tmp", root / "tmp/writers"}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // A set-user-id-root program for another user to run while holding the
  // flock: its process is then root's, as maintenance's would be.
  mvtest::Scratch bin;
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const fs::path sleeper = bin / "sleep";
  fs::copy_file("/bin/sleep", sleeper);
  ASSERT_EQ(::chown(sleeper.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(sleeper.c_str(), 04755), 0);

  ::setenv("MORVELIN_LOCK_WAIT", "0", 1);
  struct Case {
    const char* holder;
    uid_t uid;
    int mode;
    bool setuid_root;
  };
  for (const Case& c : {
           Case{"another user", 65534, O_RDONLY, false},
           Case{"another user, then a set-user-id-root program", 65534, O_RDONLY, true},
           // An older program's maintenance, which locks the readers' lock
           // alone: a writer never takes that lock, so nothing there makes
           // it wait; the holder is named to whoever it keeps out.
           Case{"the owner's maintenance", 0, O_RDWR, false},
       }) {
    SCOPED_TRACE(c.holder);
    auto holder = flocking(lock, c.uid, c.mode, c.setuid_root ? sleeper : fs::path());
    ASSERT_TRUE(holder.wait_ready());
    if (c.setuid_root) {
      ASSERT_TRUE(becomes_roots(holder.pid()));
    }
    auto w = WriterGuard::acquire(root.path());
    EXPECT_TRUE(w) << w.error().text();
    if (c.uid == 0) {
      EXPECT_EQ(live_holders(root.path()).value(),
                fmt::format("writer pid {} (morvelin_tests) of uid 0, pid {} (morvelin_tests) of uid 0, holding the "
                            "recovery lock exclusively",
                            ::getpid(), holder.pid()));
    }
  }
  ::unsetenv("MORVELIN_LOCK_WAIT");
}

}  // namespace
}  // namespace morvelin_core::catalog
