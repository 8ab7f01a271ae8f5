// Group commit of the syncs of concurrent puts: the puts of this process
// that run at the same time on one store share syncs of the store's whole
// filesystem instead of each syncing its own temporary, fan-out levels and
// directory entry.
//
// A put joins the group of its store root for its whole run (a Member).
// After writing something it must have durable it calls `durable`, which
// returns once a syncfs that began after the call has finished. There is
// no flusher thread: the first caller to find no sync running leads the
// next one itself, and everyone who arrives while it runs waits for the
// sync after it, which one of them then leads. Every put keeps writing
// while a sync runs, so a sync covers all that arrived during the last one.
// Before it starts, a leader putting a small object waits for the members
// putting small objects that are not waiting yet, for at most twice the last
// sync's time: one sync then serves them all instead of the leader alone.
//
// A lone put gains nothing from syncing the whole filesystem (and would
// pay for other writers' dirty pages), so `crowded` tells the caller
// whether another put is running beside it; only then is grouping worth
// it. Both ways make the same things durable.
//
// Threads: every member function may be called from any thread. The
// group's state is process-wide and never destroyed; its descriptor of the
// store root stays open while the group has members.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>

#include "core/base/values/err.hpp"

namespace morvelin_core::store {

struct SyncGroupState;

// Objects shorter than this are small enough that their puts are mostly
// syncs (see durable).
inline constexpr std::uint64_t kGatherBelow = std::uint64_t{1} << 20;

class SyncGroup {
 public:
  // Joins the group of `root` (roots are told apart as passed). The first
  // member opens the root, before any member has written: a write error
  // that happens after that open is reported by the syncs made through it.
  // Refused under "open {root} for syncfs".
  static err::Result<SyncGroup> join(const std::filesystem::path& root);

  SyncGroup(SyncGroup&& other) noexcept;
  SyncGroup& operator=(SyncGroup&& other) noexcept;
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;
  // Leaves the group; the last member closes the root.
  ~SyncGroup();

  // Marks this member as putting a large object (at least kGatherBelow
  // bytes): no leader waits for it to arrive.
  void large() const;
  // Whether another member is in the group now.
  bool crowded() const noexcept;
  // Everything this thread wrote on the store's filesystem before the call
  // is durable once this returns success. `length` is that of the object
  // the member is putting: below kGatherBelow a leader waits for the others
  // putting small objects. A failed sync fails every member that joined
  // before it ended (any of them may own the failed write): "syncfs {root}"
  // classified.
  err::Result<void> durable(std::uint64_t length) const;

 private:
  SyncGroup(std::shared_ptr<SyncGroupState> state, std::uint64_t since) noexcept
      : state_(std::move(state)), since_(since) {}
  std::shared_ptr<SyncGroupState> state_;  // null once moved from
  // The number of the first sync that may carry this member's writes.
  std::uint64_t since_ = 0;
  mutable bool large_ = false;  // touched only by the member's own thread
};

}  // namespace morvelin_core::store
