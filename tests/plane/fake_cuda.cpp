// A stand-in CUDA driver library for the plane's tests, built as
// "libcuda.so.1" in the build tree and found by the plane's own dlopen
// through the tests' library path. It exports the 37 entry points the plane
// looks up, over host memory:
//  - device address reservations are PROT_NONE ranges of this process and
//    stay so, so a host dereference of a device pointer faults as on a GPU;
//  - a chunk of device memory is host memory of its own, mapped once when
//    the chunk is made and its pages put in place then, as device memory
//    takes no page faults; cuMemMap and cuMemSetAccess only record which
//    chunk sits where, and every copy, memset and control entry point finds
//    a device address's bytes through that record. Mapping a chunk anew
//    thus costs no fresh host mapping, whose first touch of each page some
//    virtual machines make far dearer than the copy into it;
//  - released chunks are kept, up to a bound, and handed out again by
//    cuMemCreate, as a driver's allocator reuses device memory (the bytes of
//    a new allocation are whatever was there);
//  - a stream is a thread running its copies, event records and waits in
//    order; events are completion marks with a time stamp. The null
//    stream and the two special handles a caller may pass for the current
//    context's default streams (1: the legacy one, 2: the calling thread's
//    own) run their work at once, which orders it as a default stream must;
//  - what the driver refuses is refused: a call that works in the current
//    context without one current (CUDA_ERROR_INVALID_CONTEXT), and a stream
//    or event handle that was never made or was destroyed
//    (CUDA_ERROR_INVALID_HANDLE), as is destroying a default stream.
// Control entry points (fake_cuda_*) let a test inject failures, set knobs,
// read counts of calls and of live objects and swap two mappings, and let a
// benchmark find the host memory behind a device address. Built with
// FAKE_CUDA_WITHOUT_LAST it lacks the last entry point of the table.
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "plane/driver_api.hpp"

using namespace morvelin_plane::cuda::api;

namespace {

enum Entry : std::size_t {
#define FAKE_ENUM(name, field, ...) e_##field,
  MV_CUDA_ENTRY_POINTS(FAKE_ENUM)
#undef FAKE_ENUM
  kEntries
};
static_assert(kEntries == kEntryPoints);

constexpr const char* kEntryNames[] = {
#define FAKE_NAME(name, field, ...) name,
    MV_CUDA_ENTRY_POINTS(FAKE_NAME)
#undef FAKE_NAME
};

constexpr Result kInvalidDevice = 101;
constexpr Result kInvalidContext = 201;
constexpr Result kInvalidHandle = 400;
constexpr Result kNotRegistered = 713;
constexpr std::uint64_t kMiB = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// A failure armed for one entry point: after `skip` more calls pass, the
// next `count` calls (0: every later call) return `result`.
struct Armed {
  bool on = false;
  std::uint64_t skip = 0;
  std::uint64_t count = 0;
  Result result = 0;
};

struct Knobs {
  Result init_result = 0;
  std::uint64_t oom_after = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t copy_delay_us = 0;
  std::uint64_t register_delay_us = 0;  // page-locking a host range takes its time too
  int devices = 1;
  int vmm = 1;
  int posix_fd = 1;
  std::uint64_t granularity = 2 * kMiB;
};

struct Chunk {
  std::byte* bytes = nullptr;  // the chunk's host memory, mapped for its whole life
  std::uint64_t size = 0;
  std::uint64_t refs = 0;  // the creation's reference plus one per mapping and retain
};

struct Mapping {
  std::uint64_t size = 0;
  AllocHandle handle = 0;
  bool access = false;  // set by cuMemSetAccess: until then a touch faults
};

// Released chunks kept for reuse: enough for a test's or a benchmark's
// working set of small chunks, without hoarding a large one's memory.
constexpr std::uint64_t kPoolBytes = 256 * kMiB;

std::mutex mu;
Knobs knobs;                                   // guarded by mu
Armed armed[kEntries];                         // guarded by mu
Armed lost;                                    // guarded by mu: every entry but cuGetErrorName
std::atomic<std::uint64_t> calls[kEntries];
std::map<DevicePtr, std::uint64_t> reservations;  // guarded by mu
std::map<AllocHandle, Chunk> chunks;              // guarded by mu
std::map<DevicePtr, Mapping> mappings;            // guarded by mu
std::multimap<std::uint64_t, std::byte*> pool;    // guarded by mu: released chunks' memory by size
std::uint64_t pool_bytes = 0;                     // guarded by mu
std::map<std::uintptr_t, std::size_t> registered;  // guarded by mu
std::map<std::uintptr_t, std::size_t> host_allocs;  // guarded by mu
AllocHandle next_handle = 1;                      // guarded by mu
std::uint64_t chunk_bytes = 0;                    // guarded by mu
std::atomic<long long> live_events{0};
std::atomic<long long> live_streams{0};
// The handles made and not yet destroyed: any other value a caller passes
// is refused, never dereferenced. Guarded by mu.
std::set<const void*> stream_handles;
std::set<const void*> event_handles;

// The handles a caller may pass for the current context's default
// streams besides the null stream: the legacy default stream and the
// calling thread's own default stream.
const std::uintptr_t kStreamLegacy = 1;
const std::uintptr_t kStreamPerThread = 2;

// The calling thread's current context. Kept in a pthread key, not in
// thread_local storage: this library is loaded with dlopen, and the leak
// checker's scan of dynamically loaded thread-local blocks at exit is not
// safe against threads still running then.
pthread_key_t current_key = [] {
  pthread_key_t k;
  pthread_key_create(&k, nullptr);
  return k;
}();
Context current_context() { return static_cast<Context>(pthread_getspecific(current_key)); }

bool default_stream(const void* s) {
  const auto v = reinterpret_cast<std::uintptr_t>(s);
  return v == 0 || v == kStreamLegacy || v == kStreamPerThread;
}

bool fire(Armed& a) {
  if (!a.on) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  if (a.count > 0 && --a.count == 0) a.on = false;
  return true;
}

// Counts the call; an armed failure's result, or 0.
Result enter(Entry e) {
  calls[e].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard l(mu);
  if (e != e_get_error_name && fire(lost)) return lost.result;
  if (fire(armed[e])) return armed[e].result;
  return kSuccess;
}

}  // namespace

// The driver's handle types are pointers to these.
namespace morvelin_plane::cuda::api {

struct OpaqueContext {
  int device = 0;
};

// What an event's records and waits work on. A record or wait queued on a
// stream holds a share of it, so destroying the event while they are still
// queued frees it only once they have run, as the driver allows.
struct EventMark {
  std::mutex m;
  std::condition_variable cv;
  bool timing = true;
  std::uint64_t recorded = 0;   // generations recorded so far
  std::uint64_t completed = 0;  // the newest generation that ran
  Clock::time_point at{};
};

struct OpaqueEvent {
  std::shared_ptr<EventMark> mark = std::make_shared<EventMark>();
};

struct OpaqueStream {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;  // guarded by m
  bool busy = false;                        // guarded by m
  bool stop = false;                        // guarded by m
  bool asleep = false;                      // guarded by m: the worker waits on cv for work
  std::atomic<std::uint64_t> pushed{0};
  std::thread worker;

  // A device's engine takes queued work up without the host making a
  // system call, so the worker looks for more work for a while before it
  // sleeps: a record or copy queued on a busy stream then costs what
  // queueing costs, and no waking of the worker.
  void run() {
    std::unique_lock l(m);
    for (;;) {
      if (tasks.empty() && !stop) {
        const std::uint64_t seen = pushed.load(std::memory_order_acquire);
        l.unlock();
        const auto until = Clock::now() + std::chrono::microseconds(200);
        while (pushed.load(std::memory_order_acquire) == seen && Clock::now() < until) __builtin_ia32_pause();
        l.lock();
        asleep = true;
        cv.wait(l, [&] { return stop || !tasks.empty(); });
        asleep = false;
      }
      if (tasks.empty()) return;
      auto task = std::move(tasks.front());
      tasks.pop_front();
      busy = true;
      l.unlock();
      task();
      l.lock();
      busy = false;
      cv.notify_all();
    }
  }
  void push(std::function<void()> task) {
    std::lock_guard l(m);
    tasks.push_back(std::move(task));
    pushed.fetch_add(1, std::memory_order_release);
    if (asleep) cv.notify_all();
  }
  void drain() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return tasks.empty() && !busy; });
  }
};

}  // namespace morvelin_plane::cuda::api

namespace {

OpaqueContext contexts[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};

// CUDA_ERROR_INVALID_CONTEXT unless the calling thread has a context
// current: work that goes to the current context, and the default streams
// that name its streams, need one.
Result need_context() { return current_context() ? kSuccess : kInvalidContext; }

// A stream a call may work on: one of the current context's default
// streams (which need a context current), or a live stream of this driver.
Result usable_stream(Stream s) {
  if (default_stream(s)) return need_context();
  std::lock_guard l(mu);
  return stream_handles.contains(s) ? kSuccess : kInvalidHandle;
}

Result usable_event(Event e) {
  std::lock_guard l(mu);
  return e != nullptr && event_handles.contains(e) ? kSuccess : kInvalidHandle;
}

// Runs `task` on the stream, or at once on a default stream.
void submit(Stream s, std::function<void()> task) {
  if (default_stream(s)) {
    task();
    return;
  }
  s->push(std::move(task));
}

// Sleeps for the microseconds a delay knob holds (without the lock).
void delay(std::uint64_t Knobs::*knob) {
  std::uint64_t us;
  {
    std::lock_guard l(mu);
    us = knobs.*knob;
  }
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// The reservation that holds [p, p + n), if any (mu held).
bool in_reservation(DevicePtr p, std::uint64_t n) {
  auto it = reservations.upper_bound(p);
  if (it == reservations.begin()) return false;
  --it;
  return p >= it->first && p + n <= it->first + it->second;
}

void drop_ref(AllocHandle h) {
  auto it = chunks.find(h);
  if (it == chunks.end()) return;
  if (--it->second.refs == 0) {
    const Chunk& c = it->second;
    if (pool_bytes + c.size <= kPoolBytes) {
      pool.emplace(c.size, c.bytes);
      pool_bytes += c.size;
    } else {
      ::munmap(c.bytes, c.size);
    }
    chunk_bytes -= c.size;
    chunks.erase(it);
  }
}

// A released chunk's memory of `size` bytes, taken from the pool, or
// nullptr (mu held).
std::byte* pooled(std::uint64_t size) {
  auto it = pool.find(size);
  if (it == pool.end()) return nullptr;
  std::byte* bytes = it->second;
  pool.erase(it);
  pool_bytes -= size;
  return bytes;
}

// New memory for a chunk, its pages in place (huge pages where the kernel
// gives them, as a GPU maps its memory in large pages); nullptr when there
// is none.
std::byte* new_memory(std::uint64_t size) {
  constexpr std::uint64_t kHuge = 2 * kMiB;
  void* m = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto raw = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t base = (raw + kHuge - 1) / kHuge * kHuge;
  if (base > raw) ::munmap(m, base - raw);
  ::munmap(reinterpret_cast<void*>(base + size), raw + kHuge - base);
  auto* bytes = reinterpret_cast<std::byte*>(base);
  (void)::madvise(bytes, size, MADV_HUGEPAGE);
  if (::madvise(bytes, size, MADV_POPULATE_WRITE) != 0) std::memset(bytes, 0, size);
  return bytes;
}

// Where the bytes at device address `p` are for the host, and how many
// follow there contiguously: in the chunk's memory when a mapping open to
// access holds `p`; else `p` itself, up to the next mapping (a touch of
// unmapped device memory then faults as on a GPU, and memory outside every
// reservation is plain host memory, as a test's may be).
struct Place {
  std::byte* at = nullptr;
  std::uint64_t run = 0;
  bool in_chunk = false;
};
Place place(DevicePtr p) {
  std::lock_guard l(mu);
  auto next = mappings.upper_bound(p);
  if (next != mappings.begin()) {
    const auto& [start, m] = *std::prev(next);
    if (p - start < m.size) {
      if (m.access) return {chunks.at(m.handle).bytes + (p - start), start + m.size - p, true};
      return {reinterpret_cast<std::byte*>(p), start + m.size - p};
    }
  }
  return {reinterpret_cast<std::byte*>(p),
          next == mappings.end() ? std::numeric_limits<std::uint64_t>::max() : next->first - p};
}

// One end of a copy: a device address, found piece by piece through
// `place`, or host memory.
struct End {
  std::uintptr_t at;
  bool device;
  Place find() const {
    return device ? place(at) : Place{reinterpret_cast<std::byte*>(at), std::numeric_limits<std::uint64_t>::max()};
  }
};

// Copies n bytes from `src`, or sets them to `value` when there is none,
// across as many chunks as the device ends span.
void move_bytes(End dst, std::optional<End> src, std::uint64_t n, unsigned char value = 0) {
  while (n > 0) {
    const Place d = dst.find();
    std::uint64_t k = std::min(n, d.run);
    if (src) {
      const Place s = src->find();
      k = std::min(k, s.run);
      std::memmove(d.at, s.at, k);
      src->at += k;
    } else {
      std::memset(d.at, value, k);
    }
    dst.at += k;
    n -= k;
  }
}

int device_count() {
  std::lock_guard l(mu);
  return knobs.devices;
}

}  // namespace

extern "C" {

// ---- Control ---------------------------------------------------------------

// Arms a failure of `entry` ("*": every entry point but cuGetErrorName, a
// lost device): after nth - 1 more calls pass, `count` calls (0: all later
// ones) return `result`. nth 0 disarms it.
void fake_cuda_fail(const char* entry, unsigned long long nth, unsigned long long count, int result) {
  std::lock_guard l(mu);
  Armed a{nth > 0, nth > 0 ? nth - 1 : 0, count, result};
  if (std::string_view(entry) == "*") {
    lost = a;
    return;
  }
  for (std::size_t i = 0; i < kEntries; ++i)
    if (std::string_view(entry) == kEntryNames[i]) armed[i] = a;
}

// Knobs: "init_result", "oom_after" (bytes of live chunks; negative: no
// limit), "copy_delay_us", "register_delay_us", "devices", "vmm", "posix_fd",
// "granularity".
void fake_cuda_set(const char* knob, long long value) {
  std::lock_guard l(mu);
  const std::string_view k(knob);
  const auto u = static_cast<std::uint64_t>(value);
  if (k == "init_result") knobs.init_result = static_cast<Result>(value);
  if (k == "oom_after") knobs.oom_after = value < 0 ? std::numeric_limits<std::uint64_t>::max() : u;
  if (k == "copy_delay_us") knobs.copy_delay_us = u;
  if (k == "register_delay_us") knobs.register_delay_us = u;
  if (k == "devices") knobs.devices = static_cast<int>(value);
  if (k == "vmm") knobs.vmm = static_cast<int>(value);
  if (k == "posix_fd") knobs.posix_fd = static_cast<int>(value);
  if (k == "granularity") knobs.granularity = u;
}

// Swaps what two mappings of equal size show, the bytes and the handles the
// driver reports for them, behind the back of whoever mapped them (a
// mapping changed by another user of the device). 0 when done, -1 when an
// address does not start a mapping or the sizes differ.
int fake_cuda_swap(unsigned long long a, unsigned long long b) {
  std::lock_guard l(mu);
  auto ma = mappings.find(a), mb = mappings.find(b);
  if (ma == mappings.end() || mb == mappings.end() || ma->second.size != mb->second.size) return -1;
  std::swap(ma->second.handle, mb->second.handle);
  return 0;
}

// The host memory behind device address `address` and, in `*bytes`, how
// many bytes follow it in the same chunk; nullptr when no mapping open to
// access holds the address. For a benchmark's reference copies, which must
// write where the driver's copies do.
void* fake_cuda_host(unsigned long long address, unsigned long long* bytes) {
  const Place at = place(address);
  if (!at.in_chunk) return nullptr;
  *bytes = at.run;
  return at.at;
}

// Calls of one entry point since the last reset.
unsigned long long fake_cuda_calls(const char* entry) {
  for (std::size_t i = 0; i < kEntries; ++i)
    if (std::string_view(entry) == kEntryNames[i]) return calls[i].load();
  return 0;
}

// Live objects: "chunks", "chunk_bytes", "mappings", "reservations",
// "events", "streams", "registered", "host_allocs".
long long fake_cuda_count(const char* what) {
  std::lock_guard l(mu);
  const std::string_view w(what);
  if (w == "chunks") return static_cast<long long>(chunks.size());
  if (w == "chunk_bytes") return static_cast<long long>(chunk_bytes);
  if (w == "mappings") return static_cast<long long>(mappings.size());
  if (w == "reservations") return static_cast<long long>(reservations.size());
  if (w == "events") return live_events.load();
  if (w == "streams") return live_streams.load();
  if (w == "registered") return static_cast<long long>(registered.size());
  if (w == "host_allocs") return static_cast<long long>(host_allocs.size());
  return -1;
}

// Disarms every failure, restores the knobs and zeroes the call counts;
// live objects stay.
void fake_cuda_reset() {
  std::lock_guard l(mu);
  knobs = Knobs{};
  for (auto& a : armed) a = Armed{};
  lost = Armed{};
  for (auto& c : calls) c.store(0);
}

// ---- Entry points ------------------------------------------------------------

Result cuInit(unsigned flags) {
  if (Result r = enter(e_init)) return r;
  std::lock_guard l(mu);
  return flags != 0 ? kInvalidValue : knobs.init_result;
}

Result cuGetErrorName(Result code, const char** name) {
  enter(e_get_error_name);
  static const std::map<Result, const char*> names = {
      {0, "CUDA_SUCCESS"},
      {1, "CUDA_ERROR_INVALID_VALUE"},
      {2, "CUDA_ERROR_OUT_OF_MEMORY"},
      {3, "CUDA_ERROR_NOT_INITIALIZED"},
      {100, "CUDA_ERROR_NO_DEVICE"},
      {101, "CUDA_ERROR_INVALID_DEVICE"},
      {201, "CUDA_ERROR_INVALID_CONTEXT"},
      {400, "CUDA_ERROR_INVALID_HANDLE"},
      {600, "CUDA_ERROR_NOT_READY"},
      {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
      {712, "CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED"},
      {713, "CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED"},
      {999, "CUDA_ERROR_UNKNOWN"},
  };
  auto it = names.find(code);
  if (it == names.end()) {
    *name = nullptr;
    return kInvalidValue;
  }
  *name = it->second;
  return kSuccess;
}

Result cuDeviceGet(Device* device, int ordinal) {
  if (Result r = enter(e_device_get)) return r;
  if (ordinal < 0 || ordinal >= device_count()) return kInvalidDevice;
  *device = ordinal;
  return kSuccess;
}

Result cuDeviceGetCount(int* count) {
  if (Result r = enter(e_device_get_count)) return r;
  *count = device_count();
  return kSuccess;
}

Result cuDeviceGetAttribute(int* value, int attribute, Device device) {
  if (Result r = enter(e_device_get_attribute)) return r;
  if (device < 0 || device >= device_count()) return kInvalidDevice;
  std::lock_guard l(mu);
  if (attribute == kAttrVirtualMemory) *value = knobs.vmm;
  else if (attribute == kAttrPosixFdHandles) *value = knobs.posix_fd;
  else return kInvalidValue;
  return kSuccess;
}

// Device k's UUID bytes are 0x11 * i + k: device 0 reads 00 11 22 … ff.
Result cuDeviceGetUuid_v2(unsigned char* bytes, Device device) {
  if (Result r = enter(e_device_get_uuid)) return r;
  if (device < 0 || device >= device_count()) return kInvalidDevice;
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(0x11 * i + device);
  return kSuccess;
}

Result cuDevicePrimaryCtxRetain(Context* ctx, Device device) {
  if (Result r = enter(e_primary_ctx_retain)) return r;
  if (device < 0 || device >= device_count() || device >= 8) return kInvalidDevice;
  *ctx = &contexts[device];
  return kSuccess;
}

Result cuCtxGetCurrent(Context* ctx) {
  if (Result r = enter(e_ctx_get_current)) return r;
  *ctx = current_context();
  return kSuccess;
}

Result cuCtxSetCurrent(Context ctx) {
  if (Result r = enter(e_ctx_set_current)) return r;
  pthread_setspecific(current_key, ctx);
  return kSuccess;
}

Result cuStreamCreate(Stream* stream, unsigned /*flags*/) {
  if (Result r = enter(e_stream_create)) return r;
  if (Result r = need_context()) return r;
  auto* s = new OpaqueStream;
  s->worker = std::thread([s] { s->run(); });
  live_streams.fetch_add(1);
  {
    std::lock_guard l(mu);
    stream_handles.insert(s);
  }
  *stream = s;
  return kSuccess;
}

Result cuStreamDestroy_v2(Stream s) {
  if (Result r = enter(e_stream_destroy)) return r;
  {
    // A default stream is the context's own and is never destroyed.
    std::lock_guard l(mu);
    if (default_stream(s) || stream_handles.erase(s) == 0) return kInvalidHandle;
  }
  {
    std::lock_guard l(s->m);
    s->stop = true;
    s->cv.notify_all();
  }
  s->worker.join();  // runs what was queued first, as the driver does
  delete s;
  live_streams.fetch_sub(1);
  return kSuccess;
}

Result cuStreamSynchronize(Stream s) {
  if (Result r = enter(e_stream_synchronize)) return r;
  if (Result r = usable_stream(s)) return r;
  if (!default_stream(s)) s->drain();
  return kSuccess;
}

Result cuStreamWaitEvent(Stream s, Event e, unsigned /*flags*/) {
  if (Result r = enter(e_stream_wait_event)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  if (Result r = usable_event(e)) return r;
  std::uint64_t target;
  {
    std::lock_guard l(e->mark->m);
    target = e->mark->recorded;
  }
  submit(s, [m = e->mark, target] {
    std::unique_lock l(m->m);
    m->cv.wait(l, [&] { return m->completed >= target; });
  });
  return kSuccess;
}

Result cuLaunchHostFunc(Stream s, HostFn fn, void* data) {
  if (Result r = enter(e_launch_host_func)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  if (fn == nullptr) return kInvalidValue;
  submit(s, [fn, data] { fn(data); });
  return kSuccess;
}

Result cuEventCreate(Event* event, unsigned flags) {
  if (Result r = enter(e_event_create)) return r;
  if (Result r = need_context()) return r;
  auto* e = new OpaqueEvent;
  e->mark->timing = (flags & kEventDisableTiming) == 0;
  live_events.fetch_add(1);
  {
    std::lock_guard l(mu);
    event_handles.insert(e);
  }
  *event = e;
  return kSuccess;
}

Result cuEventDestroy_v2(Event e) {
  if (Result r = enter(e_event_destroy)) return r;
  {
    std::lock_guard l(mu);
    if (e == nullptr || event_handles.erase(e) == 0) return kInvalidHandle;
  }
  delete e;
  live_events.fetch_sub(1);
  return kSuccess;
}

Result cuEventRecord(Event e, Stream s) {
  if (Result r = enter(e_event_record)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_event(e)) return r;
  if (Result r = usable_stream(s)) return r;
  std::uint64_t gen;
  {
    std::lock_guard l(e->mark->m);
    gen = ++e->mark->recorded;
  }
  submit(s, [m = e->mark, gen] {
    std::lock_guard l(m->m);
    if (gen > m->completed) m->completed = gen;
    m->at = Clock::now();
    m->cv.notify_all();
  });
  return kSuccess;
}

Result cuEventQuery(Event e) {
  if (Result r = enter(e_event_query)) return r;
  if (Result r = usable_event(e)) return r;
  EventMark& m = *e->mark;
  std::lock_guard l(m.m);
  return m.completed >= m.recorded ? kSuccess : kNotReady;
}

Result cuEventSynchronize(Event e) {
  if (Result r = enter(e_event_synchronize)) return r;
  if (Result r = usable_event(e)) return r;
  EventMark& m = *e->mark;
  std::unique_lock l(m.m);
  const std::uint64_t target = m.recorded;
  m.cv.wait(l, [&] { return m.completed >= target; });
  return kSuccess;
}

Result cuEventElapsedTime(float* ms, Event start, Event end) {
  if (Result r = enter(e_event_elapsed_time)) return r;
  if (Result r = usable_event(start)) return r;
  if (Result r = usable_event(end)) return r;
  EventMark &a = *start->mark, &b = *end->mark;
  // One event as both ends takes its lock once.
  std::unique_lock la(a.m), lb(b.m, std::defer_lock);
  if (&a != &b) {
    la.unlock();
    std::lock(la, lb);
  }
  if (!a.timing || !b.timing) return kInvalidHandle;
  if (a.recorded == 0 || b.recorded == 0) return kInvalidHandle;
  if (a.completed < a.recorded || b.completed < b.recorded) return kNotReady;
  *ms = std::chrono::duration<float, std::milli>(b.at - a.at).count();
  return kSuccess;
}

Result cuMemcpyHtoDAsync_v2(DevicePtr dst, const void* src, std::size_t n, Stream s) {
  if (Result r = enter(e_memcpy_htod_async)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  submit(s, [dst, src, n] {
    delay(&Knobs::copy_delay_us);
    move_bytes(End{dst, true}, End{reinterpret_cast<std::uintptr_t>(src), false}, n);
  });
  return kSuccess;
}

Result cuMemcpyDtoHAsync_v2(void* dst, DevicePtr src, std::size_t n, Stream s) {
  if (Result r = enter(e_memcpy_dtoh_async)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  submit(s, [dst, src, n] {
    delay(&Knobs::copy_delay_us);
    move_bytes(End{reinterpret_cast<std::uintptr_t>(dst), false}, End{src, true}, n);
  });
  return kSuccess;
}

Result cuMemcpyDtoDAsync_v2(DevicePtr dst, DevicePtr src, std::size_t n, Stream s) {
  if (Result r = enter(e_memcpy_dtod_async)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  submit(s, [dst, src, n] { move_bytes(End{dst, true}, End{src, true}, n); });
  return kSuccess;
}

Result cuMemsetD8Async(DevicePtr dst, unsigned char value, std::size_t n, Stream s) {
  if (Result r = enter(e_memset_d8_async)) return r;
  if (Result r = need_context()) return r;
  if (Result r = usable_stream(s)) return r;
  submit(s, [dst, value, n] { move_bytes(End{dst, true}, std::nullopt, n, value); });
  return kSuccess;
}

Result cuMemHostRegister_v2(void* p, std::size_t n, unsigned /*flags*/) {
  if (Result r = enter(e_mem_host_register)) return r;
  if (Result r = need_context()) return r;
  if (n == 0) return kInvalidValue;
  delay(&Knobs::register_delay_us);
  std::lock_guard l(mu);
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  auto it = registered.upper_bound(a + n - 1);
  if (it != registered.begin()) {
    --it;
    if (it->first + it->second > a) return kHostMemoryAlreadyRegistered;
  }
  registered[a] = n;
  return kSuccess;
}

Result cuMemHostUnregister(void* p) {
  if (Result r = enter(e_mem_host_unregister)) return r;
  if (Result r = need_context()) return r;
  std::lock_guard l(mu);
  return registered.erase(reinterpret_cast<std::uintptr_t>(p)) == 1 ? kSuccess : kNotRegistered;
}

Result cuMemHostAlloc(void** p, std::size_t n, unsigned /*flags*/) {
  if (Result r = enter(e_mem_host_alloc)) return r;
  if (Result r = need_context()) return r;
  // Page-locked memory is resident from the start, its pages in place (in
  // large pages where the kernel gives them), so its first use takes no
  // page faults.
  void* m = new_memory((std::max<std::size_t>(n, 1) + 4095) / 4096 * 4096);
  if (m == nullptr) return kOutOfMemory;
  std::lock_guard l(mu);
  host_allocs[reinterpret_cast<std::uintptr_t>(m)] = n == 0 ? 1 : n;
  *p = m;
  return kSuccess;
}

Result cuMemFreeHost(void* p) {
  if (Result r = enter(e_mem_free_host)) return r;
  if (Result r = need_context()) return r;
  std::lock_guard l(mu);
  auto it = host_allocs.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == host_allocs.end()) return kInvalidValue;
  ::munmap(p, it->second);
  host_allocs.erase(it);
  return kSuccess;
}

Result cuMemGetAllocationGranularity(std::size_t* g, const AllocationProp* prop, int /*option*/) {
  if (Result r = enter(e_mem_get_granularity)) return r;
  if (prop->type != kAllocationPinned || prop->location_type != kLocationDevice) return kInvalidValue;
  std::lock_guard l(mu);
  *g = knobs.granularity;
  return kSuccess;
}

Result cuMemAddressReserve(DevicePtr* out, std::size_t size, std::size_t align, DevicePtr /*addr*/,
                           unsigned long long /*flags*/) {
  if (Result r = enter(e_mem_address_reserve)) return r;
  std::lock_guard l(mu);
  if (size == 0 || size % knobs.granularity != 0) return kInvalidValue;
  if (align == 0) align = knobs.granularity;
  void* m = ::mmap(nullptr, size + align, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return kOutOfMemory;
  const auto raw = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t base = (raw + align - 1) / align * align;
  if (base > raw) ::munmap(m, base - raw);
  if (raw + align > base) ::munmap(reinterpret_cast<void*>(base + size), raw + align - base);
  reservations[base] = size;
  *out = base;
  return kSuccess;
}

Result cuMemAddressFree(DevicePtr p, std::size_t size) {
  if (Result r = enter(e_mem_address_free)) return r;
  std::lock_guard l(mu);
  auto it = reservations.find(p);
  if (it == reservations.end() || it->second != size) return kInvalidValue;
  auto m = mappings.lower_bound(p);
  if (m != mappings.end() && m->first < p + size) return kInvalidValue;  // still mapped
  ::munmap(reinterpret_cast<void*>(p), size);
  reservations.erase(it);
  return kSuccess;
}

Result cuMemCreate(AllocHandle* handle, std::size_t size, const AllocationProp* prop, unsigned long long /*flags*/) {
  if (Result r = enter(e_mem_create)) return r;
  std::byte* bytes = nullptr;
  {
    std::lock_guard l(mu);
    if (prop->type != kAllocationPinned || prop->location_type != kLocationDevice || prop->location_id < 0 ||
        prop->location_id >= knobs.devices)
      return kInvalidValue;
    if (size == 0 || size % knobs.granularity != 0) return kInvalidValue;
    if (chunk_bytes + size > knobs.oom_after || chunk_bytes + size < chunk_bytes) return kOutOfMemory;
    chunk_bytes += size;  // now, so that creations side by side keep within the limit
    bytes = pooled(size);
  }
  // New memory's pages are put in place without the lock: copies and other
  // calls go on meanwhile.
  if (!bytes) bytes = new_memory(size);
  std::lock_guard l(mu);
  if (!bytes) {
    chunk_bytes -= size;
    return kOutOfMemory;
  }
  const AllocHandle h = next_handle++;
  chunks[h] = Chunk{bytes, size, 1};
  *handle = h;
  return kSuccess;
}

Result cuMemRelease(AllocHandle h) {
  if (Result r = enter(e_mem_release)) return r;
  std::lock_guard l(mu);
  if (!chunks.contains(h)) return kInvalidValue;
  drop_ref(h);
  return kSuccess;
}

Result cuMemMap(DevicePtr p, std::size_t size, std::size_t offset, AllocHandle h, unsigned long long /*flags*/) {
  if (Result r = enter(e_mem_map)) return r;
  std::lock_guard l(mu);
  auto c = chunks.find(h);
  if (c == chunks.end() || offset != 0 || size != c->second.size || !in_reservation(p, size)) return kInvalidValue;
  auto next = mappings.lower_bound(p);
  if (next != mappings.end() && next->first < p + size) return kInvalidValue;
  if (next != mappings.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > p) return kInvalidValue;
  }
  mappings[p] = Mapping{size, h};
  ++c->second.refs;
  return kSuccess;
}

Result cuMemUnmap(DevicePtr p, std::size_t size) {
  if (Result r = enter(e_mem_unmap)) return r;
  std::lock_guard l(mu);
  // The range must be made of whole mappings back to back.
  std::uint64_t at = p;
  auto it = mappings.find(p);
  while (at < p + size) {
    if (it == mappings.end() || it->first != at) return kInvalidValue;
    at += it->second.size;
    ++it;
  }
  if (at != p + size) return kInvalidValue;
  for (at = p; at < p + size;) {
    auto m = mappings.find(at);
    at += m->second.size;
    drop_ref(m->second.handle);
    mappings.erase(m);
  }
  return kSuccess;
}

Result cuMemSetAccess(DevicePtr p, std::size_t size, const AccessDesc* desc, std::size_t count) {
  if (Result r = enter(e_mem_set_access)) return r;
  std::lock_guard l(mu);
  if (count != 1 || desc->location_type != kLocationDevice || desc->location_id < 0 ||
      desc->location_id >= knobs.devices || desc->flags != kAccessReadWrite)
    return kInvalidValue;
  std::uint64_t at = p;
  auto it = mappings.upper_bound(p);
  if (it == mappings.begin()) return kInvalidValue;
  const auto first = --it;
  while (at < p + size) {
    if (it == mappings.end() || it->first > at || it->first + it->second.size <= at) return kInvalidValue;
    at = it->first + it->second.size;
    ++it;
  }
  for (auto m = first; m != it; ++m) m->second.access = true;
  return kSuccess;
}

#ifndef FAKE_CUDA_WITHOUT_LAST
Result cuMemRetainAllocationHandle(AllocHandle* h, void* addr) {
  if (Result r = enter(e_mem_retain_allocation_handle)) return r;
  std::lock_guard l(mu);
  const auto a = reinterpret_cast<DevicePtr>(addr);
  auto it = mappings.upper_bound(a);
  if (it == mappings.begin()) return kInvalidValue;
  --it;
  if (a >= it->first + it->second.size) return kInvalidValue;
  ++chunks[it->second.handle].refs;
  *h = it->second.handle;
  return kSuccess;
}
#endif

}  // extern "C"
