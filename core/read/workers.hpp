// The read workers of plan execution: scoped threads that copy the spans
// of a read plan into one destination buffer.
//
// The caller hands over the work list (one entry per destination span, the
// spans not overlapping) and the plan items behind it; `read_spans` starts
// the number of workers asked for (at least one), each taking one entry at a
// time under a cursor mutex and filling its span without any lock, so a
// slow span never holds up the others. A failure ends only the worker that
// met it: it appends a refusal "{key}: {message}" with the failure's code
// to the failure list, and the others go on until the list is exhausted.
// Every worker has ended before `read_spans` returns; the first recorded
// failure is returned, so a failed read may have filled more of the
// destination than the spans before the failing one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::store::workers {

// One unit of work: the plan item to copy and where its bytes go.
struct ReadSpan {
  std::size_t item = 0;
  std::size_t start = 0;   // offset in the destination buffer
  std::size_t length = 0;  // bytes
};

// The plan items as the workers read them. Called from several workers at
// once; implementations must allow concurrent calls.
class ReadItems {
 public:
  virtual ~ReadItems() = default;
  // The item's key, which begins every failure message of its span.
  virtual std::string_view key(std::size_t item) const = 0;
  // The item's inline bytes, or none when it reads a source range.
  virtual std::optional<std::span<const std::byte>> inline_bytes(std::size_t item) const = 0;
  // Fills `dest` exactly from the item's source range (a lease's pinned
  // verified descriptor); never a partial fill.
  virtual err::Result<void> read_source(std::size_t item, std::span<std::byte> dest) const = 0;
};

// Copies every span of `work` into `dest` on `readers` workers (0 counts as
// one). BYTE_LENGTH_MISMATCH "inline carries {} B for a {} B span" for an
// inline item of another length. A worker that cannot be started gives
// IO_FAILED "start read worker: {}" once the started ones have ended.
// `work` must lie inside `dest` without overlap (the executor checks it).
err::Result<void> read_spans(std::span<const ReadSpan> work, const ReadItems& items, std::span<std::byte> dest,
                             std::size_t readers);

// What the readers of one work list share (workers.cpp).
struct SpanRun;

// Reader threads kept for a sequence of work lists (the batches of one
// fill), so that every batch does not start and join its own. Started by
// the constructor (the caller's thread is one of the `readers`; a thread
// that cannot be started leaves its share to the others), stopped and
// joined by the destructor. `read_spans` has the meaning of the function
// above; one call at a time, from the thread that owns the crew.
class Crew {
 public:
  explicit Crew(std::size_t readers);
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // Threads that read, the caller's counted (at least 1).
  std::size_t readers() const noexcept { return threads_.size() + 1; }

  err::Result<void> read_spans(std::span<const ReadSpan> work, const ReadItems& items, std::span<std::byte> dest);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;  // a new list, or stop
  std::condition_variable done_;  // every helper finished the list
  SpanRun* list_ = nullptr;       // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
  std::size_t busy_ = 0;          // guarded by mutex_
  bool stop_ = false;             // guarded by mutex_
  std::vector<std::jthread> threads_;
};

}  // namespace morvelin_core::store::workers
