#include "core/base/group_sync.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/sys.hpp"

namespace morvelin_core::sys {

namespace {

struct Request {
  std::uint64_t ticket = 0;
  std::span<const FileSync> files;
  std::span<const std::filesystem::path> dirs;
};

struct Group {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<Request> pending;                                    // guarded by mu
  std::unordered_map<std::uint64_t, err::Result<void>> results;    // guarded by mu
  std::uint64_t next_ticket = 0;                                   // guarded by mu
  bool leading = false;                                            // guarded by mu
  // A test's PassGate: while `gated`, a pass starts only when `allowed`.
  bool gated = false;                                              // guarded by mu
  std::uint64_t allowed = 0;                                       // guarded by mu
  std::uint64_t passes = 0;                                        // guarded by mu
};

// Never destroyed: a put may still run while static destructors do.
Group& group() {
  static auto* g = new Group;
  return *g;
}

// One pass over `batch`, its results in batch order.
std::vector<err::Result<void>> pass(const std::vector<Request>& batch) {
  std::vector<err::Result<void>> out(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    for (const FileSync& f : batch[i].files)
      if (sync_file(f.fd, *f.path) != 0) {
        out[i] = classify_io(std::string(f.step), err::IoError::last());
        break;
      }
  // Each directory once; a request whose file failed does not get its
  // directory synced: it will not be acknowledged anyway.
  std::unordered_map<std::string, err::Result<void>> dirs;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!out[i]) continue;
    for (const std::filesystem::path& d : batch[i].dirs) {
      auto [it, fresh] = dirs.try_emplace(d.native());
      if (fresh) it->second = fsync_dir(d);
      if (!it->second) {
        out[i] = it->second;
        break;
      }
    }
  }
  return out;
}

}  // namespace

err::Result<void> sync_grouped(std::span<const FileSync> files, std::span<const std::filesystem::path> dirs) {
  if (files.empty() && dirs.empty()) return {};
  Group& g = group();
  std::unique_lock lock(g.mu);
  const std::uint64_t ticket = g.next_ticket++;
  g.pending.push_back(Request{ticket, files, dirs});
  if (g.gated) g.wake.notify_all();  // a test's gate counts the queue
  for (;;) {
    if (auto it = g.results.find(ticket); it != g.results.end()) {
      err::Result<void> result = std::move(it->second);
      g.results.erase(it);
      return result;
    }
    if (g.leading || (g.gated && g.allowed == 0)) {
      g.wake.wait(lock);
      continue;
    }
    if (g.gated) --g.allowed;
    g.leading = true;
    std::vector<Request> batch = std::move(g.pending);
    g.pending.clear();
    lock.unlock();
    std::vector<err::Result<void>> done;
    try {
      done = pass(batch);
    } catch (const std::bad_alloc&) {
      done.assign(batch.size(), err::Result<void>(err::refuse(err::Code::IO_FAILED, "out of memory while syncing")));
    }
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) g.results.insert_or_assign(batch[i].ticket, std::move(done[i]));
    g.leading = false;
    ++g.passes;
    g.wake.notify_all();
  }
}

namespace testing {

PassGate::PassGate() {
  Group& g = group();
  std::lock_guard lock(g.mu);
  if (g.gated) std::abort();  // one gate at a time
  g.gated = true;
  g.allowed = 0;
}

PassGate::~PassGate() {
  Group& g = group();
  std::lock_guard lock(g.mu);
  g.gated = false;
  g.wake.notify_all();
}

void PassGate::wait_queued(std::size_t n) {
  Group& g = group();
  std::unique_lock lock(g.mu);
  g.wake.wait(lock, [&] { return g.pending.size() >= n && !g.leading; });
}

void PassGate::pass_one() {
  Group& g = group();
  std::unique_lock lock(g.mu);
  const std::uint64_t target = g.passes + 1;
  ++g.allowed;
  g.wake.notify_all();
  g.wake.wait(lock, [&] { return g.passes >= target; });
}

}  // namespace testing

}  // namespace morvelin_core::sys
