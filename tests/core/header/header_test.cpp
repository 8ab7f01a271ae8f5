/*
 * Exercises the header model apart from its byte codec: structural rules, validation against the
 * encoding specs, the part geometry, identity, the diagnostic JSON form and the tensor schema. The
 * tables mutate a fresh valid header, mostly one rule at a time, and expect an exact code and
 * message; cases with two faults fix which check comes first. Structure is judged before the
 * specs, and the specs before admission to serving. Boundary tests place a value exactly on a cap
 * and then one past it. Identity and the diagnostic writer refuse an invalid header, while the
 * conformance writer, the diagnostic reader and the schema accept one.
 */
#include "core/header/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/header/header_cbor.hpp"
#include "core/format/jcs.hpp"
#include "tests/support/header_fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::header {
namespace {

using err::Code;
using mvtest::expect_refusal;
using mvtest::Bytes;
using mvtest::fp8_spec;
using mvtest::inline_part;
using mvtest::plain_spec;
using mvtest::plain_tensor;
using mvtest::ref_of;
using mvtest::segmented_part;
using mvtest::small_header;

// Returns a reference into the header, so a mutation changes it in place. The header needs at
// least one component with one tensor; in small_header() this is "unet/w".
Tensor& first_tensor(Header& h) { return h.components[0].tensors[0].tensor; }
Part& first_part(Header& h) { return first_tensor(h).parts[0].part; }

std::string plain_id() { return plain_spec().object_id(); }

// ---------------------------------------------------------------------------
// Structural validation

TEST(HeaderStructure, SmallHeaderPassesBothLayers) {
  // The base of most tests here: config "config.json", asset "tokenizer/vocab.json" of 3 + 4
  // bytes, one encoding, and component "unet" with the f32 tensors "w" of shape [2, 2], inline,
  // and "big/b" of shape [65], in segments of 200 and 60 bytes.
  Header h = small_header();
  EXPECT_TRUE(h.validate_structure().has_value()) << h.validate_structure().error().text();
  EXPECT_TRUE(h.validate().has_value());
}

struct StructureCase {
  const char* what;
  // Applied to a fresh small_header() for each case, so no mutation carries over to the next.
  std::function<void(Header&)> mutate;
  Code code;
  std::string message;
};

TEST(HeaderStructure, EachRuleRefusesWithItsCodeAndMessage) {
  const std::string absent_id = "sha256:" + std::string(64, '0');
  // Values are chosen so that the intended rule is the first to fail. Among the assets, one
  // segment length of 2^64 - 1 overflows once the other 4 is added, and a logical length of 8
  // differs from 3 + 4 = 7. A config is checked as text: a stray space or unsorted keys make it
  // non-canonical even though it parses.
  const std::vector<StructureCase> cases = {
      {"no component", [](Header& h) { h.components.clear(); }, Code::EMPTY_COMPONENTS,
       "components count 0 out of bounds"},
      {"257 components, before any other rule",
       [](Header& h) {
         // "a.json" after "config.json" breaks the order of configs as well. The component count
         // must still be the fault reported, so it is checked earlier.
         h.configs.push_back(Config{"a.json", "{}"});  // out of order as well
         for (int i = 0; i < 256; ++i) {
           Component c = h.components[0];
           c.name = fmt::format("c{}", i);
           h.components.push_back(std::move(c));
         }
       },
       Code::EMPTY_COMPONENTS, "components count 257 out of bounds"},
      {"configs descending", [](Header& h) { h.configs.push_back(Config{"a.json", "{}"}); },
       Code::SORT_ORDER, "configs must be sorted and unique"},
      {"configs repeated", [](Header& h) { h.configs.push_back(h.configs[0]); }, Code::SORT_ORDER,
       "configs must be sorted and unique"},
      {"assets descending", [](Header& h) { h.assets.insert(h.assets.begin(), h.assets[0]); h.assets[0].name = "z"; },
       Code::SORT_ORDER, "assets must be sorted and unique"},
      {"config name grammar", [](Header& h) { h.configs[0].name = "con fig"; }, Code::KEY_GRAMMAR,
       R"(config: "con fig" leaves the ASCII name grammar)"},
      {"config name length", [](Header& h) { h.configs[0].name = std::string(129, 'c'); },
       Code::KEY_GRAMMAR, "config: name length 129 out of bounds"},
      {"config with a space", [](Header& h) { h.configs[0].canonical_json = "{ }"; },
       Code::NONCANONICAL_ENCODING, R"(config "config.json" is not its RFC 8785 canonical byte string)"},
      {"config keys unsorted", [](Header& h) { h.configs[0].canonical_json = R"({"b":1,"a":2})"; },
       Code::NONCANONICAL_ENCODING, R"(config "config.json" is not its RFC 8785 canonical byte string)"},
      {"config an array", [](Header& h) { h.configs[0].canonical_json = "[]"; }, Code::WRONG_TYPE,
       R"(config "config.json" is not a JSON object)"},
      {"asset path", [](Header& h) { h.assets[0].name = "a//b"; }, Code::PATH_ILLEGAL,
       R"("a//b": empty path component)"},
      {"asset name not printable ASCII", [](Header& h) { h.assets[0].name = "voc\xc3\xa9.json"; },
       Code::NON_ASCII_FIELD,
       "asset \"voc\u00e9.json\": byte 0xc3 at offset 3 is not printable ASCII, which a header "
       "asset name cannot carry; rename the file"},
      {"asset name with a line feed", [](Header& h) { h.assets[0].name = "a\nb"; },
       Code::NON_ASCII_FIELD,
       R"(asset "a\nb": byte 0x0a at offset 1 is not printable ASCII, which a header asset name cannot carry; rename the file)"},
      {"asset digest", [](Header& h) { h.assets[0].asset.logical_digest = "ABC"; },
       Code::MALFORMED_DIGEST, R"(asset logical digest: "ABC" is not 64 lowercase hex)"},
      {"asset of length 0", [](Header& h) { h.assets[0].asset.logical_length = 0; },
       Code::ZERO_ELEMENT, R"(asset "tokenizer/vocab.json" is empty)"},
      {"asset without segments", [](Header& h) { h.assets[0].asset.segments.clear(); },
       Code::ZERO_ELEMENT, R"(asset "tokenizer/vocab.json" is empty)"},
      {"media type empty", [](Header& h) { h.assets[0].asset.media_type = ""; }, Code::KEY_GRAMMAR,
       R"(asset "tokenizer/vocab.json": bad media type)"},
      {"media type with DEL", [](Header& h) { h.assets[0].asset.media_type = "text/\x7f"; },
       Code::KEY_GRAMMAR, R"(asset "tokenizer/vocab.json": bad media type)"},
      {"media type of 129 bytes", [](Header& h) { h.assets[0].asset.media_type = std::string(129, 'm'); },
       Code::KEY_GRAMMAR, R"(asset "tokenizer/vocab.json": bad media type)"},
      {"asset segment digest", [](Header& h) { h.assets[0].asset.segments[1].sha256 = "00"; },
       Code::MALFORMED_DIGEST, R"(asset segment: "00" is not 64 lowercase hex)"},
      {"asset empty segment", [](Header& h) { h.assets[0].asset.segments[0].length = 0; },
       Code::ZERO_ELEMENT, R"(asset "tokenizer/vocab.json": empty segment)"},
      {"asset segment sum overflows",
       [](Header& h) { h.assets[0].asset.segments[0].length = ~std::uint64_t{0}; },
       Code::ARITH_OVERFLOW, R"(asset "tokenizer/vocab.json": segment length sum overflows)"},
      {"asset logical length 8 for 3 + 4", [](Header& h) { h.assets[0].asset.logical_length = 8; },
       Code::BYTE_LENGTH_MISMATCH, R"(asset "tokenizer/vocab.json": segments total 7 B, logical length 8 B)"},
      {"asset byte total overflows",
       [](Header& h) {
         NamedAsset a = h.assets[0];
         // Each new asset totals 2^63 bytes, which still fits in 64 bits and matches its logical
         // length. Only adding the two together overflows, and that must be refused as overflow,
         // not as a total over the cap.
         a.asset.segments = {ref_of("h0", std::uint64_t{1} << 62), ref_of("h1", std::uint64_t{1} << 62)};
         a.asset.logical_length = std::uint64_t{1} << 63;
         // Both names sort after "tokenizer/vocab.json", which keeps the asset list in order.
         a.name = "x1";
         NamedAsset b = a;
         b.name = "x2";
         h.assets.push_back(a);
         h.assets.push_back(b);
       },
       Code::ARITH_OVERFLOW, "asset byte total overflows"},
      {"no encoding", [](Header& h) { h.encodings.clear(); }, Code::COUNT_CAP, "encodings is empty"},
      {"encoding repeated", [](Header& h) { h.encodings.push_back(h.encodings[0]); },
       Code::SORT_ORDER, "encodings must be a sorted unique list"},
      {"asset references over cap",
       [](Header& h) {
         Asset& a = h.assets[0].asset;
         // One reference past the limit of 65,536. With one-byte segments the byte total stays
         // tiny and cannot be the reason for the refusal.
         a.segments.assign(65'537, ref_of("one", 1));
         a.logical_length = 65'537;
       },
       Code::TOTAL_REFS_CAP, "header reference total over cap"},
      {"asset bytes over cap",
       [](Header& h) {
         Asset& a = h.assets[0].asset;
         // (cap - 2) + 3 is cap + 1. The logical length agrees with the segments, so the asset is
         // consistent in itself.
         a.segments = {ref_of("huge", kByteCap - 2), ref_of("tail", 3)};
         a.logical_length = kByteCap + 1;
       },
       Code::TOTAL_BYTES_CAP, "header referenced bytes over cap"},
      {"component name", [](Header& h) { h.components[0].name = ""; }, Code::KEY_GRAMMAR,
       "component: name length 0 out of bounds"},
      {"component twice", [](Header& h) { h.components.push_back(h.components[0]); },
       Code::DUPLICATE_KEY, R"(component "unet" appears twice)"},
      {"component without tensors", [](Header& h) { h.components[0].tensors.clear(); },
       Code::EMPTY_COMPONENTS, R"(component "unet" has no tensors)"},
      {"tensor key grammar", [](Header& h) { h.components[0].tensors[0].key = "w:1"; },
       Code::KEY_GRAMMAR, R"(tensor key: "w:1" leaves the ASCII name grammar)"},
      {"tensor key of 4097 bytes", [](Header& h) { h.components[0].tensors[0].key = std::string(4097, 'k'); },
       Code::KEY_GRAMMAR, "tensor key: name length 4097 out of bounds"},
      {"tensor key twice", [](Header& h) { h.components[0].tensors[1].key = "w"; },
       Code::DUPLICATE_KEY, "unet/w: key appears twice"},
      {"logical shape with a zero", [](Header& h) { first_tensor(h).shape = {2, 0}; },
       Code::ZERO_ELEMENT, "unet/w: zero-element shape [2, 0]"},
      {"logical shape of rank 33", [](Header& h) { first_tensor(h).shape.assign(33, 1); },
       Code::RANK_CAP, "unet/w: rank 33 over cap 32"},
      {"encoding not embedded", [absent_id](Header& h) { first_tensor(h).encoding = absent_id; },
       Code::ENCODING_MISMATCH,
       "unet/w: cites " + absent_id + " which is not in the header's `encodings` list"},
      {"no part", [](Header& h) { first_tensor(h).parts.clear(); }, Code::COUNT_CAP,
       "unet/w: part count 0 out of bounds"},
      {"17 parts",
       [](Header& h) {
         auto& parts = first_tensor(h).parts;
         // The sixteen roles r00 to r15 differ from one another and from "data", so the count of
         // 17 is the fault and not a repeated role.
         for (int i = 0; i < 16; ++i) parts.push_back(RolePart{fmt::format("r{:02}", i), parts[0].part});
       },
       Code::COUNT_CAP, "unet/w: part count 17 out of bounds"},
      {"part role grammar", [](Header& h) { first_tensor(h).parts[0].role = "da ta"; },
       Code::KEY_GRAMMAR, R"(part role: "da ta" leaves the ASCII name grammar)"},
      {"part role twice",
       [](Header& h) { first_tensor(h).parts.push_back(first_tensor(h).parts[0]); },
       Code::DUPLICATE_KEY, R"(unet/w: part role "data" appears twice)"},
      {"part body disagrees", [](Header& h) { std::get<Body::Inline>(first_part(h).body.v).bytes.pop_back(); },
       Code::BYTE_LENGTH_MISMATCH, "unet/w#data: inline decodes to 15 B, anchor equation wants 16 B"},
      {"uncited spec",
       [](Header& h) {
         h.encodings.push_back(fp8_spec());
         // The encodings list must be sorted by object id. Without this sort the case could fail
         // on order before the check for uncited specs is reached.
         std::sort(h.encodings.begin(), h.encodings.end(),
                   [](const auto& a, const auto& b) { return a.object_id() < b.object_id(); });
       },
       Code::UNCITED_ENCODING,
       "`encodings` lists " + fp8_spec().object_id() + " which no tensor cites (derivable-fact law)"},
      {"uncited spec waits for every tensor",
       [](Header& h) {
         h.encodings.push_back(fp8_spec());
         std::sort(h.encodings.begin(), h.encodings.end(),
                   [](const auto& a, const auto& b) { return a.object_id() < b.object_id(); });
         // 66 f32 elements need 264 bytes while the segments hold 260. Reporting this ahead of the
         // uncited spec shows that the list is compared with the citations after the tensors have
         // been walked.
         h.components[0].tensors[1].tensor.parts[0].part.shape = {66};
       },
       Code::BYTE_LENGTH_MISMATCH, "unet/big/b#data: segments total 260 B, anchor equation wants 264 B"},
  };
  for (const StructureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Header h = small_header();
    c.mutate(h);
    expect_refusal(h.validate_structure(), c.code, c.message);
  }
}

TEST(HeaderStructure, OrderRulesAcceptWhatTheyShould) {
  Header h = small_header();
  // Components in descending order and repeated keys across components pass.
  Component text = h.components[0];
  // The copy needs a new name, as component names are unique. Its tensor keys "w" and "big/b" may
  // repeat those of "unet", because keys are unique within one component and not across the
  // header.
  text.name = "text_encoder";
  h.components.insert(h.components.begin(), text);
  std::swap(h.components[0], h.components[1]);
  ASSERT_EQ(h.components[0].name, "unet");
  EXPECT_TRUE(h.validate_structure().has_value());
  // An empty JSON object is a canonical config; so are escapes RFC 8785 keeps.
  h.configs = {Config{"a.json", "{}"}, Config{"b.json", R"({"k":"\u001f\n"})"}};
  EXPECT_TRUE(h.validate_structure().has_value()) << h.validate_structure().error().text();
  // Tensor keys up to 4096 bytes, with slashes.
  std::string key(4096, 'k');
  key[10] = '/';
  key[20] = '/';
  h.components[0].tensors[0].key = key;
  EXPECT_TRUE(h.validate_structure().has_value());
  // 256 components.
  h.components.resize(1);
  // One component is left after the resize and 255 are added, which makes exactly 256.
  for (int i = 1; i < 256; ++i) {
    Component c = h.components[0];
    c.name = fmt::format("c{:03}", i);
    h.components.push_back(std::move(c));
  }
  EXPECT_TRUE(h.validate_structure().has_value());
}

TEST(HeaderStructure, MalformedConfigCarriesTheReadersRefusalUnderItsLabel) {
  Header h = small_header();
  h.configs[0].canonical_json = R"({"a":)";
  // The expected refusal is taken from the JSON parser itself, so this test fixes the label placed
  // in front and the unchanged code, without copying the parser's wording.
  auto direct = jcs::parse(h.configs[0].canonical_json, kConfigTextCap);
  ASSERT_FALSE(direct.has_value());
  expect_refusal(h.validate_structure(), direct.error().code,
                 R"(config "config.json": )" + direct.error().detail);
}

TEST(HeaderStructure, ReferenceCapCountsAssetsAndSegmentedPartsOnly) {
  Header h = small_header();
  // 65,536 one-byte segments in one part, plus the asset's two: over by two.
  // First bring the part to exactly the cap with the asset included.
  auto& t = h.components[0].tensors[1].tensor;
  t.shape = {65'534};
  // 65,534 references in this part and the asset's 2 make exactly 65,536. Each is one byte long,
  // so they also add up to the declared 65,534 u8 elements.
  t.parts[0].part = segmented_part(Dtype::U8, {65'534}, std::vector<ObjectRef>(65'534, ref_of("s", 1)));
  t.dtype = Dtype::U8;
  ASSERT_TRUE(h.validate_structure().has_value()) << h.validate_structure().error().text();
  // Inline parts add no reference.
  h.components[0].tensors.push_back(
      plain_tensor("tiny", Dtype::U8, {1}, inline_part(Dtype::U8, {1}, {7})));
  ASSERT_TRUE(h.validate_structure().has_value());
  // One more segmented part crosses the cap and is named.
  h.components[0].tensors.push_back(plain_tensor(
      "more", Dtype::U8, {300}, segmented_part(Dtype::U8, {300}, {ref_of("m", 300)})));
  // The total is now 65,537. Because it is passed while a part is being counted, the message can
  // name that part; the asset cases in the table have no part to name.
  expect_refusal(h.validate_structure(), Code::TOTAL_REFS_CAP,
                 "unet/more#data: whole-document reference total passes 65536");
}

TEST(HeaderStructure, ByteCapCountsEveryPartAndConfig) {
  Header h = small_header();
  // Asset bytes fill the cap exactly, less the configs and parts.
  std::uint64_t others = h.configs[0].canonical_json.size() + 16 + 260;
  Asset& a = h.assets[0].asset;
  a.segments = {ref_of("huge", kByteCap - others)};
  a.logical_length = kByteCap - others;
  // The total is exactly the cap of 1,125,899,906,842,624 bytes, which is 2^50, and the limit
  // itself is allowed.
  ASSERT_TRUE(h.validate_structure().has_value()) << h.validate_structure().error().text();
  // One more inline byte passes the cap at that part.
  h.components[0].tensors.push_back(
      plain_tensor("one", Dtype::U8, {1}, inline_part(Dtype::U8, {1}, {1})));
  expect_refusal(h.validate_structure(), Code::TOTAL_BYTES_CAP,
                 "unet/one#data: whole-document byte total 1125899906842625 passes 1125899906842624");
}

TEST(HeaderStructure, TensorCountCapHoldsOverAllComponents) {
  Header h = small_header();
  h.assets.clear();
  Component base;
  base.tensors.reserve(50'000);
  for (int i = 0; i < 50'000; ++i)
    base.tensors.push_back(plain_tensor(fmt::format("t{}", i), Dtype::U8, {1},
                                        inline_part(Dtype::U8, {1}, {1})));
  h.components.clear();
  // Two copies of the same 50,000 tensors reach exactly 100,000. Neither component passes its own
  // limit, so the check that follows concerns the sum.
  for (const char* name : {"a", "b"}) {
    h.components.push_back(base);
    h.components.back().name = name;
  }
  ASSERT_EQ(h.tensor_count(), 100'000u);
  ASSERT_TRUE(h.validate_structure().has_value());
  Component c;
  c.name = "c";
  c.tensors.push_back(plain_tensor("x", Dtype::U8, {1}, inline_part(Dtype::U8, {1}, {2})));
  // Inserted in the middle, so the components before and after it have to be counted too: 50,000 +
  // 1 + 50,000.
  h.components.insert(h.components.begin() + 1, c);
  expect_refusal(h.validate_structure(), Code::COUNT_CAP, "tensor count over cap");
}

// ---------------------------------------------------------------------------
// Body rule

struct BodyCase {
  const char* what;
  Part part;
  Code code;  // meaningful when message is non-empty
  std::string message;
};

TEST(PartBody, TheByteSizeDecidesTheRepresentation) {
  const std::string L = "c/k#data";
  // The inline limit of 256 bytes cuts both ways: 64 f32 elements must be inline and 65 must be
  // segmented. Where two things are wrong the first check wins: a bool byte of 2 is reported
  // although three bytes also stand for four elements, and a shape of 2^25 * 2^24 elements is
  // refused before the empty body is measured.
  const std::vector<BodyCase> cases = {
      {"bool 0 1 1 0", inline_part(Dtype::Bool, {4}, {0, 1, 1, 0}), Code::IO_FAILED, ""},
      {"bool 2, length also wrong", inline_part(Dtype::Bool, {4}, {0, 2, 1}), Code::DTYPE_MISMATCH,
       L + ": bool inline body contains a byte outside {0,1}"},
      {"inline too short", inline_part(Dtype::F16, {3}, Bytes(5)), Code::BYTE_LENGTH_MISMATCH,
       L + ": inline decodes to 5 B, anchor equation wants 6 B"},
      {"f32 [64] inline", inline_part(Dtype::F32, {64}, Bytes(256)), Code::IO_FAILED, ""},
      {"f32 [64] as one segment", segmented_part(Dtype::F32, {64}, {ref_of("s", 256)}),
       Code::INLINE_THRESHOLD, L + ": 256 B is at or under the inline cap \u2014 must be inline"},
      {"f32 [65] inline", inline_part(Dtype::F32, {65}, Bytes(260)), Code::INLINE_THRESHOLD,
       L + ": 260 B is above the 256 B inline cap \u2014 must be segmented"},
      {"f32 [65] segmented", segmented_part(Dtype::F32, {65}, {ref_of("s", 100), ref_of("t", 160)}),
       Code::IO_FAILED, ""},
      {"no segment", segmented_part(Dtype::F32, {65}, {}), Code::BYTE_LENGTH_MISMATCH,
       L + ": segments total 0 B, anchor equation wants 260 B"},
      {"zero-length segment", segmented_part(Dtype::F32, {65}, {ref_of("s", 260), ref_of("z", 0)}),
       Code::ZERO_ELEMENT, L + ": zero-length segment"},
      {"segment sum overflows",
       segmented_part(Dtype::F32, {65}, {ref_of("s", ~std::uint64_t{0}), ref_of("t", 1)}),
       Code::ARITH_OVERFLOW, L + ": segment length sum overflows"},
      {"segment digest", segmented_part(Dtype::F32, {65}, {ObjectRef{"xyz", 260}}),
       Code::MALFORMED_DIGEST, R"(part segment: "xyz" is not 64 lowercase hex)"},
      {"shape over the element cap", inline_part(Dtype::U8, {1u << 25, 1u << 24}, {}),
       Code::COUNT_CAP, L + ": element count over cap in [33554432, 16777216]"},
      {"rank-0 f64", inline_part(Dtype::F64, {}, Bytes(8)), Code::IO_FAILED, ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The label is passed in by the caller and opens the part's messages; the part itself does not
    // know its component, key or role.
    auto r = c.part.check_bytes(L);
    // An empty message marks a part that must pass, and the case's code is then ignored.
    if (c.message.empty())
      EXPECT_TRUE(r.has_value()) << r.error().text();
    else
      expect_refusal(r, c.code, c.message);
  }
}

// ---------------------------------------------------------------------------
// Configs

TEST(CanonicalConfig, WritesTheRfc8785FormOfAnObject) {
  auto c = canonical_config("cfg", "{ \"b\" : [1.0, 2e3, \"\\u00e9\"], \"a\": null }");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, "{\"a\":null,\"b\":[1,2000,\"\xc3\xa9\"]}");
  // Valid JSON whose top level is a string; it parses, and is then refused for its type.
  expect_refusal(canonical_config("cfg", "\"text\""), Code::WRONG_TYPE, "cfg is not a JSON object");
  auto bad = canonical_config("cfg", "{} x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::TRAILING_BYTES);
  EXPECT_TRUE(bad.error().detail.starts_with("cfg: ")) << bad.error().detail;
}

// ---------------------------------------------------------------------------
// Geometry

TEST(PartPlan, CutsInlineOrInto64MiBSegments) {
  Bytes b256(256, 7);
  // Exactly the inline limit. One byte more, as in the next block, gives a single segment instead.
  Part p = Part::plan(Dtype::U8, {256}, b256);
  ASSERT_TRUE(p.body.if_inline());
  EXPECT_EQ(p.body.if_inline()->bytes, b256);
  EXPECT_TRUE(p.check_bytes("p").has_value());

  Bytes b257(257, 9);
  p = Part::plan(Dtype::U8, {257}, b257);
  ASSERT_TRUE(p.body.if_segments());
  ASSERT_EQ(p.body.if_segments()->refs.size(), 1u);
  EXPECT_EQ(p.body.if_segments()->refs[0], ObjectRef::of(b257));

  Bytes big(kSegmentSize + 1);
  // Marks the start of every 4096-byte block with its block number modulo 256, so that a cut at a
  // wrong place would most likely give different digests than an all-zero buffer could show.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<std::uint8_t>(i >> 12);
  // Byte kSegmentSize is the only one in the second segment; the loop above has written there too,
  // and this value replaces it.
  big.back() = 0xAB;
  p = Part::plan(Dtype::U8, {kSegmentSize + 1}, big);
  ASSERT_TRUE(p.body.if_segments());
  const auto& refs = p.body.if_segments()->refs;
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], ObjectRef::of(std::span<const std::uint8_t>(big).first(kSegmentSize)));
  EXPECT_EQ(refs[1], ObjectRef::of(std::span<const std::uint8_t>(big).last(1)));
  EXPECT_EQ(refs[0].length, 67'108'864u);
  EXPECT_EQ(refs[1].length, 1u);
  EXPECT_TRUE(p.check_bytes("p").has_value());
  // nbytes works from the dtype and the shape, so it confirms the declared size, while check_bytes
  // above has compared it with the segments.
  EXPECT_EQ(p.nbytes("p"), kSegmentSize + 1);
}

constexpr std::uint64_t MiB = 1 << 20;

// Makes a u8 part from segment lengths given in bytes, not MiB. Its one extent is their sum, so
// declared and stored size agree.
Part mib_part(std::vector<std::uint64_t> lengths) {
  std::vector<ObjectRef> refs;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    refs.push_back(ref_of(fmt::format("seg{}", i), lengths[i]));
    total += lengths[i];
  }
  return segmented_part(Dtype::U8, {total}, std::move(refs));
}

// Unwraps a located range that must consist of spans. It returns a value, so it cannot use ASSERT,
// which needs a void function. A failure is recorded and an empty list returned, so callers assert
// the size before they index.
std::vector<Span> spans_of(const err::Result<Located>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return {};
  const auto* s = std::get_if<Located::Spans>(&r->v);
  EXPECT_NE(s, nullptr);
  return s ? s->spans : std::vector<Span>{};
}

TEST(PartLocate, MapsRangesOntoSegments) {
  // The segments cover bytes 0 to 64 MiB, 64 to 128 MiB and 128 to 150 MiB.
  Part p = mib_part({64 * MiB, 64 * MiB, 22 * MiB});
  const auto& refs = p.body.if_segments()->refs;
  // Across the first boundary.
  auto spans = spans_of(p.locate("L", 63 * MiB, 2 * MiB));
  ASSERT_EQ(spans.size(), 2u);
  // A span gives the reference, the segment's index, the offset inside that segment and the
  // length. The range from 63 to 65 MiB is cut at 64, leaving 1 MiB on each side.
  EXPECT_EQ(spans[0], (Span{refs[0], 0, 63 * MiB, MiB}));
  EXPECT_EQ(spans[1], (Span{refs[1], 1, 0, MiB}));
  // Inside one segment.
  spans = spans_of(p.locate("L", 64 * MiB + 5, 10));
  ASSERT_EQ(spans.size(), 1u);
  // 64 MiB + 5 lies five bytes into segment 1; offsets in a span count from the start of its
  // segment, not of the part.
  EXPECT_EQ(spans[0], (Span{refs[1], 1, 5, 10}));
  // Over three segments: the middle one whole.
  spans = spans_of(p.locate("L", 10, 150 * MiB - 20));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (Span{refs[0], 0, 10, 64 * MiB - 10}));
  EXPECT_EQ(spans[1], (Span{refs[1], 1, 0, 64 * MiB}));
  // The range ends at 10 + 150 MiB - 20 = 150 MiB - 10, so the last segment, which starts at 128
  // MiB, contributes 22 MiB - 10.
  EXPECT_EQ(spans[2], (Span{refs[2], 2, 0, 22 * MiB - 10}));
  // Ending exactly at the end; zero length at the end.
  spans = spans_of(p.locate("L", 150 * MiB - 1, 1));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Span{refs[2], 2, 22 * MiB - 1, 1}));
  // An offset equal to the part's size is valid as long as the length is 0, and it touches no
  // segment.
  EXPECT_TRUE(spans_of(p.locate("L", 150 * MiB, 0)).empty());
  // Ending on a boundary stays in the segment before it.
  spans = spans_of(p.locate("L", 0, 64 * MiB));
  ASSERT_EQ(spans.size(), 1u);
  // The end of a range is exclusive, so byte 64 MiB is not part of it and no empty span for
  // segment 1 may appear.
  EXPECT_EQ(spans[0].index, 0u);
}

TEST(PartLocate, NonUniformSegmentsAreSearched) {
  Part p = mib_part({1000, 2000, 500});
  ASSERT_FALSE(SegIndex::of(p.body.if_segments()->refs).uniform);
  auto spans = spans_of(p.locate("L", 1000, 1));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].index, 1u);
  EXPECT_EQ(spans[0].offset, 0u);
  // The range [999, 3500) takes the last byte of segment 0 and the whole of the others: 1 + 2000 +
  // 500 = 2501.
  spans = spans_of(p.locate("L", 999, 2501));
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].index, 0u);
  EXPECT_EQ(spans[0].offset, 999u);
  EXPECT_EQ(spans[0].length, 1u);
  EXPECT_EQ(spans[1].length, 2000u);
  EXPECT_EQ(spans[2].length, 500u);

  SegIndex idx = SegIndex::of(p.body.if_segments()->refs);
  // The running sums of the lengths before each segment. An offset belongs to the last start that
  // is not above it, as 1000 does to segment 1.
  EXPECT_EQ(idx.starts, (std::vector<std::uint64_t>{0, 1000, 3000}));
  // seg_len is the length of the first segment, here in a list that is not uniform.
  EXPECT_EQ(idx.seg_len, 1000u);
  EXPECT_EQ(idx.count, 3u);
  // A single segment is uniform; a longer last segment is not.
  EXPECT_TRUE(SegIndex::of(mib_part({7}).body.if_segments()->refs).uniform);
  EXPECT_FALSE(SegIndex::of(mib_part({7, 8}).body.if_segments()->refs).uniform);
  // Uniform means that the segments before the last have equal length and the last is no longer
  // than they are. {8, 8, 1} meets this and {7, 8} does not.
  EXPECT_TRUE(SegIndex::of(mib_part({8, 8, 1}).body.if_segments()->refs).uniform);
}

TEST(PartLocate, RefusesRangesOutsideTheDeclaredBytes) {
  Part seg = mib_part({300, 100});
  // (2^64 - 1) + 1 would wrap to 0 and look like a range inside the part, so the addition is
  // checked before the bounds.
  expect_refusal(seg.locate("c/k#data", ~std::uint64_t{0}, 1), Code::RANGE_BOUNDS,
                 "c/k#data: offset 18446744073709551615 + length 1 overflows");
  expect_refusal(seg.locate("c/k#data", 0, 401), Code::RANGE_BOUNDS,
                 "c/k#data: range [0, 401) leaves the part's 400 declared bytes");
  Part in = inline_part(Dtype::F32, {4}, Bytes(16));
  auto r = in.locate("L", 16, 0);
  ASSERT_TRUE(r.has_value());
  // For an inline body the result is an offset and a length within the stored bytes. A zero-length
  // range at offset 16, the very end, is accepted.
  EXPECT_EQ(*r, (Located{Located::Inline{16, 0}}));
  r = in.locate("L", 4, 8);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Located{Located::Inline{4, 8}}));
  expect_refusal(in.locate("L", 8, 9), Code::RANGE_BOUNDS,
                 "L: range [8, 17) leaves the part's 16 declared bytes");
  // A shape without elements is refused as such, even for the empty range [0, 0) that its zero
  // bytes could hold.
  expect_refusal(inline_part(Dtype::F32, {0}, {}).locate("L", 0, 0), Code::ZERO_ELEMENT,
                 "L: zero-element shape [0]");
}

TEST(PartLocate, NeverReadsPastWhatABrokenBodyStores) {
  // Declared 400 bytes, stored 0, 100 or 10: no span may leave the list.
  expect_refusal(segmented_part(Dtype::U8, {400}, {}).locate("L", 0, 1), Code::RANGE_BOUNDS,
                 "L: range [0, 1) leaves the part's 0 stored bytes");
  // Offset 5 is inside the 400 declared bytes but past the 0 stored ones. With length 0 there is
  // nothing to read, so the result is an empty list and not a refusal.
  EXPECT_TRUE(spans_of(segmented_part(Dtype::U8, {400}, {}).locate("L", 5, 0)).empty());
  Part short_seg = segmented_part(Dtype::U8, {400}, {ref_of("a", 100)});
  expect_refusal(short_seg.locate("L", 50, 100), Code::RANGE_BOUNDS,
                 "L: range [50, 150) leaves the part's 100 stored bytes");
  // The range [50, 100) ends exactly where the stored bytes end. The part is still broken, but
  // this range can be served.
  EXPECT_EQ(spans_of(short_seg.locate("L", 50, 50)).size(), 1u);
  expect_refusal(inline_part(Dtype::U8, {16}, Bytes(10)).locate("L", 8, 4), Code::RANGE_BOUNDS,
                 "L: range [8, 12) leaves the part's 10 stored bytes");
  // Zero-length segments make the list non-uniform and are stepped over.
  Part zeros = segmented_part(Dtype::U8, {400}, {ref_of("z", 0), ref_of("a", 400)});
  auto spans = spans_of(zeros.locate("L", 0, 400));
  ASSERT_FALSE(spans.empty());
  // The number of spans is left open, since an empty span for segment 0 would do no harm. What
  // counts is that the last span is in segment 1 and that the lengths add up to 400.
  EXPECT_EQ(spans.back().index, 1u);
  std::uint64_t sum = 0;
  for (const Span& s : spans) sum += s.length;
  EXPECT_EQ(sum, 400u);
}

// ---------------------------------------------------------------------------
// Closure

TEST(Closure, KeepsOneEntryPerIdInFirstInsertionOrder) {
  Closure c;
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.get(plain_id()), nullptr);
  // fp8_spec goes in twice with another spec between, so both rules show: the second insert adds
  // nothing, and the entry keeps its first position.
  c.insert(fp8_spec());
  c.insert(plain_spec());
  c.insert(fp8_spec());
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.entries()[0].id, fp8_spec().object_id());
  EXPECT_EQ(c.entries()[1].id, plain_id());
  ASSERT_NE(c.get(plain_id()), nullptr);
  EXPECT_EQ(*c.get(plain_id()), plain_spec());
  // The first 20 characters of a listed id find nothing; a lookup needs the complete id.
  EXPECT_EQ(c.get(plain_id().substr(0, 20)), nullptr);
}

// ---------------------------------------------------------------------------
// Validation against the encodings

// A header of one fp8 tensor of logical shape [4, 64] (bf16).
Header fp8_header() {
  Header h;
  h.encodings.push_back(fp8_spec());
  Component c;
  c.name = "unet";
  KeyedTensor kt;
  kt.key = "proj";
  kt.tensor.dtype = Dtype::BF16;
  kt.tensor.shape = {4, 64};
  kt.tensor.encoding = fp8_spec().object_id();
  // 4 * 64 one-byte elements are exactly 256 bytes, so this part can still be inline. The roles
  // follow in the spec's order, data and then scale, and the scale part takes 4 * 2 * 4 = 32
  // bytes.
  kt.tensor.parts.push_back(RolePart{"data", inline_part(Dtype::F8E4M3FN, {4, 64}, Bytes(256))});
  kt.tensor.parts.push_back(RolePart{"scale", inline_part(Dtype::F32, {4, 2}, Bytes(32))});
  c.tensors.push_back(std::move(kt));
  h.components.push_back(std::move(c));
  return h;
}

TEST(HeaderValidate, ChecksEveryTensorAgainstItsSpec) {
  ASSERT_TRUE(fp8_header().validate().has_value()) << fp8_header().validate().error().text();
  struct Case {
    const char* what;
    std::function<void(Header&)> mutate;
    Code code;
    std::string message;
  };
  // Each replacement part agrees with its own dtype and shape, for example f16 [4, 2] with 16
  // bytes and f32 [4, 3] with 48. Structure therefore holds and the comparison with the spec is
  // what fails. Roles are compared as an ordered list, so swapping two correct parts is already an
  // error.
  const std::vector<Case> cases = {
      {"logical dtype", [](Header& h) { first_tensor(h).dtype = Dtype::F64; }, Code::DTYPE_MISMATCH,
       "unet/proj: logical dtype f64 is outside the spec's logical_dtypes"},
      {"rank",
       [](Header& h) {
         first_tensor(h).shape = {4, 64, 1};
       },
       Code::SHAPE_MISMATCH, "unet/proj: logical rank 3 != spec logical_rank 2"},
      {"roles swapped",
       [](Header& h) { std::swap(first_tensor(h).parts[0], first_tensor(h).parts[1]); },
       Code::ROLE_SET_MISMATCH,
       R"(unet/proj: parts ["scale", "data"] != the spec's exact role order ["data", "scale"])"},
      {"a role missing", [](Header& h) { first_tensor(h).parts.pop_back(); }, Code::ROLE_SET_MISMATCH,
       R"(unet/proj: parts ["data"] != the spec's exact role order ["data", "scale"])"},
      {"carrier", [](Header& h) { first_tensor(h).parts[1].part = inline_part(Dtype::F16, {4, 2}, Bytes(16)); },
       Code::DTYPE_MISMATCH, "unet/proj#scale: carrier f16 is outside the role's carrier set"},
      {"stored shape",
       [](Header& h) { first_tensor(h).parts[1].part = inline_part(Dtype::F32, {4, 3}, Bytes(48)); },
       Code::SHAPE_MISMATCH, "unet/proj#scale: stored shape [4, 3] != relation result [4, 2]"},
      {"structure first",
       [](Header& h) {
         first_tensor(h).dtype = Dtype::F64;
         // The dtype is wrong as well, but the name breaks a structural rule, and structure is
         // validated before any spec is consulted.
         h.components[0].name = "bad name";
       },
       Code::KEY_GRAMMAR, R"(component: "bad name" leaves the ASCII name grammar)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Header h = fp8_header();
    c.mutate(h);
    expect_refusal(h.validate(), c.code, c.message);
  }
}

TEST(HeaderValidate, SameAsLogicalCarrierAndRanklessSpecs) {
  Header h = small_header();
  // Rank 3, next to the ranks 2 and 1 already in the header, and bf16 instead of f32: the plain
  // spec accepts them all. The body has 2 * 3 * 4 * 2 = 48 bytes.
  h.components[0].tensors.push_back(plain_tensor("h", Dtype::BF16, {2, 3, 4},
                                                 inline_part(Dtype::BF16, {2, 3, 4}, Bytes(48))));
  EXPECT_TRUE(h.validate().has_value());
  // f16 also takes two bytes per element, so the byte count still agrees. The refusal has to come
  // from the carrier, which must equal the logical dtype under this spec.
  h.components[0].tensors.back().tensor.parts[0].part.dtype = Dtype::F16;
  expect_refusal(h.validate(), Code::DTYPE_MISMATCH,
                 "unet/h#data: carrier f16 is outside the role's carrier set");
}

TEST(HeaderValidate, StoredShapesFollowTheLogicalShape) {
  Header h = fp8_header();
  // 4 x 65: the scale relation gives [4, 3].
  first_tensor(h).shape = {4, 65};
  // 4 * 65 bytes is 260, over the inline limit, so the data part has to become segmented before
  // the scale part can be the remaining fault.
  first_tensor(h).parts[0].part = segmented_part(Dtype::F8E4M3FN, {4, 65}, {ref_of("d", 260)});
  expect_refusal(h.validate(), Code::SHAPE_MISMATCH,
                 "unet/proj#scale: stored shape [4, 2] != relation result [4, 3]");
  // Four rows of three f32 values take 48 bytes; with the scale part at [4, 3] the whole header
  // agrees with the spec again.
  first_tensor(h).parts[1].part = inline_part(Dtype::F32, {4, 3}, Bytes(48));
  EXPECT_TRUE(h.validate().has_value());
}

TEST(HeaderValidate, RelationRefusalsPassThrough) {
  // Pairs of bytes: the stored shape halves the logical one exactly.
  auto halves = mvtest::spec_from_json(
      R"({"logical_dtypes":["u8"],"logical_rank":1,"roles":{"data":{"carrier":{"dtypes":["i16"],"t":"set"},)"
      R"("shape":{"dims":[{"axis":0,"by":2,"rem":"forbid","t":"div"}],"t":"dims"}}}})");
  Header h;
  h.encodings.push_back(halves);
  Component c;
  c.name = "c";
  // Six u8 elements are stored as three i16 values. The bytes are the same six, but the stored
  // extent is the logical one divided by 2.
  c.tensors.push_back(plain_tensor("t", Dtype::U8, {6}, inline_part(Dtype::I16, {3}, Bytes(6)), halves));
  h.components.push_back(c);
  EXPECT_TRUE(h.validate().has_value()) << h.validate().error().text();
  // With "rem" set to "forbid", 5 / 2 is an error and is not rounded. The relation's own message
  // comes through without the usual component and key in front.
  first_tensor(h).shape = {5};
  expect_refusal(h.validate(), Code::DIVISION_REMAINDER, "5 is not divisible by 2");
}

TEST(HeaderServing, AdmitsOnlyPinnedSpecs) {
  Header h = small_header();
  h.encodings.push_back(fp8_spec());
  std::sort(h.encodings.begin(), h.encodings.end(),
            [](const auto& a, const auto& b) { return a.object_id() < b.object_id(); });
  h.components.push_back(fp8_header().components[0]);
  // The borrowed component is also called "unet", which would repeat the first one's name.
  h.components.back().name = "fp8";
  ASSERT_TRUE(h.validate().has_value()) << h.validate().error().text();
  // The pin is a set of accepted ids. It may hold ids that the header does not use, and it need
  // not be in sorted order: the greatest possible id stands first here.
  std::vector<std::string> pin = {"sha256:" + std::string(64, 'f'), plain_id(), fp8_spec().object_id()};
  EXPECT_TRUE(h.admit_for_serving(pin).has_value());
  // Removes plain_id(), which the header still cites, so admission must now name exactly that
  // spec.
  pin.erase(pin.begin() + 1);
  expect_refusal(h.admit_for_serving(pin), Code::UNKNOWN_TO_LOCAL_CAPABILITY,
                 "spec " + plain_id() +
                     " carries no alias in this runtime's pin \u2014 unregistered and newer-than-pin "
                     "are indistinguishable offline; the checkpoint is valid data, its execution is "
                     "unsupported here");
  Header broken = h;
  broken.components[0].tensors.clear();
  // With an empty pin every spec is unknown, yet the structural fault is reported. Admission
  // validates the header before it compares ids.
  expect_refusal(broken.admit_for_serving({}), Code::EMPTY_COMPONENTS,
                 R"(component "unet" has no tensors)");
  EXPECT_EQ(h.admit_for_serving({}).error().code, Code::UNKNOWN_TO_LOCAL_CAPABILITY);
}

// ---------------------------------------------------------------------------
// Identity

TEST(HeaderIdentity, ObjectRefIsTheDigestOfTheCanonicalBytes) {
  Header h = small_header();
  auto bytes = h.canonical_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  EXPECT_EQ(h.object_ref(), ObjectRef::of(*bytes));
  // For a valid header the conformance writer gives the same bytes as the canonical one.
  EXPECT_EQ(h.conformance_bytes(), *bytes);
  auto back = Header::parse(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, h);
  // Any content change changes the identity.
  Header other = h;
  // One flipped bit in an inline body is enough. Inline bytes are part of the header's encoding,
  // so they enter its digest directly.
  std::get<Body::Inline>(first_part(other).body.v).bytes[3] ^= 1;
  EXPECT_NE(other.object_ref()->sha256, h.object_ref()->sha256);

  // Structurally invalid: the identity refuses, the conformance writer does not.
  Header bad = h;
  bad.configs.push_back(Config{"a.json", "{}"});
  expect_refusal(bad.canonical_bytes(), Code::SORT_ORDER, "configs must be sorted and unique");
  expect_refusal(bad.object_ref(), Code::SORT_ORDER, "configs must be sorted and unique");
  // The unsorted header can still be written this way, so the parser can be shown to refuse it
  // with the same code and message as the writer that validates.
  auto conf = bad.conformance_bytes();
  ASSERT_TRUE(conf.has_value());
  expect_refusal(Header::parse(*conf), Code::SORT_ORDER, "configs must be sorted and unique");
}

TEST(HeaderIdentity, TensorsAreWalkedInOrder) {
  Header h = small_header();
  // A component without tensors at the front: the walk has to step over it to find its first
  // entry, instead of stopping there.
  Component empty;
  empty.name = "empty";
  h.components.insert(h.components.begin(), empty);
  Component te = h.components[1];
  te.name = "te";
  // Keeps "w" alone, so the expected walk is the two tensors of "unet" and then one of "te".
  te.tensors.resize(1);
  h.components.push_back(te);
  std::vector<std::string> seen;
  for (TensorEntry e : h.tensors()) seen.push_back(e.component + "/" + e.key);
  EXPECT_EQ(seen, (std::vector<std::string>{"unet/w", "unet/big/b", "te/w"}));
  EXPECT_EQ(h.tensor_count(), 3u);
  const Header none;
  // A header without components gives an empty range, and begin() works on a const object.
  EXPECT_EQ(none.tensors().begin(), none.tensors().end());
}

// ---------------------------------------------------------------------------
// Diagnostic form

canon::Value parse_json(std::string_view text) {
  auto v = canon::parse_with_depth(text, 1 << 24, 64);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
  return v ? *v : canon::Value::boolean(false);
}

TEST(HeaderDiagnostic, WritesTheRowsAndReadsThemBack) {
  Header h = small_header();
  auto v = h.diagnostic_value();
  ASSERT_TRUE(v.has_value()) << v.error().text();
  std::string text = canon::write(*v);
  const std::string& tok = h.assets[0].asset.logical_digest;
  const auto& segs = h.assets[0].asset.segments;
  const auto& big = h.components[0].tensors[1].tensor.parts[0].part.body.if_segments()->refs;
  // Doubled braces are literal braces to fmt. The keys come in sorted order and tensors cite their
  // encoding by index, here 0. Digests gain a "sha256:" prefix that the header's own fields do not
  // carry.
  std::string expected = fmt::format(
      R"({{"assets":[["tokenizer/vocab.json","sha256:{}",7,"application/json",[["sha256:{}",3],["sha256:{}",4]]]],)"
      R"("components":[["unet",[["w","f32",[2,2],0,[["data","f32",[2,2],{{"inline_hex":"000102030405060708090a0b0c0d0e0f"}}]]],)"
      R"(["big/b","f32",[65],0,[["data","f32",[65],{{"segments":[["sha256:{}",200],["sha256:{}",60]]}}]]]]]],)"
      R"("configs":[["config.json","{{\"a\":[1,\"x\"],\"b\":true}}"]],)"
      R"("encodings":[{}],"format":"vasktensors/1"}})",
      tok, segs[0].sha256, segs[1].sha256, big[0].sha256, big[1].sha256,
      canon::write(plain_spec().to_value()));
  EXPECT_EQ(text, expected);
  // The form is canonical JSON, and reads back into an equal header.
  auto strict = canon::parse_with_depth(text, 1 << 20, 32);
  ASSERT_TRUE(strict.has_value()) << strict.error().text();
  // Checks that writing the parsed value gives exactly this text again, so the form is stable
  // under a strict reader too.
  EXPECT_TRUE(canon::encodes_to(*strict, text));
  auto back = Header::from_diagnostic_value(*v);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, h);
  EXPECT_EQ(back->diagnostic_value(), *v);
  // Capital hex reads; it comes back in lower case.
  std::string upper = text;
  // Only the case of twelve hex digits changes. The bytes they stand for are the same, so the
  // header read back must be equal.
  upper.replace(upper.find("0a0b0c0d0e0f"), 12, "0A0B0C0D0E0F");
  auto from_upper = Header::from_diagnostic_value(parse_json(upper));
  ASSERT_TRUE(from_upper.has_value()) << from_upper.error().text();
  EXPECT_EQ(*from_upper, h);
}

TEST(HeaderDiagnostic, ConfigsBeyondPrintableAsciiStayCanonicalAndExact) {
  Header h = small_header();
  // RFC 8785 keeps these raw: e acute, an emoji beyond the basic plane, DEL,
  // and a control character, which it escapes itself.
  auto canonical = canonical_config("c", "{\"k\":\"caf\\u00e9 \\ud83d\\ude00 \\u007f \\u0001\"}");
  ASSERT_TRUE(canonical.has_value());
  ASSERT_EQ(*canonical, "{\"k\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f \\u0001\"}");
  h.configs[0].canonical_json = *canonical;
  ASSERT_TRUE(h.validate_structure().has_value());
  auto v = h.diagnostic_value();
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // Entry 2 is "configs", as keys are sorted: assets, components, configs. In its first row, cell
  // 1 is the JSON text.
  const std::string cell = *(*v->if_obj())[2].value.if_arr()->at(0).if_arr()->at(1).if_str();
  // In the diagnostic form everything outside printable ASCII is escaped. The emoji lies beyond
  // the basic plane and becomes a surrogate pair, and DEL is escaped although RFC 8785 leaves it
  // raw.
  EXPECT_EQ(cell, R"({"k":"caf\u00e9 \ud83d\ude00 \u007f \u0001"})");
  // The whole form reads back as canonical JSON (printable ASCII strings)
  // and is exactly the encoding of what it reads as.
  std::string text = canon::write(*v);
  auto reread = canon::parse_with_depth(text, 1 << 20, 32);
  ASSERT_TRUE(reread.has_value()) << reread.error().text();
  EXPECT_TRUE(canon::encodes_to(*reread, text));
  auto back = Header::from_diagnostic_value(*reread);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->configs[0].canonical_json, *canonical);
  EXPECT_EQ(*back, h);
  // The escaping belongs to the diagnostic form alone. After reading back, the canonical bytes are
  // those of the original header, and so is its identity.
  EXPECT_EQ(back->canonical_bytes(), h.canonical_bytes());
}

TEST(HeaderDiagnostic, CellsThatAreNotAnEscapedFormStayVerbatim) {
  Header h = small_header();
  auto v = h.diagnostic_value();
  ASSERT_TRUE(v.has_value());
  std::string text = canon::write(*v);
  const std::string original = R"("{\"a\":[1,\"x\"],\"b\":true}")";
  // Takes a complete JSON string literal, quotes included, puts it in place of the config cell and
  // returns the config text that was read. An escape meant to reach the config needs a double
  // backslash here, since parsing the outer JSON removes one level.
  auto with_config = [&](std::string cell) {
    std::string t = text;
    t.replace(t.find(original), original.size(), cell);
    auto back = Header::from_diagnostic_value(parse_json(t));
    EXPECT_TRUE(back.has_value());
    return back ? back->configs[0].canonical_json : std::string();
  };
  // A \u escape of an ASCII character is not how the writer shows anything:
  // the text is kept, and validation judges it as it stands.
  EXPECT_EQ(with_config(R"("{\"a\":\"\\u0041\"}")"), R"({"a":"\u0041"})");
  // Non-canonical text with an escape is kept too.
  EXPECT_EQ(with_config(R"("{ \"a\":\"\\u00e9\"}")"), R"({ "a":"\u00e9"})");
  // A control escape in an all-ASCII config is its own canonical form.
  EXPECT_EQ(with_config(R"("{\"a\":\"\\u0001\"}")"), R"({"a":"\u0001"})");
}

TEST(HeaderDiagnostic, ReaderRefusals) {
  Header h = small_header();
  const std::string text = canon::write(*h.diagnostic_value());
  struct Case {
    const char* what;
    // The first occurrence of "from" in the written form is replaced by "to", so "from" has to be
    // specific enough to hit the intended cell.
    std::string from, to;
    Code code;
    std::string message;
  };
  const std::string part_body = R"({"inline_hex":"000102030405060708090a0b0c0d0e0f"})";
  // Some replacements leave a second fault and so fix the order of checks. Turning configs into 7
  // also creates an unknown key "x", but the wrong type is reported; renaming "format" to "formax"
  // reports the missing field, not the unknown one. A body must have exactly one of inline_hex and
  // segments, so both and neither give the same refusal.
  const std::vector<Case> cases = {
      {"another format, before configs", R"("format":"vasktensors/1")", R"("format":"vasktensors/2")",
       Code::UNKNOWN_FORMAT, R"(diagnostic format "vasktensors/2" != "vasktensors/1")"},
      {"configs not an array", R"("configs":[[)", R"("configs":7,"x":[[)", Code::WRONG_TYPE,
       "Header diagnostic.configs: expected array, got int"},
      {"config row arity", R"(["config.json",)", R"(["config.json",1,)", Code::WRONG_TYPE,
       "configs[0]: row arity 3, expected 2"},
      {"config name kind", R"(["config.json",)", R"([7,)", Code::WRONG_TYPE,
       "configs[0].name: expected string, got int"},
      {"asset row of 4", R"(,"application/json",)", ",", Code::WRONG_TYPE,
       "assets[0]: row arity 4, expected 5"},
      {"asset row not an array", R"("assets":[[)", R"("assets":[7,[)", Code::WRONG_TYPE,
       "assets[0].row: expected array, got int"},
      {"asset segment digest prefix", R"(,[["sha256:)", R"(,[["SHA256:)", Code::MALFORMED_DIGEST,
       "assets[0].segments[0]: \"SHA256:" + h.assets[0].asset.segments[0].sha256 +
           "\" lacks the lowercase `sha256:` prefix"},
      {"asset length negative", R"(,7,"application)", R"(,-7,"application)", Code::WRONG_TYPE,
       "assets[0].value: expected non-negative integer, got int"},
      {"encoding index out of range", R"([2,2],0,[)", R"([2,2],1,[)", Code::ENCODING_MISMATCH,
       "components[0].tensors[0]: encoding index 1 out of range"},
      {"both bodies", part_body,
       R"({"inline_hex":"00","segments":[]})", Code::INLINE_EXCLUSIVE,
       "components[0].tensors[0].parts[0]: body has exactly one representation"},
      {"no body", part_body, "{}", Code::INLINE_EXCLUSIVE,
       "components[0].tensors[0].parts[0]: body has exactly one representation"},
      {"third key", part_body, R"({"inline_hex":"00","x":1})", Code::UNKNOWN_FIELD,
       R"(diagnostic body: unknown field "x")"},
      {"odd hex", part_body, R"({"inline_hex":"000"})", Code::MALFORMED_DIGEST,
       "components[0].tensors[0].parts[0]: malformed hex bytes"},
      {"non-hex", part_body, R"({"inline_hex":"0g"})", Code::MALFORMED_DIGEST,
       "components[0].tensors[0].parts[0]: malformed hex bytes"},
      {"part dtype", R"(["data","f32",[2,2])", R"(["data","float",[2,2])", Code::DTYPE_UNKNOWN,
       R"("float" is outside the closed dtype enum)"},
      {"part shape kind", R"(["data","f32",[2,2])", R"(["data","f32",2)", Code::WRONG_TYPE,
       "components[0].tensors[0].parts[0].shape: expected array, got int"},
      {"shape rank 33", R"(["w","f32",[2,2])",
       R"(["w","f32",[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1])",
       Code::RANK_CAP, "components[0].tensors[0]: rank over cap"},
      {"tensor key kind", R"(["w","f32")", R"([false,"f32")", Code::WRONG_TYPE,
       "components[0].tensors[0].key: expected string, got bool"},
      {"extra top-level key", R"("format":)", R"("formats":1,"format":)", Code::UNKNOWN_FIELD,
       R"(Header diagnostic: unknown field "formats")"},
      {"missing format", R"("format":"vasktensors/1")", R"("formax":"vasktensors/1")",
       Code::MISSING_FIELD, R"(Header diagnostic: missing "format")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string t = text;
    auto at = t.find(c.from);
    // Without this check, a change in the written form could leave the text unaltered and the case
    // would no longer test its fault.
    ASSERT_NE(at, std::string::npos) << c.from;
    t.replace(at, c.from.size(), c.to);
    expect_refusal(Header::from_diagnostic_value(parse_json(t)), c.code, c.message);
  }
}

TEST(HeaderDiagnostic, StructurallyBrokenFormsReadButDoNotEncode) {
  Header h = small_header();
  std::string text = canon::write(*h.diagnostic_value());
  // The pattern is 11 characters long. The new row puts "z.json" in front of "config.json", which
  // is out of order, though each row is well formed by itself.
  text.replace(text.find(R"("configs":[)"), 11, R"("configs":[["z.json","{}"],)");
  auto back = Header::from_diagnostic_value(parse_json(text));
  // Reading checks the shape of the rows and cells, not the structural rules. Those are applied
  // when the header is encoded or written out again.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  expect_refusal(back->canonical_bytes(), Code::SORT_ORDER, "configs must be sorted and unique");
  expect_refusal(back->diagnostic_value(), Code::SORT_ORDER, "configs must be sorted and unique");
}

// ---------------------------------------------------------------------------
// Tensor schema

TEST(TensorSchema, DocumentIgnoresOrderAndEncodings) {
  Header h = small_header();
  canon::Value doc = h.tensor_schema();
  // Components and keys are sorted, so "big/b" comes before "w" although the header lists them the
  // other way round. Parts, encodings, configs and assets do not appear.
  EXPECT_EQ(canon::write(doc),
            R"({"components":{"unet":{"big/b":{"logical_dtype":"f32","shape":[65]},)"
            R"("w":{"logical_dtype":"f32","shape":[2,2]}}},"schema":"vasktensors.tensor-schema/1"})");
  std::string digest = h.tensor_schema_digest();
  EXPECT_EQ(digest, ids::object_id(canon::write(doc)));
  // "sha256:" takes 7 characters and the hex digest 64.
  ASSERT_EQ(digest.size(), 71u);
  EXPECT_TRUE(ids::prefixed("d", digest).has_value());

  // Reordered tensors and components, other encodings and bytes: same digest.
  Header other = h;
  std::swap(other.components[0].tensors[0], other.components[0].tensors[1]);
  Component te;
  te.name = "a_text";
  te.tensors.push_back(plain_tensor("s", Dtype::F32, {}, inline_part(Dtype::F32, {}, Bytes(4))));
  // The same component goes to the end here and to the front of the other header, so the two
  // differ in component order as well as in tensor order.
  h.components.push_back(te);
  other.components.insert(other.components.begin(), te);
  // After the insertion "unet" is component 1, and after the swap "w" is its tensor 1. It is the
  // tensor with an inline body, which std::get needs.
  std::get<Body::Inline>(other.components[1].tensors[1].tensor.parts[0].part.body.v).bytes[0] = 99;
  // This spec is not in the header's encodings list, so the header is no longer valid. The schema
  // is derived without validating.
  other.components[1].tensors[1].tensor.encoding = fp8_spec().object_id();
  EXPECT_EQ(other.tensor_schema_digest(), h.tensor_schema_digest());
  // Adding a component does change the digest; the earlier value was taken before "a_text"
  // existed.
  EXPECT_NE(h.tensor_schema_digest(), digest);
  // A scalar has an empty shape.
  EXPECT_NE(canon::write(h.tensor_schema()).find(R"("a_text":{"s":{"logical_dtype":"f32","shape":[]}})"),
            std::string::npos);

  // One extent or one dtype changes it.
  Header wider = h;
  // The stored part keeps its old shape and bytes. The logical shape alone decides the schema.
  wider.components[0].tensors[0].tensor.shape = {2, 3};
  EXPECT_NE(wider.tensor_schema_digest(), h.tensor_schema_digest());
  Header half = h;
  half.components[0].tensors[0].tensor.dtype = Dtype::F16;
  EXPECT_NE(half.tensor_schema_digest(), h.tensor_schema_digest());
}

TEST(TensorSchema, GenericItemsGroupSortAndKeepRepeats) {
  const std::vector<std::uint64_t> s1 = {3}, s2 = {1, 2};
  // The rows alternate between two components and are not sorted by key. The document groups them
  // by component and sorts the keys, so "unet" comes before "vae" and "a" before "z".
  std::vector<SchemaItem> items = {
      {"vae", "z", Dtype::BF16, s1},
      {"unet", "b", Dtype::F16, s2},
      {"vae", "a", Dtype::BF16, s2},
      {"unet", "b", Dtype::F32, s1},
  };
  // The key "b" occurs twice under "unet" with different dtypes and shapes. Both entries are
  // written, f16 before f32 as in the list, so a repeat is not hidden by merging.
  EXPECT_EQ(canon::write(tensor_schema_value(items)),
            R"({"components":{"unet":{"b":{"logical_dtype":"f16","shape":[1,2]},"b":{"logical_dtype":"f32","shape":[3]}},)"
            R"("vae":{"a":{"logical_dtype":"bf16","shape":[1,2]},"z":{"logical_dtype":"bf16","shape":[3]}}},)"
            R"("schema":"vasktensors.tensor-schema/1"})");
  // No items still give a complete document with an empty components object and the schema name.
  EXPECT_EQ(canon::write(tensor_schema_value({})),
            R"({"components":{},"schema":"vasktensors.tensor-schema/1"})");
}

}  // namespace
}  // namespace morvelin_core::header
