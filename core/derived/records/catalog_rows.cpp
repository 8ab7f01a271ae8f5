/*
 * Stores derived transactions as one document row plus one row per accepted part, and joins the
 * two again on reading. Writes take two paths: accept_part inserts a single part row and leaves
 * the document alone, while a Txn loads rows for the caller to edit and its commit deletes and
 * reinserts everything in its scope. Both paths take the write lock before they read, so what they
 * decide on cannot change before they write. The readers take an open connection and can therefore
 * run inside such a transaction.
 */
#include "core/derived/records/catalog_rows.hpp"

#include <algorithm>

#include "core/derived/records/sessions.hpp"

namespace morvelin_core::meta {

namespace {

using err::Code;
using derived::AddedPart;
using derived::TransactionRow;

constexpr const char* kPartInsert =
    "INSERT INTO morvelin_derived_parts(id,component,key,role,part)\n"
    "                         VALUES (?1,?2,?3,?4,?5)";

// Binds `bytes` as a BLOB: the tables are STRICT and refuse text there.
int bind_blob(catalog::Statement& stmt, int index, std::string_view bytes) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during this call, so the caller's buffer need not
  // outlive it.
  return sqlite3_bind_blob64(stmt.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// Runs a statement to its end; a failure is refused under `step`.
err::Result<void> run(catalog::Connection& conn, catalog::Statement& stmt, std::string_view step) {
  int rc = stmt.step();
  // A single step completes the plain INSERT and DELETE statements passed in here; a returned row
  // would count as success too.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return conn.failure(step, rc);
  return {};
}

err::Result<void> bind_all(catalog::Connection& conn, catalog::Statement& stmt, std::string_view step,
                           std::initializer_list<std::string_view> texts) {
  // SQLite numbers parameters from 1, so the texts go to ?1, ?2 and so on in list order.
  int i = 1;
  for (auto t : texts) {
    int rc = stmt.bind(i++, t);
    if (rc != SQLITE_OK) return conn.failure(step, rc);
  }
  return {};
}

err::Result<void> insert_part(catalog::Connection& conn, std::string_view id, const AddedPart& p,
                              std::string_view step) {
  auto stmt = MV_TRY(conn.prepare(kPartInsert, step));
  MV_TRY(bind_all(conn, stmt, step, {id, p.component, p.key, p.role}));
  auto bytes = derived::part_bytes(p.part);
  int rc = bind_blob(stmt, 5, bytes);
  if (rc != SQLITE_OK) return conn.failure(step, rc);
  return run(conn, stmt, step);
}

err::Result<void> delete_where(catalog::Connection& conn, const char* sql, std::optional<std::string_view> id,
                               std::string_view step) {
  auto stmt = MV_TRY(conn.prepare(sql, step));
  // Without an id the statement has no parameter to bind and empties the whole table.
  if (id) MV_TRY(bind_all(conn, stmt, step, {*id}));
  return run(conn, stmt, step);
}

// The session test on an open connection; the row document's parts when it
// had to be read.
err::Result<std::optional<std::vector<AddedPart>>> test_session(catalog::Connection& conn, std::string_view id,
                                                               std::uint64_t session) {
  {
    auto stmt = MV_TRY(conn.prepare("SELECT open_session FROM morvelin_derived_transactions WHERE id=?1",
                                    "read writer session"));
    MV_TRY(bind_all(conn, stmt, "read writer session", {id}));
    int rc = stmt.step();
    if (rc == SQLITE_ROW) {
      // The sign is tested before the cast because a negative value would wrap: -1 would become
      // 18446744073709551615 and could equal a session. A session above the signed 64-bit range is
      // stored as a negative number, so it fails here and is settled by the full row below. The
      // empty optional tells the caller that no document was parsed.
      if (stmt.column_type(0) == SQLITE_INTEGER && stmt.column_int(0) >= 0 &&
          static_cast<std::uint64_t>(stmt.column_int(0)) == session) {
        return std::optional<std::vector<AddedPart>>();
      }
    } else if (rc != SQLITE_DONE) {
      return conn.failure("read writer session", rc);
    }
  }
  // Reached when the row is missing, its column is NULL or the column holds another session.
  // open_row then decides from the parsed row, or from an empty list when there is none, and its
  // refusal returns before front() is used.
  auto row = MV_TRY(read_derived_row(conn, id));
  std::vector<TransactionRow> rows;
  if (row) rows.push_back(std::move(*row));
  MV_TRY(derived::open_row(rows, id, session));
  return std::optional<std::vector<AddedPart>>(std::move(rows.front().added_parts));
}

// Decodes the document alone; callers must pass the part rows to accept_stored before they use the
// result.
err::Result<TransactionRow> row_of(std::string_view bytes) {
  auto value = MV_TRY(canon::parse_canonical(bytes, derived::kDocumentCap));
  return TransactionRow::from_value(value);
}

}  // namespace

err::Result<std::vector<AddedPart>> read_parts(catalog::Connection& conn, std::string_view id) {
  auto stmt = MV_TRY(conn.prepare(
      "SELECT component,key,role,part FROM morvelin_derived_parts\n"
      "             WHERE id=?1 ORDER BY component,key,role",
      "prepare derived parts"));
  MV_TRY(bind_all(conn, stmt, "read derived parts", {id}));
  struct Raw {
    std::string component, key, role, part;
  };
  std::vector<Raw> raws;
  for (;;) {
    int rc = stmt.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return conn.failure("collect derived parts", rc);
    // SQLite may free or reuse column text on the next step, so each field is copied before the
    // loop goes on.
    raws.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                    std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
  }
  std::vector<AddedPart> parts;
  parts.reserve(raws.size());
  for (const auto& r : raws) parts.push_back(MV_TRY(AddedPart::stored(r.component, r.key, r.role, r.part)));
  return parts;
}

err::Result<std::optional<TransactionRow>> read_derived_row(catalog::Connection& conn, std::string_view id) {
  std::string bytes;
  {
    auto stmt = MV_TRY(conn.prepare("SELECT bytes FROM morvelin_derived_transactions WHERE id=?1",
                                    "read derived transaction"));
    MV_TRY(bind_all(conn, stmt, "read derived transaction", {id}));
    int rc = stmt.step();
    // A missing row is an empty result and not a refusal; callers decide what absence means.
    if (rc == SQLITE_DONE) return std::optional<TransactionRow>();
    if (rc != SQLITE_ROW) return conn.failure("read derived transaction", rc);
    bytes = std::string(stmt.column_text(0));
  }
  auto row = MV_TRY(row_of(bytes));
  MV_TRY(row.accept_stored(MV_TRY(read_parts(conn, id))));
  // The id inside the document must agree with the key it was found under, so a document stored
  // under another transaction's key is refused.
  if (row.id != id) return err::refuse(Code::TRANSACTION_CONFLICT, "derived row differs from its primary key");
  return std::optional<TransactionRow>(std::move(row));
}

err::Result<std::vector<TransactionRow>> read_derived(catalog::Connection& conn) {
  // All documents are copied out before any is decoded, so the cursor is closed by the time the
  // part query runs for each row.
  std::vector<std::string> all;
  {
    auto stmt = MV_TRY(conn.prepare("SELECT bytes FROM morvelin_derived_transactions ORDER BY id",
                                    "prepare derived rows"));
    for (;;) {
      int rc = stmt.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return conn.failure("read derived rows", rc);
      all.emplace_back(stmt.column_text(0));
    }
  }
  std::vector<TransactionRow> rows;
  for (const auto& bytes : all) {
    auto row = MV_TRY(row_of(bytes));
    MV_TRY(row.accept_stored(MV_TRY(read_parts(conn, row.id))));
    rows.push_back(std::move(row));
  }
  return rows;
}

err::Result<void> check_session(const Meta& meta, std::string_view id, std::uint64_t session) {
  // No lock is held here, so the answer may be outdated once it is returned. accept_part repeats
  // the test under its own write lock for that reason.
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  MV_TRY(test_session(conn, id, session));
  return {};
}

err::Result<bool> accept_part(const Meta& meta, std::string_view id, std::uint64_t session, const AddedPart& part) {
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  // Locking before the session test keeps another writer from taking over the session between the
  // test and the insert.
  auto txn = MV_TRY(catalog::Txn::begin(conn, "BEGIN IMMEDIATE", "begin part acceptance"));
  auto document_parts = MV_TRY(test_session(conn, id, session));
  // Parts are compared in the encoding that insert_part stores, so sending the same part again
  // matches byte for byte.
  const std::string bytes = derived::part_bytes(part.part);
  auto differs = [&] {
    return err::refusef(Code::TRANSACTION_CONFLICT, "added value {}/{}#{} differs from accepted bytes",
                        part.component, part.key, part.role);
  };
  std::optional<std::string> accepted;
  {
    auto stmt = MV_TRY(conn.prepare(
        "SELECT part FROM morvelin_derived_parts\n"
        "                 WHERE id=?1 AND component=?2 AND key=?3 AND role=?4",
        "read accepted part"));
    MV_TRY(bind_all(conn, stmt, "read accepted part", {id, part.component, part.key, part.role}));
    int rc = stmt.step();
    if (rc == SQLITE_ROW) {
      accepted = std::string(stmt.column_text(0));
    } else if (rc != SQLITE_DONE) {
      return conn.failure("read accepted part", rc);
    }
  }
  // The part table is asked first. document_parts is set just when the session test had to parse
  // the row, and a part found there counts as accepted too.
  if (!accepted && document_parts) {
    for (const auto& p : *document_parts) {
      if (p.component == part.component && p.key == part.key && p.role == part.role) {
        accepted = derived::part_bytes(p.part);
        break;
      }
    }
  }
  // An accepted part is not overwritten. Nothing has been written at this point, so the rollback
  // merely releases the lock.
  if (accepted) {
    txn.rollback();
    if (*accepted != bytes) return differs();
    return false;
  }
  MV_TRY(insert_part(conn, id, part, "write accepted part"));
  MV_TRY(txn.commit("commit accepted part"));
  return true;
}

err::Result<std::optional<TransactionRow>> derived_row(const Meta& meta, std::string_view id) {
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  return read_derived_row(conn, id);
}

err::Result<std::uint64_t> part_count(const Meta& meta, std::string_view id) {
  auto conn = MV_TRY(catalog::connect(meta.catalog_path()));
  auto stmt = MV_TRY(conn.prepare("SELECT count(*) FROM morvelin_derived_parts WHERE id=?1", "count derived parts"));
  MV_TRY(bind_all(conn, stmt, "count derived parts", {id}));
  int rc = stmt.step();
  // count(*) yields one row even for an unknown id, with the value 0, so any other result code is
  // a failure.
  if (rc != SQLITE_ROW) return conn.failure("count derived parts", rc);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt.column_int(0), 0));
}

err::Result<Txn> txn(const Meta& meta) {
  Txn t;
  t.conn_ = std::make_unique<catalog::Connection>(MV_TRY(catalog::connect(meta.catalog_path())));
  t.txn_.emplace(MV_TRY(catalog::Txn::begin(*t.conn_, "BEGIN IMMEDIATE", "begin derived transaction")));
  // Read under the lock, so edits cannot overwrite a commit made in between. commit rewrites both
  // tables from this list, which means that a row the caller removes from it is deleted.
  t.rows = MV_TRY(read_derived(*t.conn_));
  return t;
}

err::Result<Txn> txn_for(const Meta& meta, std::string_view id) {
  Txn t;
  t.conn_ = std::make_unique<catalog::Connection>(MV_TRY(catalog::connect(meta.catalog_path())));
  t.txn_.emplace(MV_TRY(catalog::Txn::begin(*t.conn_, "BEGIN IMMEDIATE", "begin derived transaction")));
  // This limits commit to one id; left unset, commit would clear both tables.
  t.scope_ = std::string(id);
  // An unknown id leaves rows empty, and the caller may then add the row for it.
  if (auto row = MV_TRY(read_derived_row(*t.conn_, id))) t.rows.push_back(std::move(*row));
  return t;
}

err::Result<void> Txn::commit() && {
  for (auto& r : rows) r.normalize();
  // Sorting puts equal ids side by side, so the loop below finds a duplicate by comparing
  // neighbours. Both this check and the scope check run before the first delete.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TransactionRow& a, const TransactionRow& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].id == rows[i - 1].id) {
      return err::refuse(Code::TRANSACTION_CONFLICT, "duplicate derived transaction id");
    }
  }
  auto& conn = *conn_;
  if (!scope_) {
    MV_TRY(delete_where(conn, "DELETE FROM morvelin_derived_transactions", std::nullopt, "clear derived transactions"));
    MV_TRY(delete_where(conn, "DELETE FROM morvelin_derived_parts", std::nullopt, "replace derived parts"));
  } else {
    // An empty list is allowed and deletes the scoped transaction together with its parts.
    if (rows.size() > 1 || (rows.size() == 1 && rows.front().id != *scope_)) {
      return err::refuse(Code::TRANSACTION_CONFLICT, "scoped transaction changed another writer");
    }
    MV_TRY(delete_where(conn, "DELETE FROM morvelin_derived_transactions WHERE id=?1", *scope_,
                        "replace derived transaction"));
    MV_TRY(delete_where(conn, "DELETE FROM morvelin_derived_parts WHERE id=?1", *scope_, "replace derived parts"));
  }
  for (const auto& r : rows) {
    auto [bytes, open] = r.stored();
    auto stmt = MV_TRY(conn.prepare(
        "INSERT INTO morvelin_derived_transactions(id,bytes,open_session)\n"
        "                     VALUES (?1,?2,?3)",
        "write derived transaction"));
    MV_TRY(bind_all(conn, stmt, "write derived transaction", {r.id}));
    int rc = bind_blob(stmt, 2, bytes);
    if (rc == SQLITE_OK) {
      // A NULL fails the integer test in test_session, so a row without an open session is judged
      // there from its full document.
      rc = open ? stmt.bind(3, static_cast<std::int64_t>(*open)) : sqlite3_bind_null(stmt.get(), 3);
    }
    if (rc != SQLITE_OK) return conn.failure("write derived transaction", rc);
    MV_TRY(run(conn, stmt, "write derived transaction"));
    for (const auto& p : r.added_parts) MV_TRY(insert_part(conn, r.id, p, "write derived part"));
  }
  MV_TRY(txn_->commit("commit derived transactions"));
  return {};
}

}  // namespace morvelin_core::meta
