/*
 * Exercises encoding specifications from text to id. JSON texts pass through encoding_json into a
 * canon::Value and then EncodingSpec::from_value, which gives either a spec or a Refusal. Accepted
 * texts must come back byte for byte from to_value, and refused ones must give an exact code and
 * message. The later tests start from a parsed spec, change it in memory, and compare its ids,
 * role lookups and nested CBOR bytes.
 */
#include "core/encoding/spec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/encoding/spec_cbor.hpp"

namespace morvelin_core::spec {
namespace {

using dtype::Dtype;
using err::Code;
using relation::Carrier;
using relation::Dim;
using relation::Relation;

// Turns test text into the value that from_value reads. A text that does not parse is recorded
// with EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
// The boolean returned in that case only lets the caller go on.
canon::Value encoding_json(std::string_view text) {
  auto v = canon::parse_with_depth(text, 1 << 20, 16);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : canon::Value::boolean(false);
}

// Has to be 64 lowercase hex characters, the form the vectors member requires. The id test
// overwrites its first character with '7', so a digest used here must not start with 7, or that
// change would change nothing.
const std::string kVectorsDigest = "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b";

// The two-role example: data in fp8 with the logical shape, one f32 scale
// per row.
const std::string kTwoRole =
    R"({"logical_dtypes":["bf16","f16","f32"],"logical_rank":2,"roles":{"data":{"carrier":{"dtypes":["f8_e4m3fn"],"t":"set"},"shape":{"t":"same"}},"scale":{"carrier":{"dtypes":["f32"],"t":"set"},"shape":{"dims":[{"axis":0,"t":"axis"}],"t":"dims"}}},"vectors":{"length":6081,"sha256":")" +
    kVectorsDigest + R"("}})";

// Leaves out both logical_rank and vectors, so it serves for the checks on absent members and for
// the spec that is not executable.
const std::string kPlain =
    R"({"logical_dtypes":["u8"],"roles":{"value":{"carrier":{"t":"same_as_logical"},"shape":{"t":"same"}}}})";

// `n` roles named r00, r01, ... each stored as it is.
std::string n_roles(std::size_t n, std::string_view extra_top = "") {
  std::string out = R"({"logical_dtypes":["f32"],)" + std::string(extra_top) + R"("roles":{)";
  // The comma goes before each role but the first. Two-digit numbers keep the names in byte order
  // (r09 before r10), which the round-trip test needs, since roles are written back in name order.
  for (std::size_t i = 0; i < n; ++i)
    out += fmt::format(R"({}"r{:02}":{{"carrier":{{"t":"same_as_logical"}},"shape":{{"t":"same"}}}})",
                       i ? "," : "", i);
  return out + "}}";
}

// The plain document with its role value replaced.
std::string plain_role(std::string_view role_value) {
  // The role value is pasted in as raw JSON text. Doubled braces are how fmt writes a literal
  // brace, so only the lone pair takes the argument.
  return fmt::format(R"({{"logical_dtypes":["u8"],"roles":{{"value":{}}}}})", role_value);
}

// The plain document with other top-level members.
std::string plain_with(std::string_view members) {
  // The members must end with a comma, because "roles" follows at once. An empty string leaves
  // "roles" alone, which is how the missing logical_dtypes case is made. For a text that must
  // round trip, the members also have to sort before "roles".
  return fmt::format(
      R"({{{}"roles":{{"value":{{"carrier":{{"t":"same_as_logical"}},"shape":{{"t":"same"}}}}}}}})",
      members);
}

// An empty dims list describes a stored scalar. It still counts as a dims relation, so a document
// using it must give logical_rank, even though no axis is named.
const std::string kDimsRole =
    R"({"carrier":{"t":"same_as_logical"},"shape":{"dims":[],"t":"dims"}})";
// A same relation needs no logical_rank, so this role can stand in documents that leave the rank
// out.
const std::string kSameRole = R"({"carrier":{"t":"same_as_logical"},"shape":{"t":"same"}})";

// Each text has to be in canonical form already, with sorted keys, dtypes in name order and no
// spaces, because the written result is compared with the input itself.
TEST(EncodingSpec, ReadsValidDocumentsAndWritesThemBack) {
  const std::string valid[] = {
      kTwoRole,
      kPlain,
      // A rank with nothing but same relations.
      plain_with(R"("logical_dtypes":["f16"],"logical_rank":2,)"),
      // Rank 32 is the largest.
      plain_with(R"("logical_dtypes":["f16"],"logical_rank":32,)"),
      // A scalar stored role.
      fmt::format(R"({{"logical_dtypes":["f32"],"logical_rank":1,"roles":{{"s":{}}}}})", kDimsRole),
      n_roles(16),
      // Every dtype, in name order.
      plain_with(
          R"("logical_dtypes":["bf16","bool","f16","f32","f64","f8_e4m3fn","f8_e5m2","i16","i32","i64","i8","u8"],)"),
      // Role names may use every character of the name grammar.
      fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"a-b.c/d_E9":{}}}}})", kSameRole),
  };
  // An ASSERT leaves the whole test, not just the current round, so the trace is what tells which
  // text stopped it.
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    auto spec = EncodingSpec::from_value(encoding_json(text));
    ASSERT_TRUE(spec.has_value()) << spec.error().text();
    EXPECT_EQ(canon::write(spec->to_value()), text);
    // Reads the value straight from to_value without passing through text, so the in-memory form
    // must be acceptable to from_value too. Equality and the id are then checked separately.
    auto again = EncodingSpec::from_value(spec->to_value());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *spec);
    EXPECT_EQ(again->object_id(), spec->object_id());
  }

  auto two = EncodingSpec::from_value(encoding_json(kTwoRole)).value();
  EXPECT_EQ(two.logical_dtypes, (std::vector<Dtype>{Dtype::BF16, Dtype::F16, Dtype::F32}));
  EXPECT_EQ(two.logical_rank, 2u);
  ASSERT_EQ(two.roles.size(), 2u);
  EXPECT_EQ(two.roles[0].first, "data");
  // Both carriers are explicit dtype sets. The data role has the logical shape, while the scale
  // role's single Axis{0} takes its one extent from logical axis 0, so a 16x32 tensor would have a
  // scale of shape [16].
  EXPECT_EQ(two.roles[0].second, (Role{Carrier::set({Dtype::F8E4M3FN}), Relation::same()}));
  EXPECT_EQ(two.roles[1].first, "scale");
  EXPECT_EQ(two.roles[1].second,
            (Role{Carrier::set({Dtype::F32}), Relation::dims({Dim::Axis{0}})}));
  EXPECT_EQ(two.vectors, (ids::ObjectRef{kVectorsDigest, 6081}));

  auto plain = EncodingSpec::from_value(encoding_json(kPlain)).value();
  // Members left out of the text become nullopt, not zero or an empty reference. A rank of 0
  // written in the text is refused instead.
  EXPECT_EQ(plain.logical_rank, std::nullopt);
  EXPECT_EQ(plain.vectors, std::nullopt);
}

// One refused document. The json member must itself parse, so that the refusal comes from
// from_value and not from the JSON reader. The message is the full text, compared exactly, so
// rewording a refusal means changing the rows here.
struct BadEncoding {
  std::string json;
  Code code;
  std::string message;
};

TEST(EncodingSpec, RefusesDocumentsThatBreakARule) {
  // Built only from a character the name grammar accepts, so its length of 129 is the one thing
  // wrong with it.
  const std::string k129(129, 'r');
  // Rows with more than one fault fix the order of the checks. For example, {"optional":false}
  // also lacks carrier and shape, yet the optional refusal must win. Unlike the round-trip texts,
  // these need not have sorted keys: some rows put "vectors" before "roles", or role "b" before
  // "a".
  const BadEncoding cases[] = {
      {"[]", Code::WRONG_TYPE, "EncodingSpec: expected object, got array"},
      {plain_with(""), Code::MISSING_FIELD, R"(EncodingSpec: missing "logical_dtypes")"},
      {plain_with(R"("logical_dtypes":"f32",)"), Code::WRONG_TYPE,
       "EncodingSpec.logical_dtypes: expected array, got string"},
      {plain_with(R"("logical_dtypes":[],)"), Code::MISSING_FIELD,
       "EncodingSpec.logical_dtypes is empty"},
      {plain_with(R"("logical_dtypes":["f16",{}],)"), Code::WRONG_TYPE,
       "EncodingSpec.logical_dtypes: expected string, got object"},
      {plain_with(R"("logical_dtypes":[1],)"), Code::WRONG_TYPE,
       "EncodingSpec.logical_dtypes: expected string, got int"},
      {plain_with(R"("logical_dtypes":["float32"],)"), Code::DTYPE_UNKNOWN,
       R"("float32" is outside the closed dtype enum)"},
      {plain_with(R"("logical_dtypes":["f32","bf16"],)"), Code::SORT_ORDER,
       "EncodingSpec.logical_dtypes must be sorted and unique"},
      {plain_with(R"("logical_dtypes":["f16","f16"],)"), Code::SORT_ORDER,
       "EncodingSpec.logical_dtypes must be sorted and unique"},
      // Dtypes sort by name, not by code: i8 after i64, f8 after f64.
      {plain_with(R"("logical_dtypes":["i8","i64"],)"), Code::SORT_ORDER,
       "EncodingSpec.logical_dtypes must be sorted and unique"},
      {plain_with(R"("logical_dtypes":["f8_e4m3fn","f64"],)"), Code::SORT_ORDER,
       "EncodingSpec.logical_dtypes must be sorted and unique"},
      {plain_with(R"("logical_dtypes":["f32"],"logical_rank":"2",)"), Code::WRONG_TYPE,
       "EncodingSpec.logical_rank: expected non-negative integer, got string"},
      {plain_with(R"("logical_dtypes":["f32"],"logical_rank":-1,)"), Code::WRONG_TYPE,
       "EncodingSpec.logical_rank: expected non-negative integer, got int"},
      {plain_with(R"("logical_dtypes":["f32"],"logical_rank":0,)"), Code::RANK_CAP,
       "EncodingSpec.logical_rank out of bounds"},
      {plain_with(R"("logical_dtypes":["f32"],"logical_rank":33,)"), Code::RANK_CAP,
       "EncodingSpec.logical_rank out of bounds"},
      {R"({"logical_dtypes":["f32"]})", Code::MISSING_FIELD, R"(EncodingSpec: missing "roles")"},
      {R"({"logical_dtypes":["f32"],"roles":[]})", Code::WRONG_TYPE,
       "EncodingSpec.roles: expected object, got array"},
      {R"({"logical_dtypes":["f32"],"roles":{}})", Code::COUNT_CAP,
       "EncodingSpec.roles count 0 out of bounds"},
      {n_roles(17), Code::COUNT_CAP, "EncodingSpec.roles count 17 out of bounds"},
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"da ta":{}}}}})", kSameRole),
       Code::KEY_GRAMMAR, R"(EncodingSpec.role: "da ta" leaves the ASCII name grammar)"},
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"{}":{}}}}})", k129, kSameRole),
       Code::KEY_GRAMMAR, "EncodingSpec.role: name length 129 out of bounds"},
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"":{}}}}})", kSameRole),
       Code::KEY_GRAMMAR, "EncodingSpec.role: name length 0 out of bounds"},
      {plain_role("3"), Code::WRONG_TYPE, "EncodingSpec.role: expected object, got int"},
      // "optional" is refused whatever its value, before carrier and shape.
      {plain_role(R"({"optional":false})"), Code::OPTIONAL_ROLE_FORBIDDEN,
       "role \"value\": roles are EXACT \u2014 a present/absent variation is a different spec "
       "digest"},
      {plain_role(R"({"carrier":{"t":"bogus"},"optional":true,"shape":{"t":"same"}})"),
       Code::OPTIONAL_ROLE_FORBIDDEN,
       "role \"value\": roles are EXACT \u2014 a present/absent variation is a different spec "
       "digest"},
      {plain_role(R"({"shape":{"t":"same"}})"), Code::MISSING_FIELD,
       R"(EncodingSpec.role: missing "carrier")"},
      {plain_role(R"({"carrier":{"t":"same_as_logical"}})"), Code::MISSING_FIELD,
       R"(EncodingSpec.role: missing "shape")"},
      {plain_role(R"({"carrier":{"t":"same_as_logical"},"note":1,"shape":{"t":"same"}})"),
       Code::UNKNOWN_FIELD, R"(EncodingSpec.role: unknown field "note")"},
      {plain_role(R"({"carrier":{"t":"set","dtypes":[]},"shape":{"t":"same"}})"),
       Code::MISSING_FIELD, "carrier.dtypes is empty"},
      {plain_role(R"({"carrier":{"t":"same_as_logical"},"shape":{"t":"transpose"}})"),
       Code::UNKNOWN_RELATION, R"(relation tag "transpose" is outside the closed grammar)"},
      {plain_with(R"("logical_dtypes":["u8"],"vectors":{"length":1,"sha256":"abc"},)"),
       Code::MALFORMED_DIGEST, R"(EncodingSpec.vectors: "abc" is not 64 lowercase hex)"},
      {plain_with(R"("logical_dtypes":["u8"],"vectors":{"sha256":")" + kVectorsDigest + R"("},)"),
       Code::MISSING_FIELD, R"(EncodingSpec.vectors: missing "length")"},
      {plain_with(R"("logical_dtypes":["u8"],"vectors":[],)"), Code::WRONG_TYPE,
       "EncodingSpec.vectors: expected object, got array"},
      {plain_with(R"("alias":"plain/1","logical_dtypes":["u8"],)"), Code::UNKNOWN_FIELD,
       R"(EncodingSpec: unknown field "alias")"},
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"s":{}}}}})", kDimsRole),
       Code::MISSING_FIELD,
       "EncodingSpec.logical_rank is required whenever a role uses a dims relation"},
      // An unknown key is found before the rank rules are applied.
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"s":{}}},"x":1}})", kDimsRole),
       Code::UNKNOWN_FIELD, R"(EncodingSpec: unknown field "x")"},
      {plain_with(R"("logical_dtypes":["f32"],"logical_rank":0,"z":1,)"), Code::UNKNOWN_FIELD,
       R"(EncodingSpec: unknown field "z")"},
      // A missing rank for dims is reported before a bad rank could be.
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"a":{},"b":{}}}}})", kSameRole,
                   kDimsRole),
       Code::MISSING_FIELD,
       "EncodingSpec.logical_rank is required whenever a role uses a dims relation"},
      // Roles are read in name order: the first bad one decides.
      {fmt::format(R"({{"logical_dtypes":["f32"],"roles":{{"b":{{"optional":1}},"a":{{}}}}}})"),
       Code::MISSING_FIELD, R"(EncodingSpec.role: missing "carrier")"},
  };
  for (const BadEncoding& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = EncodingSpec::from_value(encoding_json(c.json));
    // Must be fatal, because the next line reads the error, which exists only when the read was
    // refused.
    ASSERT_FALSE(r.has_value());
    // Compares code and message together as one Refusal, so the right code with the wrong wording
    // still fails.
    EXPECT_EQ(r.error(), (err::Refusal{c.code, c.message}));
  }
}

TEST(EncodingSpec, RefusesARoleNamedTwiceInABuiltValue) {
  // The JSON reader refuses duplicate keys itself; a value built in code
  // can still carry one, and must not produce an encoding with two roles of one
  // name.
  canon::Value role = encoding_json(kSameRole);
  // The dtype list is valid and both roles are well formed, which leaves the repeated name as the
  // only ground for refusal.
  canon::Value doc = canon::Value::obj({
      {"logical_dtypes", encoding_json(R"(["f32"])")},
      {"roles", canon::Value::obj({{"w", role}, {"w", role}})},
  });
  auto r = EncodingSpec::from_value(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            (err::Refusal{Code::DUPLICATE_KEY, R"(EncodingSpec.roles: role "w" appears twice)"}));
}

// The lookup returns a pointer to the Role held inside spec.roles, not to a copy, so it can be
// used only while the spec lives and its roles are not rearranged. A name that is not there gives
// nullptr.
TEST(EncodingSpec, RoleLooksUpExactNames) {
  auto spec = EncodingSpec::from_value(encoding_json(kTwoRole)).value();
  ASSERT_NE(spec.role("data"), nullptr);
  EXPECT_EQ(spec.role("data"), &spec.roles[0].second);
  ASSERT_NE(spec.role("scale"), nullptr);
  EXPECT_EQ(spec.role("scale")->shape, Relation::dims({Dim::Axis{0}}));
  // A prefix, a trailing space, the empty name and another letter case must each miss, so the
  // lookup neither trims, folds case nor matches partly.
  EXPECT_EQ(spec.role("sca"), nullptr);
  EXPECT_EQ(spec.role("data "), nullptr);
  EXPECT_EQ(spec.role(""), nullptr);
  EXPECT_EQ(spec.role("Data"), nullptr);
}

// The id depends on the encoded content alone: it survives a trip through JSON and a reordering of
// roles in memory, and it changes with each edit in the table below.
TEST(EncodingSpec, SpecIdHashesTheNestedBytesAndFollowsEveryField) {
  const EncodingSpec base = EncodingSpec::from_value(encoding_json(kTwoRole)).value();
  const std::string id = base.object_id();
  auto bytes = cbor::encode_encoding(base);
  ASSERT_TRUE(bytes.has_value());
  // Computes the id a second time from the CBOR bytes, which ties object_id to the output of
  // encode_encoding. A change to that encoder therefore changes the ids of existing specs.
  EXPECT_EQ(id, ids::object_id(*bytes));
  // The prefix "sha256:" takes 7 characters and the hex digest 64, 71 in all.
  EXPECT_EQ(id.size(), 7u + 64u);
  EXPECT_EQ(id.substr(0, 7), "sha256:");
  const auto ref = base.object_ref();
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  // The reference names the same bytes as the id, but holds the bare digest without the "sha256:"
  // prefix, along with the length.
  EXPECT_EQ(*ref, ids::ObjectRef::of(*bytes));
  EXPECT_EQ("sha256:" + ref->sha256, id);
  // An encoding built in code that no encoder can write is refused, where
  // asking for its id would stop the process.
  EncodingSpec unwritable = base;
  // The text "not hex" can never come out of from_value, which demands 64 lowercase hex
  // characters, so it has to be set directly on the struct.
  unwritable.vectors = ids::ObjectRef{"not hex", 1};
  EXPECT_FALSE(unwritable.object_ref().has_value());

  // Written to canonical JSON and read back, the id stays.
  auto reread = EncodingSpec::from_value(encoding_json(canon::write(base.to_value()))).value();
  EXPECT_EQ(reread.object_id(), id);

  // Roles out of order in memory are written in name order.
  EncodingSpec swapped = base;
  // Both writers have to sort by name for themselves. If either kept the order in memory, two
  // specs with the same roles could get different ids.
  std::swap(swapped.roles[0], swapped.roles[1]);
  EXPECT_EQ(canon::write(swapped.to_value()), canon::write(base.to_value()));
  EXPECT_EQ(cbor::encode_encoding(swapped).value(), *bytes);

  // Each entry makes one edit that must leave a valid spec. Setting the first dtype to Bool keeps
  // the list sorted, since "bool" comes before "f16", and '7' keeps the digest hex. Div{0, 1}
  // divides axis 0 by 1 and so gives the same extent as Axis{0}, yet it is written differently and
  // must have its own id.
  const std::vector<std::pair<const char*, std::function<void(EncodingSpec&)>>> changes = {
      {"dtype dropped", [](EncodingSpec& s) { s.logical_dtypes.pop_back(); }},
      {"dtype changed", [](EncodingSpec& s) { s.logical_dtypes[0] = Dtype::Bool; }},
      {"rank", [](EncodingSpec& s) { s.logical_rank = 3; }},
      {"rank dropped with dims gone",
       [](EncodingSpec& s) {
         // The rank cannot be dropped alone: the scale role's dims relation requires it, so the
         // relation is changed to same in the same edit.
         s.logical_rank.reset();
         s.roles[1].second.shape = Relation::same();
       }},
      {"role renamed", [](EncodingSpec& s) { s.roles[1].first = "scales"; }},
      {"role dropped", [](EncodingSpec& s) { s.roles.pop_back(); }},
      {"carrier", [](EncodingSpec& s) { s.roles[0].second.carrier = Carrier::same_as_logical(); }},
      {"carrier dtype",
       [](EncodingSpec& s) { s.roles[0].second.carrier = Carrier::set({Dtype::F8E5M2}); }},
      {"relation",
       [](EncodingSpec& s) { s.roles[1].second.shape = Relation::dims({Dim::Axis{1}}); }},
      {"dim variant",
       [](EncodingSpec& s) { s.roles[1].second.shape = Relation::dims({Dim::Div{0, 1}}); }},
      {"vectors digest", [](EncodingSpec& s) { s.vectors->sha256[0] = '7'; }},
      {"vectors length", [](EncodingSpec& s) { s.vectors->length += 1; }},
      {"vectors dropped", [](EncodingSpec& s) { s.vectors.reset(); }},
  };
  // Starting the set with the base id means each new id must differ from the base and from the ids
  // of the earlier edits.
  std::set<std::string> ids{id};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Works on a fresh copy, so edits do not add up from one entry to the next.
    EncodingSpec s = base;
    change(s);
    // Confirms the edited spec is still valid before its id is taken, since object_id stops the
    // process on a spec that cannot be encoded.
    ASSERT_TRUE(EncodingSpec::from_value(s.to_value()).has_value());
    EXPECT_TRUE(ids.insert(s.object_id()).second) << "id repeated";
  }
}

// A spec becomes executable by carrying a vectors reference, which require_executable returns. No
// fixture is supplied here, so the call succeeds on the reference alone.
TEST(EncodingSpec, OnlyASpecWithVectorsIsExecutable) {
  const EncodingSpec vectored = EncodingSpec::from_value(encoding_json(kTwoRole)).value();
  auto ref = vectored.require_executable();
  ASSERT_TRUE(ref.has_value()) << ref.error().text();
  EXPECT_EQ(*ref, (ids::ObjectRef{kVectorsDigest, 6081}));

  const EncodingSpec plain = EncodingSpec::from_value(encoding_json(kPlain)).value();
  auto refused = plain.require_executable();
  ASSERT_FALSE(refused.has_value());
  // The detail contains the spec's own id, so the expected text is put together at run time
  // instead of being a fixed string.
  EXPECT_EQ(refused.error().code, Code::VECTORS_REQUIRED);
  EXPECT_EQ(refused.error().detail,
            "spec " + plain.object_id() + " is vectorless: store/inspect only, never executable qualification");
}

TEST(EncodingSpec, DecodeNestedReadsWhatEncodingWrote) {
  const EncodingSpec spec = EncodingSpec::from_value(encoding_json(kTwoRole)).value();
  auto bytes = cbor::encode_encoding(spec).value();
  auto back = EncodingSpec::decode_nested(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, spec);
  // One extra byte after a complete encoding must be refused. If it were ignored, different byte
  // strings, with different hashes, would decode to the same spec.
  bytes.push_back(0);
  auto trailing = EncodingSpec::decode_nested(bytes);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().code, Code::NONCANONICAL_ENCODING);
}

}  // namespace
}  // namespace morvelin_core::spec
