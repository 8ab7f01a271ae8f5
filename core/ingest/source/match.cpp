// Source plan matching.
#include "core/ingest/source/match.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/base/os/sys.hpp"
#include "core/ingest/source/as_is.hpp"

namespace morvelin_core::ingest::source {

using err::Code;
using err::Result;

// Turns a set of carriers into the one source plan they form, or refuses. plan_source_prepared
// drops repeated carriers and reads each header; for each profile, slot_of lists the carriers that
// can feed each component, with fits narrowing by member name and Views supplying fingerprints.
// enumerate_assignments searches those lists for complete assignments, plan_match turns each into
// a plan, and the plans that succeed must convert alike. If nothing matches and no registry
// profile was named, as_is_profile supplies the profile. Carriers are known by their index in the
// deduplicated list, so carriers, headers and use marks must stay in step.
void enumerate_assignments(std::size_t index, std::span<const std::vector<Option>> slots, std::vector<std::uint8_t>& used,
                           std::vector<SourceAssignment>& current, std::span<const std::string> components,
                           std::vector<std::vector<SourceAssignment>>& results) {
  if (results.size() >= 2) return;
  if (index == slots.size()) {
    results.push_back(current);
    return;
  }
  for (const Option& o : slots[index]) {
    const std::uint8_t before = used[o.carrier];
    // A projected option may share its carrier with other projected ones, while an exclusive
    // option needs it free. Two components cut from one file take its mark from 0 to 2 and leave
    // it at 2; an exclusive option on that file is then skipped.
    if (o.projected ? before == kExclusive : before != kFree) continue;
    used[o.carrier] = o.projected ? kProjected : kExclusive;
    current.push_back(SourceAssignment{components[index], o.carrier, o.variant, o.projected});
    enumerate_assignments(index + 1, slots, used, current, components, results);
    current.pop_back();
    // Restores the earlier mark rather than kFree, since a component further up may still hold
    // this carrier as projected.
    used[o.carrier] = before;
    if (results.size() >= 2) return;
  }
}

namespace {

// A component that sets both an exact member and a prefix fits nothing. A carrier without a member
// fits only a component that asks for no member and no non-empty prefix. A carrier with a member
// needs the exact name or the prefix, so a component that declares neither does not take it.
bool fits(const CarrierInput& carrier, const fingerprint::SourceProfileComponent& c) {
  if (c.source_member && c.source_member_prefix) return false;
  if (!carrier.member) return !c.source_member && (!c.source_member_prefix || c.source_member_prefix->empty());
  if (c.source_member) return *c.source_member == *carrier.member;
  return c.source_member_prefix && carrier.member->starts_with(*c.source_member_prefix);
}

// The fingerprint of one carrier as one component, through one cut (or
// none): the same for every variant and registry entry that asks, so it is
// taken once per search.
class Views {
 public:
  // Keeps only a span, so the headers must outlive this object.
  Views(std::span<const carrier::SourceHeader> headers) : headers_(headers) {}

  // Null means that this carrier gives no fingerprint for the component. Other pointers stay valid
  // across later calls, because a std::map does not move its entries on insertion.
  const fingerprint::Fingerprint* get(std::size_t carrier, const std::string& component,
                                      const convert::Converter* cut) {
    // Holds a view of the converter's name, not a copy, so the converter must outlive the cache.
    auto key = std::make_tuple(carrier, component, cut ? cut->name : std::string_view());
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second ? &*it->second : nullptr;
    std::optional<fingerprint::Fingerprint> fp;
    if (cut) {
      // A carrier the converter cannot cut, or whose cut has no key set,
      // is only no option for this component.
      if (auto view = convert::single_file_component(*cut, component, headers_[carrier]))
        if (auto f = fingerprint::fingerprint(component, *view)) fp = std::move(*f);
    } else if (auto f = fingerprint::fingerprint(component, headers_[carrier])) {
      fp = std::move(*f);
    }
    // Stored even when empty, so that a carrier that failed once is not cut and hashed again.
    auto& slot = cache_[key];
    slot = std::move(fp);
    return slot ? &*slot : nullptr;
  }

 private:
  std::span<const carrier::SourceHeader> headers_;
  std::map<std::tuple<std::size_t, std::string, std::string_view>, std::optional<fingerprint::Fingerprint>> cache_;
};

// Lists the ways to feed one component. A registry entry counts only if it shares the variant's
// key-set digest and the component name; its converter then decides whether a carrier is
// fingerprinted whole or through a cut.
std::vector<Option> slot_of(const fingerprint::SourceProfileComponent& c, const fingerprint::FingerprintRegistry& registry,
                            std::span<const CarrierInput> carriers, Views& views) {
  std::vector<Option> exact;
  std::vector<Option> near;
  for (std::size_t v = 0; v < c.variants.size(); ++v) {
    const fingerprint::SourceProfileVariant& variant = c.variants[v];
    for (const fingerprint::Banked& entry : registry.entries) {
      if (entry.keyset_digest != variant.keyset_digest || entry.component != c.component) continue;
      const convert::Converter* conv = nullptr;
      // A converter that is not found leaves `conv` null, and the entry is matched against whole
      // carriers.
      if (auto found = convert::converter(entry.converter)) conv = *found;
      const bool projected = conv && conv->source_dialect == "safetensors.single_file";
      for (std::size_t k = 0; k < carriers.size(); ++k) {
        if (!fits(carriers[k], c)) continue;
        const fingerprint::Fingerprint* fp = views.get(k, c.component, projected ? conv : nullptr);
        if (!fp || fp->keyset_digest != variant.keyset_digest) continue;
        const Option option{k, projected, v};
        if (fp->tensor_schema_digest == entry.tensor_schema_digest && fp->logical_keys == entry.logical_keys)
          exact.push_back(option);
        else if (std::find(near.begin(), near.end(), option) == near.end())
          near.push_back(option);
      }
    }
  }
  // A single exact option discards all the near ones, for other carriers and variants too.
  return exact.empty() ? near : exact;
}

// What is converted: two plans equal here convert the same bytes the same
// way, whichever profile named them.
bool same_conversion(const SourcePlan& a, const SourcePlan& b) {
  return a.session == b.session && a.construction_order == b.construction_order && a.sources == b.sources &&
         a.target == b.target;
}

struct Match {
  // Points into the parsed registry, or another list of profiles that must outlive the match.
  const fingerprint::SourceProfile* profile;
  std::vector<SourceAssignment> assignment;
};

}  // namespace

Result<std::pair<SourcePlan, Prepared>> plan_source_prepared(std::string_view label, std::string_view registry_bytes,
                                                             std::span<const CarrierInput> requested,
                                                             std::optional<std::string_view> profile,
                                                             std::optional<std::size_t> variant) {
  if (requested.empty()) return err::refuse(Code::MISSING_FIELD, "source plan has no carriers");
  std::vector<CarrierInput> carriers;
  // Keeps the first of each equal pair of member and path, in request order. One path under two
  // members stays as two carriers.
  for (const CarrierInput& c : requested) {
    const bool seen = std::any_of(carriers.begin(), carriers.end(), [&](const CarrierInput& k) {
      return k.member == c.member && k.path == c.path;
    });
    if (!seen) carriers.push_back(c);
  }
  std::vector<std::string_view> members;
  for (const CarrierInput& c : carriers)
    if (c.member) members.push_back(*c.member);
  std::sort(members.begin(), members.end());
  // Equal pairs are already gone, so two equal members here must have different paths.
  if (std::adjacent_find(members.begin(), members.end()) != members.end())
    return err::refuse(Code::DUPLICATE_KEY, "one reviewed member names two different carriers");
  for (const CarrierInput& c : carriers)
    if (c.member) MV_TRY(fingerprint::validate_source_member(*c.member));
  const fingerprint::FingerprintRegistry registry = MV_TRY(fingerprint::FingerprintRegistry::parse(registry_bytes));
  // The as-is name skips both refusals meant for reviewed profiles: the one for a name the
  // registry lacks and the one for a set that does not match.
  const bool as_is = profile && *profile == kAsIsProfile;
  if (profile && !as_is &&
      std::none_of(registry.source_profiles.begin(), registry.source_profiles.end(),
                   [&](const fingerprint::SourceProfile& p) { return p.name == *profile; }))
    return err::refusef(Code::UNREGISTERED_FINGERPRINT, "reviewed source profile {} is absent", err::quote(*profile));

  const CarrierSet set = CarrierSet::of(carriers);
  std::vector<carrier::SourceHeader> headers;
  headers.reserve(carriers.size());
  // Every carrier is read before matching, so one unreadable carrier refuses the whole set, even
  // if no profile would have used it.
  for (const CarrierInput& c : carriers) headers.push_back(MV_TRY(read_carrier(c, set)).header);

  Views views(headers);
  std::vector<Match> matches;
  std::vector<std::string> declined;
  for (const fingerprint::SourceProfile& p : registry.source_profiles) {
    if (profile && p.name != *profile) continue;
    std::vector<std::vector<Option>> slots;
    std::vector<std::string> names;
    for (const fingerprint::SourceProfileComponent& c : p.components) {
      std::vector<Option> slot = slot_of(c, registry, carriers, views);
      // Leaves `slots` shorter than the component list, which the size test below takes as no
      // match for this profile.
      if (slot.empty()) break;
      slots.push_back(std::move(slot));
      names.push_back(c.component);
    }
    if (slots.size() != p.components.size()) continue;
    std::vector<std::uint8_t> used(carriers.size(), kFree);
    std::vector<SourceAssignment> current;
    std::vector<std::vector<SourceAssignment>> found;
    enumerate_assignments(0, slots, used, current, names, found);
    for (auto& assignment : found) {
      if (profile || p.auto_select) matches.push_back(Match{&p, std::move(assignment)});
      else declined.push_back(p.name);
    }
  }
  // Comes before the matches are looked at: a fitting profile that must be named refuses the set
  // even when an auto_select profile fits too.
  if (!declined.empty())
    return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                        "headers cannot establish source layout; explicitly declare a reviewed format profile after "
                        "checking the exporter contract: {}",
                        err::debug_list(declined));

  if (!matches.empty()) {
    std::vector<std::pair<SourcePlan, Prepared>> kept;
    std::vector<const fingerprint::SourceProfile*> kept_profiles;
    std::optional<err::Refusal> first_refusal;
    for (Match& m : matches) {
      // A match that cannot be planned is passed over. Its refusal is returned only if no match
      // can be planned, and then the first one is reported.
      auto planned = plan_match(*m.profile, std::move(m.assignment), carriers, set, &registry, label, registry_bytes,
                                variant);
      if (planned) {
        kept.push_back(std::move(*planned));
        kept_profiles.push_back(m.profile);
      } else if (!first_refusal) {
        first_refusal = std::move(planned.error());
      }
    }
    if (kept.empty()) return std::unexpected(std::move(*first_refusal));
    // `kept` is not empty here, so begin() + 1 is valid. Comparing each plan with the first is
    // enough to show that all are equal.
    const bool differ = std::any_of(kept.begin() + 1, kept.end(),
                                    [&](const auto& k) { return !same_conversion(k.first, kept.front().first); });
    if (differ) {
      std::vector<std::string> profiles;
      std::vector<std::string> candidates;
      for (const auto& [plan, prepared] : kept) {
        // Checking only the last name is enough to list a profile once, because matches were
        // gathered profile by profile.
        if (profiles.empty() || profiles.back() != plan.profile) profiles.push_back(plan.profile);
        for (const PlannedSource& s : plan.sources) candidates.push_back(s.source_member ? *s.source_member : sys::show(s.path));
      }
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                          "multiple tensor selections match profiles {}; select an exact file URL or source profile. "
                          "Candidate members: {}",
                          err::debug_list(profiles), err::debug_list(candidates));
    }
    // Equal conversions: the profile that binds its members most exactly
    // names the plan.
    auto rank = [](const fingerprint::SourceProfile* p) {
      std::size_t exact = 0;
      std::size_t prefix = 0;
      for (const auto& c : p->components) {
        exact += c.source_member.has_value();
        prefix += c.source_member_prefix.has_value();
      }
      return std::pair{exact, prefix};
    };
    // Sorts positions rather than plans, so `kept` and `kept_profiles` stay aligned. The stable
    // sort leaves two assignments of one profile in the order the search found them.
    std::vector<std::size_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const auto ra = rank(kept_profiles[a]);
      const auto rb = rank(kept_profiles[b]);
      if (ra.first != rb.first) return ra.first > rb.first;
      if (ra.second != rb.second) return ra.second > rb.second;
      return kept_profiles[a]->name < kept_profiles[b]->name;
    });
    return std::move(kept[order.front()]);
  }

  // Reached only without a match. A named reviewed profile is refused here and does not fall back
  // to as-is.
  if (profile && !as_is)
    return err::refuse(Code::UNREGISTERED_FINGERPRINT, "carrier set does not match the requested reviewed source profile");
  auto [as_is_prof, assignment] = MV_TRY(as_is_profile(carriers, headers));
  // Passes no registry, unlike the call for matched profiles, because this profile was built from
  // the carriers and not taken from the registry.
  return plan_match(as_is_prof, std::move(assignment), carriers, set, nullptr, label, registry_bytes, variant);
}

Result<SourcePlan> plan_source(std::string_view label, std::string_view registry_bytes,
                               std::span<const CarrierInput> carriers, std::optional<std::string_view> profile,
                               std::optional<std::size_t> variant) {
  // Does the full search and preparation, so it refuses whatever plan_source_prepared refuses.
  auto planned = MV_TRY(plan_source_prepared(label, registry_bytes, carriers, profile, variant));
  return std::move(planned.first);
}

}  // namespace morvelin_core::ingest::source
