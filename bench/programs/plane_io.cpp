// The device plane's side of bench/plane_io.sh: a store of blobs, the plane's
// disk readers filling a pinned memory file from them, the references that
// read the same blobs without the plane, and the copy movers over the
// stand-in driver (run with LD_LIBRARY_PATH=<build>/fake-cuda).
//
// usage:
//   plane_io make <dir> <bytes>
//       a store in <dir>/store holding <bytes> of pseudo-random blobs of
//       64 MiB (the last shorter), listed in <dir>/objects
//   plane_io fill <dir> <readers>
//       the blobs as one region each, filled into a new memory file by
//       <readers> reader threads the way the pinned tier fills (region lock,
//       one background read per item, direct I/O, filled bit)
//   plane_io pread <dir> <threads> <chunk-bytes> direct|buffered fresh|touched|remapped|large
//       the reference: every blob cut into chunks read by <threads> threads
//       with pread(2), O_DIRECT or not, into a new memory file of the same
//       size, fresh as the plane's memory file is when it fills, touched
//       before the clock starts, as device memory takes no page faults, or
//       remapped (see `Dest`)
//   plane_io stage <dir> <readers> <buffers> <staging-bytes> cold|warm
//       one mover copies the whole layout to a device range, staged from
//       disk through <buffers> buffers of <staging-bytes>, after a first
//       job through every buffer (cold: whose bytes are then dropped from
//       the page cache again)
//   plane_io want <dir> <readers>
//       a plane serving no device registers the blobs as one weight set
//       and makes all of it resident in the pinned tier: `want` and the
//       ticket's wait are timed
//   plane_io pinned <rounds>
//       64 MiB copies from a registered memory file to a device range by a
//       mover, against memcpy of the same bytes to the same range, in
//       alternating rounds
//   plane_io devfill <dir> <readers> pinned|disk <rounds>
//       a plane serving device 0 of the stand-in driver fills the whole
//       weight set onto the device with `want` (the ticket's wait timed):
//       from its pinned tier, made resident beforehand, or from disk with
//       the blobs' pages dropped from the cache before each round; pinned
//       rounds alternate with a memcpy of the same bytes from the memory
//       file to the same device range and to a remapped one (see `Dest`)
//   plane_io rate <dir> <round-trips>
//       acquire + release round trips on one resident device region, against
//       the driver work a round trip cannot do without (two event records
//       and a query on the consumer stream), made directly
// prints: "<bytes> <seconds>" (fill: then the direct and page-cache byte
// counts); pinned: the median seconds of both and the median of the rounds' own ratios; devfill:
// "<bytes> <median seconds>", pinned then the median memcpy seconds to the
// device range and to a remapped range; rate:
// "<round trips> <plane seconds> <driver seconds> <events created after
// warm-up>". The clock covers the reads and copies only: the memory file,
// the threads and the device range are made before it starts.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/must.hpp"
#include "bench/plane_calls.hpp"
#include "core/base/work/pages.hpp"
#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "bench/noise.hpp"
#include "plane/arena.hpp"
#include "plane/host.hpp"
#include "plane/io.hpp"
#include "plane/mover.hpp"
#include "plane/plane.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = morvelin_core::store;
namespace meta = morvelin_core::meta;
namespace read = morvelin_core::read;
namespace ids = morvelin_core::ids;
namespace plane = morvelin_plane;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBlob = 64ull << 20;

[[noreturn]] void die(const std::string& what) { mvbench::die("plane_io", what); }

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  return mvbench::must("plane_io", std::move(r), what);
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


// The store, its metadata and the listed blobs, with a read lease and a
// layout of one region per blob.
struct Blobs {
  std::optional<store::Store> st;
  std::shared_ptr<const meta::Meta> md;
  std::vector<ids::ObjectRef> objects;
  plane::layout::Layout layout;
  read::ReadPlan plan;
  std::vector<std::vector<std::string>> regions;

  explicit Blobs(const fs::path& dir) {
    st.emplace(must(store::Store::open(dir / "store"), "open store"));
    md = std::make_shared<const meta::Meta>(must(meta::Meta::open(*st), "open catalog"));
    std::ifstream list(dir / "objects");
    ids::ObjectRef ref;
    while (list >> ref.sha256 >> ref.length) objects.push_back(ref);
    if (objects.empty()) die("no objects listed; run make first");
    std::vector<read::PlanItem> items;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
      items.push_back(read::PlanItem{fmt::format("m/w{}#data", i), read::ObjectRange{objects[i], 0, objects[i].length},
                                     at, objects[i].length});
      regions.push_back({fmt::format("m/w{}", i)});
      at += objects[i].length;
    }
    plan = must(read::ReadPlan::from_items(std::move(items)), "plan");
    layout = must(plane::layout::Layout::build(plan, regions), "layout");
  }
  std::shared_ptr<plane::io::Source> source() const {
    auto lease = must(read::acquire(*st, *md, std::string(64, '0'), objects), "lease");
    return plane::io::Source::create(*st, md, std::move(lease), true, this);
  }
  std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const auto& o : objects) n += o.length;
    return n;
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& o : objects) out.push_back(st->object_path(o.sha256));
    return out;
  }
};

int cmd_make(const fs::path& dir, std::uint64_t bytes) {
  auto st = must(store::Store::init(dir / "store"), "init store");
  std::ofstream list(dir / "objects");
  for (std::uint64_t at = 0, i = 0; at < bytes; at += kBlob, ++i) {
    mvbench::Noise noise(std::min(kBlob, bytes - at), 0x9e3779b97f4a7c15ull * (i + 1));
    auto put = must(st.put_stream(noise, std::nullopt, store::Fault{}), "put");
    list << put.sha256 << ' ' << put.length << '\n';
  }
  return 0;
}

int cmd_fill(const fs::path& dir, std::size_t readers_n) {
  Blobs b(dir);
  auto src = b.source();
  auto mem = must(plane::host::HostMem::create("bench", b.layout), "memory file");
  auto readers = must(plane::io::Readers::create(readers_n), "readers");
  plane::io::IoTally tally;
  std::latch done(static_cast<std::ptrdiff_t>(b.layout.regions.size()));
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  for (std::uint32_t r = 0; r < b.layout.regions.size(); ++r) {
    const auto& region = b.layout.regions[r];
    must(mem->lock(r, plane::host::Lock::shared, true), "region lock");
    auto batch = plane::io::Batch::create(region.items.size(), [&, r](plane::Result<void> res) {
      if (res) mem->set_filled(r);
      else failed = true;
      (void)mem->lock(r, plane::host::Lock::unlock, false);
      done.count_down();
    });
    for (const auto& item : region.items)
      readers->submit(false, [&, item, batch] {
        batch->finish(src->read_item(item, mem->data() + item.offset, false, tally));
      });
  }
  done.wait();
  const double secs = since(t0);
  readers->shutdown();
  if (failed) die("a fill failed");
  std::printf("%llu %.6f %llu %llu\n", static_cast<unsigned long long>(b.bytes()), secs,
              static_cast<unsigned long long>(tally.direct_bytes.load()),
              static_cast<unsigned long long>(tally.cached_bytes.load()));
  return 0;
}

// Where a reference read or copy writes: a new memory file (as the plane's
// memory file is when it fills), one touched beforehand (device memory takes
// no page faults, and the stand-in's keeps its pages in place from the
// moment a chunk is made, however often the chunk is mapped), or one whose
// pages were written, unmapped and mapped again with their page tables
// filled. On some virtual machines the first touch of such a mapping costs
// far more than the copy into it; a device fill never pays that, so the
// remapped reference only shows what the machine charges for it. `large`
// is touched private memory in huge pages where the kernel gives them, as
// the stand-in's page-locked staging buffers are: on the virtual machines
// we measure on, direct reads into it run much faster than into the small
// pages of a memory file.
enum class Dest { fresh, touched, remapped, large };

std::byte* remapped(std::uint64_t n) {
  const int fd = ::memfd_create("remapped", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(n)) != 0) die("memfd");
  void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) die("mmap");
  std::memset(m, 0, n);
  ::munmap(m, n);
  m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) die("mmap");
  (void)::madvise(m, n, MADV_POPULATE_WRITE);
  ::close(fd);
  return static_cast<std::byte*>(m);
}

int cmd_pread(const fs::path& dir, unsigned threads, std::uint64_t chunk, bool direct, Dest mode) {
  Blobs b(dir);
  struct Chunk {
    int fd;
    std::uint64_t offset, length, at;
  };
  std::vector<Chunk> chunks;
  std::uint64_t at = 0;
  for (const fs::path& f : b.files()) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd < 0) die(fmt::format("open {}", f.string()));
    const std::uint64_t size = fs::file_size(f);
    for (std::uint64_t off = 0; off < size; off += chunk) chunks.push_back({fd, off, std::min(chunk, size - off), at + off});
    at += (size + 4095) / 4096 * 4096;
  }
  std::byte* dest = nullptr;
  if (mode == Dest::remapped) {
    dest = remapped(at);
  } else if (mode == Dest::large) {
    dest = static_cast<std::byte*>(morvelin_core::pages::map_large(at));
    std::memset(dest, 0, at);
  } else {
    const int mfd = ::memfd_create("pread", MFD_CLOEXEC);
    if (mfd < 0 || ::ftruncate(mfd, static_cast<off_t>(at)) != 0) die("memfd");
    dest = static_cast<std::byte*>(::mmap(nullptr, at, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0));
    if (dest == MAP_FAILED) die("mmap");
    if (mode == Dest::touched) std::memset(dest, 0, at);
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (std::size_t k; (k = next.fetch_add(1)) < chunks.size();) {
          const Chunk& c = chunks[k];
          // O_DIRECT reads whole pages: the tail of a blob is read up to
          // its page end, which the destination has room for.
          const std::uint64_t want = direct ? (c.length + 4095) / 4096 * 4096 : c.length;
          for (std::uint64_t got = 0; got < c.length;) {
            const ssize_t n = ::pread(c.fd, dest + c.at + got, want - got, static_cast<off_t>(c.offset + got));
            if (n <= 0) {
              failed = true;
              return;
            }
            got += static_cast<std::uint64_t>(n);
          }
        }
      });
  }
  const double secs = since(t0);
  if (failed) die("a read failed");
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(b.bytes()), secs);
  return 0;
}

// One device with a mapped range of `size` bytes (rounded up to 2 MiB).
struct Device {
  plane::cuda::api::Context ctx = must(plane::cuda::primary_context(0), "context").second;
  std::shared_ptr<plane::device::EventPool> events = plane::device::EventPool::create(ctx);
  plane::device::Arena arena{plane::cuda::allocation_prop(0, false), 0};
  plane::cuda::api::DevicePtr base = 0;

  explicit Device(std::uint64_t size) {
    size = (size + plane::layout::kUnit - 1) / plane::layout::kUnit * plane::layout::kUnit;
    auto guard = must(plane::cuda::CtxGuard::enter(ctx), "context");
    base = must(plane::device::reserve_va(size), "reserve");
    arena.budget = size;
    auto chunks = must(arena.take(std::vector<std::uint64_t>{size}), "chunks");
    must(plane::device::map_span(base, chunks, 0), "map");
    // No touch here: the stand-in puts a chunk's pages in place as it makes
    // it, as a GPU's memory takes no page faults.
  }
  plane::device::Mover mover(std::shared_ptr<plane::io::Readers> readers, std::size_t buffers, std::uint64_t bytes) {
    return must(plane::device::Mover::start("qor-plane-copy-0.0",
                                            plane::device::MoverCtx{events, std::move(readers),
                                                                    std::make_shared<plane::io::IoTally>(), ctx,
                                                                    buffers, bytes}),
                "mover");
  }
};

// The stand-in's host memory behind a device range, where a reference
// memcpy writes what the driver's copies would.
std::vector<std::span<std::byte>> stand_in_memory(plane::cuda::api::DevicePtr at, std::uint64_t n) {
  auto out = mvbench::device_memory(at, n);
  if (out.empty()) die("no stand-in memory behind the device range");
  return out;
}

void copy_to(const std::vector<std::span<std::byte>>& device, const std::byte* from) {
  for (const auto& piece : device) {
    std::memcpy(piece.data(), from, piece.size());
    from += piece.size();
  }
}

// Drops the blobs' pages from the page cache (the store synced them, so
// they are clean and go).
void uncache(const Blobs& b) {
  for (const fs::path& f : b.files()) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die(fmt::format("uncache {}", f.string()));
    ::close(fd);
  }
}

// Runs `job` on `m` and waits until its bytes are on the device.
void copy(plane::device::Mover& m, plane::device::CopyJob job) {
  std::promise<plane::Result<plane::device::Copied>> p;
  auto f = p.get_future();
  job.on_done = [&p](plane::Result<plane::device::Copied> r) { p.set_value(std::move(r)); };
  must(m.submit(std::move(job)), "submit");
  auto copied = must(f.get(), "copy");
  must(copied.end->sync(), "sync");
}

int cmd_stage(const fs::path& dir, std::size_t readers_n, std::size_t buffers, std::uint64_t staging, bool cold) {
  Blobs b(dir);
  auto src = b.source();
  Device dev(b.layout.nbytes);
  auto readers = must(plane::io::Readers::create(readers_n), "readers");
  auto m = dev.mover(readers, buffers, staging);
  plane::device::CopyJob job;
  std::vector<plane::layout::Item> items;
  for (const auto& region : b.layout.regions) items.insert(items.end(), region.items.begin(), region.items.end());
  // Page-locked staging memory is resident on a GPU host; the stand-in's
  // is fresh anonymous memory whose first touch can cost more than the
  // copies (on some virtual machines), so one job through every buffer
  // comes first, and the bytes it read leave the cache again.
  plane::device::CopyJob warm;
  warm.src = plane::device::DiskSrc{items, src};
  warm.dst = dev.base;
  warm.len = std::min<std::uint64_t>(b.layout.nbytes, buffers * staging);
  copy(m, std::move(warm));
  if (cold) uncache(b);
  job.src = plane::device::DiskSrc{std::move(items), src};
  job.dst = dev.base;
  job.len = b.layout.nbytes;
  const auto t0 = Clock::now();
  copy(m, std::move(job));
  const double secs = since(t0);
  m.stop();
  readers->shutdown();
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(b.bytes()), secs);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int cmd_pinned(int rounds) {
  const std::uint64_t n = kBlob;
  plane::layout::Layout l;
  l.digest = std::string(64, '0');
  l.regions.push_back(plane::layout::Region{{}, 0, n, n});
  l.nbytes = n;
  auto mem = must(plane::host::HostMem::create("pinned", l), "memory file");
  std::memset(mem->data(), 0x5a, n);
  Device dev(n);
  {
    auto guard = must(plane::cuda::CtxGuard::enter(dev.ctx), "context");
    must(mem->register_range(0, n), "register");
  }
  auto readers = must(plane::io::Readers::create(1), "readers");
  auto m = dev.mover(readers, 1, 4096);
  const auto device = stand_in_memory(dev.base, n);
  std::vector<double> mover, plain, ratios;
  for (int i = 0; i < rounds + 1; ++i) {
    auto by_memcpy = [&] {
      const auto t0 = Clock::now();
      copy_to(device, mem->data());
      return since(t0);
    };
    auto by_mover = [&] {
      plane::device::CopyJob job;
      job.src = plane::device::PinnedSrc{mem->data()};
      job.dst = dev.base;
      job.len = n;
      const auto t0 = Clock::now();
      copy(m, std::move(job));
      return since(t0);
    };
    // The order alternates, so that neither side always runs on caches and
    // a memory bus the other has just left.
    double c = 0, mv = 0;
    if (i % 2 == 0) {
      c = by_memcpy();
      mv = by_mover();
    } else {
      mv = by_mover();
      c = by_memcpy();
    }
    if (i == 0) continue;  // the first round faults the pages in
    plain.push_back(c);
    mover.push_back(mv);
    ratios.push_back(c / mv);
  }
  m.stop();
  // The median of each round's own ratio: the load of a shared machine
  // drifts between rounds.
  std::printf("%.6f %.6f %.3f\n", median(mover), median(plain), median(ratios));
  return 0;
}

int cmd_want(const fs::path& dir, std::uint64_t readers) {
  Blobs b(dir);
  plane::plane::OpenOptions opts;
  opts.readers = readers;
  auto p = must(plane::plane::Plane::open(opts), "open plane");
  auto src = p.source(*b.st, b.md, must(read::acquire(*b.st, *b.md, std::string(64, '0'), b.objects), "lease"));
  const auto w = must(p.register_ws("bench", src, b.plan, b.regions), "register");
  must(p.set_pinned_budget(b.layout.nbytes), "budget");
  const auto t0 = Clock::now();
  auto t = must(p.want(w, std::nullopt, std::nullopt, 0, false), "want");
  must(t.wait(), "wait");
  const double s = since(t0);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(p.stats().fill_bytes), s);
  must(p.close(), "close");
  return 0;
}

// A plane serving device 0 with the blobs registered as the weight set "bench".
struct DevicePlane {
  plane::plane::Plane p;
  plane::plane::WsId w = 0;

  DevicePlane(const Blobs& b, std::uint64_t readers) : p(open(readers)) {
    auto src = p.source(*b.st, b.md, must(read::acquire(*b.st, *b.md, std::string(64, '0'), b.objects), "lease"));
    w = must(p.register_ws("bench", src, b.plan, b.regions), "register");
    must(p.set_vram_budget(0, b.layout.nbytes), "budget");
  }
  static plane::plane::Plane open(std::uint64_t readers) {
    plane::plane::OpenOptions opts;
    opts.devices = {0};
    opts.readers = readers;
    return must(plane::plane::Plane::open(opts), "open plane");
  }
  void want(std::optional<std::int32_t> tier, std::optional<std::vector<std::uint32_t>> regions = {}) {
    must(must(p.want(w, tier, std::move(regions), 0, false), "want").wait(), "wait");
  }
};

using mvbench::driver_calls;

int cmd_devfill(const fs::path& dir, std::uint64_t readers, bool from_pinned, int rounds) {
  Blobs b(dir);
  DevicePlane d(b, readers);
  if (from_pinned) {
    must(d.p.set_pinned_budget(b.layout.nbytes), "pinned budget");
    d.want(std::nullopt);
  }
  // The first fill makes every chunk; dropped, the chunks stay idle in the
  // arena and each timed fill maps them again, as after any drop.
  d.want(0);
  std::vector<double> fills, copies, remapped_copies;
  for (int i = 0; i < rounds; ++i) {
    must(d.p.drop_regions(d.w, 0, std::nullopt), "drop");
    if (!from_pinned) uncache(b);
    auto t0 = Clock::now();
    d.want(0);
    fills.push_back(since(t0));
    if (!from_pinned) continue;
    const std::byte* host = nullptr;
    {
      std::lock_guard l(d.p.inner()->mu);
      host = d.p.inner()->core.ws[d.w]->host->data();
    }
    // The same bytes to the same range, where the fill's copies wrote; and
    // to a range mapped anew.
    auto v = must(d.p.view(d.w, 0), "view");
    const auto device = stand_in_memory(v.ptr(), b.layout.nbytes);
    t0 = Clock::now();
    copy_to(device, host);
    copies.push_back(since(t0));
    std::byte* fresh = remapped(b.layout.nbytes);
    t0 = Clock::now();
    std::memcpy(fresh, host, b.layout.nbytes);
    remapped_copies.push_back(since(t0));
    ::munmap(fresh, b.layout.nbytes);
  }
  std::printf("%llu %.6f", static_cast<unsigned long long>(b.bytes()), median(fills));
  if (from_pinned) std::printf(" %.6f %.6f", median(copies), median(remapped_copies));
  std::printf("\n");
  must(d.p.close(), "close");
  return 0;
}

int cmd_rate(const fs::path& dir, std::uint64_t n) {
  Blobs b(dir);
  DevicePlane d(b, 1);
  d.want(0, std::vector<std::uint32_t>{0});
  const auto* drv = must(plane::cuda::driver(), "driver");
  auto ctx = must(plane::cuda::primary_context(0), "context").second;
  auto guard = must(plane::cuda::CtxGuard::enter(ctx), "context");
  plane::cuda::api::Stream stream = nullptr;
  must(plane::cuda::check("cuStreamCreate", drv->stream_create(&stream, plane::cuda::api::kStreamNonBlocking)), "stream");
  auto round_trip = [&] {
    auto lease = must(d.p.acquire(d.w, 0, 0, stream), "acquire");
    must(lease.release(stream), "release");
  };
  for (int i = 0; i < 1000; ++i) round_trip();
  const long long created = driver_calls("cuEventCreate");
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) round_trip();
  const double plane_s = since(t0);
  const long long created_after = driver_calls("cuEventCreate");
  plane::cuda::api::Event a = nullptr, e = nullptr;
  must(plane::cuda::check("cuEventCreate", drv->event_create(&a, 0)), "event");
  must(plane::cuda::check("cuEventCreate", drv->event_create(&e, 0)), "event");
  t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (drv->event_record(a, stream) != 0 || drv->event_record(e, stream) != 0) die("cuEventRecord");
    (void)drv->event_query(a);
  }
  const double driver_s = since(t0);
  (void)drv->stream_synchronize(stream);
  (void)drv->event_destroy(a);
  (void)drv->event_destroy(e);
  (void)drv->stream_destroy(stream);
  std::printf("%llu %.6f %.6f %lld\n", static_cast<unsigned long long>(n), plane_s, driver_s,
              created < 0 ? -1 : created_after - created);
  must(d.p.close(), "close");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  auto num = [&](std::size_t i) { return std::strtoull(a.at(i).c_str(), nullptr, 10); };
  try {
    if (a.size() == 3 && a[0] == "make") return cmd_make(a[1], num(2));
    if (a.size() == 3 && a[0] == "fill") return cmd_fill(a[1], num(2));
    if (a.size() == 3 && a[0] == "want") return cmd_want(a[1], num(2));
    if (a.size() == 6 && a[0] == "pread")
      return cmd_pread(a[1], static_cast<unsigned>(num(2)), num(3), a[4] == "direct",
                       a[5] == "touched"    ? Dest::touched
                       : a[5] == "remapped" ? Dest::remapped
                       : a[5] == "large"    ? Dest::large
                                            : Dest::fresh);
    if (a.size() == 6 && a[0] == "stage") return cmd_stage(a[1], num(2), num(3), num(4), a[5] == "cold");
    if (a.size() == 2 && a[0] == "pinned") return cmd_pinned(static_cast<int>(num(1)));
    if (a.size() == 5 && a[0] == "devfill") return cmd_devfill(a[1], num(2), a[3] == "pinned", static_cast<int>(num(4)));
    if (a.size() == 3 && a[0] == "rate") return cmd_rate(a[1], num(2));
  } catch (const std::exception& e) {
    die(e.what());
  }
  std::fprintf(stderr, "usage: plane_io make|fill|want|pread|stage|pinned|devfill|rate ... (see bench/plane_io.cpp)\n");
  return 2;
}
