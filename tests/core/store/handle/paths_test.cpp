#include "core/store/handle/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/scratch.hpp"

namespace {

namespace store = morvelin_core::store;
namespace sys = morvelin_core::sys;
namespace disk = morvelin_core::disk;
namespace fs = std::filesystem;
using mvtest::read_all;
using mvtest::write_file;
using morvelin_core::err::Code;
using morvelin_core::err::IoError;
using morvelin_core::err::Refusal;

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// ---- Object paths ---------------------------------------------------------

TEST(StorePaths, FanOutPaths) {
  const fs::path root = "/s";
  EXPECT_EQ(store::object_path(root, kId), "/s/blobs/01/23/" + kId);
  EXPECT_EQ(store::manifest_path(root, kId), "/s/manifests/01/23/" + kId + ".json");
  EXPECT_EQ(store::shard("rel", "blobs", kId), "rel/blobs/01/23/" + kId);

  std::string upper = kId;
  upper[10] = 'A';
  std::string non_hex = kId;
  non_hex[63] = 'g';
  for (std::string_view bad : {std::string_view(kId).substr(0, 63), std::string_view(upper),
                               std::string_view(non_hex), std::string_view("../../etc/passwd"),
                               std::string_view(kId + "0")}) {
    EXPECT_EQ(store::object_path(root, bad), "/s/blobs/.malformed-id") << bad;
    EXPECT_EQ(store::manifest_path(root, bad), "/s/manifests/.malformed-id.json") << bad;
  }
}

TEST(StorePaths, OpenNofollow) {
  mvtest::Scratch s;
  const fs::path root = s.path();
  const std::string root_text = root.string();

  // Absent object, and a malformed id named exactly as passed.
  auto absent = store::open_nofollow(root, kId);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), (Refusal{Code::OBJECT_ABSENT, "sha256:" + kId + " not in " + root_text}));
  auto malformed = store::open_nofollow(root, "ABC");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), (Refusal{Code::OBJECT_ABSENT, "sha256:ABC not in " + root_text}));

  // A stored object opens read-only and close-on-exec.
  const fs::path obj = store::object_path(root, kId);
  write_file(obj, "payload");
  auto fd = store::open_nofollow(root, kId);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  char buf[16];
  EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 7);

  // A symbolic link at the path fails the open itself.
  fs::remove(obj);
  write_file(s / "elsewhere", "payload");
  fs::create_symlink(s / "elsewhere", obj);
  auto link = store::open_nofollow(root, kId);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(),
            (Refusal{Code::IO_FAILED, "open " + obj.string() +
                                          ": Too many levels of symbolic links (os error 40)"}));

  // A directory there is not a regular file.
  fs::remove(obj);
  fs::create_directory(obj);
  auto dir = store::open_nofollow(root, kId);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), (Refusal{Code::NOT_REGULAR_FILE, obj.string() + " is not a regular file"}));
}

// ---- Status and directory sync -------------------------------------------

TEST(StorePaths, StatIsLstatOfARegularFile) {
  mvtest::Scratch s;
  write_file(s / "f", "12345");
  fs::create_symlink(s / "f", s / "link");
  fs::create_directory(s / "d");

  auto ok = store::stat(s / "f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->st_size, 5);
  EXPECT_EQ(store::stat(s / "missing").error(),
            (Refusal{Code::OBJECT_ABSENT, (s / "missing").string() + " absent"}));
  EXPECT_EQ(store::stat(s / "link").error(),
            (Refusal{Code::NOT_REGULAR_FILE, (s / "link").string() + " is not a regular file"}));
  EXPECT_EQ(store::stat(s / "d").error().code, Code::NOT_REGULAR_FILE);
  EXPECT_EQ(store::stat(s / "f" / "below").error(),
            (Refusal{Code::IO_FAILED,
                     "stat " + (s / "f" / "below").string() + ": Not a directory (os error 20)"}));
}

// Run as an unprivileged user so that an unreadable directory makes its
// fsync fail while the directories below it stay reachable.
TEST(StorePaths, FsyncEntryDirSyncsTheChainOnceAndRetriesAfterFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up another user's directories";
  mvtest::Scratch s;
  const fs::path root = s / "store";
  const fs::path mid = root / "blobs";
  fs::create_directories(mid / "ab" / "cd");
  fs::create_directories(mid / "ef");
  for (const fs::path& p : {root, mid, mid / "ab", mid / "ab" / "cd", mid / "ef"})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  // The scratch above the root is searchable but unreadable for that user:
  // a walk that did not stop at the root would fail there.
  ASSERT_EQ(::chmod(s.path().c_str(), 0711), 0);
  int rc = mvtest::in_child([&]() -> int {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 40;
    ::chmod(mid.c_str(), 0311);  // searchable, not readable
    auto denied = store::fsync_entry_dir(root, mid / "ab" / "cd");
    if (denied || denied.error() != Refusal{Code::PERMISSION_DENIED,
                                            "fsync dir " + mid.string() +
                                                ": Permission denied (os error 13)"})
      return 41;
    // Nothing was remembered: the next call walks the chain again.
    if (store::fsync_entry_dir(root, mid / "ab" / "cd")) return 42;
    ::chmod(mid.c_str(), 0755);
    if (auto r = store::fsync_entry_dir(root, mid / "ab" / "cd"); !r) return 43;
    // Remembered now: the chain is not walked again for this directory...
    ::chmod(mid.c_str(), 0311);
    if (auto r = store::fsync_entry_dir(root, mid / "ab" / "cd"); !r) return 44;
    // ...but it is for another directory under the same parent.
    if (store::fsync_entry_dir(root, mid / "ef")) return 45;
    // A directory removed and made again is new, even when it is given the
    // inode number of the one remembered.
    ::chmod(mid.c_str(), 0755);
    if (::rmdir((mid / "ab" / "cd").c_str()) != 0 || ::mkdir((mid / "ab" / "cd").c_str(), 0755) != 0)
      return 46;
    ::chmod(mid.c_str(), 0311);
    if (store::fsync_entry_dir(root, mid / "ab" / "cd")) return 47;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---- Sync rule -------------------------------------------------------------

TEST(StorePaths, SyncRuleByClass) {
  using A = store::SyncAction;
  using C = disk::FsClass;
  struct Case {
    C c;
    bool epoch;
    A action;
  };
  const Case cases[] = {
      {C::Ephemeral, false, A::Skip}, {C::Ephemeral, true, A::Skip},
      {C::Persistent, false, A::Sync}, {C::Persistent, true, A::Defer},
      {C::Network, false, A::Sync},   {C::Network, true, A::Sync},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store::sync_rule(c.c, c.epoch), c.action) << disk::as_str(c.c) << " " << c.epoch;

  // The rule applied to the class of real roots, and of an injected network one.
  mvtest::Scratch shm("/dev/shm"), local;
  EXPECT_EQ(store::sync_rule(disk::filesystem(shm.path()).fs_class, false), A::Skip);
  EXPECT_EQ(store::sync_rule(disk::filesystem(local.path()).fs_class, true), A::Defer);
  EXPECT_EQ(store::sync_rule(disk::filesystem("/nonexistent").fs_class, false), A::Sync);
  disk::testing::Override nfs(local.path(), {"nfs", C::Network});
  EXPECT_EQ(store::sync_rule(disk::filesystem(local.path()).fs_class, true), A::Sync);
}

// ---- Names from outside -----------------------------------------------------

TEST(StorePaths, CheckSegment) {
  for (std::string_view ok : {"lease", "derived-writer", "a.b", "..a", "...", "x y"})
    EXPECT_TRUE(store::check_segment("lease kind", ok)) << ok;
  struct Bad {
    std::string_view name;
    std::string detail;
  };
  const Bad bad[] = {
      {"", "lease kind: \"\" is not a single path segment"},
      {".", "lease kind: \".\" is not a single path segment"},
      {"..", "lease kind: \"..\" is not a single path segment"},
      {"a/b", "lease kind: \"a/b\" is not a single path segment"},
      {"/", "lease kind: \"/\" is not a single path segment"},
      {std::string_view("a\0b", 3), "lease kind: \"a\\0b\" is not a single path segment"},
  };
  for (const Bad& b : bad) {
    auto r = store::check_segment("lease kind", b.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Refusal{Code::KEY_GRAMMAR, b.detail}));
  }
}

// ---- Cleanup -------------------------------------------------------------------

TEST(StorePaths, CleanupRemovesReadOnlyTempButNeverFollowsALink) {
  mvtest::Scratch s;
  const Refusal why{Code::IO_FAILED, "fsync temp: Input/output error (os error 5)"};

  write_file(s / "tmp" / "put-1-2", "bytes");
  ::chmod((s / "tmp" / "put-1-2").c_str(), 0444);
  morvelin_core::err::Result<int> r = store::cleanup(s / "tmp" / "put-1-2", why);
  EXPECT_EQ(r.error(), why);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "tmp" / "put-1-2")));

  // A link planted in tmp goes; the file it points at keeps its mode.
  write_file(s / "victim", "keep");
  ::chmod((s / "victim").c_str(), 0444);
  fs::create_symlink(s / "victim", s / "tmp" / "put-1-3");
  morvelin_core::err::Result<void> v = store::cleanup(s / "tmp" / "put-1-3", std::unexpected(why));
  EXPECT_EQ(v.error(), why);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "tmp" / "put-1-3")));
  struct stat st;
  ASSERT_EQ(::stat((s / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  // Nothing to remove is not a failure of its own.
  EXPECT_EQ(store::cleanup(s / "tmp" / "gone", why).error(), why);
}

// ---- Fault points ----------------------------------------------------------------

// A writer that makes one durable object the way the store does, passing the
// fault points in order: temporary created and locked in tmp, written in two
// chunks, synced by the rule, made read-only, linked into the fan-out with
// the directory chain synced, temporary removed.
int write_object(const fs::path& root, const std::string& id, std::string_view bytes,
                 const store::Fault& fault) {
  const disk::FsClass cls = disk::filesystem(root).fs_class;
  const fs::path temp =
      root / "tmp" / fmt::format("put-{}-{}", ::getpid(), sys::now_nanos_unique());
  sys::Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 60;
  fault.hit(store::point::kOpen);
  const std::size_t half = bytes.size() / 2;
  if (::write(fd.get(), bytes.data(), half) != static_cast<ssize_t>(half)) return 61;
  fault.hit(store::point::kPartial);
  if (::write(fd.get(), bytes.data() + half, bytes.size() - half) !=
      static_cast<ssize_t>(bytes.size() - half))
    return 62;
  fault.hit(store::point::kWritten);
  if (store::sync_rule(cls, false) == store::SyncAction::Sync && ::fdatasync(fd.get()) != 0) return 63;
  fault.hit(store::point::kFsync);
  if (::fchmod(fd.get(), 0444) != 0) return 64;
  fault.hit(store::point::kChmod);
  const fs::path final_path = store::object_path(root, id);
  fs::create_directories(final_path.parent_path());
  if (::link(temp.c_str(), final_path.c_str()) != 0 && errno != EEXIST) return 65;
  if (store::sync_rule(cls, false) == store::SyncAction::Sync &&
      !store::fsync_entry_dir(root, final_path.parent_path()))
    return 66;
  fault.hit(store::point::kLinked);
  ::unlink(temp.c_str());
  fault.hit(store::point::kRecord);
  return 0;
}

struct Stopped {
  pid_t pid = -1;
  int status = 0;
  bool parked = false;  // the ready file appeared before the child ended
};

// Starts the writer in a child armed at `point` (if any), with its standard
// error in `err_path`; once the hook has reported, the child is killed.
Stopped run_writer(const fs::path& root, std::optional<std::string> point, const fs::path& ready,
                   const fs::path& err_path) {
  std::fflush(nullptr);
  Stopped out;
  out.pid = ::fork();
  if (out.pid == 0) {
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(e, STDERR_FILENO);
    store::Fault fault{point, ready};
    ::_exit(write_object(root, kId, "durable object bytes", fault));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The hook writes the ready file, then the stderr line, then parks.
    const std::string said = read_all(err_path);
    if (fs::exists(ready) && !said.empty() && said.back() == '\n') {
      out.parked = true;
      // Parked means parked: the writer must still be alive.
      if (::waitpid(out.pid, &out.status, WNOHANG) != 0) out.parked = false;
      ::kill(out.pid, SIGKILL);
      break;
    }
    if (::waitpid(out.pid, &out.status, WNOHANG) == out.pid) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(out.pid, SIGKILL);
  ::waitpid(out.pid, &out.status, 0);
  return out;
}

std::vector<fs::path> tmp_entries(const fs::path& root) { return sys::read_dir(root / "tmp").value(); }

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StorePaths, FaultPointParksTheWriterWhereItStands) {
  struct Case {
    std::string point;
    std::string temp_bytes;  // what the left temporary holds
    mode_t temp_mode;
    bool linked;
  };
  const Case cases[] = {
      {"open", "", 0600, false},
      {"partial", "durable ob", 0600, false},
      {"written", "durable object bytes", 0600, false},
      {"fsync", "durable object bytes", 0600, false},
      {"chmod", "durable object bytes", 0444, false},
      {"linked", "durable object bytes", 0444, true},
  };
  for (const char* base : {"/tmp", "/dev/shm"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(base) + " " + c.point);
      mvtest::Scratch s(base);
      const fs::path root = s / "store";
      fs::create_directories(root / "tmp");
      Stopped st = run_writer(root, c.point, s / "ready", s / "stderr");
      ASSERT_TRUE(st.parked);
      ASSERT_TRUE(WIFSIGNALED(st.status) && WTERMSIG(st.status) == SIGKILL);
      EXPECT_EQ(read_all(s / "ready"), fmt::format("{} {}\n", c.point, st.pid));
      EXPECT_EQ(read_all(s / "stderr"), fmt::format("FAULT-READY {} pid={}\n", c.point, st.pid));

      auto left = tmp_entries(root);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(left[0].filename().string().starts_with(fmt::format("put-{}-", st.pid)));
      EXPECT_EQ(read_all(left[0]), c.temp_bytes);
      EXPECT_EQ(mode_of(left[0]), c.temp_mode);
      // The dead writer's lock went with it: a reaper can take it.
      sys::Fd fd(::open(left[0].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
      EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);

      const fs::path obj = store::object_path(root, kId);
      EXPECT_EQ(fs::exists(obj), c.linked);
      if (c.linked) {
        EXPECT_EQ(read_all(obj), "durable object bytes");
      }
    }
  }
}

TEST(StorePaths, UnarmedOrOtherPointChangesNothing) {
  for (std::optional<std::string> point :
       {std::optional<std::string>(), std::optional<std::string>("repo-after-replace"),
        std::optional<std::string>("linked ")}) {
    SCOPED_TRACE(point.value_or("<unarmed>"));
    mvtest::Scratch s;
    const fs::path root = s / "store";
    fs::create_directories(root / "tmp");
    Stopped st = run_writer(root, point, s / "ready", s / "stderr");
    EXPECT_FALSE(st.parked);
    ASSERT_TRUE(WIFEXITED(st.status));
    EXPECT_EQ(WEXITSTATUS(st.status), 0);
    EXPECT_FALSE(fs::exists(s / "ready"));
    EXPECT_EQ(read_all(s / "stderr"), "");
    EXPECT_TRUE(tmp_entries(root).empty());
    EXPECT_EQ(read_all(store::object_path(root, kId)), "durable object bytes");
    EXPECT_EQ(mode_of(store::object_path(root, kId)), 0444u);
  }
}

TEST(StorePaths, ArmedHookWithoutReadyFileStillParks) {
  mvtest::Scratch s;
  const fs::path err_path = s / "stderr";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(e, STDERR_FILENO);
    store::Fault{std::string("record"), std::nullopt}.hit("record");
    ::_exit(0);
  }
  const std::string want = fmt::format("FAULT-READY record pid={}\n", pid);
  for (int i = 0; i < 3000 && read_all(err_path) != want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_all(err_path), want);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still parked
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
