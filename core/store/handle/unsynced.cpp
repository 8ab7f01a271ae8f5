#include "core/store/handle/unsynced.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/format/ids.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/store/handle/marker_file.hpp"
#include "core/base/os/descriptors.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/work/share_work.hpp"
#include "core/base/values/stats.hpp"
#include "core/base/values/utf8.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::unsynced {

namespace fs = std::filesystem;
using err::IoError;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kI64Min : kI64Max;
  return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kU64Max : out;
}

void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  std::uint64_t cur = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(cur, sat_add(cur, n), std::memory_order_relaxed)) {
  }
}

fs::path marker_dir(const fs::path& root) { return root / "tmp" / "unsynced"; }

std::int64_t mtime_nanos(const struct stat& st) noexcept {
  std::int64_t s;
  std::int64_t out;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &s))
    return st.st_mtim.tv_sec < 0 ? kI64Min : kI64Max;
  if (__builtin_add_overflow(s, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &out)) return kI64Max;
  return out;
}

// Every directory between `file` and `root` (the file's parent first), or
// the parent alone when the file does not lie under the root.
std::vector<fs::path> dirs_between(const fs::path& root, const fs::path& file) {
  std::vector<fs::path> out;
  fs::path rel = file.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    out.push_back(file.parent_path());
    return out;
  }
  fs::path walk = root;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walk /= parts[i];
    out.push_back(walk);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::atomic<std::function<int(const fs::path&)>*> OBSERVER{nullptr};

// One sync worker's unit: open read-only, fdatasync. ENOENT is success.
err::Result<void> sync_one(const fs::path& path) {
  if (auto* fn = OBSERVER.load(std::memory_order_acquire)) {
    if (int injected = (*fn)(path); injected != 0)
      return sys::classify_io(fmt::format("sync {}", sys::show(path)), IoError::os(injected));
  }
  sys::Fd fd = sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return sys::classify_io(fmt::format("sync {}", sys::show(path)), e);
  }
  if (sys::datasync_file(fd.get(), path) != 0) {
    IoError e = IoError::last();
    return sys::classify_io(fmt::format("sync {}", sys::show(path)), e);
  }
  return {};
}

}  // namespace

std::int64_t wall_nanos() noexcept {
  const sys::Stamp now = sys::wall_nanos();
  return now > static_cast<sys::Stamp>(kI64Max) ? kI64Max : static_cast<std::int64_t>(now);
}

// ---- Markers ----------------------------------------------------------------

err::Result<Marker> Marker::write(const fs::path& root, std::string_view boot, std::int64_t since) {
  const fs::path dir = marker_dir(root);
  const owned::Owner owner = owned::of(root);
  auto made = owned::make_dir(dir, 0777, owner);
  if (!made) return sys::classify_io("create the unsynced-admission directory", made.error());
  // The new directory's own entry must survive before any marker in it
  // can mean anything.
  if (*made) MV_TRY(sys::fsync_dir(root / "tmp"));

  const std::string content = fmt::format("since {}\n", since);
  const pid_t pid = ::getpid();
  auto next_name = [&] { return fmt::format("{}.{}.{}.marker", boot, pid, sys::now_nanos_unique()); };
  // Owner-only: a marker others could open, they could hold its lock.
  auto published = marker_file::publish(dir, next_name, 0600, content, true, owner);
  if (!published) {
    const auto& f = published.error();
    switch (f.stage) {
      case marker_file::Stage::Create: return sys::classify_io("create an unsynced-admission marker", f.error);
      case marker_file::Stage::Lock: return sys::classify_io("lock an unsynced-admission marker", f.error);
      case marker_file::Stage::Write: return sys::classify_io("write an unsynced-admission marker", f.error);
    }
  }
  Marker marker(dir / published->name, std::move(published->fd));
  MV_TRY(sys::fsync_dir(dir));
  return marker;
}

void Marker::retire() noexcept {
  if (!fd_.valid()) return;
  (void)sys::path_unlink(path_.c_str());
  fd_.reset();
}

std::optional<std::int64_t> parse_since(std::string_view content) noexcept {
  constexpr std::string_view kPrefix = "since ";
  if (content.size() > kMarkerReadCap || !content.starts_with(kPrefix) || !content.ends_with('\n'))
    return std::nullopt;
  std::string_view num = content.substr(kPrefix.size(), content.size() - kPrefix.size() - 1);
  bool negative = false;
  if (!num.empty() && (num.front() == '+' || num.front() == '-')) {
    negative = num.front() == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  // Accumulated on the negative side, which holds the one extra value.
  std::int64_t value = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (negative) return value;
  if (value == kI64Min) return std::nullopt;
  return -value;
}

err::Result<std::vector<Found>> found(const fs::path& root) {
  std::vector<Found> out;
  const fs::path dir = marker_dir(root);
  auto d = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!d) {
    if (d.error().os_code == ENOENT) return out;
    return sys::classify_io("read the unsynced-admission markers", d.error());
  }
  auto names = d->names();
  if (!names) return sys::classify_io("read an unsynced-admission marker", names.error());
  const int dfd = d->fd();
  for (const std::string& name : *names) {
    if (!utf8::valid(name) || !name.ends_with(".marker")) continue;
    struct stat st{};
    const bool seen = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen && S_ISDIR(st.st_mode)) continue;
    Found f;
    f.path = dir / name;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 7);
    f.boot = std::string(stem.substr(0, stem.find('.')));
    if (seen && !S_ISREG(st.st_mode)) {
      // Not opened: a link leads out of the store, and a pipe's open may
      // wait. Left out of the list it would stand there for good, listed
      // again at every open.
      f.file = false;
      out.push_back(std::move(f));
      continue;
    }
    sys::Fd fd = sys::open_at(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[kMarkerReadCap];
      const ssize_t have = sys::pread_full(fd.get(), std::as_writable_bytes(std::span(buf)), 0);
      if (have >= 0) f.since = parse_since(std::string_view(buf, static_cast<std::size_t>(have)));
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Dead> dead(std::span<const Found> markers) {
  std::vector<Dead> out;
  for (const Found& f : markers) {
    if (!f.file) {
      struct stat named{};
      if (sys::path_lstat(f.path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode))
        out.push_back(Dead{f, sys::Fd()});
      continue;
    }
    sys::Fd fd = sys::open(f.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) continue;
    struct stat own{};
    if (::fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
    // Another user's lock on a marker they could open shows nobody's work:
    // the marker is as dead as an unlocked one.
    const fs::path root = f.path.parent_path().parent_path().parent_path();
    const auto judged = catalog::store_lock::probe_in(root, fd.get());
    if (!judged || *judged == catalog::store_lock::Probe::Live) continue;
    // A marker retired between our open and our lock is no longer in the
    // directory: only a file that still has its name is dead and ours.
    struct stat named{};
    if (sys::path_lstat(f.path.c_str(), &named) != 0 || !sys::same_file(named, own)) continue;
    out.push_back(Dead{f, std::move(fd)});
  }
  return out;
}

std::optional<std::int64_t> cutoff(std::span<const Dead> markers) noexcept {
  std::optional<std::int64_t> oldest;
  for (const Dead& d : markers) {
    if (d.found.since && (!oldest || *d.found.since < *oldest)) oldest = d.found.since;
  }
  if (!oldest) return std::nullopt;
  return sat_sub(*oldest, kCutoffMarginNanos);
}

err::Result<std::vector<Suspect>> suspects(const fs::path& root, std::int64_t cut) {
  std::vector<Suspect> out;
  struct Namespace {
    const char* name;
    std::string_view suffix;
    bool manifest;
  };
  // A level and its names; none for a missing level or one that is not a
  // directory, which counts as empty, while a failed open of a level that
  // exists as a directory is a listing error.
  struct Level {
    sys::DirStream dir;
    std::vector<std::string> names;
  };
  auto open_level = [](int parent, const char* name) -> err::Result<std::optional<Level>> {
    auto d = sys::DirStream::open_at(parent, name, sys::Links::NoFollow);
    if (!d) {
      const IoError& e = d.error();
      if (e.os_code == ENOENT || e.os_code == ENOTDIR || e.os_code == ELOOP) return std::optional<Level>();
      return sys::classify_io("list a Store namespace", e);
    }
    auto names = d->names();
    if (!names) return sys::classify_io("list a Store namespace", names.error());
    return std::optional<Level>(Level{std::move(*d), std::move(*names)});
  };
  for (const Namespace& ns : {Namespace{"blobs", "", false}, Namespace{"manifests", ".json", true}}) {
    const fs::path ns_path = root / ns.name;
    const auto top = MV_TRY(open_level(AT_FDCWD, ns_path.c_str()));
    if (!top) continue;
    for (const std::string& aa : top->names) {
      const auto mid = MV_TRY(open_level(top->dir.fd(), aa.c_str()));
      if (!mid) continue;
      for (const std::string& bb : mid->names) {
        const auto leaf = MV_TRY(open_level(mid->dir.fd(), bb.c_str()));
        if (!leaf) continue;
        for (const std::string& name : leaf->names) {
          if (!utf8::valid(name) || !name.ends_with(ns.suffix)) continue;
          std::string_view id = std::string_view(name).substr(0, name.size() - ns.suffix.size());
          if (!ids::is_hex64(id)) continue;
          struct stat st{};
          if (::fstatat(leaf->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            IoError e = IoError::last();
            if (e.os_code == ENOENT) continue;
            return sys::classify_io("stat an object", e);
          }
          if (!S_ISREG(st.st_mode) || mtime_nanos(st) < cut) continue;
          out.push_back(Suspect{std::string(id), ns_path / aa / bb / name, ns.manifest});
        }
      }
    }
  }
  return out;
}

namespace {

// Each sync thread holds one descriptor at a time. A process near its limit
// (a pull whose streams spent its headroom) syncs on as many threads as it
// has descriptors to spare, keeping a few for whatever else runs meanwhile
// (its other threads, the runtime's own probes), rather than starting
// threads that can only find the table full.
std::size_t sync_threads(std::size_t files) {
  if (files < 2) return 1;
  const std::optional<std::uint64_t> left = descriptors::spare();
  if (!left) return kSyncThreads;
  constexpr std::uint64_t kKept = 4;
  const std::uint64_t fit = *left > kKept ? *left - kKept : 1;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, kSyncThreads));
}

}  // namespace

err::Result<void> sync_files(std::span<const fs::path> paths) {
  if (paths.empty()) return {};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<err::Refusal> failure;  // guarded by failure_mutex; the first one only
  std::vector<std::size_t> starved;     // guarded by failure_mutex
  // After a failure the rest are skipped: the caller reports the first and
  // syncs nothing it was asked to vouch for. A file the threads found no
  // descriptor for is no failure yet: each thread holds one descriptor, and
  // a process near its limit (a pull that spent its headroom on streams)
  // may have fewer to spare than there are threads.
  sys::share_work(paths.size(), sync_threads(paths.size()), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed)) return;
    if (auto synced = sync_one(paths[i]); !synced) {
      std::lock_guard lock(failure_mutex);
      if (synced.error().code == err::Code::FD_HEADROOM) {
        starved.push_back(i);
        return;
      }
      failed.store(true, std::memory_order_relaxed);
      if (!failure) failure = std::move(synced).error();
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Those go one at a time, once every thread has closed its own.
  for (const std::size_t i : starved) MV_TRY(sync_one(paths[i]));
  return {};
}

// ---- Epochs -------------------------------------------------------------------

Epoch::Epoch(Key, fs::path root, std::string boot, Marker first, std::int64_t since, std::uint64_t every)
    : root_(std::move(root)), boot_(std::move(boot)), every_(every), since_(since), next_sync_(every) {
  markers_.push_back(std::move(first));
}

err::Result<std::shared_ptr<Epoch>> Epoch::begin_at(const fs::path& root, disk::FsClass fs_class,
                                                   std::optional<std::string> boot, std::uint64_t every) {
  if (fs_class != disk::FsClass::Persistent) return std::shared_ptr<Epoch>();
  if (!boot) return std::shared_ptr<Epoch>();
  const std::int64_t since = wall_nanos();
  auto marker = MV_TRY(Marker::write(root, *boot, since));
  return std::make_shared<Epoch>(Key{}, root, std::move(*boot), std::move(marker), since, every);
}

err::Result<std::shared_ptr<Epoch>> Epoch::begin_every(const store::Store& store, std::uint64_t every) {
  return begin_at(store.root(), store.fs_class(), disk::boot_id(), every);
}

std::vector<fs::path> Epoch::marker_paths() const {
  std::lock_guard lock(markers_mutex_);
  std::vector<fs::path> out;
  for (const Marker& m : markers_) out.push_back(m.path());
  return out;
}

err::Result<void> Epoch::admitted(const fs::path& path, std::uint64_t length) {
  return admit_at(path, length, wall_nanos());
}

err::Result<void> Epoch::admit_at(const fs::path& path, std::uint64_t length, std::int64_t now) {
  std::vector<fs::path> dirs = dirs_between(root_, path);
  auto needs_marker = [&] {
    return unmarked_.load(std::memory_order_acquire) ||
           now < sat_sub(since_.load(std::memory_order_acquire), kClockStepNanos);
  };
  bool noted = false;
  {
    // Tested under the pending lock: a finish marks the epoch unmarked under
    // the same lock before it takes the last files, so every path noted here
    // is either in that last batch or waits for a new marker below.
    std::lock_guard lock(pending_mutex_);
    if (!needs_marker()) {
      pending_.push_back(path);
      pending_dirs_.insert(dirs.begin(), dirs.end());
      noted = true;
    }
  }
  if (!noted) {
    std::lock_guard lock(markers_mutex_);
    if (needs_marker()) {
      auto marker = Marker::write(root_, boot_, now);
      if (!marker) {
        // Without a marker whose window covers it, this file must not stay
        // unsynced: sync it and its directories now, and note it for the
        // next finish should that fail as well.
        const fs::path one[] = {path};
        if (!sync_files(one) || !sync_files(dirs)) {
          std::lock_guard plock(pending_mutex_);
          pending_.push_back(path);
          pending_dirs_.insert(dirs.begin(), dirs.end());
        }
        return std::unexpected(std::move(marker).error());
      }
      markers_.push_back(std::move(*marker));
      since_.store(now, std::memory_order_release);
    }
    std::lock_guard plock(pending_mutex_);
    unmarked_.store(false, std::memory_order_release);
    pending_.push_back(path);
    pending_dirs_.insert(dirs.begin(), dirs.end());
  }

  std::uint64_t cur = admitted_bytes_.load(std::memory_order_relaxed);
  while (!admitted_bytes_.compare_exchange_weak(cur, sat_add(cur, length), std::memory_order_relaxed)) {
  }
  if (behind_.load(std::memory_order_acquire)) {
    bool wake = false;
    {
      // Tested again under the lock: a helper that has ended takes no
      // more, and nothing would ever empty its list.
      std::lock_guard lock(behind_mutex_);
      if (!behind_quit_) {
        behind_unsynced_ = sat_add(behind_unsynced_, length);
        behind_fresh_.push_back(path);
        wake = true;
      }
    }
    if (wake) behind_wake_.notify_one();
  }
  const std::uint64_t total = sat_add(cur, length);
  std::uint64_t mark = next_sync_.load(std::memory_order_acquire);
  if (total < mark) return {};
  if (!next_sync_.compare_exchange_strong(mark, sat_add(total, every_), std::memory_order_acq_rel)) return {};
  return sync_batch(false);
}

err::Result<void> Epoch::sync_taken(std::vector<fs::path> files, std::vector<fs::path> dirs, bool count) {
  // What a failed sync took goes back, so that no marker is retired over it.
  auto put_back = [this](std::span<const fs::path> f, std::span<const fs::path> d) {
    std::lock_guard lock(pending_mutex_);
    pending_.insert(pending_.end(), f.begin(), f.end());
    pending_dirs_.insert(d.begin(), d.end());
  };
  const auto start = std::chrono::steady_clock::now();
  if (auto synced = sync_files(files); !synced) {
    put_back(files, dirs);
    return synced;
  }
  if (auto synced = sync_files(dirs); !synced) {
    put_back({}, dirs);
    return synced;
  }
  if (!count) return {};
  const std::uint64_t nanos = stats::nanos_since(start);
  syncs_.fetch_add(1, std::memory_order_relaxed);
  add_saturating(sync_nanos_, nanos);
  stats::add(stats::SYNCS, 1);
  stats::add(stats::SYNC_NANOS, nanos);
  return {};
}

err::Result<void> Epoch::sync_batch(bool directories) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  {
    std::unique_lock lock(pending_mutex_);
    // A batch with directories promises everything noted before it: files
    // another thread's batch has taken are not synced until that batch
    // ends, and a failed one notes them again for this batch to take.
    if (directories) idle_.wait(lock, [&] { return in_flight_ == 0; });
    files.swap(pending_);
    if (directories) {
      dirs.assign(pending_dirs_.begin(), pending_dirs_.end());
      pending_dirs_.clear();
    }
    ++in_flight_;
  }
  auto synced = sync_taken(std::move(files), std::move(dirs), true);
  {
    std::lock_guard lock(pending_mutex_);
    --in_flight_;
  }
  idle_.notify_all();
  return synced;
}

void Epoch::sync_behind(std::uint64_t stretch) {
  std::lock_guard lock(behind_mutex_);
  if (behind_quit_ || behind_thread_.joinable()) return;
  behind_stretch_ = std::max<std::uint64_t>(stretch, 1);
  try {
    behind_thread_ = std::jthread([this] { run_behind(); });
    behind_.store(true);
  } catch (const std::system_error&) {
    behind_stretch_ = 0;  // the writer's own syncs do the work
  }
}

namespace {

// Starts the kernel's writeback of a whole admitted file, without waiting
// for it; advisory, so a failure leaves the work to the sync that follows.
void start_writeback(const fs::path& path) {
  const sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd.valid()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

void Epoch::run_behind() {
  std::unique_lock lock(behind_mutex_);
  // However the helper ends, it is no longer live: admissions stop noting
  // work for it and puts start their own writeback again.
  const auto end = [&] {
    behind_quit_ = true;
    behind_fresh_.clear();
    behind_.store(false, std::memory_order_release);
  };
  for (;;) {
    behind_wake_.wait(lock, [&] {
      return behind_quit_ || behind_unsynced_ >= behind_stretch_ || !behind_fresh_.empty();
    });
    if (behind_quit_) return end();
    // Each file's writeback starts as soon as it is admitted, so the disk
    // streams while the writer goes on; the batch syncs every stretch then
    // find the data written and cost little more than their flushes.
    if (!behind_fresh_.empty()) {
      std::vector<fs::path> fresh;
      fresh.swap(behind_fresh_);
      lock.unlock();
      for (const fs::path& path : fresh) start_writeback(path);
      lock.lock();
      continue;
    }
    behind_unsynced_ = 0;
    lock.unlock();
    // A refused batch noted its files again: the writer's next sync meets
    // the same failure, or gets them synced.
    const bool synced = sync_batch(true).has_value();
    lock.lock();
    if (!synced) return end();
  }
}

void Epoch::stop_behind() noexcept {
  // Taken out under the lock, so that two finishing threads never join
  // one helper; a helper that ended by itself is joined here too.
  std::jthread helper;
  {
    std::lock_guard lock(behind_mutex_);
    if (!behind_thread_.joinable()) return;
    behind_quit_ = true;
    helper = std::move(behind_thread_);
  }
  behind_wake_.notify_one();
  if (helper.joinable()) helper.join();
}

Epoch::~Epoch() { stop_behind(); }

err::Result<Durability> Epoch::finish() {
  // Nothing may be taken behind the closing batch below.
  stop_behind();
  // The bulk of the work, while admissions go on.
  MV_TRY(sync_batch(true));

  std::lock_guard lock(markers_mutex_);
  if (!markers_.empty()) {
    // From here on an admission waits for this finish and then writes a
    // marker of its own; what was noted since the bulk sync goes now, with
    // the directory entries naming it.
    std::vector<fs::path> files;
    std::vector<fs::path> dirs;
    {
      std::unique_lock plock(pending_mutex_);
      idle_.wait(plock, [&] { return in_flight_ == 0; });
      unmarked_.store(true, std::memory_order_release);
      files.swap(pending_);
      dirs.assign(pending_dirs_.begin(), pending_dirs_.end());
      pending_dirs_.clear();
    }
    const bool any = !files.empty() || !dirs.empty();
    auto closing = sync_taken(std::move(files), std::move(dirs), any);
    auto keep_markers = [this] {
      std::lock_guard plock(pending_mutex_);
      unmarked_.store(false, std::memory_order_release);
    };
    if (!closing) {
      keep_markers();
      return std::unexpected(std::move(closing).error());
    }
    auto adopted = adopt();
    if (!adopted) {
      keep_markers();
      return std::unexpected(std::move(adopted).error());
    }
    for (Marker& m : markers_) m.retire();
    markers_.clear();
    for (Dead& d : *adopted) {
      (void)sys::path_unlink(d.found.path.c_str());
      d.lock.reset();
    }
    MV_TRY(sys::fsync_dir(marker_dir(root_)));
  }

  Durability out;
  out.syncs = syncs_.load(std::memory_order_relaxed);
  out.seconds = static_cast<double>(sync_nanos_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

err::Result<std::vector<Dead>> Epoch::adopt() {
  auto all = MV_TRY(found(root_));
  std::vector<Found> peers;
  for (Found& f : all) {
    if (f.boot != boot_) continue;
    bool own = std::any_of(markers_.begin(), markers_.end(), [&](const Marker& m) { return m.path() == f.path; });
    if (!own) peers.push_back(std::move(f));
  }
  std::vector<Dead> adopted = dead(peers);
  MV_TRY(settle(root_, adopted));
  return adopted;
}

err::Result<void> settle(const fs::path& root, std::span<const Dead> markers) {
  auto cut = cutoff(markers);
  if (!cut) return {};
  // The dead epoch's admissions are in the page cache (same boot); they
  // and the entries naming them become durable before its marker goes.
  const auto start = std::chrono::steady_clock::now();
  auto found_suspects = MV_TRY(suspects(root, *cut));
  std::vector<fs::path> files;
  std::set<fs::path> dirs;
  for (const Suspect& s : found_suspects) {
    files.push_back(s.path);
    auto between = dirs_between(root, s.path);
    dirs.insert(between.begin(), between.end());
  }
  MV_TRY(sync_files(files));
  std::vector<fs::path> dir_list(dirs.begin(), dirs.end());
  MV_TRY(sync_files(dir_list));
  stats::add(stats::SYNCS, 1);
  stats::add(stats::SYNC_NANOS, stats::nanos_since(start));
  return {};
}

err::Result<std::uint64_t> reap_same_boot(const fs::path& root, std::optional<std::string> boot) {
  if (!boot) return 0;
  std::vector<Found> ours;
  for (Found& f : MV_TRY(found(root)))
    if (f.boot == *boot) ours.push_back(std::move(f));
  std::vector<Dead> gone = dead(ours);
  if (gone.empty()) return 0;
  // Only once everything they cover is synced may the markers go: a marker
  // is what makes a later recovery rescan the objects of its epoch.
  MV_TRY(settle(root, gone));
  std::uint64_t retired = 0;
  for (const Dead& d : gone) {
    if (sys::path_unlink(d.found.path.c_str()) != 0) {
      IoError e = IoError::last();
      if (e.os_code == ENOENT) continue;
      return sys::classify_io("retire an unsynced-admission marker", e);
    }
    ++retired;
  }
  MV_TRY(sys::fsync_dir(marker_dir(root)));
  return retired;
}

// ---- Background syncs ---------------------------------------------------------

BackgroundSync::BackgroundSync(std::shared_ptr<Epoch> epoch, std::uint64_t stretch)
    : epoch_(std::move(epoch)), stretch_(std::max<std::uint64_t>(stretch, 1)) {
  if (!epoch_) return;
  try {
    helper_ = std::jthread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the helper the epoch's finish syncs everything.
  }
}

BackgroundSync::~BackgroundSync() { join(); }

void BackgroundSync::admitted(std::uint64_t bytes) noexcept {
  if (!helper_.joinable()) return;
  std::lock_guard lock(mutex_);
  unsynced_ = sat_add(unsynced_, bytes);
  if (unsynced_ >= stretch_) wake_.notify_one();
}

void BackgroundSync::join() noexcept {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  helper_.join();
}

err::Result<Durability> BackgroundSync::finish() {
  join();
  if (failure_) return std::unexpected(*failure_);
  if (!epoch_) return Durability{};
  return epoch_->finish();
}

void BackgroundSync::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || unsynced_ >= stretch_; });
    if (quit_) return;
    unsynced_ = 0;
    // Counted before the batch takes the noted files: a writer that read an
    // earlier count admitted its objects before this batch takes them.
    begun_.fetch_add(1);
    lock.unlock();
    auto synced = epoch_->sync_batch(true);
    lock.lock();
    if (!synced) {
      failure_ = std::move(synced).error();
      return;
    }
    done_.fetch_add(1);
  }
}

// ---- Recovery ---------------------------------------------------------------

namespace {

// Whether the manifest file at `path` holds bytes whose SHA-256 is `id`,
// read no further than the manifest cap: a file beyond it can never be a
// manifest of this store and counts as corrupt. Absent when the file has
// vanished. `bytes` receives the number of bytes read.
err::Result<std::optional<bool>> manifest_intact(const fs::path& path, std::string_view id, std::uint64_t& bytes) {
  bytes = 0;
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return std::optional<bool>();
    return sys::classify_io("read a manifest", e);
  }
  sha256::Sha256 hash;
  std::vector<std::uint8_t> buf(store::kChunk);
  for (;;) {
    const ssize_t n = sys::read_retrying(fd.get(), std::as_writable_bytes(std::span(buf)));
    if (n < 0) return sys::classify_io("read a manifest", IoError::last());
    if (n == 0) break;
    bytes += static_cast<std::uint64_t>(n);
    if (bytes > store::kManifestCap) return std::optional<bool>(false);
    hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  return std::optional<bool>(sha256::hex(hash.finish()) == id);
}

}  // namespace

err::Result<std::optional<Recovered>> recover(const store::Store& store) {
  return recover_at(store, disk::boot_id());
}

err::Result<std::optional<Recovered>> recover_at(const store::Store& store, std::optional<std::string> boot) {
  const fs::path& root = store.root();
  auto foreign = [&](const Found& f) { return !boot || f.boot != *boot; };

  // Without a marker of another boot there is nothing to do: no lock, no
  // registration, one listing.
  {
    auto markers = MV_TRY(found(root));
    if (std::none_of(markers.begin(), markers.end(), foreign)) return std::optional<Recovered>();
  }

  auto guard = MV_TRY(catalog::WriterGuard::acquire(root));
  // One recovery per store at a time; the next opener waits here and then
  // finds the markers retired. The lock is a file of the store's private
  // lock folder: the markers' folder itself may be read, and so flock'ed,
  // by anyone.
  const sys::Fd recovery_lock =
      MV_TRY(catalog::store_lock::lock_file(root, "unsynced-recovery.lock", "lock the unsynced-admission markers"));

  auto markers = MV_TRY(found(root));
  std::vector<Found> earlier;
  for (Found& f : markers)
    if (foreign(f)) earlier.push_back(std::move(f));
  std::vector<Dead> gone = dead(earlier);
  if (gone.empty()) return std::optional<Recovered>();

  const auto start = std::chrono::steady_clock::now();
  Recovered out;
  if (auto cut = cutoff(gone)) {
    auto list = MV_TRY(suspects(root, *cut));
    for (const Suspect& s : list) {
      if (s.manifest) {
        std::uint64_t bytes = 0;
        auto intact = MV_TRY(manifest_intact(s.path, s.id, bytes));
        if (!intact) continue;  // removed since it was listed
        if (!*intact) {
          MV_TRY(store.remove_corrupt_manifest(s.id));
          ++out.removed;
        }
        out.bytes = sat_add(out.bytes, bytes);
      } else {
        struct stat st{};
        const std::uint64_t length =
            sys::path_lstat(s.path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        auto digest = store.hash_object(s.id);
        if (!digest) {
          if (digest.error().code == err::Code::OBJECT_ABSENT) continue;  // removed since it was listed
          return std::unexpected(std::move(digest).error());
        }
        if (*digest != s.id) {
          MV_TRY(store.remove_corrupt_blob(s.id));
          ++out.removed;
        }
        out.bytes = sat_add(out.bytes, length);
      }
      ++out.rehashed;
    }
  }

  for (const Dead& d : gone) {
    if (sys::path_unlink(d.found.path.c_str()) != 0)
      return sys::classify_io("retire an unsynced-admission marker", IoError::last());
    ++out.retired;
  }
  MV_TRY(sys::fsync_dir(marker_dir(root)));

  stats::add(stats::RECOVERY_REHASHED, out.rehashed);
  stats::add(stats::RECOVERY_REMOVED, out.removed);
  stats::add(stats::RECOVERY_NANOS, stats::nanos_since(start));
  return std::optional<Recovered>(out);
}

// ---- Test seam ----------------------------------------------------------------

namespace testing {

SyncObserver::SyncObserver(std::function<int(const fs::path&)> fn) {
  OBSERVER.store(new std::function<int(const fs::path&)>(std::move(fn)), std::memory_order_release);
}

SyncObserver::~SyncObserver() { delete OBSERVER.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace testing

}  // namespace morvelin_core::unsynced
