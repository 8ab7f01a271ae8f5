/*
 * Reads a list of spans into one destination buffer with several threads. `fill` copies or reads
 * one span, and `worker` takes spans from a shared cursor until the list is used up or one of its
 * own spans fails. The free `read_spans` starts threads for one list and joins them. A `Crew`
 * keeps its threads asleep between lists and wakes them by raising a generation number, with the
 * calling thread reading too.
 */
#include "core/read/workers.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace morvelin_core::store::workers {

// What the workers of one list share; it outlives every worker.
struct SpanRun {
  std::span<const ReadSpan> work;
  const ReadItems& items;
  std::span<std::byte> dest;

  std::mutex cursor_mutex;
  std::size_t cursor = 0;  // guarded by cursor_mutex

  std::mutex failure_mutex;
  std::vector<err::Refusal> failures;  // guarded by failure_mutex
};

namespace {

err::Result<void> fill(const SpanRun& s, const ReadSpan& unit) {
  // The span must lie inside the destination: `subspan` does not report a range beyond the end.
  std::span<std::byte> out = s.dest.subspan(unit.start, unit.length);
  if (auto bytes = s.items.inline_bytes(unit.item)) {
    if (bytes->size() != unit.length)
      return err::refusef(err::Code::BYTE_LENGTH_MISMATCH, "inline carries {} B for a {} B span", bytes->size(),
                          unit.length);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return {};
  }
  return s.items.read_source(unit.item, out);
}

void worker(SpanRun& s) {
  for (;;) {
    const ReadSpan* unit;
    {
      std::lock_guard lock(s.cursor_mutex);
      if (s.cursor == s.work.size()) return;
      unit = &s.work[s.cursor++];
    }
    if (auto done = fill(s, *unit); !done) {
      err::Refusal r{done.error().code, fmt::format("{}: {}", s.items.key(unit->item), done.error().detail)};
      std::lock_guard lock(s.failure_mutex);
      // This worker stops, but the others go on taking spans. The first refusal recorded is the
      // one reported, which need not belong to the earliest span.
      s.failures.push_back(std::move(r));
      return;
    }
  }
}

}  // namespace

err::Result<void> read_spans(std::span<const ReadSpan> work, const ReadItems& items, std::span<std::byte> dest,
                             std::size_t readers) {
  SpanRun shared{work, items, dest, {}, 0, {}, {}};
  std::optional<err::Refusal> start_failure;
  {
    std::vector<std::jthread> threads;
    const std::size_t n = std::max<std::size_t>(readers, 1);
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      try {
        threads.emplace_back([&shared] { worker(shared); });
      } catch (const std::system_error& e) {
        start_failure = err::Refusal{err::Code::IO_FAILED, fmt::format("start read worker: {}", e.what())};
        break;
      }
    }
  }  // every worker joins here
  // A failed read is reported ahead of a thread that could not be started.
  if (!shared.failures.empty()) return std::unexpected(std::move(shared.failures.front()));
  if (start_failure) return std::unexpected(std::move(*start_failure));
  return {};
}

Crew::Crew(std::size_t readers) {
  const std::size_t n = std::max<std::size_t>(readers, 1);
  try {
    // The thread that calls `read_spans` reads as well, so 4 readers need 3 threads, and 1 reader
    // needs none.
    threads_.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) threads_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // Fewer readers: every list is still read, by those that started.
  } catch (const std::bad_alloc&) {
    // The same: no room for the thread list.
  }
}

Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // every reader joins here
}

void Crew::serve() {
  std::uint64_t seen = 0;
  for (;;) {
    SpanRun* list;
    {
      std::unique_lock lock(mutex_);
      // Comparing generations lets a reader that was not yet waiting when a list was posted still
      // pick it up, and keeps it from serving the same list twice.
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      list = list_;
    }
    worker(*list);
    std::lock_guard lock(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

err::Result<void> Crew::read_spans(std::span<const ReadSpan> work, const ReadItems& items,
                                   std::span<std::byte> dest) {
  SpanRun run{work, items, dest, {}, 0, {}, {}};
  {
    std::lock_guard lock(mutex_);
    list_ = &run;
    ++generation_;
    // Every crew thread must check in for each list, even if it finds no span left. There is one
    // list pointer and one count, so calls must not overlap.
    busy_ = threads_.size();
  }
  wake_.notify_all();
  worker(run);
  {
    // The list lives on this stack: no reader may still be in it.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    list_ = nullptr;
  }
  if (!run.failures.empty()) return std::unexpected(std::move(run.failures.front()));
  return {};
}

}  // namespace morvelin_core::store::workers
