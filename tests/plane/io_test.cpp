// Disk readers over a real store: direct and page-cache reads with their
// tallies, the head and tail a direct read writes, short direct reads,
// refused O_DIRECT reopening, the source's lease, the reader pool and batches.
#include "plane/io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <latch>

#include "tests/plane/store_fixture.hpp"

namespace morvelin_plane::io {
namespace {

using mvtest::payload;
using mvtest::plane::Aligned;
using mvtest::plane::StoreFixture;

layout::Item object_item(const ids::ObjectRef& o, std::uint64_t off, std::uint64_t len, std::uint64_t at, bool last,
                         std::uint64_t head_room = 0) {
  return layout::Item{read::ObjectRange{o, off, len}, at, len, last, head_room};
}

struct Tallies {
  std::uint64_t cached, direct, buffered, inline_bytes, refused;
  bool operator==(const Tallies&) const = default;
};
Tallies of(const IoTally& t) {
  return {t.cached_bytes.load(), t.direct_bytes.load(), t.buffered_bytes.load(), t.inline_bytes.load(),
          t.direct_refused.load()};
}

TEST(Source, DirectReadsBypassTheCacheUnlessTheBytesAreCached) {
  StoreFixture f;
  const std::string bytes = payload(3 * 4096 + 100, 1);
  const auto obj = f.put(bytes);
  f.uncache(obj);
  auto src = f.source({obj});
  IoTally tally;
  Aligned dst(4 * 4096);
  // The whole object as the last item of its part: the tail up to the page
  // boundary is written too, and is the space after the part.
  ASSERT_TRUE(src->read_item(object_item(obj, 0, bytes.size(), 0, true), dst.ptr, false, tally));
  EXPECT_EQ(dst.at(0, bytes.size()), bytes);
  EXPECT_EQ(of(tally), (Tallies{0, bytes.size(), 0, 0, 0}));
  // Direct reads left the page cache without a copy.
  const int fd = ::open(f.store->object_path(obj.sha256).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(cached(fd, 0, bytes.size()), Cached::no);
  std::string through(bytes.size(), '\0');
  ASSERT_EQ(::pread(fd, through.data(), through.size(), 0), static_cast<ssize_t>(through.size()));
  EXPECT_EQ(cached(fd, 0, bytes.size()), Cached::yes);
  ::close(fd);
  std::memset(dst.ptr, 0, dst.size);
  ASSERT_TRUE(src->read_item(object_item(obj, 0, bytes.size(), 0, true), dst.ptr, false, tally));
  EXPECT_EQ(dst.at(0, bytes.size()), bytes);
  EXPECT_EQ(of(tally), (Tallies{bytes.size(), bytes.size(), 0, 0, 0}));
  // A caller whose memory has no room for the page-rounded read rules the
  // direct path out.
  ASSERT_TRUE(src->read_item(object_item(obj, 0, 4096, 0, false), dst.ptr, true, tally));
  EXPECT_EQ(tally.buffered_bytes.load(), 4096u);
}

TEST(Source, WhichItemsMayBeReadDirectly) {
  StoreFixture f;
  const std::string a = payload(4 * 4096, 2), b = payload(4 * 4096, 3);
  const auto oa = f.put(a), ob = f.put(b);
  struct Case {
    const char* what;
    layout::Item item;
    std::uint64_t dst_offset;  // where in the page-aligned buffer the item goes
    bool direct;
  };
  const Case cases[] = {
      {"page-aligned, ends on a page", object_item(oa, 4096, 8192, 0, false), 0, true},
      {"same position in the page, end inside a page, not last", object_item(oa, 100, 5000, 0, false, 100), 100, false},
      {"same position in the page, end aligned, head is the object's own", object_item(oa, 100, 8092, 0, false, 100),
       100, true},
      {"positions in the page differ", object_item(oa, 100, 8092, 0, false, 100), 200, false},
      {"end inside a page, last of its part", object_item(oa, 0, 5000, 0, true), 0, true},
      {"end inside a page, not last", object_item(oa, 0, 5000, 0, false), 0, false},
      // The page's head would be object bytes, but the layout puts another
      // object's item there: writing it would corrupt that item.
      {"head belongs to another item", object_item(oa, 100, 8092, 0, false, 0), 100, false},
  };
  for (const Case& c : cases) {
    f.uncache(oa);
    auto src = f.source({oa, ob});
    IoTally tally;
    Aligned dst(4 * 4096);
    const std::string guard = payload(4 * 4096, 9);
    std::memcpy(dst.ptr, guard.data(), guard.size());
    const auto& r = std::get<read::ObjectRange>(c.item.source);
    ASSERT_TRUE(src->read_item(c.item, dst.ptr + c.dst_offset, false, tally)) << c.what;
    EXPECT_EQ(dst.at(c.dst_offset, r.length), a.substr(r.offset, r.length)) << c.what;
    EXPECT_EQ(tally.direct_bytes.load(), c.direct ? r.length : 0) << c.what;
    EXPECT_EQ(tally.cached_bytes.load(), c.direct ? 0 : r.length) << c.what;
    if (!c.direct) {
      // A page-cache read touches nothing around the item.
      EXPECT_EQ(dst.at(0, c.dst_offset), guard.substr(0, c.dst_offset)) << c.what;
      const std::size_t end = c.dst_offset + r.length;
      EXPECT_EQ(dst.at(end, dst.size - end), guard.substr(end)) << c.what;
    }
  }
}

TEST(Source, RefusedDirectReopeningFallsBackToThePageCache) {
  StoreFixture f;
  const std::string bytes = payload(8192, 4);
  const auto obj = f.put(bytes);
  f.uncache(obj);
  struct Case {
    const char* what;
    bool direct_io;
    DirectOpener opener;
    std::uint64_t refused;
  };
  const Case cases[] = {
      {"the filesystem refuses O_DIRECT", true, [](int) { errno = EINVAL; return -1; }, 1},
      {"direct I/O off", false, open_direct, 0},
  };
  for (const Case& c : cases) {
    auto src = f.source({obj}, c.direct_io, c.opener);
    IoTally tally;
    Aligned dst(8192);
    for (int i = 0; i < 2; ++i)  // the reopening is tried once per object
      ASSERT_TRUE(src->read_item(object_item(obj, 0, 8192, 0, true), dst.ptr, false, tally)) << c.what;
    EXPECT_EQ(dst.at(0, 8192), bytes) << c.what;
    EXPECT_EQ(of(tally), (Tallies{2 * 8192, 0, 0, 0, c.refused})) << c.what;
  }
}

// What the direct reads of one test do: for each call in turn, at most
// that many bytes are reported read (the rest of the request may be written
// too, as a real short read may), or with a negative value that errno;
// calls past the script read in full. Every call's file offset is noted.
struct ShortReads {
  std::vector<long> steps;
  std::vector<off_t> offsets;
};
ShortReads short_reads;

ssize_t scripted_pread(int fd, void* buf, std::size_t n, off_t offset) {
  const std::size_t call = short_reads.offsets.size();
  short_reads.offsets.push_back(offset);
  if (call >= short_reads.steps.size()) return ::pread(fd, buf, n, offset);
  const long step = short_reads.steps[call];
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  // The descriptor is O_DIRECT: the real read takes the whole aligned
  // request and the script shortens what it reports.
  const ssize_t got = ::pread(fd, buf, n, offset);
  return got < 0 ? got : std::min<ssize_t>(got, step);
}

TEST(Source, ShortDirectReadsResumeFromTheLastPageBoundaryOrFail) {
  StoreFixture f;
  const std::string bytes = payload(10 * 4096 + 100, 12);
  const auto obj = f.put(bytes);
  constexpr long kOnePageAndABit = 4096 + 100;
  struct Case {
    const char* what;
    std::vector<long> steps;
    std::vector<off_t> offsets;
    std::string failure;  // empty: the read succeeds
  };
  const Case cases[] = {
      {"every read ends one byte into a page", {3 * 4096 + 1, 3 * 4096 + 1, 3 * 4096 + 1}, {0, 12288, 24576, 36864}, ""},
      {"a read ending inside a page reads that page again", {kOnePageAndABit}, {0, 4096}, ""},
      {"an interrupted read is repeated", {-EINTR}, {0, 0}, ""},
      {"no page boundary passed at the start", {100}, {0}, "O_DIRECT read ended at 100"},
      {"no page boundary passed after a short read", {kOnePageAndABit, 100}, {0, 4096}, "O_DIRECT read ended at 4196"},
      {"the file ends early", {kOnePageAndABit, 0}, {0, 4096}, "O_DIRECT read ended at 4096"},
      {"a read error", {kOnePageAndABit, -EIO}, {0, 4096}, "O_DIRECT pread"},
  };
  for (const Case& c : cases) {
    f.uncache(obj);
    auto src = f.source({obj}, true, open_direct, scripted_pread);
    short_reads = ShortReads{c.steps, {}};
    IoTally tally;
    Aligned dst(11 * 4096);
    auto r = src->read_item(object_item(obj, 0, bytes.size(), 0, true), dst.ptr, false, tally);
    EXPECT_EQ(short_reads.offsets, c.offsets) << c.what;
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(dst.at(0, bytes.size()), bytes) << c.what;
      EXPECT_EQ(tally.direct_bytes.load(), bytes.size()) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      const std::string want = c.failure == "O_DIRECT pread"
                                   ? fmt::format("io: O_DIRECT pread {}: Input/output error (os error 5)", obj.sha256)
                                   : fmt::format("io: {}: {}", obj.sha256, c.failure);
      EXPECT_EQ(r.error().display(), want) << c.what;
      EXPECT_EQ(tally.direct_bytes.load(), 0u) << c.what;
    }
  }
}

TEST(Source, InlineItemsCoverageAndTheLeaseItHolds) {
  StoreFixture f;
  const auto held = f.put(payload(100, 5)), other = f.put(payload(200, 6));
  auto src = f.source({held});
  EXPECT_EQ(f.leases(), 1u);
  IoTally tally;
  Aligned dst(4096);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7, 8, 9});
  ASSERT_TRUE(src->read_item(layout::Item{bytes, 0, 3, true, 0}, dst.ptr, false, tally));
  EXPECT_EQ(dst.at(0, 3), "\x07\x08\x09");
  EXPECT_EQ(tally.inline_bytes.load(), 3u);
  auto outside = src->read_item(object_item(other, 0, 200, 0, true), dst.ptr, false, tally);
  ASSERT_FALSE(outside);
  EXPECT_EQ(std::get<Error::Source>(outside.error().kind).refusal.code, morvelin_core::err::Code::LEASE_NOT_COVERED);
  // A plan that disagrees with the stored length is refused, not trusted.
  auto wrong = object_item(ids::ObjectRef{held.sha256, 101}, 0, 10, 0, true);
  auto src2 = f.source({held});
  auto refused = src2->read_item(wrong, dst.ptr, false, tally);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().index(), 9u);  // the lease itself refuses a reference of another length
  src.reset();
  src2.reset();
  EXPECT_EQ(f.leases(), 0u);  // the last reference released the lease
}

TEST(Readers, UrgentJobsOvertakeBackgroundOnesAndTheQueuesDrain) {
  auto readers = Readers::create(0).value();
  EXPECT_EQ(readers->threads(), 1u);
  std::latch running(1), release(1);
  std::mutex mu;
  std::vector<std::string> order;
  readers->submit(false, [&] {
    running.count_down();
    release.wait();
  });
  running.wait();
  for (const char* name : {"b1", "b2"})
    readers->submit(false, [&, name] { std::lock_guard l(mu); order.push_back(name); });
  readers->submit(true, [&] { std::lock_guard l(mu); order.push_back("u1"); });
  release.count_down();
  readers->shutdown();
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "b1", "b2"}));
  readers->shutdown();
  bool ran = false;
  readers->submit(true, [&] { ran = true; });  // after shutdown: on this thread
  EXPECT_TRUE(ran);
}

TEST(Batch, CompletesOnceWithTheFirstFailure) {
  int calls = 0;
  std::optional<Result<void>> seen;
  Batch::create(0, [&](Result<void> r) { ++calls; seen = r; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(*seen);
  auto b = Batch::create(3, [&](Result<void> r) { ++calls; seen = r; });
  b->finish({});
  b->finish(invalid("first"));
  EXPECT_EQ(calls, 1);
  b->finish(invalid("second"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen->error().display(), "invalid: first");
}

}  // namespace
}  // namespace morvelin_plane::io
