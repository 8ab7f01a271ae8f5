/*
 * Compares the byte-moving transforms with a deliberately simple model and with hand-computed
 * geometries. The naive helpers expand a transform into a full run list and into output bytes; the
 * first test sweeps a grid of small transforms and holds the lazy runs, the totals and the copying
 * calls to that model. Later tests pin particular geometries, then the refusals for wrong lengths
 * and overflowing products, checking that refused calls leave buffers alone. The last ones cover
 * storage-free run lists, memory use on a huge transpose, the block guard and the gather
 * threshold.
 */
#include "core/encoding/fill.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ranges>
#include <string>
#include <type_traits>
#include <vector>

namespace morvelin_core::fill {
namespace {

using err::Code;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// A naive reference, written from the definitions: every run built eagerly,
// every byte moved one at a time.

std::vector<fill::Run> naive_runs(const Xform& x) {
  std::vector<fill::Run> out;
  // A half of 0 still gives two runs, both of length zero, so the lazy list must report a size of
  // 2 there as well.
  if (const auto* s = std::get_if<Xform::SwapHalves>(&x.form)) {
    out = {{s->half, 0, s->half}, {0, s->half, s->half}};
  } else if (const auto* p = std::get_if<Xform::Split>(&x.form)) {
    // w is a whole group and before is what precedes the chosen part, both in units. For part 1 of
    // widths {1, 1, 2} with unit 3, w is 4 and before is 1, so group 1 reads 3 bytes from source
    // offset 3 + 12 = 15 and writes them at 3.
    std::uint64_t w = p->widths[0] + p->widths[1] + p->widths[2];
    std::uint64_t before = 0;
    for (int k = 0; k < p->part; ++k) before += p->widths[k];
    // A chosen part of width zero gives len 0 but still one run per group, so only zero groups
    // make the list empty.
    std::uint64_t len = p->widths[p->part] * p->unit;
    for (std::uint64_t g = 0; g < p->groups; ++g)
      out.push_back({before * p->unit + g * w * p->unit, g * len, len});
  } else {
    const auto& t = std::get<Xform::Transpose>(x.form);
    // Columns form the outer loop so that destinations come out ascending. For 2 x 3 with 2-byte
    // elements, i = 1 and r = 0 give the run {2, 4, 2}.
    for (std::uint64_t i = 0; i < t.cols; ++i)
      for (std::uint64_t r = 0; r < t.rows; ++r)
        out.push_back({(r * t.cols + i) * t.elem, (i * t.rows + r) * t.elem, t.elem});
  }
  return out;
}

// Computes the output without going through naive_runs, so a mistake in the run formulas cannot
// hide itself here. The source must hold exactly naive_in(x) bytes, because the indexing is
// unchecked.
Bytes naive_apply(const Xform& x, const Bytes& src) {
  Bytes out;
  if (const auto* s = std::get_if<Xform::SwapHalves>(&x.form)) {
    out.assign(src.begin() + static_cast<std::ptrdiff_t>(s->half), src.end());
    out.insert(out.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(s->half));
  } else if (const auto* p = std::get_if<Xform::Split>(&x.form)) {
    // pos advances over the bytes of all three parts, kept or skipped, which is what keeps it
    // aligned with the start of the next group.
    std::size_t pos = 0;
    for (std::uint64_t g = 0; g < p->groups; ++g) {
      for (int k = 0; k < 3; ++k) {
        for (std::uint64_t b = 0; b < p->widths[k] * p->unit; ++b, ++pos)
          if (k == p->part) out.push_back(src[pos]);
      }
    }
  } else {
    const auto& t = std::get<Xform::Transpose>(x.form);
    // The loops below follow source order and so write the output out of order; the buffer needs
    // its full size first.
    out.resize(src.size());
    for (std::uint64_t r = 0; r < t.rows; ++r)
      for (std::uint64_t c = 0; c < t.cols; ++c)
        for (std::uint64_t b = 0; b < t.elem; ++b)
          out[(c * t.rows + r) * t.elem + b] = src[(r * t.cols + c) * t.elem + b];
  }
  return out;
}

// Source length worked out apart from the code under test. A split reads all three parts but emits
// one, so this generally differs from out_bytes().
std::uint64_t naive_in(const Xform& x) {
  if (const auto* s = std::get_if<Xform::SwapHalves>(&x.form)) return 2 * s->half;
  if (const auto* p = std::get_if<Xform::Split>(&x.form))
    return p->groups * (p->widths[0] + p->widths[1] + p->widths[2]) * p->unit;
  const auto& t = std::get<Xform::Transpose>(x.form);
  return t.rows * t.cols * t.elem;
}

// Since 31 is odd, the pattern repeats only after 256 positions (7, 38, 69, ...), so bytes moved
// to a nearby wrong place show up in a comparison.
Bytes numbered(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Builds 4 swaps, 3 * 5 * 2 * 3 = 90 splits and 4 * 4 * 7 = 112 transposes. Zero counts, zero
// widths and zero-sized elements are included on purpose, since they are where run counts and
// divisions go wrong.
std::vector<Xform> small_transforms() {
  std::vector<Xform> out;
  for (std::uint64_t h : {0, 1, 2, 5}) out.push_back(Xform::SwapHalves{h});
  const std::array<std::uint64_t, 3> widths[] = {{1, 1, 1}, {1, 1, 2}, {0, 2, 1}, {3, 0, 0}, {2, 1, 0}};
  for (std::uint64_t groups : {0, 1, 3})
    for (const auto& w : widths)
      for (std::uint64_t unit : {1, 3})
        for (std::uint8_t part = 0; part < 3; ++part)
          out.push_back(Xform::Split{part, groups, w, unit});
  for (std::uint64_t rows : {0, 1, 2, 5})
    for (std::uint64_t cols : {0, 1, 3, 4})
      for (std::uint64_t elem : {0, 1, 2, 3, 4, 8, 16}) out.push_back(Xform::Transpose{rows, cols, elem});
  return out;
}

// Names the geometry in failure traces, as the sweeps run many transforms through the same
// assertions.
std::string describe(const Xform& x) {
  if (const auto* s = std::get_if<Xform::SwapHalves>(&x.form)) return fmt::format("swap {}", s->half);
  if (const auto* p = std::get_if<Xform::Split>(&x.form))
    return fmt::format("split part {} groups {} widths {} {} {} unit {}", p->part, p->groups,
                       p->widths[0], p->widths[1], p->widths[2], p->unit);
  const auto& t = std::get<Xform::Transpose>(x.form);
  return fmt::format("transpose {}x{} elem {}", t.rows, t.cols, t.elem);
}

TEST(Fill, LazyRunsEqualTheNaiveRunsAndApplyingEqualsTheNaiveCopy) {
  for (const Xform& x : small_transforms()) {
    SCOPED_TRACE(describe(x));
    std::vector<fill::Run> want = naive_runs(x);
    RunList list = x.runs();
    ASSERT_EQ(list.runs.size(), want.size());
    // The list is read once through iterators and once by index, because the two must agree on
    // each run.
    std::vector<fill::Run> walked(list.runs.begin(), list.runs.end());
    EXPECT_EQ(walked, want);
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(list.runs[k], want[k]) << k;

    std::uint64_t total = 0, dst = 0;
    for (const fill::Run& r : want) {
      EXPECT_EQ(r.dst, dst);  // in destination order, tiling the output
      dst += r.len;
      total += r.len;
    }
    EXPECT_EQ(list.bytes, total);
    EXPECT_EQ(x.out_bytes(), total);
    // The empty check comes first to avoid dividing by zero, and it means an empty list counts as
    // gather. Rounding the mean down does not matter for a strict comparison with 4096.
    EXPECT_EQ(list.gather, want.empty() || total / want.size() < 4096);

    Bytes src = numbered(naive_in(x));
    ASSERT_TRUE(x.check_in(src.size()).has_value());
    Bytes expected = naive_apply(x, src);
    // Prefilled so that a byte apply_into fails to write will usually differ from the expected
    // one.
    Bytes dst_buf(x.out_bytes(), 0xee);
    auto applied = x.apply_into(src, dst_buf);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    EXPECT_EQ(dst_buf, expected);
    EXPECT_EQ(applied->bytes, x.out_bytes());

    // apply appends to its output, so the three bytes already there must survive in front of the
    // result.
    Bytes grown = {9, 8, 7};
    ASSERT_TRUE(x.apply(src, grown).has_value());
    ASSERT_EQ(grown.size(), 3 + expected.size());
    EXPECT_EQ(Bytes(grown.begin() + 3, grown.end()), expected);
    EXPECT_EQ(Bytes(grown.begin(), grown.begin() + 3), (Bytes{9, 8, 7}));

    // A refusal and a proof that comes out false are different outcomes, so both are checked.
    auto proof = x.reassembles(src);
    ASSERT_TRUE(proof.has_value()) << proof.error().text();
    EXPECT_TRUE(*proof);
  }
}

TEST(Fill, RunListsOfTheDocumentedGeometries) {
  // Two runs of 4096 have a mean of exactly 4096, which is not gather; one byte less per half is.
  RunList swap = Xform(Xform::SwapHalves{4096}).runs();
  ASSERT_EQ(swap.runs.size(), 2u);
  EXPECT_EQ(swap.runs[0], (fill::Run{4096, 0, 4096}));
  EXPECT_EQ(swap.runs[1], (fill::Run{0, 4096, 4096}));
  EXPECT_FALSE(swap.gather);
  EXPECT_TRUE(Xform(Xform::SwapHalves{4095}).runs().gather);

  // A fused q/k/v projection: 56 head groups of 128 rows of 5376 bf16.
  Xform qkv = Xform::Split{0, 56, {1, 1, 1}, 1'376'256};
  RunList q = qkv.runs();
  ASSERT_EQ(q.runs.size(), 56u);
  std::uint64_t g = 0;
  for (fill::Run r : q.runs) {
    EXPECT_EQ(r, (fill::Run{g * 4'128'768, g * 1'376'256, 1'376'256}));
    ++g;
  }
  EXPECT_FALSE(q.gather);
  EXPECT_EQ(q.bytes, 56u * 1'376'256);

  // A group is 4 units of 2 bytes, so part 1 starts at byte 2 and recurs every 8 bytes; 8192
  // groups need 65'536 source bytes.
  Xform small = Xform::Split{1, 8192, {1, 1, 2}, 2};
  RunList s = small.runs();
  ASSERT_EQ(s.runs.size(), 8192u);
  for (std::uint64_t k : {0u, 1u, 4095u, 8191u}) EXPECT_EQ(s.runs[k], (fill::Run{2 + 8 * k, 2 * k, 2}));
  EXPECT_TRUE(s.gather);
  EXPECT_TRUE(small.check_in(65'536).has_value());

  RunList one = Xform(Xform::Split{2, 1, {1, 1, 1}, 1'048'576}).runs();
  ASSERT_EQ(one.runs.size(), 1u);
  EXPECT_EQ(one.runs[0], (fill::Run{2'097'152, 0, 1'048'576}));

  // A 2 x 3 matrix of 2-byte elements: (0,0) (1,0) (0,1) (1,1) (0,2) (1,2).
  Xform t = Xform::Transpose{2, 3, 2};
  RunList tr = t.runs();
  std::vector<fill::Run> runs(tr.runs.begin(), tr.runs.end());
  // An iterator keeps its own copy of the geometry: it stays valid after
  // the run list it came from is gone.
  auto it = Xform(Xform::Transpose{2, 3, 2}).runs().runs.begin();
  ++it;
  EXPECT_EQ(*it, (fill::Run{6, 2, 2}));
  EXPECT_EQ(runs, (std::vector<fill::Run>{{0, 0, 2}, {6, 2, 2}, {2, 4, 2}, {8, 6, 2}, {4, 8, 2}, {10, 10, 2}}));
  Bytes src = {0, 0, 0, 1, 0, 2, 1, 0, 1, 1, 1, 2};  // element (r, c) holds bytes r, c
  Bytes out;
  ASSERT_TRUE(t.apply(src, out).has_value());
  EXPECT_EQ(out, (Bytes{0, 0, 1, 0, 0, 1, 1, 1, 0, 2, 1, 2}));
  // apply has left exactly 12 bytes in out, which is the size apply_into requires of its
  // destination.
  auto into = t.apply_into(src, out);
  ASSERT_TRUE(into.has_value());
  EXPECT_TRUE(into->runs.empty());  // a transpose copies without building runs
  EXPECT_EQ(into->bytes, 12u);
  EXPECT_TRUE(into->gather);
}

TEST(Fill, LengthsAreCheckedBeforeAnythingMoves) {
  Xform split = Xform::Split{1, 4, {1, 2, 1}, 3};  // 48 source bytes, 24 out
  Bytes src = numbered(47);
  Bytes out = {1, 2, 3};
  auto r = split.apply(src, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::BYTE_LENGTH_MISMATCH,
                                     "47 source bytes, the transform's geometry wants 48"}));
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(split.reassembles(src).error().code, Code::BYTE_LENGTH_MISMATCH);
  EXPECT_EQ(split.check_in(49).error().detail,
            "49 source bytes, the transform's geometry wants 48");

  Bytes full = numbered(48);
  // One byte too many is refused as well: the destination must match exactly. The fill value shows
  // that nothing was written before the refusal.
  Bytes dst(25, 0x5a);
  auto d = split.apply_into(full, dst);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), (err::Refusal{Code::BYTE_LENGTH_MISMATCH,
                                     "destination is 25 B, the transform emits 24 B"}));
  EXPECT_EQ(dst, Bytes(25, 0x5a));

  Xform t = Xform::Transpose{3, 3, 1};
  // The destination has the right size, so only the short source can cause this refusal.
  Bytes small_dst(9, 0x11);
  EXPECT_EQ(t.apply_into(numbered(8), small_dst).error().detail,
            "8 source bytes, the transform's geometry wants 9");
  EXPECT_EQ(small_dst, Bytes(9, 0x11));
}

TEST(Fill, GeometryPast64BitsIsRefusedNotRead) {
  // Products that wrap would otherwise let a short source pass the length
  // check and be read out of bounds.
  const Xform wrapping[] = {
      Xform::Transpose{1ULL << 32, 1ULL << 32, 1},
      Xform::Transpose{1ULL << 33, 1ULL << 31, 4},
      Xform::SwapHalves{1ULL << 63},
      Xform::Split{0, 1ULL << 32, {1ULL << 31, 1ULL << 31, 0}, 1},
      Xform::Split{0, 1, {~0ULL, 1, 0}, 1},
  };
  for (const Xform& x : wrapping) {
    SCOPED_TRACE(describe(x));
    // Each source size in the table wraps to exactly 0, for example 2^32 * 2^32 = 2^64, so an
    // empty source would match a wrapped length.
    Bytes src, dst;
    auto r = x.apply_into(src, dst);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::ARITH_OVERFLOW);
    EXPECT_EQ(x.apply(src, dst).error().code, Code::ARITH_OVERFLOW);
  }
}

TEST(Fill, ZeroOutputTransformsApplyToNothing) {
  const Xform empty[] = {Xform::SwapHalves{0}, Xform::Split{1, 0, {1, 2, 3}, 4},
                         Xform::Transpose{0, 5, 2}, Xform::Transpose{5, 0, 2},
                         Xform::Transpose{5, 5, 0}};
  // These transforms also read nothing, so an empty source is accepted and a single byte is
  // already a mismatch.
  for (const Xform& x : empty) {
    SCOPED_TRACE(describe(x));
    EXPECT_EQ(x.out_bytes(), 0u);
    Bytes out = {4};
    ASSERT_TRUE(x.apply({}, out).has_value());
    EXPECT_EQ(out, (Bytes{4}));
    EXPECT_EQ(x.reassembles({}).value(), true);
    EXPECT_EQ(x.check_in(1).error().code, Code::BYTE_LENGTH_MISMATCH);
  }
}

static_assert(std::is_trivially_copyable_v<Runs>, "a run list owns no storage");
static_assert(std::is_trivially_copyable_v<RunList>, "a run list owns no storage");
static_assert(std::forward_iterator<Runs::Iterator>);
static_assert(std::ranges::forward_range<const Runs>);

// The peak resident set, which Linux reports in KiB. A peak never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Fill, ABigTransposeWalksItsRunsInBoundedMemory) {
  // A legal 16384 x 16384 bf16 matrix: 2^28 runs, which as a materialised
  // list of 24-byte runs would take 6 GiB.
  Xform big = Xform::Transpose{16384, 16384, 2};
  long before = max_rss_kib();
  RunList list = big.runs();
  ASSERT_EQ(list.runs.size(), 1ULL << 28);
  EXPECT_EQ(list.bytes, 1ULL << 29);
  EXPECT_TRUE(list.gather);
  // Run 1 reads element (1, 0), one source row down. Run 16384 opens output row 1 with element (0,
  // 1). The last run is the bottom right corner, which stays in place.
  EXPECT_EQ(list.runs[0], (fill::Run{0, 0, 2}));
  EXPECT_EQ(list.runs[1], (fill::Run{16384 * 2, 2, 2}));
  EXPECT_EQ(list.runs[16384], (fill::Run{2, 16384 * 2, 2}));
  EXPECT_EQ(list.runs[(1ULL << 28) - 1], (fill::Run{((1ULL << 28) - 1) * 2, ((1ULL << 28) - 1) * 2, 2}));

  // Walk the first 1024 output rows in order (2^24 runs), checking that
  // they tile the output, agree with random access at row boundaries and
  // read each source column top to bottom.
  const std::uint64_t kRows = 1024, kWalk = kRows * 16384;
  std::uint64_t k = 0, dst = 0, sum_src = 0;
  for (fill::Run r : list.runs) {
    if (k == kWalk) break;
    // Leaves the loop at the first fault, so a broken walk gives one message and not millions.
    if (r.dst != dst || r.len != 2) {
      ADD_FAILURE() << "run " << k << " breaks the tiling";
      break;
    }
    if (k % 16384 == 0 && r != list.runs[k]) {
      ADD_FAILURE() << "run " << k << " differs from random access";
      break;
    }
    sum_src += r.src;
    dst += r.len;
    ++k;
  }
  EXPECT_EQ(k, kWalk);
  // Output row i reads source elements (t, i) for t = 0 .. 16383: the sum
  // of their offsets is 2 * (16384 * (0 + ... + 16383) + 16384 * i).
  const std::uint64_t n = 16384, per_row_base = 2 * n * (n * (n - 1) / 2);
  // Adding up i over rows 0 to 1023 gives the second term; the whole sum is about 4.5 * 10^15, far
  // from wrapping.
  EXPECT_EQ(sum_src, kRows * per_row_base + 2 * n * (kRows * (kRows - 1) / 2));
  // Storing the 2^24 walked runs at 24 bytes each would take 384 MiB, well over this 64 MiB limit.
  EXPECT_LT(max_rss_kib() - before, 64 * 1024) << "walking the runs grew the resident set";
}

// Units that carry whole blocks move as bytes; anything else would split a
// block's shared scale between two places.
TEST(Fill, BlockGranularGuard) {
  struct Case {
    std::uint64_t unit, block;
    bool accepted;
  };
  // A block of 0 or 1 accepts any unit, even 0. From 2 upwards the unit must be a nonzero
  // multiple; zero needs its own refusal because 0 % 32 is 0.
  const Case cases[] = {
      {32, 32, true},  {64, 32, true},  {16, 32, false}, {33, 32, false}, {0, 32, false}, {0, 2, false},
      {0, 0, true},    {0, 1, true},    {7, 1, true},    {7, 0, true},    {4, 2, true},  {3, 2, false},
      {UINT64_MAX, 2, false},           {UINT64_MAX - 1, 2, true},
  };
  for (const Case& c : cases) {
    auto r = guard_block_granular("permute", c.unit, c.block);
    EXPECT_EQ(r.has_value(), c.accepted) << c.unit << " over " << c.block;
    if (!r) {
      EXPECT_EQ(r.error().code, Code::PERMUTE_NOT_BLOCK_GRANULAR);
    }
  }
  auto r = guard_block_granular("q.weight", 16, 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail,
            "q.weight: a permute unit of 16 elements is not a whole multiple of the carrier's 32-element "
            "quantization block \u2014 an element-level permute needs dequant\u2192requant, which is an AOT job, "
            "never fill");
}

// The gather class starts strictly below a mean run of 4096 bytes.
TEST(Fill, GatherClassBoundaryOfStackedBlocks) {
  for (std::uint64_t unit : {4096u, 4095u}) {
    // All eight runs are unit bytes long, so the mean equals unit and the two values sit on either
    // side of the boundary.
    RunList runs = Xform(Xform::Split{1, 8, {1, 1, 1}, unit}).runs();
    EXPECT_EQ(runs.runs.size(), 8u);
    EXPECT_EQ(runs.bytes, 8 * unit);
    EXPECT_EQ(runs.gather, unit < 4096) << unit;
  }
}

}  // namespace
}  // namespace morvelin_core::fill
