/*
 * Supplies the figures and deletion lists used to weigh up dropping repositories from a store.
 * Names are first turned into positions in a HolderIndex; root_facts then takes those positions to
 * gather byte counts and a timestamp per root. A position means something only for the index it
 * came from, so the same index must be passed throughout. victim_only_deletions works from a
 * census instead and takes names, which victim_names rebuilds from Victim rows.
 */
#include "core/repository/reclaim.hpp"

#include <sys/stat.h>

#include <unordered_set>

namespace morvelin_core::reclaim {

using canon::Value;
using err::Code;

namespace {

Value integer(std::uint64_t v) { return Value::integer(static_cast<std::int64_t>(v)); }

// Linear scan of holders(); the position found is the number that closure_bytes and reclaimable
// take.
std::optional<std::uint64_t> holder_of(const storage::HolderIndex& index, const repository::RepositoryName& name) {
  const auto& hs = index.holders();
  for (std::size_t i = 0; i < hs.size(); ++i)
    if (hs[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::string RootFacts::line() const {
  return canon::write(Value::obj({{"bytes_closure", integer(bytes_closure)},
                                  {"bytes_marginal", integer(bytes_marginal)},
                                  {"kind", Value::str("root")},
                                  {"last_recorded_unix", integer(last_recorded_unix)},
                                  {"name", Value::str(name)},
                                  {"org", Value::str(org)}}));
}

Value Victim::to_value() const {
  return Value::obj({{"bytes_closure", integer(bytes_closure)},
                     {"cumulative_bytes", integer(cumulative_bytes)},
                     {"last_recorded_unix", integer(last_recorded_unix)},
                     {"marginal_bytes", integer(marginal_bytes)},
                     {"name", Value::str(name)},
                     {"org", Value::str(org)}});
}

// Uses the modification time of the repository's document. A name with no valid key, a document
// that cannot be read by stat and a time before 1970 all give 0, so 0 can also mean unknown.
std::uint64_t recorded_unix(const std::filesystem::path& root, const repository::RepositoryName& name) {
  const auto key = storage::repo_key(name.org(), name.name());
  if (!key) return 0;
  const std::filesystem::path doc = root / *key;
  struct ::stat st;
  if (::stat(doc.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Keeps the order and the duplicates of `names`, and the first unknown name refuses the whole
// request.
err::Result<std::vector<std::uint64_t>> report_candidates(const storage::HolderIndex& index,
                                                          std::span<const repository::RepositoryName> names) {
  std::vector<std::uint64_t> out;
  out.reserve(names.size());
  for (const auto& n : names) {
    const auto h = holder_of(index, n);
    if (!h) return err::refusef(Code::REPOSITORY_ABSENT, "{}/{} is not a root of this store", n.org(), n.name());
    out.push_back(*h);
  }
  return out;
}

// Unknown names are dropped and repeats collapse: with a at position 2 and b at 0, the names a, b,
// a give {0, 2}.
std::set<std::uint64_t> plan_candidates(const storage::HolderIndex& index,
                                        std::span<const repository::RepositoryName> names) {
  std::set<std::uint64_t> out;
  for (const auto& n : names)
    if (const auto h = holder_of(index, n)) out.insert(*h);
  return out;
}

std::vector<RootFacts> root_facts(const storage::HolderIndex& index, const std::filesystem::path& root,
                                  std::span<const std::uint64_t> candidates) {
  std::vector<RootFacts> out;
  out.reserve(candidates.size());
  for (const std::uint64_t i : candidates) {
    const auto& holder = index.holders().at(i);
    // reclaimable is asked about this holder alone, so the figure takes no account of other
    // candidates being dropped as well.
    out.push_back(RootFacts{holder.org(), holder.name(), index.closure_bytes(i), index.reclaimable({i}),
                            recorded_unix(root, holder)});
  }
  return out;
}

err::Result<std::vector<repository::RepositoryName>> victim_names(std::span<const Victim> victims) {
  std::vector<repository::RepositoryName> out;
  out.reserve(victims.size());
  for (const Victim& v : victims) out.push_back(MV_TRY(repository::RepositoryName::make(v.org, v.name)));
  return out;
}

err::Result<std::vector<storage::GcDelete>> victim_only_deletions(const storage::Census& census,
                                                                  std::span<const repository::RepositoryName> victims,
                                                                  std::span<const storage::HeldKey> holds) {
  // The plan with no victims gives the keys that would go anyway. Both plans get the same holds,
  // so the difference comes from the victims: a baseline of {x} against {x, y, z} leaves y and z,
  // in the order of the second plan.
  const auto baseline = MV_TRY(census.reclaim_plan({}, holds));
  std::unordered_set<std::string> before;
  for (const auto& d : baseline) before.insert(d.key);
  std::vector<storage::GcDelete> out;
  for (auto& d : MV_TRY(census.reclaim_plan(victims, holds)))
    if (!before.count(d.key)) out.push_back(std::move(d));
  return out;
}

}  // namespace morvelin_core::reclaim
