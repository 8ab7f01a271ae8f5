// Source plan assembly and session names.
#include "core/ingest/source/plan.hpp"

#include <algorithm>

#include "core/base/os/sys.hpp"
#include "core/base/values/sha256.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/header/schema.hpp"
#include "core/ingest/convert/summary.hpp"

namespace morvelin_core::ingest::source {

using err::Result;
using canon::Value;

// Emits one schema item per op, in plan order. session_of embeds the result, so a change to the
// component, key, dtype or shape of a planned tensor also changes the session name.
std::string plan_tensor_schema_digest(const convert::Plan& plan) {
  std::vector<header::SchemaItem> items;
  items.reserve(plan.ops.size());
  for (const convert::Op& op : plan.ops) items.push_back(header::SchemaItem{op.component, op.key, op.dtype, op.shape});
  return header::tensor_schema_digest(items);
}

// Puts the converter, op order, source digests and schema digest in one canonical document and
// hashes that. The op order is written as an array, so the plan must already be in its final
// order: plan_match calls this only after apply_order.
std::string session_of(const Prepared& prepared) {
  Value::Arr order;
  order.reserve(prepared.plan.ops.size());
  for (const convert::Op& op : prepared.plan.ops)
    order.push_back(Value::arr({Value::str(op.component), Value::str(op.key)}));
  Value::Arr sources;
  // Entry i pairs a component's header, possibly a cut, with the raw header of the whole carrier.
  // prepare appends to both vectors once per carrier, so the lengths agree; the double bound keeps
  // the indexing in range for a Prepared built another way.
  for (std::size_t i = 0; i < prepared.files.size() && i < prepared.raw_headers.size(); ++i)
    sources.push_back(Value::str(source_digest(prepared.files[i].header, prepared.raw_headers[i])));
  const Value doc = Value::obj({
      {"converter", Value::str(prepared.plan.converter)},
      {"order", Value::arr(std::move(order))},
      {"sources", Value::arr(std::move(sources))},
      {"tensor_schema", Value::str(plan_tensor_schema_digest(prepared.plan))},
  });
  // "sha256:" is 7 characters; the name is the 16 digits after it.
  return ids::object_id(canon::write(doc)).substr(7, 16);
}

// Optional texts are left out when absent instead of being written as null or an empty string, so
// a missing member and an empty one give different documents. Keys are listed in ascending order
// in every object built here.
canon::Value SourcePlan::value() const {
  Value::Arr carrier_values;
  for (const CarrierInput& c : carriers) {
    std::vector<canon::Pair> members;
    if (c.member) members.push_back({"member", Value::str(*c.member)});
    members.push_back({"path", Value::str(sys::show(c.path))});
    carrier_values.push_back(Value::obj(std::move(members)));
  }
  Value::Arr order;
  for (const convert::Step& s : construction_order) order.push_back(Value::arr({Value::str(s.first), Value::str(s.second)}));
  Value::Arr source_values;
  for (const PlannedSource& s : sources) {
    std::vector<canon::Pair> members;
    members.push_back({"component", Value::str(s.component)});
    members.push_back({"path", Value::str(sys::show(s.path))});
    members.push_back({"projected", Value::boolean(s.projected)});
    if (s.source_member) members.push_back({"source_member", Value::str(*s.source_member)});
    source_values.push_back(Value::obj(std::move(members)));
  }
  return Value::obj({
      {"carriers", Value::arr(std::move(carrier_values))},
      {"construction_order", Value::arr(std::move(order))},
      {"converter", Value::str(converter)},
      {"profile", Value::str(profile)},
      {"registry", Value::str(registry)},
      {"registry_sha256", Value::str(registry_sha256)},
      {"session", Value::str(session)},
      {"sources", Value::arr(std::move(source_values))},
      {"target", Value::str(target)},
  });
}

// Turns the assignments into two inputs: (component, carrier) pairs for prepare, and a flat list
// of construction steps for apply_order. The returned SourcePlan is then filled from the reordered
// plan.
Result<std::pair<SourcePlan, Prepared>> plan_match(const fingerprint::SourceProfile& profile,
                                                   std::vector<SourceAssignment> assignments,
                                                   std::span<const CarrierInput> carriers, const CarrierSet& set,
                                                   const fingerprint::FingerprintRegistry* registry,
                                                   std::string_view label, std::string_view registry_bytes,
                                                   std::optional<std::size_t> variant) {
  // The session document lists sources as an array, so their order affects the name. Sorting first
  // makes vae, unet and unet, vae both read as unet, vae, whichever way the caller listed them.
  std::stable_sort(assignments.begin(), assignments.end(),
                   [](const SourceAssignment& a, const SourceAssignment& b) { return a.component < b.component; });
  std::vector<std::pair<std::string, CarrierInput>> by_component;
  by_component.reserve(assignments.size());
  for (const SourceAssignment& a : assignments) {
    // With 2 carriers, indexes 0 and 1 pass and 2 is refused. The loop that fills plan.sources
    // indexes carriers again without a check and relies on this one.
    if (a.carrier >= carriers.size())
      return err::refusef(err::Code::MISSING_FIELD, "{}: assignment names carrier {} of {}", a.component, a.carrier,
                          carriers.size());
    by_component.emplace_back(a.component, carriers[a.carrier]);
  }
  std::string target;
  std::vector<convert::Step> order;
  // Target text and steps follow the profile's component order, not the sorted assignment order.
  // Components a and b with target encodings x and y give "a=x,b=y"; the comma goes in before
  // every component but the first.
  for (const fingerprint::SourceProfileComponent& c : profile.components) {
    if (!target.empty()) target += ',';
    target += c.component;
    target += '=';
    target += c.target_encoding;
    auto a = std::find_if(assignments.begin(), assignments.end(),
                          [&](const SourceAssignment& x) { return x.component == c.component; });
    // A broken assignment is refused rather than read out of range.
    if (a == assignments.end() || a->variant >= c.variants.size())
      return err::refusef(err::Code::MISSING_FIELD, "source profile {} component {} has no assignable variant",
                          err::quote(profile.name), err::quote(c.component));
    for (const std::string& key : c.variants[a->variant].construction_order) order.emplace_back(c.component, key);
  }
  // prepare reads target here, so the string may be moved into the plan only afterwards.
  // apply_order changes prepared.plan in place, and everything recorded below must be read after
  // it.
  Prepared prepared = MV_TRY(prepare(target, by_component, set, registry, variant));
  MV_TRY(prepared.plan.apply_order(order));
  MV_TRY(convert::check_converts_something(prepared.plan));

  SourcePlan plan;
  plan.carriers.assign(carriers.begin(), carriers.end());
  plan.construction_order.reserve(prepared.plan.ops.size());
  // Read back from the ops rather than copied from the requested order, so the recorded list is
  // the same sequence that session_of hashes.
  for (const convert::Op& op : prepared.plan.ops) plan.construction_order.emplace_back(op.component, op.key);
  plan.converter = prepared.plan.converter;
  plan.profile = profile.name;
  plan.registry = std::string(label);
  // The digest covers registry_bytes as passed, while the lookups go through the registry pointer.
  // The caller must supply a matching pair for the recorded digest to name the registry used.
  plan.registry_sha256 = "sha256:" + sha256::hex_digest(registry_bytes);
  plan.session = session_of(prepared);
  for (const SourceAssignment& a : assignments)
    plan.sources.push_back(PlannedSource{a.component, carriers[a.carrier].path, carriers[a.carrier].member, a.projected});
  plan.target = std::move(target);
  return std::pair{std::move(plan), std::move(prepared)};
}

}  // namespace morvelin_core::ingest::source
