/*
 * Checks the conformance corpus that build_corpus produces: case order, names and expected
 * results, exact bytes, and what the morvelin_core readers make of each document. One build is
 * shared by the tests through corpus(), and named() picks a case from it by group and name. Order
 * matters, because table rows are matched to cases by index and the one-byte mutants follow them.
 * The byte-surgery test rebuilds expected documents from the plain-fp8 header, while the last two
 * tests cover the closure and the builder helpers.
 */
#include "qor/conformance/corpus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/conformance/corpus.hpp"
#include "core/encoding/registry.hpp"
#include "core/format/ids.hpp"

namespace qor::conform {
namespace {

struct Row {
  const char* group;
  const char* name;
  // Selects the reader in run_doc, so the same bytes can end differently: unaliased-spec-stores
  // passes as header, while unaliased-spec-serving is refused as header-serving.
  const char* kind;
  const char* code;  // empty for an accepted document
};

// Positions 1 to 66, in building order.
const Row kRows[] = {
    {"header", "plain-fp8", "header", ""},
    {"header", "nvfp4-base", "header", ""},
    {"header", "plain-fp8-noconfig", "header", ""},
    {"header", "plain-fp8-reordered", "header", ""},
    {"encoding", "plain", "encoding", ""},
    {"encoding", "mxfp8", "encoding", ""},
    {"encoding", "svdq-microscale", "encoding", ""},
    {"encoding_vectors", "plain", "vectors", ""},
    {"manifest", "checkpoint", "manifest", ""},
    {"manifest", "checkpoint-extra-file", "manifest", ""},
    {"ingest", "profile-normal", "profile", ""},
    {"ingest", "subject", "subject", ""},
    {"ingest", "stamp", "stamp", ""},
    {"ingest", "receipt", "receipt", ""},
    {"machine", "capability-admitted", "machine_capability", ""},
    {"machine", "capability-unqualified", "machine_capability", ""},
    {"canonical", "old-json-header", "header", "MALFORMED_CBOR"},
    {"canonical", "nonpreferred-root-length", "header", "NONCANONICAL_ENCODING"},
    {"canonical", "indefinite-root", "header", "NONCANONICAL_ENCODING"},
    {"canonical", "forbidden-map", "header", "MALFORMED_CBOR"},
    {"canonical", "forbidden-tag", "header", "MALFORMED_CBOR"},
    {"canonical", "forbidden-float", "header", "MALFORMED_CBOR"},
    {"canonical", "forbidden-null", "header", "MALFORMED_CBOR"},
    {"canonical", "truncated", "header", "MALFORMED_CBOR"},
    {"canonical", "trailing-bytes", "header", "TRAILING_BYTES"},
    {"header-red", "unknown-field", "header", "WRONG_TYPE"},
    {"header-red", "unknown-major", "header", "UNKNOWN_FORMAT"},
    {"header-red", "anchor-equation", "header", "BYTE_LENGTH_MISMATCH"},
    {"header-red", "dtype-outside-enum", "header", "DTYPE_UNKNOWN"},
    {"header-red", "role-missing", "header", "ROLE_SET_MISMATCH"},
    {"header-red", "role-extra", "header", "ROLE_SET_MISMATCH"},
    {"header-red", "relation-shape", "header", "SHAPE_MISMATCH"},
    {"header-red", "zero-element", "header", "ZERO_ELEMENT"},
    {"header-red", "inline-threshold-under", "header", "INLINE_THRESHOLD"},
    {"header-red", "inline-threshold-over", "header", "INLINE_THRESHOLD"},
    {"header-red", "empty-segments", "header", "COUNT_CAP"},
    {"header-red", "uncited-encoding", "header", "UNCITED_ENCODING"},
    {"header-red", "encoding-not-listed", "header", "ENCODING_MISMATCH"},
    {"header-red", "empty-components", "header", "EMPTY_COMPONENTS"},
    {"header-red", "digest-31-bytes", "header", "MALFORMED_DIGEST"},
    {"header-red", "digest-33-bytes", "header", "MALFORMED_DIGEST"},
    {"header-red", "configs-unsorted", "header", "SORT_ORDER"},
    {"header-red", "config-not-canonical", "header", "NONCANONICAL_ENCODING"},
    {"header-red", "config-duplicate-key", "header", "DUPLICATE_KEY"},
    {"header-red", "config-trailing-bytes", "header", "TRAILING_BYTES"},
    {"header-red", "config-nonfinite", "header", "MALFORMED_JSON"},
    {"header-red", "encodings-unsorted", "header", "SORT_ORDER"},
    {"header-red", "key-empty", "header", "NON_ASCII_FIELD"},
    {"header-red", "key-non-ascii", "header", "NON_ASCII_FIELD"},
    {"header-red", "segment-zero-length", "header", "ZERO_ELEMENT"},
    {"header-red", "total-bytes-cap", "header", "TOTAL_BYTES_CAP"},
    {"header-red", "unaliased-spec-stores", "header", ""},
    {"header-red", "unaliased-spec-serving", "header-serving", "UNKNOWN_TO_LOCAL_CAPABILITY"},
    {"header-red", "division-remainder", "header", "DIVISION_REMAINDER"},
    {"header-red", "element-count-cap", "header", "COUNT_CAP"},
    {"header-red", "arith-overflow", "header", "ARITH_OVERFLOW"},
    {"header-red", "logical-dtype-carrier", "header", "DTYPE_MISMATCH"},
    {"manifest", "entry-kind-future", "manifest", ""},
    {"manifest-red", "entries-empty", "manifest", "MISSING_FIELD"},
    {"manifest-red", "path-dotdot", "manifest", "PATH_ILLEGAL"},
    {"manifest-red", "vasktensors-twice", "manifest", "ATTACHMENT_CARDINALITY"},
    {"ingest", "ingest-session", "session", ""},
    {"ingest-red", "session-grammar", "session", "KEY_GRAMMAR"},
    {"ingest-red", "pickle-normal-profile", "profile", "PICKLE_REFUSED"},
    {"ingest-red", "unregistered-encoding", "profile", "UNREGISTERED_ENCODING"},
    {"ingest-red", "two-evidence-arms", "receipt", "EVIDENCE_ARM_AMBIGUOUS"},
};

// Builds on first use and keeps the object for the whole run, so references and pointers into it
// stay valid across tests.
const Corpus& corpus() {
  static const Corpus* built = [] {
    auto c = build_corpus();
    EXPECT_TRUE(c) << c.error().text();
    return new Corpus(c ? std::move(*c) : Corpus{});
  }();
  return *built;
}

// Finds the first case with this group and name. Both are needed: plain occurs under encoding and
// under encoding_vectors. A miss is recorded as a test failure.
const Case& named(std::string_view group, std::string_view name) {
  const auto& cs = corpus().cases;
  const auto it = std::find_if(cs.begin(), cs.end(), [&](const Case& c) { return c.group == group && c.name == name; });
  if (it == cs.end()) ADD_FAILURE() << group << "/" << name << " not built";
  return it == cs.end() ? cs.front() : *it;
}

Bytes base_bytes() { return named("header", "plain-fp8").doc; }

TEST(Corpus, TablesGivePositionsNamesKindsAndCodes) {
  const auto& cs = corpus().cases;
  // The 66 table rows plus 19 mutants. The check is fatal because the loops below index cs without
  // bounds checks.
  ASSERT_EQ(cs.size(), 85u);
  std::vector<const Case*> accepted;
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& r = kRows[i];
    const Case& c = cs[i];
    SCOPED_TRACE(testing::Message() << "#" << i + 1 << " " << r.group << "/" << r.name);
    EXPECT_EQ(c.group, r.group);
    EXPECT_EQ(c.name, r.name);
    EXPECT_EQ(c.kind, r.kind);
    // Dereferencing code reads its first character, which is the terminating zero for an empty
    // string, so an empty code means acceptance.
    EXPECT_EQ(c.expect, *r.code ? "refuse" : "ok");
    EXPECT_EQ(c.code, *r.code ? std::optional<std::string>(r.code) : std::nullopt);
    if (!*r.code) accepted.push_back(&c);
  }
  // One mutant per accepted document, in corpus order, flipping the low bit
  // of the byte a third of the way in.
  ASSERT_EQ(accepted.size(), 19u);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const Case& src = *accepted[i];
    // Mutants start right behind the 66 rows: the first comes from header/plain-fp8 and is named
    // header-plain-fp8.
    const Case& m = cs[66 + i];
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.group, "onebyte");
    EXPECT_EQ(m.name, src.group + "-" + src.name);
    EXPECT_EQ(m.kind, src.kind);
    EXPECT_EQ(m.expect, "mutant");
    EXPECT_EQ(m.code, std::nullopt);
    const std::size_t at = src.doc.size() / 3;
    // The note must carry the source's object id, because the reader test searches it for the id a
    // mutant gets.
    EXPECT_EQ(m.note, "one byte flipped at offset " + std::to_string(at) + " of " +
                          morvelin_core::ids::object_id(src.doc));
    ASSERT_EQ(m.doc.size(), src.doc.size());
    // XOR leaves 1 where just the low bit differs and 0 where the bytes are equal, so this covers
    // both the flip and the untouched rest.
    for (std::size_t b = 0; b < m.doc.size(); ++b) EXPECT_EQ(m.doc[b] ^ src.doc[b], b == at ? 1 : 0) << b;
  }
}

TEST(Corpus, TwoBuildsAreByteEqual) {
  const auto again = build_corpus();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cases, corpus().cases);
  EXPECT_EQ(again->closure, corpus().closure);
}

TEST(Corpus, EveryDocumentGetsItsExpectationFromTheReaders) {
  const auto platform = morvelin_core::registry::platform_digests();
  for (const Case& c : corpus().cases) {
    SCOPED_TRACE(c.group + "/" + c.name);
    const auto got = morvelin_core::corpus::run_doc(c.kind, c.doc, nullptr, platform);
    if (c.expect == "ok") {
      EXPECT_TRUE(got) << got.error().text();
    } else if (c.expect == "refuse") {
      ASSERT_FALSE(got);
      EXPECT_EQ(morvelin_core::err::as_str(got.error().code), *c.code) << got.error().text();
    } else {
      // A mutant may be refused or accepted, but if accepted, its id must not occur in the note,
      // which holds the source's object id.
      EXPECT_TRUE(!got || c.note.find(got->id) == std::string::npos);
    }
  }
}

TEST(Corpus, HeaderIdentitiesMoveAsTheCrossChecksRelyOn) {
  const auto platform = morvelin_core::registry::platform_digests();
  auto run = [&](std::string_view name) {
    auto got = morvelin_core::corpus::run_doc("header", named("header", name).doc, nullptr, platform);
    EXPECT_TRUE(got);
    return got.value_or(morvelin_core::corpus::DocOutcome{});
  };
  const auto a = run("plain-fp8"), b = run("plain-fp8-noconfig"), c = run("plain-fp8-reordered");
  // b and c must each get another id than a, while all three share one tensor_schema: what sets
  // these headers apart counts for the document id but not for the schema.
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.id, c.id);
  EXPECT_EQ(a.tensor_schema, b.tensor_schema);
  EXPECT_EQ(a.tensor_schema, c.tensor_schema);
  // Cases 52 and 53 present the same bytes under two kinds.
  EXPECT_EQ(named("header-red", "unaliased-spec-stores").doc, named("header-red", "unaliased-spec-serving").doc);
}

// Gives the offset of the first match. Without a match it records a failure and returns the size
// of doc, an offset that the checked at() calls below reject.
std::size_t find(const Bytes& doc, std::string_view text) {
  const auto at = std::search(doc.begin(), doc.end(), text.begin(), text.end());
  EXPECT_NE(at, doc.end()) << text;
  return static_cast<std::size_t>(at - doc.begin());
}

// Each byte-surgery case against the base header bytes: exactly the field
// its row names changed, and nothing else.
TEST(Corpus, ByteSurgeryChangesTheNamedField) {
  const Bytes base = base_bytes();
  ASSERT_EQ(base.at(0), 0x85);  // the root: an array of five items

  // The logical dtype byte of the first tensor is bf16's code; the encoding
  // index of the second is plain/1's place in the sorted encoding list.
  const std::size_t dtype_at = find(base, "blocks.0.attn.to_q.weight") + 25;
  // The first name has 25 characters, so + 25 lands on the byte right behind it. This one has 20,
  // so + 24 skips four more bytes before the index.
  const std::size_t index_at = find(base, "blocks.0.norm.weight") + 24;
  // CBOR writes an integer from 0 to 23 as a single byte with that value, so dtype codes and
  // indexes this small can be compared and swapped as plain bytes.
  EXPECT_EQ(base.at(dtype_at), 3);
  // The header is built again as a structure, so the expected index and digest come from its
  // fields and not from the bytes under test.
  const auto [h, closure] = header_a(config_bytes());
  const std::string plain = seed_spec("plain/1").object_id();
  const auto plain_at = std::find_if(h.encodings.begin(), h.encodings.end(),
                                     [&](const auto& s) { return s.object_id() == plain; }) - h.encodings.begin();
  EXPECT_EQ(base.at(index_at), plain_at);
  // The first 0x58 0x20 heads the asset's logical digest.
  const std::size_t digest_at = find(base, std::string_view("\x58\x20", 2));
  const std::string asset_hex = h.assets.at(0).asset.logical_digest;
  std::string seen;
  // 0x58 0x20 is the CBOR head of a byte string of 32 bytes, so the digest itself starts two bytes
  // further on.
  for (std::size_t i = 0; i < 32; ++i) seen += fmt::format("{:02x}", base.at(digest_at + 2 + i));
  EXPECT_EQ(seen, asset_hex);
  // The text has 13 characters, so + 12 is the digit at its end.
  const std::size_t major_at = find(base, "vasktensors/1") + 12;

  // One splice of the base bytes. An empty removed makes it an insertion, an empty put a deletion.
  struct Edit {
    const char* group;
    const char* name;
    std::size_t at;                     // where the base bytes change
    std::vector<std::uint8_t> removed;  // the base bytes replaced there
    std::vector<std::uint8_t> put;      // what replaces them
  };
  // The root edits work on the CBOR head: 0x98 0x05 spells the length 5 in an extra byte, 0x9F
  // opens an array of indefinite length, 0xA5 claims a map and 0x86 a sixth item. The digest edits
  // change the stated length to 31 or 33 and leave the 32 bytes in place.
  const Edit edits[] = {
      {"canonical", "nonpreferred-root-length", 0, {0x85}, {0x98, 0x05}},
      {"canonical", "indefinite-root", 0, {0x85}, {0x9F}},
      {"canonical", "forbidden-map", 0, {0x85}, {0xA5}},
      {"canonical", "forbidden-tag", 0, {}, {0xC0}},
      {"canonical", "truncated", base.size() - 1, {base.back()}, {}},
      {"canonical", "trailing-bytes", base.size(), {}, {0x80}},
      {"header-red", "unknown-field", 0, {0x85}, {0x86}},
      {"header-red", "unknown-major", major_at, {'1'}, {'2'}},
      {"header-red", "dtype-outside-enum", dtype_at, {3}, {0x0C}},
      {"header-red", "encoding-not-listed", index_at, {static_cast<std::uint8_t>(plain_at)}, {0x02}},
      {"header-red", "digest-31-bytes", digest_at + 1, {0x20}, {0x1F}},
      {"header-red", "digest-33-bytes", digest_at + 1, {0x20}, {0x21}},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    Bytes want(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(e.at));
    // Confirms that the bytes to be replaced really stand at this offset, so a layout change fails
    // here and not in the comparison at the end.
    ASSERT_EQ(Bytes(base.begin() + static_cast<std::ptrdiff_t>(e.at),
                    base.begin() + static_cast<std::ptrdiff_t>(e.at + e.removed.size())),
              e.removed);
    want.insert(want.end(), e.put.begin(), e.put.end());
    // Resumes behind the removed bytes. For trailing-bytes the offset is the size of base, so the
    // prefix is all of it and this range is empty.
    want.insert(want.end(), base.begin() + static_cast<std::ptrdiff_t>(e.at + e.removed.size()), base.end());
    EXPECT_EQ(named(e.group, e.name).doc, want);
  }
}

TEST(Corpus, ClosureListsSeedsThenProbeThenUnaliasedPlain) {
  const auto& closure = corpus().closure;
  const auto seeds = morvelin_core::registry::seeds();
  ASSERT_EQ(closure.size(), seeds.size() + 2);
  for (std::size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(closure[i], seeds[i].spec) << i;
  EXPECT_EQ(closure[seeds.size()], probe_spec());
  auto unaliased = seed_spec("plain/1");
  unaliased.vectors.reset();
  EXPECT_EQ(closure.back(), unaliased);
}

TEST(Corpus, BuildersKeepTheirContracts) {
  const auto p = part_of(morvelin_core::dtype::Dtype::F32, {});
  ASSERT_NE(p.body.if_inline(), nullptr);
  // Each byte is 0x1F above the one before, starting from 0x07; 256 such steps add a multiple of
  // 256, which fits the repeat checked at offset 256.
  EXPECT_EQ(p.body.if_inline()->bytes, (Bytes{0x07, 0x26, 0x45, 0x64}));
  EXPECT_EQ(pattern(0), Bytes{});
  EXPECT_EQ(pattern(258).at(256), 0x07);  // the pattern repeats every 256 bytes

  const morvelin_core::spec::EncodingSpec ab[] = {seed_spec("plain/1"), seed_spec("fp8-rowwise/1")};
  const morvelin_core::spec::EncodingSpec ba[] = {ab[1], ab[0]};
  // The result must not depend on the order of the input, here the same two specs both ways round.
  EXPECT_EQ(encodings_of(ab), encodings_of(ba));

  const Bytes twice = {1, 2, 1, 2};
  const std::uint8_t one[] = {1}, wide[] = {9, 9};
  // Just the first match is replaced, and the replacement may be longer: the 1 at offset 0 becomes
  // 9 9, the later 1 stays.
  EXPECT_EQ(binary_sub(twice, one, wide), (Bytes{9, 9, 2, 1, 2}));

  const std::string text = R"({"a":"x","b":"x"})";
  EXPECT_EQ(sub(Bytes(text.begin(), text.end()), "\"x\"", "\"yy\""),
            Bytes(std::string_view(R"({"a":"yy","b":"x"})").begin(), std::string_view(R"({"a":"yy","b":"x"})").end()));

  // Case 66's second arm: the anchor plus 218 characters and a comma.
  const Case& two = named("ingest-red", "two-evidence-arms");
  const Case& one_arm = named("ingest", "receipt");
  // Checks the growth alone, 218 + 1 = 219 bytes; that the document is refused is checked where
  // the readers run over the whole corpus.
  EXPECT_EQ(two.doc.size(), one_arm.doc.size() + 219);
}

}  // namespace
}  // namespace qor::conform
