// The device plane (morvelin_plane::plane): weight sets registered from
// store read leases, kept resident region by region in the pinned host tier
// (one shareable memory file per weight set) and on the served CUDA devices
// under budgets and signed priorities, and lent out as tickets, leases on
// consumer streams and views.
//
// Books and locking. Every mutable record of a plane lives in its `Core`,
// guarded by the one mutex `Inner::mu`, paired with `Inner::cv`, which every
// completion (device fill, pinned fill) notifies after recording its outcome.
// Ticket waits and demand acquires sleep on it. Host waits for CUDA events
// happen outside the mutex, except inside region unmaps (eviction, drops,
// weight-set close), which wait with it held so that nothing can lease a
// region while its bytes are being given up.
//
// Threads. From `open` to `close` a plane runs the reader pool and, per
// served device, its copy movers. Completions run on those threads; they
// hold a share of `Inner` but never a `Plane` handle, so the implicit close
// (the last `Plane` handle dropped) always runs on a caller's thread and the
// plane never joins its own thread.
//
// Consumers are ordered by CUDA events on their own streams, never by host
// waits: an acquire makes the consumer stream wait for the copy that filled
// the bytes, a release records an event on a stream, and a region's device
// bytes are reused only once that event has completed.
//
// Poison. The first reason (a failed unmap or mapping rollback, a lease
// dropped unreleased, a verification mismatch, a release whose bytes could
// not be made safe) poisons the plane for good; operations that check it then
// refuse with Poisoned carrying that first reason.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/read/lease.hpp"
#include "core/read/plan.hpp"
#include "core/store/handle/store.hpp"
#include "plane/arena.hpp"
#include "plane/cuda.hpp"
#include "plane/error.hpp"
#include "plane/events.hpp"
#include "plane/host.hpp"
#include "plane/io.hpp"
#include "plane/layout.hpp"
#include "plane/mover.hpp"

namespace morvelin_plane::plane {

namespace api = cuda::api;
using device::Ev;

using WsId = std::uint32_t;

struct OpenOptions {
  std::vector<std::int32_t> devices;  // CUDA ordinals; empty: the pinned tier only, no driver
  std::size_t readers = 4;
  std::size_t copy_streams = 2;  // movers per device (at least 1)
  std::uint64_t slab_bytes = 64ull << 20;
  std::size_t staging_buffers = 4;
  std::uint64_t staging_bytes = 64ull << 20;
  bool direct_io = true;
};

enum class HState { Absent, Filling, Resident, Failed };
enum class DState { Absent, Filling, Filled, Resident, Failed };

// A region's pinned-tier state.
struct HReg {
  std::vector<std::shared_ptr<Ev>> events;  // end events of device copies that read it
  std::vector<std::size_t> waiters;         // devices whose fill waits for the pinned fill
  HState state = HState::Absent;
  std::optional<Error> error;  // with Failed
  std::int64_t priority = 0;
  std::uint32_t readers = 0;  // device copies in flight reading it
  bool pin = false;
  bool registered = false;
  // This plane's description holds the region's shared lock: from the start
  // of a fill until the region is punched, fails or the weight set closes,
  // so another process's punch finds a resident region busy.
  bool locked = false;
};

// A region's state on one device.
struct DReg {
  std::vector<device::Chunk> chunks;         // empty: not mapped
  std::vector<std::shared_ptr<Ev>> events;   // release events before reuse
  DState state = DState::Absent;
  std::shared_ptr<Ev> end;                   // with Filled: the copy's end event
  std::optional<Error> error;                // with Failed
  std::int64_t priority = 0;
  std::uint32_t leases = 0;
  std::uint32_t holds = 0;
  bool pin = false;
};

struct DevWs {
  std::vector<DReg> dregs;
  api::DevicePtr va = 0;
  std::uint64_t views = 0;
  std::uint64_t unmaps = 1;  // bumped on every unmap; views compare it
};

struct Ws {
  std::string name;
  std::vector<HReg> hregs;
  std::vector<std::optional<DevWs>> devs;  // one slot per device index
  std::shared_ptr<const layout::Layout> layout;
  std::shared_ptr<const io::Source> source;
  std::shared_ptr<host::HostMem> host;
  std::uint64_t evictions = 0;
  std::uint64_t evicted_bytes = 0;
};

struct Event {
  const char* kind = "";
  std::optional<std::string> ws;
  std::optional<std::uint32_t> region;
  std::optional<std::int32_t> device;
  std::uint64_t bytes = 0;
  std::uint64_t ns = 0;
  std::string detail;
  bool operator==(const Event&) const = default;
};

struct DevCounters {
  std::uint64_t copies = 0, host_copy_bytes = 0, host_copy_ns = 0, disk_copy_bytes = 0, disk_copy_ns = 0,
                misses = 0, evictions = 0, evicted_bytes = 0, trims = 0;
};
struct TagCounters {
  std::uint64_t acquires = 0, skipped = 0, misses = 0, late = 0, late_bytes = 0, stall_ns = 0, streamed_bytes = 0;
};
struct RegionCounters {
  std::uint64_t uses = 0, compute_ns = 0, stall_ns = 0, late = 0;
};

// A pending measurement between two pooled events.
struct Timing {
  enum class Kind { copy, stall, compute } kind = Kind::copy;
  bool from_pinned = false;
  std::shared_ptr<Ev> start, end;
  std::size_t device = 0;
  std::uint64_t bytes = 0;
  WsId ws = 0;
  std::uint32_t region = 0;
  std::string tag;
};

// The outcome of a budget change.
struct Trim {
  std::uint64_t freed = 0;
  std::vector<std::pair<std::string, std::uint32_t>> evicted;
  std::uint64_t over_budget_unreleasable = 0;
  std::vector<std::string> blockers;
};

inline constexpr std::size_t kEventRing = 4096;

// One placement in a cursor's device ring.
struct Place {
  bool in_use = true;
  std::shared_ptr<Ev> event;  // handed on: must complete before the bytes are overwritten
  std::uint64_t seq = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// A cursor's books. The schedule position k stands for order index k mod n
// in pass k div n; a streamed position has the sequence number
// (k div n) * m + slot_of[k mod n], copied into the ring in that order.
struct Cur {
  std::string tag;
  std::vector<std::uint32_t> order;
  std::vector<bool> home;                 // per order index: served in place
  std::vector<std::uint64_t> slot_of;     // per order index: its place among the streamed
  std::vector<std::uint32_t> streamed;    // m regions per pass
  std::vector<std::uint64_t> sizes;       // per streamed entry: ring bytes it takes
  std::vector<device::Chunk> chunks;      // behind the ring
  std::vector<Place> places;
  std::size_t device = 0;
  std::uint64_t limit = 0;                // schedule positions; max for endless
  std::uint64_t seqs = 0;                 // streamed sequence numbers; max for endless
  std::uint64_t window = 1;
  std::uint64_t position = 0;
  api::DevicePtr ring_ptr = 0;
  std::uint64_t ring_nbytes = 0;
  std::uint64_t head = 0;
  std::map<std::uint64_t, Result<std::shared_ptr<Ev>>> filled;  // copy outcomes not yet leased
  std::uint64_t retired = 0;
  std::uint64_t next_submit = 0;
  std::uint64_t in_flight = 0;
  std::size_t mover = 0;
  WsId ws = 0;
  std::uint32_t live_leases = 0;
  std::uint32_t ring_views = 0;
  bool orphaned = false;
};

// The books; touched only with `Inner::mu` held.
struct Core {
  std::vector<std::optional<Ws>> ws;  // indexed by WsId; slots never reused
  std::vector<device::Arena> arenas;  // per device index
  std::vector<DevCounters> dev_counters;
  std::deque<Event> events;
  std::uint64_t dropped = 0;
  std::deque<Timing> timings;
  std::optional<std::string> poison;
  std::map<std::uint64_t, Cur> cursors;
  std::uint64_t next_cursor = 1;
  std::uint64_t host_budget = 0, host_used = 0;
  std::uint64_t host_fills = 0, host_fill_bytes = 0, host_fill_ns = 0, host_evictions = 0, host_evicted_bytes = 0,
                host_register_failed = 0, host_trims = 0;
  std::map<std::tuple<WsId, std::size_t, std::string>, TagCounters> tags;
  std::map<std::tuple<WsId, std::size_t, std::string, std::uint32_t>, RegionCounters> regions;

  // The weight set, or Closed.
  Result<Ws*> get(WsId id);
  TagCounters& tag(WsId id, std::size_t device, const std::string& tag);
  // Appends to the bounded ring, dropping (and counting) the oldest when full.
  void event(Event e);
  // Keeps the first reason; Poisoned with it.
  Error poison_with(std::string reason);
  Result<void> check() const;
};

// One served device, fixed after open.
struct DeviceRt {
  std::string uuid;
  std::vector<device::Mover> movers;
  std::shared_ptr<device::EventPool> events;
  api::Context ctx = nullptr;
  std::uint64_t granularity = 0;
  std::unique_ptr<std::atomic<std::uint64_t>> next_mover = std::make_unique<std::atomic<std::uint64_t>>(0);
  std::int32_t ordinal = 0;
  api::Device dev = 0;
  bool exportable = false;
};

struct Inner;
class Plane;

// Marks the calling thread as running a completion of one plane, so that a
// plane share dropped last there never makes the plane join the thread it
// runs on. Declare it before the local that holds the completion's share.
struct RunningFor {
  explicit RunningFor(const Inner* p) noexcept : prev_(std::exchange(current(), p)) {}
  ~RunningFor() { current() = prev_; }
  RunningFor(const RunningFor&) = delete;
  static const Inner*& current() noexcept {
    thread_local const Inner* running = nullptr;
    return running;
  }

 private:
  const Inner* prev_;
};

// The completion handle of a residency request; dropping it cancels nothing.
class Ticket {
 public:
  Ticket(std::vector<std::uint32_t> regions, std::optional<std::int32_t> tier, std::shared_ptr<Inner> plane, WsId ws)
      : regions_(std::move(regions)), tier_(tier), plane_(std::move(plane)), ws_(ws) {}
  // Every fill of the ticket completed (never blocks); the first failure in
  // request order; Invalid "region {} was evicted" / "region {} left the
  // pinned tier"; Closed once the weight set is closed.
  Result<bool> done() const { return check(false); }
  // Blocks until no fill of the ticket is under way, then waits on the host
  // for copies still completing; a failed or evicted region reports at once
  // as `done` does, while the other fills keep running.
  Result<void> wait() const;
  Result<bool> check(bool wait) const;
  const std::vector<std::uint32_t>& regions() const noexcept { return regions_; }
  std::optional<std::int32_t> tier() const noexcept { return tier_; }

 private:
  std::vector<std::uint32_t> regions_;
  std::optional<std::int32_t> tier_;
  std::shared_ptr<Inner> plane_;
  WsId ws_;
};

// A weight set's whole reserved range on one device; live until dropped,
// which keeps the weight set from closing.
class View {
 public:
  View(std::shared_ptr<Inner> plane, std::size_t device, api::DevicePtr ptr, std::uint64_t nbytes,
       std::uint64_t generation, WsId ws)
      : plane_(std::move(plane)), device_(device), ptr_(ptr), nbytes_(nbytes), generation_(generation), ws_(ws) {}
  View(View&& o) noexcept
      : plane_(std::move(o.plane_)), device_(o.device_), ptr_(o.ptr_), nbytes_(o.nbytes_),
        generation_(o.generation_), ws_(o.ws_) {}
  View& operator=(View&&) = delete;
  View(const View&) = delete;
  ~View();
  // True once any region of the range was unmapped since the view was made,
  // or the weight set or its device state is gone.
  bool stale() const;
  // Makes `stream` wait on the device for every copy still filling bytes of
  // the range, so a consumer on a stream that never acquired reads no bytes
  // mid-copy; a region whose copy has not been queued yet is waited for on
  // the host first. A failed fill is returned.
  Result<void> wait_fills(api::Stream stream) const;
  api::DevicePtr ptr() const noexcept { return ptr_; }
  std::uint64_t nbytes() const noexcept { return nbytes_; }

 private:
  std::shared_ptr<Inner> plane_;
  std::size_t device_;
  api::DevicePtr ptr_;
  std::uint64_t nbytes_;
  std::uint64_t generation_;
  WsId ws_;
};

// A cursor's whole ring; counts as a live ring view until dropped, which
// keeps the cursor from finishing.
class RingView {
 public:
  RingView(std::shared_ptr<Inner> plane, std::uint64_t cursor, api::DevicePtr ptr, std::uint64_t nbytes,
           std::int32_t ordinal)
      : plane_(std::move(plane)), cursor_(cursor), ptr_(ptr), nbytes_(nbytes), ordinal_(ordinal) {}
  RingView(RingView&& o) noexcept
      : plane_(std::move(o.plane_)), cursor_(o.cursor_), ptr_(o.ptr_), nbytes_(o.nbytes_), ordinal_(o.ordinal_) {}
  RingView& operator=(RingView&&) = delete;
  RingView(const RingView&) = delete;
  ~RingView();
  // As View::wait_fills for the ring's copies in flight or not yet leased.
  Result<void> wait_fills(api::Stream stream) const;
  api::DevicePtr ptr() const noexcept { return ptr_; }
  std::uint64_t nbytes() const noexcept { return nbytes_; }
  std::int32_t ordinal() const noexcept { return ordinal_; }

 private:
  std::shared_ptr<Inner> plane_;
  std::uint64_t cursor_;
  api::DevicePtr ptr_;
  std::uint64_t nbytes_;
  std::int32_t ordinal_;
};

// A lease's bytes: the view that keeps them (its weight set's range, or its
// cursor's ring), narrowed.
struct LeaseView {
  std::variant<View, RingView> holder;
  api::DevicePtr ptr = 0;
  std::uint64_t nbytes = 0;
  std::int32_t ordinal = 0;
  std::shared_ptr<Ev> fill;  // the copy that filled the bytes; none when it had completed
  const Inner* plane = nullptr;  // kept alive by `holder`
  // A ring stays mapped for its cursor's life: never stale.
  bool stale() const { return std::holds_alternative<View>(holder) && std::get<View>(holder).stale(); }
  // Makes `stream` wait on the device for the copy that filled the bytes.
  Result<void> wait_fills(api::Stream stream) const;
};

// The use of one region's device bytes on a consumer stream. Release it
// exactly once with `release(stream)`; dropping it unreleased poisons the
// plane (the bytes may still be in use by work the plane never saw end).
class Lease {
 public:
  struct State;
  explicit Lease(std::unique_ptr<State> state) noexcept;
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  api::DevicePtr ptr() const noexcept;
  std::uint64_t nbytes() const noexcept;
  std::uint32_t region() const noexcept;
  // Where a streamed lease's bytes sit in its cursor's ring; nothing for a
  // resident one.
  std::optional<std::uint64_t> ring_offset() const noexcept;
  // Records the release event on `stream`; the region's bytes are reused
  // only after it completes. The first call counts as the release even when
  // it fails: then the live count drops once the bytes are known safe (the
  // event recorded, else the stream synchronised on the host); when neither
  // can be had the plane is poisoned. Invalid "lease released twice".
  Result<void> release(api::Stream stream);
  Result<LeaseView> view() const;
  // Copies the leased bytes back and compares them with the store's: the
  // names of the parts that differ.
  Result<std::vector<std::string>> verify_bytes() const;

 private:
  std::unique_ptr<State> s_;
};

// What a lease holds; shared between the lease and nothing else.
struct Lease::State {
  std::shared_ptr<Inner> plane;
  api::DevicePtr ptr = 0;
  std::uint64_t nbytes = 0;
  std::size_t device = 0;
  std::mutex mu;
  std::shared_ptr<Ev> use_start;  // guarded by mu; taken out by the release
  std::shared_ptr<Ev> fill;
  std::uint32_t region = 0;
  WsId ws = 0;
  std::string tag;
  // A ring lease: its cursor and streamed sequence number, and the bytes'
  // offset in the ring.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ring;
  std::uint64_t ring_offset = 0;
  std::atomic<bool> released{false};

  static std::unique_ptr<State> make(std::shared_ptr<Inner> plane, api::DevicePtr ptr, std::uint64_t nbytes,
                                     std::size_t device, std::shared_ptr<Ev> use_start, std::shared_ptr<Ev> fill,
                                     std::uint32_t region, WsId ws, std::string tag) {
    auto s = std::make_unique<State>();
    s->plane = std::move(plane);
    s->ptr = ptr;
    s->nbytes = nbytes;
    s->device = device;
    s->use_start = std::move(use_start);
    s->fill = std::move(fill);
    s->region = region;
    s->ws = ws;
    s->tag = std::move(tag);
    return s;
  }
};

// A streaming cursor over one weight set on one device: regions resident
// when it was made are served in place and held there for its life; the
// others are copied ahead into a device ring, at most `window` positions
// ahead of the consumer. Dropping it closes it; while streamed leases or
// ring views live it is finished by the last of them instead.
class Cursor {
 public:
  Cursor(std::vector<bool> home, std::shared_ptr<Inner> plane, std::uint64_t id, api::DevicePtr ring_ptr,
         std::uint64_t ring_nbytes, std::uint64_t window)
      : home_(std::move(home)), plane_(std::move(plane)), id_(id), ring_ptr_(ring_ptr), ring_nbytes_(ring_nbytes),
        window_(window) {}
  Cursor(Cursor&& o) noexcept
      : home_(std::move(o.home_)), plane_(std::move(o.plane_)), id_(o.id_), ring_ptr_(o.ring_ptr_),
        ring_nbytes_(o.ring_nbytes_), window_(o.window_) {}
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();

  // The next use of `region`: a ring lease, a home lease, or a demand lease
  // when the region is not due within the next pass.
  Result<Lease> acquire(std::uint32_t region, api::Stream stream);
  Result<RingView> ring_view() const;
  std::uint64_t position() const;
  std::uint64_t passes() const;
  // LeaseViolation "close cursor" while streamed leases or ring views live.
  Result<void> close();
  const std::vector<bool>& home() const noexcept { return home_; }
  api::DevicePtr ring_ptr() const noexcept { return ring_ptr_; }
  std::uint64_t ring_nbytes() const noexcept { return ring_nbytes_; }
  std::uint64_t id() const noexcept { return id_; }

 private:
  std::vector<bool> home_;
  std::shared_ptr<Inner> plane_;
  std::uint64_t id_;
  api::DevicePtr ring_ptr_;
  std::uint64_t ring_nbytes_;
  std::uint64_t window_;
};

struct DevStats {
  std::int32_t ordinal = 0;
  std::string uuid;
  std::uint64_t granularity = 0;
  bool exportable = false;
  std::uint64_t budget = 0, committed = 0, mapped = 0, idle = 0, leased_bytes = 0, held_bytes = 0,
                over_budget_unreleasable = 0, reserved_va = 0;
  DevCounters counters;
};
struct WsStats {
  WsId id = 0;
  std::string name;
  std::uint64_t nbytes = 0;
  std::uint32_t regions = 0;
  std::uint64_t host_ready_bytes = 0, host_memfd_bytes = 0, evictions = 0, evicted_bytes = 0;
  std::vector<std::pair<std::int32_t, std::uint64_t>> devices;
};
struct PlaneStats {
  std::vector<DevStats> devices;
  std::vector<WsStats> sets;
  std::vector<std::tuple<std::string, std::int32_t, std::string, TagCounters>> stages;
  std::vector<std::tuple<std::string, std::int32_t, std::string, std::uint32_t, RegionCounters>> regions;
  std::optional<std::string> poisoned;
  std::uint64_t budget = 0, used = 0, ready_bytes = 0, registered_bytes = 0, memfd_bytes = 0;
  std::uint64_t cached_bytes = 0, direct_bytes = 0, buffered_bytes = 0, inline_bytes = 0, direct_refused = 0;
  std::uint64_t fills = 0, fill_bytes = 0, fill_ns = 0, evictions = 0, evicted_bytes = 0, register_failed = 0,
                trims = 0;
  std::uint64_t events_dropped = 0;
};

// The plane's interior, shared by the handle, tickets, leases, views and
// in-flight completions.
struct Inner : std::enable_shared_from_this<Inner> {
  OpenOptions opts;
  std::vector<DeviceRt> devices;
  std::shared_ptr<io::Readers> readers;
  std::shared_ptr<io::IoTally> tally;
  mutable std::mutex mu;
  std::condition_variable cv;
  Core core;  // guarded by mu

  Inner() = default;
  Inner(const Inner&) = delete;
  // Stops what is still running (an explicit close already stopped it).
  ~Inner();

  // The device index of a CUDA ordinal; Invalid "device {} is not served by
  // this plane".
  Result<std::size_t> device_index(std::int32_t ordinal) const;
  // Makes the device's primary context current for the guard's life.
  Result<cuda::CtxGuard> enter(std::size_t device) const;

  // ---- under mu ----
  Result<DevWs*> devws(WsId id, std::size_t device);
  Result<std::vector<std::uint32_t>> regions_or_all(WsId id, const std::optional<std::vector<std::uint32_t>>& list);
  Result<void> want_host(WsId id, const std::vector<std::uint32_t>& regions, std::int64_t priority, bool pin);
  Result<void> fill_host(WsId id, std::uint32_t region);
  Result<std::uint64_t> evict_host(std::uint64_t want, bool restricted, std::int64_t bound, Trim& trim);
  Result<std::pair<bool, std::uint64_t>> punch_region(WsId id, std::uint32_t region);
  Result<void> want_dev(WsId id, std::size_t device, const std::vector<std::uint32_t>& regions,
                        std::int64_t priority, bool pin);
  Result<void> submit_dev_fill(WsId id, std::size_t device, std::uint32_t region);
  Result<std::uint64_t> evict_dev(std::size_t device, std::uint64_t want, bool restricted, std::int64_t bound,
                                  Trim& trim);
  Result<std::uint64_t> unmap_region(WsId id, std::size_t device, std::uint32_t region, bool eviction);
  Result<std::shared_ptr<Ev>> begin_use(std::size_t device, WsId id, std::uint32_t region, const std::string& tag,
                                        api::Stream stream, const std::shared_ptr<Ev>& fill, std::uint64_t wait_ns,
                                        std::uint64_t bytes);
  // Turns completed timing records into counters: the front ones that have
  // completed, or with `scan_all` every completed one.
  void resolve_timings(bool scan_all);
  void account(const Timing& t);
  Result<Cur*> cursor(std::uint64_t id);
  Result<void> pump(std::uint64_t id);
  Result<void> hand_on(std::uint64_t id, std::uint64_t seq, std::shared_ptr<Ev> event);
  Result<void> release_ring(std::uint64_t id, std::uint64_t seq, std::shared_ptr<Ev> event);
  void reap(std::uint64_t id);
  Result<void> finish(std::uint64_t id);
  Result<RingView> ring_view(std::uint64_t id);

  // As acquire_home, with the device's context entered and `l` holding mu
  // (released while a fill is waited for).
  Result<Lease> acquire_held(std::unique_lock<std::mutex>& l, WsId id, std::size_t device, std::uint32_t region,
                             api::Stream stream, const std::string& tag, std::optional<std::int64_t> priority);

  // ---- without mu ----
  Result<Lease> acquire_home(WsId id, std::size_t device, std::uint32_t region, api::Stream stream,
                             const std::string& tag, std::optional<std::int64_t> priority);
  Result<View> view(WsId id, std::size_t device);
  void on_ring_copied(std::uint64_t id, std::uint64_t seq, bool from_pinned, WsId ws, std::uint32_t region,
                      std::size_t device, std::uint64_t len, Result<device::Copied> outcome);
  void on_host_filled(WsId id, std::uint32_t region, bool adopted, std::chrono::steady_clock::time_point start,
                      Result<void> outcome);
  void on_dev_filled(WsId id, std::size_t device, std::uint32_t region, bool from_pinned, std::uint64_t len,
                     Result<device::Copied> outcome);
  // Stops the movers (each finishes its queue) and the readers; skipped
  // for a thread of this plane's own.
  Result<void> stop_threads();

  bool stopped = false;  // guarded by mu: threads are stopped
};

// A shared handle to a plane; the last handle dropped closes it and writes
// a failure of that close to standard error
// ("morvelin-plane: implicit close failed: {}").
class Plane {
 public:
  static Result<Plane> open(OpenOptions opts);

  // Wraps a consumed store read lease as a byte source of this plane,
  // sharing the caller's store and catalog handles. No I/O; cannot fail.
  std::shared_ptr<io::Source> source(const morvelin_core::store::Store& store,
                                     std::shared_ptr<const morvelin_core::meta::Meta> meta,
                                     morvelin_core::read::ReadLease lease) const;
  Result<WsId> register_ws(std::string name, const std::shared_ptr<io::Source>& source,
                           const morvelin_core::read::ReadPlan& plan,
                           std::span<const std::vector<std::string>> regions, std::optional<int> host_fd = {}) const;
  Result<std::shared_ptr<const layout::Layout>> layout(WsId id) const;
  // Refuses (LeaseViolation "close") while cursors, leases, holds or views
  // of the weight set live; waits out its fills still under way, for at most
  // 30 seconds, before it refuses them.
  Result<void> close_ws(WsId id) const;
  Result<void> close() const;
  std::vector<std::pair<std::int32_t, std::string>> devices() const;
  Result<void> check() const;
  std::vector<Event> events() const;

  Result<Ticket> want(WsId id, std::optional<std::int32_t> tier, std::optional<std::vector<std::uint32_t>> regions,
                      std::int64_t priority, bool pin) const;
  Result<std::vector<Ticket>> replicate(WsId id, const std::vector<std::int32_t>& ordinals,
                                        std::optional<std::vector<std::uint32_t>> regions, std::int64_t priority,
                                        bool pin) const;
  Result<void> prioritise(WsId id, std::optional<std::int32_t> tier,
                          std::optional<std::vector<std::uint32_t>> regions, std::int64_t priority,
                          std::optional<bool> pin) const;
  Result<Trim> set_vram_budget(std::int32_t ordinal, std::uint64_t nbytes) const;
  Result<Trim> set_pinned_budget(std::uint64_t nbytes) const;
  Result<std::uint64_t> drop_regions(WsId id, std::optional<std::int32_t> tier,
                                     std::optional<std::vector<std::uint32_t>> regions) const;
  Result<int> host_fd(WsId id) const;

  Result<Lease> acquire(WsId id, std::int32_t ordinal, std::uint32_t region, api::Stream stream,
                        std::optional<std::int64_t> priority = {}) const;
  Result<View> view(WsId id, std::int32_t ordinal) const;
  // A cursor over `order`; ring_bytes defaults to window times the largest
  // streamed region.
  Result<Cursor> stream(WsId id, std::int32_t ordinal, std::vector<std::uint32_t> order, std::uint32_t window,
                        std::uint32_t repeat, std::int64_t priority, std::string tag,
                        std::optional<std::uint64_t> ring_bytes = {}) const;
  // Chunks checked against the driver's own mapping; a mismatch poisons.
  Result<std::uint64_t> verify(WsId id, std::int32_t ordinal) const;
  PlaneStats stats() const;

  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  struct Owner;
  Plane(std::shared_ptr<Owner> owner, std::shared_ptr<Inner> inner) noexcept
      : owner_(std::move(owner)), inner_(std::move(inner)) {}
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<Inner> inner_;
};

// Waits on the host for each event in order, emptying the list; the first
// failure is returned and the rest are let go unwaited.
Result<void> sync_all(std::vector<std::shared_ptr<Ev>>& events);
// Drops the events that have completed; one whose query fails stays.
void prune(std::vector<std::shared_ptr<Ev>>& events);
// Filled whose end event has completed becomes Resident.
Result<void> commit(DReg& r);

}  // namespace morvelin_plane::plane
