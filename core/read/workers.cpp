#include "core/read/workers.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace morvelin_core::store::workers {

namespace {

// What the workers of one call share; it outlives every worker.
struct Shared {
  std::span<const ReadSpan> work;
  const ReadItems& items;
  std::span<std::byte> dest;

  std::mutex cursor_mutex;
  std::size_t cursor = 0;  // guarded by cursor_mutex

  std::mutex failure_mutex;
  std::vector<err::Refusal> failures;  // guarded by failure_mutex
};

err::Result<void> fill(const Shared& s, const ReadSpan& unit) {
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

void worker(Shared& s) {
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
      s.failures.push_back(std::move(r));
      return;
    }
  }
}

}  // namespace

err::Result<void> read_spans(std::span<const ReadSpan> work, const ReadItems& items, std::span<std::byte> dest,
                             std::size_t readers) {
  Shared shared{work, items, dest, {}, 0, {}, {}};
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
  if (!shared.failures.empty()) return std::unexpected(std::move(shared.failures.front()));
  if (start_failure) return std::unexpected(std::move(*start_failure));
  return {};
}

}  // namespace morvelin_core::store::workers
