/*
 * Checks the streaming conversion of F32 and BF16 data to half precision, and the file readers
 * that can feed it. Expected codes come from hand-picked edge values, from numpy and from a stored
 * torch table. A Narrow takes over a byte source in make, which refuses the wrong dtypes, and is
 * then read until it returns zero or an error; after a value too large for f16, overflow() gives
 * that element's index. The numpy and torch tests set overflowing inputs aside with overflows()
 * first, since one would end the stream, and send the rest through one reader.
 */
#include "core/ingest/execute/narrow.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "core/ingest/carrier/region.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace narrow = morvelin_core::ingest::narrow;
namespace store = morvelin_core::store;

// Copies raw bit patterns instead of going through float, so a NaN payload such as 0x7F800001
// reaches the reader unchanged.
std::string f32_bytes(const std::vector<std::uint32_t>& bits) {
  std::string out(bits.size() * 4, '\0');
  std::memcpy(out.data(), bits.data(), out.size());
  return out;
}
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// Reads a Narrow to its end (or first failure) in reads of `chunk` bytes.
template <class N>
morvelin_core::err::Result<std::string> drain(N& n, std::size_t chunk = 4096) {
  std::string out;
  std::string buf(chunk, '\0');
  while (true) {
    auto got = n.read(std::as_writable_bytes(std::span(buf)));
    // A failure discards what was collected so far; a test that needs the bytes delivered before
    // an error has to run its own read loop.
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// The halved size drops an odd trailing byte, and memcpy avoids reading 16-bit values from a
// possibly unaligned view.
std::vector<std::uint16_t> codes(std::string_view bytes) {
  std::vector<std::uint16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

TEST(Narrow, ElementRuleAtTheEdges) {
  struct Case {
    std::uint32_t in;
    std::uint16_t out;
  };
  // 2^-25 is half the smallest f16 subnormal, 2^-24. The tie goes to the even code 0x0000, while
  // the next float up already rounds to 0x0001.
  const float tiny = std::ldexp(1.0f, -25);
  // 65519.99 lies just below the midpoint of 65504 and 65536, so it still rounds down to 0x7BFF.
  // 1023.5 * 2^-24 ties between 0x03FF and 0x0400, and the even code carries into the smallest
  // normal. NaN 0x7F800001 would lose its payload in the shift by 13 bits, so a low bit is set to
  // keep it from turning into infinity.
  for (const Case& c : {Case{bits_of(65504.0f), 0x7BFF}, Case{bits_of(65519.99f), 0x7BFF},
                        Case{bits_of(INFINITY), 0x7C00}, Case{bits_of(-INFINITY), 0xFC00}, Case{0x7FC00000, 0x7E00},
                        Case{0x7F800001, 0x7C01}, Case{0xFFC00000, 0xFE00}, Case{bits_of(std::ldexp(1.0f, -24)), 0x0001},
                        Case{bits_of(tiny), 0x0000}, Case{bits_of(std::nextafter(tiny, 1.0f)), 0x0001},
                        Case{bits_of(-0.0f), 0x8000}, Case{bits_of(1.0f), 0x3C00},
                        Case{bits_of(std::ldexp(1.0f, -14)), 0x0400},
                        Case{bits_of(std::ldexp(1023.5f, -24)), 0x0400}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(narrow::f16_of(c.in), c.out);
    // The same value through a whole stream (the vector path takes 8 at a time).
    std::string in = f32_bytes(std::vector<std::uint32_t>(19, c.in));
    // Nineteen copies make two groups of 8 and a remainder of 3, so the vector path and the
    // leftover elements must both agree with f16_of.
    auto n = narrow::Narrow<store::BytesReader>::make(store::BytesReader(in), Dtype::F32);
    ASSERT_TRUE(n);
    auto out = drain(*n);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(codes(*out), std::vector<std::uint16_t>(19, c.out));
  }
  // 65520 is the exact midpoint between 65504 and 65536 and the first value to round out of range.
  // Infinities and NaNs have f16 codes of their own and do not count as overflow.
  EXPECT_TRUE(narrow::overflows(bits_of(65520.0f)));
  EXPECT_FALSE(narrow::overflows(bits_of(INFINITY)));
  EXPECT_FALSE(narrow::overflows(0x7F800001));
  EXPECT_TRUE(narrow::overflows(0x47800000));  // bf16 0x4780 widened: 65536
  EXPECT_EQ(narrow::f16_of(0x3F800000), 0x3C00);  // bf16 0x3F80 widened: 1.0
}

TEST(Narrow, OverflowFailsTheReadAndNamesTheElement) {
  std::vector<std::uint32_t> vals(40, bits_of(2.0f));
  // Index 37 falls inside the fifth group of eight (32 to 39), so the reader must find the element
  // itself and not just its group.
  vals[37] = bits_of(65520.0f);
  std::string in = f32_bytes(vals);
  auto n = narrow::Narrow<store::BytesReader>::make(store::BytesReader(in), Dtype::F32);
  auto out = drain(*n);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, Code::IO_FAILED);
  EXPECT_EQ(out.error().detail, "value outside the f16 range");
  EXPECT_EQ(n->overflow(), 37u);

  // Low byte first: 80 3F is 0x3F80 and 80 47 is 0x4780. Elements are two bytes wide here, so the
  // bad one has index 1.
  std::string bf = "\x80\x3F\x80\x47";  // 1.0, 65536 in bf16
  auto b = narrow::Narrow<store::BytesReader>::make(store::BytesReader(bf), Dtype::BF16);
  EXPECT_FALSE(drain(*b));
  EXPECT_EQ(b->overflow(), 1u);
}

TEST(Narrow, EarlierBatchIsDeliveredBeforeALaterOverflow) {
  const std::size_t per_batch = narrow::kInputBytes / 4;
  std::vector<std::uint32_t> vals(per_batch * 2, bits_of(0.5f));
  vals[per_batch + 5] = bits_of(1e6f);
  std::string in = f32_bytes(vals);
  auto n = narrow::Narrow<store::BytesReader>::make(store::BytesReader(in), Dtype::F32);
  std::string got;
  std::string buf(100'000, '\0');
  // The starting value is a placeholder that the first read replaces before it is tested.
  morvelin_core::err::Result<std::size_t> r = std::size_t{0};
  while ((r = n->read(std::as_writable_bytes(std::span(buf)))) && *r > 0) got.append(buf.data(), *r);
  ASSERT_FALSE(r);
  // This counts bytes: per_batch f16 codes of two bytes each. The five good elements ahead of the
  // bad one in the second batch are not delivered, yet the overflow index counts from the start of
  // the stream.
  EXPECT_EQ(got.size(), per_batch * 2);
  EXPECT_EQ(codes(got), std::vector<std::uint16_t>(per_batch, 0x3800));
  EXPECT_EQ(n->overflow(), per_batch + 5);
}

TEST(Narrow, PartialTrailingElementAndOtherDtypes) {
  mvtest::Scratch dir;
  std::string data = f32_bytes({bits_of(1.0f), bits_of(-2.0f)}) + "\x01\x02";
  mvtest::write_file(dir / "c", data);
  // Ten bytes hold two whole F32 elements and two spare bytes; the spare bytes are dropped at the
  // end without an error.
  auto region = carrier::Region::open(dir / "c", 0, 10);
  ASSERT_TRUE(region);
  auto n = narrow::Narrow<carrier::Region>::make(std::move(*region), Dtype::F32);
  ASSERT_TRUE(n);
  auto out = drain(*n, 3);  // odd reads split elements; the stream is the same
  ASSERT_TRUE(out);
  EXPECT_EQ(codes(*out), (std::vector<std::uint16_t>{0x3C00, 0xC000}));

  // The directory iterator holds a descriptor of its own while counting, but it does so in both
  // counts, so the comparison is unaffected.
  auto open_fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  const auto before = open_fds();
  for (Dtype d : {Dtype::F16, Dtype::F8E4M3FN, Dtype::F64}) {
    auto r = carrier::Region::open(dir / "c", 0, 10);
    ASSERT_TRUE(r);
    // The region is moved into make, so a refusal must also destroy it, or its descriptor would
    // show up in the count below.
    EXPECT_FALSE(narrow::Narrow<carrier::Region>::make(std::move(*r), d));
  }
  EXPECT_EQ(open_fds(), before);  // the refused reader's file went with it
}

// numpy's astype(float16) is the reference for f32: random bit patterns
// over every exponent, finite values only (NaNs follow the rule tested
// above; overflows fail instead of becoming infinities).
TEST(Narrow, MatchesNumpyForF32) {
  mvtest::Scratch dir;
  // The fixed seed gives the same inputs on each run. Exponents 95 to 149 stand for 2^-32 to 2^22,
  // from well below half the smallest subnormal to well above the f16 maximum. Low bits 0x1000 are
  // the tie for a normal result, which drops 13 bits.
  ASSERT_EQ(mvtest::run_python(dir.path(), R"(
import numpy as np
rng = np.random.default_rng(7)
bits = rng.integers(0, 2**32, size=400000, dtype=np.uint64).astype(np.uint32)
# Every exponent near the f16 range, with random mantissas and both signs.
e = rng.integers(95, 150, size=400000).astype(np.uint32)
near = (bits & np.uint32(0x807FFFFF)) | (e << np.uint32(23))
# Exact ties and the values around them at every subnormal shift.
ties = []
for ex in range(100, 145):
    for low in (0, 1, 0x0FFF, 0x1000, 0x1001, 0x1FFF, 0x3000, 0x7FFFFF):
        for m in (0, 0x2000, 0x400000):
            ties.append((ex << 23) | ((m | low) & 0x7FFFFF))
vals = np.concatenate([bits, near, np.array(ties, dtype=np.uint32)])
f = vals.view(np.float32)
vals = vals[np.isfinite(f)]
with np.errstate(over="ignore"):
    h = vals.view(np.float32).astype(np.float16)
vals.tofile("in.bin")
h.view(np.uint16).tofile("out.bin")
)"),
            0);
  std::string in = mvtest::read_all(dir / "in.bin");
  auto want = codes(mvtest::read_all(dir / "out.bin"));
  ASSERT_EQ(in.size(), want.size() * 4);
  std::vector<std::uint32_t> vals(want.size());
  std::memcpy(vals.data(), in.data(), in.size());
  std::vector<std::uint32_t> kept;
  std::vector<std::uint16_t> kept_want;
  std::size_t overflowing = 0;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    // The script kept finite inputs only, so an infinity of either sign in numpy's output means
    // the input overflowed.
    if ((want[i] & 0x7FFF) == 0x7C00) {
      ASSERT_TRUE(narrow::overflows(vals[i])) << std::hex << vals[i];
      ++overflowing;
    } else {
      kept.push_back(vals[i]);
      kept_want.push_back(want[i]);
    }
  }
  // Without this, a sample that held no overflowing value would pass without testing overflows()
  // here.
  EXPECT_GT(overflowing, 0u);
  std::string stream = f32_bytes(kept);
  auto n = narrow::Narrow<store::BytesReader>::make(store::BytesReader(stream), Dtype::F32);
  auto out = drain(*n, 1 << 20);
  ASSERT_TRUE(out) << out.error().text() << " at " << *n->overflow();
  auto got = codes(*out);
  ASSERT_EQ(got.size(), kept_want.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], kept_want[i]) << std::hex << kept[i];
}

// torch is the reference for all 65,536 bf16 codes (its narrowing of each,
// made once by tests/core/ingest/made_by_torch/make.py); NaNs are held to the
// rule of this reader, which keeps their payload.
TEST(Narrow, MatchesTorchForEveryBf16Code) {
  auto want = codes(
      mvtest::read_all(std::filesystem::path(MV_SOURCE_DIR) / "tests/core/ingest/made_by_torch/bf16_to_f16.bin"));
  ASSERT_EQ(want.size(), 65536u);
  std::string stream;
  std::vector<std::uint16_t> stream_want;
  for (std::uint32_t c = 0; c < 65536; ++c) {
    // A bf16 code is the upper half of the f32 with the same value, so widening is a plain shift.
    const std::uint32_t wide = c << 16;
    // NaN 0x7FC0, for example, has mantissa 0x40, which moves up three places to 0x200 and gives
    // 0x7E00.
    const bool nan = ((c >> 7) & 0xFF) == 0xFF && (c & 0x7F) != 0;
    std::uint16_t expect = want[c];
    if (nan) {
      // The rule: sign, all-ones exponent, the top mantissa bits kept (never
      // zero); bf16 has 7 mantissa bits, so they all survive the shift.
      expect = static_cast<std::uint16_t>(((c & 0x8000)) | 0x7C00 | ((c & 0x7F) << 3));
    } else if ((want[c] & 0x7FFF) == 0x7C00 && ((c >> 7) & 0xFF) != 0xFF) {
      // A finite code that torch turned into infinity, such as 0x4780. The real infinities 0x7F80
      // and 0xFF80 fail the exponent test and are compared like ordinary values.
      ASSERT_TRUE(narrow::overflows(wide)) << c;
      continue;
    }
    ASSERT_EQ(narrow::f16_of(wide), expect) << std::hex << c;
    stream.push_back(static_cast<char>(c & 0xFF));
    stream.push_back(static_cast<char>(c >> 8));
    stream_want.push_back(expect);
  }
  auto n = narrow::Narrow<store::BytesReader>::make(store::BytesReader(stream), Dtype::BF16);
  auto out = drain(*n, 65536);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(codes(*out), stream_want);
}

TEST(Region, RangesAndReorderedRuns) {
  mvtest::Scratch dir;
  std::string file = "HEADER..0123456789abcdef";
  mvtest::write_file(dir / "c", file);
  auto empty = carrier::Region::open(dir / "c", 8, 0);
  ASSERT_TRUE(empty);
  std::string buf(32, '\0');
  EXPECT_EQ(*empty->read(std::as_writable_bytes(std::span(buf))), 0u);

  // Each run gives a source offset from base 8, its place in the output and a length. The first
  // starts at file byte 16 and yields 89ab; the empty second run must not produce a zero read,
  // which the loop would take for the end.
  auto runs = carrier::RunRegion::open(dir / "c", 8, {{8, 0, 4}, {0, 4, 0}, {0, 4, 8}});
  ASSERT_TRUE(runs);
  std::string got;
  while (true) {
    auto n = runs->read(std::as_writable_bytes(std::span(buf)));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "89ab01234567");

  // A region past the end of a file that shrank ends early.
  auto past = carrier::Region::open(dir / "c", 20, 10);
  // The file has 24 bytes, so opening at 20 for 10 succeeds and the reads yield 4 bytes, then
  // zero.
  ASSERT_TRUE(past);
  EXPECT_EQ(*past->read(std::as_writable_bytes(std::span(buf))), 4u);
  EXPECT_EQ(*past->read(std::as_writable_bytes(std::span(buf))), 0u);

  auto absent = carrier::Region::open(dir / "none", 0, 1);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, Code::IO_FAILED);
}

}  // namespace
