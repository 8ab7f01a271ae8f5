// Finalisation of a conversion: once every op of a plan is journalled, the
// journalled parts become the model's VaskTensors header (validated,
// stored under its own digest) and the checkpoint manifest naming it, both
// held under the session and recorded as the session's candidates. A
// header over part of a plan would be a valid header of a different model,
// so none is written until every op has landed.
//
// `advance_journal` is one step of a budgeted conversion: a bounded call,
// then finalisation when nothing was deferred. Both run on the caller's
// thread and take no lock of their own; one writer works on one session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/encoding/spec.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"
#include "core/ingest/execute/bounded.hpp"

namespace morvelin_core::ingest::transaction {

// The accounting counters, always all present, in this order.
inline constexpr std::string_view kCounters[] = {
    "bytes_written", "bytes_inherited", "bytes_hashed",    "bytes_deduped",  "tensors",
    "parts",         "segments",        "inline_parts",    "roles_converted", "roles_resumed",
    "markers_dropped", "roles_folded",  "carrier_header_bytes", "convert_elapsed_ms"};

struct Outcome {
  header::Header header;
  header::Closure closure;  // the specs the tensors use, in first-use order
  manifest::Manifest manifest;
  ids::ObjectRef header_ref;
  ids::ObjectRef manifest_ref;
  // The counters of kCounters; those taken from a Progress describe the
  // last bounded call only.
  std::vector<std::pair<std::string, std::uint64_t>> accounting;

  // The counter of that name; 0 for a name that is not one.
  std::uint64_t get(std::string_view name) const;
};

// Assembles, validates and stores the header and its manifest, then names
// both as the session's candidates. Refusals: CONSTRUCTION_ORDER_REQUIRED;
// UNKNOWN_ENCODING "{key}: the plan selected spec {id} ({alias}), which is
// not in the resolved set"; VERIFIER_OUTPUT_INCOMPLETE "{component}/{key}:
// the conversion journal holds {parts} of {ops} ops; a VaskTensors header
// over part of a plan is a valid header for a DIFFERENT model, so none is
// written until every op has landed" (nothing stored); the header's
// validation and encoding, the store's and the session record's (objects
// already stored stay, held under the session). With a mirror, the header
// and manifest are offered to it before the session names them. Running it again on the
// same complete journal stores the same bytes.
err::Result<Outcome> finalize(const store::Store& store, const convert::Plan& plan, const journal::Journal& journal,
                              std::span<const spec::EncodingSpec> specs, std::span<const header::Config> configs,
                              std::string_view session, const Progress& progress, std::uint64_t elapsed_ms,
                              repo_cache::Mirror* mirror = nullptr);

struct Pending {
  Progress progress;
};
struct Finished {
  Progress progress;
  Outcome outcome;
};
using Advanced = std::variant<Pending, Finished>;

// One bounded call (timed on the monotonic clock), then `finalize` when it
// deferred nothing; the time covers the bounded call only.
err::Result<Advanced> advance_journal(const store::Store& store, journal::Journal& journal, const ConvertInputs& in,
                                      std::span<const spec::EncodingSpec> specs,
                                      std::span<const header::Config> configs);

}  // namespace morvelin_core::ingest::transaction
