// Derived transaction rows: the document's invariants, and the round trip
// through a real catalog (checked with the sqlite3 command), the session
// test and the idempotent acceptance of one part.
#include "core/derived/records/rows.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sqlite_cli.hpp"

namespace {

namespace d = morvelin_core::derived;
namespace hdr = morvelin_core::header;
namespace meta = morvelin_core::meta;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

// Made-up references, as no object is stored for them; the rows only have to name them
// consistently.
const ObjectRef kManifest{std::string(64, 'a'), 321};
const ObjectRef kHeader{std::string(64, 'b'), 99};

// A valid open row that the tests then change one aspect at a time. The current session equals the
// highest session, 3, and the source fact lists the component the declaration expects; changing
// either alone makes the row invalid.
d::TransactionRow open_row() {
  mvtest::Built b;
  // Set before the declaration is built over b, so that the declaration and the source fact below
  // speak of the same manifest.
  b.manifest_ref = kManifest;
  auto decl = mvtest::declaration_over(b);
  d::TransactionRow r;
  r.id = mvtest::txn_id(1);
  r.state.v = d::TransactionState::Open{};
  r.highest_session = 3;
  r.current_session = 3;
  r.declaration = *decl.canonical_work_bytes();
  r.source_facts = {d::SourceFact{"base", kManifest, kHeader, {"unet"}}};
  return r;
}

// Four U8 values for shape {4}, so the body length agrees with the shape. Parts that differ only
// in fill share an identity but not their bytes, which is how the conflict cases are made.
d::AddedPart inline_part(std::string key, std::uint8_t fill) {
  return d::AddedPart{hdr::Part{Dtype::U8, {4}, hdr::Body{hdr::Body::Inline{{fill, fill, fill, fill}}}}, "unet",
                      std::move(key), "data"};
}

// One segment of 300 bytes for shape {300}, a size past what an inline body may hold.
d::AddedPart segmented_part(std::string key) {
  return d::AddedPart{hdr::Part{Dtype::U8, {300}, hdr::Body{hdr::Body::Segments{{ObjectRef{std::string(64, 'c'), 300}}}}},
                      "unet", std::move(key), "data"};
}

// Writes the row and reads it back through the document reader.
morvelin_core::err::Result<d::TransactionRow> round_trip(const d::TransactionRow& r) {
  // Writing does not refuse a bad row; the checks happen on the way back. An error from either the
  // canonical parse or from_value is returned, so a case can expect a refusal from both stages.
  auto value = morvelin_core::canon::parse_canonical(morvelin_core::canon::write(r.to_value()), d::kDocumentCap);
  if (!value) return std::unexpected(value.error());
  return d::TransactionRow::from_value(*value);
}

TEST(DerivedRows, DocumentInvariants) {
  struct Case {
    const char* name;
    std::function<void(d::TransactionRow&)> change;
    Code code;
    std::string detail;
  };
  // Each case starts from a fresh open row. Where several fields change, the extra changes remove
  // other reasons for refusal, so that the named one is left. Parts sort by key with a prefix
  // first: new comes before new2.
  const std::vector<Case> cases = {
      {"committed with session",
       [](auto& r) {
         r.state.v = d::TransactionState::Committed{};
         r.header = kHeader;
         r.manifest = kManifest;
       },
       Code::MISSING_FIELD, "committed derived transaction is incomplete"},
      {"committed over inherited bytes",
       [](auto& r) {
         r.state.v = d::TransactionState::Committed{};
         // A committed row may not keep a session, as the case above shows. Clearing it leaves the
         // byte count, one over the maximum, as the only fault.
         r.current_session.reset();
         r.header = kHeader;
         r.manifest = kManifest;
         r.inherited_payload_bytes = d::kInheritedBytesMax + 1;
       },
       Code::MISSING_FIELD, "committed derived transaction is incomplete"},
      {"open with header", [](auto& r) { r.header = kHeader; }, Code::UNKNOWN_FIELD,
       "open derived transaction has closed fields"},
      {"open without declaration",
       [](auto& r) {
         r.declaration.reset();
         // Without this the leftover facts would make it the next case, which is refused with a
         // different message.
         r.source_facts.clear();
       },
       Code::UNKNOWN_FIELD, "open derived transaction has closed fields"},
      {"declaration-free facts", [](auto& r) { r.declaration.reset(); }, Code::UNKNOWN_FIELD,
       "declaration-free abandonment cannot carry source facts"},
      {"abandoned with config",
       [](auto& r) {
         r.state.v = d::TransactionState::Abandoned{};
         // The session goes as well, leaving the added config as the live field that is refused.
         r.current_session.reset();
         r.added_configs = {{"extra", "{}"}};
       },
       Code::UNKNOWN_FIELD, "abandoned derived transaction has live fields"},
      {"session zero", [](auto& r) { r.current_session = 0; }, Code::NUMBER_RANGE,
       "WriterSessionId is outside the canonical integer range"},
      {"session above fence", [](auto& r) { r.current_session = 4; }, Code::NUMBER_RANGE,
       "WriterSessionId is outside the canonical integer range"},
      {"parts out of order",
       [](auto& r) { r.added_parts = {inline_part("new2", 1), inline_part("new", 2)}; }, Code::SORT_ORDER,
       "derived additions must be strictly sorted and unique"},
      {"parts repeated", [](auto& r) { r.added_parts = {inline_part("new", 1), inline_part("new", 2)}; },
       Code::DUPLICATE_KEY, "duplicate derived addition record"},
      {"fact components repeated", [](auto& r) { r.source_facts[0].components = {"unet", "unet"}; },
       Code::SORT_ORDER, "source fact \"base\" components are not sorted unique"},
      {"fact components short", [](auto& r) { r.source_facts[0].components.clear(); }, Code::TRANSACTION_CONFLICT,
       "derived source facts disagree with the locked declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_row();
    c.change(r);
    expect_refusal(round_trip(r), c.code, c.detail);
  }
  auto r = open_row();
  r.added_parts = {inline_part("new", 1), segmented_part("new2")};
  r.added_configs = {{"extra", R"({"a":1})"}};
  EXPECT_EQ(*round_trip(r), r);
  // The state names and their dispositions.
  auto text = morvelin_core::canon::write(r.to_value());
  auto closed = text;
  // The 14 is the length of the quoted key, the colon and the quoted value open together, so
  // exactly that member is replaced.
  closed.replace(closed.find("\"state\":\"open\""), 14, "\"state\":\"closed\"");
  expect_refusal(d::TransactionRow::from_value(*morvelin_core::canon::parse_canonical(closed, d::kDocumentCap)),
                 Code::UNKNOWN_FIELD, "unknown derived transaction state \"closed\"");
  auto spaced = r;
  // The config is carried as text inside the document. The outer document stays canonical, and the
  // one space inside the config is enough to be refused.
  spaced.added_configs = {{"extra", R"({"a": 1})"}};
  expect_refusal(round_trip(spaced), Code::NONCANONICAL_ENCODING, "added config is not canonical RFC 8785 JSON");
}

TEST(DerivedRows, PartDocuments) {
  auto both = morvelin_core::canon::parse_canonical(
      R"({"dtype":"u8","inline":"AAAAAA==","segments":[],"shape":[4]})", d::kDocumentCap);
  // An empty segments list still counts as present, so having both members is refused even though
  // only one carries data.
  expect_refusal(d::part_from_value(*both), Code::INLINE_EXCLUSIVE,
                 "DerivedPart carries exactly one of inline or segments");
  // 257 inline bytes must be a segmented part.
  hdr::Part big{Dtype::U8, {257}, hdr::Body{hdr::Body::Inline{std::vector<std::uint8_t>(257)}}};
  // part_bytes writes the oversized inline body without complaint; the limit is enforced when the
  // part is read.
  auto v = morvelin_core::canon::parse_canonical(d::part_bytes(big), d::kDocumentCap);
  auto r = d::part_from_value(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::INLINE_THRESHOLD) << r.error().text();
  // accept_stored: equal parts are skipped, a differing body conflicts.
  auto row = open_row();
  row.added_parts = {inline_part("new", 1)};
  ASSERT_TRUE(row.accept_stored({inline_part("new", 1), segmented_part("new2")}));
  // One part was there, the equal one is skipped and new2 is added: 1 + 0 + 1 = 2.
  EXPECT_EQ(row.added_parts.size(), 2u);
  expect_refusal(row.accept_stored({inline_part("new", 9)}), Code::TRANSACTION_CONFLICT,
                 "stored part conflicts with the transaction row");
}

class DerivedCatalog : public ::testing::TestWithParam<const char*> {};

TEST_P(DerivedCatalog, RowsRoundTripThroughTheCatalog) {
  mvtest::FreshStoreWithMeta f(GetParam());
  const meta::Meta& m = *f.meta;
  auto row = open_row();
  row.added_parts = {inline_part("new", 1), segmented_part("new2")};
  row.added_configs = {{"extra", R"({"a":1})"}};
  {
    auto t = meta::txn_for(m, row.id);
    ASSERT_TRUE(t) << t.error().text();
    // The scoped transaction loads just the rows of this id, and there are none yet.
    EXPECT_TRUE(t->rows.empty());
    t->rows.push_back(row);
    // commit is called on an rvalue, so it uses up the transaction; each later change opens a new
    // one.
    ASSERT_TRUE(std::move(*t).commit());
  }
  const auto db = f.root() / "morvelin.sqlite";
  auto bytes = mvtest::sqlite3_cli(db, "SELECT open_session, bytes FROM morvelin_derived_transactions");
  // The command prints columns separated by a bar and ends the row with a newline. The session is
  // kept in a column of its own beside the document.
  EXPECT_EQ(bytes.out, "3|" + row.stored().first + "\n");
  // The row has two parts, yet its stored document lists none: they live in the parts table, one
  // record each.
  EXPECT_NE(bytes.out.find("\"added_parts\":[]"), std::string::npos);
  auto parts = mvtest::sqlite3_cli(db, "SELECT key, typeof(part), part FROM morvelin_derived_parts ORDER BY key");
  EXPECT_EQ(parts.out, "new|blob|" + d::part_bytes(row.added_parts[0].part) + "\nnew2|blob|" +
                           d::part_bytes(row.added_parts[1].part) + "\n");
  auto back = meta::derived_row(m, row.id);
  ASSERT_TRUE(back && *back) << (back ? "absent" : back.error().text());
  // Equality with the original row, parts included, shows that reading joins the document and the
  // parts table again.
  EXPECT_EQ(**back, row);
  EXPECT_EQ(*meta::part_count(m, row.id), 2u);

  // The session test, by the column and by the document.
  EXPECT_TRUE(meta::check_session(m, row.id, 3));
  expect_refusal(meta::check_session(m, row.id, 2), Code::WRITER_FENCED,
                 fmt::format("WriterSessionId 2 is not current for {}; current=Some(3), fence=3", row.id));
  expect_refusal(meta::check_session(m, mvtest::txn_id(2), 3), Code::ROOT_ABSENT,
                 fmt::format("no derived transaction {}", mvtest::txn_id(2)));

  // Accepting: new, again (no-op), other bytes (conflict), fenced session.
  auto third = inline_part("new3", 7);
  // The value tells whether the part was newly stored: true the first time, false when the same
  // bytes come again.
  EXPECT_EQ(*meta::accept_part(m, row.id, 3, third), true);
  EXPECT_EQ(*meta::accept_part(m, row.id, 3, third), false);
  expect_refusal(meta::accept_part(m, row.id, 3, inline_part("new3", 8)), Code::TRANSACTION_CONFLICT,
                 "added value unet/new3#data differs from accepted bytes");
  expect_refusal(meta::accept_part(m, row.id, 1, inline_part("new4", 8)), Code::WRITER_FENCED,
                 fmt::format("WriterSessionId 1 is not current for {}; current=Some(3), fence=3", row.id));
  // Two parts from the commit plus new3. The conflicting and the fenced attempts added nothing.
  EXPECT_EQ(*meta::part_count(m, row.id), 3u);

  // A fence (no current session) clears the column; the document refuses.
  {
    auto t = meta::txn_for(m, row.id);
    ASSERT_TRUE(t);
    // Only the current session is cleared. The highest session stays 3, which is why the refusal
    // below still reports fence=3.
    t->rows.front().current_session.reset();
    ASSERT_TRUE(std::move(*t).commit());
  }
  // quote() makes the null visible; the command would otherwise print an empty field.
  EXPECT_EQ(mvtest::sqlite3_cli(db, "SELECT quote(open_session) FROM morvelin_derived_transactions").out, "NULL\n");
  expect_refusal(meta::check_session(m, row.id, 3), Code::WRITER_FENCED,
                 fmt::format("WriterSessionId 3 is not current for {}; current=None, fence=3", row.id));
  // A scoped update that slips in another row writes nothing.
  {
    auto t = meta::txn_for(m, row.id);
    ASSERT_TRUE(t);
    auto other = open_row();
    // The row is valid in itself and only its id lies outside the scope, so the commit is refused
    // for the scope alone.
    other.id = mvtest::txn_id(9);
    t->rows.push_back(other);
    expect_refusal(std::move(*t).commit(), Code::TRANSACTION_CONFLICT, "scoped transaction changed another writer");
  }
  // Read through an unscoped transaction, which would show the foreign row had it been written.
  EXPECT_EQ(meta::txn(m)->rows.size(), 1u);
}

// Runs the whole catalog test once per directory; /dev/shm is tmpfs on Linux, so the same results
// must hold on a memory filesystem.
INSTANTIATE_TEST_SUITE_P(Filesystems, DerivedCatalog, ::testing::Values("/tmp", "/dev/shm"));

}  // namespace
