/*
 * Checks content identifiers and the documents that are addressed by them. It starts with digests,
 * prefixed ids and names as plain strings, then takes the digest and length pair through its
 * canonical JSON form and back. The last part defines a small document type and runs one shared
 * set of checks over both interface bases, where stored bytes must parse, write back identically
 * and hash to the same id. Refusals are compared by code and full detail, so the order of the
 * checks is pinned as well.
 */
#include "core/format/ids.hpp"

#include <gtest/gtest.h>

#include "core/format/canon.hpp"

namespace morvelin_core::ids {
namespace {

// Serves both as the digest expected for empty content and as a well-formed sample of 64 lowercase
// hex digits; the malformed samples below are cut or extended from it.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Ids, ObjectRefOfBytes) {
  auto r = ObjectRef::of(std::string_view(""));
  EXPECT_EQ(r.sha256, kEmpty);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(r.id(), "sha256:" + kEmpty);
  EXPECT_EQ(object_id(std::string_view("")), "sha256:" + kEmpty);
  // Same digest, but length 2 instead of 1: equality has to look at the length too.
  EXPECT_NE(ObjectRef::of(std::string_view("a")), (ObjectRef{ObjectRef::of(std::string_view("a")).sha256, 2}));
}

TEST(Ids, Hex64AndPrefixed) {
  std::string d63 = kEmpty.substr(1);
  struct Case { std::string text; bool ok; };
  // Lengths 63 and 65 fall on either side of the only accepted one, and the "E" row has the right
  // length but an uppercase digit.
  for (const auto& c : std::vector<Case>{{kEmpty, true}, {d63, false}, {kEmpty + "0", false},
                                         {"E" + d63, false}, {"", false}}) {
    auto r = hex64("ctx", c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().code, err::Code::MALFORMED_DIGEST);
      EXPECT_EQ(r.error().detail, "ctx: " + err::quote(c.text) + " is not 64 lowercase hex");
    }
  }
  // On success the whole text comes back, prefix included. Once the prefix has matched, a bad
  // remainder is reported without it, as the 63-digit case shows.
  EXPECT_EQ(prefixed("p", "sha256:" + kEmpty).value(), "sha256:" + kEmpty);
  EXPECT_EQ(prefixed("p", "SHA256:" + kEmpty).error().detail,
            "p: \"SHA256:" + kEmpty + "\" lacks the lowercase `sha256:` prefix");
  EXPECT_EQ(prefixed("p", "sha256" + kEmpty).error().code, err::Code::MALFORMED_DIGEST);
  EXPECT_EQ(prefixed("p", "sha256:" + d63).error().detail, "p: \"" + d63 + "\" is not 64 lowercase hex");
}

TEST(Ids, AsciiName) {
  EXPECT_TRUE(ascii_name("n", "Ab-09./_z", 128));
  // The limit is inclusive: 128 characters pass and 129 do not. Empty and overlong names get the
  // length message, while a space or colon gets the grammar one.
  EXPECT_TRUE(ascii_name("n", std::string(128, 'a'), 128));
  EXPECT_EQ(ascii_name("n", "", 128).error().detail, "n: name length 0 out of bounds");
  EXPECT_EQ(ascii_name("n", std::string(129, 'a'), 128).error().detail, "n: name length 129 out of bounds");
  EXPECT_EQ(ascii_name("n", "a b", 128).error().detail, "n: \"a b\" leaves the ASCII name grammar");
  EXPECT_EQ(ascii_name("n", "a:b", 128).error().code, err::Code::KEY_GRAMMAR);
}


// ------------------------------------------------------------ canonical form

canon::Value json(std::string_view text) {
  // This parser accepts keys out of canonical order, which the refusal table below needs. EXPECT
  // is used because gtest's ASSERT macros only work in functions returning void.
  auto v = canon::parse_with_depth(text, 1 << 20, 8);
  EXPECT_TRUE(v.has_value()) << text;
  return std::move(*v);
}

TEST(IdsRef, CanonicalValue) {
  auto r = ObjectRef::of(std::string_view(""));
  const std::string bytes = "{\"length\":0,\"sha256\":\"" + kEmpty + "\"}";
  EXPECT_EQ(canon::write(r.to_value()), bytes);
  EXPECT_EQ(ObjectRef::from_value("M.blob", json(bytes)).value(), r);
  // The length is 2^53 - 1 and must survive writing, canonical parsing and the typed read without
  // losing a digit.
  ObjectRef big{kEmpty, 9007199254740991u};
  EXPECT_EQ(ObjectRef::from_value("x", *canon::parse_canonical(canon::write(big.to_value()), 200)).value(),
            big);
}

TEST(IdsRef, FromValueRefusalsInOrder) {
  const std::string d = "\"" + kEmpty + "\"";
  struct Case {
    std::string in;
    err::Code code;
    std::string detail;
  };
  // The rows follow the reading order: object type, then length, then sha256, and unknown fields
  // last. So {"length":"1"} is refused for its type although sha256 is missing too, and "ABC" is
  // reported ahead of the extra "x". In the last row "a" is named although "x" stands first in the
  // text.
  const std::vector<Case> cases = {
      {"[]", err::Code::WRONG_TYPE, "M.blob: expected object, got array"},
      {"{}", err::Code::MISSING_FIELD, "M.blob: missing \"length\""},
      {"{\"sha256\":" + d + "}", err::Code::MISSING_FIELD, "M.blob: missing \"length\""},
      {"{\"length\":\"1\"}", err::Code::WRONG_TYPE,
       "M.blob.length: expected non-negative integer, got string"},
      {"{\"length\":-1,\"sha256\":" + d + "}", err::Code::WRONG_TYPE,
       "M.blob.length: expected non-negative integer, got int"},
      {"{\"length\":1}", err::Code::MISSING_FIELD, "M.blob: missing \"sha256\""},
      {"{\"length\":1,\"sha256\":[]}", err::Code::WRONG_TYPE,
       "M.blob.sha256: expected string, got array"},
      {"{\"length\":1,\"sha256\":\"ABC\",\"x\":1}", err::Code::MALFORMED_DIGEST,
       "M.blob: \"ABC\" is not 64 lowercase hex"},
      {"{\"length\":1,\"sha256\":" + d + ",\"x\":1,\"a\":2}", err::Code::UNKNOWN_FIELD,
       "M.blob: unknown field \"a\""},
  };
  for (const auto& c : cases) {
    auto r = ObjectRef::from_value("M.blob", json(c.in));
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code, c.code) << c.in;
    EXPECT_EQ(r.error().detail, c.detail) << c.in;
  }
}

// ------------------------------------------------------------ document interfaces

// A small document with one default its writer always spells out: a stored
// form that leaves the default out reads fine as a value but would not be
// written back the same, which the interface refuses.
template <template <class> class Base>
struct Note : Base<Note<Base>> {
  static constexpr std::size_t kByteCap = 128;
  std::string text;
  std::string tag = "none";

  static err::Result<Note> from_value(const canon::Value& v) {
    Note n;
    // MV_TRY hands a refusal straight back to the caller, so the order of these steps decides
    // which fault is reported.
    canon::Fields f = MV_TRY(canon::Fields::open("Note", v));
    n.text = std::string(MV_TRY(f.req_str("text")));
    // Without the key, tag keeps its default "none".
    if (const canon::Value* t = f.opt("tag")) n.tag = std::string(MV_TRY(canon::as_str("Note", "tag", *t)));
    if (n.text.empty()) return err::refuse(err::Code::MISSING_FIELD, "Note.text: empty");
    // Leftover keys are refused last, after the faults in known fields.
    MV_TRY(f.done());
    return n;
  }
  canon::Value to_value() const {
    // Both keys are written whatever was read, so {"text":"hello"} would come back as
    // {"tag":"none","text":"hello"}.
    return canon::Value::obj({{"tag", canon::Value::str(tag)}, {"text", canon::Value::str(text)}});
  }
};

static_assert(Document<Note<Doc>>);
static_assert(Document<Note<Plain>>);
// ObjectRef also has from_value and to_value, yet must not count as a document.
static_assert(!Document<ObjectRef>);

template <template <class> class Base>
void check_interface(std::string_view reemit_message) {
  using N = Note<Base>;
  const std::string stored = "{\"tag\":\"t\",\"text\":\"hello\"}";
  auto n = N::parse(stored);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->text, "hello");
  EXPECT_EQ(n->tag, "t");
  // Bytes, id and reference must all describe exactly the stored text.
  EXPECT_EQ(n->canonical_bytes(), stored);
  EXPECT_EQ(n->object_id(), object_id(stored));
  EXPECT_EQ(n->object_ref(), ObjectRef::of(stored));

  struct Case {
    std::string in;
    err::Code code;
    std::string detail;
  };
  // The size cap comes before JSON parsing: 129 spaces are no JSON at all, yet give SIZE_CAP. The
  // cut-off row has 8 bytes, so offset 8 is the end of input, and its syntax fault is reported
  // instead of the tag not being a string.
  const std::vector<Case> cases = {
      // Not canonical at the value level: refused before the typed read.
      {stored + "\n", err::Code::NONCANONICAL_ENCODING,
       "stored bytes are not the canonical encoding of their own content"},
      {"{\"text\":\"hello\",\"tag\":\"t\"}", err::Code::NONCANONICAL_ENCODING,
       "stored bytes are not the canonical encoding of their own content"},
      {std::string(129, ' '), err::Code::SIZE_CAP, "129 bytes exceeds cap 128"},
      {"{\"tag\":\"t\",\"text\":\"\"}", err::Code::MISSING_FIELD, "Note.text: empty"},
      {"{\"tag\":\"t\",\"text\":\"a\",\"x\":1}", err::Code::UNKNOWN_FIELD, "Note: unknown field \"x\""},
      {"{\"tag\":1", err::Code::MALFORMED_JSON, "expected , or } at offset 8"},
      // Canonical as a value, but the typed form writes the default back.
      {"{\"text\":\"hello\"}", err::Code::NONCANONICAL_ENCODING, std::string(reemit_message)},
  };
  for (const auto& c : cases) {
    auto r = N::parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code, c.code) << c.in;
    EXPECT_EQ(r.error().detail, c.detail) << c.in;
  }
  // Exactly the cap parses.
  const std::string at_cap = "{\"tag\":\"" + std::string(128 - 25, 't') + "\",\"text\":\"hello\"}";
  // The fixed part, {"tag":"","text":"hello"}, takes 25 bytes, so 103 letters fill the document to
  // 128. Changing the sample text means changing the 25.
  ASSERT_EQ(at_cap.size(), 128u);
  EXPECT_TRUE(N::parse(at_cap).has_value());
}

// Only the message for a spelled-out default differs between the two bases, hence the argument.
TEST(IdsDoc, StoredDocumentInterface) { check_interface<Doc>("re-emitted bytes differ from stored bytes"); }
TEST(IdsDoc, PlainInterface) { check_interface<Plain>("plain value is not canonical"); }

}  // namespace
}  // namespace morvelin_core::ids
