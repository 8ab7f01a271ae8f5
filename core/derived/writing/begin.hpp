// Opening (or resuming) a derived transaction.
//
// `begin` locks the producer's declaration to a transaction id, checks that
// every source is retained, resident and verified (never rehashing a
// payload byte), pins the sources with read leases, proves with a dry
// header build that the target can be built, claims the transaction for
// one writer session in the catalog and rewrites the transaction's private
// root and parts journal. Expensive work runs against a snapshot of the
// row; the final catalog transaction commits only when the row is still
// that snapshot (else TRANSACTION_CONFLICT, and the caller retries), so two
// processes beginning one id never both win. A greater session takes the
// transaction over from any earlier writer, whose next write is refused
// WRITER_FENCED.
//
// Ownership: the returned `Begin` owns a "derived-writer" hold and one read
// lease per source; whoever keeps it releases them exactly once
// (`release_guards`). A `begin` that fails releases what it took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

struct Begin {
  meta::Hold hold;  // kind "derived-writer"
  std::vector<std::pair<std::string, read::ReadLease>> leases;  // (alias, lease), source order
  std::vector<SourceView> views;                               // source order
  Additions additions;
};

// Opens or resumes `id` for `session` with `declaration` (taken over).
// `unretained` is collection's retention check (see `Unretained`). With a
// `checkpoint` head the additions it accepted are folded in (those whose
// segments still stand) and the private root records it; a head that
// cannot be read back for this work is ignored (only IO_FAILED refuses).
err::Result<Begin> begin(const store::Store& store, const meta::Meta& meta, std::string_view id,
                         std::uint64_t session, Declaration declaration, const Unretained& unretained,
                         const std::optional<ids::ObjectRef>& checkpoint = std::nullopt);

// Releases the leases in order, then the hold; every release failure is
// ignored.
void release_guards(const meta::Meta& meta, std::optional<meta::Hold> hold,
                    std::vector<std::pair<std::string, read::ReadLease>> leases);

}  // namespace morvelin_core::derived
