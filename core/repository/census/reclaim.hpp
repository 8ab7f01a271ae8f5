// Reclaim records: where disk-budget reclaim meets the holder index and the
// collection plans of a census. Reclaim frees space by dropping whole
// repositories ("roots"); these are the steps that turn names into holder
// numbers, the facts and usage line of one candidate root, the victim
// record of a plan, and the deletions that only the victims cause.
//
// Pure functions over one opened census and its holder index, except
// `recorded_unix`, which reads a file's metadata. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/keys.hpp"
#include "core/format/repository_name.hpp"
#include "core/repository/census/census.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::reclaim {

// The facts of one candidate root.
struct RootFacts {
  std::string org, name;
  std::uint64_t bytes_closure = 0;       // bytes the repository reaches
  std::uint64_t bytes_marginal = 0;      // bytes freed if it alone goes (unreferenced ones included)
  std::uint64_t last_recorded_unix = 0;  // its document's modification time

  // {"bytes_closure","bytes_marginal","kind":"root","last_recorded_unix","name","org"}.
  std::string line() const;
  bool operator==(const RootFacts&) const = default;
};

// One chosen root of a reclaim plan.
struct Victim {
  std::string org, name;
  std::uint64_t marginal_bytes = 0;
  std::uint64_t cumulative_bytes = 0;
  std::uint64_t bytes_closure = 0;
  std::uint64_t last_recorded_unix = 0;

  // The plan document's "victims" element.
  canon::Value to_value() const;
};

// What each candidate root would free, and the store against its budget.
struct Usage {
  std::vector<RootFacts> roots;
  std::uint64_t bytes_total = 0;         // all candidates together
  std::uint64_t bytes_unreferenced = 0;  // nothing dropped
  std::uint64_t occupancy_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t headroom_bytes = 0;  // 0 when over budget

  // One "root" line per candidate, then the "all" line.
  std::vector<std::string> json_lines() const;
};

// The roots to drop to free `need_bytes`, in choice order.
struct Plan {
  std::vector<Victim> victims;
  std::uint64_t need_bytes = 0;
  std::uint64_t unreferenced_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;

  // The canonical "ReclaimPlan" document.
  std::string json() const;
  // "{need} B needed: {unref} B already unreferenced plus {} B from {n} root(s)".
  std::string line() const;
};

// RECLAIM_NOT_PERMITTED "{root} was never given a disk budget, ..." unless
// the store has a budget.
err::Result<std::uint64_t> require_budget(const store::Store& store);

// Takes no lock; reads the store as it is. DISPOSITION_CONFLICT for a name
// both kept and a candidate, REPOSITORY_ABSENT for a candidate that is not
// a root; census, holder index and occupancy refusals.
err::Result<Usage> usage(const store::Store& store, std::span<const repository::RepositoryName> kept,
                         std::span<const repository::RepositoryName> candidates,
                         std::span<const storage::HeldKey> holds);
// The budget check, then `plan_managed`.
err::Result<Plan> plan(const store::Store& store, std::uint64_t need, std::span<const repository::RepositoryName> kept,
                       std::span<const storage::HeldKey> holds);
// Greedy choice by gain (ties: older document, then census order), a root
// that frees nothing alone chosen by age, then pruned. RECLAIM_INSUFFICIENT
// when every droppable root is not enough; CENSUS_INCOMPLETE when the
// census's own plan for the victims frees another number of bytes.
err::Result<Plan> plan_managed(const store::Store& store, std::uint64_t need,
                               std::span<const repository::RepositoryName> kept,
                               std::span<const storage::HeldKey> holds);
// The victims' names of a ReclaimPlan document, in document order; the
// document is at most kPlanCap bytes.
inline constexpr std::size_t kPlanCap = 67'108'864;
err::Result<std::vector<repository::RepositoryName>> victims_of(std::string_view document);

// The modification time of the repository's document (links followed) in
// whole seconds since 1970; 0 when it cannot be read or lies before 1970.
std::uint64_t recorded_unix(const std::filesystem::path& root, const repository::RepositoryName& name);

// An explicit candidate list of the usage report: each name's holder
// number, in list order, duplicates kept. REPOSITORY_ABSENT "{org}/{name} is
// not a root of this store".
err::Result<std::vector<std::uint64_t>> report_candidates(const storage::HolderIndex& index,
                                                          std::span<const repository::RepositoryName> names);
// The planner's candidates: the holder numbers of the names that match a
// holder, ascending, each once; other names are skipped.
std::set<std::uint64_t> plan_candidates(const storage::HolderIndex& index,
                                        std::span<const repository::RepositoryName> names);

// The facts of each candidate, in candidate order.
std::vector<RootFacts> root_facts(const storage::HolderIndex& index, const std::filesystem::path& root,
                                  std::span<const std::uint64_t> candidates);

// The victims' names, for the plan's cross-check with `reclaim_plan`.
err::Result<std::vector<repository::RepositoryName>> victim_names(std::span<const Victim> victims);

// The deletions the victims cause that the baseline plan (nothing dropped,
// the same holds) would not make, in key order.
err::Result<std::vector<storage::GcDelete>> victim_only_deletions(const storage::Census& census,
                                                                  std::span<const repository::RepositoryName> victims,
                                                                  std::span<const storage::HeldKey> holds);

}  // namespace morvelin_core::reclaim
