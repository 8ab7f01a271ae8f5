#include "core/ingest/candidate/candidate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/keys.hpp"
#include "core/repository/census/census.hpp"

namespace morvelin_core::ingest::transaction {

namespace fs = std::filesystem;
using err::Code;

err::Result<OpenedRoot> open_root(const store::Store& store, std::string_view session, std::string_view tenant) {
  // The directory is made from the name: "..", or a name with a "/", would
  // make it outside `tmp/ingest`.
  MV_TRY(check_name(session));
  // The candidate is made before the operation registers its writer, so
  // the root is judged here first.
  MV_TRY(catalog::store_lock::writable_root(store.root()));
  const fs::path dir = candidate_dir(store.root(), session);
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    IngestSession record = MV_TRY(read_session(store.root(), session));
    if (record.tenant != tenant)
      return err::refuse(Code::TRANSACTION_CONFLICT, "same ingest session was opened for a different tenant");
    const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
    // A catalog rebuild loses operation rows; the candidate's row is made
    // again rather than leaving its objects unheld.
    catalog::WriterGuard guard =
        MV_TRY(catalog::Catalog::resume_operation_inner(cat.path(), session, tenant, kIngestOperation, true));
    return OpenedRoot{std::move(record), std::move(guard)};
  }
  if (auto made = owned::make_dirs(dir, owned::of(store.root())); !made)
    return sys::classify_io("mkdir ingest candidate", made.error());
  IngestSession record;
  record.session = std::string(session);
  record.tenant = std::string(tenant);
  MV_TRY(write_session(store.root(), record));
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  catalog::WriterGuard guard = MV_TRY(cat.begin_operation(session, tenant, kIngestOperation));
  return OpenedRoot{std::move(record), std::move(guard)};
}

err::Result<catalog::WriterGuard> resume_operation(const store::Store& store, std::string_view session,
                                                   const ids::ObjectRef& manifest_ref,
                                                   const manifest::Manifest& manifest) {
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  const IngestSession record = MV_TRY(read_session(store.root(), session));
  catalog::WriterGuard guard =
      MV_TRY(catalog::Catalog::resume_operation_inner(cat.path(), session, record.tenant, kIngestOperation, true));
  MV_TRY(cat.hold(session, MV_TRY(storage::manifest_key(manifest_ref.sha256)), manifest_ref.length));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, manifest));
  for (const ids::ObjectRef* object : MV_TRY(walk.distinct()))
    MV_TRY(cat.hold(session, MV_TRY(storage::blob_key(object->sha256)), object->length));
  return guard;
}

namespace {

// Whether the entry is an ingest candidate this reap may judge: its record
// parses and its operation row, when there is one, is the ingest operation
// of the record's tenant.
err::Result<bool> is_ingest_candidate(const store::Store& store, const catalog::Catalog& cat, std::string_view name) {
  auto record = read_session(store.root(), name);
  if (!record || record->session != name) return false;
  auto conn = MV_TRY(catalog::connect(cat.path()));
  auto stmt = MV_TRY(conn.prepare("SELECT org,name FROM morvelin_operations WHERE id=?1", "read reap candidate"));
  if (int rc = stmt.bind(1, name); rc != SQLITE_OK) return conn.failure("read reap candidate", rc);
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) return stmt.column_text(0) == record->tenant && stmt.column_text(1) == kIngestOperation;
  if (rc != SQLITE_DONE) return conn.failure("read reap candidate", rc);
  return record->tenant != kModelSourceTenant;
}

}  // namespace

err::Result<Reaped> reap(const store::Store& store) {
  Reaped out;
  const fs::path ingest = store.root() / "tmp" / "ingest";
  auto listing = sys::DirStream::open(ingest, sys::Links::NoFollow);
  if (!listing) return out;
  auto names = listing->names();
  if (!names) return out;
  for (const std::string& raw : *names) {
    const std::string name = err::lossy(raw);
    const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
    // A name that does not read back as itself cannot be the id of the row
    // it would be matched against.
    if (name != raw || !MV_TRY(is_ingest_candidate(store, cat, name))) {
      out.left.push_back(name);
      continue;
    }
    auto abandoned = cat.abandon(name, true);
    if (!abandoned) {
      if (abandoned.error().code != Code::STORE_BUSY) return std::unexpected(std::move(abandoned).error());
      out.live.push_back(name);
      continue;
    }
    if (auto removed = sys::remove_tree_at(listing->fd(), raw.c_str()); !removed)
      return sys::classify_io("reap session", removed.error());
    out.reaped.push_back(name);
  }
  for (auto* list : {&out.reaped, &out.live, &out.left}) std::sort(list->begin(), list->end());
  return out;
}

std::vector<std::string> installed(const store::Store& store) {
  // Releases come from the repository documents alone: the blob tree is
  // not walked, so nothing standing in it hides them.
  auto census = storage::Census::open_metadata(store.root());
  if (!census) return {};
  auto projection = census->projection();
  if (!projection) return {};
  std::vector<std::string> out;
  for (const storage::ReleaseRow& row : projection->releases) out.push_back(row.manifest_sha256);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace morvelin_core::ingest::transaction
