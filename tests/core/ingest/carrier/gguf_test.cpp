/*
 * Checks the GGUF planner, which turns a file's metadata and tensor table into a plan without
 * reading tensor data. A small builder lays out the bytes entry by entry, and the tests pass them
 * to the in-memory planner, to the cursor that decodes single values, or through a scratch file to
 * the file planner. Refusals are mostly compared by code and exact message, so the sizes in those
 * messages are worked out from the bytes fed in. The later tests compare a plan with a twin's
 * declared shapes, then damage a valid table by cutting it short and flipping its bits.
 */
#include "core/ingest/carrier/gguf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::err::Code;
namespace gguf = morvelin_core::ingest::gguf;
using mvtest::expect_refusal;

// Builds GGUF v3 bytes the way a producer lays them out.
std::string le(std::uint64_t v, int n) {
  std::string out;
  // Keeps the low n bytes, lowest first, and drops the rest. Signed values rely on this:
  // le(0xFFFFFFFF, 4) gives four FF bytes, the two's complement form of -1.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// The length counts bytes, not characters, so an é stored as UTF-8 writes a length of 2.
std::string gstr(std::string_view s) { return le(s.size(), 8) + std::string(s); }
std::string f64(double v) { return le(std::bit_cast<std::uint64_t>(v), 8); }
std::string f32(float v) { return le(std::bit_cast<std::uint32_t>(v), 4); }
// An ARRAY payload: element type, count, the elements' bytes.
std::string arr(std::uint32_t type, std::uint64_t count, std::string_view elements) {
  return le(type, 4) + le(count, 8) + std::string(elements);
}

// Metadata value types and tensor types are separate numberings that overlap: 12 is a 64-bit float
// in a key but Q4_K in a tensor row.
constexpr std::uint32_t kStr = 8, kArr = 9, kU32 = 4, kU64 = 10, kF64 = 12;
constexpr std::uint32_t F32 = 0, BF16 = 30, Q4_K = 12, Q6_K = 14;

// Collects keys and rows as finished bytes while counting them, and writes the counts only in
// head(). The counts are plain fields, so a case can raise one by hand to promise an entry that it
// appends itself. Nothing is validated, which is what lets the malformed cases be built.
struct Gguf {
  std::uint32_t version = 3;
  std::string kvs, rows;
  std::uint64_t kv_count = 0, tensor_count = 0;

  Gguf& kv(std::string_view key, std::uint32_t type, std::string_view payload) {
    kvs += gstr(key) + le(type, 4) + std::string(payload);
    ++kv_count;
    return *this;
  }
  Gguf& text(std::string_view key, std::string_view value) { return kv(key, kStr, gstr(value)); }
  // Dimensions go out in the order given, which is GGUF's order and the reverse of the planned
  // shape: {4, 3} is planned as [3, 4] unless an original shape is recorded.
  Gguf& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
    rows += gstr(name) + le(dims.size(), 4);
    for (auto d : dims) rows += le(d, 8);
    rows += le(type, 4) + le(offset, 8);
    ++tensor_count;
    return *this;
  }
  // Keys come before tensor rows, though the tensor count comes before the key count. No padding
  // or data follows, so the size of this string is the length of the metadata, and data begins at
  // the next multiple of the alignment.
  std::string head() const { return "GGUF" + le(version, 4) + le(tensor_count, 8) + le(kv_count, 8) + kvs + rows; }
};

// text() returns a reference to the temporary, which lives to the end of the expression. std::move
// lets the returned builder take over its strings, where returning the lvalue reference by itself
// would copy them.
Gguf llama() { return std::move(Gguf().text("general.architecture", "llama")); }

const std::string kTruncTail =
    " more bytes — a bounded probe that stops mid-table is a shorter probe, never a smaller file";
// The two numbers are where the readable bytes end and the size of the field that did not fit, not
// how many bytes are missing: 3 bytes and a 4-byte magic give 3 and 4.
std::string truncated(std::size_t region, std::size_t field) {
  return fmt::format("metadata region ends at {} and the next field needs {}{}", region, field, kTruncTail);
}

// ---- Malformed files -----------------------------------------------------------

TEST(GgufPlan, RefusesMalformedFilesWithTheirReasons) {
  const std::string head24 = "GGUF" + le(3, 4) + le(0, 8) + le(1, 8);
  const std::string two_f32 = llama().tensor("a", {4}, F32, 0).tensor("b", {4}, F32, 0).head();
  // An ARRAY payload starts with its element type and count, so each of these pairs opens an array
  // holding one more array. The innermost is empty, which leaves the nesting as the only fault in
  // the case.
  std::string deep = le(kArr, 4) + le(1, 8);
  for (int i = 0; i < 64; ++i) deep += le(kArr, 4) + le(1, 8);
  deep += le(kU32, 4) + le(0, 8);
  // Floats are rendered without an exponent, so 1e-300 becomes "0." and 300 digits, 302 characters
  // in all. 250'000 of them pass 75 million characters, over the budget of 67'108'864, from only 2
  // MB of input.
  std::string floats;
  for (int i = 0; i < 250'000; ++i) floats += f64(1e-300);
  // The second string claims 9 bytes and has 3. In the next line three strings are counted and two
  // given, so there the field that does not fit is the 8-byte length of the third.
  const std::string vocab_past = llama().kv("tokenizer.ggml.tokens", kArr, arr(kStr, 2, gstr("ok") + le(9, 8) + "abc")).head();
  const std::string vocab_short = llama().kv("tokenizer.ggml.tokens", kArr, arr(kStr, 3, gstr("a") + gstr("b"))).head();
  // The overflow cases each fail at a different step. 2^32 x 2^32 elements overflow at once, 2^62
  // elements fit until multiplied by 4 bytes, and an offset of 2^64 - 32 overflows when the run's
  // 256 bytes are added. An offset of 2^64 - 64 with 32 bytes still fits as a run, and fails only
  // when the data offset 128 is added. An original shape of 2^65 elements is reported with its
  // count held at 2^64 - 1.
  struct Case {
    std::string name, bytes;
    Code code;
    std::string message;
  } cases[] = {
      {"three bytes", "GGU", Code::GGUF_METADATA_TRUNCATED, truncated(3, 4)},
      {"other magic", "GGML" + le(3, 4), Code::GGUF_MAGIC_ABSENT,
       "no GGUF magic: this planner classifies on the bytes, never on the extension"},
      {"version 2", std::move(Gguf{.version = 2}.text("general.architecture", "llama")).head(),
       Code::GGUF_VERSION_UNSUPPORTED, "GGUF v2: only v3 is decoded, and a version is not a dialect to guess"},
      {"version 4", std::move(Gguf{.version = 4}).head(), Code::GGUF_VERSION_UNSUPPORTED,
       "GGUF v4: only v3 is decoded, and a version is not a dialect to guess"},
      {"tensor cap", "GGUF" + le(3, 4) + le(100'001, 8) + le(0, 8), Code::COUNT_CAP,
       "100001 tensors declared, cap is 100000"},
      {"tensor cap, key count cut", "GGUF" + le(3, 4) + le(100'001, 8) + le(0, 4), Code::GGUF_METADATA_TRUNCATED,
       truncated(20, 8)},
      {"value type 13", Gguf().kv("general.architecture", 13, "").head(), Code::GGUF_TYPE_UNKNOWN,
       "metadata value type 13 is outside GGUF v3's closed table"},
      {"array of type 13", llama().kv("general.x", kArr, arr(13, 1, "x")).head(), Code::GGUF_TYPE_UNKNOWN,
       "metadata value type 13 is outside GGUF v3's closed table"},
      {"arrays 65 deep", llama().kv("general.x", kArr, deep).head(), Code::DEPTH_CAP,
       "metadata arrays nest deeper than 64 levels"},
      {"string over 64 MiB", head24 + le(67'108'865, 8), Code::GGUF_METADATA_TRUNCATED,
       "a metadata string claims 67108865 B — refused before allocating"},
      {"string past the region", head24 + le(10, 8) + "abc", Code::GGUF_METADATA_TRUNCATED, truncated(35, 10)},
      {"key not UTF-8", head24 + gstr("a\xC3("), Code::GGUF_METADATA_TRUNCATED,
       "metadata string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"value ends mid-character", head24 + gstr("k") + le(kStr, 4) + gstr("\xE2\x82"),
       Code::GGUF_METADATA_TRUNCATED, "metadata string is not UTF-8: incomplete utf-8 byte sequence from index 0"},
      // A vocabulary the planner only checks is stepped over string by
      // string; its first bad string is refused as a rendered one would be.
      {"skipped string array: a string past the region", vocab_past, Code::GGUF_METADATA_TRUNCATED,
       truncated(vocab_past.size(), 9)},
      {"skipped string array: a string over 64 MiB",
       llama().kv("tokenizer.ggml.tokens", kArr, arr(kStr, 2, gstr("é") + le(67'108'865, 8))).head(),
       Code::GGUF_METADATA_TRUNCATED, "a metadata string claims 67108865 B — refused before allocating"},
      {"skipped string array: a string not UTF-8",
       llama().kv("tokenizer.ggml.tokens", kArr, arr(kStr, 3, gstr("ü") + gstr("twelve bytes") + gstr("ab\xC3("))).head(),
       Code::GGUF_METADATA_TRUNCATED, "metadata string is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"skipped string array: fewer strings than counted", vocab_short, Code::GGUF_METADATA_TRUNCATED,
       truncated(vocab_short.size(), 8)},
      {"duplicate key", llama().text("general.name", "a").text("general.name", "b").head(), Code::DUPLICATE_KEY,
       "metadata key \"general.name\" appears twice — the last one would silently win"},
      // A reader that stops at the first repeat never reaches the broken entry after it.
      {"duplicate before a broken entry",
       [] {
         // The builder has counted two keys, and the extra count promises a third that is appended
         // by hand: a 64-bit integer with 3 of its 8 bytes. It can go after head() only because
         // there are no tensor rows. DUPLICATE_KEY shows that the repeat is refused before that
         // entry is read.
         Gguf g = llama();
         g.text("general.architecture", "llama").kv_count += 1;
         return g.head() + gstr("k") + le(kU64, 4) + "abc";
       }(),
       Code::DUPLICATE_KEY, "metadata key \"general.architecture\" appears twice — the last one would silently win"},
      {"no architecture", Gguf().text("general.name", "x").head(), Code::GGUF_ARCH_UNDECLARED,
       "no `general.architecture`: an engine selects its graph by that key, and a carrier that does not state one "
       "cannot be planned for any lane"},
      {"key of another graph", llama().text("clip.vision.x", "1").text("zz.a", "1").head(), Code::GGUF_ARCH_MIXED,
       "declared architecture \"llama\" but key \"clip.vision.x\" is scoped to \"clip\" — one carrier describing two "
       "graphs has no single engine contract"},
      {"key without a dot", llama().text("vocab", "1").head(), Code::GGUF_ARCH_MIXED,
       "declared architecture \"llama\" but key \"vocab\" is scoped to \"vocab\" — one carrier describing two graphs "
       "has no single engine contract"},
      {"alignment 48", llama().kv("general.alignment", kU32, le(48, 4)).head(), Code::GGUF_GEOMETRY,
       "`general.alignment` = 48: not a power of two"},
      {"alignment 0", llama().kv("general.alignment", kU32, le(0, 4)).head(), Code::GGUF_GEOMETRY,
       "`general.alignment` = 0: not a power of two"},
      {"alignment not a number", llama().text("general.alignment", "x32").head(), Code::GGUF_GEOMETRY,
       "`general.alignment` = 0: not a power of two"},
      {"rank 0", llama().tensor("w", {}, F32, 0).head(), Code::RANK_CAP,
       "w: GGUF declares 0 dimensions; the format allows 1..=4"},
      {"rank 5, name with a line feed", llama().tensor("w\n", {1, 1, 1, 1, 1}, F32, 0).head(), Code::RANK_CAP,
       "w\\n: GGUF declares 5 dimensions; the format allows 1..=4"},
      {"removed type 4", llama().tensor("w", {32}, 4, 0).head(), Code::GGUF_TYPE_UNKNOWN,
       "ggml type id 4 is outside the closed table — an unnamed quant family has no block geometry, so its byte "
       "length is not computable and a plan that guessed one would be fiction"},
      {"dimensions overflow", llama().tensor("w", {1ull << 32, 1ull << 32}, F32, 0).head(), Code::ARITH_OVERFLOW,
       "w: dimensions [4294967296, 4294967296] overflow u64"},
      {"part of a block", llama().tensor("w", {100}, Q4_K, 0).head(), Code::DIVISION_REMAINDER,
       "w: 100 elements is not a whole number of Q4_K blocks (256 elements each) — the tensor and its encoding "
       "disagree"},
      {"byte length overflows", llama().tensor("w", {1ull << 62}, F32, 0).head(), Code::ARITH_OVERFLOW,
       "w: byte length overflows"},
      {"end overflows", llama().tensor("w", {64}, F32, ~std::uint64_t{0} - 31).head(), Code::ARITH_OVERFLOW,
       "w: byte length overflows"},
      {"offset off the alignment", llama().tensor("w", {4}, F32, 16).head(), Code::GGUF_GEOMETRY,
       "w: data offset 16 is not a multiple of alignment 32"},
      {"two tensors on the same bytes", two_f32, Code::CARRIER_OVERLAP,
       "b: data offset 0 is behind the previous tensor's end 16 — two tensors claiming the same bytes is a lie "
       "multiplication catches"},
      {"orig shape with an empty piece",
       llama().text("comfy.gguf.orig_shape.w", "1,,2").tensor("w", {2}, F32, 0).head(), Code::WRONG_TYPE,
       "w: comfy.gguf.orig_shape.… is not a list of integers"},
      {"orig shape of another size",
       llama().text("comfy.gguf.orig_shape.w", "2, 3").tensor("w", {4096, 11008}, F32, 0).head(),
       Code::SHAPE_MISMATCH, "w: the recorded original shape [2, 3] holds 6 elements and the carrier holds 45088768"},
      {"orig shape saturating", llama().text("comfy.gguf.orig_shape.w", "4294967296,4294967296,2").tensor("w", {2}, F32, 0).head(),
       Code::SHAPE_MISMATCH,
       "w: the recorded original shape [4294967296, 4294967296, 2] holds 18446744073709551615 elements and the "
       "carrier holds 2"},
      {"data region ends past u64", llama().tensor("w", {8}, F32, ~std::uint64_t{0} - 63).head(),
       Code::ARITH_OVERFLOW, "a data region of 18446744073709551584 B at offset 128 ends past u64"},
      {"architecture renders past the text budget", Gguf().kv("general.architecture", kArr, arr(kF64, 250'000, floats)).head(),
       Code::SIZE_CAP, "metadata values render to more than 67108864 B of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The largest file size and the probe flag keep the check against the file's length out of the
    // way, so a refusal comes from the table itself.
    expect_refusal(gguf::plan_region(c.bytes, UINT64_MAX, true), c.code, c.message);
  }
}

TEST(GgufPlan, AFileShorterThanItsTableIsTruncatedUnlessItIsAProbe) {
  Gguf g = llama();
  // 4096 floats take 16384 bytes, which is b's offset, and b is one Q4_K block: 256 elements in
  // 144 bytes.
  g.tensor("a", {4096}, F32, 0).tensor("b", {256}, Q4_K, 16384);
  const std::string head = g.head();
  // Rounds up to the default alignment of 32: a 100-byte table would put the data at 128.
  const std::uint64_t data_offset = (head.size() + 31) / 32 * 32;
  const std::uint64_t carrier = data_offset + 16384 + 144;
  ASSERT_TRUE(gguf::plan_region(head, carrier, false));
  expect_refusal(gguf::plan_region(head, carrier - 1, false), Code::GGUF_CARRIER_TRUNCATED,
                 fmt::format("the tensor table declares a {} B carrier and the file is {} B. A truncated download "
                             "plans exactly like a complete one, which is why presence is checked and not assumed; "
                             "pass the probe flag if this input is deliberately a bounded metadata probe",
                             carrier, carrier - 1));
  // One byte short is refused for a file said to be whole and accepted for a probe. The probe's
  // plan still gives the full size that the table declares, not the bytes at hand.
  auto probe = gguf::plan_region(head, carrier - 1, true);
  ASSERT_TRUE(probe) << probe.error().text();
  auto whole = gguf::plan_region(head, carrier, false);
  EXPECT_TRUE(probe->probe);
  EXPECT_EQ(probe->carrier_bytes(), whole->carrier_bytes());
  EXPECT_EQ(probe->tensors.size(), whole->tensors.size());
}

// ---- Values --------------------------------------------------------------------

TEST(GgufCursor, RendersEveryValueType) {
  // Arrays are joined with commas and nesting is flattened, so "a" and "b,c" come out just as
  // three strings would. A BOOL of 2 is true, and 0.1f prints as 0.1, not as its longer double
  // expansion. An empty array passes even with the unknown element type 13, since no element is
  // read.
  struct Case {
    std::string name;
    std::uint32_t type;
    std::string payload, text;
  } cases[] = {
      {"UINT8", 0, "\xFF", "255"},
      {"INT8", 1, "\xFE", "-2"},
      {"UINT16", 2, le(65535, 2), "65535"},
      {"INT16", 3, le(0x8000, 2), "-32768"},
      {"UINT32", 4, le(4294967295u, 4), "4294967295"},
      {"INT32", 5, le(0xFFFFFFFF, 4), "-1"},
      {"FLOAT32 fraction", 6, f32(0.1f), "0.1"},
      {"FLOAT32 integral", 6, f32(3.0f), "3"},
      {"FLOAT32 large, no exponent", 6, f32(1e10f), "10000000000"},
      {"BOOL 0", 7, std::string(1, '\0'), "false"},
      {"BOOL 2", 7, "\x02", "true"},
      {"STRING", 8, gstr("héllo"), "héllo"},
      {"STRING empty", 8, gstr(""), ""},
      {"ARRAY of ints", 9, arr(4, 2, le(4096, 4) + le(4096, 4)), "4096,4096"},
      {"ARRAY of strings", 9, arr(8, 2, gstr("a") + gstr("b,c")), "a,b,c"},
      {"ARRAY of strings, long and not ASCII", 9, arr(8, 3, gstr("") + gstr("a token past eight bytes") + gstr("héllo wörld")),
       ",a token past eight bytes,héllo wörld"},
      {"ARRAY empty of type 13", 9, arr(13, 0, ""), ""},
      {"ARRAY nested", 9, arr(9, 2, arr(0, 2, "\x01\x02") + arr(0, 1, "\x03")), "1,2,3"},
      {"UINT64", 10, le(~std::uint64_t{0}, 8), "18446744073709551615"},
      {"INT64", 11, le(0x8000000000000000ull, 8), "-9223372036854775808"},
      {"FLOAT64 fraction", 12, f64(-2.5), "-2.5"},
      {"FLOAT64 tiny, positional", 12, f64(1e-5), "0.00001"},
      {"FLOAT64 integral", 12, f64(1e21), "1000000000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra bytes are there to be read by mistake: a value that goes too far shows up in the
    // position check and does not simply run out.
    const std::string bytes = c.payload + "tail";
    gguf::Cursor cur(bytes);
    auto v = cur.value(c.type);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, c.text);
    EXPECT_EQ(cur.position(), c.payload.size());
    // skip() has to land exactly where value() does, or whatever follows a skipped value would be
    // read from the wrong byte.
    gguf::Cursor skipping(bytes);
    ASSERT_TRUE(skipping.skip(c.type));
    EXPECT_EQ(skipping.position(), c.payload.size());
  }
}

TEST(GgufCursor, AFailedReadLeavesThePositionWhereItWas) {
  const std::string bytes = le(7, 4) + arr(4, 3, le(1, 4) + le(2, 4) + "xy");
  gguf::Cursor c(bytes);
  ASSERT_EQ(*c.u32(), 7u);
  // Two elements are read before the third runs out, yet the position goes back to 4, the start of
  // the whole value, and not to the last good element.
  expect_refusal(c.value(kArr), Code::GGUF_METADATA_TRUNCATED, truncated(bytes.size(), 4));
  EXPECT_EQ(c.position(), 4u);
  expect_refusal(c.skip(kArr), Code::GGUF_METADATA_TRUNCATED, truncated(bytes.size(), 4));
  EXPECT_EQ(c.position(), 4u);
  ASSERT_TRUE(c.take(bytes.size() - 4 - 5));
  expect_refusal(c.u64(), Code::GGUF_METADATA_TRUNCATED, truncated(bytes.size(), 8));
  EXPECT_EQ(c.position(), bytes.size() - 5);
}

// ---- The type table ------------------------------------------------------------

TEST(GgufTypes, TheTableHoldsThePublishedIdsOnly) {
  // An encoding stores a fixed number of elements in a fixed number of bytes, so a run is elements
  // / block elements x block bytes: 512 elements of Q4_K are 2 blocks, or 288 bytes. Plain types
  // hold one element per block.
  struct Case {
    std::uint32_t id;
    std::string_view name;
    std::uint64_t elements, bytes;
  } rows[] = {
      {0, "F32", 1, 4},       {1, "F16", 1, 2},       {2, "Q4_0", 32, 18},    {3, "Q4_1", 32, 20},
      {6, "Q5_0", 32, 22},    {7, "Q5_1", 32, 24},    {8, "Q8_0", 32, 34},    {9, "Q8_1", 32, 36},
      {10, "Q2_K", 256, 84},  {11, "Q3_K", 256, 110}, {12, "Q4_K", 256, 144}, {13, "Q5_K", 256, 176},
      {14, "Q6_K", 256, 210}, {15, "Q8_K", 256, 292}, {16, "IQ2_XXS", 256, 66}, {17, "IQ2_XS", 256, 74},
      {18, "IQ3_XXS", 256, 98}, {19, "IQ1_S", 256, 50}, {20, "IQ4_NL", 32, 18}, {21, "IQ3_S", 256, 110},
      {22, "IQ2_S", 256, 82}, {23, "IQ4_XS", 256, 136}, {24, "I8", 1, 1},      {25, "I16", 1, 2},
      {26, "I32", 1, 4},      {27, "I64", 1, 8},      {28, "F64", 1, 8},      {29, "IQ1_M", 256, 56},
      {30, "BF16", 1, 2},     {34, "TQ1_0", 256, 54}, {35, "TQ2_0", 256, 66},
  };
  for (const Case& c : rows) {
    SCOPED_TRACE(c.id);
    auto t = gguf::ggml_type(c.id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, c.name);
    EXPECT_EQ(t->block_elements, c.elements);
    EXPECT_EQ(t->block_bytes, c.bytes);
  }
  // These are the holes in the table, the first id past its end at 36, and the largest 32-bit
  // value.
  for (std::uint32_t id : {4u, 5u, 31u, 32u, 33u, 36u, 4294967295u}) {
    SCOPED_TRACE(id);
    expect_refusal(gguf::ggml_type(id), Code::GGUF_TYPE_UNKNOWN,
                   fmt::format("ggml type id {} is outside the closed table — an unnamed quant family has no block "
                               "geometry, so its byte length is not computable and a plan that guessed one would be "
                               "fiction",
                               id));
  }
}

// ---- Whole plans ---------------------------------------------------------------

TEST(GgufPlan, PlansEveryRowAndItsHistogram) {
  Gguf g = llama();
  // One original shape is recorded as text and one as an array of integers, and both forms must be
  // accepted. Offsets follow one another: q is 65536 blocks x 144 = 9437184 bytes, norm adds
  // 16384, and empty adds nothing, so up starts at the same 9453568. They are also multiples of
  // the alignment 64.
  g.kv("general.alignment", kU32, le(64, 4))
      .kv("general.file_type", kU32, le(15, 4))
      .kv("tokenizer.ggml.scores", kArr, arr(6, 3, f32(0.5f) + f32(-1) + f32(2)))
      .text("comfy.gguf.orig_shape.up", "11008, 4096")
      .kv("comfy.gguf.orig_shape.down", kArr, arr(kU64, 2, le(4096, 8) + le(11008, 8)))
      .tensor("q", {4096, 4096}, Q4_K, 0)
      .tensor("norm", {4096}, F32, 9437184)
      .tensor("empty", {0, 8}, Q6_K, 9453568)
      .tensor("up", {4096, 11008}, F32, 9453568)
      .tensor("down", {11008, 4096}, F32, 9453568 + 180355072);
  const std::string head = g.head();
  auto p = gguf::plan_region(head, UINT64_MAX, false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->architecture, "llama");
  EXPECT_EQ(p->file_type, "15");
  EXPECT_EQ(p->kv_count, 6u);
  EXPECT_EQ(p->orig_shapes, 2u);
  EXPECT_EQ(p->alignment, 64u);
  EXPECT_EQ(p->metadata_bytes, head.size());
  EXPECT_EQ(p->data_offset, (head.size() + 63) / 64 * 64);
  EXPECT_EQ(p->data_bytes, 9453568u + 2 * 180355072u);
  ASSERT_EQ(p->tensors.size(), 5u);
  const auto& q = p->tensors[0];
  EXPECT_EQ(q.blocks, 65536u);
  EXPECT_EQ(q.bytes, 9437184u);
  EXPECT_EQ(q.ggml_type, "Q4_K");
  EXPECT_FALSE(q.dtype);
  EXPECT_EQ(p->tensors[1].dtype, "f32");
  EXPECT_EQ(p->tensors[2].elements, 0u);
  // This is {0, 8} reversed. A zero dimension is accepted and gives an empty run, unlike a rank of
  // zero, which is refused.
  EXPECT_EQ(p->tensors[2].shape, (std::vector<std::uint64_t>{8, 0}));
  // For both tensors the recorded shape equals the reversed dimensions, as with {4096, 11008} and
  // 11008, 4096, so shape_from_orig is what shows that the key was used.
  for (std::size_t i : {3u, 4u}) {
    SCOPED_TRACE(p->tensors[i].name);
    EXPECT_TRUE(p->tensors[i].shape_from_orig);
    EXPECT_EQ(p->tensors[i].shape, (std::vector<std::uint64_t>(p->tensors[i].dims.rbegin(), p->tensors[i].dims.rend())));
  }
  const auto hist = p->type_histogram();
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[0].ggml_type, "F32");
  EXPECT_EQ(hist[0].tensors, 3u);
  EXPECT_EQ(hist[0].bytes, 16384u + 2 * 180355072u);
  EXPECT_EQ(hist[1].ggml_type, "Q4_K");
  EXPECT_EQ(hist[2].ggml_type, "Q6_K");
  EXPECT_EQ(hist[2].bytes, 0u);
  // Planning and admission are separate: the plan above is complete, yet one tensor in a block
  // encoding is enough to close admission. The file below, with only BF16 and F32, is admitted.
  expect_refusal(p->admission(), Code::GGUF_ENCODING_NOT_REVIEWED,
                 "1 tensors carry ggml Q4_K and no reviewed EncodingSpec describes it: a spec is a digest identity "
                 "and needs producer-mined vectors plus a lane that names the exact per-tensor encodings it executes. "
                 "The carrier facts above are real; admission is not open (qor-011)");

  // a ends at 16 and b starts at 32. The bytes between are alignment padding, which does not stop
  // the plan, whereas the safetensors reader refuses a gap.
  auto plain = gguf::plan_region(llama().tensor("a", {8}, BF16, 0).tensor("b", {8}, F32, 32).head(), UINT64_MAX, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->admission());
  EXPECT_EQ(plain->tensors[0].dtype, "bf16");
}

TEST(GgufPlan, TheTensorCapIsInclusive) {
  Gguf g = llama();
  // Eight floats are 32 bytes, so offsets of 32 x i are aligned and leave no gap. With the refusal
  // of 100001 tensors above, this fixes both sides of the limit.
  for (std::uint64_t i = 0; i < gguf::kTensorCap; ++i) g.tensor(fmt::format("t{}", i), {8}, F32, 32 * i);
  auto p = gguf::plan_region(g.head(), 0, true);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->tensors.size(), gguf::kTensorCap);
}

// Keys nobody consults are checked, never rendered: a vocabulary of tiny
// floats that would render to gigabytes plans in the region's memory.
TEST(GgufPlan, UnconsultedValuesAreNotRendered) {
  std::string floats;
  // Four times the count that broke the text budget under general.architecture, so a successful
  // plan shows that a key nobody reads is not charged to it.
  for (int i = 0; i < 1'000'000; ++i) floats += f64(1e-300);
  auto p = gguf::plan_region(llama().kv("tokenizer.ggml.scores", kArr, arr(kF64, 1'000'000, floats)).head(), UINT64_MAX, false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->kv_count, 2u);
}

// ---- Real files ----------------------------------------------------------------

TEST(GgufPlanFile, ClassifiesOnTheBytesAndReadsOnlyTheRegion) {
  mvtest::Scratch dir;
  const std::string head = llama().tensor("w", {1ull << 30, 16}, F32, 0).head();
  // 64 GiB of tensor data, sparse: planning reads the first 64 MiB only.
  const auto big = dir / "weights.bin";
  mvtest::write_file(big, head);
  const std::uint64_t data_offset = (head.size() + 31) / 32 * 32;
  // truncate() lengthens the file without writing data. The exact end matters: this plan is not a
  // probe, so a file one byte shorter would be refused. The size is 2^30 x 16 elements x 4 bytes =
  // 2^36, or 64 GiB.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(data_offset + (64ull << 30))), 0);
  auto p = gguf::plan(big, false);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->data_bytes, 64ull << 30);

  mvtest::write_file(dir / "model.gguf", le(2, 8) + "{}");
  expect_refusal(gguf::plan(dir / "model.gguf", false), Code::GGUF_MAGIC_ABSENT,
                 "no GGUF magic: this planner classifies on the bytes, never on the extension");
  expect_refusal(gguf::plan(dir / "absent.gguf", false), Code::IO_FAILED,
                 fmt::format("open {}: No such file or directory (os error 2)", (dir / "absent.gguf").string()));
  // A directory can be opened for reading on Linux and fails only when it is read, hence "read" in
  // this message where the absent file has "open".
  expect_refusal(gguf::plan(dir.path(), false), Code::IO_FAILED,
                 fmt::format("read {}: Is a directory (os error 21)", dir.path().string()));

  // A table longer than the region is truncated whatever the file's size.
  const auto wide = dir / "wide.gguf";
  // The string claims exactly kRegionCap bytes, which is not over the string limit, so it is the
  // region's end that stops it. The file is stretched to 1 GiB to show that a larger file does not
  // widen the region, and the probe flag does not excuse it either.
  mvtest::write_file(wide, "GGUF" + le(3, 4) + le(0, 8) + le(1, 8) + gstr("general.architecture") + le(kStr, 4) +
                               le(gguf::kRegionCap, 8));
  ASSERT_EQ(::truncate(wide.c_str(), 1ll << 30), 0);
  expect_refusal(gguf::plan(wide, true), Code::GGUF_METADATA_TRUNCATED, truncated(gguf::kRegionCap, gguf::kRegionCap));
}

// The region is read in steps; a table that ends at, just past or far past
// a step's end plans exactly as the whole bytes do.
TEST(GgufPlanFile, ATablePastTheFirstStepIsReadToItsEnd) {
  mvtest::Scratch dir;
  // The length field is 8 bytes whatever the name holds, so a name of table_end - fixed characters
  // gives a table of exactly table_end bytes.
  const std::size_t fixed = llama().text("general.name", "").tensor("w", {8}, F32, 0).head().size();
  for (std::size_t table_end : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{5} << 20}) {
    SCOPED_TRACE(table_end);
    const std::string head =
        llama().text("general.name", std::string(table_end - fixed, 'n')).tensor("w", {8}, F32, 0).head();
    ASSERT_EQ(head.size(), table_end);
    mvtest::write_file(dir / "m.gguf", head);
    // Tensor w needs 32 bytes after the aligned data offset, and a plan that is not a probe checks
    // that the file has them.
    ASSERT_EQ(::truncate((dir / "m.gguf").c_str(), static_cast<off_t>((table_end + 31) / 32 * 32 + 32)), 0);
    auto p = gguf::plan(dir / "m.gguf", false);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->metadata_bytes, table_end);
    EXPECT_EQ(p->tensors.at(0).name, "w");
  }
}

// ---- Twins ---------------------------------------------------------------------

TEST(GgufTwin, ComparesEveryPlannedShape) {
  // a takes 48 bytes, so b starts at the next multiple of 32, which is 64. a's shape comes from
  // reversing {4, 3} and b's from the recorded 2,8, so the cases can tell the two sources apart in
  // the messages.
  auto p = gguf::plan_region(llama()
                                 .text("comfy.gguf.orig_shape.b", "2,8")
                                 .tensor("a", {4, 3}, F32, 0)
                                 .tensor("b", {16}, F32, 64)
                                 .head(),
                             0, true);
  ASSERT_TRUE(p) << p.error().text();
  const std::string tail =
      ". GGUF stores the reshaped-and-reversed carrier geometry; when the producer's `comfy.gguf.orig_shape.` key is "
      "absent the original shape is not in the file at all, and the carrier's own table stays internally consistent "
      "while describing a different tensor";
  auto doc = [](std::string_view rows) {
    return fmt::format(R"({{"component":"c","provenance":"p","extra":1,"tensors":[{}]}})", rows);
  };
  // No code means the twin must agree, and an empty message beside a code leaves the wording
  // unchecked. Of repeated rows for one key the last counts, so b's shape [1] gives way to [2, 8].
  struct Case {
    std::string name, twin;
    std::optional<Code> code;
    std::string message;
  } cases[] = {
      {"agrees, extra rows ignored, later row wins",
       doc(R"({"key":"b","shape":[1]},{"key":"a","shape":[3,4]},{"key":"z","shape":[]},{"key":"b","shape":[2,8]})"),
       std::nullopt, ""},
      {"lacks a tensor", doc(R"({"key":"b","shape":[2,8]})"), Code::MISSING_TENSOR,
       "a: the carrier holds it and the named twin does not — the two artifacts do not have the same tensor schema"},
      {"reversed dims differ", doc(R"({"key":"a","shape":[4,3]},{"key":"b","shape":[2,8]})"),
       Code::GGUF_SHAPE_UNRECOVERABLE, "a: planned [3, 4] from reversed dims, twin declares [4, 3]" + tail},
      {"recorded shape differs", doc(R"({"key":"a","shape":[3,4]},{"key":"b","shape":[16]})"),
       Code::GGUF_SHAPE_UNRECOVERABLE, "b: planned [2, 8] from the orig_shape KV, twin declares [16]" + tail},
      {"negative dimension", doc(R"({"key":"a","shape":[3,-4]})"), Code::WRONG_TYPE, "a: shape is not u64s"},
      {"shape not an array", doc(R"({"key":"a","shape":3})"), Code::WRONG_TYPE,
       "row.shape: expected array, got int"},
      {"no provenance", R"({"component":"c","tensors":[]})", Code::MISSING_FIELD, "rows: missing \"provenance\""},
      {"row without key", doc(R"({"shape":[1]})"), Code::MISSING_FIELD, "row: missing \"key\""},
      {"deeper than 8", doc(R"({"key":"a","shape":[[[[[[[1]]]]]]]})"), Code::DEPTH_CAP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gguf::check_twin(*p, c.twin);
    if (!c.code) {
      ASSERT_TRUE(r) << r.error().text();
      // The result counts the plan's tensors, not the four rows of the twin.
      EXPECT_EQ(*r, 2u);
    } else if (c.message.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.code);
    } else {
      expect_refusal(r, *c.code, c.message);
    }
  }
}

// ---- Damaged files never crash the planner --------------------------------------

TEST(GgufPlanFuzz, EveryTruncationAndBitFlipOfAValidFilePlansOrRefuses) {
  // The table mixes a string array, a nested array, a recorded shape and a block encoding, so the
  // damage below reaches several kinds of entry. No tensor data is included, so the final bytes
  // are q's offset.
  const std::string good = llama()
                               .kv("general.alignment", kU32, le(32, 4))
                               .kv("tokenizer.ggml.tokens", kArr, arr(kStr, 3, gstr("a") + gstr("bb") + gstr("ccc")))
                               .kv("general.nested", kArr, arr(kArr, 2, arr(kF64, 1, f64(0.25)) + arr(7, 2, std::string("\x01\x00", 2))))
                               .text("comfy.gguf.orig_shape.w", "4,2")
                               .tensor("w", {8}, F32, 0)
                               .tensor("q", {256}, Q4_K, 32)
                               .head();
  ASSERT_TRUE(gguf::plan_region(good, UINT64_MAX, false)) << gguf::plan_region(good, UINT64_MAX, false).error().text();
  auto check = [](const std::string& bytes) {
    auto r = gguf::plan_region(bytes, bytes.size(), false);
    if (r) {
      // Whatever plans is self-consistent: rows ascend and stay inside the region.
      std::uint64_t end = 0;
      // end carries the previous row's end, so a row that starts before it is an overlap, and
      // after the loop it must equal data_bytes. For the undamaged table that is 32 + 144 = 176.
      for (const auto& t : r->tensors) {
        EXPECT_GE(t.offset, end);
        end = t.offset + t.bytes;
      }
      EXPECT_EQ(end, r->data_bytes);
      (void)r->type_histogram();
      (void)r->admission();
    } else {
      EXPECT_FALSE(r.error().detail.empty());
    }
  };
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // With the largest file size and the probe flag, a missing data region cannot be the cause. No
    // cut is a valid table, since the counts at the start promise entries that are no longer
    // whole.
    auto r = gguf::plan_region(good.substr(0, n), UINT64_MAX, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::GGUF_METADATA_TRUNCATED) << r.error().text();
  }
  for (std::size_t at = 0; at < good.size(); ++at)
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = good;
      // Flipping, unlike setting, changes the byte for certain. The xor is done on int, so the
      // result is cast back to one byte.
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      check(flipped);
    }
}

}  // namespace
