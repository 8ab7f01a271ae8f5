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
  // The candidate may be made below, so the root is judged first.
  MV_TRY(catalog::store_lock::writable_root(store.root()));
  const auto of_tenant = [&]() -> err::Result<IngestSession> {
    IngestSession record = MV_TRY(read_session(store.root(), session));
    if (record.tenant != tenant)
      return err::refuse(Code::TRANSACTION_CONFLICT, "same ingest session was opened for a different tenant");
    return record;
  };
  // An empty folder, which a writer that died between making it and naming
  // its record leaves, is no candidate: it is made whole below.
  const auto stands = [&] { return candidate_stands(store.root(), session); };
  // Another tenant's candidate is refused as such before its row is claimed.
  if (stands()) MV_TRY(of_tenant());
  // The writer is registered in the operation's row before it looks at the
  // candidate again, and before a new one has its record: a reap removes
  // only what it has claimed the row of, and judges a record without a row
  // as a dead writer's (a catalog rebuild loses rows; the row is made again
  // here rather than leaving the candidate's objects unheld). A row with a
  // live writer is refused; one whose writer died is claimed.
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  catalog::WriterGuard guard =
      MV_TRY(catalog::Catalog::resume_operation_inner(cat.path(), session, tenant, kIngestOperation, true));
  // Judged again under the registration: a reap may have removed the
  // candidate since the first look.
  if (stands()) {
    IngestSession record = MV_TRY(of_tenant());
    return OpenedRoot{std::move(record), std::move(guard)};
  }
  if (auto made = owned::make_dirs(candidate_dir(store.root(), session), owned::of(store.root())); !made)
    return sys::classify_io("mkdir ingest candidate", made.error());
  IngestSession record;
  record.session = std::string(session);
  record.tenant = std::string(tenant);
  MV_TRY(write_session(store.root(), record));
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

// The entry as a candidate this reap may judge: the tenant of its ingest
// writer, and whether that writer's operation row stands. A candidate has
// an "ingest" operation row of its record's tenant; one whose record does
// not parse is still one with such a row (its writer died between making
// the folder and naming the record), and one whose record parses is one
// without any row (the row lost to a catalog rebuild), unless its tenant is
// the model-source one. Anything else is no candidate.
struct Judged {
  std::string tenant;
  bool row = false;
};
err::Result<std::optional<Judged>> judge(const store::Store& store, const catalog::Catalog& cat,
                                         std::string_view name) {
  auto record = read_session(store.root(), name);
  const bool parsed = record && record->session == name;
  auto conn = MV_TRY(catalog::connect(cat.path()));
  auto stmt = MV_TRY(conn.prepare("SELECT org,name FROM morvelin_operations WHERE id=?1", "read reap candidate"));
  if (int rc = stmt.bind(1, name); rc != SQLITE_OK) return conn.failure("read reap candidate", rc);
  const int rc = stmt.step();
  if (rc == SQLITE_ROW) {
    const std::string org(stmt.column_text(0));
    if (stmt.column_text(1) != kIngestOperation || (parsed && record->tenant != org)) return std::nullopt;
    return Judged{org, true};
  }
  if (rc != SQLITE_DONE) return conn.failure("read reap candidate", rc);
  if (!parsed || record->tenant == kModelSourceTenant) return std::nullopt;
  return Judged{record->tenant, false};
}

// The ingest operations' rows: id and tenant.
err::Result<std::vector<std::pair<std::string, std::string>>> ingest_rows(const catalog::Catalog& cat) {
  std::vector<std::pair<std::string, std::string>> out;
  auto conn = MV_TRY(catalog::connect(cat.path()));
  auto stmt = MV_TRY(conn.prepare("SELECT id,org FROM morvelin_operations WHERE name=?1 ORDER BY id", "read ingest rows"));
  if (int rc = stmt.bind(1, kIngestOperation); rc != SQLITE_OK) return conn.failure("read ingest rows", rc);
  for (int rc; (rc = stmt.step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return conn.failure("read ingest rows", rc);
    out.emplace_back(stmt.column_text(0), stmt.column_text(1));
  }
  return out;
}

enum class Claim : std::uint8_t { Live, Gone, Other, Ours };

// Registers this reap as the writer of the session's operation (making the
// row where `recreate`), so that nothing it removes can be a live writer's:
// a writer alive now refuses the claim, and one that starts later is
// refused until the reap is done with the session.
err::Result<Claim> claim(const catalog::Catalog& cat, std::string_view name, std::string_view tenant, bool recreate,
                         std::optional<catalog::WriterGuard>& guard) {
  auto claimed = catalog::Catalog::resume_operation_inner(cat.path(), name, tenant, kIngestOperation, recreate);
  if (!claimed) {
    if (claimed.error().code == Code::STORE_BUSY) return Claim::Live;
    if (claimed.error().code == Code::ROOT_ABSENT) return Claim::Gone;
    // Claimed meanwhile by an operation of another kind or tenant.
    if (claimed.error().code == Code::TRANSACTION_CONFLICT) return Claim::Other;
    return std::unexpected(std::move(claimed).error());
  }
  guard.emplace(std::move(*claimed));
  return Claim::Ours;
}

}  // namespace

err::Result<Reaped> reap(const store::Store& store) {
  Reaped out;
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  const fs::path ingest = store.root() / "tmp" / "ingest";
  std::vector<std::string> names;
  std::optional<sys::DirStream> listing;
  if (auto opened = sys::DirStream::open(ingest, sys::Links::NoFollow)) {
    listing.emplace(std::move(*opened));
    if (auto all = listing->names()) names = std::move(*all);
  }
  for (const std::string& raw : names) {
    const std::string name = err::lossy(raw);
    // A name that does not read back as itself cannot be the id of the row
    // it would be matched against.
    const std::optional<Judged> judged = name == raw ? MV_TRY(judge(store, cat, name)) : std::nullopt;
    if (!judged) {
      out.left.push_back(name);
      continue;
    }
    std::optional<catalog::WriterGuard> guard;
    switch (MV_TRY(claim(cat, name, judged->tenant, !judged->row, guard))) {
      case Claim::Live: out.live.push_back(name); continue;
      case Claim::Gone: continue;
      case Claim::Other: out.left.push_back(name); continue;
      case Claim::Ours: break;
    }
    if (auto removed = sys::remove_tree_at(listing->fd(), raw.c_str()); !removed)
      return sys::classify_io("reap session", removed.error());
    MV_TRY(cat.complete_operation(name));
    out.reaped.push_back(name);
  }
  // The row of a writer that died after registering and before its
  // candidate had a folder, or of an install that removed its candidate
  // and died before completing: it would hold its objects for ever.
  for (const auto& [id, tenant] : MV_TRY(ingest_rows(cat))) {
    if (std::ranges::find(names, id) != names.end() || !check_name(id)) continue;
    std::optional<catalog::WriterGuard> guard;
    switch (MV_TRY(claim(cat, id, tenant, false, guard))) {
      case Claim::Live: out.live.push_back(id); continue;
      case Claim::Gone:
      case Claim::Other: continue;
      case Claim::Ours: break;
    }
    // A candidate made since the listing is left for the next reap.
    struct stat st{};
    if (sys::path_lstat(candidate_dir(store.root(), id).c_str(), &st) == 0) continue;
    MV_TRY(cat.complete_operation(id));
    out.reaped.push_back(id);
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
