/*
 * Checks how safetensors headers are read, refused and resolved to file positions. The cases build
 * a file image from an 8-byte little-endian header length, the JSON header and the data runs, then
 * write it to a scratch directory for the reader, or hand the JSON straight to the parser.
 * Refusals are compared by error code and often by full text, so message wording and the order of
 * the checks are both pinned here. The last two tests call the opening-byte sniffers and the run
 * resolver directly, without a file.
 */
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/carrier/read_into.hpp"

#include <gtest/gtest.h>

#include "tests/support/carriers.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
using mvtest::CarrierTensor;
using mvtest::expect_refusal;

// Writes the low byte first, as the header length is stored: 100 becomes 0x64 followed by seven
// zero bytes. Cases use it to claim a length that the bytes after it do not match.
std::string le64(std::uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// A JSON header and its data, with the runs as declared (possibly wrong).
// A header length whose low byte is a pickle opcode would turn every
// refusal into PICKLE_REFUSED, so such lengths get one more space.
std::string raw(std::string_view json, std::size_t data_len) {
  std::string padded(json);
  // The length is taken again after each added space. No two of the four values are neighbours, so
  // one space is enough: 40 bytes is 0x28 and becomes 41, or 0x29. Trailing spaces are legal JSON
  // whitespace, so the padding does not change what a valid header says.
  for (unsigned char low = padded.size() & 0xFF; low == 0x28 || low == 0x5D || low == 0x7D || low == 0x63;
       low = padded.size() & 0xFF)
    padded += ' ';
  return mvtest::carrier_file(padded, std::string(data_len, '\x07'));
}

// Runs are laid out in written order from 0: z.weight takes 2 x 3 x 4 = 24 bytes, a.bias 3 x 2 =
// 6, m.scale 1 as a scalar and b.raw 5, so the region is 36 bytes. The tensor list is sorted by
// key instead, which is why the begins checked below do not ascend.
TEST(CarrierRead, AcceptsAPublishedLayoutWithMetadataAndAliases) {
  mvtest::Scratch dir;
  // Keys given out of order: the header lists tensors by key, runs stay where written.
  auto bytes = mvtest::carrier({{"z.weight", "F32", {2, 3}, ""},
                                {"a.bias", "BF16", {3}, ""},
                                {"m.scale", "F8_E4M3", {}, ""},
                                {"b.raw", "BYTES", {5}, ""}},
                               R"({"format":"pt","steps":3,"none":null,"nested":{"x":1}})");
  mvtest::write_file(dir / "m.safetensors", bytes);
  auto h = carrier::read_header(dir / "m.safetensors");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->tensors.size(), 4u);
  EXPECT_EQ(h->tensors[0], (carrier::SourceTensor{"a.bias", Dtype::BF16, {3}, 24, 30}));
  // The dtype spellings BYTES and, in the next row, F8_E4M3 are aliases that come back as U8 and
  // F8E4M3FN.
  EXPECT_EQ(h->tensors[1], (carrier::SourceTensor{"b.raw", Dtype::U8, {5}, 31, 36}));
  EXPECT_EQ(h->tensors[2], (carrier::SourceTensor{"m.scale", Dtype::F8E4M3FN, {}, 30, 31}));
  EXPECT_EQ(h->tensors[3], (carrier::SourceTensor{"z.weight", Dtype::F32, {2, 3}, 0, 24}));
  // Metadata values end up as strings: the number 3 is kept as the text "3", while the null and
  // the nested object are dropped without failing the read.
  EXPECT_EQ(h->metadata, (std::vector<std::pair<std::string, std::string>>{{"format", "pt"}, {"steps", "3"}}));
  const std::uint64_t json_len = bytes.size() - 36 - 8;
  EXPECT_EQ(h->header_len, json_len);
  EXPECT_EQ(h->data_start, json_len + 8);
  EXPECT_EQ(h->data_end, bytes.size());
  EXPECT_EQ(h->unclaimed, 0u);
  ASSERT_NE(h->get("m.scale"), nullptr);
  EXPECT_EQ(h->get("m.scale")->begin, 30u);
  EXPECT_EQ(h->index().at("b.raw")->end, 36u);
  auto at = carrier::resolve(dir / "m.safetensors", *h, h->tensors[0]);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->second, h->data_start + 24);

  // The raw bytes kept are the ones parsed: prefix and JSON as in the file.
  auto r = carrier::read_carrier(dir / "m.safetensors");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, bytes.substr(0, json_len + 8));
}

// Headers in every form the JSON grammar allows parse to the same result,
// whichever reader inside takes them: whitespace and padding, escapes,
// numbers written as 4.0, extra members, non-ASCII metadata.
TEST(CarrierRead, EquivalentSpellingsGiveOneHeader) {
  // The arguments after the text are where the data starts (the JSON length plus the 8-byte
  // prefix), whether the file size is known, and that size. The two runs take 4 and 1 bytes, hence
  // the final + 5.
  const std::string plain =
      R"({"__metadata__":{"k":"v"},"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[],"data_offsets":[4,5]}})";
  auto base = carrier::parse_header(plain, plain.size() + 8, true, plain.size() + 8 + 5);
  ASSERT_TRUE(base) << base.error().text();
  for (std::string json : {
           std::string(" \n{ \"b\" : {\"shape\":[ ],\"data_offsets\":[4, 5],\"dtype\":\"U8\"},\t\"a\":{\"dtype\":\"F16\","
                       "\"shape\":[2],\"data_offsets\":[0,4]},\"__metadata__\":{\"k\":\"v\"}}      "),
           std::string(R"({"__metadata__":{"k":"\u0076"},"\u0061":{"dtype":"F16","shape":[2.0],"data_offsets":[0,4e0]},"b":{"dtype":"U8","shape":[],"data_offsets":[4,5]}})"),
           std::string(R"({"__metadata__":{"k":"v","x":true},"a":{"dtype":"F16","shape":[2],"data_offsets":[0,4],"extra":{"deep":[1,{"y":null}]}},"b":{"dtype":"U8","shape":[],"data_offsets":[4,5]}})"),
       }) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(morvelin_core::jcs::parse(json, carrier::kHeaderCap));
    auto h = carrier::parse_header(json, json.size() + 8, true, json.size() + 8 + 5);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->tensors, base->tensors);
    EXPECT_EQ(h->metadata, base->metadata);
  }
  const std::string unicode = R"({"__metadata__":{"name":"gr\u00fc\u00dfe \"q\""},"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
  auto u = carrier::parse_header(unicode, unicode.size() + 8, true, unicode.size() + 9);
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->metadata, (std::vector<std::pair<std::string, std::string>>{{"name", "gr\xC3\xBC\xC3\x9F" "e \"q\""}}));
}

// With no file size to check against, the end of the data comes from the runs: 8 bytes past the
// data start here. The gap check still applies, as a run of [4, 12) leaves 4 of 12 bytes
// unclaimed.
TEST(CarrierRead, UnsizedHeaderEndsAtTheLastRun) {
  const std::string json = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  auto h = carrier::parse_header(json, json.size() + 8, false, 0);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->data_end, json.size() + 8 + 8);
  const std::string gap = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})";
  expect_refusal(carrier::parse_header(gap, gap.size() + 8, false, 0), Code::CARRIER_GEOMETRY,
                 "4 B of the 12 B data region are claimed by no tensor — a safe carrier's region is exactly its "
                 "declared runs, with no padding and no gaps");
}

struct Bad {
  const char* name;
  std::string bytes;
  Code code;
  std::string detail;  // empty: the code alone is checked
};

// Doubled braces are how fmt writes a literal brace, so the body [] gives {"t":[]}, a header with
// one tensor named t.
std::string tensor_json(std::string_view body) { return fmt::format(R"({{"t":{}}})", body); }

// The table runs broadly from the opening bytes and the length, through the JSON and the tensors'
// members, to how the runs fit the region. Cases that break two rules at once pin which check
// wins: offsets that are not an array are reported before the unknown dtype f32.
TEST(CarrierRead, RefusalsInCheckOrder) {
  mvtest::Scratch dir;
  const std::string f = (dir / "f").string();
  const std::string ok_t = R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // What the header says wrong is said of the file.
  const std::string in = "read " + f + ": ";
  // Read as a length, 80 02 and six zeros is 0x0280, or 640 bytes, while only two bytes follow in
  // the case that uses it. The refusal names a pickle all the same, because a header that fails is
  // judged by its opening bytes. The zeros are added by count, since a plain literal would end at
  // its first zero byte.
  const std::string pickle_head = "\x80\x02" + std::string(6, '\0');
  // le64(100) plus two bytes is a 10-byte file that claims 100. Swapping the low length byte for a
  // bracket changes the length too: ] claims 0x5D = 93 bytes with 3 present, and } claims
  // 0x0100007D, past the cap of 0x01000000. Shape [2, 3] of F32 needs 24 bytes where the run has
  // 20. When a and b both start at 0, a comes first by key and b is the one reported.
  std::vector<Bad> cases = {
      {"empty file", "", Code::CARRIER_TRUNCATED,
       f + " is not a safetensors file: 0 bytes, too short to carry an 8-byte header length"},
      {"one byte", "x", Code::CARRIER_TRUNCATED,
       f + " is not a safetensors file: 1 bytes, too short to carry an 8-byte header length"},
      {"one open paren", "(", Code::PICKLE_REFUSED,
       "protocol-0/1 pickle opening opcode: refused on the magic, nothing interpreted"},
      {"zip local", "PK\x03\x04rest-of-archive", Code::ARCHIVE_REFUSED, ""},
      {"zip empty", std::string("PK\x05\x06", 4) + std::string(18, '\0'), Code::ARCHIVE_REFUSED, ""},
      {"zip central", "PK\x01\x02....", Code::ARCHIVE_REFUSED, ""},
      {"gguf", "GGUF\x03\x00\x00\x00", Code::GGUF_REFUSED,
       "GGUF: a GGUF file is never ingested; `qor gguf plan` and `qor gguf admit` judge it (man qor)"},
      {"gzip two bytes", "\x1f\x8b", Code::ARCHIVE_REFUSED,
       "compressed stream: the border decompresses nothing (an unbounded expansion is a resource claim the caller "
       "never made)"},
      {"bzip2", "BZh91AY&SY", Code::ARCHIVE_REFUSED, ""},
      {"xz", "\xfd" "7zXZ\x00\x00\x04", Code::ARCHIVE_REFUSED, ""},
      {"pickle proto short", "\x80\x04\x95", Code::PICKLE_REFUSED,
       "pickle PROTO opcode: refused on the magic, with no opcode interpreted and no publisher class imported"},
      {"0x80 then 0x06 short", "\x80\x06", Code::CARRIER_TRUNCATED, ""},
      {"cap plus one", le64(16'777'217) + "{}", Code::CARRIER_HEADER_CAP,
       f + " is not a safetensors file: its first 8 bytes, read as a header length, claim 16777217 B, past the cap "
           "of 16777216 B (refused before allocating)"},
      {"over the cap, opened like a pickle", std::string("}") + le64(16'777'217).substr(1) + "{}",
       Code::PICKLE_REFUSED, ""},
      {"length beyond file", le64(100) + "{}", Code::CARRIER_TRUNCATED,
       f + " is not a safetensors file, or not a whole one: its header claims 100 B but the file holds 10 B in "
           "total"},
      {"bad header after PROTO", pickle_head + "zz", Code::PICKLE_REFUSED, ""},
      {"not json", raw("{nope", 0), Code::MALFORMED_JSON, in + "expected string key at offset 1"},
      {"array top", raw("[1]", 0), Code::WRONG_TYPE, in + "carrier header: expected object, got array"},
      {"no tensors", raw(R"({"__metadata__":{}})", 0), Code::MISSING_FIELD, in + "carrier declares no tensors"},
      // A short header with data after it: the header read takes its own
      // length, not the buffer's grown capacity, so it never runs into the data.
      {"no tensors, data after", raw(R"({"__metadata__":{}})", 4), Code::MISSING_FIELD,
       in + "carrier declares no tensors"},
      {"empty key", raw(R"({"":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8), Code::KEY_GRAMMAR,
       in + "carrier key length 0 out of bounds"},
      {"control key", raw(R"({"a\nb":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8), Code::KEY_GRAMMAR,
       in + "carrier key \"a\\nb\" is not printable ASCII; a VaskTensors key cannot name it"},
      {"tensor not object", raw(tensor_json("[]"), 0), Code::WRONG_TYPE,
       in + "carrier.tensor: expected object, got array"},
      {"no offsets", raw(tensor_json(R"({"dtype":"F32","shape":[2]})"), 8), Code::MISSING_FIELD,
       in + "carrier.tensor: missing \"data_offsets\""},
      {"offsets not array before bad dtype", raw(tensor_json(R"({"dtype":"f32","shape":[2],"data_offsets":7})"), 8),
       Code::WRONG_TYPE, in + "carrier.tensor.data_offsets: expected array, got number"},
      {"no dtype", raw(tensor_json(R"({"shape":[2],"data_offsets":[0,8]})"), 8), Code::MISSING_FIELD,
       in + "carrier.tensor: missing \"dtype\""},
      {"dtype not string", raw(tensor_json(R"({"dtype":4,"shape":[2],"data_offsets":[0,8]})"), 8), Code::WRONG_TYPE,
       in + "carrier.tensor.dtype: expected string, got number"},
      {"lower-case dtype", raw(tensor_json(R"({"dtype":"f32","shape":[2],"data_offsets":[0,8]})"), 8),
       Code::DTYPE_UNKNOWN, in + "t: carrier dtype \"f32\" is outside the border's closed table"},
      {"no shape", raw(tensor_json(R"({"dtype":"F32","data_offsets":[0,8]})"), 8), Code::MISSING_FIELD,
       in + "carrier.tensor: missing \"shape\""},
      {"negative extent", raw(tensor_json(R"({"dtype":"F32","shape":[-2],"data_offsets":[0,8]})"), 8),
       Code::WRONG_TYPE, in + "carrier.tensor.shape: expected non-negative integer, got number"},
      {"three offsets", raw(tensor_json(R"({"dtype":"F32","shape":[2],"data_offsets":[0,8,9]})"), 8),
       Code::CARRIER_GEOMETRY, in + "t: data_offsets holds 3 values, not 2"},
      {"fractional offset", raw(tensor_json(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4.5]})"), 8),
       Code::WRONG_TYPE, in + "carrier.tensor.data_offsets: expected non-negative integer, got number"},
      {"backwards", raw(tensor_json(R"({"dtype":"F32","shape":[2],"data_offsets":[8,0]})"), 8),
       Code::CARRIER_GEOMETRY, in + "t: data_offsets [8, 0) runs backwards"},
      {"zero extent", raw(tensor_json(R"({"dtype":"F32","shape":[0],"data_offsets":[0,0]})"), 0), Code::ZERO_ELEMENT,
       ""},
      {"run length", raw(tensor_json(R"({"dtype":"F32","shape":[2,3],"data_offsets":[0,20]})"), 20),
       Code::CARRIER_GEOMETRY, in + "t: declared run 20 B != [2, 3] x f32 = 24 B"},
      {"run past end", raw(tensor_json(R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})"), 7),
       Code::CARRIER_TRUNCATED, ""},
      {"one trailing byte", raw(tensor_json(R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})"), 9),
       Code::CARRIER_GEOMETRY,
       in + "1 B of the 9 B data region are claimed by no tensor — a safe carrier's region is exactly its declared "
            "runs, with no padding and no gaps"},
      {"leading gap", raw(tensor_json(R"({"dtype":"F32","shape":[2],"data_offsets":[8,16]})"), 16),
       Code::CARRIER_GEOMETRY, ""},
      {"same begin", raw(R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8),
       Code::CARRIER_OVERLAP, in + "b: run starts at 0 inside the preceding run that ends at 8"},
      {"duplicate key", raw(R"({"t":)" + ok_t + R"(,"t":)" + ok_t + "}", 8), Code::DUPLICATE_KEY, ""},
      // First fault in key order: "a" fails its dtype before "b" fails its geometry.
      {"first member decides", raw(R"({"b":{"dtype":"F32","shape":[2],"data_offsets":[8,0]},"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8),
       Code::DTYPE_UNKNOWN, ""},
      {"bad header opening like a pickle list", std::string("]") + le64(3).substr(1) + "abc", Code::PICKLE_REFUSED,
       ""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the path f, because the expected messages were built around that one name.
    mvtest::write_file(dir / "f", c.bytes);
    auto r = carrier::read_header(dir / "f");
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
}

// Short headers followed by data, read alone and onto the end of a buffer
// already holding other bytes: whatever capacity the buffer grows to, the
// read takes the header's length and the buffer ends with exactly the
// prefix and the header.
TEST(CarrierRead, ShortHeadersBeforeDataReadExactlyTheirLength) {
  mvtest::Scratch dir;
  // An empty object padded to between 8 and 22 bytes, followed by four 0x07 bytes. MISSING_FIELD
  // is the sign of a correct read: had a 0x07 been taken into the JSON, the text would be
  // malformed and the code a different one.
  for (std::size_t len = 8; len <= 22; ++len) {
    std::string json = "{}";
    json.resize(len, ' ');
    const std::string file = mvtest::carrier_file(json, "\x07\x07\x07\x07");
    mvtest::write_file(dir / "f", file);
    for (std::size_t before : {0u, 1u, 7u, 15u, 16u, 29u}) {
      SCOPED_TRACE(fmt::format("header {} B after {} B", len, before));
      std::string buffer(before, 'p');
      auto r = carrier::read_carrier_into(dir / "f", buffer);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::MISSING_FIELD) << r.error().text();
      // A refused read gives the caller's buffer back as it was, with nothing of the prefix or
      // header left behind the earlier bytes.
      EXPECT_EQ(buffer, std::string(before, 'p'));
    }
  }
  const std::string json = R"({"t":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})";
  const std::string file = mvtest::carrier_file(json, "abcd");
  mvtest::write_file(dir / "ok", file);
  // On success the prefix and header are appended and the four data bytes are not. Earlier content
  // is kept, so a caller finds the header at the buffer's old size, not at 0.
  for (std::size_t before = 0; before <= 64; ++before) {
    SCOPED_TRACE(fmt::format("after {} B", before));
    std::string buffer(before, 'p');
    auto h = carrier::read_carrier_into(dir / "ok", buffer);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(buffer, std::string(before, 'p') + file.substr(0, 8 + json.size()));
  }
}

TEST(CarrierRead, CapBoundaryAndAcceptedPickleLookalike) {
  mvtest::Scratch dir;
  // A prefix of exactly 16 MiB passes the cap and fails only on the file length.
  mvtest::write_file(dir / "cap", le64(16'777'216) + "{}");
  // The claim equals the cap, so it is not refused as too long. The next check finds a 10-byte
  // file, 8 of prefix and 2 of text.
  expect_refusal(carrier::read_header(dir / "cap"), Code::CARRIER_TRUNCATED,
                 (dir / "cap").string() +
                     " is not a safetensors file, or not a whole one: its header claims 16777216 B but the file "
                     "holds 10 B in total");
  // 80 02 as the first length bytes is a 640-byte header here: a carrier, not a pickle.
  std::string json = R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
  // 0x280 is 640, stored low byte first as 80 02, the same bytes that open a protocol 2 pickle.
  // Padding with spaces reaches that length while the JSON stays valid.
  json.resize(0x280, ' ');
  mvtest::write_file(dir / "lookalike", mvtest::carrier_file(json, "x"));
  auto h = carrier::read_header(dir / "lookalike");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->header_len, 0x280u);
  expect_refusal(carrier::read_header(dir / "absent"), Code::IO_FAILED,
                 fmt::format("open {}: No such file or directory (os error 2)", (dir / "absent").string()));
}

// Files made by the real tools are refused by their opening bytes. torch's
// two formats were saved once by tests/core/ingest/made_by_torch/make.py.
TEST(CarrierRead, RealForeignFilesAreRefused) {
  mvtest::Scratch dir;
  const std::filesystem::path by_torch = std::filesystem::path(MV_SOURCE_DIR) / "tests/core/ingest/made_by_torch";
  for (const char* f : {"zip.pt", "legacy.pt"}) std::filesystem::copy_file(by_torch / f, dir / f);
  // The script must exit with 0, otherwise the loop below would meet missing files. The raw
  // literal passes backslashes through, so it is Python that decodes \x10. payload is a length of
  // 16 before 16 bytes of text, and the compressed files are refused for their own opening bytes
  // whatever they hold.
  ASSERT_EQ(mvtest::run_python(dir.path(), R"(
import bz2, gzip, lzma, pickle, zipfile
open("p0.pkl", "wb").write(pickle.dumps([1, 2], protocol=0))
open("p1.pkl", "wb").write(pickle.dumps({"a": 1}, protocol=1))
open("p2.pkl", "wb").write(pickle.dumps({"a": 1}, protocol=2))
open("p5.pkl", "wb").write(pickle.dumps({"a": 1}, protocol=5))
payload = b"\x10\x00\x00\x00\x00\x00\x00\x00" + b"{}" * 8
open("f.gz", "wb").write(gzip.compress(payload))
open("f.bz2", "wb").write(bz2.compress(payload))
open("f.xz", "wb").write(lzma.compress(payload))
with zipfile.ZipFile("f.zip", "w") as z:
    z.writestr("model.safetensors", payload)
open("m.gguf", "wb").write(b"GGUF" + (3).to_bytes(4, "little") + bytes(16))
)"),
            0);
  struct Want {
    const char* file;
    Code code;
  };
  for (const Want& w : {Want{"zip.pt", Code::ARCHIVE_REFUSED}, Want{"legacy.pt", Code::PICKLE_REFUSED},
                        Want{"p0.pkl", Code::PICKLE_REFUSED}, Want{"p1.pkl", Code::PICKLE_REFUSED},
                        Want{"p2.pkl", Code::PICKLE_REFUSED}, Want{"p5.pkl", Code::PICKLE_REFUSED},
                        Want{"f.gz", Code::ARCHIVE_REFUSED}, Want{"f.bz2", Code::ARCHIVE_REFUSED},
                        Want{"f.xz", Code::ARCHIVE_REFUSED}, Want{"f.zip", Code::ARCHIVE_REFUSED},
                        Want{"m.gguf", Code::GGUF_REFUSED}}) {
    SCOPED_TRACE(w.file);
    auto r = carrier::read_header(dir / w.file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, w.code) << r.error().text();
  }
}

// The third argument is how many bytes are really there, so a lone 0x80 is passed with 1 and a
// filler second byte. After 0x80 a protocol number has to follow: 06 and 01 are not taken as one,
// while 0x63 is enough alone.
TEST(CarrierSniff, WeakTestNeedsTheSecondByteOnlyAfter0x80) {
  EXPECT_FALSE(carrier::sniff_weak(0, 0, 0));
  EXPECT_FALSE(carrier::sniff_weak(0x80, 0x06, 2));
  EXPECT_FALSE(carrier::sniff_weak(0x80, 0x01, 2));
  EXPECT_FALSE(carrier::sniff_weak(0x80, 0x00, 1));  // one byte of 0x80 is no opcode of protocol 0/1
  EXPECT_EQ(carrier::sniff_weak(0x63, 0, 1)->code, Code::PICKLE_REFUSED);
  // The full sniff wants a whole signature. P, K and 03 lack the 04 of the zip case above, and 1F
  // lacks the 8B of gzip, so neither gives a refusal.
  EXPECT_FALSE(carrier::sniff(std::vector<std::uint8_t>{'P', 'K', 3}));  // three bytes cannot be a zip
  EXPECT_FALSE(carrier::sniff(std::vector<std::uint8_t>{0x1F}));
}

// A shard entry holds its path, where its data starts in that file, and the half-open window of
// virtual offsets it covers. Offset 12 falls in [10, 20), so the place is 50 + (12 - 10) = 52 in
// /s/b, and the index path passed in is not what comes back.
TEST(CarrierResolve, ShardWindowsAndRunsOutsideThem) {
  carrier::SourceHeader h;
  h.shards = {{"/s/a", 100, 0, 10}, {"/s/b", 50, 10, 20}};
  carrier::SourceTensor t{"k", Dtype::U8, {4}, 12, 16};
  auto at = carrier::resolve("/s/index.json", h, t);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, "/s/b");
  EXPECT_EQ(at->second, 52u);
  // [8, 12) crosses the border at 10, so neither window holds all of it. A run has to fit in one
  // shard because the result is a single path and offset.
  carrier::SourceTensor across{"x", Dtype::U8, {4}, 8, 12};
  expect_refusal(carrier::resolve("/s/index.json", h, across), Code::CARRIER_GEOMETRY,
                 "x: virtual run [8, 12) lies in no shard's window");
}

}  // namespace
