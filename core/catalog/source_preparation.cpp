// Model-source preparation rows: begin, commit, read, list and release.
#include "core/catalog/source_preparation.hpp"

#include "core/format/ids.hpp"

namespace morvelin_core::catalog {

using err::Code;

namespace {

// The LEFT JOIN keeps a preparation whose operation row is gone: org and name then come back NULL
// and validated() refuses the row, where an inner join would silently drop it from the listing.
// SourceOperationRow::read takes these columns by position, so their order is fixed. Callers
// append their own WHERE or ORDER BY.
constexpr const char* kRoster =
    "SELECT p.operation_id,p.request_digest,p.state,o.org,o.name\n"
    "     FROM morvelin_source_preparations p\n"
    "     LEFT JOIN morvelin_operations o ON o.id=p.operation_id";
// Begin and commit both read column 0 as the digest and column 1 as the state.
constexpr const char* kReadRow = "SELECT request_digest,state FROM morvelin_source_preparations WHERE operation_id=?1";

err::Result<void> request_form(std::string_view request) {
  MV_TRY(ids::prefixed("source preparation request", request));
  return {};
}

// Binds the text parameters in order and steps once; the row's state.
err::Result<int> bind_step(Connection& conn, Statement& stmt, std::string_view step,
                           std::initializer_list<std::string_view> texts) {
  // SQLite numbers parameters from 1, hence the increment before each bind: {id, request} fills ?1
  // and ?2.
  int i = 0;
  for (std::string_view t : texts)
    if (int rc = stmt.bind(++i, t); rc != SQLITE_OK) return conn.failure(step, rc);
  const int rc = stmt.step();
  // A row and no row are both answers here, so a reader can tell found from absent by the returned
  // code. For an INSERT or UPDATE this one step does the whole work, and any other code becomes
  // the refusal.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return conn.failure(step, rc);
  return rc;
}

std::optional<std::string> nullable(const Statement& stmt, int col) {
  // NULL is told apart first, so that an absent value does not come out as an empty string.
  if (stmt.column_type(col) == SQLITE_NULL) return std::nullopt;
  return std::string(stmt.column_text(col));
}

}  // namespace

err::Result<void> source_operation_id(std::string_view id) {
  MV_TRY(ids::ascii_name("model-source operation", id, 128));
  // Only the whole names "." and ".." are refused by this test; dots inside a longer name, as in
  // "a..b", pass it.
  if (id.find('/') != std::string_view::npos || id == "." || id == "..")
    return err::refuse(Code::KEY_GRAMMAR, "model-source operation is one ordinary path segment");
  return {};
}

// Copies each text, since SQLite's column memory lasts only until the statement steps again or
// ends. Columns 3 and 4 are the joined ones and may be NULL.
SourceOperationRow SourceOperationRow::read(const Statement& stmt) {
  return SourceOperationRow{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                            std::string(stmt.column_text(2)), nullable(stmt, 3), nullable(stmt, 4)};
}

err::Result<std::string> SourceOperationRow::validated() const {
  MV_TRY(source_operation_id(operation_id));
  MV_TRY(request_form(request_digest));
  // An empty optional compares unequal to any value, so a missing operation row fails the same
  // test as a wrong org or name.
  if ((state != "prepared" && state != "open") || org != kSourceOrg || name != kSourceOperationName)
    return err::refuse(Code::DURABILITY_UNPROVEN, "source preparation has missing or conflicting operation identity/state");
  return operation_id;
}

// Claims the operation first and reads the row only under that claim. Without a row it records an
// open one; a row with another digest is refused; a prepared row gives its results; any other
// state hands the claim to the caller to carry on.
err::Result<SourcePreparation> begin_source_preparation(const Catalog& catalog, std::string_view id,
                                                        std::string_view request, bool create) {
  MV_TRY(source_operation_id(id));
  MV_TRY(request_form(request));
  // Dropped with any refusal below, which releases the claim.
  WriterGuard guard =
      MV_TRY(Catalog::resume_operation_inner(catalog.path(), id, kSourceOrg, kSourceOperationName, create));
  // Holds copies, so that the row outlives the statement and connection of the block below.
  std::optional<std::pair<std::string, std::string>> row;
  {
    auto conn = MV_TRY(connect(catalog.path()));
    auto stmt = MV_TRY(conn.prepare(kReadRow, "read source preparation"));
    if (MV_TRY(bind_step(conn, stmt, "read source preparation", {id})) == SQLITE_ROW)
      row.emplace(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
    if (!row) {
      // The claim concerns the operation, not the preparation row, so it can succeed where this
      // row is missing. With `create` the row is then filled in.
      if (!create) return err::refuse(Code::ROOT_ABSENT, "source preparation is no longer retained");
      auto insert = MV_TRY(conn.prepare(
          "INSERT INTO morvelin_source_preparations(operation_id,request_digest,state)\n"
          "                         VALUES (?1,?2,'open')",
          "record source preparation"));
      MV_TRY(bind_step(conn, insert, "record source preparation", {id, request}));
      return SourcePreparation{SourceOpen{std::move(guard)}};
    }
  }
  if (row->first != request)
    return err::refuse(Code::TRANSACTION_CONFLICT, "same model-source operation id binds a different request");
  // The claim is moved into a scope that ends at once, which releases it before the results are
  // read: finished work needs no writer.
  if (row->second == "prepared") {
    { WriterGuard released = std::move(guard); }
    return SourcePreparation{SourcePrepared{MV_TRY(source_preparation_results(catalog, id))}};
  }
  return SourcePreparation{SourceOpen{std::move(guard)}};
}

err::Result<void> commit_source_preparation(const Catalog& catalog, std::string_view id, std::string_view request,
                                            const std::vector<SourcePreparationResult>& results) {
  if (results.empty()) return err::refuse(Code::MISSING_FIELD, "source preparation produced no profiles");
  // Strict order between neighbours proves both sorting and uniqueness: "a", "b", "b" fails at i =
  // 2. A single result has no pair to compare.
  for (std::size_t i = 1; i < results.size(); ++i)
    if (!(results[i - 1].slot < results[i].slot))
      return err::refuse(Code::SORT_ORDER, "source preparation results must be sorted uniquely by slot");
  for (const auto& r : results) {
    MV_TRY(ids::ascii_name("source preparation slot", r.slot, 128));
    MV_TRY(ids::ascii_name("source preparation profile", r.profile, 4096));
    MV_TRY(ids::hex64("source preparation manifest", r.manifest_sha256));
    if (r.manifest_length == 0)
      return err::refuse(Code::LENGTH_MISMATCH, "source preparation Manifest has zero length");
    // SQLite integers are signed 64-bit. A length of 2^63 would turn negative in the cast at the
    // bind below, and source_preparation_results refuses negative lengths.
    if (r.manifest_length > static_cast<std::uint64_t>(INT64_MAX))
      return err::refuse(Code::NUMBER_RANGE, "source preparation Manifest length exceeds the catalog's integer range");
  }
  MV_TRY(request_form(request));
  auto conn = MV_TRY(connect(catalog.path()));
  // Immediate: the row is read and then written. A deferred transaction
  // whose read snapshot another writer commits past gets SQLITE_BUSY on its
  // first write at once, without the busy handler's wait.
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin source preparation commit"));
  {
    auto stmt = MV_TRY(conn.prepare(kReadRow, "read source preparation before commit"));
    if (MV_TRY(bind_step(conn, stmt, "read source preparation before commit", {id})) != SQLITE_ROW)
      return err::refuse(Code::IO_FAILED, "read source preparation before commit: no row");
    // The state must still be "open", so a second commit is refused even when it brings the same
    // request and results.
    if (stmt.column_text(0) != request || stmt.column_text(1) != "open")
      return err::refuse(Code::TRANSACTION_CONFLICT, "source preparation changed before result commit");
  }
  for (const auto& r : results) {
    auto stmt = MV_TRY(conn.prepare(
        "INSERT INTO morvelin_source_results\n"
        "                     (operation_id,slot,profile,manifest_sha256,manifest_length)\n"
        "                     VALUES (?1,?2,?3,?4,?5)",
        "insert source result"));
    // The length is bound apart because bind_step takes only texts, and before it because
    // bind_step also steps the statement.
    if (int rc = stmt.bind(5, static_cast<std::int64_t>(r.manifest_length)); rc != SQLITE_OK)
      return conn.failure("insert source result", rc);
    MV_TRY(bind_step(conn, stmt, "insert source result", {id, r.slot, r.profile, r.manifest_sha256}));
  }
  {
    // Marked in the same transaction as the inserts, so no reader finds "prepared" without its
    // full set of results.
    auto stmt = MV_TRY(conn.prepare("UPDATE morvelin_source_preparations SET state='prepared' WHERE operation_id=?1",
                                    "mark source preparation complete"));
    MV_TRY(bind_step(conn, stmt, "mark source preparation complete", {id}));
  }
  return txn.commit("commit source preparation");
}

// An id without results gives an empty list, not a refusal.
err::Result<std::vector<SourcePreparationResult>> source_preparation_results(const Catalog& catalog,
                                                                             std::string_view id) {
  auto conn = MV_TRY(connect(catalog.path()));
  auto stmt = MV_TRY(conn.prepare(
      "SELECT slot,profile,manifest_sha256,manifest_length\n"
      "                 FROM morvelin_source_results WHERE operation_id=?1 ORDER BY slot",
      "prepare source results"));
  // Bound directly, since bind_step would already take the first step and the loop below would
  // miss that row.
  if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("read source results", rc);
  std::vector<SourcePreparationResult> out;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return conn.failure("collect source results", rc);
    // Types are checked before reading because SQLite converts other types when asked for text,
    // which would hide a malformed row.
    for (int c = 0; c < 3; ++c)
      if (stmt.column_type(c) != SQLITE_TEXT)
        return err::refuse(Code::IO_FAILED, "collect source results: a result column is not text");
    // A negative length would become a huge count in the unsigned cast: -1 would read as
    // 18446744073709551615.
    if (stmt.column_type(3) != SQLITE_INTEGER || stmt.column_int(3) < 0)
      return err::refuse(Code::IO_FAILED, "collect source results: a manifest length is not a count");
    out.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                   std::string(stmt.column_text(2)), static_cast<std::uint64_t>(stmt.column_int(3))});
  }
  return out;
}

err::Result<std::vector<std::string>> model_source_operations(const Catalog& catalog) {
  auto conn = MV_TRY(connect(catalog.path()));
  auto stmt = MV_TRY(conn.prepare(std::string(kRoster) + " ORDER BY p.operation_id", "prepare source operation roster"));
  std::vector<std::string> out;
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    // The wording tells a failure before the first row from one part way through the roster.
    if (rc != SQLITE_ROW) return conn.failure(out.empty() ? "read source operation roster" : "read source operation", rc);
    out.push_back(MV_TRY(SourceOperationRow::read(stmt).validated()));
  }
  return out;
}

err::Result<void> release_source_preparation(const Catalog& catalog, std::string_view id,
                                             const std::function<err::Result<void>()>& remove) {
  MV_TRY(source_operation_id(id));
  std::optional<SourceOperationRow> row;
  {
    auto conn = MV_TRY(connect(catalog.path()));
    auto stmt = MV_TRY(conn.prepare(std::string(kRoster) + " WHERE p.operation_id=?1", "find source operation for release"));
    if (MV_TRY(bind_step(conn, stmt, "find source operation for release", {id})) == SQLITE_ROW)
      row = SourceOperationRow::read(stmt);
  }
  // Answered before the claim below, which passes `create` as true and would otherwise make an
  // operation for an unknown id. It also lets a finished release be repeated; `remove` is not run
  // then.
  if (!row) return {};
  MV_TRY(row->validated());
  WriterGuard guard =
      MV_TRY(Catalog::resume_operation_inner(catalog.path(), id, kSourceOrg, kSourceOperationName, true));
  // Removal comes before completion, so a refusal leaves the rows by which a later release finds
  // the work again. If completion fails after it, that later release runs `remove` once more, so
  // it must accept that its target is already gone.
  MV_TRY(remove());
  return catalog.complete_operation(id);
}

}  // namespace morvelin_core::catalog
