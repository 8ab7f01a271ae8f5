#include "plane/mover.hpp"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace morvelin_plane::device {

// The job queue, shared by the handle (sending) and the thread (receiving).
struct Mover::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<CopyJob> jobs;  // guarded by mu
  bool closed = false;       // guarded by mu

  void close() {
    std::lock_guard l(mu);
    closed = true;
    cv.notify_all();
  }
  // The next job, or none once the queue is closed and empty.
  std::optional<CopyJob> next() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return closed || !jobs.empty(); });
    if (jobs.empty()) return std::nullopt;
    CopyJob job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
};

struct Mover::Handle {
  std::mutex send_mu;
  std::shared_ptr<Queue> queue;  // guarded by send_mu; absent once stopped
  std::mutex join_mu;
  std::thread thread;  // guarded by join_mu; not joinable once joined

  // Closes the queue (the thread finishes what it holds), then joins the
  // thread or lets it end on its own.
  void end(bool join) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard l(send_mu);
      q = std::move(queue);
    }
    if (q) q->close();
    std::lock_guard l(join_mu);
    if (!thread.joinable()) return;
    if (join) thread.join();
    else thread.detach();
  }
};

namespace {

// The start-up outcome the new thread reports once.
struct StartReport {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;  // guarded by mu
  bool ended = false;                  // guarded by mu: the thread ended without a report

  void put(Result<void> r) {
    std::lock_guard l(mu);
    result = std::move(r);
    cv.notify_all();
  }
};

// The completion slot of one staged piece.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;  // guarded by mu

  Result<void> wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return result.has_value(); });
    return *result;
  }
};

// One staging buffer and the copy still reading out of it.
struct Bounce {
  void* ptr = nullptr;
  std::shared_ptr<Ev> last_copy;
};

// Whether a direct read of `item`, placed `place` bytes into a staging
// buffer of `size` bytes, stays inside that buffer: such a read starts at
// the page boundary before the item's object offset and may run on to the
// page boundary after its object end. A read that would leave the buffer
// goes through the page cache; which direct reads are safe for the other
// items' bytes the reader decides itself (the layout's head room and part
// ends).
bool stays_inside(const layout::Item& item, std::uint64_t place, std::uint64_t size) {
  const auto* range = std::get_if<layout::read::ObjectRange>(&item.source);
  if (!range) return true;  // inline bytes are copied exactly
  const std::uint64_t head = range->offset % layout::kPage;
  const std::uint64_t tail = (layout::kPage - (range->offset + item.length) % layout::kPage) % layout::kPage;
  return place >= head && place + item.length + tail <= size;
}

struct InFlight {
  std::uint64_t start;
  std::size_t slot;
  std::shared_ptr<Waiter> waiter;
};

class Thread {
 public:
  Thread(MoverCtx ctx, const cuda::Driver* d) : ctx_(std::move(ctx)), d_(d) {}

  Result<void> start_up() {
    MVP_TRY(cuda::check("cuCtxSetCurrent", d_->ctx_set_current(ctx_.ctx)));
    MVP_TRY(cuda::check("cuStreamCreate", d_->stream_create(&stream_, api::kStreamNonBlocking)));
    for (std::size_t i = 0; i < ctx_.staging_buffers; ++i) {
      void* p = nullptr;
      if (auto r = cuda::check("cuMemHostAlloc", d_->mem_host_alloc(&p, ctx_.staging_bytes, api::kHostPortable)); !r) {
        shut_down();
        return r;
      }
      buffers_.push_back(Bounce{p, nullptr});
    }
    return {};
  }

  void shut_down() {
    if (stream_) {
      (void)d_->stream_synchronize(stream_);
      (void)d_->stream_destroy(stream_);
      stream_ = nullptr;
    }
    for (Bounce& b : buffers_) {
      (void)d_->mem_free_host(b.ptr);
      b.last_copy.reset();
    }
    buffers_.clear();
  }

  void run(CopyJob job) {
    auto settled = settle();
    job.on_done(settled ? carry_out(job) : fail(std::move(settled).error()));
  }

 private:
  Result<void> wait_for(const std::vector<std::shared_ptr<Ev>>& waits) {
    for (const auto& e : waits)
      MVP_TRY(cuda::check("cuStreamWaitEvent", d_->stream_wait_event(stream_, e->handle(), 0)));
    return {};
  }

  // A stream that a failed job left with work it could not wait for is
  // drained before anything else uses it or its staging buffers: until
  // then a queued copy may still read a buffer or write device bytes.
  Result<void> settle() {
    if (!unsettled_) return {};
    MVP_TRY(cuda::check("cuStreamSynchronize", d_->stream_synchronize(stream_)));
    unsettled_ = false;
    for (Bounce& b : buffers_) b.last_copy.reset();
    return {};
  }

  // After a failure: the job's work already on the stream must be done
  // before the failure is reported. `end` is recorded and waited for, or
  // else the whole stream; when neither can be had the stream stays
  // unsettled for the next job, and the wait's error is reported.
  Error drain(const Ev& end, Error failure) {
    auto r = end.record(stream_);
    if (r) r = end.sync();
    if (r) return failure;
    if (d_->stream_synchronize(stream_) == api::kSuccess) return failure;
    unsettled_ = true;
    return std::move(r).error();
  }

  Result<Copied> carry_out(const CopyJob& job) {
    auto start = MVP_TRY(ctx_.events->get(true));
    auto end = MVP_TRY(ctx_.events->get(true));
    if (const auto* pinned = std::get_if<PinnedSrc>(&job.src)) {
      auto issued = [&]() -> Result<void> {
        MVP_TRY(wait_for(job.waits));
        MVP_TRY(start->record(stream_));
        MVP_TRY(cuda::check("cuMemcpyHtoDAsync", d_->memcpy_htod_async(job.dst, pinned->host, job.len, stream_)));
        return end->record(stream_);
      }();
      if (!issued) return fail(drain(*end, std::move(issued).error()));
      return Copied{std::move(end), std::move(start), job.len};
    }
    const DiskSrc& disk = std::get<DiskSrc>(job.src);
    const std::size_t B = buffers_.size();
    const std::uint64_t S = ctx_.staging_bytes;
    if (B == 0 || S == 0) return invalid("disk-sourced device fill with no staging buffers");
    MVP_TRY(wait_for(job.waits));
    const std::uint64_t pieces = (job.len + S - 1) / S;
    std::deque<InFlight> flight;
    std::uint64_t next = 0;
    bool first_copy = true;
    std::optional<Error> failure;
    for (;;) {
      if (!failure && flight.size() < B && next < pieces) {
        const std::size_t slot = static_cast<std::size_t>((turn_ + next) % B);
        Bounce& buf = buffers_[slot];
        if (buf.last_copy) {
          if (auto r = buf.last_copy->sync(); !r) {
            failure = std::move(r).error();
            continue;
          }
          buf.last_copy.reset();
        }
        const std::uint64_t piece_start = next * S;
        flight.push_back(InFlight{piece_start, slot, stage(disk, job.at, piece_start, std::min(job.len, piece_start + S), buf)});
        ++next;
        continue;
      }
      if (flight.empty()) break;
      InFlight piece = std::move(flight.front());
      flight.pop_front();
      auto read = piece.waiter->wait();
      if (!read) {
        if (!failure) failure = std::move(read).error();
        continue;
      }
      if (failure) continue;
      if (auto r = copy_piece(job, piece, first_copy ? start.get() : nullptr); !r) failure = std::move(r).error();
      first_copy = false;
    }
    // The next job starts on the buffer after this job's last, whose copy
    // is likely done: starting on this job's first again would hold the
    // next job's first read back until this job's copy out of it ends.
    turn_ = static_cast<std::size_t>((turn_ + next) % B);
    // Nothing of the job may still be writing once on_done reports it.
    if (failure) return fail(drain(*end, std::move(*failure)));
    auto ended = first_copy ? start->record(stream_) : Result<void>{};
    if (ended) ended = end->record(stream_);
    if (!ended) return fail(drain(*end, std::move(ended).error()));
    return Copied{std::move(end), std::move(start), job.len};
  }

  // Issues the device copy of one read piece and marks its buffer busy
  // until the copy has read it; `start`, when given, is recorded first.
  Result<void> copy_piece(const CopyJob& job, const InFlight& piece, const Ev* start) {
    if (start) MVP_TRY(start->record(stream_));
    Bounce& buf = buffers_[piece.slot];
    const std::uint64_t n = std::min(job.len - piece.start, ctx_.staging_bytes);
    MVP_TRY(cuda::check("cuMemcpyHtoDAsync", d_->memcpy_htod_async(job.dst + piece.start, buf.ptr, n, stream_)));
    auto copied = MVP_TRY(ctx_.events->get(false));
    MVP_TRY(copied->record(stream_));
    buf.last_copy = std::move(copied);
    return {};
  }

  // Reads the items of [piece_start, piece_end) of the span into `buf`.
  std::shared_ptr<Waiter> stage(const DiskSrc& disk, std::uint64_t at, std::uint64_t piece_start,
                                std::uint64_t piece_end, const Bounce& buf) {
    auto waiter = std::make_shared<Waiter>();
    const std::uint64_t from = at + piece_start;
    auto sliced = cut_reads(slice_items(disk.items, from, at + piece_end), ctx_.read_bytes);
    auto batch = io::Batch::create(sliced.size(), [waiter](Result<void> r) {
      std::lock_guard l(waiter->mu);
      waiter->result = std::move(r);
      waiter->cv.notify_all();
    });
    auto* base = static_cast<std::byte*>(buf.ptr);
    for (layout::Item& item : sliced) {
      const std::uint64_t place = item.offset - from;
      // Cold bytes go straight from disk into the buffer: through the page
      // cache they would cost a second copy and read ahead of no one.
      const bool buffered = !stays_inside(item, place, ctx_.staging_bytes);
      ctx_.readers->submit(true, [source = disk.source, item = std::move(item), dst = base + place, buffered, batch,
                                  tally = ctx_.tally] { batch->finish(source->read_item(item, dst, buffered, *tally)); });
    }
    return waiter;
  }

  MoverCtx ctx_;
  const cuda::Driver* d_;
  api::Stream stream_ = nullptr;
  std::vector<Bounce> buffers_;
  std::size_t turn_ = 0;  // the buffer the next job's first piece takes
  bool unsettled_ = false;
};

void mover_main(MoverCtx ctx, std::shared_ptr<Mover::Queue> queue, std::shared_ptr<StartReport> report) {
  auto d = cuda::driver();
  if (!d) {
    report->put(fail(std::move(d).error()));
    return;
  }
  Thread t(std::move(ctx), *d);
  if (auto r = t.start_up(); !r) {
    report->put(std::move(r));
    return;
  }
  report->put({});
  while (auto job = queue->next()) t.run(std::move(*job));
  t.shut_down();
}

}  // namespace

std::vector<layout::Item> slice_items(std::span<const layout::Item> items, std::uint64_t from, std::uint64_t to) {
  std::vector<layout::Item> out;
  for (const layout::Item& item : items) {
    const std::uint64_t lo = std::max(item.offset, from), hi = std::min(item.offset + item.length, to);
    if (lo >= hi) continue;
    const std::uint64_t cut = lo - item.offset, n = hi - lo;
    layout::Item piece{item.source, lo, n, item.last && hi == item.offset + item.length, 0};
    if (auto* range = std::get_if<layout::read::ObjectRange>(&piece.source)) {
      range->offset += cut;
      range->length = n;
      piece.head_room = item.head_room + cut;
    } else {
      const auto& bytes = *std::get<layout::InlineBytes>(item.source);
      piece.source = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(cut),
                                                                      bytes.begin() + static_cast<std::ptrdiff_t>(cut + n));
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<layout::Item> cut_reads(std::vector<layout::Item> items, std::uint64_t step) {
  if (step == 0) return items;
  std::vector<layout::Item> out;
  out.reserve(items.size());
  for (layout::Item& item : items) {
    const auto* range = std::get_if<layout::read::ObjectRange>(&item.source);
    if (!range || item.length <= step) {
      out.push_back(std::move(item));
      continue;
    }
    // Each read runs to where the object offset reaches the next multiple
    // of `step`.
    const std::uint64_t end = item.offset + item.length;
    for (std::uint64_t lo = item.offset, hi = 0; lo < end; lo = hi) {
      const std::uint64_t obj = range->offset + (lo - item.offset);
      hi = std::min(end, lo + (step - obj % step));
      for (layout::Item& piece : slice_items(std::span(&item, 1), lo, hi)) out.push_back(std::move(piece));
    }
  }
  return out;
}

Result<Mover> Mover::start(const std::string& name, MoverCtx ctx) {
  auto queue = std::make_shared<Queue>();
  auto report = std::make_shared<StartReport>();
  auto handle = std::make_unique<Handle>();
  try {
    handle->thread = std::thread([name, ctx = std::move(ctx), queue, report]() mutable {
      ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
      mover_main(std::move(ctx), std::move(queue), report);
      std::lock_guard l(report->mu);
      report->ended = true;
      report->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(Error::io("spawn mover", e.code().value()));
  }
  Result<void> started;
  {
    std::unique_lock l(report->mu);
    report->cv.wait(l, [&] { return report->result.has_value() || report->ended; });
    started = report->result ? std::move(*report->result) : fail(Error{Error::Io{"mover died at start"}});
  }
  if (!started) {
    handle->thread.join();
    return fail(std::move(started).error());
  }
  handle->queue = std::move(queue);
  return Mover(std::move(handle));
}

Mover::Mover(std::unique_ptr<Handle> handle) noexcept : handle_(std::move(handle)) {}
Mover::Mover(Mover&&) noexcept = default;
Mover& Mover::operator=(Mover&&) noexcept = default;

Mover::~Mover() {
  if (handle_) handle_->end(false);
}

Result<void> Mover::submit(CopyJob job) {
  std::lock_guard l(handle_->send_mu);
  if (!handle_->queue) return fail(Error{Error::Closed{}});
  std::lock_guard q(handle_->queue->mu);
  handle_->queue->jobs.push_back(std::move(job));
  handle_->queue->cv.notify_all();
  return {};
}

void Mover::stop() { handle_->end(true); }

}  // namespace morvelin_plane::device
