/*
 * Checks the CBOR form of a header in both directions: well-formed bytes must decode and encode
 * back byte for byte, and broken ones must be refused with an exact code, field path and often a
 * byte offset. The tables start from one small header kept as separate CBOR items, so a case swaps
 * an item and joins the rest again. The refusals pin an order of layers: the size cap, the item
 * reader with its counts and types, structural validation, and last the comparison with the
 * canonical encoding. The remaining tests cover the writer's own refusals, the measured size, the
 * caps at full scale and the identity hash of one tensor.
 */
#include "core/header/header_cbor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/encoding/spec_cbor.hpp"
#include "tests/support/header_fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::cbor {
namespace {

using err::Code;
using mvtest::expect_refusal;
using header::Body;
using header::Header;
using mvtest::Bytes;
using mvtest::Cbor;
using mvtest::kF32SpecBytes;

// Little-endian bytes of 0x3f800000. Four bytes is exactly what an f32 part of shape [1] needs, so
// the body item is five bytes long: the head 0x44 and these four.
const Bytes kFour = {0x00, 0x00, 0x80, 0x3f};  // 1.0f

// The items of a small header, each replaceable by a test:
// [format, configs, assets, [f32 encoding], [["c", [["t", f32, [1], 0,
//   [["data", f32, [1], <body>]]]]]]]
struct Fixture {
  // Array heads are kept apart from the items they announce. A case can therefore declare 17 parts
  // while a single one follows, which shows that the count is refused before the content is read.
  Bytes top = Cbor().arr(5).take();
  Bytes format = Cbor().txt("vasktensors/1").take();
  Bytes configs = Cbor().arr(0).take();
  Bytes assets = Cbor().arr(0).take();
  // The spec takes 16 bytes, and the offsets in the refusal messages follow from that: configs at
  // byte 15, assets at 16, this item at 17, the tensor's shape at 43, the part's dtype at 53 and
  // the body at 56, for 61 bytes in all.
  Bytes encodings = Cbor().arr(1).raw(kF32SpecBytes).take();
  Bytes components_head = Cbor().arr(1).take();
  Bytes component_head = Cbor().arr(2).txt("c").take();
  Bytes tensors_head = Cbor().arr(1).take();
  Bytes tensor_head = Cbor().arr(5).take();
  Bytes key = Cbor().txt("t").take();
  Bytes dtype = Cbor().u(1).take();
  Bytes shape = Cbor().arr(1).u(1).take();
  // A tensor cites its encoding by position in the encodings list, not by id; 0 is the single
  // entry above.
  Bytes encoding = Cbor().u(0).take();
  Bytes parts_head = Cbor().arr(1).take();
  Bytes part_head = Cbor().arr(4).take();
  Bytes role = Cbor().txt("data").take();
  Bytes part_dtype = Cbor().u(1).take();
  Bytes part_shape = Cbor().arr(1).u(1).take();
  Bytes body = Cbor().bs(kFour).take();
  // Empty in a valid header. Whatever a case puts here follows the last item and must be refused
  // as trailing bytes.
  Bytes tail;

  // Joins the items in wire order. The order of this pointer list is the layout of the format, so
  // a new member has to be added at its wire position as well; a member missing from the list
  // would silently be left out of the bytes.
  Bytes bytes() const {
    Bytes out;
    for (const Bytes* b : {&top, &format, &configs, &assets, &encodings, &components_head,
                           &component_head, &tensors_head, &tensor_head, &key, &dtype, &shape,
                           &encoding, &parts_head, &part_head, &role, &part_dtype, &part_shape,
                           &body, &tail})
      out.insert(out.end(), b->begin(), b->end());
    return out;
  }
};

// Builds the same header as the fixture through the in-memory types, independent of the decoder,
// so that equality checks the decoded fields and not just a round trip.
Header expected_small() {
  Header h;
  h.encodings.push_back(mvtest::f32_spec());
  header::Component c;
  c.name = "c";
  c.tensors.push_back(mvtest::plain_tensor("t", dtype::Dtype::F32, {1},
                                           mvtest::inline_part(dtype::Dtype::F32, {1}, kFour),
                                           mvtest::f32_spec()));
  h.components.push_back(std::move(c));
  return h;
}

TEST(HeaderCbor, SmallFixtureDecodesAndReencodesByteForByte) {
  // The encoding bytes of the fixture are the encoding codec's own.
  EXPECT_EQ(encode_encoding(mvtest::f32_spec()), kF32SpecBytes);
  Bytes bytes = Fixture().bytes();
  auto h = decode_header(bytes);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(*h, expected_small());
  // On the wire the tensor holds index 0; after decoding it holds the object id of the spec at
  // that index.
  EXPECT_EQ(h->components[0].tensors[0].tensor.encoding, mvtest::f32_spec().object_id());
  EXPECT_EQ(encode_header_unvalidated(*h), bytes);
  EXPECT_EQ(h->canonical_bytes(), bytes);
  // Every header opens with an array of 5 and the 13-byte format text.
  const Bytes open = {0x85, 0x6d, 'v', 'a', 's', 'k', 't', 'e', 'n', 's', 'o', 'r', 's', '/', '1'};
  // std::equal reads open.size() bytes from the header, so the length has to be established first.
  // In the expected bytes 0x85 is an array of 5 and 0x6d is 0x60 + 13, a text of 13 bytes.
  ASSERT_GE(bytes.size(), open.size());
  EXPECT_TRUE(std::equal(open.begin(), open.end(), bytes.begin()));
}

TEST(HeaderCbor, ValidFixtures) {
  struct Case {
    const char* what;
    // Changes items of a fresh fixture before they are joined; the check then looks at the fields
    // that the change should have produced.
    std::function<void(Fixture&)> edit;
    std::function<void(const Header&)> check;
  };
  const std::vector<Case> cases = {
      {"a config and an asset",
       [](Fixture& p) {
         p.configs = Cbor().arr(1).arr(2).txt("config.json").bs(Bytes{'{', '}'}).take();
         // The five cells are name, digest, logical length, media type and segments. The length 7
         // has to be the sum of the segment lengths 3 and 4, because decoding also validates the
         // structure.
         p.assets = Cbor().arr(1).arr(5).txt("a/b.txt").bs(Bytes(32, 0xab)).u(7).txt("text/plain").arr(2).ref("x", 3).ref("y", 4).take();
       },
       [](const Header& h) {
         ASSERT_EQ(h.configs.size(), 1u);
         EXPECT_EQ(h.configs[0].canonical_json, "{}");
         ASSERT_EQ(h.assets.size(), 1u);
         std::string ab;
         // The digest is 32 raw bytes on the wire and 64 lowercase hex digits in memory, so 0xab
         // repeated 32 times becomes "ab" repeated 32 times.
         for (int i = 0; i < 32; ++i) ab += "ab";
         EXPECT_EQ(h.assets[0].asset.logical_digest, ab);
         EXPECT_EQ(h.assets[0].asset.segments[1].length, 4u);
       }},
      {"a rank-0 tensor",
       [](Fixture& p) {
         // A rank-0 tensor has one element, so the fixture's four-byte body still fits. The
         // logical and the stored shape must change together.
         p.shape = Cbor().arr(0).take();
         p.part_shape = Cbor().arr(0).take();
       },
       [](const Header& h) { EXPECT_TRUE(h.components[0].tensors[0].tensor.shape.empty()); }},
      {"a 256-byte inline body",
       [](Fixture& p) {
         // 64 elements of 4 bytes make 256 bytes, the largest body that may stand inline.
         p.shape = Cbor().arr(1).u(64).take();
         p.part_shape = Cbor().arr(1).u(64).take();
         p.body = Cbor().bs(Bytes(256, 1)).take();
       },
       [](const Header& h) {
         EXPECT_EQ(h.components[0].tensors[0].tensor.parts[0].part.body.if_inline()->bytes.size(), 256u);
       }},
      {"a segmented body",
       [](Fixture& p) {
         // 65 elements of 4 bytes make 260 bytes, one element past the inline limit, so the body
         // becomes an array of references. Their lengths 256 + 4 add up to the same 260.
         p.shape = Cbor().arr(1).u(65).take();
         p.part_shape = Cbor().arr(1).u(65).take();
         p.body = Cbor().arr(2).ref("s0", 256).ref("s1", 4).take();
       },
       [](const Header& h) {
         const Body::Segments* s = h.components[0].tensors[0].tensor.parts[0].part.body.if_segments();
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->refs[0], mvtest::ref_of("s0", 256));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture p;
    c.edit(p);
    Bytes bytes = p.bytes();
    auto h = decode_header(bytes);
    // A failed ASSERT here ends the whole test and later cases do not run, whereas one inside a
    // check lambda returns from that lambda alone.
    ASSERT_TRUE(h.has_value()) << h.error().text();
    c.check(*h);
    EXPECT_EQ(encode_header_unvalidated(*h), bytes);
  }
}

TEST(HeaderCbor, InvalidFixturesAreRefusedWithTheirFieldPath) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> edit;
    Code code;
    std::string message;
  };
  // Prefixes shared by the expected messages. The path is built from indices, not from component
  // names or tensor keys, since it must also work where those could not be read.
  const std::string T = "header.components[0].tensors[0]";
  const std::string P = T + ".parts[0]";
  // Offset of the body item in the unedited fixture.
  const std::size_t body_at = Fixture().bytes().size() - Fixture().body.size();
  // Many edits stop right after the faulty cell, for example an asset row that declares five cells
  // and ends at a 31-byte digest. The expected refusal proves that the reader judges each such
  // cell as it arrives. Offsets are worked out from the fixture: the body starts at 56, so a body
  // of 0x44 0x00 declares 4 bytes while the input ends at 58, and a byte added after the intact
  // header sits at 61.
  const std::vector<Case> cases = {
      {"not an array", [](Fixture& p) { p.top = {0x00}; }, Code::MALFORMED_CBOR,
       "header: expected array, found u8 at byte 0"},
      {"array of 4", [](Fixture& p) { p.top = {0x84}; }, Code::WRONG_TYPE,
       "header: array arity 4, expected 5"},
      {"indefinite top", [](Fixture& p) { p.top = {0x9f}; }, Code::NONCANONICAL_ENCODING,
       "header: indefinite arrays are forbidden"},
      {"format of another version", [](Fixture& p) { p.format = Cbor().txt("vasktensors/2").take(); },
       Code::UNKNOWN_FORMAT, R"(Header: format "vasktensors/2" != "vasktensors/1")"},
      {"format of 65 bytes", [](Fixture& p) { p.format = Cbor().txt(std::string(65, 'v')).take(); },
       Code::NON_ASCII_FIELD, "header.format: expected 1..=64 printable-ASCII bytes"},
      {"configs a map", [](Fixture& p) { p.configs = {0xa0}; }, Code::MALFORMED_CBOR,
       "header.configs: expected array, found map at byte 15"},
      {"257 configs", [](Fixture& p) { p.configs = Cbor().head(4, 257).take(); }, Code::COUNT_CAP,
       "header.configs: count 257 outside 0..=256"},
      {"config name with a tab",
       [](Fixture& p) { p.configs = Cbor().arr(1).arr(2).txt("a\tb").bs({}).take(); },
       Code::NON_ASCII_FIELD, "header.configs[0].name: expected 1..=128 printable-ASCII bytes"},
      {"config bytes as text",
       [](Fixture& p) { p.configs = Cbor().arr(1).arr(2).txt("a.json").txt("{}").take(); },
       Code::MALFORMED_CBOR,
       "header.configs[0].canonical_json: expected byte string, found string at byte 24"},
      {"asset digest of 31 bytes",
       [](Fixture& p) { p.assets = Cbor().arr(1).arr(5).txt("a").bs(Bytes(31)).take(); },
       Code::MALFORMED_DIGEST, "header.assets[0].logical_digest: digest is 31 bytes, expected 32"},
      {"asset media type empty",
       [](Fixture& p) { p.assets = Cbor().arr(1).arr(5).txt("a").bs(Bytes(32)).u(1).txt("").take(); },
       Code::NON_ASCII_FIELD, "header.assets[0].media_type: expected 1..=128 printable-ASCII bytes"},
      {"asset without segments",
       [](Fixture& p) { p.assets = Cbor().arr(1).arr(5).txt("a").bs(Bytes(32)).u(1).txt("t/p").arr(0).take(); },
       Code::COUNT_CAP, "header.assets[0].segments: count 0 outside 1..=65536"},
      {"asset segment of 3 cells",
       [](Fixture& p) {
         // The second reference has the wrong arity, so the path must name segments[1]; the first
         // one is complete and is passed over.
         p.assets = Cbor().arr(1).arr(5).txt("a").bs(Bytes(32)).u(2).txt("t/p").arr(2).ref("x", 1)
                        .arr(3).take();
       },
       Code::WRONG_TYPE, "header.assets[0].segments[1]: array arity 3, expected 2"},
      {"no encoding", [](Fixture& p) { p.encodings = {0x80}; }, Code::COUNT_CAP,
       "header.encodings: count 0 outside 1..=65536"},
      {"encoding carrier tag 2",
       [](Fixture& p) {
         p.encodings = Cbor().arr(1).raw(kF32SpecBytes).take();
         // Index 1 skips the head of the encodings array, and 12 is the offset of the tag inside
         // the spec's bytes. A change to the layout of kF32SpecBytes would move it.
         p.encodings[1 + 12] = 0x02;  // the carrier's tag
       },
       Code::UNKNOWN_RELATION, "header.encodings[0].roles[0].carrier: carrier tag/arity (2,1) is unknown"},
      {"257 components", [](Fixture& p) { p.components_head = Cbor().head(4, 257).take(); },
       Code::COUNT_CAP, "header.components: count 257 outside 0..=256"},
      {"component name of 129 bytes",
       [](Fixture& p) { p.component_head = Cbor().arr(2).txt(std::string(129, 'c')).take(); },
       Code::NON_ASCII_FIELD, "header.components[0].name: expected 1..=128 printable-ASCII bytes"},
      {"component without tensors", [](Fixture& p) { p.tensors_head = {0x80}; }, Code::COUNT_CAP,
       "header.components[0].tensors: count 0 outside 1..=100000"},
      {"component with 100,001 tensors", [](Fixture& p) { p.tensors_head = Cbor().arr(100'001).take(); },
       Code::COUNT_CAP, "header.components[0].tensors: count 100001 outside 1..=100000"},
      {"tensor of 4 cells", [](Fixture& p) { p.tensor_head = {0x84}; }, Code::WRONG_TYPE,
       T + ": array arity 4, expected 5"},
      {"tensor key of 4097 bytes", [](Fixture& p) { p.key = Cbor().txt(std::string(4097, 'k')).take(); },
       Code::NON_ASCII_FIELD, T + ".key: expected 1..=4096 printable-ASCII bytes"},
      {"dtype code 12", [](Fixture& p) { p.dtype = {0x0c}; }, Code::DTYPE_UNKNOWN,
       "dtype code 12 is outside 0..12"},
      {"shape of 33 extents", [](Fixture& p) { p.shape = Cbor().arr(33).raw(Bytes(33, 1)).take(); },
       Code::COUNT_CAP, T + ".shape: count 33 outside 0..=32"},
      {"shape extent a text", [](Fixture& p) { p.shape = Cbor().arr(1).txt("1").take(); },
       Code::MALFORMED_CBOR, T + ".shape: expected unsigned integer, found string at byte 44"},
      {"encoding index = count", [](Fixture& p) { p.encoding = {0x01}; }, Code::ENCODING_MISMATCH,
       T + ": encoding index 1 outside 1 entries"},
      {"no part", [](Fixture& p) { p.parts_head = {0x80}; }, Code::COUNT_CAP,
       T + ".parts: count 0 outside 1..=16"},
      {"17 parts", [](Fixture& p) { p.parts_head = Cbor().arr(17).take(); }, Code::COUNT_CAP,
       T + ".parts: count 17 outside 1..=16"},
      {"part of 5 cells", [](Fixture& p) { p.part_head = {0x85}; }, Code::WRONG_TYPE,
       P + ": array arity 5, expected 4"},
      {"role of 129 bytes", [](Fixture& p) { p.role = Cbor().txt(std::string(129, 'r')).take(); },
       Code::NON_ASCII_FIELD, P + ".role: expected 1..=128 printable-ASCII bytes"},
      {"part dtype a map", [](Fixture& p) { p.part_dtype = {0xa0}; }, Code::MALFORMED_CBOR,
       P + ".dtype: expected unsigned integer, found map at byte 53"},
      {"inline body of 257 bytes", [](Fixture& p) { p.body = Cbor().bs(Bytes(257)).take(); },
       Code::INLINE_THRESHOLD, P + ".body: 257 inline bytes exceeds 256"},
      {"empty segment list", [](Fixture& p) { p.body = {0x80}; }, Code::COUNT_CAP,
       P + ".segments: count 0 outside 1..=65536"},
      {"segment digest of 2 bytes", [](Fixture& p) { p.body = Cbor().arr(1).arr(2).bs({1, 2}).u(5).take(); },
       Code::MALFORMED_DIGEST, P + ".segments[0]: digest is 2 bytes, expected 32"},
      {"indefinite array body", [](Fixture& p) { p.body = {0x9f, 0xff}; }, Code::WRONG_TYPE,
       P + ".body: expected bytes or array, got indefinite array"},
      {"text body", [](Fixture& p) { p.body = Cbor().txt("abcd").take(); }, Code::WRONG_TYPE,
       P + ".body: expected bytes or array, got string"},
      {"indefinite byte string body", [](Fixture& p) { p.body = {0x5f, 0x41, 0x00, 0xff}; },
       Code::WRONG_TYPE, P + ".body: expected bytes or array, got indefinite bytes"},
      {"body missing", [](Fixture& p) { p.body = {}; }, Code::MALFORMED_CBOR,
       fmt::format("{}: end of input at byte {}", P, body_at)},
      {"body truncated", [](Fixture& p) { p.body = {0x44, 0x00}; }, Code::MALFORMED_CBOR,
       fmt::format("{}: byte string at byte {} declares 4 bytes, input ends at byte {}", P, body_at,
                   body_at + 2)},
      {"one byte after the header", [](Fixture& p) { p.tail = {0x00}; }, Code::TRAILING_BYTES,
       fmt::format("header: trailing bytes at offset {}", body_at + 5)},
      {"a longer head than needed", [](Fixture& p) { p.dtype = {0x18, 0x01}; },
       Code::NONCANONICAL_ENCODING,
       "stored header bytes are not the restricted deterministic CBOR encoding of their content"},
      {"a long array head", [](Fixture& p) { p.parts_head = {0x98, 0x01}; },
       Code::NONCANONICAL_ENCODING,
       "stored header bytes are not the restricted deterministic CBOR encoding of their content"},
      {"no component passes the reader", [](Fixture& p) {
         // The reader allows 0 components, so this input is well-formed CBOR and is refused by
         // structural validation instead. All items below the component list have to be emptied
         // too, or they would be left over as trailing bytes.
         p.components_head = {0x80};
         p.component_head = p.tensors_head = p.tensor_head = p.key = p.dtype = p.shape = p.encoding =
             p.parts_head = p.part_head = p.role = p.part_dtype = p.part_shape = p.body = {};
       },
       Code::EMPTY_COMPONENTS, "components count 0 out of bounds"},
      {"empty inline body passes the reader", [](Fixture& p) { p.body = {0x40}; },
       Code::BYTE_LENGTH_MISMATCH, "c/t#data: inline decodes to 0 B, anchor equation wants 4 B"},
      {"structure before canonical form",
       [](Fixture& p) {
         // Two faults at once: 0x18 0x01 spends two bytes on the value 1, and 0x40 is an empty
         // byte string where four bytes are needed. The structural fault must be the one reported,
         // so validation runs before the comparison with the canonical bytes.
         p.dtype = {0x18, 0x01};
         p.body = {0x40};
       },
       Code::BYTE_LENGTH_MISMATCH, "c/t#data: inline decodes to 0 B, anchor equation wants 4 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture p;
    c.edit(p);
    // Both the code and the complete message are given, so rewording a refusal in the codec means
    // updating this table.
    expect_refusal(decode_header(p.bytes()), c.code, c.message);
  }
}

TEST(HeaderCbor, PathsNameEveryLevel) {
  // Two components; the second has three tensors, the third of them two
  // parts, and the second part's body is a map.
  Cbor tensor;
  // One complete tensor, reused as raw bytes. Component "b" holds it twice under the same key, yet
  // the expected refusal is the bad body: the reader gets there before repeated keys are judged.
  tensor.arr(5).txt("t").u(1).arr(1).u(1).u(0).arr(1).arr(4).txt("data").u(1).arr(1).u(1).bs(kFour);
  Cbor b;
  b.arr(5).txt("vasktensors/1").arr(0).arr(0).arr(1).raw(kF32SpecBytes).arr(2);
  b.arr(2).txt("a").arr(1).raw(tensor.bytes());
  b.arr(2).txt("b").arr(3).raw(tensor.bytes()).raw(tensor.bytes());
  b.arr(5).txt("u").u(1).arr(1).u(1).u(0).arr(2);
  b.arr(4).txt("data").u(1).arr(1).u(1).bs(kFour);
  // 0xa0 is an empty map. Each earlier item is valid, so every index in the path has to have
  // advanced past at least one good sibling: component 1, tensor 2, part 1.
  b.arr(4).txt("more").u(1).arr(1).u(1).raw({0xa0});
  expect_refusal(decode_header(b.bytes()), Code::WRONG_TYPE,
                 "header.components[1].tensors[2].parts[1].body: expected bytes or array, got map");
}

TEST(HeaderCbor, InputCapIsCheckedBeforeAnyByteIsRead) {
  // One byte over the cap of 67,108,864. The content is nonsense as well, so a SIZE_CAP refusal
  // shows that the length is looked at first.
  Bytes big(kHeaderCap + 1, 0x85);
  expect_refusal(decode_header(big), Code::SIZE_CAP, "header is 67108865 bytes, cap is 67108864");
  // At exactly the cap the size is accepted and the input fails for its content: after the opening
  // array of 5 comes another array head where the format text belongs.
  big.pop_back();
  auto r = decode_header(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, Code::SIZE_CAP) << r.error().text();
}

// A component of `n` one-element f32 tensors, keys k0, k1, ...
Bytes component_bytes(std::string_view name, std::size_t n) {
  // Writes the component directly as CBOR, without building header objects. Each tensor repeats
  // the fixture's layout: dtype 1, shape [1], encoding index 0 and one inline "data" part.
  Cbor c;
  c.arr(2).txt(name).arr(n);
  for (std::size_t i = 0; i < n; ++i)
    c.arr(5).txt(fmt::format("k{}", i)).u(1).arr(1).u(1).u(0).arr(1).arr(4).txt("data").u(1).arr(1).u(1).bs(kFour);
  return c.take();
}

TEST(HeaderCbor, TensorTotalIsCappedBeforeTheTensorsAreRead) {
  // The second component declares 60,000 tensors and is followed by bytes no
  // tensor reader would accept: the cap must refuse before reading them.
  Cbor b;
  b.arr(5).txt("vasktensors/1").arr(0).arr(0).arr(1).raw(kF32SpecBytes).arr(2);
  b.raw(component_bytes("a", 60'000));
  // 60,000 stays under the limit of 100,000 for one component, but 60,000 + 60,000 passes the same
  // limit for the whole header. The 0xff bytes would give a different refusal if any of them were
  // read as a tensor.
  b.arr(2).txt("b").arr(60'000).raw(Bytes(60'000, 0xff));
  expect_refusal(decode_header(b.bytes()), Code::COUNT_CAP, "whole-header tensor count over cap");

  // A count the input cannot hold is refused before storage is reserved.
  Cbor lie;
  // The declared 100,000 is within the count limit and nothing follows it. The reader has to
  // compare the count with the bytes that remain, or a few bytes of input could make it reserve
  // room for 100,000 tensors.
  lie.arr(5).txt("vasktensors/1").arr(0).arr(0).arr(1).raw(kF32SpecBytes).arr(1).arr(2).txt("a").arr(100'000);
  auto r = decode_header(lie.bytes());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::MALFORMED_CBOR);
  EXPECT_TRUE(r.error().detail.starts_with("header.components[0].tensors: array at byte"))
      << r.error().detail;
}

TEST(HeaderCbor, WriterRefusals) {
  Header h = expected_small();
  // The writer has to turn the id into an index in the encodings list, so an id that is not listed
  // cannot be written at all.
  h.components[0].tensors[0].tensor.encoding = "sha256:" + std::string(64, '0');
  expect_refusal(encode_header_unvalidated(h), Code::ENCODING_MISMATCH,
                 "t: encoding sha256:" + std::string(64, '0') + " is not listed");

  h = expected_small();
  header::NamedAsset a;
  a.name = "a";
  // The digest is stored as raw bytes, so the hex must be converted while writing. This is refused
  // even though the writer does not validate the header otherwise.
  a.asset.logical_digest = "zz";
  h.assets.push_back(a);
  expect_refusal(encode_header_unvalidated(h), Code::MALFORMED_DIGEST,
                 R"(asset logical digest: "zz" is not 64 lowercase hex)");

  h = expected_small();
  // This text alone fills the cap, so the overflow happens inside the config and the message names
  // config.canonical_json, not a later field.
  h.configs.push_back(header::Config{"big", std::string(kHeaderCap, ' ')});
  expect_refusal(encode_header_unvalidated(h), Code::SIZE_CAP,
                 "config.canonical_json: encoded header exceeds 67108864 bytes");

  // An encoding listed twice: the later position is written.
  h = expected_small();
  h.encodings.push_back(h.encodings[0]);
  auto bytes = encode_header_unvalidated(h);
  ASSERT_TRUE(bytes.has_value());
  Fixture p;
  p.encodings = Cbor().arr(2).raw(kF32SpecBytes).raw(kF32SpecBytes).take();
  // Both list entries have the same id; the writer picks index 1, not 0, and the expected bytes
  // fix that choice.
  p.encoding = {0x01};
  EXPECT_EQ(*bytes, p.bytes());
  // ... which the reader refuses as unsorted encodings.
  expect_refusal(decode_header(*bytes), Code::SORT_ORDER, "encodings must be a sorted unique list");
}

// Planning prices a header by measuring it with the writer itself: the
// measure is the written length up to the cap exactly, and past it the same
// refusal.
TEST(HeaderCbor, MeasuredSizeIsTheWrittenLength) {
  Header h = expected_small();
  // These lengths sit on both sides of each change in head size: one byte up to 23, two up to 255,
  // three up to 65,535 and five from 65,536. An error in measuring the head would show at one of
  // them.
  for (std::size_t pad : {0, 23, 24, 255, 256, 65'535, 65'536}) {
    h.configs = {header::Config{"big", std::string(pad, ' ')}};
    auto measured = encoded_header_size(h);
    ASSERT_TRUE(measured.has_value()) << measured.error().text();
    EXPECT_EQ(*measured, encode_header_unvalidated(h)->size()) << pad;
  }
  const std::size_t written = encode_header_unvalidated(h)->size();
  // The loop leaves a 65,536-byte config, and cap minus written is the room that remains. The head
  // stays at five bytes for the longer text, so each added space adds one byte and the total lands
  // exactly on the cap.
  h.configs[0].canonical_json.resize(65'536 + kHeaderCap - written, ' ');
  EXPECT_EQ(encoded_header_size(h).value_or(0), kHeaderCap);
  EXPECT_EQ(encode_header_unvalidated(h)->size(), kHeaderCap);
  // The last byte written is the one past the cap.
  h.configs[0].canonical_json.push_back(' ');
  // The config itself still fits; it is the tensor's inline body, the last item, that no longer
  // does. Measuring and writing must name the same field.
  expect_refusal(encoded_header_size(h), Code::SIZE_CAP, "part.inline: encoded header exceeds 67108864 bytes");
  expect_refusal(encode_header_unvalidated(h), Code::SIZE_CAP, "part.inline: encoded header exceeds 67108864 bytes");
}

TEST(HeaderCbor, WriteReadWriteIsStable) {
  Header h = mvtest::small_header();
  auto bytes = h.canonical_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  auto back = decode_header(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, h);
  // Encoding the decoded header has to give the first bytes again, which would expose a difference
  // that header equality might overlook.
  EXPECT_EQ(encode_header_unvalidated(*back), *bytes);
}

TEST(HeaderCbor, HundredThousandTensorsDecodeAndValidate) {
  Header h;
  h.encodings.push_back(mvtest::plain_spec());
  for (int c = 0; c < 100; ++c) {
    header::Component comp;
    comp.name = fmt::format("component.{:03}", c);
    comp.tensors.reserve(1000);
    for (int t = 0; t < 1000; ++t) {
      // The first extent runs from 1 to 7, so a body is at most 7 * 3 * 2 = 42 bytes and stays
      // inline. The fill byte is t modulo 256.
      std::vector<std::uint64_t> shape = {static_cast<std::uint64_t>(t % 7 + 1), 3};
      Bytes bytes(shape[0] * 3 * 2, static_cast<std::uint8_t>(t));
      comp.tensors.push_back(mvtest::plain_tensor(
          fmt::format("model.layers.{}.weight", t), dtype::Dtype::BF16, shape,
          mvtest::inline_part(dtype::Dtype::BF16, shape, std::move(bytes))));
    }
    h.components.push_back(std::move(comp));
  }
  // Every hundredth tensor segmented.
  for (int c = 0; c < 100; ++c) {
    // c * 7 reaches 693 at most, inside the 1000 tensors of a component, and picks a different
    // position in each. 1000 bf16 elements take 2000 bytes, which is too large for an inline body.
    auto& kt = h.components[c].tensors[c * 7];
    kt.tensor.shape = {1000};
    kt.tensor.parts[0].part = mvtest::segmented_part(
        dtype::Dtype::BF16, {1000}, {mvtest::ref_of(fmt::format("s{}", c), 2000)});
  }
  ASSERT_EQ(h.tensor_count(), 100'000u);
  auto bytes = h.canonical_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  // Its speed is the header benchmark's business (bench/micro/header_bench.cpp).
  auto back = decode_header(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->validate().has_value());
  EXPECT_EQ(*back, h);

  // One more tensor anywhere passes the whole-header cap.
  h.components[50].tensors.push_back(h.components[50].tensors[0]);
  // The copy needs a key of its own, otherwise the header would break the rule on repeated keys as
  // well as the total of 100,001.
  h.components[50].tensors.back().key = "extra";
  // conformance_bytes writes the header without validating it, which is how bytes beyond the cap
  // can be produced for the reader to refuse.
  auto over = h.conformance_bytes();
  ASSERT_TRUE(over.has_value());
  expect_refusal(decode_header(*over), Code::COUNT_CAP, "whole-header tensor count over cap");
}

}  // namespace
}  // namespace morvelin_core::cbor

namespace {

TEST(EncodedTensorIdentity, NamesContentNotPlace) {
  using namespace morvelin_core;
  using namespace mvtest;
  using morvelin_core::dtype::Dtype;
  auto h = small_header();
  const auto& w = h.components[0].tensors[0].tensor;
  // The identity is computed from the tensor alone. The key belongs to the surrounding keyed entry
  // and is not passed in.
  auto id = cbor::encoded_tensor_identity(w).value();
  ASSERT_TRUE(id.starts_with("sha256:"));

  // The hashed bytes open with the array head and the domain tag.
  cbor::Bounded sink;
  cbor::Encoder e(sink);
  ASSERT_TRUE(e.array(5));
  ASSERT_TRUE(e.text("morvelin.encoded-tensor/1"));
  auto head = sink.bytes();
  ASSERT_EQ(head[0], 0x85);
  ASSERT_EQ(head[1], 0x78);
  // The tag is 0x19 = 25 bytes long. A text of more than 23 bytes cannot carry its length in the
  // first byte, hence 0x78 followed by a length byte.
  ASSERT_EQ(head[2], 0x19);

  // Another key, same content: same identity.
  auto renamed = plain_tensor("other/key", Dtype::F32, {2, 2}, w.parts[0].part);
  EXPECT_EQ(cbor::encoded_tensor_identity(renamed.tensor).value(), id);

  // Any change of content changes it.
  auto flipped = w;
  // Flips a single bit of one stored byte; shape, dtype and encoding stay as they were.
  std::get<hdr::Body::Inline>(flipped.parts[0].part.body.v).bytes[3] ^= 1;
  auto reshaped = w;
  // Still four elements over the same sixteen bytes, so nothing but the logical shape can account
  // for a different identity.
  reshaped.shape = {4, 1};
  auto respecced = w;
  respecced.encoding = "sha256:" + std::string(64, '0');
  const auto& seg = h.components[0].tensors[1].tensor;
  auto reseg = seg;
  // The replacement is 60 bytes long like the reference it replaces, so the digest has to enter
  // the hash and not just the length.
  std::get<hdr::Body::Segments>(reseg.parts[0].part.body.v).refs[1] = ref_of("b2", 60);
  for (const auto* t : {&flipped, &reshaped, &respecced})
    EXPECT_NE(cbor::encoded_tensor_identity(*t).value(), id);
  EXPECT_NE(cbor::encoded_tensor_identity(reseg).value(), cbor::encoded_tensor_identity(seg).value());
}

}  // namespace
