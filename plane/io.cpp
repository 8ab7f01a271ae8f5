/*
 * Fills memory with the bytes of layout items and runs such work on a pool of threads. A read
 * copies inline bytes, or looks up the object's descriptors, opening and keeping them on first
 * use, and then chooses between an O_DIRECT loop and a buffered read through the lease. The lease
 * lock is held shared for the whole of an object read, so taking the lease out waits for reads in
 * progress. The pool serves two queues under one mutex and runs its jobs outside it. A batch
 * counts finished items down and hands the outcome to its completion.
 */
#include "plane/io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morvelin_plane::io {

namespace {

constexpr std::uint64_t kPage = layout::kPage;
// Given as a number so that the build does not depend on system headers that define this call.
constexpr long kCachestat = 451;

// The kernel's cachestat argument and result records.
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
// The kernel fills the whole record, so the fields must keep this order and width even though only
// nr_cache is read here.
struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

}  // namespace

Cached cached(int fd, std::uint64_t offset, std::uint64_t length) {
  CachestatRange range{offset, length};
  Cachestat stat{};
  if (::syscall(kCachestat, fd, &range, &stat, 0) != 0) return Cached::undecided;
  // Counts the pages the range touches, partial ones included: with 4096-byte pages, offset 4000
  // and length 200 give 8295 / 4096 - 0 = 2.
  const std::uint64_t pages = (offset + length + kPage - 1) / kPage - offset / kPage;
  return stat.nr_cache >= pages ? Cached::yes : Cached::no;
}

int open_direct(int fd) noexcept {
  // Opening through /proc yields a separate open file description. A dup would share its status
  // flags, so O_DIRECT would then also apply to the descriptor used for buffered reads.
  const std::string path = fmt::format("/proc/self/fd/{}", fd);
  return ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
}

// ---- Source ------------------------------------------------------------------

std::shared_ptr<Source> Source::create(store::Store store, std::shared_ptr<const meta::Meta> meta,
                                       read::ReadLease lease, bool direct_io, const void* plane,
                                       DirectOpener opener, DirectPread pread) {
  return std::shared_ptr<Source>(
      new Source(std::move(store), std::move(meta), std::move(lease), direct_io, plane, opener, pread));
}

Source::Source(store::Store store, std::shared_ptr<const meta::Meta> meta, read::ReadLease lease, bool direct_io,
               const void* plane, DirectOpener opener, DirectPread pread)
    : store_(std::move(store)),
      meta_(std::move(meta)),
      plane_(plane),
      direct_io_(direct_io),
      opener_(opener),
      pread_(pread) {
  lease_.emplace(std::move(lease));
}

Source::~Source() {
  {
    std::lock_guard l(fds_mu_);
    fds_.clear();
  }
  // The lease is moved out under the exclusive lock but released after it, so the lock is not held
  // while the release runs.
  std::optional<read::ReadLease> taken;
  {
    std::unique_lock l(lease_mu_);
    if (lease_) {
      taken.emplace(std::move(*lease_));
      lease_.reset();
    }
  }
  if (!taken) return;
  if (auto r = std::move(*taken).release(); !r) {
    const std::string line = fmt::format("morvelin-plane: read lease release failed: {}\n",
                                         Error::source(r.error()).display());
    (void)!::write(2, line.data(), line.size());
  }
}

// The map's mutex is not held while the object is opened, so a slow open does not stall reads of
// other objects. Two threads that miss together both open it; the later one replaces the entry,
// and the earlier set stays open until its reader drops it.
Result<std::shared_ptr<Fds>> Source::fds_for(const ids::ObjectRef& object, IoTally& tally) const {
  {
    std::lock_guard l(fds_mu_);
    if (auto it = fds_.find(object.sha256); it != fds_.end()) return it->second;
  }
  // The readers serve the sources of every store: each object is opened
  // inside its store, as its owner may open it (root in another user's
  // store takes that user's ids there and follows no link beneath the
  // root), so a link the owner planted leads neither this read nor the
  // removal of a corrupt copy out of the store. The descriptor reads on
  // once the entry is left.
  auto verified = [&]() -> morvelin_core::err::Result<morvelin_core::store::VerifiedFile> {
    const auto entered = MV_TRY(morvelin_core::store::enter_store(store_.root()));
    return store_.open_verified(object.sha256);
  }();
  if (!verified) return fail(Error::source(std::move(verified).error()));
  if (verified->length != object.length)
    return invalid(fmt::format("{}: verified descriptor has {} bytes, the plan says {}", object.sha256,
                               verified->length, object.length));
  auto fds = std::make_shared<Fds>();
  fds->fd = std::move(*verified).into_file();
  if (direct_io_) {
    // A refused O_DIRECT open is only counted: the invalid descriptor is kept, and reads of this
    // object take the buffered path.
    fds->direct = morvelin_core::sys::Fd(opener_(fds->fd.get()));
    if (!fds->direct.valid()) tally.direct_refused.fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard l(fds_mu_);
  fds_[object.sha256] = fds;
  return fds;
}

Result<void> Source::read_item(const layout::Item& item, std::byte* dst, bool buffered_only, IoTally& tally) const {
  if (const auto* bytes = std::get_if<layout::InlineBytes>(&item.source)) {
    if ((*bytes)->size() != item.length)
      return invalid(fmt::format("inline item holds {} bytes, the layout says {}", (*bytes)->size(), item.length));
    std::memcpy(dst, (*bytes)->data(), item.length);
    tally.inline_bytes.fetch_add(item.length, std::memory_order_relaxed);
    return {};
  }
  const auto& range = std::get<read::ObjectRange>(item.source);
  std::shared_lock hold(lease_mu_);
  if (!lease_) return fail(Error{Error::Closed{}});
  // Checked before any descriptor is fetched, because the direct path reads the file without going
  // through the lease.
  if (auto c = lease_->covers(range.object); !c) return fail(Error::source(std::move(c).error()));
  const auto fds = MVP_TRY(fds_for(range.object, tally));

  const std::uint64_t off = range.offset;
  const std::uint64_t end = off + item.length;  // within the object: the lease's read checks bounds too
  // The address and the file offset must agree modulo the page size, so that stepping back to the
  // page start aligns both, as O_DIRECT requires. The unsigned subtraction may wrap harmlessly,
  // since the page size divides the integer range.
  const auto dst_addr = reinterpret_cast<std::uintptr_t>(dst);
  // The direct read starts at the page boundary before `off`, writing the
  // object's bytes ahead of `dst`; that is sound only where those bytes are
  // this very object's, placed there by the layout (head_room). Otherwise
  // the head would land on another item and corrupt it.
  const bool direct = !buffered_only && fds->direct.valid() && end >= off && (dst_addr - off) % kPage == 0 &&
                      (end % kPage == 0 || item.last) && off % kPage <= item.head_room &&
                      cached(fds->fd.get(), off, item.length) != Cached::yes;
  // An undecided cache state still allows a direct read; only a range known to be fully cached is
  // turned away here.
  if (!direct) {
    if (auto r = read::read_into(*lease_, range, std::span<std::byte>(dst, item.length)); !r)
      return fail(Error::source(std::move(r).error()));
    (buffered_only ? tally.buffered_bytes : tally.cached_bytes).fetch_add(item.length, std::memory_order_relaxed);
    return {};
  }
  // Widens the range to whole pages. With offset 5000 and length 3000, start is 4096 and stop
  // 8192, so base lies 904 bytes before dst and up to 192 bytes may be written after the item.
  const std::uint64_t start = off / kPage * kPage;
  const std::uint64_t stop = (end + kPage - 1) / kPage * kPage;
  std::byte* base = dst - (off - start);
  std::uint64_t pos = start;
  // The goal is end, not stop: the file may finish inside its last page, and then no read can ever
  // reach stop.
  while (pos < end) {
    const ssize_t n = pread_(fds->direct.get(), base + (pos - start), stop - pos, static_cast<off_t>(pos));
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      return fail(Error::io(fmt::format("O_DIRECT pread {}", range.object.sha256), e));
    }
    const std::uint64_t reached = pos + static_cast<std::uint64_t>(n);
    if (reached >= end) break;
    // A short read may end inside a page; O_DIRECT continues only from a
    // page boundary, so the partial page is read again.
    const std::uint64_t resume = reached / kPage * kPage;
    // Each round must gain at least one whole page. From 4096, a read of 5000 bytes reaches 9096
    // and resumes at 8192; a read of 100 bytes, or of none at end of file, would resume at 4096
    // again and loop forever, so it fails.
    if (resume <= pos)
      return fail(Error{Error::Io{fmt::format("{}: O_DIRECT read ended at {}", range.object.sha256, reached)}});
    pos = resume;
  }
  tally.direct_bytes.fetch_add(item.length, std::memory_order_relaxed);
  return {};
}

// ---- Readers -----------------------------------------------------------------

Result<std::shared_ptr<Readers>> Readers::create(std::size_t n) {
  std::shared_ptr<Readers> readers(new Readers());
  const std::size_t count = n == 0 ? 1 : n;
  std::lock_guard l(readers->threads_mu_);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      // Threads hold a plain pointer, since a shared one would keep the pool alive and its
      // destructor from running. The last reference must therefore not be dropped inside a job,
      // where the thread would have to join itself.
      Readers* self = readers.get();
      readers->threads_.emplace_back([self, i] {
        const std::string name = fmt::format("qor-plane-read-{}", i);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        self->run();
      });
    } catch (const std::system_error& e) {
      const int code = e.code().value();
      {
        std::lock_guard q(readers->mu_);
        readers->stop_ = true;
      }
      readers->cv_.notify_all();
      for (auto& t : readers->threads_) t.join();
      // Leaves nothing joinable for the destructor, which runs when the pool is dropped on return.
      readers->threads_.clear();
      return fail(Error::io("spawn reader", code));
    }
  }
  return readers;
}

Readers::~Readers() { shutdown(); }

// The stop flag is looked at only when both queues are empty, which is what makes them drain.
void Readers::run() {
  std::unique_lock l(mu_);
  for (;;) {
    Job job;
    if (!urgent_.empty()) {
      job = std::move(urgent_.front());
      urgent_.pop_front();
    } else if (!background_.empty()) {
      job = std::move(background_.front());
      background_.pop_front();
    } else if (stop_) {
      return;
    } else {
      // Waking proves nothing by itself, so the loop tests the queues and the flag again.
      cv_.wait(l);
      continue;
    }
    // Unlocked so that other threads can take jobs meanwhile and the job itself may call submit.
    l.unlock();
    job();
    l.lock();
  }
}

void Readers::submit(bool urgent, Job job) {
  {
    std::lock_guard l(mu_);
    // Tested under the same mutex as the push, so a job accepted here is seen by a thread before
    // it can exit.
    if (!stop_) {
      (urgent ? urgent_ : background_).push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  job();
}

void Readers::shutdown() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Swapping the list out gives each thread to exactly one caller to join, and the joins run
  // without the mutex that threads() needs. Afterwards threads() returns 0.
  std::vector<std::thread> threads;
  {
    std::lock_guard l(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::size_t Readers::threads() const {
  std::lock_guard l(threads_mu_);
  return threads_.size();
}

// ---- Batch -------------------------------------------------------------------

std::shared_ptr<Batch> Batch::create(std::size_t count, Done done) {
  std::shared_ptr<Batch> b(new Batch(count, std::move(done)));
  if (count == 0) b->fire();
  return b;
}

// Must be called once for each counted item. The error is stored before the count drops, so
// whichever call brings it to zero finds every failure already recorded.
void Batch::finish(Result<void> result) {
  if (!result) {
    std::lock_guard l(mu_);
    if (!error_) error_ = std::move(result).error();
  }
  if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) fire();
}

// The completion is taken out and run without the mutex, so it may use the batch freely, and what
// it captured is freed on return even if the batch lives on.
void Batch::fire() {
  std::optional<Done> done;
  Result<void> outcome;
  {
    std::lock_guard l(mu_);
    done.swap(done_);
    if (error_) outcome = fail(*error_);
  }
  if (done && *done) (*done)(std::move(outcome));
}

}  // namespace morvelin_plane::io
