// Recording source custody against a real store and real conversion
// journals, and reading the record back through the census's reader.
#include "core/ingest/preparation/custody.hpp"

#include <gtest/gtest.h>

#include "core/ingest/journal/journal.hpp"
#include "core/roots/ingest_session.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace custody = morvelin_core::ingest::custody;
namespace header = morvelin_core::header;
namespace ids = morvelin_core::ids;
namespace journal = morvelin_core::ingest::journal;
namespace transaction = morvelin_core::ingest::transaction;
using mvtest::expect_refusal;

// A reference made of one repeated hex digit. No object is put in the store for it: custody is
// checked against what the journal names, so the digest and length are enough. The letters also
// fix the digest order, a before b.
ids::ObjectRef custody_ref(char c, std::uint64_t n) { return {std::string(64, c), n}; }

// A store with session "op" whose journal names segments a (300 B) and b (400 B).
struct Session {
  // The store member is declared further down, but members are initialised before this body runs,
  // so st is ready here.
  Session() {
    auto j = journal::Journal::open(transaction::candidate_dir(st.root(), "op"), std::string(64, '5'));
    EXPECT_TRUE(j);
    // One dimension of 700 U8 elements is 700 bytes, which the two segments fill exactly: 300 +
    // 400.
    header::Part p{Dtype::U8, {700}, header::Body{header::Body::Segments{{custody_ref('a', 300), custody_ref('b', 400)}}}};
    EXPECT_TRUE(j->record("unet", "w", {{"value", p}}));
  }
  // The record lies in the session's candidate directory, the same one the journal was opened in.
  fs::path file() const { return transaction::candidate_dir(st.root(), "op") / "custody.json"; }
  mvtest::FreshStore st;
};

// Brings results of different value types down to one refusal type, so a single list can hold
// them. A success becomes IO_FAILED, a code no damaged-record case expects, so an unexpected
// success fails the comparison.
template <class T>
morvelin_core::err::Refusal why(const morvelin_core::err::Result<T>& r) {
  return r ? morvelin_core::err::Refusal{Code::IO_FAILED, "succeeded"} : r.error();
}

// Left open after the bracket: a caller appends its rows and then "]}" to complete the document.
const std::string kFormat = R"({"format":"morvelin.source-custody/1","objects":[)";

TEST(SourceCustody, RecordRefusesInOrderAndWritesNothing) {
  Session s;
  const std::string evidence_refusal = "custody evidence is 1..=1024 printable ASCII bytes without spaces";
  // Journalled with this very length, so in the rows that use it the id, the evidence or the
  // missing session must be what causes the refusal.
  const std::vector<ids::ObjectRef> good{custody_ref('a', 300)};
  const struct {
    const char* name;
    std::string op;
    std::vector<ids::ObjectRef> objects;
    std::string evidence;
    Code code;
    std::string detail;
  } cases[] = {
      {"id of two segments", "a/b", good, "x", Code::KEY_GRAMMAR, "model-source operation is one ordinary path segment"},
      {"empty id", "", good, "x", Code::KEY_GRAMMAR, "model-source operation: name length 0 out of bounds"},
      {"empty evidence", "op", good, "", Code::KEY_GRAMMAR, evidence_refusal},
      {"evidence of 1,025 bytes", "op", good, std::string(1025, 'e'), Code::KEY_GRAMMAR, evidence_refusal},
      {"a space", "op", good, "s3 bucket", Code::KEY_GRAMMAR, evidence_refusal},
      {"a tab", "op", good, "s3\tbucket", Code::KEY_GRAMMAR, evidence_refusal},
      {"no session", "gone", good, "x", Code::ROOT_ABSENT, "source custody names no live session"},
      {"another length", "op", {custody_ref('a', 300), custody_ref('b', 401)}, "x", Code::OBJECT_ID_MISMATCH,
       "sha256:" + std::string(64, 'b') +
           " at 401 B is not an object this operation's conversion journal names, which names it at 400 B"},
      {"not journalled", "op", {custody_ref('c', 1)}, "x", Code::OBJECT_ID_MISMATCH,
       "sha256:" + std::string(64, 'c') + " is not an object this operation's conversion journal names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(custody::record(*s.st.store, c.op, c.objects, c.evidence), c.code, c.detail);
    // A refusal covers the whole call. In the "another length" row the first object is valid and
    // the second is one byte off, and still no record appears for the first.
    EXPECT_FALSE(fs::exists(s.file()));
  }
}

TEST(SourceCustody, RecordGrowsTheDocumentAndKeepsFirstEvidence) {
  Session s;
  // An empty list is accepted and already creates the document, with no rows in it.
  ASSERT_TRUE(custody::record(*s.st.store, "op", std::vector<ids::ObjectRef>{}, "x"));
  EXPECT_EQ(mvtest::read_all(s.file()), kFormat + "]}");
  // The longest evidence allowed, made of the last printable ASCII character, so both upper limits
  // are met at once.
  const std::string evidence(1024, '~');
  ASSERT_TRUE(custody::record(*s.st.store, "op", std::vector{custody_ref('b', 400)}, evidence));
  ASSERT_TRUE(custody::record(*s.st.store, "op", std::vector{custody_ref('a', 300), custody_ref('b', 400)}, "s3://later"));
  auto c = custody::read(s.st.root(), "op");
  ASSERT_TRUE(c) << c.error().text();
  // Rows come back in digest order, a before b, although b was recorded first.
  EXPECT_EQ(c->rows(), (std::vector<std::pair<ids::ObjectRef, std::string>>{{custody_ref('a', 300), "s3://later"},
                                                                            {custody_ref('b', 400), evidence}}));
  EXPECT_EQ(mvtest::read_all(s.file()), c->canonical_bytes());
  // The live set holds bare digests without lengths, while the journal's list below gives full
  // references.
  EXPECT_EQ(*custody::live(s.st.root()), (std::set<std::string, std::less<>>{std::string(64, 'a'), std::string(64, 'b')}));
  EXPECT_EQ(*custody::journalled(s.st.root(), "op"), (std::vector{custody_ref('a', 300), custody_ref('b', 400)}));
  // No temporary is left beside the record.
  for (const auto& e : fs::directory_iterator(s.file().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".custody.json.")) << e.path();
}

TEST(SourceCustody, ADamagedRecordIsReportedToEveryReader) {
  Session s;
  // Written by hand in canonical form, with the keys sorted at both levels, so that each case
  // below fails for its own fault and not for its key order.
  const std::string a = R"({"evidence":"x","object":{"length":300,"sha256":")" + std::string(64, 'a') + "\"}}";
  const std::string b = R"({"evidence":"x","object":{"length":400,"sha256":")" + std::string(64, 'b') + "\"}}";
  const struct {
    const char* name;
    std::string bytes;
    Code code;
  } cases[] = {
      {"out of digest order", kFormat + b + "," + a + "]}", Code::NONCANONICAL_ENCODING},
      {"repeated object", kFormat + a + "," + a + "]}", Code::DUPLICATE_KEY},
      {"unknown format", R"({"format":"morvelin.source-custody/2","objects":[]})", Code::WRONG_TYPE},
      {"truncated", kFormat + a, Code::MALFORMED_JSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The damaged bytes go straight to the record's path, past the checks that record makes. The
    // directory is there already because the fixture opened a journal in it.
    mvtest::write_file(s.file(), c.bytes);
    // Recording has to read the existing document before it can add to it, so it meets the same
    // refusal as a plain read.
    for (const auto& r : {why(custody::read(s.st.root(), "op")),
                          why(custody::record(*s.st.store, "op", std::vector{custody_ref('a', 300)}, "x"))}) {
      EXPECT_EQ(r.code, c.code) << r.text();
    }
    // One damaged record fails the whole census; it does not return a set that silently lacks this
    // session's objects.
    auto live = custody::live(s.st.root());
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().code, c.code);
    // The failed record call must leave the damaged bytes as they were and not replace them with a
    // fresh document.
    EXPECT_EQ(mvtest::read_all(s.file()), c.bytes);
  }
  fs::remove(s.file());
  // A missing record reads as empty, unlike a damaged one, and so does a session that never
  // existed. Recording is stricter and refuses an unknown session with ROOT_ABSENT.
  EXPECT_TRUE(custody::read(s.st.root(), "op")->objects.empty());
  EXPECT_TRUE(custody::read(s.st.root(), "never")->objects.empty());
}

}  // namespace
