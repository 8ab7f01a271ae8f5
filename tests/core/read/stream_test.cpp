// Plan execution and the slot ring, on real stores: `execute` into one
// destination, the ring's own protocol, and `pump` through caller slots.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/store/handle/meta.hpp"
#include "core/read/ring.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/header_fixtures.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::read {
namespace {

namespace fs = std::filesystem;
using err::Code;
using ids::ObjectRef;
using mvtest::bytes_of;
using mvtest::payload;
using mvtest::as_string;
using dtype::Dtype;


// A stored model of component "m": tensors "t0".."t{n-1}" of u8, each
// segmented as given, and an inline f32 [4] "bias" visited second. `bytes`
// is what a plan of the traversal (t0, bias, t1, ...) fills.
struct Model : mvtest::FreshStoreWithMeta {
  explicit Model(const std::vector<std::vector<std::size_t>>& tensors) {
    header.encodings.push_back(mvtest::plain_spec());
    header::Component comp{"m", {}};
    const mvtest::Bytes bias = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The bias is listed first in the component but visited second through `order`, so a plan that
    // followed the component's listing instead of the traversal would not match `bytes`.
    comp.tensors.push_back(mvtest::plain_tensor("bias", Dtype::F32, {4}, mvtest::inline_part(Dtype::F32, {4}, bias)));
    for (std::size_t t = 0; t < tensors.size(); ++t) {
      std::vector<ObjectRef> refs;
      std::uint64_t total = 0;
      std::string tensor_bytes;
      for (std::size_t len : tensors[t]) {
        // The second argument differs from segment to segment, for example 1001 for the second
        // segment of tensor 1, so that the contents can differ even where lengths are equal.
        std::string seg = payload(len, 1000 * t + refs.size());
        refs.push_back(put(seg));
        tensor_bytes += seg;
        total += len;
      }
      const std::string key = fmt::format("t{}", t);
      comp.tensors.push_back(
          mvtest::plain_tensor(key, Dtype::U8, {total}, mvtest::segmented_part(Dtype::U8, {total}, refs)));
      order.push_back({"m", key});
      bytes += tensor_bytes;
      // The 16 bias bytes follow all segments of t0. A model whose first tensor has 100 B
      // therefore begins with 116 bytes that belong to t0 and the bias.
      if (t == 0) {
        order.push_back({"m", "bias"});
        bytes += std::string(bias.begin(), bias.end());
      }
      // Segments are numbered across tensors, and the bias has none. With {{400}, {300, 200},
      // {100}}, index 2 is the 200 B segment of t1.
      segments.insert(segments.end(), refs.begin(), refs.end());
    }
    header.components.push_back(std::move(comp));
  }
  // Builds a plan over the traversal in `order`. A window of 0 leaves a segment as one item, which
  // tests below rely on when they count batches. On failure the test is marked failed and gets an
  // empty plan, so it goes on to its own checks.
  ReadPlan plan(std::uint64_t window) const {
    auto p = plan_for_traversal(header, order, std::vector<std::string>{"m"}, window);
    if (!p) ADD_FAILURE() << p.error().text();
    return p ? *p : ReadPlan();
  }
  // Takes a lease on all segments of the model. Unlike `plan`, it has no empty value to fall back
  // on, so a failure is reported and the process aborted.
  ReadLease lease() const {
    auto l = acquire(*store, *meta, std::string(64, 'b'), segments);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      std::abort();
    }
    return std::move(*l);
  }
  // Cuts the last byte off a stored object while the reference keeps its declared length, so a 200
  // B segment has 199 B on disk. Write permission is added first, since truncating by path needs
  // it. The assertion returns from this helper alone; the calling test carries on.
  void truncate(const ObjectRef& ref) const {
    const fs::path blob = store->object_path(ref.sha256);
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_EQ(::truncate(blob.c_str(), static_cast<off_t>(ref.length - 1)), 0);
  }

  header::Header header;
  std::vector<TensorName> order;
  // References in the order they were stored, shared by `lease` and by the tests that pick an
  // object to truncate.
  std::vector<ObjectRef> segments;
  std::string bytes;
};

// ---- execute ----------------------------------------------------------------------

TEST(ReadExecuteThreads, FillsTheDestinationExactly) {
  // The destination is 78017 B: 5000 + 3000 for t0, 16 for the bias, 1 for t1 and 70000 for t2.
  // Window 0 and window 1000 must fill it with the same bytes, whatever the number of readers.
  Model m({{5000, 3000}, {1}, {70000}});
  ReadLease lease = m.lease();
  for (std::uint64_t window : {0u, 1000u}) {
    const ReadPlan plan = m.plan(window);
    for (std::size_t readers : {0u, 1u, 4u, 1000u}) {
      std::string out(m.bytes.size(), '.');
      auto stats = execute(lease, plan, bytes_of(out), readers);
      ASSERT_TRUE(stats) << stats.error().text();
      EXPECT_EQ(out, m.bytes) << "window " << window << ", readers " << readers;
      EXPECT_EQ(stats->items, plan.items().size());
      EXPECT_EQ(stats->bytes, m.bytes.size());
      // The 16 bias bytes are carried inline in the plan, so they count as filled bytes but not as
      // I/O.
      EXPECT_EQ(stats->io_bytes, m.bytes.size() - 16);
      // Asking for 0 readers is reported as 1, and 1000 stays 1000.
      EXPECT_EQ(stats->readers, std::max<std::size_t>(readers, 1)) << "the number asked for, not the threads run";
    }
  }
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadExecute, RefusalsBeforeAnyByteMoves) {
  Model m({{400}, {300}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(0);
  // One byte too many is enough for a refusal: the destination has to match the plan exactly, not
  // merely be large enough.
  std::string big(m.bytes.size() + 1, '.');
  auto r = execute(lease, plan, bytes_of(big), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::BUFFER_SIZE);
  EXPECT_EQ(r.error().detail, fmt::format("destination is {} B, the plan fills {} B", big.size(), m.bytes.size()));
  EXPECT_EQ(big, std::string(big.size(), '.'));

  // Items that do not tile the destination: the second one a byte late or
  // a byte early.
  for (auto [shift, message] : {std::pair<int, const char*>{1, "plan item 1 (m/bias#data) starts at 401 and leaves a "
                                                              "gap after the current destination end 400"},
                                {-1, "plan item 1 (m/bias#data) starts at 399 and overlaps the current destination "
                                     "end 400"}}) {
    std::vector<PlanItem> items(plan.items().begin(), plan.items().end());
    // Item 1 is the bias, which starts at 400, right after t0. `from_items` accepts the shifted
    // list, so the check that items tile the destination is made by `execute`.
    items[1].destination += shift;
    auto shifted = ReadPlan::from_items(items);
    ASSERT_TRUE(shifted);
    std::string out(m.bytes.size(), '.');
    r = execute(lease, *shifted, bytes_of(out), 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::RANGE_BOUNDS);
    EXPECT_EQ(r.error().detail, message);
    // Even the first item, whose place is correct, has not been written: the layout of the plan is
    // checked before reading starts.
    EXPECT_EQ(out, std::string(out.size(), '.'));
  }
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadExecuteThreads, AFailedWindowNamesItsPart) {
  Model m({{400}, {300, 200}, {100}});
  ReadLease lease = m.lease();
  // Index 2 is the second segment of t1. The error has to name the part the segment belongs to,
  // m/t1#data, along with the digest of the object that came up short.
  m.truncate(m.segments[2]);
  std::string out(m.bytes.size(), '.');
  auto r = execute(lease, m.plan(0), bytes_of(out), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SHORT_READ);
  EXPECT_EQ(r.error().detail, fmt::format("m/t1#data: sha256:{} is 199 B on disk, the reference declares 200 B — "
                                          "refusing the range rather than exposing a partial object",
                                          m.segments[2].sha256));

  // Inline bytes of the wrong length.
  std::vector<PlanItem> items = {PlanItem{"x#data", InlineBytes{{1, 2, 3}}, 0, 4}};
  std::string four(4, '.');
  // The item carries three bytes but claims a span of four. `from_items` lets it through, and
  // `execute` refuses it with the item's name in front.
  r = execute(lease, ReadPlan::from_items(items).value(), bytes_of(four), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::BYTE_LENGTH_MISMATCH);
  EXPECT_EQ(r.error().detail, "x#data: inline carries 3 B for a 4 B span");
  EXPECT_TRUE(std::move(lease).release());
}

// ---- The ring ------------------------------------------------------------------------

TEST(ReadRing, ClaimsFinishesAndStarvesAtOnce) {
  // Three batches share two slots. A claim returns the batch first and its slot second, and
  // batches are claimed in ascending order.
  auto ring = Ring::create(3, 2);
  EXPECT_EQ(ring->claim(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(ring->claim(), (std::pair<std::size_t, std::size_t>{1, 1}));
  // Batch 1 finishes before batch 0. The driver asks for batches by number, so each outcome has to
  // be kept until its turn.
  ring->finish(1, 1, {}, 7);
  ring->finish(0, 0, err::refuse(Code::SHORT_READ, "x"), 3);
  // The wait itself succeeds although the batch failed: the read error travels in `result`, apart
  // from errors of the ring such as starvation.
  auto d0 = ring->wait_done(0);
  ASSERT_TRUE(d0);
  EXPECT_EQ(d0->slot, 0u);
  EXPECT_EQ(d0->read_ms, 3u);
  EXPECT_EQ(d0->result.error().code, Code::SHORT_READ);
  auto d1 = ring->wait_done(1);
  ASSERT_TRUE(d1);
  EXPECT_EQ(d1->slot, 1u);
  EXPECT_TRUE(d1->result);

  // Both slots are with the consumer and nobody reads: no waiting at all.
  auto starved = ring->wait_done(2);
  // This runs on a single thread, so a wait here would hang the test. Nothing is in flight that
  // could finish, and both slots were handed out by the two waits above.
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error().code, Code::SLOT_STARVED);
  EXPECT_EQ(starved.error().detail,
            "batch 2 cannot start: all 2 slots are outstanding with the consumer and no reader is in flight — a slot "
            "returns to the ring only when the caller releases it");

  // Releases: once per handle, each index on the free stack at most once,
  // the last released claimed first.
  Slot s1(ring, 1), s0(ring, 0), again(ring, 0);
  EXPECT_TRUE(s1.release());
  EXPECT_TRUE(s0.release());
  EXPECT_FALSE(s0.release());
  EXPECT_TRUE(s0.is_released());
  // A new handle to slot 0 may report its own first release as done, but the slot must not enter
  // the free stack a second time. Otherwise two batches could claim the same buffer.
  EXPECT_TRUE(again.release());
  // Slot 1 was released first and slot 0 last, so 0 is on top of the stack and goes to batch 2
  // next.
  EXPECT_EQ(ring->state().free, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(ring->claim(), (std::pair<std::size_t, std::size_t>{2, 0}));
  // Slot 1 is still free, so the empty answer comes from having no batch left, not from a lack of
  // slots.
  EXPECT_EQ(ring->claim(), std::nullopt) << "every batch is claimed";
}

TEST(ReadRing, TheDriverWaitsForAReaderInFlightAndAbortWakesEveryone) {
  auto ring = Ring::create(4, 1);
  ASSERT_EQ(ring->claim(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // Batch 0 is claimed but unfinished while the driver waits, so the ring must block instead of
  // reporting starvation. The 30 handed to `finish` is simply the value expected back as
  // `read_ms`; the ring does not measure it.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ring->finish(0, 0, {}, 30);
  });
  auto d = ring->wait_done(0);
  // Joined before the assertion, because a fatal failure returns from the test and destroying a
  // joinable thread terminates the process.
  late.join();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_ms, 30u);

  // A reader waits for a free slot until the consumer gives one back.
  Slot handle(ring, 0);
  auto claimer = std::async(std::launch::async, [&] { return ring->claim(); });
  // The pause gives the claimer time to be waiting already. If it starts late, it finds the slot
  // free and gets the same batch and slot, so the outcome does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(handle.release());
  // This claim is left unfinished on purpose: batch 1 stays in flight and holds the only slot,
  // which gives both waiters below something to wait for.
  EXPECT_EQ(claimer.get(), (std::pair<std::size_t, std::size_t>{1, 0}));

  // With that reader in flight the driver waits for batch 1, and another
  // reader waits for a slot; abort ends both.
  auto driver = std::async(std::launch::async, [&] { return ring->wait_done(1); });
  auto second = std::async(std::launch::async, [&] { return ring->claim(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Without the abort neither waiter could end, since nobody finishes batch 1 or releases the
  // slot. The futures come from `std::async`, so even their destructors would block.
  ring->abort();
  auto r = driver.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SLOT_STARVED);
  EXPECT_EQ(r.error().detail, "the ring was aborted");
  EXPECT_EQ(second.get(), std::nullopt);
  // Batches remain and the only slot is taken, which would normally mean waiting. After an abort
  // the claim returns empty at once.
  EXPECT_EQ(ring->claim(), std::nullopt);
}

TEST(ReadRing, PiecesOfABatchInFlightAreSharedBeforeAnotherSlotIsAwaited) {
  // Batch 0 has three pieces, batch 1 has one, and there is a single slot. A `Work` value holds
  // batch, slot and piece in that order, so {0, 0, 2} is the third piece of batch 0 in slot 0.
  auto ring = Ring::create_pieces({3, 1}, 1);
  EXPECT_EQ(ring->next(), (Work{0, 0, 0}));
  EXPECT_EQ(ring->next(), (Work{0, 0, 1})) << "help with the batch in flight";
  EXPECT_EQ(ring->next(), (Work{0, 0, 2}));
  // Batch 0 has no piece left and its slot is the only one: the next
  // reader waits for the slot.
  auto waiting = std::async(std::launch::async, [&] { return ring->next(); });
  // Pieces end in any order; the batch reports its lowest failed piece.
  ring->piece_done(Work{0, 0, 2}, err::refuse(Code::SHORT_READ, "piece 2"));
  ring->piece_done(Work{0, 0, 1}, err::refuse(Code::IO_FAILED, "piece 1"));
  // The in-flight count is in batches: with two of three pieces done it is still 1.
  EXPECT_EQ(ring->state().in_flight, 1u) << "a batch is finished only by its last piece";
  ring->piece_done(Work{0, 0, 0}, {});
  auto d0 = ring->wait_done(0);
  ASSERT_TRUE(d0);
  ASSERT_FALSE(d0->result);
  EXPECT_EQ(d0->result.error().detail, "piece 1");
  EXPECT_EQ(d0->slot, 0u);
  Slot handle(ring, 0);
  // The release is what lets the waiting reader go on. It then gets batch 1 in the same slot 0.
  EXPECT_TRUE(handle.release());
  EXPECT_EQ(waiting.get(), (Work{1, 0, 0}));
  EXPECT_EQ(ring->next(), std::nullopt) << "every batch claimed, every piece handed out";
  // Batch 1 counts as in flight once its piece is handed out, so the wait below would block if
  // this piece were not reported.
  ring->piece_done(Work{1, 0, 0}, {});
  auto d1 = ring->wait_done(1);
  ASSERT_TRUE(d1);
  EXPECT_TRUE(d1->result);
}

// ---- pump ------------------------------------------------------------------------------

// Slot buffers in one allocation, each `len` bytes, filled with '.'.
struct Slots {
  // Cuts one allocation into n adjacent spans of `len` bytes, span i starting at i * len.
  Slots(std::size_t n, std::size_t len) : memory(n * len, '.') {
    for (std::size_t i = 0; i < n; ++i) views.push_back(bytes_of(memory).subspan(i * len, len));
  }
  std::string memory;
  // These spans point into `memory`, so a copy of the struct would still refer to the buffer of
  // the one it was copied from.
  std::vector<std::span<std::byte>> views;
};

// What a consumer saw.
struct Seen {
  // Batch numbers and slots are kept in the order of the calls, and the bytes are appended so they
  // can be compared with `Model::bytes` or a prefix of it. A test fills just the members it
  // checks.
  std::vector<std::size_t> batches, slots;
  std::string bytes;
};

TEST(ReadRingPump, RefusesBadSlotsAndOversizedItemsBeforeAnyByteMoves) {
  Model m({{300}, {12}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(0);
  int calls = 0;
  // Accepts whatever arguments it is given and counts calls. The count has to stay 0 through all
  // refusals and for the empty plan.
  const Consumer count = [&](auto...) -> err::Result<void> {
    ++calls;
    return {};
  };
  std::string a(10, '.'), b(12, '.'), big(400, '.');
  const auto whole = bytes_of(big);
  struct Case {
    const char* what;
    std::vector<std::span<std::byte>> slots;
    std::string message;
  };
  // The slots of most cases are slices of one 400 B buffer, so overlaps can be exact. The slices
  // at 100 and 199, each 100 B long, share the single byte 199. In the last case the two slots
  // together hold 400 B, but the 300 B item may not be spread over both.
  const std::vector<Case> cases = {
      {"no slot", {}, "a slot ring needs at least one slot"},
      {"lengths differ", {bytes_of(a), bytes_of(b)}, "every slot must be the same non-zero length; got [10, 12]"},
      {"empty slot", {whole.first(0)}, "every slot must be the same non-zero length; got [0]"},
      {"one buffer twice", {whole.subspan(0, 100), whole.subspan(200, 100), whole.subspan(0, 100)},
       "slots 0 and 2 overlap in memory — every slot must be a buffer of its own, or two readers would fill the same "
       "bytes"},
      {"overlapping", {whole.subspan(100, 100), whole.subspan(199, 100)},
       "slots 0 and 1 overlap in memory — every slot must be a buffer of its own, or two readers would fill the same "
       "bytes"},
      {"item larger than a slot", {whole.subspan(0, 200), whole.subspan(200, 200)},
       "one plan item is 300 B and the slot is 200 B — a slot cannot hold a single item; use a larger slot or a "
       "smaller transfer window"},
  };
  for (const Case& c : cases) {
    auto r = pump(lease, plan, c.slots, 2, count);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, Code::BUFFER_SIZE) << c.what;
    EXPECT_EQ(r.error().detail, c.message) << c.what;
  }
  EXPECT_EQ(calls, 0);
  // The dots put in at the start must still be there, which shows that each refusal came before a
  // read into the slots.
  EXPECT_EQ(big, std::string(400, '.'));
  EXPECT_EQ(a + b, std::string(22, '.'));

  // Adjacent slots are fine, and an empty plan never calls the consumer.
  auto none = pump(lease, ReadPlan(), std::vector{whole.subspan(0, 200), whole.subspan(200, 200)}, 2, count);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->items, 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingPump, AConsumerThatReleasesStreamsEveryBatchInOrder) {
  Model m({{5000, 3000}, {1}, {70000}, {999}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(1024);
  // Windows of at most 1024 B go into slots of 4096 B, so a batch can hold several items. The
  // consumer compares the filled length with the batch's own plan because a slot need not be full.
  Slots slots(3, 4096);
  Seen seen;
  auto stats = pump(lease, plan, slots.views, 8,
                    [&](std::size_t batch, const ReadPlan& bp, std::size_t slot, std::span<std::byte> filled,
                        const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                      seen.batches.push_back(batch);
                      seen.slots.push_back(slot);
                      EXPECT_EQ(filled.size(), bp.bytes());
                      EXPECT_EQ(handle->index(), slot);
                      // The bytes are copied before the release: once the slot is back in the
                      // ring, a reader may fill it with a later batch.
                      seen.bytes += as_string(filled);
                      EXPECT_TRUE(handle->release());
                      return {};
                    });
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(seen.bytes, m.bytes);
  // The model has 79016 B, more than nineteen slots of 4096 B hold (77824), so at least twenty
  // batches are needed and the three slots must be reused.
  ASSERT_GE(seen.batches.size(), 20u);
  for (std::size_t i = 0; i < seen.batches.size(); ++i) EXPECT_EQ(seen.batches[i], i);
  EXPECT_EQ(stats->readers, 8u) << "the number asked for, though no more run than there are slots";
  EXPECT_EQ(stats->items, plan.items().size());
  EXPECT_EQ(stats->bytes, plan.bytes());
  EXPECT_EQ(stats->io_bytes, plan.io_bytes());
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingPump, TheReadClockStopsWhenTheLastBatchIsFilledNotWhenItIsConsumed) {
  // The consumer lingers over every batch after it was filled: the time it
  // spends there is the consumer's, and only the fills count as reading.
  Model m({{3000}, {3000}, {3000}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(0);
  // Two 3000 B items do not fit one 4096 B slot, so there are three batches, the first also
  // holding the bias. With four slots, reading can run to its end without waiting for the
  // lingering consumer.
  Slots slots(4, 4096);
  constexpr auto kLinger = std::chrono::milliseconds(20);
  std::size_t calls = 0;
  // Taken before `pump` is called, so the time measured from here covers everything the stream
  // does, including its setup.
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_handed;
  auto stats = pump(lease, plan, slots.views, 2,
                    [&](std::size_t, const ReadPlan&, std::size_t, std::span<std::byte>,
                        const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                      ++calls;
                      // Overwritten on every call, so after the stream it holds the moment the
                      // last batch was handed over.
                      last_handed = std::chrono::steady_clock::now();
                      std::this_thread::sleep_for(kLinger);
                      handle->release();
                      return {};
                    });
  const auto total = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stats) << stats.error().text();
  ASSERT_GE(calls, 2u);
  EXPECT_GT(stats->filled_ns, 0u);
  // A batch is filled before it is handed over, and the consumer held the
  // last one for kLinger after that.
  EXPECT_LE(stats->filled_ns,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(last_handed - start).count()));
  // The last callback sleeps 20 ms after all fills have ended. If that time were counted as
  // reading, the sum on the left would exceed the total.
  EXPECT_LE(std::chrono::nanoseconds(stats->filled_ns) + kLinger, total);
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingPump, ItemsSplitIntoPiecesAcrossReadersArriveWhole) {
  // Items of several pieces each (pieces are a quarter slot here), with
  // small items between them, as in a checkpoint's weights and biases.
  Model m({{300000}, {70000}, {5}, {520000}, {1}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(0);
  for (std::size_t readers : {1u, 2u, 4u}) {
    // The first four parts and the bias add up to 370021 B, and the 520000 B item no longer fits
    // beside them in 600000 B. That gives two batches: t0 to t2 with the bias, then t3 with t4.
    Slots slots(4, 600000);
    Seen seen;
    auto stats = pump(lease, plan, slots.views, readers,
                      [&](std::size_t batch, const ReadPlan& bp, std::size_t, std::span<std::byte> filled,
                          const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                        seen.batches.push_back(batch);
                        EXPECT_EQ(filled.size(), bp.bytes());
                        seen.bytes += as_string(filled);
                        EXPECT_TRUE(handle->release());
                        return {};
                      });
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(seen.bytes, m.bytes) << readers << " readers";
    // `plan.batches` with the slot length is the division the stream has to follow, so the number
    // of callbacks must equal its size.
    EXPECT_EQ(seen.batches.size(), plan.batches(600000)->size());
  }
  // A short object late in a split item fails its batch with the item's name,
  // after every earlier batch was handed over.
  m.truncate(m.segments[3]);
  Slots slots(4, 600000);
  Seen seen;
  auto r = pump(lease, plan, slots.views, 4,
                [&](std::size_t batch, const ReadPlan&, std::size_t, std::span<std::byte>,
                    const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                  seen.batches.push_back(batch);
                  EXPECT_TRUE(handle->release());
                  return {};
                });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SHORT_READ) << r.error().text();
  EXPECT_TRUE(r.error().detail.starts_with("m/t3#data: ")) << r.error().detail;
  // t3 lies in the last batch, so the failing one is number 1 of two, and `before` holds just
  // batch 0.
  const std::size_t failed = plan.batches(600000)->size() - 1;
  std::vector<std::size_t> before(failed);
  for (std::size_t i = 0; i < failed; ++i) before[i] = i;
  EXPECT_EQ(seen.batches, before);
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingPump, ANonReleasingConsumerStarvesAtOnce) {
  Model m({{100}, {100}, {100}, {100}, {100}});
  ReadLease lease = m.lease();
  // A slot of 116 B fits t0 with the 16 B bias exactly, and no two tensors together. The five
  // tensors therefore make five batches, more than the two slots can hold without a release.
  Slots slots(2, 116);
  Seen seen;
  std::vector<std::shared_ptr<Slot>> kept;
  const auto start = std::chrono::steady_clock::now();
  auto r = pump(lease, m.plan(0), slots.views, 2,
                [&](std::size_t batch, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                    const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                  seen.batches.push_back(batch);
                  seen.bytes += as_string(filled);
                  // Keeping a shared handle past the callback is how the consumer holds on to a
                  // slot; returning from the callback does not give it back.
                  kept.push_back(handle);
                  return {};
                });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SLOT_STARVED);
  EXPECT_EQ(r.error().detail,
            "batch 2 cannot start: all 2 slots are outstanding with the consumer and no reader is in flight — a slot "
            "returns to the ring only when the caller releases it");
  EXPECT_EQ(seen.batches, (std::vector<std::size_t>{0, 1}));
  // Two batches were delivered, 116 B and 100 B.
  EXPECT_EQ(seen.bytes, m.bytes.substr(0, 216));
  EXPECT_LT(took, std::chrono::seconds(2)) << "refused without waiting for anything";
  // Releasing after the stream ended only returns the slots to a dead ring.
  for (auto& h : kept) EXPECT_TRUE(h->release());

  // Keeping one slot of two across callbacks (releasing the previous one
  // each time) streams everything.
  seen = Seen{};
  std::shared_ptr<Slot> previous;
  auto ok = pump(lease, m.plan(0), slots.views, 2,
                 [&](std::size_t, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                     const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                   seen.bytes += as_string(filled);
                   // The slot of the batch before is returned during the current callback, so one
                   // slot of the two is held between calls and the other is there for the next
                   // batch. The last handle stays unreleased, which does not matter once no batch
                   // is left.
                   if (previous) previous->release();
                   previous = handle;
                   return {};
                 });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(seen.bytes, m.bytes);
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingPump, AFailedBatchArrivesAfterEveryEarlierOne) {
  Model m({{100}, {100}, {100}, {100}, {100}, {100}});
  ReadLease lease = m.lease();
  // One missing byte makes the read of t3 fail. Later batches are intact and may be read ahead,
  // but they must not reach the consumer past the failed one.
  m.truncate(m.segments[3]);  // t3: batch 3 of batches [t0+bias], [t1], [t2], [t3], ...
  Slots slots(3, 116);
  Seen seen;
  auto r = pump(lease, m.plan(0), slots.views, 3,
                [&](std::size_t batch, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                    const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                  seen.batches.push_back(batch);
                  seen.bytes += as_string(filled);
                  handle->release();
                  return {};
                });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::SHORT_READ);
  EXPECT_EQ(r.error().detail, fmt::format("m/t3#data: sha256:{} is 99 B on disk, the reference declares 100 B — "
                                          "refusing the range rather than exposing a partial object",
                                          m.segments[3].sha256));
  EXPECT_EQ(seen.batches, (std::vector<std::size_t>{0, 1, 2}));
  // Batches 0 to 2 hold 116 + 100 + 100 = 316 B.
  EXPECT_EQ(seen.bytes, m.bytes.substr(0, 316));

  // The consumer's own refusal ends the stream after its batch.
  seen = Seen{};
  // The truncated object is still in place, so batch 3 would fail here too. The consumer refuses
  // at batch 1, and its error is the one that comes back, whatever a reader may have met further
  // ahead.
  r = pump(lease, m.plan(0), slots.views, 3,
           [&](std::size_t batch, const ReadPlan&, std::size_t, std::span<std::byte>, const std::shared_ptr<Slot>& handle,
               Millis) -> err::Result<void> {
             seen.batches.push_back(batch);
             handle->release();
             if (batch == 1) return err::refuse(Code::IO_FAILED, "consumer gave up");
             return {};
           });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "consumer gave up");
  EXPECT_EQ(seen.batches, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingConcurrent, SlotsReleasedOnAnotherThreadComeBack) {
  Model m({{3000}, {5000}, {7000}, {2000}, {9000}});
  ReadLease lease = m.lease();
  const ReadPlan plan = m.plan(500);
  // With 26016 B in all and slots of 1000 B there are at least 27 batches, so each of the three
  // slots has to come back from the other thread many times.
  Slots slots(3, 1000);
  // The consumer copies each batch out, hands its slot to a releaser
  // thread, and returns once at most two slots are still out.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> queue;  // guarded by mu
  // Counts handles that are queued or in the middle of being released, so it does not drop when
  // the releaser merely takes one off the queue.
  std::size_t out = 0;                      // guarded by mu
  bool done = false;                        // guarded by mu
  std::thread releaser([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      // Reached with an empty queue only when `done` is set. Handles still queued at that moment
      // are released first, because the queue is tested instead of the flag.
      if (queue.empty()) return;
      auto h = std::move(queue.front());
      queue.pop_front();
      // The lock is dropped for the pause and the release, so the consumer can queue another
      // handle meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      h->release();
      lock.lock();
      // Counted down after the release, not before. The consumer takes `out <= 2` to mean that a
      // slot is really back; with the other order it could return while all three are still out,
      // and the stream could end with SLOT_STARVED.
      --out;
      cv.notify_all();
    }
  });
  std::string got;
  auto stats = pump(lease, plan, slots.views, 3,
                    [&](std::size_t, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                        const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                      got += as_string(filled);
                      std::unique_lock lock(mu);
                      ++out;
                      queue.push_back(handle);
                      cv.notify_all();
                      // At most two of the three slots are out when the callback returns, so the
                      // ring has one left for a reader.
                      cv.wait(lock, [&] { return out <= 2; });
                      return {};
                    });
  {
    std::lock_guard lock(mu);
    // Set under the lock so that the releaser cannot test its condition, miss the change and then
    // sleep through the notification.
    done = true;
  }
  cv.notify_all();
  // The join comes before the fatal assertion, which would otherwise leave the test with a
  // joinable thread.
  releaser.join();
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(got, m.bytes);
  EXPECT_TRUE(std::move(lease).release());
}

TEST(ReadRingConcurrent, ReleasingTheLeaseDuringAStreamEndsItCleanly) {
  Model m({{4000}, {4000}, {4000}, {4000}, {4000}, {4000}, {4000}, {4000}});
  // Wrapped in an optional so that the lease can be destroyed in the middle of the stream, while
  // `pump` was given a reference to it.
  std::optional<ReadLease> lease(m.lease());
  // A slot of 4016 B holds one 4000 B tensor plus the bias, which makes eight batches over two
  // slots.
  Slots slots(2, 4016);
  Seen seen;
  err::Result<void> released;
  auto r = pump(*lease, m.plan(0), slots.views, 2,
                [&](std::size_t batch, const ReadPlan& bp, std::size_t, std::span<std::byte> filled,
                    const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                  seen.batches.push_back(batch);
                  EXPECT_EQ(filled.size(), bp.bytes());
                  seen.bytes += as_string(filled);
                  if (batch == 1) {
                    // Another thread releases the lease and destroys it while
                    // readers may be reading through it.
                    std::thread([&] {
                      // The callback waits in `join` until this is done, so the release must not
                      // itself wait for the stream to end, or the two would block each other.
                      released = std::move(*lease).release();
                      lease.reset();
                    }).join();
                  }
                  handle->release();
                  return {};
                });
  EXPECT_TRUE(released);
  ASSERT_FALSE(r) << "batches after the release cannot be read";
  EXPECT_EQ(r.error().code, Code::LEASE_REVOKED);
  EXPECT_TRUE(r.error().detail.ends_with(" is absent")) << r.error().detail;
  ASSERT_GE(seen.batches.size(), 2u);
  // During the callback for batch 1 its own slot is taken. The slot of batch 0 is the other one,
  // so batch 2 alone can have been read before the release.
  ASSERT_LE(seen.batches.size(), 3u) << "at most the batch read ahead before the release";
  EXPECT_EQ(seen.bytes, m.bytes.substr(0, seen.bytes.size())) << "every delivered batch is whole";

  // A release racing a stream on another thread, repeatedly: the stream
  // either finishes with every byte or refuses LEASE_REVOKED.
  for (int round = 0; round < 20; ++round) {
    std::optional<ReadLease> racing(m.lease());
    std::string got;
    std::thread killer([&] {
      // The delay grows by 50 microseconds a round, from 0 to 950, so the release falls at
      // different points of the stream, or before or after it.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      (void)std::move(*racing).release();
    });
    auto res = pump(*racing, m.plan(1000), slots.views, 2,
                    [&](std::size_t, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                        const std::shared_ptr<Slot>& handle, Millis) -> err::Result<void> {
                      got += as_string(filled);
                      handle->release();
                      return {};
                    });
    // Joined before `racing` goes out of scope, since the thread works on that object.
    killer.join();
    if (res) {
      EXPECT_EQ(got, m.bytes);
    } else {
      EXPECT_EQ(res.error().code, Code::LEASE_REVOKED) << res.error().text();
      // Where the stream was cut is left open, but what did arrive must be an exact prefix of the
      // model: no batch skipped, repeated or partly filled.
      EXPECT_EQ(got, m.bytes.substr(0, got.size()));
    }
  }
}

}  // namespace
}  // namespace morvelin_core::read
