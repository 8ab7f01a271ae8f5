#include "core/catalog/counts.hpp"

#include "core/catalog/catalog.hpp"

namespace morvelin_core::catalog {

// An insert counts only a row that is new: an upsert or an INSERT OR
// REPLACE of an existing row changes no count (a replace's implicit delete
// fires no trigger). A statement that fails undoes its trigger's update
// with it.
const char* const kCountsSchema =
    "CREATE TABLE IF NOT EXISTS morvelin_counts (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  n INTEGER NOT NULL\n"
    ") STRICT;\n"
    "CREATE TRIGGER IF NOT EXISTS morvelin_verified_blobs_added\n"
    "  BEFORE INSERT ON morvelin_verified_blobs\n"
    "  WHEN NOT EXISTS (SELECT 1 FROM morvelin_verified_blobs WHERE sha256=NEW.sha256)\n"
    "  BEGIN UPDATE morvelin_counts SET n=n+1 WHERE name='verified_blobs'; END;\n"
    "CREATE TRIGGER IF NOT EXISTS morvelin_verified_blobs_removed\n"
    "  AFTER DELETE ON morvelin_verified_blobs\n"
    "  BEGIN UPDATE morvelin_counts SET n=n-1 WHERE name='verified_blobs'; END;\n"
    "INSERT INTO morvelin_counts (name, n)\n"
    "  SELECT 'verified_blobs', count(*) FROM morvelin_verified_blobs WHERE 1\n"
    "  ON CONFLICT(name) DO UPDATE SET n=excluded.n;\n";

namespace {

constexpr std::string_view kKept = "SELECT n FROM morvelin_counts WHERE name='verified_blobs'";

// The kept count, or nothing when the catalog does not keep one yet.
err::Result<std::optional<std::uint64_t>> kept(Connection& conn) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), kKept.data(), static_cast<int>(kKept.size()), &raw, nullptr);
  Statement stmt(raw);
  // No such table: a catalog from before the count.
  if (rc == SQLITE_ERROR) return std::nullopt;
  if (rc != SQLITE_OK) return conn.failure("count verified blobs", rc);
  rc = stmt.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return conn.failure("count verified blobs", rc);
  const std::int64_t n = stmt.column_int(0);
  return static_cast<std::uint64_t>(n < 0 ? 0 : n);
}

// Adds the count (or sets it to the rows present) under the write lock, so
// that no admission runs between the count and the triggers.
err::Result<void> add_count(Connection& conn, std::string_view step) {
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", step));
  MV_TRY(conn.exec(kCountsSchema, step));
  return txn.commit(step);
}

}  // namespace

err::Result<std::uint64_t> verified_count(const std::filesystem::path& catalog) {
  auto conn = MV_TRY(validated(catalog, Need::Reading));
  if (auto n = MV_TRY(kept(conn))) return *n;
  auto stmt = MV_TRY(conn.prepare("SELECT count(*) FROM morvelin_verified_blobs", "count verified blobs"));
  const int rc = stmt.step();
  if (rc != SQLITE_ROW) return conn.failure("count verified blobs", rc);
  return static_cast<std::uint64_t>(stmt.column_int(0));
}

err::Result<void> keep_count(const std::filesystem::path& catalog) {
  auto conn = MV_TRY(connect(catalog));
  if (MV_TRY(kept(conn))) return {};
  return add_count(conn, "add verified blob count");
}

err::Result<void> recount_verified(const std::filesystem::path& catalog) {
  auto conn = MV_TRY(connect(catalog));
  return add_count(conn, "recount verified blobs");
}

}  // namespace morvelin_core::catalog
