// Copy movers (morvelin_plane::device): one thread per mover, bound to one
// device, with its own non-blocking stream and pinned staging buffers,
// carrying out copy jobs one at a time in submission order.
//
// A job copies one contiguous device span either straight from the pinned
// host tier or staged from the store's files: the span is cut into pieces
// of one staging buffer each, the disk readers read up to B pieces at once
// while the stream copies finished ones, and the host waits for a buffer's
// previous copy only when it is about to reuse that buffer. Staging reads
// of cold bytes go direct (bypassing the page cache) wherever the reader's
// rules allow it and the page-rounded read stays inside the buffer; the
// rest go through the page cache.
//
// Guarantees: every accepted job's `on_done` runs exactly once, on the mover
// thread, with no plane lock held, after all of the job's device work was
// issued. On success the `end` event completes when the bytes are on the
// device; on failure nothing of the job is still being written by the stream
// or by a reader. A job's failure never stops the mover. The caller keeps a
// pinned source mapped until `end` has completed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "plane/events.hpp"
#include "plane/io.hpp"
#include "plane/layout.hpp"

namespace morvelin_plane::device {

// What a mover thread starts with.
struct MoverCtx {
  std::shared_ptr<EventPool> events;
  std::shared_ptr<io::Readers> readers;
  std::shared_ptr<io::IoTally> tally;
  api::Context ctx = nullptr;  // the device's primary context
  std::size_t staging_buffers = 4;
  std::uint64_t staging_bytes = 64 * 1024 * 1024;
  // A staged piece's object ranges are read in reads of at most this many
  // bytes, cut where the object offset is a multiple of it: a job is often
  // one region of one 64 MiB piece, and as one read it would keep a single
  // reader busy while the others idle.
  std::uint64_t read_bytes = 8 * 1024 * 1024;
};

// A finished copy: `end` completes when the bytes are on the device, and
// `end.since(start)` is the copy's time.
struct Copied {
  std::shared_ptr<Ev> end;
  std::shared_ptr<Ev> start;
  std::uint64_t len = 0;
};

// Bytes already in the registered pinned tier: the span's first byte.
struct PinnedSrc {
  const std::byte* host = nullptr;
};
// Bytes on disk: the span's layout items, read through `source`.
struct DiskSrc {
  std::vector<layout::Item> items;
  std::shared_ptr<const io::Source> source;
};
using CopySrc = std::variant<PinnedSrc, DiskSrc>;

struct CopyJob {
  std::vector<std::shared_ptr<Ev>> waits;  // the stream waits for these before the first copy
  CopySrc src;
  std::uint64_t at = 0;  // layout offset of the span's first byte (disk items are cut by it)
  api::DevicePtr dst = 0;
  std::uint64_t len = 0;
  std::function<void(Result<Copied>)> on_done;
};

// The parts of `items` inside the layout range [from, to), in order: inline
// bytes cut to the overlap, object ranges moved by the part cut off their
// front; `last` stays only on a piece that reaches its item's end.
std::vector<layout::Item> slice_items(std::span<const layout::Item> items, std::uint64_t from, std::uint64_t to);

// `items` with every object range cut where its object offset is a multiple
// of `step` (a multiple of the page): the cuts fall on pages of the object,
// so each read that could go direct before still can, and no two reads
// write the same page of the buffer. Inline bytes stay whole.
std::vector<layout::Item> cut_reads(std::vector<layout::Item> items, std::uint64_t step);

class Mover {
 public:
  // Starts the thread `name` and waits until it has made `ctx.ctx` current,
  // created its stream and allocated its staging buffers. Io "spawn mover:
  // {os error}" or "mover died at start", or the start-up's driver error
  // (then the thread has freed what it took and ended).
  static Result<Mover> start(const std::string& name, MoverCtx ctx);
  Mover(Mover&&) noexcept;
  Mover& operator=(Mover&&) noexcept;
  Mover(const Mover&) = delete;
  // Without `stop`: closes the queue and lets the thread finish the queued
  // jobs and end on its own.
  ~Mover();

  // Queues the job; Closed (and `on_done` is never called) once stopped.
  Result<void> submit(CopyJob job);
  // Closes the queue and waits for the thread, which first finishes every
  // queued job. A second call does nothing.
  void stop();

  // The job queue between the handle and the thread (defined with them).
  struct Queue;

 private:
  struct Handle;
  explicit Mover(std::unique_ptr<Handle> handle) noexcept;
  std::unique_ptr<Handle> handle_;
};

}  // namespace morvelin_plane::device
