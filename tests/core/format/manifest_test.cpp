/*
 * Checks how a manifest, an ordered list of paths with blob references, is sealed, written, read
 * back and refused. Small helpers build an entry both as a typed value and as stored JSON text, so
 * tests can hold one against the other. Values go in through Draft::seal or Manifest::from_files
 * and text through Manifest::parse; accepted manifests are then compared by their canonical bytes
 * or by a second read. Many rows of the refusal tables break two rules at once, which fixes the
 * rule that is reported first. The last tests sit exactly on the entry and byte caps.
 */
#include "core/format/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::manifest {
namespace {

using err::Code;
using ids::ObjectRef;

// The digest is one character repeated 64 times, so it has the right length for any input but is
// well formed only for lowercase hex. ref('A', 1) is therefore a digest of the right size and the
// wrong case, which the sealing table relies on.
ObjectRef ref(char hex, std::uint64_t length) { return ObjectRef{std::string(64, hex), length}; }

// A length of 0 is valid here, since empty files are allowed; the same length in header() is
// refused when sealed.
Entry file(char hex, std::uint64_t length) { return Entry::File{ref(hex, length)}; }
Entry header(char hex, std::uint64_t length) { return Entry::VaskTensors{ref(hex, length)}; }

// The stored text of an object reference and of an entry without kept fields.
std::string blob_text(char hex, std::uint64_t length) {
  // The keys stand in sorted order without spaces, because the tests compare this text byte for
  // byte with the writer's output. Swapping length and sha256 would turn accepted documents into
  // noncanonical ones.
  return "{\"length\":" + std::to_string(length) + ",\"sha256\":\"" + std::string(64, hex) + "\"}";
}
// Kind and path go in without JSON escaping, so they must not hold quotes, backslashes or control
// bytes. The default blob of one byte is valid for both a file and a header, which leaves kind and
// path as the parts under test.
std::string entry_text(std::string_view kind, std::string_view path, char hex = 'a', std::uint64_t length = 1) {
  return "{\"blob\":" + blob_text(hex, length) + ",\"kind\":\"" + std::string(kind) + "\",\"path\":\"" +
         std::string(path) + "\"}";
}
// Joins ready-made entry texts without looking at them, so a row can pass a broken entry and still
// have a well-formed document around it. The order given is the order written.
std::string manifest_doc(const std::vector<std::string>& entries) {
  std::string s = "{\"entries\":[";
  // The comma goes before each entry except the first, as a trailing comma would make the text
  // invalid JSON and hide the refusal being tested.
  for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

struct ManifestRefusal {
  // Only labels the trace of a failed row; it takes no part in the comparison.
  std::string name;
  Code code;
  std::string detail;
};

// Shared by sealing and reading, since both give the same result type. Code and detail are handed
// on together, so rewording a refusal needs the tables changed as well.
void expect_refused(const err::Result<Manifest>& r, const ManifestRefusal& want) {
  SCOPED_TRACE(want.name);
  mvtest::expect_refusal(r, want.code, want.detail);
}

// ------------------------------------------------------------------ paths

TEST(ManifestPath, GrammarFirstFailureWins) {
  struct Case {
    std::string path;
    std::string detail;  // empty: accepted
  };
  // Length is judged first, so "" is reported as length 0 and not as an empty component. Then the
  // whole path is searched for empty components, and after that the components are judged left to
  // right. "." and ".." are matched exactly: ".b" and "..c" pass, while "..." falls under the
  // trailing dot rule. A space at the start of a component shares the detail of one at its end.
  // The details quote the path with escapes, so a backslash in it appears doubled.
  const std::vector<Case> cases = {
      {"a", ""},
      {"a/b", ""},
      {"Dir With Spaces/x-y_z.v2+(1)", ""},
      {"\xc3\xa9t\xc3\xa9/b", ""},  // other bytes are the caller's business
      {"a/.b/..c/b.c", ""},
      {std::string(4096, 'p'), ""},
      {"", "path length 0 out of bounds"},
      {std::string(4097, 'p'), "path length 4097 out of bounds"},
      {"a//b", "\"a//b\": empty path component"},
      {"/a", "\"/a\": empty path component"},
      {"a/", "\"a/\": empty path component"},
      {"/", "\"/\": empty path component"},
      {"a:b//", "\"a:b//\": empty path component"},  // the whole path before its components
      {"a/./b", "\"a/./b\": dot component"},
      {"../a", "\"../a\": dot component"},
      {".", "\".\": dot component"},
      {"a. /b", "\"a. /b\": trailing dot or space"},
      {"a/b.", "\"a/b.\": trailing dot or space"},
      {"a/ b", "\"a/ b\": trailing dot or space"},
      {"a/...", "\"a/...\": trailing dot or space"},
      {"a:b", "\"a:b\": reserved character"},
      {"a:b/./c", "\"a:b/./c\": reserved character"},  // components left to right
      {"./a:b", "\"./a:b\": dot component"},
      {"x/a\"b", "\"x/a\\\"b\": reserved character"},
      {"x/a\\b", "\"x/a\\\\b\": reserved character"},
      {"*", "\"*\": reserved character"},
      {"a<", "\"a<\": reserved character"},
      {"a>", "\"a>\": reserved character"},
      {"a?", "\"a?\": reserved character"},
      {"a|b", "\"a|b\": reserved character"},
  };
  for (const Case& c : cases) {
    auto r = check_path(c.path);
    // An empty detail marks acceptance, so a row that expects a refusal must spell out its detail.
    if (c.detail.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
      continue;
    }
    // Stops the test here, because the next lines read the error, which exists only on a refusal.
    ASSERT_FALSE(r.has_value()) << c.path;
    // One code covers the whole grammar, so the detail is the only thing that tells the rules
    // apart.
    EXPECT_EQ(r.error().code, Code::PATH_ILLEGAL) << c.path;
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

// ------------------------------------------------------------------ sealing

TEST(ManifestSeal, RefusalsInOrder) {
  struct Case {
    ManifestRefusal want;
    Entries entries;
  };
  // The first length above the range the format can carry: 2^53, or 9007199254740992. The row
  // holding kMaxInt itself is in the accepting test below, so both sides of the limit are pinned.
  const std::string max_len = std::to_string(canon::kMaxInt + 1);
  // Entries are judged in list order, each in full before the next. In the upper-case digest row
  // "b" has the bad digest and "a" is out of order, and the digest wins because "b" comes first.
  // Within one entry grammar precedes order, as "a:" after "b" shows. The count of headers comes
  // after the zero-length check. Order is by bytes: '-' is 0x2d and '/' is 0x2f, so "a-b" must
  // stand before "a/b", and a path stands before any longer path it begins. Duplicates need no
  // rule of their own, because equal paths do not strictly follow.
  const std::vector<Case> cases = {
      {{"none", Code::MISSING_FIELD, "a manifest lists at least one entry"}, {}},
      {{"zero header", Code::LENGTH_MISMATCH, "\"m.vt\": zero-length blob"}, {{"m.vt", header('a', 0)}}},
      {{"prefix after", Code::PATH_ORDER, "\"a\" does not strictly follow \"a/b\""},
       {{"a/b", file('a', 1)}, {"a", file('a', 1)}}},
      {{"equal", Code::PATH_ORDER, "\"a\" does not strictly follow \"a\""}, {{"a", file('a', 1)}, {"a", file('b', 1)}}},
      {{"bytewise", Code::PATH_ORDER, "\"a-b\" does not strictly follow \"a/b\""},
       {{"a/b", file('a', 1)}, {"a-b", file('a', 1)}}},
      {{"grammar before order", Code::PATH_ILLEGAL, "\"a:\": reserved character"},
       {{"b", file('a', 1)}, {"a:", file('a', 1)}}},
      {{"upper-case digest", Code::MALFORMED_DIGEST,
        "Manifest.entry.blob: \"" + std::string(64, 'A') + "\" is not 64 lowercase hex"},
       {{"b", file('A', 1)}, {"a", file('a', 1)}}},
      {{"short digest", Code::MALFORMED_DIGEST, "Manifest.entry.blob: \"ab\" is not 64 lowercase hex"},
       {{"a", Entry::File{ObjectRef{"ab", 1}}}}},
      {{"zero header before cardinality", Code::LENGTH_MISMATCH, "\"b\": zero-length blob"},
       {{"a", header('a', 1)}, {"b", header('b', 0)}}},
      {{"two headers", Code::ATTACHMENT_CARDINALITY, "a manifest may contain at most one vasktensors entry"},
       {{"a", header('a', 1)}, {"b", file('b', 0)}, {"c", header('c', 1)}}},
      // A manifest that sealed with these could never be read back.
      {{"control byte", Code::NON_ASCII_FIELD,
        "\"a\\tb\": byte 0x09 at offset 1 is not printable ASCII, which a manifest path cannot carry; "
        "rename the file"},
       {{"a\tb", file('a', 1)}}},
      {{"utf-8", Code::NON_ASCII_FIELD,
        "\"d/\xc3\xa9\": byte 0xc3 at offset 2 is not printable ASCII, which a manifest path cannot carry; "
        "rename the file"},
       {{"d/\xc3\xa9", file('a', 1)}}},
      {{"length", Code::NUMBER_RANGE,
        "\"a\": blob length " + max_len + " is above 2^53-1, which a manifest cannot carry"},
       {{"a", file('a', canon::kMaxInt + 1)}}},
      {{"newer kind", Code::KEY_GRAMMAR, "Manifest.entry.kind: \"a b\" leaves the ASCII name grammar"},
       {{"a", Entry::Newer{"a b", ref('a', 1)}}}},
  };
  for (const Case& c : cases) expect_refused(Draft{c.entries}.seal(), c.want);
}

// The paths are in byte order: "A" (0x41) comes before "a" (0x61), and the two count as different
// paths. The rows also show that a zero length is refused for a header alone, as a file and an
// entry of a newer kind both seal with it.
TEST(ManifestSeal, AcceptsEmptyFilesPrefixesAndLargestLength) {
  Entries entries = {{"A", file('0', 0)},
                     {"a", file('a', 0)},
                     {"a-b", file('b', 1)},
                     {"a/b", file('c', static_cast<std::uint64_t>(canon::kMaxInt))},
                     {"model.vasktensors", header('d', 1)},
                     {"z", Entry::Newer{"lora-delta/2", ref('e', 0)}}};
  auto m = Draft{entries}.seal();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // Sealing must leave the entries as given, neither sorted nor normalised.
  EXPECT_EQ(m->entries(), entries);
  EXPECT_TRUE(m->extra().empty());
  // Without kept fields this list is empty, not a list of six empty items. Code that indexes it by
  // entry has to check for that first.
  EXPECT_TRUE(m->extra_by_entry().empty());
  // The header is found by its kind, not by its position; here it is the fifth of six entries.
  EXPECT_EQ(m->header(), ref('d', 1));
  // Whatever seals must also be readable, so the limits of the sealer and the reader have to move
  // together.
  auto back = Manifest::parse(m->canonical_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *m);
}

// from_files makes a file entry from each pair but does not sort. The caller must bring the pairs
// in byte order, and the second half shows that "b" before "a" is refused, not repaired.
TEST(ManifestSeal, FromFilesKeepsTheGivenOrder) {
  auto m = Manifest::from_files({{"a", ref('a', 0)}, {"b/c", ref('b', 7)}});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->canonical_bytes(), manifest_doc({entry_text("file", "a", 'a', 0), entry_text("file", "b/c", 'b', 7)}));
  // With no header entry the result is an absent value, not an empty reference.
  EXPECT_EQ(m->header(), std::nullopt);
  expect_refused(Manifest::from_files({{"b", ref('a', 0)}, {"a", ref('a', 0)}}),
                 {"unsorted", Code::PATH_ORDER, "\"a\" does not strictly follow \"b\""});
}

// ------------------------------------------------------------------ reading

TEST(ManifestParse, RefusalsInOrder) {
  // A well-formed blob for the rows whose fault lies later in the entry. The blob is read first,
  // so a bad one would hide the fault in kind or path.
  const std::string b = blob_text('a', 1);
  // One character over the longest name allowed for a kind, as the expected detail for length 129
  // shows.
  const std::string k129(129, 'k');
  // An entry is read in a fixed order: blob, then the type of kind, then path, and the grammar of
  // kind last. So "Bad Kind" without a path is reported as a missing path, and a numeric path
  // without a kind as a missing kind. Inside the blob the length is read before the digest, so -1
  // beside "ab" gives the length refusal. An unknown field is refused inside a blob, whereas in
  // the entry or at the top level it is kept.
  const std::vector<std::pair<std::string, ManifestRefusal>> cases = {
      {"[]", {"array", Code::WRONG_TYPE, "Manifest: expected object, got array"}},
      {"{}", {"empty", Code::MISSING_FIELD, "Manifest: missing \"entries\""}},
      {"{\"entries\":{}}", {"object", Code::WRONG_TYPE, "Manifest.entries: expected array, got object"}},
      {"{\"entries\":true}", {"bool", Code::WRONG_TYPE, "Manifest.entries: expected array, got bool"}},
      {"{\"entries\":1}", {"int", Code::WRONG_TYPE, "Manifest.entries: expected array, got int"}},
      {"{\"entries\":\"a\"}", {"string", Code::WRONG_TYPE, "Manifest.entries: expected array, got string"}},
      {"{\"entries\":[]}", {"no entries", Code::MISSING_FIELD, "a manifest lists at least one entry"}},
      {"{\"entries\":[1]}", {"entry kind", Code::WRONG_TYPE, "Manifest.entry: expected object, got int"}},
      {manifest_doc({"{\"kind\":1}"}), {"no blob", Code::MISSING_FIELD, "Manifest.entry: missing \"blob\""}},
      {manifest_doc({"{\"blob\":{\"length\":1,\"sha256\":\"" + std::string(64, 'a') + "\",\"x\":1},\"kind\":\"file\","
            "\"path\":\"a\"}"}),
       {"blob field", Code::UNKNOWN_FIELD, "Manifest.entry.blob: unknown field \"x\""}},
      {manifest_doc({"{\"blob\":{\"length\":1,\"sha256\":\"ab\"},\"kind\":\"file\",\"path\":\"a\"}"}),
       {"blob digest", Code::MALFORMED_DIGEST, "Manifest.entry.blob: \"ab\" is not 64 lowercase hex"}},
      {manifest_doc({"{\"blob\":{\"length\":-1,\"sha256\":\"ab\"},\"kind\":\"file\",\"path\":\"a\"}"}),
       {"blob length", Code::WRONG_TYPE, "Manifest.entry.blob.length: expected non-negative integer, got int"}},
      {manifest_doc({"{\"blob\":" + b + ",\"path\":1}"}), {"no kind", Code::MISSING_FIELD, "Manifest.entry: missing \"kind\""}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":1}"}),
       {"kind int", Code::WRONG_TYPE, "Manifest.entry.kind: expected string, got int"}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":false}"}),
       {"kind bool", Code::WRONG_TYPE, "Manifest.entry.kind: expected string, got bool"}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":[]}"}),
       {"kind array", Code::WRONG_TYPE, "Manifest.entry.kind: expected string, got array"}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":{}}"}),
       {"kind object", Code::WRONG_TYPE, "Manifest.entry.kind: expected string, got object"}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":\"Bad Kind\"}"}),
       {"path before kind grammar", Code::MISSING_FIELD, "Manifest.entry: missing \"path\""}},
      {manifest_doc({"{\"blob\":" + b + ",\"kind\":\"file\",\"path\":[]}"}),
       {"path kind", Code::WRONG_TYPE, "Manifest.entry.path: expected string, got array"}},
      {manifest_doc({entry_text("Bad Kind", "x")}),
       {"kind grammar", Code::KEY_GRAMMAR, "Manifest.entry.kind: \"Bad Kind\" leaves the ASCII name grammar"}},
      {manifest_doc({entry_text(k129, "x")}),
       {"kind length", Code::KEY_GRAMMAR, "Manifest.entry.kind: name length 129 out of bounds"}},
      {manifest_doc({entry_text("", "x")}), {"kind empty", Code::KEY_GRAMMAR, "Manifest.entry.kind: name length 0 out of bounds"}},
      // Every entry is read before any is sealed.
      {manifest_doc({entry_text("file", "a:b"), entry_text("bad kind", "c")}),
       {"read before seal", Code::KEY_GRAMMAR, "Manifest.entry.kind: \"bad kind\" leaves the ASCII name grammar"}},
      {manifest_doc({entry_text("file", "b"), entry_text("file", "a")}),
       {"order", Code::PATH_ORDER, "\"a\" does not strictly follow \"b\""}},
      {manifest_doc({entry_text("vasktensors", "x", 'a', 0)}), {"zero header", Code::LENGTH_MISMATCH, "\"x\": zero-length blob"}},
      {manifest_doc({entry_text("vasktensors", "a"), entry_text("vasktensors", "b")}),
       {"two headers", Code::ATTACHMENT_CARDINALITY, "a manifest may contain at most one vasktensors entry"}},
      {manifest_doc({entry_text("file", "a/./b")}), {"path", Code::PATH_ILLEGAL, "\"a/./b\": dot component"}},
      // The stored form must be the canonical one.
      {"{\"entries\": [" + entry_text("file", "a") + "]}",
       {"whitespace", Code::NONCANONICAL_ENCODING, "stored bytes are not the canonical encoding of their own content"}},
      {"{\"entries\":[{\"kind\":\"file\",\"blob\":" + b + ",\"path\":\"a\"}]}",
       {"key order", Code::NONCANONICAL_ENCODING, "stored bytes are not the canonical encoding of their own content"}},
  };
  // Each text goes through up to four readers that must give the same refusal, so a check added to
  // one of them has to reach the others too.
  for (const auto& [text, want] : cases) {
    expect_refused(Manifest::parse(text), want);
    // The generic document parser, and both reading forms, agree.
    expect_refused(ids::Doc<Manifest>::parse(text), want);
    // The value readers get a turn only if the text parses canonically. The whitespace and key
    // order rows have nothing wrong but their bytes; as values they would read without a refusal,
    // so they must stop at this condition.
    if (auto v = canon::parse_canonical(text, kByteCap)) {
      expect_refused(Manifest::from_value(*v), want);
      // The temporary copy selects the reading form that may take the value apart, while the call
      // before it gets a named value.
      expect_refused(Manifest::from_value(canon::Value(*v)), want);
    }
  }
}

TEST(ManifestParse, ZeroLengthFileAndSingleHeader) {
  // "empty" comes before "model.vasktensors" in byte order, so the text is already in the form the
  // writer gives back.
  const std::string text = manifest_doc({entry_text("file", "empty", 'e', 0), entry_text("vasktensors", "model.vasktensors", 'f', 9)});
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // Guards the indexing below: a wrong count ends the test before an entry that isn't there is
  // read.
  ASSERT_EQ(m->entries().size(), 2u);
  EXPECT_EQ(m->entries()[0], (std::pair<std::string, Entry>{"empty", file('e', 0)}));
  EXPECT_EQ(m->entries()[1], (std::pair<std::string, Entry>{"model.vasktensors", header('f', 9)}));
  EXPECT_EQ(m->header(), ref('f', 9));
  EXPECT_EQ(m->canonical_bytes(), text);
}

// A newer writer's entry kind and fields survive a read and a rewrite.
TEST(ManifestParse, NewerEntryAndFieldsAreCarried) {
  // The unknown keys stand in their sorted places, note between kind and path and origin after
  // entries. Anywhere else, the text would be refused as noncanonical.
  const std::string text = "{\"entries\":[{\"blob\":" + blob_text('a', 3) +
                           ",\"kind\":\"lora-delta\",\"note\":\"rank 16\",\"path\":\"x\"}],\"origin\":\"hub\"}";
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->entries().size(), 1u);
  const auto& [path, entry] = m->entries()[0];
  EXPECT_EQ(path, "x");
  // An unknown kind does not fail the read. It becomes a Newer entry that holds the kind's name
  // and its blob, which is enough to write it again.
  EXPECT_EQ(entry, Entry(Entry::Newer{"lora-delta", ref('a', 3)}));
  EXPECT_EQ(entry.kind(), "lora-delta");
  EXPECT_EQ(m->extra(), (canon::Extra{{{"origin", canon::Value::str("hub")}}}));
  ASSERT_EQ(m->extra_by_entry().size(), 1u);
  // The index here is the index of the entry, so entry 0 owns the note.
  EXPECT_EQ(m->extra_by_entry()[0], (canon::Extra{{{"note", canon::Value::str("rank 16")}}}));
  // Byte equality matters because the identity is taken from these bytes: losing or moving a kept
  // field would give the manifest another id.
  EXPECT_EQ(m->canonical_bytes(), text);
  EXPECT_EQ(m->object_ref(), ObjectRef::of(text));

  // Reading tolerates the newer kind and the refusal comes only here, when the content is asked
  // for. A manifest with such entries can thus still be listed and passed on.
  auto refused = entry.materializable(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, Code::UNKNOWN_FIELD);
  EXPECT_EQ(refused.error().detail,
            "\"x\" is a \"lora-delta\" entry written by a newer Morvelin; this 0.3.84 cannot materialize it "
            "\u2014 upgrade Morvelin");
}

TEST(ManifestEntry, Materializable) {
  // An ordinary file gives back its own reference, and the length 0 is no obstacle.
  EXPECT_EQ(file('a', 0).materializable("a").value(), ref('a', 0));
  struct Case {
    Entry entry;
    std::string path;
    Code code;
    std::string detail;
  };
  // The codes differ on purpose: a header is a known kind used the wrong way, a newer kind is one
  // this build doesn't know. The second row checks that the path is escaped inside the message.
  const std::vector<Case> cases = {
      {header('b', 1), "model.vasktensors", Code::WRONG_TYPE,
       "\"model.vasktensors\" is the VaskTensors header, not an ordinary file"},
      {header('b', 1), "q\"d", Code::WRONG_TYPE, "\"q\\\"d\" is the VaskTensors header, not an ordinary file"},
      {Entry::Newer{"x/y.z_1", ref('c', 1)}, "p", Code::UNKNOWN_FIELD,
       "\"p\" is a \"x/y.z_1\" entry written by a newer Morvelin; this 0.3.84 cannot materialize it \u2014 "
       "upgrade Morvelin"},
  };
  for (const Case& c : cases) {
    auto r = c.entry.materializable(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

// Kept fields at every position among the written ones, with references
// inside them: the direct writer, the value writer and the stored bytes
// agree, and references come out top level first, then entry by entry.
TEST(ManifestParse, KeptFieldsInEveryPositionAndTheirReferences) {
  // The four references differ in both digest and length, so the check of their order below can't
  // pass by mixing two of them up.
  const std::string r1 = blob_text('1', 1), r2 = blob_text('2', 2), r3 = blob_text('3', 3), r4 = blob_text('4', 4);
  const std::string text =
      "{\"\\\"quoted\":{\"inner\":[" + r1 + "]},\"entries\":["
      "{\"a\":" + r2 + ",\"blob\":" + blob_text('a', 1) + ",\"c\":1,\"kind\":\"file\",\"l\":[true],\"path\":\"a\",\"q\":{}},"
      + entry_text("file", "b") + ","
      "{\"blob\":" + blob_text('c', 1) + ",\"kind\":\"vasktensors\",\"path\":\"c\",\"zz\":" + r3 + "}"
      "],\"z\":" + r4 + "}";
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The direct writer has to merge kept and known fields by key. The first entry puts a, c, l and
  // q before, between and after blob, kind and path, and the top-level key that begins with a
  // quote sorts ahead of entries.
  EXPECT_EQ(m->canonical_bytes(), text);
  EXPECT_EQ(canon::write(m->to_value()), text);
  // As soon as one entry has kept fields, the list has a place for all three, with an empty one
  // for "b". That keeps its index in step with the entries.
  ASSERT_EQ(m->extra_by_entry().size(), 3u);
  EXPECT_EQ(m->extra_by_entry()[0].members.size(), 4u);
  EXPECT_TRUE(m->extra_by_entry()[1].empty());
  EXPECT_EQ(m->extra().members.size(), 2u);
  // The entries' own blobs are not listed, only references found in kept fields. The one with
  // digest 1 lies in an array inside an object, so the search goes down through nested values.
  EXPECT_EQ(m->unread_refs(), (std::vector<ObjectRef>{ref('1', 1), ref('4', 4), ref('2', 2), ref('3', 3)}));
  EXPECT_EQ(m->header(), ref('c', 1));

  // Both reading forms and the generic document parser give one manifest;
  // the borrowing form leaves the value as it was.
  const canon::Value value = canon::parse_canonical(text, kByteCap).value();
  // A separate copy, since it is moved from below, while the original stays for the comparison.
  canon::Value copy = value;
  auto borrowed = Manifest::from_value(copy);
  // Must stand before the move, after which the content of copy can't be relied on.
  EXPECT_EQ(copy, value);
  auto moved = Manifest::from_value(std::move(copy));
  auto generic = ids::Doc<Manifest>::parse(text);
  ASSERT_TRUE(borrowed && moved && generic);
  EXPECT_EQ(*borrowed, *m);
  EXPECT_EQ(*moved, *m);
  EXPECT_EQ(*generic, *m);

  // Sealing again drops the kept fields and with them their references.
  auto resealed = Draft{m->entries()}.seal();
  ASSERT_TRUE(resealed.has_value());
  EXPECT_TRUE(resealed->unread_refs().empty());
  // Dropping the kept fields changes the written bytes, and so the id. Code that must preserve
  // identity can't rebuild a manifest from its entries alone.
  EXPECT_NE(resealed->object_id(), m->object_id());
}

// Ties the ways of naming a manifest together: the bytes from the value writer, hashed
// independently, must give the same reference and ids that the manifest reports. The id is the
// digest of the reference with "sha256:" in front.
TEST(ManifestIdentity, IdsAgreeWithTheWrittenBytes) {
  auto m = Manifest::from_files({{"config.json", ref('a', 10)}, {"weights/0.bin", ref('b', 20)}});
  ASSERT_TRUE(m.has_value());
  const std::string bytes = canon::write(m->to_value());
  EXPECT_EQ(m->canonical_bytes(), bytes);
  EXPECT_EQ(m->object_ref(), ObjectRef::of(bytes));
  EXPECT_EQ(m->object_id(), ids::object_id(bytes));
  EXPECT_EQ(m->manifest_id(), m->object_id());
  EXPECT_EQ(m->object_id(), "sha256:" + m->object_ref().sha256);
  EXPECT_EQ(m->object_ref().length, bytes.size());
}

// ------------------------------------------------------------------ caps

TEST(ManifestCaps, EntryCountBoundary) {
  // Holds one entry more than allowed; dropping the last gives the exact limit. The zero-padded
  // numbers keep counting order and byte order the same, so that the count is the only thing
  // wrong. Without padding "f10" would come before "f9".
  std::vector<std::pair<std::string, ObjectRef>> files;
  files.reserve(kEntryCap + 1);
  for (std::size_t i = 0; i <= kEntryCap; ++i) files.emplace_back(fmt::format("f{:05}", i), ref('a', i));
  // Passes a copy, because the same list is shortened and used again below.
  auto over = Manifest::from_files(files);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), (err::Refusal{Code::COUNT_CAP, "manifest entry count exceeds cap"}));

  files.pop_back();
  auto m = Manifest::from_files(std::move(files));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  auto back = Manifest::parse(m->canonical_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *m);

  // Over the cap the count is refused before any element is looked at.
  std::string text = "{\"entries\":[";
  // The elements are numbers, which would be refused as the wrong type if one were read. Getting
  // the count refusal instead proves the order.
  for (std::size_t i = 0; i <= kEntryCap; ++i) text += i ? ",1" : "1";
  text += "]}";
  expect_refused(Manifest::parse(text), {"count", Code::COUNT_CAP, "manifest entry count exceeds cap"});
}

// The entries' own encoding may be exactly 64 MiB, not a byte more; the
// stored bytes are capped the same way before they are read.
TEST(ManifestCaps, ByteCapBoundary) {
  // With paths of 4096 bytes, 16384 entries hold 64 MiB in the paths alone, so the document is
  // sure to start over the cap and can be trimmed down to it.
  constexpr std::size_t n = 16384;
  // The number comes first with a fixed width, which makes the paths distinct and ordered within
  // their first six bytes. Trimming the filler at the end therefore can't disturb the order.
  auto named = [](std::size_t i) {
    std::string path = fmt::format("{:05}/", i);
    path.resize(kPathCap, 'p');
    return path;
  };
  // Entries of one size: the value writer measures one and two of them,
  // and the rest follows.
  const std::size_t one = canon::write(manifest_value(Entries{{named(0), file('a', 0)}}, {}, {})).size();
  // The difference between two entries and one is the cost of an entry with its comma; the outer
  // brackets cancel out. Here one is 4231 and each is 4218, so 16384 entries take 4231 + 16383 *
  // 4218 = 69107725 bytes, which is 1998861 over.
  const std::size_t each =
      canon::write(manifest_value(Entries{{named(0), file('a', 0)}, {named(1), file('a', 0)}}, {}, {})).size() - one;
  const std::size_t size = one + (n - 1) * each;
  // The subtraction below is unsigned and would wrap round if the size were under the cap.
  ASSERT_GT(size, kByteCap);
  std::size_t excess = size - kByteCap;
  Entries entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) entries.emplace_back(named(i), file('a', 0));
  // Trims from the last entry backwards until the excess is gone. A path gives up at most 4088
  // bytes and keeps 8, so 488 paths are cut to that minimum and the next one loses the remaining
  // 3917.
  for (std::size_t i = n; excess > 0; --i) {
    std::string& path = entries[i - 1].first;
    std::size_t cut = std::min(excess, path.size() - 8);
    path.resize(path.size() - cut);
    excess -= cut;
  }

  {
    auto m = Draft{entries}.seal();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    std::string bytes = m->canonical_bytes();
    ASSERT_EQ(bytes.size(), kByteCap);
    auto back = Manifest::parse(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, *m);
    // The added space would also make the text noncanonical. The size refusal shows that the
    // length is looked at before the content.
    bytes.push_back(' ');
    expect_refused(Manifest::parse(bytes), {"stored", Code::SIZE_CAP, "67108865 bytes exceeds cap 67108864"});
  }

  // The last path grows from 8 to 9 bytes, still legal and in order, so the total of one byte over
  // the cap is the only fault left.
  entries.back().first.push_back('p');
  expect_refused(Draft{std::move(entries)}.seal(),
                 {"entries", Code::SIZE_CAP, "manifest canonical bytes exceed cap"});
}

}  // namespace
}  // namespace morvelin_core::manifest
