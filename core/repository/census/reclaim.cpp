/*
 * Turns a census of a store into answers about freeing disk space: what each root holds and would
 * free, and which roots to drop to gain a requested number of bytes. Roots are handled as holder
 * numbers, positions in the holder index, and become names again when a result leaves. Both the
 * usage report and the planner open a census, build the holder index under the caller's holds and
 * ask it how many bytes a set of dropped roots would free. The planner then picks greedily, prunes
 * its choice and compares the index's total with the census's own deletion plan before returning.
 */
#include "core/repository/census/reclaim.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"

namespace morvelin_core::reclaim {

using canon::Value;
using err::Code;

namespace {

// The position found in `holders()` is itself the holder number that `reclaimable` and
// `closure_bytes` take, so it means something only for the same index. The scan is linear, and a
// name without a match gives nullopt, which `report_candidates` refuses and `plan_candidates`
// skips.
std::optional<std::uint64_t> holder_of(const storage::HolderIndex& index, const repository::RepositoryName& name) {
  const auto& hs = index.holders();
  for (std::size_t i = 0; i < hs.size(); ++i)
    if (hs[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::string RootFacts::line() const {
  return canon::write(Value::obj({{"bytes_closure", canon::uint_value(bytes_closure)},
                                  {"bytes_marginal", canon::uint_value(bytes_marginal)},
                                  {"kind", Value::str("root")},
                                  {"last_recorded_unix", canon::uint_value(last_recorded_unix)},
                                  {"name", Value::str(name)},
                                  {"org", Value::str(org)}}));
}

Value Victim::to_value() const {
  return Value::obj({{"bytes_closure", canon::uint_value(bytes_closure)},
                     {"cumulative_bytes", canon::uint_value(cumulative_bytes)},
                     {"last_recorded_unix", canon::uint_value(last_recorded_unix)},
                     {"marginal_bytes", canon::uint_value(marginal_bytes)},
                     {"name", Value::str(name)},
                     {"org", Value::str(org)}});
}

// A result of 0 ranks as the oldest possible time, so the planner prefers a root whose document
// cannot be read when gains tie. The negative check has to precede the cast: a time of -1 would
// become a huge unsigned number and make the root look like the newest.
std::uint64_t recorded_unix(const std::filesystem::path& root, const repository::RepositoryName& name) {
  const auto key = storage::repo_key(name.org(), name.name());
  if (!key) return 0;
  const std::filesystem::path doc = root / *key;
  struct ::stat st;
  if (sys::path_stat(doc.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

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
    // `reclaimable({i})` includes bytes that are unreferenced already, so the marginal figures of
    // several roots must not be summed. With 10 B unreferenced and two roots that free 30 B and 20
    // B of their own, the lines show 40 and 30, while dropping both frees 60.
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

// Computes the collection plan twice, without victims and with them, and keeps the entries whose
// key appears only in the second. Both runs need the same holds, or a difference in holds would
// pass for an effect of the victims. Entries keep the order of the second plan.
err::Result<std::vector<storage::GcDelete>> victim_only_deletions(const storage::Census& census,
                                                                  std::span<const repository::RepositoryName> victims,
                                                                  std::span<const storage::HeldKey> holds) {
  const auto baseline = MV_TRY(census.reclaim_plan({}, holds));
  std::unordered_set<std::string> before;
  for (const auto& d : baseline) before.insert(d.key);
  std::vector<storage::GcDelete> out;
  for (auto& d : MV_TRY(census.reclaim_plan(victims, holds)))
    if (!before.count(d.key)) out.push_back(std::move(d));
  return out;
}

}  // namespace morvelin_core::reclaim

namespace morvelin_core::reclaim {

namespace {

using repository::RepositoryName;

bool named(std::span<const RepositoryName> list, const RepositoryName& n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

// Stops at 0 where plain unsigned subtraction would wrap: 5 minus 8 gives 0, not a number near
// 2^64.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Tests whether a budget is present, not how large it is, so a budget of 0 bytes still passes.
err::Result<std::uint64_t> require_budget(const store::Store& store) {
  if (!store.disk_budget())
    return err::refusef(Code::RECLAIM_NOT_PERMITTED,
                        "{} was never given a disk budget, so nothing may be reclaimed from it; `qor store ensure "
                        "<root> --disk-budget <bytes>` is the opt-in",
                        sys::show(store.root()));
  return *store.disk_budget();
}

std::vector<std::string> Usage::json_lines() const {
  std::vector<std::string> out;
  for (const RootFacts& r : roots) out.push_back(r.line());
  out.push_back(canon::write(Value::obj({{"budget_bytes", canon::uint_value(budget_bytes)},
                                         {"bytes_total", canon::uint_value(bytes_total)},
                                         {"bytes_unreferenced", canon::uint_value(bytes_unreferenced)},
                                         {"candidates", canon::uint_value(roots.size())},
                                         {"headroom_bytes", canon::uint_value(headroom_bytes)},
                                         {"kind", Value::str("all")},
                                         {"occupancy_bytes", canon::uint_value(occupancy_bytes)}})));
  return out;
}

std::string Plan::json() const {
  Value::Arr list;
  for (const Victim& v : victims) list.push_back(v.to_value());
  return canon::write(Value::obj({{"need_bytes", canon::uint_value(need_bytes)},
                                  {"reclaimable_bytes", canon::uint_value(reclaimable_bytes)},
                                  {"unreferenced_bytes", canon::uint_value(unreferenced_bytes)},
                                  {"victims", Value::arr(std::move(list))}}));
}

// `reclaimable_bytes` already contains the unreferenced bytes, so they are taken out before the
// roots are credited. A need of 100 with 30 unreferenced and 110 reclaimable from two roots reads
// "100 B needed: 30 B already unreferenced plus 80 B from 2 roots".
std::string Plan::line() const {
  return fmt::format("{} B needed: {} B already unreferenced plus {} B from {} root{}", need_bytes, unreferenced_bytes,
                     saturating_sub(reclaimable_bytes, unreferenced_bytes), victims.size(),
                     victims.size() == 1 ? "" : "s");
}

err::Result<Usage> usage(const store::Store& store, std::span<const RepositoryName> kept,
                         std::span<const RepositoryName> candidates, std::span<const storage::HeldKey> holds) {
  // Checked first, so a store without a budget is refused before the work of opening a census.
  const std::uint64_t budget = MV_TRY(require_budget(store));
  const storage::Census census = MV_TRY(storage::Census::open(store.root()));
  const storage::HolderIndex index = MV_TRY(census.holder_index(holds));
  for (const RepositoryName& k : kept)
    if (named(candidates, k))
      return err::refusef(Code::DISPOSITION_CONFLICT,
                          "{}/{} is named as both kept and a candidate; one of the two lists is wrong and guessing "
                          "which would be a deletion",
                          k.org(), k.name());
  std::vector<std::uint64_t> chosen;
  // An empty candidate list means every holder that is not kept. With an explicit list, `kept`
  // serves only the conflict check above.
  if (!candidates.empty()) {
    chosen = MV_TRY(report_candidates(index, candidates));
  } else {
    for (std::uint64_t i = 0; i < index.holders().size(); ++i)
      if (!named(kept, index.holders()[i])) chosen.push_back(i);
  }
  Usage out;
  out.roots = root_facts(index, store.root(), chosen);
  // The set merges a candidate named twice, so its bytes count once here although it has two
  // entries in `roots`. Taking the candidates together also counts objects shared among them,
  // which no single root would free.
  out.bytes_total = index.reclaimable(std::set<std::uint64_t>(chosen.begin(), chosen.end()));
  out.bytes_unreferenced = index.reclaimable({});
  out.occupancy_bytes = MV_TRY(store.occupancy());
  out.budget_bytes = budget;
  out.headroom_bytes = saturating_sub(budget, out.occupancy_bytes);
  return out;
}

err::Result<Plan> plan(const store::Store& store, std::uint64_t need, std::span<const RepositoryName> kept,
                       std::span<const storage::HeldKey> holds) {
  // Only the refusal matters here; the budget's size plays no part in the choice, which goes by
  // `need`.
  MV_TRY(require_budget(store));
  return plan_managed(store, need, kept, holds);
}

err::Result<Plan> plan_managed(const store::Store& store, std::uint64_t need, std::span<const RepositoryName> kept,
                               std::span<const storage::HeldKey> holds) {
  const storage::Census census = MV_TRY(storage::Census::open(store.root()));
  const storage::HolderIndex index = MV_TRY(census.holder_index(holds));
  std::vector<std::uint64_t> candidates;
  for (std::uint64_t i = 0; i < index.holders().size(); ++i)
    if (!named(kept, index.holders()[i])) candidates.push_back(i);
  const auto time_of = [&](std::uint64_t h) { return recorded_unix(store.root(), index.holders()[h]); };

  const std::uint64_t unreferenced = index.reclaimable({});
  std::set<std::uint64_t> chosen;
  std::vector<std::uint64_t> order;
  // Each round adds one root, so the loop ends at the latest when the candidates run out. If the
  // unreferenced bytes already cover `need`, no round runs and the plan has no victims.
  while (index.reclaimable(chosen) < need) {
    const std::uint64_t now = index.reclaimable(chosen);
    std::optional<std::uint64_t> oldest, best;
    std::uint64_t oldest_t = 0, best_t = 0, best_gain = 0;
    for (const std::uint64_t c : candidates) {
      if (chosen.count(c) != 0) continue;
      const std::uint64_t t = time_of(c);
      // The strict comparison leaves a tie in age with the candidate seen first, the one with the
      // lower holder number.
      if (!oldest || t < oldest_t) {
        oldest = c;
        oldest_t = t;
      }
      std::set<std::uint64_t> with = chosen;
      with.insert(c);
      // Gain is measured on top of the roots already chosen, so it must be worked out again each
      // round: a pick can raise the gain of a root that shares objects with it.
      const std::uint64_t gain = saturating_sub(index.reclaimable(with), now);
      if (gain > 0 && (!best || gain > best_gain || (gain == best_gain && t < best_t))) {
        best = c;
        best_gain = gain;
        best_t = t;
      }
    }
    if (!oldest) break;
    // When no root gains anything alone, the oldest is taken so the search can move on. If X and Y
    // share 50 B and hold nothing else, each gains 0 at first; once X is chosen, Y gains 50.
    const std::uint64_t pick = best ? *best : *oldest;
    chosen.insert(pick);
    order.push_back(pick);
  }
  if (index.reclaimable(chosen) >= need) {
    // Drops picks that later ones made needless. Say X and Y share 10 B, P and Q share 100 B, X is
    // the oldest, P the next oldest of the sharing pair, and 100 B are needed: the picks are X, Y,
    // P, Q for 110 B, and pruning removes Y and then X. Walking backwards keeps `i` valid, since
    // an erase shifts only entries already visited.
    for (std::size_t i = order.size(); i-- > 0;) {
      std::set<std::uint64_t> rest = chosen;
      rest.erase(order[i]);
      if (index.reclaimable(rest) >= need) {
        chosen = std::move(rest);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  Plan out;
  out.need_bytes = need;
  out.unreferenced_bytes = unreferenced;
  out.reclaimable_bytes = index.reclaimable(chosen);
  // Replays the surviving picks in order, because pruning changed what each one adds. Unlike in
  // `RootFacts`, the marginal figure leaves out unreferenced bytes: with 30 unreferenced and
  // running totals of 80 and 110, the victims show 50 and 30.
  std::set<std::uint64_t> prefix;
  std::uint64_t previous = unreferenced;
  for (const std::uint64_t h : order) {
    prefix.insert(h);
    const RepositoryName& n = index.holders()[h];
    Victim v{n.org(), n.name(), 0, index.reclaimable(prefix), index.closure_bytes(h), time_of(h)};
    v.marginal_bytes = saturating_sub(v.cumulative_bytes, previous);
    previous = v.cumulative_bytes;
    out.victims.push_back(std::move(v));
  }
  if (out.reclaimable_bytes < need)
    return err::refusef(Code::RECLAIM_INSUFFICIENT,
                        "dropping every droppable root frees {} B, {} B short of the {} B asked for",
                        out.reclaimable_bytes, need - out.reclaimable_bytes, need);
  // Two computations of the same number: a plan is only as good as their
  // agreement, since the run trusts the census plan and the operator this one.
  const std::vector<RepositoryName> victims = MV_TRY(victim_names(out.victims));
  // On overflow the sum is pinned to the maximum and stays there, so a wrapped total cannot match
  // the index's figure by chance.
  std::uint64_t census_bytes = 0;
  for (const storage::GcDelete& d : MV_TRY(census.reclaim_plan(victims, holds)))
    if (__builtin_add_overflow(census_bytes, d.length, &census_bytes)) census_bytes = UINT64_MAX;
  if (census_bytes != out.reclaimable_bytes)
    return err::refusef(Code::CENSUS_INCOMPLETE,
                        "the reclaim index promised {} B and the census plan frees {} B; the two disagree and the "
                        "plan is not trustworthy",
                        out.reclaimable_bytes, census_bytes);
  return out;
}

// Takes just the org and name from each victim; the byte counts and times are not used here. One
// invalid entry refuses the whole document, so a caller never gets a partial list.
err::Result<std::vector<RepositoryName>> victims_of(std::string_view document) {
  const Value value = MV_TRY(canon::parse_canonical(document, kPlanCap));
  canon::Fields f = MV_TRY(canon::Fields::open("ReclaimPlan", value));
  const Value* list = MV_TRY(f.req("victims"));
  std::vector<RepositoryName> out;
  for (const Value& item : MV_TRY(canon::as_arr("ReclaimPlan", "victims", *list))) {
    canon::Fields v = MV_TRY(canon::Fields::open("ReclaimPlan.victim", item));
    const std::string_view name = MV_TRY(v.req_str("name"));
    const std::string_view org = MV_TRY(v.req_str("org"));
    out.push_back(MV_TRY(RepositoryName::make(org, name)));
  }
  return out;
}

}  // namespace morvelin_core::reclaim
