// The reclaim run: drops the repository documents of chosen roots and
// collects what no longer has a holder. Dropping a local root can destroy
// the only copy of a model, so the run demands the operator's assurance
// that an upstream copy exists and can first copy ("demote") every object
// it is about to free into the repository object cache bound to the store.
//
// It never deletes what it could not account for: a victim whose document
// cannot be read for any reason but its absence stops the run before any
// document is deleted, and every failed demotion is counted in the report
// (and names its object), so an operator never reads "demoted" for a copy
// that was not made.
//
// The run holds no lock across steps; each deletion holds a writer
// registration around its own mutation, and collection takes the exclusive
// recovery lock itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/repository_name.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::reclaim {

struct RunReport {
  std::vector<std::string> roots_dropped;  // "{org}/{name}", victim order
  std::uint64_t demoted_objects = 0;
  std::uint64_t demoted_bytes = 0;  // saturating
  std::uint64_t already_cached_objects = 0;
  // "sha256:{hex}: {refusal}", one per object not copied; said on standard
  // error by the command, never part of the report's two forms.
  std::vector<std::string> demotion_failures;
  std::uint64_t reclaimed_bytes = 0;
  std::uint64_t reclaimed_objects = 0;

  // Canonical JSON: "already_cached_objects", "demoted_bytes",
  // "demoted_objects", "reclaimed_bytes", "reclaimed_objects",
  // "roots_dropped".
  std::string json() const;
  // "dropped {n} root(s), reclaimed {} B in {} objects ({} demoted to the
  // cache here, {} already there)".
  std::string line() const;
};

// RECLAIM_NOT_PERMITTED without a disk budget; an empty report for no
// victims; DURABILITY_UNPROVEN without `assume_upstream`; the recovery
// lock's probe; census and hold refusals; a victim document that cannot be
// read other than by its absence (the read's refusal, before any deletion);
// writer registration and repository application refusals; the collection's
// (STORE_BUSY rewritten to say which roots are already gone).
err::Result<RunReport> run(const store::Store& store, std::span<const repository::RepositoryName> victims,
                           bool demote, bool assume_upstream);

}  // namespace morvelin_core::reclaim
