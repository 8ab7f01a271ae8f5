/*
 * Checks the binary CBOR form of an encoding specification, from exact bytes to exact refusals.
 * Specifications built with make() or samples() go through encode_encoding and come back through
 * decode_encoding, while malformed input is written as hex and turned into bytes by hx. The _into
 * and _from variants work on a caller's sink or decoder, so an encoding can sit inside a larger
 * document and report errors under the caller's path. Accepted input must be the very bytes the
 * encoder would write, because the object id is taken over those bytes.
 */
#include "core/encoding/spec_cbor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hex.hpp"

namespace morvelin_core::cbor {
// Named apart from the format tests, whose fixtures share these names.
namespace encoding_cases {
namespace {

using dtype::Dtype;
using err::Code;
using relation::Carrier;
using relation::Dim;
using relation::Relation;
using spec::EncodingSpec;
using spec::Role;
using Bytes = std::vector<std::uint8_t>;
using mvtest::hx;
using mvtest::to_hex;

// 64 hex digits, which is 32 bytes counting up from 00.
const std::string kDigest = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The same digest as a CBOR byte string: 58 announces a one-byte length and 20 is that length, 32.
// The digits must stay equal to kDigest, because the expected bytes are compared with a
// specification built from it.
const std::string kDigestItem = "5820 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Fills the specification in its field order. Leaving out vectors gives none, which is encoded as
// an empty array.
EncodingSpec make(std::vector<Dtype> dtypes, std::optional<std::uint64_t> rank,
                  std::vector<std::pair<std::string, Role>> roles,
                  std::optional<ids::ObjectRef> vectors = std::nullopt) {
  return EncodingSpec{std::move(dtypes), rank, std::move(roles), std::move(vectors)};
}

// Encodings of every shape the registry uses, and some it does not.
std::vector<EncodingSpec> samples() {
  // Listed by name, as validation requires: bf16, f16, f32.
  const std::vector<Dtype> floats = {Dtype::BF16, Dtype::F16, Dtype::F32};
  const Carrier fp8 = Carrier::set({Dtype::F8E4M3FN});
  const Carrier f32 = Carrier::set({Dtype::F32});
  const Relation scalar = Relation::dims({});
  // Other tests pick entries by index, so the order matters. Entry 0 has one role and no vectors;
  // entry 1 has two roles, three dtypes, a rank and vectors. Each entry with a dims relation also
  // sets a rank, without which it would be refused. The last one uses 70000 and 2^40 so that
  // longer CBOR integer heads take part in the round trip.
  return {
      make({Dtype::U8}, std::nullopt, {{"value", {Carrier::same_as_logical(), Relation::same()}}}),
      make(floats, 2,
           {{"data", {fp8, Relation::same()}}, {"scale", {f32, Relation::dims({Dim::Axis{0}})}}},
           ids::ObjectRef{kDigest, 6081}),
      make(floats, 2,
           {{"data", {fp8, Relation::same()}},
            {"input_scale", {f32, scalar}},
            {"weight_scale", {f32, scalar}}}),
      make(floats, 2,
           {{"data", {fp8, Relation::same()}},
            {"scale", {Carrier::set({Dtype::U8}),
                       Relation::dims({Dim::Axis{0}, Dim::CeilDiv{1, 32}})}}},
           ids::ObjectRef{kDigest, 3183}),
      make(floats, 2,
           {{"proj_down", {Carrier::set({Dtype::BF16}), Relation::dims({Dim::Lit{32}, Dim::Axis{1}})}},
            {"wscale", {fp8, Relation::dims({Dim::Div{0, 128}, Dim::Div{1, 64}, Dim::Lit{1},
                                             Dim::Lit{8}, Dim::Lit{4}, Dim::Lit{4}, Dim::Lit{4}})}}}),
      make({Dtype::BF16, Dtype::F16}, 3,
           {{"w", {Carrier::set({Dtype::I8, Dtype::U8}),
                   Relation::dims({Dim::CeilBlock{2, 70000, 3}, Dim::ElementsDiv{1ULL << 40}})}}},
           ids::ObjectRef{kDigest, (1ULL << 53) - 1}),
  };
}

TEST(EncodingCbor, MinimalSpecificationHasTheDocumentedBytes) {
  // In the expected bytes, 84 opens an array of four fields, and 81 0a is a list holding dtype
  // code 10, u8. The 80 after it is an absent rank, written as an empty array. Then comes one role
  // of three items: 65 heads the five-byte text "value", and 81 00 stands once for the carrier and
  // once for the shape. The last 80 means no vectors.
  EncodingSpec plain =
      make({Dtype::U8}, std::nullopt, {{"value", {Carrier::same_as_logical(), Relation::same()}}});
  auto bytes = encode_encoding(plain);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  // [ [u8], [], [["value", [0], [0]]], [] ]
  EXPECT_EQ(to_hex(*bytes), to_hex(hx("84 81 0a 80 81 83 65 76616c7565 81 00 81 00 80")));
  // The id of a specification equals the id of its encoded bytes, so the byte layout is part of
  // its identity and cannot change without affecting ids.
  EXPECT_EQ(plain.object_id(), ids::object_id(*bytes));
}

TEST(EncodingCbor, EveryFieldSitsAtItsPositionWithItsCode) {
  // Uses each dim kind once and both kinds of carrier, so a wrong code or exchanged operands shows
  // up at a definite place in the bytes.
  EncodingSpec spec = make(
      {Dtype::BF16, Dtype::F16, Dtype::F32}, 2,
      {{"a", {Carrier::set({Dtype::BF16, Dtype::F32}),
              Relation::dims({Dim::Axis{0}, Dim::Div{1, 2}, Dim::CeilDiv{1, 32},
                              Dim::CeilBlock{0, 16, 2}, Dim::ElementsDiv{4}, Dim::Lit{300}})}},
       {"b", {Carrier::same_as_logical(), Relation::dims({})}}},
      ids::ObjectRef{kDigest, 6081});
  // Integers up to 23 sit in the head byte itself; 32 needs 18 20, 300 needs 19 012c, and 6081
  // needs 19 17c1. The dtype codes run 03 02 01 because the list is ordered by name, not by code.
  const std::string expected =
      "84"
      "83 03 02 01"  // bf16, f16, f32 by code
      "81 02"        // rank 2
      "82"           // two roles
      "83 61 61"     // "a"
      "82 01 82 03 01"  // set of bf16, f32
      "82 01 86"        // six dims
      "82 00 00"        // axis 0
      "83 01 01 02"     // div 1 by 2
      "83 02 01 1820"   // ceil_div 1 by 32
      "84 03 00 10 02"  // ceil_block 0, 16, 2
      "82 04 04"        // elements_div 4
      "82 05 19012c"    // lit 300
      "83 61 62 81 00 82 01 80"  // "b": same_as_logical, no dims
      "81 82" + kDigestItem + "1917c1";  // vectors [digest, 6081]
  auto bytes = encode_encoding(spec);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  // Sending the expected text through hx and back removes its spacing, so both sides are plain hex
  // and a mismatch is readable in the failure output.
  EXPECT_EQ(to_hex(*bytes), to_hex(hx(expected)));
  auto back = decode_encoding(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, spec);
}

TEST(EncodingCbor, RoundTripsByteForByte) {
  for (const EncodingSpec& spec : samples()) {
    SCOPED_TRACE(canon::write(spec.to_value()));
    auto bytes = encode_encoding(spec);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    auto back = decode_encoding(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, spec);
    // Encoding the decoded value again must give the first bytes, which shows that decoding lost
    // nothing the encoder depends on.
    EXPECT_EQ(encode_encoding(*back).value(), *bytes);
    EXPECT_EQ(back->object_id(), ids::object_id(*bytes));

    // Embedded in a larger document, the same bytes read the same way.
    Bounded sink;
    // The encoder and encode_encoding_into append to the same sink, so the order of calls is the
    // order of bytes: the head of a two-item array, the encoding, then the number 7.
    Encoder e(sink);
    ASSERT_TRUE(e.array(2).has_value());
    ASSERT_TRUE(encode_encoding_into(sink, spec).has_value());
    ASSERT_TRUE(e.uint(7).has_value());
    Decoder d(sink.bytes());
    ASSERT_EQ(d.array().value(), 2u);
    auto inner = decode_encoding_from(d, "header.encodings[0]");
    ASSERT_TRUE(inner.has_value()) << inner.error().text();
    EXPECT_EQ(*inner, spec);
    // Reading 7 here proves that the nested decode stopped exactly at the end of its own item. One
    // byte too many or too few would break this read.
    EXPECT_EQ(d.u64().value(), 7u);
  }
}

TEST(EncodingCbor, TheLargestLegalSpecificationFitsItsCap) {
  // Dtypes are collected by code and then sorted by name, because a specification or carrier in
  // code order would be refused.
  std::vector<Dtype> all;
  for (std::uint8_t c = 0; c < Dtype::kCount; ++c) all.push_back(*Dtype::from_code(c));
  std::sort(all.begin(), all.end(), [](Dtype a, Dtype b) { return a.name() < b.name(); });
  // Each operand near 2^62 takes nine bytes, so one dim is 1 + 1 + 27 = 29 bytes, and 16 roles of
  // 32 dims come to 14848 bytes for the dims alone. The axis lies far beyond rank 32, yet it
  // encodes, since an axis is compared with a real shape only in eval.
  std::vector<Dim> dims(32, Dim(Dim::CeilBlock{1ULL << 62, 1ULL << 62, (1ULL << 62) + 1}));
  std::vector<std::pair<std::string, Role>> roles;
  // Two digits and 126 letters make 128 bytes, the longest name allowed. The zero padding keeps
  // names unique and in sorted order; without it, "10" would sort before "2". Sixteen roles is
  // also the upper limit.
  for (int i = 0; i < 16; ++i)
    roles.push_back({fmt::format("{:02}{}", i, std::string(126, 'r')),
                     Role{Carrier::set(all), Relation::dims(dims)}});
  EncodingSpec big = make(all, 32, roles, ids::ObjectRef{kDigest, (1ULL << 53) - 1});
  auto bytes = encode_encoding(big);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  EXPECT_LT(bytes->size(), kEncodingCap);
  auto back = decode_encoding(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, big);
}

TEST(EncodingCbor, WritesTheValidatedForm) {
  EncodingSpec spec = samples()[1];
  EncodingSpec swapped = spec;
  // Role order carries no meaning for the encoder: roles given in the wrong order are written
  // sorted, with the same bytes as before. Dtype order is treated differently, as the next case
  // shows.
  std::swap(swapped.roles[0], swapped.roles[1]);
  EXPECT_EQ(encode_encoding(swapped).value(), encode_encoding(spec).value());

  EncodingSpec unsorted = spec;
  // Gives f32, f16, bf16, which is refused rather than sorted.
  std::swap(unsorted.logical_dtypes[0], unsorted.logical_dtypes[2]);
  auto r = encode_encoding(unsorted);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::SORT_ORDER,
                                     "EncodingSpec.logical_dtypes must be sorted and unique"}));

  EncodingSpec no_rank = spec;
  // The "scale" role uses a dims relation, so the rank cannot be left out.
  no_rank.logical_rank.reset();
  EXPECT_EQ(encode_encoding(no_rank).error().code, Code::MISSING_FIELD);

  // The unvalidated writer labels its own failures.
  EncodingSpec bad_name = samples()[0];
  // The byte ff never occurs in UTF-8. encode_encoding_into does not validate first, so the bad
  // name reaches the text writer, whose error is then labelled with the field it came from.
  bad_name.roles[0].first = "\xff";
  Bounded sink;
  auto w = encode_encoding_into(sink, bad_name);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), (err::Refusal{Code::MALFORMED_CBOR,
                                     "encoding.role.name: text is not valid UTF-8 at its byte 0"}));
  EncodingSpec bad_ref = samples()[1];
  // Neither hex digits nor the right length, so the digest cannot be turned into 32 bytes.
  bad_ref.vectors->sha256 = "zz";
  // A fresh sink keeps this case independent of whatever the failed write above left in the first
  // one.
  Bounded sink2;
  auto w2 = encode_encoding_into(sink2, bad_ref);
  ASSERT_FALSE(w2.has_value());
  EXPECT_EQ(w2.error().code, Code::MALFORMED_DIGEST);
}

// One hex input with the exact refusal it must give. The strings are owned because many rows are
// put together at run time.
struct BadCborEncoding {
  const char* what;
  std::string hex;
  Code code;
  std::string message;
};

// One role named "value" with the given carrier and shape items.
std::string one_role(std::string_view rank, std::string_view carrier, std::string_view shape) {
  // Everything except the three arguments is valid and fixed: dtype u8, one role, no vectors. A
  // refusal is therefore due to the argument a row varies. Each argument is a complete CBOR item
  // with its array head, so a missing rank is passed as 80 and rank 1 as 81 01.
  return fmt::format("84 81 0a {} 81 83 65 76616c7565 {} {} 80", rank, carrier, shape);
}

TEST(EncodingCbor, RefusesWithTheFieldPath) {
  // Shared by input that decodes to a valid specification but is not spelled the one permitted
  // way: roles out of order, an integer or array head longer than needed, or a byte left over at
  // the end.
  const std::string kNoncanonical = "encoding bytes are not the exact nested deterministic CBOR value";
  // Equal in bytes to kLogical below, an array holding just tag 0. Whether it means the same
  // relation or the same_as_logical carrier depends on its position in the role.
  const std::string kSame = "81 00";
  const std::string kLogical = "81 00";
  const std::string kRank1 = "81 01";
  // Tag and item count are judged together, so tag 0 with two items is as unknown as an undefined
  // tag. Counts are checked before items are read: the row with 33 dims announces them with 98 21
  // and supplies none. The long name has length 81 hex, 129, followed by 258 hex digits for its
  // 129 bytes. Layout errors carry the field path, while broken value rules such as a zero divisor
  // keep the shorter message of the JSON reader.
  const BadCborEncoding cases[] = {
      {"empty input", "", Code::MALFORMED_CBOR, "encoding: end of input at byte 0"},
      {"not four fields", "83 81 0a 80 80", Code::WRONG_TYPE, "encoding: array arity 3, expected 4"},
      {"indefinite", "9f", Code::NONCANONICAL_ENCODING, "encoding: indefinite arrays are forbidden"},
      {"no dtypes", "84 80 80 80 80", Code::COUNT_CAP,
       "encoding.logical_dtypes: count 0 outside 1..=32"},
      {"dtype code 12", "84 81 0c 80 80 80", Code::DTYPE_UNKNOWN, "dtype code 12 is outside 0..12"},
      {"rank with two values", "84 81 0a 82 02 02 80 80", Code::COUNT_CAP,
       "encoding.logical_rank: count 2 outside 0..=1"},
      {"rank not an integer", "84 81 0a 81 40 80 80", Code::MALFORMED_CBOR,
       "encoding.logical_rank.value: expected unsigned integer, found bytes at byte 4"},
      {"no roles", "84 81 0a 80 80 80", Code::COUNT_CAP, "encoding.roles: count 0 outside 1..=16"},
      {"role of two", "84 81 0a 80 81 82 61 61 81 00 80", Code::WRONG_TYPE,
       "encoding.roles[0]: array arity 2, expected 3"},
      {"role name too long", "84 81 0a 80 81 83 7881" + std::string(258, '6') + " 81 00 81 00 80",
       Code::NON_ASCII_FIELD, "encoding.roles[0].name: expected 1..=128 printable-ASCII bytes"},
      {"carrier [1]", one_role("80", "81 01", kSame), Code::UNKNOWN_RELATION,
       "encoding.roles[0].carrier: carrier tag/arity (1,1) is unknown"},
      {"carrier [0, dtypes]", one_role("80", "82 00 81 01", kSame), Code::UNKNOWN_RELATION,
       "encoding.roles[0].carrier: carrier tag/arity (0,2) is unknown"},
      {"carrier tag 2", one_role("80", "81 02", kSame), Code::UNKNOWN_RELATION,
       "encoding.roles[0].carrier: carrier tag/arity (2,1) is unknown"},
      {"carrier empty", one_role("80", "80", kSame), Code::COUNT_CAP,
       "encoding.roles[0].carrier: count 0 outside 1..=2"},
      {"carrier of three", one_role("80", "83 01 81 01 00", kSame), Code::COUNT_CAP,
       "encoding.roles[0].carrier: count 3 outside 1..=2"},
      {"carrier set empty", one_role("80", "82 01 80", kSame), Code::COUNT_CAP,
       "encoding.roles[0].carrier.dtypes: count 0 outside 1..=32"},
      {"carrier dtypes unsorted", one_role("80", "82 01 82 01 03", kSame), Code::SORT_ORDER,
       "carrier.dtypes must be sorted and unique"},
      {"relation [1]", one_role("80", kLogical, "81 01"), Code::UNKNOWN_RELATION,
       "encoding.roles[0].shape: relation tag/arity (1,1) is unknown"},
      {"relation [0, dims]", one_role("80", kLogical, "82 00 80"), Code::UNKNOWN_RELATION,
       "encoding.roles[0].shape: relation tag/arity (0,2) is unknown"},
      {"relation tag 7", one_role("80", kLogical, "82 07 80"), Code::UNKNOWN_RELATION,
       "encoding.roles[0].shape: relation tag/arity (7,2) is unknown"},
      {"dim [1, 0]", one_role(kRank1, kLogical, "82 01 81 82 01 00"), Code::UNKNOWN_RELATION,
       "encoding.roles[0].shape.dims[0]: dimension tag/arity (1,2) is unknown"},
      {"dim code 6", one_role(kRank1, kLogical, "82 01 81 82 06 01"), Code::UNKNOWN_RELATION,
       "encoding.roles[0].shape.dims[0]: dimension tag/arity (6,2) is unknown"},
      {"dim of five", one_role(kRank1, kLogical, "82 01 81 85 03 00 01 01 01"), Code::COUNT_CAP,
       "encoding.roles[0].shape.dims[0]: count 5 outside 1..=4"},
      {"dim empty", one_role(kRank1, kLogical, "82 01 82 82 00 00 80"), Code::COUNT_CAP,
       "encoding.roles[0].shape.dims[1]: count 0 outside 1..=4"},
      {"33 dims", one_role(kRank1, kLogical, "82 01 9821"), Code::COUNT_CAP,
       "encoding.roles[0].shape.dims: count 33 outside 0..=32"},
      {"div by zero", one_role(kRank1, kLogical, "82 01 81 83 01 00 00"), Code::UNKNOWN_RELATION,
       "divisor must be positive"},
      {"dims without rank", one_role("80", kLogical, "82 01 80"), Code::MISSING_FIELD,
       "EncodingSpec.logical_rank is required whenever a role uses a dims relation"},
      {"rank 33", one_role("81 1821", kLogical, kSame), Code::RANK_CAP,
       "EncodingSpec.logical_rank out of bounds"},
      // An operand the canonical value model cannot hold is refused there.
      {"lit of 2^64-1", one_role(kRank1, kLogical, "82 01 81 82 05 1bffffffffffffffff"),
       Code::WRONG_TYPE, "relation.dim.value: expected non-negative integer, got int"},
      {"duplicate role", "84 81 0a 80 82 83 61 61 81 00 81 00 83 61 61 81 00 81 00 80",
       Code::DUPLICATE_KEY, R"(EncodingSpec.roles: role "a" appears twice)"},
      {"role name with a space", "84 81 0a 80 81 83 62 6120 81 00 81 00 80", Code::KEY_GRAMMAR,
       R"(EncodingSpec.role: "a " leaves the ASCII name grammar)"},
      {"short vectors digest",
       "84 81 0a 80 81 83 61 61 81 00 81 00 81 82 581f 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e 01",
       Code::MALFORMED_DIGEST, "encoding.vectors.value: digest is 31 bytes, expected 32"},
      {"roles out of order", "84 81 0a 80 82 83 61 62 81 00 81 00 83 61 61 81 00 81 00 80",
       Code::NONCANONICAL_ENCODING, kNoncanonical},
      {"long head for the rank", one_role("81 1802", kLogical, kSame), Code::NONCANONICAL_ENCODING,
       kNoncanonical},
      {"long head for an array", "84 98 01 0a 80 81 83 61 61 81 00 81 00 80",
       Code::NONCANONICAL_ENCODING, kNoncanonical},
      {"trailing byte", one_role("80", kLogical, kSame) + "00", Code::NONCANONICAL_ENCODING,
       kNoncanonical},
  };
  for (const BadCborEncoding& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_encoding(hx(c.hex));
    ASSERT_FALSE(r.has_value());
    // Code and full text must both match, so the path in each message is tested as well.
    EXPECT_EQ(r.error(), (err::Refusal{c.code, c.message}));
  }
}

TEST(EncodingCbor, EmptyDimsAreAScalarRole) {
  // The shape is tag 1 with an empty list. It is a scalar for any logical shape and must not turn
  // into same. A rank is still given, because a dims relation needs one even when it names no
  // axis.
  auto r = decode_encoding(hx(one_role("81 01", "81 00", "82 01 80")));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->roles[0].second.shape, Relation::dims({}));
}

TEST(EncodingCbor, LabelsFollowTheCallersPath) {
  // A two-item array whose first item is 0 and whose second is an encoding with a bad dim: tag 1
  // needs three items and has two.
  Bytes in = hx("82 00" + one_role("81 01", "81 00", "82 01 81 82 01 00"));
  Decoder d(in);
  // The decoder has to be moved past the outer head and the first item, so that it stands at the
  // start of the nested encoding when it is handed over.
  ASSERT_EQ(d.array().value(), 2u);
  ASSERT_EQ(d.u64().value(), 0u);
  // The caller's path replaces the plain "encoding" prefix, so the message locates the fault
  // within the outer document.
  auto r = decode_encoding_from(d, "header.encodings[3]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            (err::Refusal{Code::UNKNOWN_RELATION,
                          "header.encodings[3].roles[0].shape.dims[0]: dimension tag/arity (1,2) "
                          "is unknown"}));

  // Tag 3 takes an axis, a block and a multiplier, so its array needs four items; with three the
  // pair (3,3) is unknown.
  Bytes dim = hx("83 03 05 06");
  Decoder dd(dim);
  auto bad = decode_dim(dd, "d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().detail, "d: dimension tag/arity (3,3) is unknown");
  // The complete form of the same dim: axis 5, block 32 written as 18 20, multiplier 2.
  Bytes ok = hx("84 03 05 1820 02");
  Decoder od(ok);
  EXPECT_EQ(decode_dim(od, "d").value(), Dim(Dim::CeilBlock{5, 32, 2}));
}

TEST(EncodingCbor, SizeCapIsCheckedBeforeDecoding) {
  // A valid encoding padded past the cap is refused for its size, not
  // for the padding.
  Bytes in = hx(one_role("80", "81 00", "81 00"));
  // Adds zero bytes until the input is one byte over the cap. The encoding at the front stays
  // valid, so both the size rule and the trailing-byte rule are broken, and the refusal shows
  // which is tested first.
  in.resize(kEncodingCap + 1, 0);
  auto r = decode_encoding(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::SIZE_CAP, "nested encoding exceeds its cap"}));
  // Drops one byte, so the input is exactly at the cap. That length is allowed, and the remaining
  // padding is now refused as noncanonical.
  in.resize(kEncodingCap);
  EXPECT_EQ(decode_encoding(in).error().code, Code::NONCANONICAL_ENCODING);
}

}  // namespace
}  // namespace encoding_cases
}  // namespace morvelin_core::cbor
