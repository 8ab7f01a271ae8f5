// Copy movers over the stand-in driver and a real store: pinned and staged
// copies land the store's bytes on the device, the staging pipeline's piece
// counts and waits, failures, stopping, and event reuse.
#include "plane/mover.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include "plane/arena.hpp"
#include "tests/plane/fake.hpp"
#include "tests/plane/store_fixture.hpp"

namespace morvelin_plane::device {
namespace {

using mvtest::payload;
namespace ids = morvelin_core::ids;
namespace read = morvelin_core::read;

constexpr std::uint64_t S = 64 * 1024;  // staging bytes in these tests

// One device with a mapped 8 MiB range, the plane's shared parts and a
// store to read from.
struct Rig {
  mvtest::fake_cuda::Scope fake;
  mvtest::plane::StoreFixture store;
  api::Context ctx = cuda::primary_context(0).value().second;
  std::shared_ptr<EventPool> events = EventPool::create(ctx);
  std::shared_ptr<io::Readers> readers = io::Readers::create(4).value();
  std::shared_ptr<io::IoTally> tally = std::make_shared<io::IoTally>();
  Arena arena{cuda::allocation_prop(0, true), 0};
  api::DevicePtr base = 0;
  std::vector<Chunk> chunks;

  Rig() {
    auto guard = cuda::CtxGuard::enter(ctx).value();
    base = reserve_va(8 * kUnit).value();
    arena.budget = 8 * kUnit;
    chunks = arena.take(std::vector<std::uint64_t>{8 * kUnit}).value();
    EXPECT_TRUE(map_span(base, chunks, 0));
  }
  ~Rig() {
    readers->shutdown();
    (void)unmap_span(base, 8 * kUnit);
    arena.put_idle(chunks);
    (void)arena.release_idle();
    (void)free_va(base, 8 * kUnit);
  }
  Mover mover(std::size_t buffers, std::uint64_t staging = S, std::uint64_t read = 8 << 20) {
    return Mover::start("qor-plane-copy-0.0", MoverCtx{events, readers, tally, ctx, buffers, staging, read}).value();
  }
  // The device bytes of [at, at + n) of the range.
  std::string device(std::uint64_t at, std::uint64_t n) const {
    std::string out(n, '\0');
    auto guard = mvtest::fake_cuda::current();
    EXPECT_EQ(fake.driver().memcpy_dtoh_async(out.data(), base + at, n, nullptr), 0);
    return out;
  }
};

// Runs the job and waits for its completion.
Result<Copied> copy(Mover& m, CopyJob job) {
  std::promise<Result<Copied>> p;
  auto f = p.get_future();
  job.on_done = [&p](Result<Copied> r) { p.set_value(std::move(r)); };
  EXPECT_TRUE(m.submit(std::move(job)));
  return f.get();
}

// A disk job over one object of `len` bytes placed at layout offset `at`.
CopyJob disk_job(const std::shared_ptr<io::Source>& src, const ids::ObjectRef& o, std::uint64_t at, std::uint64_t len,
                 api::DevicePtr dst) {
  CopyJob job;
  job.src = DiskSrc{{layout::Item{read::ObjectRange{o, 0, len}, at, len, true, 0}}, src};
  job.at = at;
  job.dst = dst;
  job.len = len;
  return job;
}

TEST(Mover, StagedCopiesCutIntoPiecesLandTheStoresBytes) {
  Rig rig;
  auto m = rig.mover(2);
  struct Case {
    std::uint64_t len, pieces;
  };
  for (const Case& c : {Case{0, 0}, Case{S, 1}, Case{S + 1, 2}, Case{5 * S + 7, 6}}) {
    const std::string bytes = payload(c.len, c.len);
    const auto obj = c.len ? rig.store.put(bytes) : ids::ObjectRef{};
    auto src = rig.store.source(c.len ? std::vector{obj} : std::vector<ids::ObjectRef>{});
    const auto copies = rig.fake.calls("cuMemcpyHtoDAsync_v2");
    CopyJob job = disk_job(src, obj, 3 * kUnit, c.len, rig.base + kUnit);
    if (c.len == 0) std::get<DiskSrc>(job.src).items.clear();
    auto done = copy(m, std::move(job));
    ASSERT_TRUE(done) << c.len << ": " << done.error().display();
    ASSERT_TRUE(done->end->sync());
    EXPECT_TRUE(done->end->done().value());
    EXPECT_GE(done->end->since(*done->start).value(), 0.0f);
    EXPECT_EQ(done->len, c.len);
    EXPECT_EQ(rig.fake.calls("cuMemcpyHtoDAsync_v2") - copies, c.pieces) << c.len;
    EXPECT_EQ(rig.device(kUnit, c.len), bytes) << c.len;
  }
  m.stop();
}

TEST(Mover, OneStagingBufferAlternatesReadsAndCopies) {
  Rig rig;
  const std::string bytes = payload(4 * S, 11);
  const auto obj = rig.store.put(bytes);
  auto src = rig.store.source({obj});
  auto m = rig.mover(1);
  const auto waits = rig.fake.calls("cuEventSynchronize");
  auto done = copy(m, disk_job(src, obj, 0, 4 * S, rig.base));
  ASSERT_TRUE(done) << done.error().display();
  // Every piece after the first waited on the host for the copy out of the
  // single buffer.
  EXPECT_EQ(rig.fake.calls("cuEventSynchronize") - waits, 3u);
  ASSERT_TRUE(done->end->sync());
  EXPECT_EQ(rig.device(0, 4 * S), bytes);
  // The bytes were just put: the page cache serves them.
  EXPECT_EQ(rig.tally->cached_bytes.load(), 4 * S);
  m.stop();
}

// Jobs of one piece each take the buffers in turn: a job does not wait for
// the copy out of the buffer the job before it used.
TEST(Mover, EachJobStartsOnTheBufferAfterTheLastJobs) {
  Rig rig;
  const std::string bytes = payload(S, 14);
  const auto obj = rig.store.put(bytes);
  auto src = rig.store.source({obj});
  auto m = rig.mover(2);
  for (int i = 0; i < 4; ++i) {
    const auto waits = rig.fake.calls("cuEventSynchronize");
    auto done = copy(m, disk_job(src, obj, 0, S, rig.base + i * S));
    ASSERT_TRUE(done) << done.error().display();
    // From the third job on, the buffer's copy is two jobs old.
    EXPECT_EQ(rig.fake.calls("cuEventSynchronize") - waits, i < 2 ? 0u : 1u) << i;
    ASSERT_TRUE(done->end->sync());
  }
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(rig.device(i * S, S), bytes);
  m.stop();
}

// The longest O_DIRECT read asked for since the last reset.
std::atomic<std::size_t> widest_direct{0};
ssize_t recording_pread(int fd, void* buf, std::size_t n, off_t offset) {
  std::size_t seen = widest_direct.load();
  while (n > seen && !widest_direct.compare_exchange_weak(seen, n)) {
  }
  return ::pread(fd, buf, n, offset);
}

// Each case runs with pieces read whole and with pieces cut into reads of
// three pages, which fall across piece edges and item heads: the cuts send
// the same bytes the same way.
TEST(Mover, StagingReadsGoDirectOnlyWhereTheyStayInTheBufferAndOffOtherItems) {
  Rig rig;
  const std::string x = payload(3 * S + 5000, 21), y = payload(S, 22);
  const auto ox = rig.store.put(x), oy = rig.store.put(y);
  const std::map<std::string, const std::string*> bytes{{ox.sha256, &x}, {oy.sha256, &y}};
  auto item = [](const ids::ObjectRef& o, std::uint64_t off, std::uint64_t len, std::uint64_t at, bool last,
                 std::uint64_t head_room = 0) {
    return layout::Item{read::ObjectRange{o, off, len}, at, len, last, head_room};
  };
  struct Case {
    const char* what;
    std::vector<layout::Item> items;
    std::uint64_t staging;
    std::uint64_t direct, cached, buffered;  // bytes each way
    std::uint64_t now_direct = 0;            // buffered bytes that go direct once reads are cut
  };
  const Case cases[] = {
      {"one object over four pieces", {item(ox, 0, x.size(), 0, true)}, S, x.size(), 0, 0},
      // The first part's tail runs on to the page boundary where the next
      // part starts; the second part is cut at the piece edge on a page.
      {"two parts, the first ending inside a page",
       {item(ox, 0, S / 2 + 100, 0, true), item(oy, 0, S, S / 2 + 4096, true)}, S, S / 2 + 100 + S, 0, 0},
      // Two objects in one part: the second item shares its position in
      // the page with its object offset, but the page's head is the first
      // item's place, so both go through the page cache.
      {"the head of a page is another object's item",
       {item(ox, 0, 4196, 0, false), item(oy, 100, 8092, 4196, true)}, S, 0, 4196 + 8092, 0},
      // A last item whose page-rounded end would pass the buffer's end;
      // cut, only its last read would.
      {"a direct read would leave the buffer", {item(ox, 0, S + 50, 0, true)}, S + 100, 0, 0, S + 50, 5 * 3 * 4096},
  };
  constexpr std::uint64_t kCut = 3 * 4096;
  for (const std::uint64_t read : {std::uint64_t{8} << 20, kCut}) {
    for (const Case& c : cases) {
      rig.store.uncache(ox);
      rig.store.uncache(oy);
      widest_direct = 0;
      auto m = rig.mover(2, c.staging, read);
      const io::IoTally& t = *rig.tally;
      const std::uint64_t direct = t.direct_bytes, cached = t.cached_bytes, buffered = t.buffered_bytes;
      const auto& last = c.items.back();
      CopyJob job;
      job.src = DiskSrc{c.items, rig.store.source({ox, oy}, true, io::open_direct, recording_pread)};
      job.dst = rig.base;
      job.len = last.offset + last.length;
      auto done = copy(m, std::move(job));
      ASSERT_TRUE(done) << c.what << ": " << done.error().display();
      ASSERT_TRUE(done->end->sync());
      for (const layout::Item& i : c.items) {
        const auto& r = std::get<read::ObjectRange>(i.source);
        EXPECT_EQ(rig.device(i.offset, i.length), bytes.at(r.object.sha256)->substr(r.offset, r.length)) << c.what;
      }
      const std::uint64_t moved = read == kCut ? c.now_direct : 0;
      EXPECT_EQ(t.direct_bytes - direct, c.direct + moved) << c.what;
      EXPECT_EQ(t.cached_bytes - cached, c.cached) << c.what;
      EXPECT_EQ(t.buffered_bytes - buffered, c.buffered - moved) << c.what;
      if (c.direct + moved) {
        EXPECT_EQ(widest_direct.load() <= kCut, read == kCut) << c.what << ": " << widest_direct.load();
      }
      m.stop();
    }
  }
}

TEST(Mover, AReadFailureDrainsPiecesInFlightAndStopsTheRest) {
  Rig rig;
  const std::string a = payload(5 * S, 12);
  const auto oa = rig.store.put(a), outside = rig.store.put(payload(S, 13));
  auto src = rig.store.source({oa});
  auto m = rig.mover(2);
  // Five pieces, the second read from an object the lease does not cover.
  std::vector<layout::Item> items;
  for (std::uint64_t i = 0; i < 5; ++i)
    items.push_back(layout::Item{read::ObjectRange{i == 1 ? outside : oa, i == 1 ? 0 : i * S, S}, i * S, S, i == 4, 0});
  rig.fake.set("copy_delay_us", 20000);
  CopyJob job;
  job.src = DiskSrc{items, src};
  job.dst = rig.base;
  job.len = 5 * S;
  auto done = copy(m, std::move(job));
  ASSERT_FALSE(done);
  EXPECT_EQ(std::get<Error::Source>(done.error().kind).refusal.code, morvelin_core::err::Code::LEASE_NOT_COVERED);
  // Only the first piece was copied, and it is on the device already; the
  // third was read and dropped, the fourth and fifth never read.
  EXPECT_EQ(rig.fake.calls("cuMemcpyHtoDAsync_v2"), 1u);
  EXPECT_EQ(rig.device(0, S), a.substr(0, S));
  EXPECT_EQ(rig.tally->cached_bytes.load(), 2 * S);
  // The mover goes on with the next job.
  rig.fake.set("copy_delay_us", 0);
  auto next = copy(m, disk_job(src, oa, 0, S, rig.base));
  ASSERT_TRUE(next);
  // The device range is unmapped when the rig goes: the copy must be done.
  ASSERT_TRUE(next->end->sync());
  m.stop();
}

TEST(Mover, PinnedCopiesWaitsFailuresAndEventReuse) {
  Rig rig;
  auto m = rig.mover(2);
  const std::string host = payload(3 * kUnit, 14);
  auto pinned = [&](std::uint64_t len, std::vector<std::shared_ptr<Ev>> waits = {}) {
    CopyJob job;
    job.waits = std::move(waits);
    job.src = PinnedSrc{reinterpret_cast<const std::byte*>(host.data())};
    job.dst = rig.base;
    job.len = len;
    auto r = copy(m, std::move(job));
    if (r) {
      EXPECT_TRUE(r->end->sync());  // the host bytes must outlive the copy
    }
    return r;
  };
  auto first = pinned(3 * kUnit);
  ASSERT_TRUE(first);
  // Waits for the earlier users of the bytes come first on the stream.
  auto again = pinned(kUnit, {first->end});
  ASSERT_TRUE(again);
  EXPECT_EQ(rig.device(0, 3 * kUnit), host);
  rig.fake.fail("cuMemcpyHtoDAsync_v2", 1, 700);
  auto failed = pinned(kUnit);
  EXPECT_EQ(failed.error().display(), "cuda driver: cuMemcpyHtoDAsync failed with CUDA_ERROR_ILLEGAL_ADDRESS (700)");
  ASSERT_TRUE(pinned(kUnit));  // the failure did not stop the mover
  // Once warm, copies take their events from the pool.
  const auto created = rig.fake.calls("cuEventCreate");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pinned(kUnit));
  EXPECT_EQ(rig.fake.calls("cuEventCreate"), created);
}

TEST(Mover, AFailedJobReportsOnlyOnceNothingOfItCanStillWrite) {
  Rig rig;
  auto m = rig.mover(1);
  rig.fake.set("copy_delay_us", 20000);
  // A pinned copy is queued, then its end record fails: the report comes
  // only after the queued copy has landed.
  const std::string host = payload(S, 16);
  CopyJob pinned;
  pinned.src = PinnedSrc{reinterpret_cast<const std::byte*>(host.data())};
  pinned.dst = rig.base;
  pinned.len = S;
  rig.fake.fail("cuEventRecord", 2, 700);
  std::promise<std::pair<bool, std::string>> reported;
  pinned.on_done = [&](Result<Copied> r) { reported.set_value({r.has_value(), rig.device(0, S)}); };
  ASSERT_TRUE(m.submit(std::move(pinned)));
  EXPECT_EQ(reported.get_future().get(), std::pair(false, host));
  // A staged copy is queued, and neither its buffer's event, its end event
  // nor the stream can be waited for: the failure is reported, and the next
  // job first drains the stream, so the queued copy still reads its own
  // bytes from the buffer the next job fills.
  const std::string a = payload(S, 17), b = payload(S, 18);
  const auto oa = rig.store.put(a), ob = rig.store.put(b);
  auto src = rig.store.source({oa, ob});
  rig.fake.fail("cuEventRecord", 2, 700, 2);
  rig.fake.fail("cuStreamSynchronize", 1, 700);
  auto failed = copy(m, disk_job(src, oa, 0, S, rig.base));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "cuda driver: cuEventRecord failed with CUDA_ERROR_ILLEGAL_ADDRESS (700)");
  rig.fake.set("copy_delay_us", 0);
  auto next = copy(m, disk_job(src, ob, 0, S, rig.base + S));
  ASSERT_TRUE(next) << next.error().display();
  ASSERT_TRUE(next->end->sync());
  EXPECT_EQ(rig.device(0, S), a);
  EXPECT_EQ(rig.device(S, S), b);
  m.stop();
}

TEST(Mover, StopFinishesQueuedJobsAndRefusesLaterOnes) {
  Rig rig;
  auto m = rig.mover(1);
  rig.fake.set("copy_delay_us", 20000);
  const std::string host = payload(kUnit, 15);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    CopyJob job;
    job.src = PinnedSrc{reinterpret_cast<const std::byte*>(host.data())};
    job.dst = rig.base + static_cast<std::uint64_t>(i) * kUnit;
    job.len = kUnit;
    job.on_done = [&](Result<Copied> r) { done += r ? 1 : 100; };
    ASSERT_TRUE(m.submit(std::move(job)));
  }
  m.stop();
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(rig.fake.count("host_allocs"), 0);  // the thread freed its staging buffers
  CopyJob late;
  late.on_done = [&](Result<Copied>) { done += 1000; };
  EXPECT_EQ(m.submit(std::move(late)).error(), Error{Error::Closed{}});
  m.stop();
  EXPECT_EQ(done.load(), 3);
}

TEST(Mover, StartUpFailuresAndDisksWithoutStaging) {
  Rig rig;
  rig.fake.fail("cuMemHostAlloc", 2, 2);
  auto failed = Mover::start("qor-plane-copy-0.1", MoverCtx{rig.events, rig.readers, rig.tally, rig.ctx, 3, S});
  EXPECT_EQ(failed.error().display(), "cuda driver: cuMemHostAlloc failed with CUDA_ERROR_OUT_OF_MEMORY (2)");
  EXPECT_EQ(rig.fake.count("host_allocs"), 0);
  EXPECT_EQ(rig.fake.count("streams"), 0);
  auto m = rig.mover(0);
  const auto obj = rig.store.put(payload(100, 16));
  auto done = copy(m, disk_job(rig.store.source({obj}), obj, 0, 100, rig.base));
  EXPECT_EQ(done.error().display(), "invalid: disk-sourced device fill with no staging buffers");
}

TEST(SliceItems, CutsItemsAtPieceBoundaries) {
  const ids::ObjectRef o{std::string(64, 'a'), 1000};
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  const std::vector<layout::Item> items = {
      layout::Item{read::ObjectRange{o, 100, 50}, 10, 50, true, 0},
      layout::Item{bytes, 60, 6, true, 0},
  };
  auto front = slice_items(items, 0, 40), back = slice_items(items, 40, 63), none = slice_items(items, 66, 100);
  ASSERT_EQ(front.size(), 1u);
  EXPECT_EQ(std::get<read::ObjectRange>(front[0].source).offset, 100u);
  EXPECT_EQ(front[0].length, 30u);
  EXPECT_FALSE(front[0].last);  // only the part that reaches the item's end keeps it
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].offset, 40u);
  EXPECT_EQ(std::get<read::ObjectRange>(back[0].source).offset, 130u);
  EXPECT_EQ(back[0].length, 20u);
  EXPECT_TRUE(back[0].last);
  EXPECT_EQ(*std::get<layout::InlineBytes>(back[1].source), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(back[1].last);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace morvelin_plane::device
