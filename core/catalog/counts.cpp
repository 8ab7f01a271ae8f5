#include "core/catalog/counts.hpp"

#include "core/catalog/catalog.hpp"

namespace morvelin_core::catalog {

err::Result<std::uint64_t> verified_count(const std::filesystem::path& catalog) {
  auto conn = MV_TRY(connect(catalog));
  auto stmt = MV_TRY(conn.prepare("SELECT count(*) FROM morvelin_verified_blobs", "count verified blobs"));
  const int rc = stmt.step();
  if (rc != SQLITE_ROW) return conn.failure("count verified blobs", rc);
  return static_cast<std::uint64_t>(stmt.column_int(0));
}

}  // namespace morvelin_core::catalog
