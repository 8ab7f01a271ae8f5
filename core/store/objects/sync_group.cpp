#include "core/store/objects/sync_group.hpp"

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"

namespace morvelin_core::store {

namespace fs = std::filesystem;

struct SyncGroupState {
  fs::path root;
  std::mutex mu;
  std::condition_variable done;
  sys::Fd fd;                  // guarded by mu; open while members > 0
  std::size_t members = 0;     // guarded by mu
  std::uint64_t started = 0;   // guarded by mu: syncs begun
  std::uint64_t finished = 0;  // guarded by mu: syncs ended
  bool running = false;        // guarded by mu
  // A leader waiting for more members to arrive before it starts the sync.
  bool gathering = false;       // guarded by mu
  std::size_t waiting = 0;      // guarded by mu: members inside durable()
  // Members putting a large object (see SyncGroup::large), and how many of
  // those are inside durable(). Guarded by mu.
  std::size_t large = 0;
  std::size_t large_waiting = 0;
  std::condition_variable arrived;
  std::chrono::steady_clock::duration last_sync{};  // guarded by mu
  // The newest failed sync: its number (0 for none yet) and refusal.
  // Guarded by mu.
  std::uint64_t failed = 0;
  std::optional<err::Refusal> failure;
};

namespace {

struct Groups {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<SyncGroupState>> by_root;  // guarded by mu
};

Groups& groups() {
  static auto* g = new Groups;  // process-wide, never destroyed
  return *g;
}

}  // namespace

err::Result<SyncGroup> SyncGroup::join(const fs::path& root) {
  std::shared_ptr<SyncGroupState> state;
  {
    Groups& g = groups();
    std::lock_guard lock(g.mu);
    auto& slot = g.by_root[root.native()];
    if (!slot) {
      slot = std::make_shared<SyncGroupState>();
      slot->root = root;
    }
    state = slot;
  }
  std::lock_guard lock(state->mu);
  if (state->members == 0) {
    sys::Fd fd = sys::open(root, O_RDONLY | O_DIRECTORY);
    if (!fd.valid()) {
      const err::IoError e = err::IoError::last();
      return sys::classify_io(fmt::format("open {} for syncfs", sys::show(root)), e);
    }
    state->fd = std::move(fd);
  }
  ++state->members;
  // The sync running now may still carry this member's writes, and with
  // them their writeback errors; one that has ended cannot.
  const std::uint64_t since = state->running ? state->started : state->started + 1;
  return SyncGroup(std::move(state), since);
}

SyncGroup::SyncGroup(SyncGroup&& other) noexcept
    : state_(std::move(other.state_)), since_(other.since_), large_(std::exchange(other.large_, false)) {}

SyncGroup& SyncGroup::operator=(SyncGroup&& other) noexcept {
  if (this != &other) {
    SyncGroup gone(std::move(*this));
    state_ = std::move(other.state_);
    since_ = other.since_;
    large_ = std::exchange(other.large_, false);
  }
  return *this;
}

SyncGroup::~SyncGroup() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // A leader is a member, so no sync runs through the descriptor once the
  // last member is gone.
  if (large_) --state_->large;
  if (--state_->members == 0) state_->fd.reset();
  // A gathering leader may have been waiting for this member.
  if (state_->gathering) state_->arrived.notify_one();
}

void SyncGroup::large() const {
  if (large_) return;
  std::lock_guard lock(state_->mu);
  large_ = true;
  ++state_->large;
  // A gathering leader may have been waiting for this member.
  if (state_->gathering) state_->arrived.notify_one();
}

bool SyncGroup::crowded() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->members > 1;
}

err::Result<void> SyncGroup::durable(std::uint64_t length) const {
  SyncGroupState& s = *state_;
  std::unique_lock lock(s.mu);
  // The sync running now may have begun before this caller's writes; the
  // next one to begin surely did not.
  const std::uint64_t target = s.started + 1;
  ++s.waiting;
  if (large_) ++s.large_waiting;
  if (s.gathering) s.arrived.notify_one();
  // The members a gathering leader waits for: those putting small objects
  // that are not waiting yet.
  const auto coming = [&] { return (s.members - s.large) - (s.waiting - s.large_waiting); };
  while (s.finished < target) {
    if (s.running || s.gathering) {
      s.done.wait(lock);
      continue;
    }
    // A small object's put is mostly its syncs. The other members putting
    // small objects are then mostly between their two syncs and arrive
    // within about a sync's time; started at once, the sync would cover the
    // leader alone and they would wait for the one after it. So the leader
    // waits for them, for at most two syncs' time. Nobody waits for a member
    // copying a large object, nor does its leader wait, nor anyone while a
    // large object's put waits for the sync: holding a sync back then costs
    // the large puts their overlap of copying and syncing.
    if (length < kGatherBelow && s.large_waiting == 0 && coming() > 0 && s.last_sync.count() > 0) {
      s.gathering = true;
      s.arrived.wait_for(lock, 2 * s.last_sync, [&] { return coming() == 0 || s.large_waiting > 0; });
      s.gathering = false;
    }
    s.running = true;
    const std::uint64_t number = ++s.started;
    const int fd = s.fd.get();
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    const int rc = sys::sync_filesystem(fd, s.root);
    const err::IoError e = err::IoError::last();
    const auto took = std::chrono::steady_clock::now() - began;
    lock.lock();
    s.last_sync = took;
    s.finished = number;
    s.running = false;
    if (rc != 0) {
      s.failed = number;
      s.failure = sys::classify_io(fmt::format("syncfs {}", sys::show(s.root)), e).error();
    }
    s.done.notify_all();
  }
  --s.waiting;
  if (large_) --s.large_waiting;
  // syncfs reports a writeback error once per open file, to whichever sync
  // comes first after it; with one descriptor for the group that may be a
  // sync led for another member, begun before this caller's target, while
  // the failed page was this caller's. So any failure since this member
  // joined fails it: a put refused for another's error is safe, one
  // acknowledged over its own is not.
  if (s.failure && s.failed >= since_) return std::unexpected(*s.failure);
  return {};
}

}  // namespace morvelin_core::store
