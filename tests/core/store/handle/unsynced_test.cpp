/*
 * Exercises the deferred syncing of new store objects, from the marker files in tmp/unsynced to
 * the recovery after a restart. An epoch holds a locked marker while admitted paths are still
 * unsynced, syncs them in batches and removes the marker in finish; a marker whose lock is free
 * was left by a writer that is gone. Most tests plant objects directly, choose boot ids and file
 * times themselves, and watch the syncs through an observer that can also return an error number
 * to make one fail. Killed child processes play the crashed writers, and a marker renamed to
 * another boot id plays the restart. A store's tmp directory has to exist before a marker can be
 * written, which is why many tests create it first.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store/handle/marker_file.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/stats.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/unsynced.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::unsynced {

// Reaches the clock-taking admission so tests can place "now".
struct EpochTestAccess {
  // The time is a count of nanoseconds, the same unit as the since value in a marker, so a test
  // can place it relative to the marker it has read.
  static err::Result<void> admit_at(Epoch& e, const std::filesystem::path& p, std::uint64_t n, std::int64_t now) {
    return e.admit_at(p, n, now);
  }
};

namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::write_file;
using namespace std::chrono_literals;

// Nanoseconds in a second. It is signed because marker times may be negative and the cutoff
// arithmetic goes below zero.
constexpr std::int64_t kSec = 1'000'000'000;
// Holds dashes but no dot. A marker's boot id is the part of its name before the first dot, so an
// id with a dot would be cut short.
constexpr const char* kBoot = "0b0c1d2e-3f40-4152-8364-75869708a9ba";
constexpr const char* kOtherBoot = "ffffffff-0000-4000-8000-000000000001";

std::string hex_of(std::string_view bytes) { return sha256::hex_digest(bytes); }

// Sets the entry's own times, without following a link. The value must not be negative, as the
// remainder would then give a nanosecond field that utimensat rejects. The assertion ends just
// this helper, and the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t nanos) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = nanos / kSec;
  ts[0].tv_nsec = ts[1].tv_nsec = nanos % kSec;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A blob placed at its fan-out path directly (the admission is not under
// test here); returns its path.
fs::path plant_blob(const fs::path& root, std::string_view bytes) {
  fs::path p = store::object_path(root, hex_of(bytes));
  write_file(p, bytes);
  return p;
}

// The name is the digest of the bytes, so the planted file is a sound object until a test
// overwrites it. The path differs from a blob's in its directory and its .json suffix.
fs::path plant_manifest(const fs::path& root, std::string_view bytes) {
  fs::path p = store::manifest_path(root, hex_of(bytes));
  write_file(p, bytes);
  return p;
}

// Everything in the markers' folder but the recovery's lock file.
std::vector<fs::path> markers_on_disk(const fs::path& root) {
  // A missing folder gives an empty list, because the iterator is opened with an error code. The
  // result is sorted so that tests can compare it with a list written out by hand.
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "tmp/unsynced", ec))
    if (e.path().filename() != "lock") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A flock belongs to the open file and not to the process, so a fresh descriptor conflicts even
// with a lock that this same process holds. A missing file counts as not locked. If the lock is
// obtained here, closing the descriptor gives it back.
bool locked_elsewhere(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Records every path sync_files syncs, and fails the paths it is told to.
class Syncs {
 public:
  Syncs()
      : observer_([this](const fs::path& p) {
          // sync_files calls this from several threads at once, so the mutex guards all the
          // collected state.
          std::lock_guard lock(mu_);
          // A path told to fail returns its error number and is not recorded, so take() lists only
          // the syncs that succeeded.
          if (auto it = failing_.find(p); it != failing_.end()) return it->second;
          seen_.push_back(p);
          threads_.insert(std::this_thread::get_id());
          return 0;
        }) {}
  std::vector<fs::path> take() {
    // Hands over the recorded paths and empties the list, so the next call reports just what was
    // synced since. The set of thread ids and the planned failures are kept.
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  void fail(const fs::path& p, int err) {
    std::lock_guard lock(mu_);
    failing_[p] = err;
  }
  void heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> seen_;
  std::set<std::thread::id> threads_;
  std::map<fs::path, int> failing_;
  // Declared last, so it is built after the state its callback uses and is destroyed before it. No
  // sync can then reach a dead mutex or map.
  testing::SyncObserver observer_;
};

bool contains(const std::vector<fs::path>& v, const fs::path& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

// ---- Marker content and listing --------------------------------------------

TEST(UnsyncedMarkers, ContentGrammar) {
  // The grammar is the word since, one blank, an optional sign, digits within the signed 64-bit
  // range, and exactly one newline at the end. A missing newline is refused, so a marker that was
  // cut short is not taken for a smaller time. The last case has 8 + 57 = 65 bytes, one more than
  // the 64 that are read from a marker.
  struct Case {
    std::string content;
    std::optional<std::int64_t> since;
  } cases[] = {
      {"since 42\n", 42},
      {"since -7\n", -7},
      {"since +0009\n", 9},
      {"since 9223372036854775807\n", INT64_MAX},
      {"since -9223372036854775808\n", INT64_MIN},
      {"since 9223372036854775808\n", std::nullopt},
      {"since 42", std::nullopt},
      {"since  42\n", std::nullopt},
      {"since +\n", std::nullopt},
      {"since \n", std::nullopt},
      {"since 4 2\n", std::nullopt},
      {"Since 42\n", std::nullopt},
      {"since 42\n\n", std::nullopt},
      {"since 1\n" + std::string(57, 'x'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_since(c.content), c.since) << err::quote(c.content);
}

// Regular files are read; links and pipes named as markers are listed as
// no file without being opened or followed; directories are not listed.
TEST(UnsyncedMarkers, FoundListsMarkerFilesAndNamesThatAreNoFiles) {
  mvtest::Scratch root;
  EXPECT_TRUE(found(root.path()).value().empty()) << "no directory, no markers, no refusal";
  const fs::path dir = root / "tmp/unsynced";
  write_file(dir / "x.marker", "since 5\n");
  // The first line alone would parse as 1. The blanks behind it make the content bad, so the
  // marker is listed without a time and not dropped.
  write_file(dir / "b.1.2.marker", "since 1\n" + std::string(70, ' '));  // only 64 bytes are read
  write_file(dir / "boot.marker.tmp", "since 5\n");
  write_file(dir / ".boot.1.2.marker.pending", "since 5\n");
  fs::create_directories(dir / "d.marker");
  fs::create_symlink(dir / "x.marker", dir / "l.marker");
  ASSERT_EQ(::mkfifo((dir / "p.1.2.marker").c_str(), 0644), 0);
  // The name is not valid UTF-8, and such an entry is left out of the list.
  write_file(dir / std::string("n\xff.marker"), "since 5\n");
  auto list = found(root.path()).value();
  std::map<std::string, Found> by_name;
  for (const Found& f : list) by_name[f.path.filename().string()] = f;
  // x, b, l and p. The names ending in .tmp and .pending, the directory and the name with the bad
  // byte are not among them.
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["x.marker"].boot, "x");
  EXPECT_EQ(by_name["x.marker"].since, 5);
  EXPECT_TRUE(by_name["x.marker"].file);
  EXPECT_EQ(by_name["b.1.2.marker"].boot, "b");
  EXPECT_EQ(by_name["b.1.2.marker"].since, std::nullopt);
  EXPECT_EQ(by_name["l.marker"], (Found{std::nullopt, dir / "l.marker", "l", false}));
  EXPECT_EQ(by_name["p.1.2.marker"], (Found{std::nullopt, dir / "p.1.2.marker", "p", false}));
  // Nothing to lock: dead as they stand, the link's target with them untouched.
  const std::vector<Dead> gone = dead(list);
  ASSERT_EQ(gone.size(), 4u);
  // dead() has taken the lock on x.marker, and gone keeps it for as long as the list lives.
  EXPECT_TRUE(locked_elsewhere(dir / "x.marker"));
  // The two without a lock are the link and the pipe, which were judged by their kind and not
  // opened.
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(), [](const Dead& d) { return !d.lock.valid(); }), 2);
}

TEST(UnsyncedMarkers, WrittenMarkerIsLockedNamedAndDeadOnceItsHolderGoes) {
  mvtest::Scratch root;
  // Only the last directory, unsynced, is made by the write. A missing tmp means that this is no
  // store, and the write has to fail.
  auto no_tmp = Marker::write(root.path(), kBoot, 1);
  ASSERT_FALSE(no_tmp) << "the store's tmp is never created here";
  EXPECT_TRUE(no_tmp.error().detail.starts_with("create the unsynced-admission directory: ")) << no_tmp.error().text();
  fs::create_directories(root / "tmp");
  auto marker = Marker::write(root.path(), kBoot, 123);
  ASSERT_TRUE(marker) << marker.error().text();
  const std::string name = marker->path().filename().string();
  EXPECT_TRUE(name.starts_with(fmt::format("{}.{}.", kBoot, ::getpid()))) << name;
  EXPECT_TRUE(name.ends_with(".marker"));
  std::ifstream in(marker->path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "since 123\n");
  struct stat st{};
  ASSERT_EQ(::stat(marker->path().c_str(), &st), 0);
  // No permission bit beyond 0644 may be set. A stricter umask may take bits away without failing
  // the test.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  EXPECT_EQ(markers_on_disk(root.path()), std::vector<fs::path>{marker->path()}) << "no pending file left";

  auto listed = found(root.path()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (Found{123, marker->path(), kBoot}));
  // The marker's own descriptor holds the lock, and dead() tries with another one, so the conflict
  // shows within a single process.
  EXPECT_TRUE(dead(listed).empty()) << "held by this process";

  // Copied first, because the marker is about to be moved from and dropped.
  const fs::path path = marker->path();
  { auto drop = std::move(*marker); }
  EXPECT_TRUE(fs::exists(path)) << "dropping keeps the file";
  // The dropped marker gave up its lock, so it now counts as dead. The result has to stay alive
  // for the next checks: it holds the lock that turns a second adopter away.
  auto gone = dead(listed);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].found.path, path);
  EXPECT_TRUE(locked_elsewhere(path)) << "dead() leaves the marker locked by its caller";
  EXPECT_TRUE(dead(listed).empty()) << "a second adopter finds it taken";
}

TEST(UnsyncedMarkers, LiveInAChildUntilTheChildIsKilled) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  mvtest::Child writer([&](mvtest::Child& self) {
    auto m = Marker::write(root.path(), kBoot, 7);
    if (!m) ::_exit(2);
    self.ready();
    // No command is ever sent, so the child waits here with its marker locked until it is killed.
    self.command();
  });
  ASSERT_TRUE(writer.wait_ready());
  auto listed = found(root.path()).value();
  ASSERT_EQ(listed.size(), 1u);
  // The process id stands between dots right after the boot id, so the match has to begin exactly
  // where the boot id ends.
  EXPECT_EQ(listed[0].path.filename().string().find(fmt::format(".{}.", writer.pid())), std::strlen(kBoot));
  EXPECT_TRUE(dead(listed).empty());
  // The kernel drops the lock with the process, without any cleanup by the writer. That is what
  // tells a dead marker from a live one after a crash.
  writer.kill();
  EXPECT_EQ(dead(listed).size(), 1u);
}

// A scanner running beside writers must never take a marker being born for
// a dead one: every marker appears already locked.
class UnsyncedMarkersBirth : public ::testing::TestWithParam<bool> {};

TEST_P(UnsyncedMarkersBirth, NeverVisibleUnlocked) {
  std::optional<marker_file::testing::NoUnnamedFiles> pending_route;
  // Kept for the whole test when the parameter is true, which forces markers to be written under a
  // pending name and then moved into place. Otherwise they start as unnamed files.
  if (GetParam()) pending_route.emplace();
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  ASSERT_TRUE(Marker::write(root.path(), kBoot, 1));  // the directory exists; this one is dropped
  std::vector<Dead> first = dead(found(root.path()).value());
  ASSERT_EQ(first.size(), 1u);
  // The dropped first marker really is dead. It is removed before the scan begins, or the scanner
  // would count it and the test would fail for the wrong reason.
  ASSERT_EQ(::unlink(first[0].found.path.c_str()), 0);
  first.clear();

  std::atomic<bool> done{false};
  // Counts the markers that the scanner managed to lock. All the ones written below are held by
  // live objects, so a single hit means that one was visible before it was locked.
  std::atomic<int> wrongly_dead{0};
  std::thread scanner([&] {
    while (!done.load()) wrongly_dead += static_cast<int>(dead(found(root.path()).value()).size());
  });
  // Keeps the markers alive, since dropping one would release its lock and make it rightly dead.
  std::vector<Marker> kept;
  for (int i = 0; i < 300; ++i) kept.push_back(Marker::write(root.path(), kBoot, i).value());
  done = true;
  scanner.join();
  EXPECT_EQ(wrongly_dead.load(), 0);
  EXPECT_EQ(found(root.path()).value().size(), 300u);
  EXPECT_EQ(markers_on_disk(root.path()).size(), 300u) << "no pending file left behind";
}

INSTANTIATE_TEST_SUITE_P(Routes, UnsyncedMarkersBirth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PendingName" : "UnnamedFile"; });

TEST(UnsyncedMarkers, Cutoff) {
  mvtest::Scratch root;
  auto dead_with = [&](std::vector<std::optional<std::int64_t>> times) {
    // Starts from an empty folder on each call, so the markers of an earlier call cannot shift the
    // oldest time. A missing time is written as text that does not parse.
    fs::remove_all(root / "tmp/unsynced");
    fs::create_directories(root / "tmp/unsynced");
    for (std::size_t i = 0; i < times.size(); ++i)
      write_file(root / "tmp/unsynced" / fmt::format("b.{}.1.marker", i),
                 times[i] ? fmt::format("since {}\n", *times[i]) : "garbage");
    return dead(found(root.path()).value());
  };
  // The oldest time counts, less a margin of 60 seconds: 40 - 60 = -20.
  EXPECT_EQ(cutoff(dead_with({100 * kSec, 40 * kSec})), -20 * kSec);
  // The unreadable marker has no say when another one has a time: 90 - 60 = 30. If none has a
  // time, as in the next case, there is no cutoff at all.
  EXPECT_EQ(cutoff(dead_with({std::nullopt, 90 * kSec})), 30 * kSec);
  EXPECT_EQ(cutoff(dead_with({std::nullopt})), std::nullopt);
  // Taking 60 seconds from a value this close to the minimum would overflow, so the result stops
  // at the minimum.
  EXPECT_EQ(cutoff(dead_with({INT64_MIN + 5})), INT64_MIN);
}

TEST(UnsyncedMarkers, SuspectsByNameKindAndTime) {
  mvtest::Scratch root;
  const std::int64_t t = 1'700'000'000 * kSec;
  const fs::path new_blob = plant_blob(root.path(), "new blob");
  const fs::path old_blob = plant_blob(root.path(), "old blob");
  const fs::path edge_blob = plant_blob(root.path(), "edge blob");
  const fs::path new_manifest = plant_manifest(root.path(), "{\"m\":1}");
  set_mtime(new_blob, t + 5);
  set_mtime(old_blob, t - 1);
  // A file stamped exactly at the cutoff is still suspect, while one a single nanosecond older is
  // not.
  set_mtime(edge_blob, t);
  set_mtime(new_manifest, t + 9);
  // Names that are not object names, entries that are not objects.
  std::string upper = hex_of("upper");
  // Object names are lower-case hex, so the same digest in capitals is not an object name.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  write_file(root / "blobs/aa/bb" / upper, "x");
  write_file(root / "manifests/aa/bb" / hex_of("nojson"), "x");
  write_file(root / "blobs/aa/bb" / (hex_of("suffix") + ".json"), "x");
  // The link itself was made just now, later than the cutoff, so it can be left out only for being
  // no regular file.
  fs::create_symlink(new_blob, root / "blobs/aa/bb" / hex_of("link"));
  write_file(root / "blobs/stray-file", "x");
  write_file(root / "blobs/cc/stray", "x");
  // These three are stamped inside the window, so only their names can keep them out of the
  // result.
  for (const auto& p : {root / "blobs/aa/bb" / upper, root / "manifests/aa/bb" / hex_of("nojson"),
                        root / "blobs/aa/bb" / (hex_of("suffix") + ".json")})
    set_mtime(p, t + 1);

  auto list = suspects(root.path(), t);
  ASSERT_TRUE(list) << list.error().text();
  // Everything but the last entry, which has to be the one manifest. The blobs are sorted on both
  // sides because their order is not part of what is tested.
  std::vector<Suspect> blobs(list->begin(), list->end() - 1);
  std::sort(blobs.begin(), blobs.end(), [](const Suspect& a, const Suspect& b) { return a.id < b.id; });
  std::vector<Suspect> want = {{hex_of("new blob"), new_blob, false}, {hex_of("edge blob"), edge_blob, false}};
  std::sort(want.begin(), want.end(), [](const Suspect& a, const Suspect& b) { return a.id < b.id; });
  EXPECT_EQ(blobs, want);
  EXPECT_EQ(list->back(), (Suspect{hex_of("{\"m\":1}"), new_manifest, true})) << "manifests come last";
  EXPECT_TRUE(suspects(root.path() / "nothing-here", t).value().empty());
}

// ---- sync_files --------------------------------------------------------------

TEST(UnsyncedSyncFiles, SyncsEveryFileOnAtMostSixteenThreads) {
  mvtest::Scratch root;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(root / fmt::format("f{}", i));
    write_file(files.back(), "x");
  }
  // No such file exists. An object may be deleted between its admission and its sync, and that
  // must not fail the batch.
  files.push_back(root / "deleted-meanwhile");
  files.push_back(root.path());  // directories sync the same way
  Syncs syncs;
  ASSERT_TRUE(sync_files(files));
  auto seen = syncs.take();
  // Compared as sets, because the threads finish in no fixed order.
  EXPECT_EQ(std::set<fs::path>(seen.begin(), seen.end()), std::set<fs::path>(files.begin(), files.end()));
  EXPECT_LE(syncs.threads(), kSyncThreads);
  EXPECT_TRUE(sync_files({}));
}

TEST(UnsyncedSyncFiles, ReportsExactlyOneOfSeveralFailures) {
  mvtest::Scratch root;
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(root / fmt::format("f{}", i));
    write_file(files.back(), "x");
  }
  Syncs syncs;
  // Two different error numbers, so that the reported code shows which of the two failures was
  // passed on.
  syncs.fail(files[1], EIO);
  syncs.fail(files[3], ENOSPC);
  auto r = sync_files(files);
  ASSERT_FALSE(r);
  // Which failure is reported depends on the timing of the threads. Either will do, but the code
  // has to belong to the file that the message names.
  const bool first = r.error().detail.starts_with(fmt::format("sync {}: ", files[1].string()));
  const bool second = r.error().detail.starts_with(fmt::format("sync {}: the filesystem is full", files[3].string()));
  EXPECT_TRUE(first || second) << r.error().text();
  EXPECT_EQ(r.error().code, first ? Code::IO_FAILED : Code::CAPACITY_EXHAUSTED);
}

// ---- Epochs --------------------------------------------------------------------

TEST(UnsyncedEpoch, BegunOnlyOnAPersistentFilesystemWithABootId) {
  mvtest::Scratch root;
  // These classes get no epoch: the call succeeds with a null pointer, and the caller has to check
  // both the result and the pointer.
  for (auto cls : {disk::FsClass::Ephemeral, disk::FsClass::Network}) {
    auto e = Epoch::begin_at(root.path(), cls, kBoot, 10);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, nullptr);
  }
  auto no_boot = Epoch::begin_at(root.path(), disk::FsClass::Persistent, std::nullopt, 10);
  ASSERT_TRUE(no_boot);
  EXPECT_EQ(*no_boot, nullptr);
  // The root has no tmp yet, so an attempt to write a marker would also have turned the calls
  // above into errors.
  EXPECT_FALSE(fs::exists(root / "tmp/unsynced")) << "no marker was written";

  fs::create_directories(root / "tmp");
  // The filesystem class is an argument here, so the test holds wherever the scratch directory
  // lies.
  auto e = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, 10);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->marker_paths().size(), 1u);
  EXPECT_EQ(markers_on_disk(root.path()), (*e)->marker_paths());
}

TEST(UnsyncedEpoch, BatchesWhenTheThresholdIsCrossed) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, 1000).value();
  Syncs syncs;
  std::vector<fs::path> blobs;
  for (int i = 0; i < 4; ++i) blobs.push_back(plant_blob(root.path(), fmt::format("blob {}", i)));

  // The byte counts are the caller's word and need not match the files, which hold just a few
  // bytes. The total of 600 stays below the first mark of 1,000.
  ASSERT_TRUE(epoch->admitted(blobs[0], 600));
  EXPECT_TRUE(syncs.take().empty());
  ASSERT_TRUE(epoch->admitted(blobs[1], 600));  // 1,200: batch, next mark 2,200
  auto batch = syncs.take();
  EXPECT_EQ(std::set<fs::path>(batch.begin(), batch.end()), (std::set<fs::path>{blobs[0], blobs[1]}))
      << "files only: the admission path asks for no directories";
  ASSERT_TRUE(epoch->admitted(blobs[2], 600));  // 1,800
  EXPECT_TRUE(syncs.take().empty());
  ASSERT_TRUE(epoch->admitted(blobs[3], 600));  // 2,400
  batch = syncs.take();
  EXPECT_EQ(std::set<fs::path>(batch.begin(), batch.end()), (std::set<fs::path>{blobs[2], blobs[3]}));
  EXPECT_EQ(epoch->syncs(), 2u);
  EXPECT_EQ(epoch->admitted_bytes(), 2400u);

  // Finish syncs every directory between the admitted files and the root,
  // which the batches above left out.
  const auto before = stats::SYNCS.load();
  auto done = epoch->finish();
  ASSERT_TRUE(done) << done.error().text();
  // The finish counts as the third batch, although all four files were already synced and only
  // directories were left.
  EXPECT_EQ(done->syncs, 3u);
  EXPECT_GE(stats::SYNCS.load() - before, 1u);
  auto last = syncs.take();
  for (const fs::path& b : blobs) {
    EXPECT_TRUE(contains(last, b.parent_path())) << b.parent_path();
    EXPECT_TRUE(contains(last, b.parent_path().parent_path()));
  }
  EXPECT_TRUE(contains(last, root / "blobs"));
  EXPECT_FALSE(contains(last, root.path())) << "the root's entries predate the epoch";
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
  EXPECT_TRUE(epoch->marker_paths().empty());
}

TEST(UnsyncedEpoch, LargestThresholdSyncsOnlyWhenAskedAndAtFinish) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  // With the largest threshold the two admissions of 1 TiB each never reach a mark, so no batch
  // runs by itself.
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX).value();
  Syncs syncs;
  const fs::path a = plant_blob(root.path(), "a");
  const fs::path m = plant_manifest(root.path(), "{}");
  ASSERT_TRUE(epoch->admitted(a, 1ull << 40));
  ASSERT_TRUE(epoch->admitted(m, 1ull << 40));
  EXPECT_TRUE(syncs.take().empty());
  // True asks for the directories too, so the batch covers both files and the three levels above
  // each of them, up to blobs and manifests but not the root.
  ASSERT_TRUE(epoch->sync_batch(true));
  auto batch = syncs.take();
  EXPECT_EQ(std::set<fs::path>(batch.begin(), batch.end()),
            (std::set<fs::path>{a, m, a.parent_path(), a.parent_path().parent_path(), root / "blobs",
                                m.parent_path(), m.parent_path().parent_path(), root / "manifests"}));
  auto done = epoch->finish().value();
  EXPECT_EQ(done.syncs, 2u) << "an empty finish batch still counts";
  EXPECT_TRUE(syncs.take().empty());
}

TEST(UnsyncedEpoch, ClockSteppingBackWritesAFurtherMarker) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX).value();
  // The marker was stamped with the real clock at the start, so its time is read back and the
  // admissions are placed relative to it.
  std::ifstream in(epoch->marker_paths()[0]);
  std::int64_t since = parse_since(std::string(std::istreambuf_iterator<char>(in), {})).value();
  const fs::path a = plant_blob(root.path(), "a");
  ASSERT_TRUE(EpochTestAccess::admit_at(*epoch, a, 1, since - 29 * kSec));
  EXPECT_EQ(epoch->marker_paths().size(), 1u);
  // A step back of 29 seconds was tolerated above, and 31 seconds is too much. A file stamped far
  // before the marker would fall outside the window that a recovery searches, so a marker with the
  // earlier time is added.
  ASSERT_TRUE(EpochTestAccess::admit_at(*epoch, a, 1, since - 31 * kSec));
  ASSERT_EQ(epoch->marker_paths().size(), 2u);
  std::ifstream second(epoch->marker_paths()[1]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), fmt::format("since {}\n", since - 31 * kSec));
  // The newest marker is the reference now.
  ASSERT_TRUE(EpochTestAccess::admit_at(*epoch, a, 1, since - 50 * kSec));
  // Fifty seconds before the first marker is 19 seconds before the second, which is within the
  // tolerance.
  EXPECT_EQ(epoch->marker_paths().size(), 2u);
  ASSERT_TRUE(epoch->finish());
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
}

// A failed sync must not lose what it took: the epoch keeps its marker and
// syncs the same files again.
TEST(UnsyncedEpoch, FailedSyncsPutTheirPathsBackAndKeepTheMarker) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, 10).value();
  const fs::path a = plant_blob(root.path(), "a");
  const fs::path b = plant_blob(root.path(), "b");
  Syncs syncs;
  syncs.fail(b, EIO);
  ASSERT_TRUE(epoch->admitted(a, 5));
  // 5 + 5 reaches the threshold of 10 exactly, and that already starts a batch. The failing sync
  // of b comes back as the error of this admission.
  auto r = epoch->admitted(b, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with(fmt::format("sync {}: ", b.string()))) << r.error().detail;

  // The file b is still owed, so the finish tries it again and fails. Had it removed the marker, a
  // crash would leave b with nothing pointing to it.
  auto refused = epoch->finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(markers_on_disk(root.path()), epoch->marker_paths());
  EXPECT_EQ(epoch->marker_paths().size(), 1u);

  // The directory entries are owed as well.
  syncs.heal();
  // Empties the record, so the next check can tell that b itself is synced anew in this round.
  syncs.take();
  // Now the files succeed and one directory fails. A synced file whose directory entry is lost
  // could not be found after a crash, so the marker has to stay for this as well.
  syncs.fail(b.parent_path(), EIO);
  ASSERT_FALSE(epoch->finish());
  EXPECT_TRUE(contains(syncs.take(), b));
  EXPECT_EQ(markers_on_disk(root.path()).size(), 1u);

  syncs.heal();
  ASSERT_TRUE(epoch->finish());
  // What the final finish did: the directory that was still owed, and not the file that went
  // through in the round before.
  auto last = syncs.take();
  EXPECT_TRUE(contains(last, b.parent_path()));
  EXPECT_FALSE(contains(last, b)) << "synced files are not taken again";
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
}

TEST(UnsyncedEpoch, FinishAdoptsDeadMarkersOfThisBootOnly) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  // A writer of this boot that died during its epoch, one that still runs,
  // and a dead one of another boot (recovery's, not a finish's).
  mvtest::Child died([&](mvtest::Child& self) {
    auto e = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX);
    if (!e || !*e) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(died.wait_ready());
  died.kill();
  mvtest::Child alive([&](mvtest::Child& self) {
    auto e = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX);
    if (!e || !*e) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(alive.wait_ready());
  const fs::path foreign = root / "tmp/unsynced" / fmt::format("{}.1.1.marker", kOtherBoot);
  // Written as a plain file that nobody locks, so it is dead from the start. Its boot id alone has
  // to keep this finish from adopting it.
  write_file(foreign, "since 1\n");
  auto before = markers_on_disk(root.path());
  ASSERT_EQ(before.size(), 3u);
  fs::path died_marker, alive_marker;
  for (const fs::path& p : before) {
    // The dots on both sides keep one process id from matching as part of a longer one.
    if (p.filename().string().find(fmt::format(".{}.", died.pid())) != std::string::npos) died_marker = p;
    if (p.filename().string().find(fmt::format(".{}.", alive.pid())) != std::string::npos) alive_marker = p;
  }
  std::ifstream in(died_marker);
  const std::int64_t t = parse_since(std::string(std::istreambuf_iterator<char>(in), {})).value();

  const fs::path recent = plant_blob(root.path(), "recent");
  const fs::path margin = plant_manifest(root.path(), "{\"margin\":1}");
  const fs::path old = plant_blob(root.path(), "old");
  // The window opens 60 seconds before the dead writer's marker: a file 59 seconds older is inside
  // and one 61 seconds older is outside. Nothing admitted these files to the new epoch, so it can
  // find them only by their times.
  set_mtime(recent, t + kSec);
  set_mtime(margin, t - 59 * kSec);
  set_mtime(old, t - 61 * kSec);

  // Begun after the folder was listed, so its own marker is not among the three counted above.
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX).value();
  Syncs syncs;
  ASSERT_TRUE(epoch->finish());
  auto seen = syncs.take();
  EXPECT_TRUE(contains(seen, recent));
  EXPECT_TRUE(contains(seen, margin));
  EXPECT_TRUE(contains(seen, recent.parent_path()));
  EXPECT_FALSE(contains(seen, old));
  // The adopted marker and the epoch's own are gone, while the live writer's and the other boot's
  // remain. The minimum and maximum put the two in the sorted order of the listing.
  EXPECT_EQ(markers_on_disk(root.path()), (std::vector<fs::path>{std::min(alive_marker, foreign),
                                                                 std::max(alive_marker, foreign)}));
}

TEST(UnsyncedEpoch, AdmissionsAfterFinishAreCoveredByANewMarker) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, UINT64_MAX).value();
  ASSERT_TRUE(epoch->finish());
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
  // The first finish removed the marker, so this admission has to write a new one. Without it, a
  // crash before the next finish would leave the late file unknown to any recovery.
  ASSERT_TRUE(epoch->admitted(plant_blob(root.path(), "late"), 4));
  EXPECT_EQ(markers_on_disk(root.path()).size(), 1u);
  ASSERT_TRUE(epoch->finish());
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
}

TEST(UnsyncedEpoch, ConcurrentAdmissionsAllGetSynced) {
  mvtest::Scratch root;
  fs::create_directories(root / "tmp");
  // At 100 bytes an admission, a batch falls due about every ten files, so batches overlap with
  // the admissions of the other threads.
  auto epoch = Epoch::begin_at(root.path(), disk::FsClass::Persistent, kBoot, 1000).value();
  Syncs syncs;
  std::vector<fs::path> blobs;
  for (int i = 0; i < 400; ++i) blobs.push_back(plant_blob(root.path(), fmt::format("c{}", i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes every eighth file from its own start, so the 400 files are admitted once
      // each, 50 by each thread.
      for (std::size_t i = t; i < blobs.size(); i += 8)
        if (!epoch->admitted(blobs[i], 100)) ++failures;
    });
  std::thread finisher([&] {
    // A finish in the middle of the admissions must leave nothing uncovered.
    std::this_thread::sleep_for(1ms);
    if (!epoch->finish()) ++failures;
  });
  for (auto& th : threads) th.join();
  finisher.join();
  // Collected after all threads have joined. Files admitted after the finish in the middle may
  // still be missing here, and the second finish has to sync those.
  auto mid = syncs.take();
  ASSERT_TRUE(epoch->finish());
  auto seen = syncs.take();
  seen.insert(seen.end(), mid.begin(), mid.end());
  EXPECT_EQ(failures.load(), 0);
  for (const fs::path& b : blobs) EXPECT_TRUE(contains(seen, b)) << b;
  // The two finishes alone make two, whatever number of batches the timing produced.
  EXPECT_GE(epoch->syncs(), 2u);
  EXPECT_TRUE(markers_on_disk(root.path()).empty());
}

// ---- Epochs on real stores and recovery at open ------------------------------

constexpr const char* kPastBoot = "ffffffff-0000-4000-8000-000000000002";

// Fails the test but does not stop it, as an assertion cannot return from a function with a value.
// Callers therefore check the returned admitted flag as well.
store::Put put(const store::Store& s, std::string_view bytes) {
  store::BytesReader r(bytes);
  auto p = s.put_stream(r, std::nullopt, store::Fault{});
  EXPECT_TRUE(p) << p.error().text();
  return p.value_or(store::Put{});
}

// What a restart does to a marker: its boot is no longer the current one.
fs::path as_past_boot(const fs::path& marker) {
  // Swaps the part before the first dot and keeps the process id, the number and the content. A
  // rename leaves an existing lock in place, so the marker of a live writer would still count as
  // alive.
  std::string name = marker.filename().string();
  fs::path renamed = marker.parent_path() / (std::string(kPastBoot) + name.substr(name.find('.')));
  fs::rename(marker, renamed);
  return renamed;
}

void overwrite(const fs::path& p, std::string_view bytes) {
  // Write permission is added first, so the helper also works on an object stored read-only. The
  // name stays the digest of the old bytes, which is how a torn object is imitated. Writing also
  // moves the file's time to now, so a wanted time has to be set afterwards.
  fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(UnsyncedStoreEpoch, AdmissionsUnderAnEpochSyncInBatches) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  auto epoch = Epoch::begin_every(s, 2500);
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_NE(*epoch, nullptr) << "ext4 with a boot id";
  // Only puts through this bound handle are deferred; s itself still syncs on its own.
  auto bound = s.syncing(*epoch);
  std::vector<std::string> blobs;
  for (int i = 0; i < 5; ++i) blobs.push_back(std::string(1000, static_cast<char>('a' + i)));
  {
    auto* observer = new std::vector<fs::path>;
    std::mutex mu;
    testing::SyncObserver seam([&](const fs::path& p) {
      std::lock_guard lock(mu);
      observer->push_back(p);
      return 0;
    });
    std::vector<std::size_t> after;
    for (const auto& b : blobs) {
      EXPECT_TRUE(put(bound, b).admitted);
      std::lock_guard lock(mu);
      // The number of syncs seen so far, taken after each put, so the list shows at which
      // admission the batch ran.
      after.push_back(observer->size());
    }
    // 1,000 bytes each against 2,500: the third admission syncs three files,
    // the next crossing is at 5,500.
    EXPECT_EQ(after, (std::vector<std::size_t>{0, 0, 3, 3, 3}));
    auto done = (*epoch)->finish();
    ASSERT_TRUE(done) << done.error().text();
    // The batch at 3,000 bytes and the finish. The total of 5,000 stays below the next mark, so
    // the last two objects are left to the finish.
    EXPECT_EQ(done->syncs, 2u);
    std::lock_guard lock(mu);
    for (const auto& b : blobs)
      EXPECT_NE(std::find(observer->begin(), observer->end(), s.object_path(sha256::hex_digest(b))), observer->end());
    delete observer;
  }
  EXPECT_TRUE(markers_on_disk(s.root()).empty());
  // Nothing left for an open to do.
  EXPECT_TRUE(store::Store::open(s.root()));
}

// Every path the epoch code syncs, in order, failing the paths it is told
// to. The first sync waits until the test lets it go on (a minute at most),
// so that the test can admit more while that batch is under way.
class FirstSyncHeld {
 public:
  FirstSyncHeld()
      : observer_([this](const fs::path& p) {
          int result = 0;
          {
            // The lock is released before the wait below. Otherwise seen() and the syncs of other
            // threads would be stuck for as long as the first sync is held.
            std::lock_guard lock(mu_);
            // Recorded even when the sync is told to fail, so counting a path counts the refused
            // attempts too.
            seen_.push_back(p);
            if (auto it = failing_.find(p); it != failing_.end()) result = it->second;
          }
          // The exchange lets exactly one thread in, so the promise is set once and the later
          // syncs do not wait.
          if (!first_.exchange(true)) {
            began_.set_value();
            released_ = go_on_.wait_for(60s) == std::future_status::ready;
          }
          return result;
        }) {}
  // Whether the first sync began (waiting a minute at most).
  bool wait_first() { return began_future_.wait_for(60s) == std::future_status::ready; }
  // May be called once, as a promise can be set a single time. Called before any sync has begun,
  // it means that the first one is not held at all.
  void let_go_on() { go_on_promise_.set_value(); }
  // Whether the first sync was let go on rather than given up waiting.
  bool released() const { return released_.load(); }
  // An error number of 0 lifts an earlier failure, as the callback then returns success for the
  // path.
  void fail(const fs::path& p, int err) {
    std::lock_guard lock(mu_);
    failing_[p] = err;
  }
  std::vector<fs::path> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> seen_;       // guarded by mu_
  std::map<fs::path, int> failing_;  // guarded by mu_
  std::atomic<bool> first_{false};
  std::atomic<bool> released_{false};
  std::promise<void> began_;
  // Has to stay below began_, since members are built in the order of their declaration and this
  // one takes its future from it.
  std::future<void> began_future_ = began_.get_future();
  std::promise<void> go_on_promise_;
  std::shared_future<void> go_on_ = go_on_promise_.get_future().share();
  // Last, so that the callback cannot run before the state above is built or after it is
  // destroyed.
  testing::SyncObserver observer_;
};

std::size_t count_of(const std::vector<fs::path>& v, const fs::path& p) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), p));
}

TEST(UnsyncedBackgroundSync, BatchesRunBesideTheWriterAndFinishSyncsTheRest) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  // No batch on the admitting thread: every sync before the finish is the
  // helper's.
  auto epoch = Epoch::begin_every(s, UINT64_MAX);
  ASSERT_TRUE(epoch) << epoch.error().text();
  ASSERT_NE(*epoch, nullptr) << "ext4 with a boot id";
  auto bound = s.syncing(*epoch);
  FirstSyncHeld syncs;
  BackgroundSync background(*epoch, 3000);
  std::vector<fs::path> objects;
  // A mark taken after each put, before the helper hears of its bytes.
  std::vector<std::uint64_t> marks;
  // The order matters: the mark is taken once the object is in the epoch and before the helper is
  // told of its bytes. A mark taken earlier would not promise this object.
  auto admit = [&](char fill) {
    const std::string bytes(1000, fill);
    EXPECT_TRUE(put(bound, bytes).admitted);
    objects.push_back(s.object_path(sha256::hex_digest(bytes)));
    marks.push_back(background.mark());
    background.admitted(bytes.size());
  };
  admit('a');
  admit('b');
  admit('c');  // a stretch: the helper takes the three
  ASSERT_TRUE(syncs.wait_first()) << "no background batch began";
  // The batch has taken c but still hangs in its first sync, so reporting the mark as synced now
  // would be a false promise.
  EXPECT_FALSE(background.synced(marks[2])) << "a mark held while its batch still syncs";
  // The writer goes on while the batch waits inside its first sync.
  admit('d');
  syncs.let_go_on();
  // The batch that took c satisfies c's mark once it has synced c and its
  // directories; d came after the batch began, and its mark waits for one
  // that has not run.
  for (int i = 0; i < 60'000 && !background.synced(marks[2]); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(background.synced(marks[2])) << "the batch never finished";
  {
    const std::vector<fs::path> batch = syncs.seen();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(background.synced(marks[i]));
      EXPECT_TRUE(contains(batch, objects[i])) << objects[i];
      EXPECT_TRUE(contains(batch, objects[i].parent_path())) << objects[i];
    }
  }
  // Only 1,000 bytes came after the last stretch, less than the 3,000 that start a batch, so d is
  // still unsynced.
  EXPECT_FALSE(background.synced(marks[3]));
  // Stops the helper and finishes the epoch too, which is why the marker is gone at the end
  // without a separate call.
  auto done = background.finish();
  ASSERT_TRUE(done) << done.error().text();
  // False would mean that the held sync ran into its time limit, and so that the put of d waited
  // for the batch.
  EXPECT_TRUE(syncs.released()) << "the batch held up the writer";

  const std::vector<fs::path> seen = syncs.seen();
  ASSERT_FALSE(seen.empty());
  // The first path synced is one of the three blobs, so the batch began with a file and not with a
  // directory.
  EXPECT_TRUE(std::find(objects.begin(), objects.begin() + 3, seen.front()) != objects.begin() + 3)
      << "the background batch began with " << seen.front();
  // Each object once: a, b and c by the background batch (the finish finds
  // them synced), d by the finish.
  for (const fs::path& o : objects) {
    EXPECT_EQ(count_of(seen, o), 1u) << o;
    for (const fs::path& d : {o.parent_path(), o.parent_path().parent_path(), s.root() / "blobs"})
      EXPECT_TRUE(contains(seen, d)) << d;
  }
  EXPECT_EQ(done->syncs, 2u) << "one background batch and the finish's";
  EXPECT_TRUE((*epoch)->marker_paths().empty());
  EXPECT_TRUE(markers_on_disk(s.root()).empty());
}

TEST(UnsyncedBackgroundSync, ARefusedBatchFailsTheFinishAndLeavesItsWorkToTheEpoch) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  auto epoch = Epoch::begin_every(s, UINT64_MAX).value();
  ASSERT_NE(epoch, nullptr);
  auto bound = s.syncing(epoch);
  FirstSyncHeld syncs;
  // Let go before any sync, so nothing is held and this class serves only to record and to fail
  // paths.
  syncs.let_go_on();
  const fs::path b = s.object_path(sha256::hex_digest(std::string(600, 'b')));
  syncs.fail(b, EIO);
  {
    BackgroundSync background(epoch, 1000);
    for (char fill : {'a', 'b'}) {
      ASSERT_TRUE(put(bound, std::string(600, fill)).admitted);
      // 600 + 600 passes the stretch of 1,000, so the second call starts the batch that meets the
      // failure.
      background.admitted(600);
    }
    ASSERT_TRUE(syncs.wait_first());
    // The helper's failure comes out here, as there was no admission that could return it. The
    // epoch is left open with its marker.
    auto refused = background.finish();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::IO_FAILED);
    EXPECT_TRUE(refused.error().detail.starts_with(fmt::format("sync {}: ", b.string()))) << refused.error().text();
    EXPECT_EQ(epoch->marker_paths().size(), 1u) << "the epoch was not finished";
    EXPECT_EQ(markers_on_disk(s.root()), epoch->marker_paths());
  }
  // What the refused batch took is still owed, and the epoch's own finish
  // pays it.
  syncs.fail(b, 0);
  ASSERT_TRUE(epoch->finish());
  const std::vector<fs::path> seen = syncs.seen();
  // Once refused in the background and once by the epoch's finish. The refused background finish
  // did not try a second time.
  EXPECT_EQ(count_of(seen, b), 2u);
  EXPECT_TRUE(contains(seen, b.parent_path()));
  EXPECT_TRUE(markers_on_disk(s.root()).empty());

  // Without an epoch there is nothing to run or finish.
  BackgroundSync none(nullptr, 1);
  // Two such counts would overflow any total, and with no epoch behind it this must pass without
  // effect.
  none.admitted(UINT64_MAX);
  none.admitted(UINT64_MAX);
  auto nothing = none.finish();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->syncs, 0u);
}

TEST(UnsyncedEpoch, SyncsBehindTheWriterAndADirectoryBatchWaitsForTheBatchUnderWay) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  auto epoch = Epoch::begin_every(s, UINT64_MAX).value();
  ASSERT_NE(epoch, nullptr) << "ext4 with a boot id";
  epoch->sync_behind(3000);
  // If this second call counted, a stretch of 1 byte would start a batch at the first put, and the
  // steps below would not find a, b and c in one batch.
  epoch->sync_behind(1);  // once only: the stretch stays 3,000
  EXPECT_TRUE(epoch->syncs_behind());
  auto bound = s.syncing(epoch);
  FirstSyncHeld syncs;
  std::vector<fs::path> objects;
  auto admit = [&](char fill) {
    const std::string bytes(1000, fill);
    ASSERT_TRUE(put(bound, bytes).admitted);
    objects.push_back(s.object_path(sha256::hex_digest(bytes)));
  };
  admit('a');
  admit('b');
  admit('c');  // a stretch: the helper takes the three
  ASSERT_TRUE(syncs.wait_first()) << "no batch began behind the writer";
  admit('d');  // the writer goes on while that batch is held
  // A checkpoint's batch promises everything admitted before it, a to c
  // included, which the held batch has taken: it may not return first.
  auto barrier = std::async(std::launch::async, [&] { return epoch->sync_batch(true); });
  EXPECT_EQ(barrier.wait_for(300ms), std::future_status::timeout) << "returned over files still being synced";
  syncs.let_go_on();
  auto synced = barrier.get();
  ASSERT_TRUE(synced) << synced.error().text();
  const std::vector<fs::path> seen = syncs.seen();
  for (const fs::path& o : objects) {
    // The helper synced a to c and the waiting batch synced d. A count of 2 would mean that the
    // batch took files again which the helper already had in hand.
    EXPECT_EQ(count_of(seen, o), 1u) << o;
    for (const fs::path& d : {o.parent_path(), o.parent_path().parent_path(), s.root() / "blobs"})
      EXPECT_TRUE(contains(seen, d)) << d;
  }
  ASSERT_TRUE(epoch->finish());
  EXPECT_TRUE(markers_on_disk(s.root()).empty());
  EXPECT_FALSE(epoch->syncs_behind());
  // Finished, the helper is gone: admissions wait for the writer's syncs.
  const std::size_t before = syncs.seen().size();
  admit('e');
  admit('f');
  admit('g');
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(syncs.seen().size(), before);
  ASSERT_TRUE(epoch->finish());
  // The second finish picks up what was admitted after the first, without a helper.
  EXPECT_EQ(count_of(syncs.seen(), objects.back()), 1u);
}

TEST(UnsyncedEpoch, ARefusedBatchBehindTheWriterStopsItsHelperAndLeavesItsFilesToTheWriter) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  auto epoch = Epoch::begin_every(s, UINT64_MAX).value();
  ASSERT_NE(epoch, nullptr);
  epoch->sync_behind(1000);
  auto bound = s.syncing(epoch);
  FirstSyncHeld syncs;
  syncs.let_go_on();
  const fs::path b = s.object_path(sha256::hex_digest(std::string(600, 'b')));
  syncs.fail(b, EIO);
  // 1,200 bytes against a stretch of 1,000: the helper starts with both files and is refused at b.
  for (char fill : {'a', 'b'}) ASSERT_TRUE(put(bound, std::string(600, fill)).admitted);
  ASSERT_TRUE(syncs.wait_first());
  // The writer's own batch meets the same failure: b is owed, not lost.
  auto refused = epoch->sync_batch(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail.starts_with(fmt::format("sync {}: ", b.string()))) << refused.error().text();
  // The helper stopped at its refusal: more than a stretch admitted now
  // waits for the writer.
  EXPECT_FALSE(epoch->syncs_behind());
  const std::size_t before = syncs.seen().size();
  // Again more than a stretch, so silence in the wait below shows that the helper has stopped and
  // not that too little was admitted.
  for (char fill : {'c', 'd'}) ASSERT_TRUE(put(bound, std::string(600, fill)).admitted);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(syncs.seen().size(), before);
  syncs.fail(b, 0);
  ASSERT_TRUE(epoch->finish());
  // A lower count would mean that one of the three lost track of the file after its failure.
  EXPECT_GE(count_of(syncs.seen(), b), 3u) << "the helper's, the writer's refused one and the finish's";
  EXPECT_TRUE(markers_on_disk(s.root()).empty());
}

TEST(UnsyncedRecovery, AChildKilledMidEpochLeavesWorkForTheOpenAfterARestart) {
  mvtest::FreshStore fresh;
  const fs::path root = fresh.root();
  auto s = *fresh.store;
  // The lengths enter the byte total checked below: 9, 9, 3 MiB and 10. The large one does not fit
  // in a small read.
  const std::vector<std::string> bytes = {"whole one", "whole two", std::string(3 << 20, 'z'), "to be torn"};
  mvtest::Child writer([&](mvtest::Child& self) {
    auto opened = store::Store::open(root);
    // The child's exit codes tell the failing step. In each case it ends without signalling, so
    // the parent's wait fails.
    if (!opened) ::_exit(2);
    auto epoch = Epoch::begin_every(*opened, kPullEvery);
    if (!epoch || !*epoch) ::_exit(3);
    auto bound = opened->syncing(*epoch);
    for (const auto& b : bytes) {
      store::BytesReader r(b);
      if (!bound.put_stream(r, std::nullopt, store::Fault{})) ::_exit(4);
    }
    self.ready();
    self.command();
  });
  ASSERT_TRUE(writer.wait_ready());
  writer.kill();
  auto left = markers_on_disk(root);
  ASSERT_EQ(left.size(), 1u);

  // Same boot: nothing was lost from the page cache; the open leaves the
  // marker to the next finishing epoch of this boot.
  const auto boot = disk::boot_id();
  ASSERT_TRUE(boot);
  // The marker is dead but names the current boot, so an open has nothing to recover and returns
  // an empty result.
  EXPECT_EQ(recover_at(s, boot).value(), std::nullopt);
  EXPECT_EQ(markers_on_disk(root), left);

  // After a restart: one object torn (its bytes never reached the disk).
  as_past_boot(left[0]);
  const fs::path torn = s.object_path(sha256::hex_digest(bytes[3]));
  // The same length as before, so a check of the size alone would not notice and only the digest
  // tells.
  overwrite(torn, "to be TORN");
  const fs::path bad_manifest = plant_manifest(root, "{\"a\":1}");
  overwrite(bad_manifest, "{\"a\":2}");
  const auto rehashed_before = stats::RECOVERY_REHASHED.load();
  const auto removed_before = stats::RECOVERY_REMOVED.load();

  auto r = recover_at(s, boot);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  // One marker retired, four blobs and one manifest hashed again, two of these removed. The bytes
  // add up from the five files, with 7 for the manifest.
  EXPECT_EQ(**r, (Recovered{1, 5, 2, 9 + 9 + (3u << 20) + 10 + 7}));
  EXPECT_EQ(stats::RECOVERY_REHASHED.load() - rehashed_before, 5u);
  EXPECT_EQ(stats::RECOVERY_REMOVED.load() - removed_before, 2u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.contains(sha256::hex_digest(bytes[i]))) << i;
  EXPECT_FALSE(fs::exists(torn));
  EXPECT_FALSE(fs::exists(bad_manifest));
  EXPECT_TRUE(markers_on_disk(root).empty());
  // The open after that has nothing left to do, and a new put of the torn
  // object stores it again.
  auto reopened = store::Store::open(root);
  ASSERT_TRUE(reopened) << reopened.error().text();
  // Admitted as new, which it could not be if the torn file were still in its place.
  EXPECT_TRUE(put(*reopened, bytes[3]).admitted);
}

// A dead marker of an earlier boot planted directly, with time `since`.
fs::path plant_past_marker(const fs::path& root, std::string_view content) {
  // Nobody holds a lock on it, so it is dead as soon as it is written. The name is fixed, so a
  // second call for the same root replaces the first marker.
  fs::path p = root / "tmp/unsynced" / fmt::format("{}.7.1.marker", kPastBoot);
  write_file(p, content);
  return p;
}

// Entries that no writer makes, named as markers of an earlier boot: the
// next open retires each as it stands, never opening one (a pipe's open
// may wait) nor following one (a link's target stays as it was). A
// directory is no marker and stays.
TEST(UnsyncedRecovery, MarkersThatAreNoFilesAreRetiredWithoutBeingOpened) {
  mvtest::FreshStore fresh;
  const fs::path root = fresh.root();
  mvtest::Scratch outside;
  const fs::path target = outside / "target";
  write_file(target, "since 5\n");
  const fs::path dir = root / "tmp/unsynced";
  const auto named = [&](int n) { return dir / fmt::format("{}.7.{}.marker", kPastBoot, n); };
  fs::create_directories(named(4));
  ASSERT_EQ(::mkfifo(named(1).c_str(), 0644), 0);
  fs::create_symlink(target, named(2));
  // Leads to nothing, so an open that creates missing files would make the target. The check at
  // the end looks for that.
  fs::create_symlink(outside / "nothing", named(3));
  // Opened in a child: an open that waits on the pipe fails the wait below
  // instead of hanging the test.
  mvtest::Child opener([&](mvtest::Child& self) {
    if (!store::Store::open(root)) ::_exit(2);
    self.ready();
  });
  ASSERT_TRUE(opener.wait_ready(std::chrono::seconds(60)));
  // The pipe and both links are gone, and only the directory is left.
  EXPECT_EQ(markers_on_disk(root), std::vector<fs::path>{named(4)});
  EXPECT_EQ(mvtest::read_all(target), "since 5\n");
  EXPECT_FALSE(fs::exists(outside / "nothing"));
  EXPECT_EQ(recover_at(*fresh.store, "current-boot").value(), std::nullopt) << "nothing left for the next open";
}

TEST(UnsyncedRecovery, OnlyTheWindowOfTheOldestMarkerIsRehashed) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  const std::int64_t t = 1'700'000'000 * kSec;
  plant_past_marker(s.root(), fmt::format("since {}\n", t));
  const fs::path inside = plant_blob(s.root(), "inside");
  const fs::path outside = plant_blob(s.root(), "outside");
  // Damaged before the times are set, because writing would move both files to the present and
  // into the window.
  overwrite(inside, "INSIDE");
  overwrite(outside, "OUTSIDE");
  set_mtime(inside, t - 30 * kSec);
  set_mtime(outside, t - 61 * kSec);
  auto r = recover_at(s, "current-boot");
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().text());
  // One marker, one file hashed and removed, and the 6 bytes of INSIDE. The other file is damaged
  // too, but lies 61 seconds back, past the margin of 60.
  EXPECT_EQ(**r, (Recovered{1, 1, 1, 6}));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside)) << "older than the window: never read";
}

TEST(UnsyncedRecovery, MarkersThatAskForNothingOrAreAlive) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  EXPECT_EQ(recover_at(s, "current-boot").value(), std::nullopt) << "no marker directory";

  // Unparsable content: retired without any rehash.
  const fs::path garbled = plant_past_marker(s.root(), "since soon\n");
  const fs::path blob = plant_blob(s.root(), "untouched");
  overwrite(blob, "changed");
  // With no time there is no window to search, so the marker is removed and the damaged blob stays
  // where it is.
  EXPECT_EQ(recover_at(s, "current-boot").value(), (Recovered{1, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(garbled));
  EXPECT_TRUE(fs::exists(blob));

  // A live writer under another boot id is never touched.
  mvtest::Child live([&](mvtest::Child& self) {
    // A time of 1 puts practically every file inside the window, so the blob survives the next
    // recovery only because this marker's lock is held.
    auto m = Marker::write(s.root(), kPastBoot, 1);
    if (!m) ::_exit(2);
    self.ready();
    self.command();
  });
  ASSERT_TRUE(live.wait_ready());
  EXPECT_EQ(recover_at(s, "current-boot").value(), std::nullopt);
  EXPECT_EQ(markers_on_disk(s.root()).size(), 1u);
  EXPECT_TRUE(fs::exists(blob));
  // Without a boot id every dead marker counts as an earlier boot's.
  live.kill();
  // The same marker is now dead, and its wide window takes in the damaged blob: one hashed, one
  // removed, 7 bytes for the word changed.
  EXPECT_EQ(recover_at(s, std::nullopt).value(), (Recovered{1, 1, 1, 7}));
}

TEST(UnsyncedRecovery, ConcurrentOpenersRecoverOnce) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  // Stamped before the objects are planted, so all fifty fall into its window.
  plant_past_marker(s.root(), fmt::format("since {}\n", wall_nanos()));
  for (int i = 0; i < 50; ++i) plant_blob(s.root(), fmt::format("object {}", i));
  auto a = std::async(std::launch::async, [&] { return recover_at(s, "current-boot"); });
  auto b = std::async(std::launch::async, [&] { return recover_at(s, "current-boot"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // One opener does the work, and the other has to find no marker left. Two results would mean
  // that the objects were hashed twice.
  EXPECT_EQ(static_cast<int>(ra->has_value()) + static_cast<int>(rb->has_value()), 1);
  const Recovered& done = ra->has_value() ? **ra : **rb;
  EXPECT_EQ(done.retired, 1u);
  EXPECT_EQ(done.rehashed, 50u);
}

TEST(UnsyncedRecovery, AManifestBeyondTheCapIsNeverReadWhole) {
  mvtest::FreshStore fresh;
  auto s = *fresh.store;
  plant_past_marker(s.root(), fmt::format("since {}\n", wall_nanos()));
  // A well-formed name, so the file counts as a manifest and is not skipped like the stray names.
  const std::string id(64, 'a');
  const fs::path huge = store::manifest_path(s.root(), id);
  fs::create_directories(huge.parent_path());
  { std::ofstream(huge).close(); }
  fs::resize_file(huge, (256ull << 20));  // sparse: cheap to make, 256 MiB to read
  auto r = recover_at(s, "current-boot");
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().text());
  EXPECT_EQ((*r)->removed, 1u);
  // The read may go one chunk past the cap to learn that the file is too large, and has to stop
  // there. The file is removed without its digest being known.
  EXPECT_LE((*r)->bytes, store::kManifestCap + store::kChunk);
  EXPECT_GT((*r)->bytes, store::kManifestCap);
  EXPECT_FALSE(fs::exists(huge));
}

}  // namespace
}  // namespace morvelin_core::unsynced
