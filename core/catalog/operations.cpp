// Catalog operations: beginning, resuming (claiming), completing and
// abandoning rows of morvelin_operations, each owned by the writer
// registration whose marker the row names.
#include <unistd.h>

#include <string>

#include "core/base/values/utf8.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/store_lock.hpp"

namespace morvelin_core::catalog {

namespace fs = std::filesystem;
using err::Code;

namespace {

constexpr const char* kInsertOperation =
    "INSERT INTO morvelin_operations\n"
    "                         (id,org,name,writer_marker) VALUES (?1,?2,?3,?4)";
constexpr const char* kBeginOperation =
    "INSERT INTO morvelin_operations\n"
    "                 (id,org,name,writer_marker) VALUES (?1,?2,?3,?4)";
constexpr const char* kClaimOperation =
    "UPDATE morvelin_operations\n"
    "                         SET writer_marker=?2\n"
    "                         WHERE id=?1";

err::Result<fs::path> store_root(const fs::path& catalog) {
  fs::path parent = catalog.parent_path();
  if (parent.empty()) return err::refuse(Code::IO_FAILED, "catalog has no store parent");
  return parent;
}

// A registration whose marker path reads back as itself from its text.
err::Result<WriterGuard> register_writer(const fs::path& root) {
  auto guard = MV_TRY(WriterGuard::acquire(root));
  const std::string& raw = guard.marker().native();
  if (!utf8::valid(raw))
    return err::refusef(Code::STORE_ERA,
                        "{}: a store root whose path is not valid UTF-8 cannot record the writer of an operation; "
                        "open the store under a UTF-8 path",
                        sys::show(root));
  return guard;
}

// Binds the four columns of a new row: id, org, name, marker text.
err::Result<void> bind_row(Connection& conn, Statement& stmt, std::string_view step, std::string_view id,
                           std::string_view org, std::string_view name, std::string_view marker) {
  for (auto [i, v] : {std::pair<int, std::string_view>{1, id}, {2, org}, {3, name}, {4, marker}}) {
    if (int rc = stmt.bind(i, v); rc != SQLITE_OK) return conn.failure(step, rc);
  }
  return {};
}

// Runs a statement that returns no row.
err::Result<void> run(Connection& conn, Statement& stmt, std::string_view step) {
  int rc = stmt.step();
  if (rc != SQLITE_DONE) return conn.failure(step, rc);
  return {};
}

// A dead writer's marker is removed only where writer markers live: the
// recorded text comes from the catalog, and a row must not be able to make
// a resume unlink an arbitrary file.
void remove_dead_marker(const fs::path& root, const fs::path& recorded) {
  if (recorded.parent_path() != root / "tmp" / "writers" || recorded.extension() != ".writer") return;
  (void)sys::path_unlink(recorded.c_str());
}

}  // namespace

err::Result<WriterGuard> Catalog::begin_operation(std::string_view id, std::string_view org,
                                                  std::string_view name) const {
  const fs::path root = MV_TRY(store_root(path_));
  auto guard = MV_TRY(register_writer(root));
  auto conn = MV_TRY(connect(path_));
  auto stmt = MV_TRY(conn.prepare(kBeginOperation, "begin operation"));
  MV_TRY(bind_row(conn, stmt, "begin operation", id, org, name, guard.marker().native()));
  // On failure the guard goes with the refusal, removing its marker.
  MV_TRY(run(conn, stmt, "begin operation"));
  return guard;
}

err::Result<WriterGuard> Catalog::resume_operation(std::string_view id, std::string_view org,
                                                   std::string_view name) const {
  return resume_operation_inner(path_, id, org, name, true);
}

err::Result<WriterGuard> Catalog::resume_operation_inner(const fs::path& catalog, std::string_view id,
                                                         std::string_view org, std::string_view name,
                                                         bool recreate) {
  const fs::path root = MV_TRY(store_root(catalog));
  // Declared first, so that on every refusal the transaction is rolled back
  // and the connection closed before the registration is released.
  auto guard = MV_TRY(register_writer(root));
  const std::string& own = guard.marker().native();
  auto conn = MV_TRY(connect(catalog));
  // Immediate: the row is read and then written. A deferred transaction
  // whose read snapshot another writer commits past gets SQLITE_BUSY on its
  // first write at once, without the busy handler's wait.
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin operation resume"));

  std::optional<std::string> recorded;
  bool same_repository = false;
  {
    auto stmt = MV_TRY(conn.prepare("SELECT writer_marker,org,name FROM morvelin_operations WHERE id=?1",
                                    "read operation resume"));
    if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("read operation resume", rc);
    int rc = stmt.step();
    if (rc == SQLITE_ROW) {
      recorded = std::string(stmt.column_text(0));
      same_repository = stmt.column_text(1) == org && stmt.column_text(2) == name;
    } else if (rc != SQLITE_DONE) {
      return conn.failure("read operation resume", rc);
    }
  }

  if (!recorded) {
    if (!recreate) return err::refuse(Code::ROOT_ABSENT, "predecessor operation is no longer retained");
    auto stmt = MV_TRY(conn.prepare(kInsertOperation, "recreate operation after rebuild"));
    MV_TRY(bind_row(conn, stmt, "recreate operation after rebuild", id, org, name, own));
    MV_TRY(run(conn, stmt, "recreate operation after rebuild"));
  } else {
    if (!same_repository)
      return err::refuse(Code::TRANSACTION_CONFLICT, "same operation id was opened for a different repository");
    if (MV_TRY(marker_is_live(*recorded)))
      return err::refusef(Code::STORE_BUSY, "operation already has a live writer{}",
                          store_lock::held_by(*recorded, store_lock::owner_of(root).uid));
    if (*recorded != own) remove_dead_marker(root, *recorded);
    auto stmt = MV_TRY(conn.prepare(kClaimOperation, "claim resumed operation"));
    if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("claim resumed operation", rc);
    if (int rc = stmt.bind(2, std::string_view(own)); rc != SQLITE_OK)
      return conn.failure("claim resumed operation", rc);
    MV_TRY(run(conn, stmt, "claim resumed operation"));
  }
  MV_TRY(txn.commit("commit operation resume"));
  return guard;
}

err::Result<std::optional<std::string>> Catalog::operation_marker(std::string_view id) const {
  auto conn = MV_TRY(connect(path_));
  auto stmt = MV_TRY(conn.prepare("SELECT writer_marker FROM morvelin_operations WHERE id=?1", "read operation"));
  if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("read operation", rc);
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(std::string(stmt.column_text(0)));
  if (rc != SQLITE_DONE) return conn.failure("read operation", rc);
  return std::optional<std::string>();
}

err::Result<void> Catalog::complete_operation(std::string_view id) const {
  auto conn = MV_TRY(connect(path_));
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN DEFERRED", "begin operation completion"));
  {
    auto stmt = MV_TRY(conn.prepare("DELETE FROM morvelin_operations WHERE id=?1", "delete completed operation and holds"));
    if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("delete completed operation and holds", rc);
    MV_TRY(run(conn, stmt, "delete completed operation and holds"));
  }
  if (sqlite3_changes(conn.get()) != 1) return err::refuse(Code::TRANSACTION_CLOSED, "operation is not open");
  return txn.commit("commit operation completion");
}

err::Result<void> Catalog::abandon(std::string_view id, bool grants_revoked) const {
  if (!grants_revoked) return err::refuse(Code::STORE_BUSY, "abandon requires revoked grants");
  auto conn = MV_TRY(connect(path_));
  // The write lock is taken before the row is read, so that the liveness
  // verdict still holds when the row is deleted.
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin abandon"));
  std::optional<std::string> recorded;
  {
    auto stmt = MV_TRY(conn.prepare("SELECT writer_marker FROM morvelin_operations WHERE id=?1", "read abandon candidate"));
    if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("read abandon candidate", rc);
    int rc = stmt.step();
    if (rc == SQLITE_ROW) recorded = std::string(stmt.column_text(0));
    else if (rc != SQLITE_DONE) return conn.failure("read abandon candidate", rc);
  }
  if (recorded && MV_TRY(marker_is_live(*recorded)))
    return err::refuse(Code::STORE_BUSY, "operation writer is still live");
  {
    auto stmt = MV_TRY(conn.prepare("DELETE FROM morvelin_operations WHERE id=?1", "delete abandoned operation and holds"));
    if (int rc = stmt.bind(1, id); rc != SQLITE_OK) return conn.failure("delete abandoned operation and holds", rc);
    MV_TRY(run(conn, stmt, "delete abandoned operation and holds"));
  }
  return txn.commit("commit abandonment");
}

}  // namespace morvelin_core::catalog
