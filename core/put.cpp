// Streaming puts: a reader into a locked, hashed temporary in `tmp`, then
// admission.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/catalog.hpp"
#include "core/sha256.hpp"
#include "core/store.hpp"
#include "core/store_steps.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;
using steps::show;

namespace {

// Written bytes handed to the kernel's writeback at a time when the
// temporary will be synced, so that the final sync finds little left to do.
constexpr std::uint64_t kWritebackWindow = 8u << 20;

std::unexpected<err::Refusal> read_failure(err::Refusal r) {
  Code code = r.code;
  if (code != Code::PERMISSION_DENIED && code != Code::CAPACITY_EXHAUSTED && code != Code::FD_HEADROOM)
    code = Code::IO_FAILED;
  return err::refusef(code, "read source: {}", r.detail);
}

// Hashes chunks on a thread of its own while the caller writes them and
// reads the next, so that a large put costs the slower of hashing and
// copying rather than their sum. Falls back to hashing on the caller's
// thread when no thread can be started.
class HashLane {
 public:
  HashLane() = default;
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;
  ~HashLane() { stop(); }

  // Starts hashing `chunk`, which must stay untouched until `wait` returns.
  void submit(std::span<const std::byte> chunk) {
    if (!started_ && !start()) {
      h_.update(chunk);
      return;
    }
    std::lock_guard lock(mu_);
    job_ = chunk;
    busy_ = true;
    cv_.notify_all();
  }
  // Until the submitted chunk is hashed.
  void wait() {
    if (!started_) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }
  // Hashes on the caller's thread (the lane must be idle).
  void update_here(std::span<const std::byte> chunk) { h_.update(chunk); }
  sha256::Digest finish() {
    stop();
    return h_.finish();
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
      cv_.wait(lock, [&] { return busy_ || quit_; });
      if (busy_) {
        auto chunk = job_;
        lock.unlock();
        h_.update(chunk);  // the state is the lane's alone while busy
        lock.lock();
        busy_ = false;
        cv_.notify_all();
        continue;
      }
      return;
    }
  }

  sha256::Sha256 h_;
  bool started_ = false;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> job_;  // guarded by mu_
  bool busy_ = false;               // guarded by mu_
  bool quit_ = false;               // guarded by mu_
};

}  // namespace

// ---- Readers ---------------------------------------------------------------------

err::Refusal io_refusal(const IoError& error) {
  err::Refusal r = classify_io("", error).error();
  r.detail = error.text();
  return r;
}

err::Result<std::size_t> FdReader::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(io_refusal(IoError::last()));
  }
}

err::Result<std::size_t> BytesReader::read(std::span<std::byte> buf) {
  const std::size_t n = std::min(buf.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buf.begin());
  rest_ = rest_.subspan(n);
  return n;
}

// ---- Streaming ---------------------------------------------------------------------

err::Result<Verified> Store::stream_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                                           const Fault& fault, std::string_view prefix) const {
  steps::Temp temp = MV_TRY(steps::create_temp(root_ / "tmp", prefix));
  fault.hit(point::kOpen);

  const SyncAction sync = sync_action();
  std::uint64_t count = 0;
  const auto fail = [&](std::unexpected<err::Refusal> r) {
    if (progress_) progress_->discarded(count);
    return cleanup(temp.path, std::move(r));
  };

  // Two buffers: one being hashed and written while the next chunk is read
  // into the other.
  std::unique_ptr<std::byte[]> bufs[2] = {std::unique_ptr<std::byte[]>(new std::byte[kChunk]), nullptr};
  HashLane lane;
  std::uint64_t flushed = 0;
  int cur = 0;
  // A reader that answers more than it was given room for is broken; its
  // count is never trusted past the buffer.
  const auto overran = [&] {
    return fail(read_failure(err::Refusal{Code::IO_FAILED, "the reader returned more bytes than asked for"}));
  };
  auto got = reader.read({bufs[cur].get(), kChunk});
  if (!got) return fail(read_failure(std::move(got).error()));
  if (*got > kChunk) return overran();
  std::size_t n = *got;
  bool first = true;
  while (n > 0) {
    const std::span<const std::byte> chunk(bufs[cur].get(), n);
    const bool overlap = !first;  // a one-chunk object is hashed in place
    if (overlap) lane.submit(chunk);
    else lane.update_here(chunk);
    if (!steps::write_all(temp.fd.get(), chunk)) {
      IoError e = IoError::last();
      lane.wait();
      return fail(classify_io("write temp", e));
    }
    count += n;
    moved(n);
    if (sync == SyncAction::Sync && count - flushed >= kWritebackWindow) {
      // Start the writeback now; the sync at the end then waits for less.
      (void)::sync_file_range(temp.fd.get(), static_cast<off_t>(flushed), static_cast<off_t>(count - flushed),
                              SYNC_FILE_RANGE_WRITE);
      flushed = count;
    }
    if (first) {
      fault.hit(point::kPartial);
      first = false;
    }
    const int next = 1 - cur;
    if (!bufs[next]) bufs[next].reset(new std::byte[kChunk]);
    got = reader.read({bufs[next].get(), kChunk});
    lane.wait();
    if (!got) return fail(read_failure(std::move(got).error()));
    if (*got > kChunk) return overran();
    n = *got;
    cur = next;
  }
  fault.hit(point::kWritten);

  if (sync == SyncAction::Sync && steps::sync_fd(temp.fd.get(), temp.path) != 0)
    return fail(classify_io("fsync temp", IoError::last()));
  fault.hit(point::kFsync);

  const std::string digest = sha256::hex(lane.finish());
  if (expected) {
    if (expected->length != count)
      return fail(err::refusef(Code::LENGTH_MISMATCH, "expected {} bytes, streamed {}", expected->length, count));
    if (expected->sha256 != digest)
      return fail(err::refusef(Code::OBJECT_ID_MISMATCH, "expected sha256:{}, streamed sha256:{}", expected->sha256,
                               digest));
  }
  return Verified{std::move(temp.path), std::move(temp.fd), digest, count};
}

err::Result<Put> Store::put_erased(ReaderRef reader, const std::optional<ids::ObjectRef>& expected,
                                   const Fault& fault, std::optional<std::string_view> hold) const {
  auto guard = MV_TRY(catalog::WriterGuard::acquire(root_));
  Verified verified = MV_TRY(stream_erased(reader, expected, fault, "put-"));
  return admit_verified(std::move(verified), fault, hold);
}

err::Result<Put> Store::put_file(const fs::path& path, const std::optional<ids::ObjectRef>& expected,
                                 const Fault& fault) const {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    IoError e = IoError::last();
    return classify_io(fmt::format("open {}", show(path)), e);
  }
  FdReader reader(fd.get());
  return put_stream(reader, expected, fault);
}

}  // namespace morvelin_core::store
