// Plan previews and closed source plans.
//
// `ingest plan <target>` prints what an ingest of the --source carriers
// would do (converter, op counts, encodings, bytes to write, the tensor
// schema digest, what planning read) without a store or any write.
// `ingest source-plan` pins a closed source plan: the canonical document
// that deriving a plan from its own recorded carriers, registry and profile
// gives again. `ingest plan --source-plan` refuses a plan that no longer
// derives to itself (a carrier or the registry changed), then prints its
// conversion. `ingest source-members` lists the exact provider members
// reviewed profiles name: what an operator fetches before planning.
#pragma once

#include <variant>

#include "core/format/canon.hpp"
#include "core/ingest/source/prepare.hpp"
#include "qor/main.hpp"

namespace qor::ingest {

// The plan block shared by every word that shows a prepared conversion.
void print_plan(const morvelin_core::ingest::source::Prepared& prepared);

// The plan document the --carrier files, --registry, --source-profile and
// --spec-variant flags derive, or the status after its refusal line.
std::variant<morvelin_core::canon::Value, int> derive_source_plan(const Flags& flags);

// A closed source plan as its file states it, checked.
struct ClosedSourcePlan {
  std::string converter;
  std::vector<morvelin_core::ingest::convert::Step> construction_order;
  std::string registry;
  std::string session;
  std::vector<std::pair<std::string, morvelin_core::ingest::source::CarrierInput>> sources;
  std::string target;
  morvelin_core::ingest::source::CarrierSet carriers;
};

struct PreparedSourcePlan {
  ClosedSourcePlan plan;
  morvelin_core::ingest::source::Prepared prepared;  // bound to the plan's order
  Flags forwarded;  // the plan's inputs as the ordinary ingest flags
};
// Reads the plan at `path`, re-derives it from its own inputs and prepares
// it; a plan that derives to anything else is refused.
std::variant<PreparedSourcePlan, int> prepare_closed_source_plan(const std::string& path);

Routes plan_routes();

}  // namespace qor::ingest
