// Streaming puts: a reader into a locked, hashed temporary in `tmp`, then
// admission.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/catalog/catalog.hpp"
#include "core/catalog/admission.hpp"
#include "core/catalog/vfs.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"
#include "core/store/objects/sync_group.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

namespace {

// Written bytes handed to the kernel's writeback at a time when the
// temporary will be synced, now or in its epoch's batch, so that the sync
// finds little left to do and the disk works while the next bytes come in.
// A put into an epoch with a helper behind it starts none: the helper
// starts each file's writeback once the file is admitted, and writeback
// started on the file still being written (the block mapping it does)
// slowed that writer by a fifth to a third on ext4.
constexpr std::uint64_t kWritebackWindow = 8u << 20;
// The smallest first chunk worth hashing on the lane's thread.
constexpr std::size_t kLaneMin = 64u << 10;

std::unexpected<err::Refusal> read_failure(err::Refusal r) { return std::unexpected(read_source_refusal(std::move(r))); }

// Chunk buffers of one put: the lane may be hashing all but one of them
// while the caller fills the last, so that a moment's delay on either side
// does not stall the other.
constexpr int kBuffers = 4;

// Hashes chunks, in the order given, on a thread of its own while the
// caller writes them and reads the next ones, so that a large put costs the
// slower of hashing and copying rather than their sum. Falls back to
// hashing on the caller's thread when no thread can be started.
class HashLane {
 public:
  HashLane() = default;
  // Hashes into a state the caller keeps (and reads once `drain` returns).
  explicit HashLane(sha256::Sha256& into) noexcept : h_(&into) {}
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;
  ~HashLane() { stop(); }

  // Queues `chunk` (at most kBuffers - 1 others may be queued), which must
  // stay untouched until the lane is past it (`wait_behind`).
  void submit(std::span<const std::byte> chunk) {
    if (!started_ && !start()) {
      h_->update(chunk);
      return;
    }
    std::lock_guard lock(mu_);
    jobs_[submitted_ % kBuffers] = chunk;
    ++submitted_;
    cv_.notify_all();
  }
  // Until at most `behind` queued chunks are still to be hashed.
  void wait_behind(std::uint64_t behind) {
    if (!started_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return submitted_ - done_ <= behind; });
  }
  void wait() { wait_behind(0); }
  // Hashes on the caller's thread (the lane must be idle).
  void update_here(std::span<const std::byte> chunk) { h_->update(chunk); }
  // Every submitted chunk is in the state and the thread is gone.
  void drain() {
    wait();
    stop();
  }
  sha256::Digest finish() {
    drain();
    return h_->finish();
  }

 private:
  bool start() {
    try {
      thread_ = std::jthread([this] { run(); });
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
    return started_;
  }
  void stop() {
    if (!started_) return;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    thread_.join();
    started_ = false;
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ < submitted_ || quit_; });
      if (quit_) return;
      const auto chunk = jobs_[done_ % kBuffers];
      lock.unlock();
      h_->update(chunk);  // the state is the lane's alone while chunks are queued
      lock.lock();
      ++done_;
      cv_.notify_all();
    }
  }

  sha256::Sha256 own_;
  sha256::Sha256* h_ = &own_;
  bool started_ = false;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> jobs_[kBuffers];  // guarded by mu_
  std::uint64_t submitted_ = 0;               // guarded by mu_
  std::uint64_t done_ = 0;                    // guarded by mu_
  bool quit_ = false;                         // guarded by mu_
};

// The lanes of one put: the object's own digest and, when the caller
// carries one, the running digest of a longer stream the object is a piece
// of. Each has its thread, so the second digest costs neither a copy nor
// time on the writer's thread; a buffer is reused once both are past it.
class Lanes {
 public:
  explicit Lanes(sha256::Sha256* running) {
    if (running != nullptr) running_.emplace(*running);
  }
  void submit(std::span<const std::byte> chunk) {
    own_.submit(chunk);
    if (running_) running_->submit(chunk);
  }
  void wait_behind(std::uint64_t behind) {
    own_.wait_behind(behind);
    if (running_) running_->wait_behind(behind);
  }
  void wait() { wait_behind(0); }
  void update_here(std::span<const std::byte> chunk) {
    own_.update_here(chunk);
    if (running_) running_->update_here(chunk);
  }
  sha256::Digest finish() {
    if (running_) running_->drain();
    return own_.finish();
  }

 private:
  HashLane own_;
  std::optional<HashLane> running_;
};

// The chunk buffers of a put. A thread keeps its buffers from one put to
// the next: fresh ones per object would fault in, and later hand back,
// their pages for every object of a many-object write. A put nested in
// another on the same thread (a reader that itself puts) gets buffers of
// its own.
class ChunkBuffers {
 public:
  ChunkBuffers() {
    if (!kept_.busy) {
      kept_.busy = true;
      set_ = kept_.bufs;
      borrowed_ = true;
    } else {
      set_ = own_;
    }
  }
  ChunkBuffers(const ChunkBuffers&) = delete;
  ChunkBuffers& operator=(const ChunkBuffers&) = delete;
  ~ChunkBuffers() {
    if (borrowed_) kept_.busy = false;
  }
  // Buffer i (below kBuffers), allocated on first use.
  std::byte* get(int i) {
    if (!set_[i]) set_[i].reset(new std::byte[kChunk]);
    return set_[i].get();
  }

 private:
  struct Kept {
    std::unique_ptr<std::byte[]> bufs[kBuffers];
    bool busy = false;
  };
  static thread_local Kept kept_;
  std::unique_ptr<std::byte[]> own_[kBuffers];
  std::unique_ptr<std::byte[]>* set_ = nullptr;
  bool borrowed_ = false;
};

thread_local ChunkBuffers::Kept ChunkBuffers::kept_;

}  // namespace

// ---- Readers ---------------------------------------------------------------------

err::Refusal io_refusal(const IoError& error) {
  err::Refusal r = sys::classify_io("", error).error();
  r.detail = error.text();
  return r;
}

namespace {

// The step a put names its reader by; a file's put names the file instead.
constexpr std::string_view kReadSource = "read source: ";

}  // namespace

err::Refusal read_source_refusal(err::Refusal r) {
  Code code = r.code;
  if (code != Code::PERMISSION_DENIED && code != Code::CAPACITY_EXHAUSTED && code != Code::FD_HEADROOM)
    code = Code::IO_FAILED;
  return err::Refusal{code, fmt::format("{}{}", kReadSource, r.detail)};
}

err::Result<std::size_t> FdReader::read(std::span<std::byte> buf) {
  const ssize_t n = sys::read_retrying(fd_, buf);
  if (n < 0) return std::unexpected(io_refusal(IoError::last()));
  return static_cast<std::size_t>(n);
}

err::Result<std::size_t> BytesReader::read(std::span<std::byte> buf) {
  const std::size_t n = std::min(buf.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buf.begin());
  rest_ = rest_.subspan(n);
  return n;
}

// ---- Streaming ---------------------------------------------------------------------

err::Result<Verified> Store::stream_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                                           const Fault& fault, std::string_view prefix,
                                           const SyncGroup* group, sha256::Sha256* running,
                                           bool write_back) const {
  const SyncAction sync = sync_action();
  const bool writeback =
      sync == SyncAction::Sync ||
      (sync == SyncAction::Defer && (write_back || !(epoch_ != nullptr && epoch_->syncs_behind())));
  std::uint64_t count = 0;
  // The temporary exists, locked, before the source is read: a source that
  // has nothing to give yet (a pipe, a slow peer) finds the put already
  // standing at "open", where the reaper can tell it from a dead one.
  steps::Temp temp = MV_TRY(steps::create_temp(root_ / "tmp", prefix));
  fault.hit(point::kOpen);
  const auto fail = [&](std::unexpected<err::Refusal> r) {
    if (progress_) progress_->discarded(count);
    return cleanup(temp.path, std::move(r));
  };

  // A ring of buffers: chunks being hashed and written while the next one
  // is read into a free buffer.
  ChunkBuffers bufs;
  Lanes lane(running);
  std::uint64_t flushed = 0;
  int cur = 0;
  // A reader that answers more than it was given room for is broken; its
  // count is never trusted past the buffer.
  const auto overran = [&] {
    return fail(read_failure(err::Refusal{Code::IO_FAILED, "the reader returned more bytes than asked for"}));
  };
  // With an expected length the reader is asked for at most one byte past
  // it: an endless source (/dev/zero, a generator that never stops) is then
  // refused as soon as it overshoots instead of filling the disk.
  const auto room = [&]() -> std::size_t {
    if (!expected || expected->length == UINT64_MAX) return kChunk;
    const std::uint64_t left = expected->length + 1 - count;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
  };
  // A leader of small puts does not wait for this one's sync while its
  // bytes are still being copied.
  if (group != nullptr && expected && expected->length >= kGatherBelow) group->large();
  std::size_t ask = room();
  auto got = reader.read({bufs.get(cur), ask});
  if (!got) return fail(read_failure(std::move(got).error()));
  if (*got > ask) return overran();
  std::size_t n = *got;
  // A small object is hashed in place: a thread of its own would cost more
  // than it saves.
  if (n >= kLaneMin) lane.submit({bufs.get(cur), n});
  else lane.update_here({bufs.get(cur), n});

  // Each chunk is judged before it is written: the owner's writes leave the
  // room that collection needs (and the catalog's log, under other users'
  // readers), and a put refused for it takes its bytes so far with it.
  const fs::path catalog_file = root_ / catalog::kCatalogFile;
  bool first = true;
  while (n > 0) {
    const std::span<const std::byte> chunk(bufs.get(cur), n);
    if (!first) lane.submit(chunk);
    if (auto room = catalog::vfs::room_for(catalog_file, n, "write temp"); !room) {
      lane.wait();
      return fail(std::unexpected(std::move(room).error()));
    }
    if (!sys::write_all(temp.fd.get(), chunk)) {
      IoError e = IoError::last();
      lane.wait();
      return fail(sys::classify_io("write temp", e));
    }
    count += n;
    moved(n);
    if (group != nullptr && count >= kGatherBelow) group->large();
    if (expected && count > expected->length) {
      lane.wait();
      return fail(err::refusef(Code::LENGTH_MISMATCH, "expected {} bytes, streamed {}", expected->length, count));
    }
    if (writeback && count - flushed >= kWritebackWindow) {
      // Start the writeback now; the sync at the end then waits for less.
      (void)::sync_file_range(temp.fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(count - flushed),
                              SYNC_FILE_RANGE_WRITE);
      flushed = count;
    }
    if (first) {
      fault.hit(point::kPartial);
      first = false;
    }
    const int next = (cur + 1) % kBuffers;
    lane.wait_behind(kBuffers - 1);  // the chunk last read into `next` is hashed
    ask = room();
    got = reader.read({bufs.get(next), ask});
    if (!got) {
      lane.wait();
      return fail(read_failure(std::move(got).error()));
    }
    if (*got > ask) {
      lane.wait();
      return overran();
    }
    n = *got;
    cur = next;
  }
  fault.hit(point::kWritten);
  // The tail, too: its writeback (and the filesystem's block allocation)
  // is then under way before the sync, which may come later in an epoch's
  // batch.
  if (writeback && count > flushed)
    (void)::sync_file_range(temp.fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(count - flushed),
                            SYNC_FILE_RANGE_WRITE);

  if (sync == SyncAction::Sync) {
    if (group != nullptr && group->crowded()) {
      if (auto synced = group->durable(count); !synced) return fail(std::unexpected(std::move(synced).error()));
    } else if (sys::sync_file(temp.fd.get(), temp.path) != 0) {
      return fail(sys::classify_io("fsync temp", IoError::last()));
    }
  }
  fault.hit(point::kFsync);

  const std::string digest = sha256::hex(lane.finish());
  if (expected) {
    if (expected->length != count)
      return fail(err::refusef(Code::LENGTH_MISMATCH, "expected {} bytes, streamed {}", expected->length, count));
    if (expected->sha256 != digest)
      return fail(err::refusef(Code::OBJECT_ID_MISMATCH, "expected sha256:{}, streamed sha256:{}", expected->sha256,
                               digest));
  }
  return Verified{std::move(temp.path), std::move(temp.fd), digest, count, std::move(temp.dir)};
}

err::Result<Put> Store::put_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                                   const Fault& fault, std::optional<std::string_view> hold,
                                   sha256::Sha256* running, bool write_back) const {
  // Registered once for the whole put, streaming and admission alike, and
  // shared with the puts running beside it.
  auto guard = MV_TRY(steps::shared_writer(root_));
  // Announced before the streaming, so the catalog connection of the
  // batches recording the puts beside this one stays open for its own.
  const catalog::AdmissionStay stay(root_ / catalog::kCatalogFile);
  // Puts of this process running at the same time share their syncs; a
  // filesystem that leaves them out, or a network one (whose syncfs need
  // not reach the server), keeps each put's own.
  std::optional<SyncGroup> group;
  if (sync_action() == SyncAction::Sync && fs_class() == disk::FsClass::Persistent)
    group.emplace(MV_TRY(SyncGroup::join(root_)));
  const SyncGroup* shared = group ? &*group : nullptr;
  Verified verified = MV_TRY(stream_erased(reader, expected, fault, "put-", shared, running, write_back));
  return admit_guarded(std::move(verified), fault, hold, *guard, shared);
}

err::Result<Put> Store::put_file(const fs::path& path, const std::optional<ids::ObjectRef>& expected,
                                 const Fault& fault) const {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOCTTY);
  if (!fd.valid()) {
    IoError e = IoError::last();
    return sys::classify_io(fmt::format("open {}", sys::show(path)), e);
  }
  FdReader reader(fd.get());
  auto put = put_stream(reader, expected, fault);
  if (!put && put.error().detail.starts_with(kReadSource))
    put.error().detail.replace(0, kReadSource.size(), fmt::format("read {}: ", sys::show(path)));
  return put;
}

}  // namespace morvelin_core::store
