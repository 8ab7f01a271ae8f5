// Exact holds on a connection of their own, and the repository commit: the
// one transaction in which a repository document is replaced together with
// its released-manifest rows.
#include "core/catalog/admission.hpp"
#include "core/catalog/catalog.hpp"

namespace morvelin_core::catalog {

err::Result<void> Catalog::hold(std::string_view operation_id, std::string_view key, std::uint64_t length) const {
  Connection conn = MV_TRY(connect(path_));
  return hold_on(conn, operation_id, key, length);
}

err::Result<std::vector<storage::HeldKey>> Catalog::exact_holds() const {
  Connection conn = MV_TRY(connect(path_));
  Statement rows = MV_TRY(conn.prepare("SELECT key, length FROM morvelin_holds ORDER BY key", "read exact holds"));
  std::vector<storage::HeldKey> out;
  for (;;) {
    const int rc = rows.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return conn.failure("read exact holds", rc);
    const std::int64_t length = rows.column_int(1);
    if (rows.column_type(0) != SQLITE_TEXT || length < 0)
      return err::refuse(err::Code::IO_FAILED, "read exact holds: a hold row is not a key and a length");
    const std::string_view key = rows.column_text(0);
    const std::string_view kind = key.starts_with("manifests/") ? "manifest" : "blob";
    // Read back through the one strict reader of held keys, so a row that
    // is not a store key never reaches a collection plan.
    storage::HeldKey held = MV_TRY(storage::HeldKey::parse_line(
        storage::HeldKey{std::string(key), std::string(kind), {}, static_cast<std::uint64_t>(length)}.line()));
    if (!out.empty() && out.back().key == held.key) {
      if (out.back().length != held.length)
        return err::refuse(err::Code::LENGTH_MISMATCH, "operations hold one key at different lengths");
      continue;
    }
    out.push_back(std::move(held));
  }
  return out;
}

err::Result<void> Catalog::commit_repository(std::string_view org, std::string_view name,
                                             RepositoryCommitBody& body) const {
  Connection conn = MV_TRY(connect(path_));
  Txn txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin repository commit"));
  // The rows come from the new state before the document is touched, so
  // nothing that can fail for reasons elsewhere in the store stands between
  // the replacement and COMMIT.
  const std::vector<std::string> released = MV_TRY(body.prepare());
  {
    Statement del = MV_TRY(
        conn.prepare("DELETE FROM morvelin_released_manifests WHERE org=?1 AND name=?2", "delete old repository projection"));
    if (del.bind(1, org) != SQLITE_OK || del.bind(2, name) != SQLITE_OK) return conn.failure("delete old repository projection");
    const int rc = del.step();
    if (rc != SQLITE_DONE) return conn.failure("delete old repository projection", rc);
  }
  if (!released.empty()) {
    Statement ins = MV_TRY(conn.prepare(
        "INSERT INTO morvelin_released_manifests(org,name,manifest_sha256)\n"
        "                 VALUES (?1,?2,?3) ON CONFLICT DO NOTHING",
        "insert released manifest"));
    for (const std::string& digest : released) {
      ins.reset();
      if (ins.bind(1, org) != SQLITE_OK || ins.bind(2, name) != SQLITE_OK || ins.bind(3, digest) != SQLITE_OK)
        return conn.failure("insert released manifest");
      const int rc = ins.step();
      if (rc != SQLITE_DONE) return conn.failure("insert released manifest", rc);
    }
  }
  MV_TRY(body.publish());
  if (auto done = txn.commit("commit repository projection"); !done) {
    body.revert();
    return done;
  }
  body.settle();
  return {};
}

err::Result<void> Catalog::replace_all(std::span<const Released> rows) const {
  Connection conn = MV_TRY(connect(path_));
  Txn txn = MV_TRY(Txn::begin(conn, "BEGIN DEFERRED", "begin projection rebuild"));
  MV_TRY(conn.exec("DELETE FROM morvelin_released_manifests;", "clear projection"));
  Statement ins = MV_TRY(conn.prepare(
      "INSERT INTO morvelin_released_manifests(org,name,manifest_sha256) VALUES (?1,?2,?3) ON CONFLICT DO NOTHING",
      "insert released manifest"));
  for (const Released& row : rows) {
    ins.reset();
    if (ins.bind(1, row.org) != SQLITE_OK || ins.bind(2, row.name) != SQLITE_OK ||
        ins.bind(3, row.manifest_sha256) != SQLITE_OK)
      return conn.failure("insert released manifest");
    const int rc = ins.step();
    if (rc != SQLITE_DONE) return conn.failure("insert released manifest", rc);
  }
  return txn.commit("commit projection rebuild");
}

}  // namespace morvelin_core::catalog
