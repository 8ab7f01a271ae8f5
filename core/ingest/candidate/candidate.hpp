// Candidates of the command line's ingest: a directory `tmp/ingest/<session>`
// with its session record, tied to one catalog operation (id = the session,
// org = its tenant, name "ingest") whose writer marker names the process
// working on it and whose holds keep the candidate's objects from
// collection. Opening, resuming and reaping keep directory and row in step.
//
// Each call runs on its caller's thread; liveness is the writer marker's
// lock, tested inside the catalog's write transaction, so nothing here
// removes a candidate whose writer still runs. The guards returned must be
// kept for as long as the caller works on the candidate.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/catalog/catalog.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::transaction {

inline constexpr std::string_view kIngestOperation = "ingest";
// The tenant of model-source preparations, whose sessions their own
// operation ("model-source-preparation") owns between calls.
inline constexpr std::string_view kModelSourceTenant = "_morvelin";

struct OpenedRoot {
  IngestSession record;
  catalog::WriterGuard guard;
};

// Reopens the candidate of `session` (its record read, its tenant compared,
// its operation claimed or recreated) or creates it (directory, a fresh
// record, a new operation). TRANSACTION_CONFLICT "same ingest session was
// opened for a different tenant"; IO_FAILED "mkdir ingest candidate: {os}";
// the session, catalog and writer refusals (STORE_BUSY while another live
// process owns the operation). The session name's grammar refusals come
// first, before any path is formed from it; then the PERMISSION_DENIED of
// catalog::store_lock::writable_root, before anything is made.
err::Result<OpenedRoot> open_root(const store::Store& store, std::string_view session, std::string_view tenant);

// Takes over the operation of a finished candidate and holds its manifest
// and every object the manifest reaches under it. The session, catalog,
// hold and walk refusals; holds already recorded stay with the row.
err::Result<catalog::WriterGuard> resume_operation(const store::Store& store, std::string_view session,
                                                   const ids::ObjectRef& manifest_ref,
                                                   const manifest::Manifest& manifest);

struct Reaped {
  std::vector<std::string> reaped;  // removed with their operation and holds
  std::vector<std::string> live;    // a live writer owns them
  // Entries that are not a dead ingest session of their own record's
  // tenant: no readable session record and no ingest row, or an operation
  // row of another kind or tenant (a model-source preparation between its
  // calls, anyone's operation whose id merely matches the name). Left
  // untouched.
  std::vector<std::string> left;
  bool operator==(const Reaped&) const = default;
};

// Removes every candidate whose writer is gone, then its operation and
// holds; the reap claims each operation's row as its writer first, so a
// writer alive at any moment of the reap keeps its candidate. Reaped are
// entries with an "ingest" operation row of their record's tenant (or
// with such a row and no record yet: their writer died before naming it),
// and entries whose record parses and that have no row (the row lost to a
// catalog rebuild), unless the record's tenant is the model-source one;
// the rest are reported as left. An ingest row whose candidate has no
// folder (its writer died before making it, or an install died after
// removing it) is reaped too, under its id, once its writer is gone. Each
// list is sorted by bytes. IO_FAILED "reap session: {os}"; the catalog's
// refusals, returned at once (candidates already reaped stay gone).
err::Result<Reaped> reap(const store::Store& store);

// The distinct manifest digests (bare hex, sorted) that repository releases
// name; empty when the census or its projection cannot be read.
std::vector<std::string> installed(const store::Store& store);

}  // namespace morvelin_core::ingest::transaction
