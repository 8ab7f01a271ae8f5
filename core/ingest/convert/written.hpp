// The model header a conversion writes, made from its plan by one assembler
// for two callers: the run, from the parts it journalled, and planning,
// from parts that stand in for them (the writer's dtype, shape, inline or
// segmented form and segment lengths, with placeholder bytes and digests).
// Every cap the header and the journal hold a model to (the encoded size,
// tensor, component and part counts, names, the reference and byte totals,
// the journal's line length) is thus met while nothing is written, by the
// code that writes, so the two cannot drift apart. A plan is first priced
// without building that header: its encoded size counted from the plan and
// every other rule met on the plan's own values. Only a plan the count
// cannot vouch for (one that breaks or nears a cap) has its header built,
// whose checks then name the refusal.
//
// Pure computation over the plan; safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/encoding/spec.hpp"
#include "core/header/header.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::convert {

// The parts of one op in its role order, or the refusal that ends assembly.
using PartsOf = std::function<err::Result<std::vector<header::RolePart>>(const Op&)>;

struct Assembled {
  header::Header header;
  header::Closure closure;  // the specs the tensors use, in first-use order
};

// The header of `plan`: a tensor per op in plan order, components in order
// of first appearance, the cited specs of `specs` sorted by id, and
// `configs` with the converter's normalization config, sorted by name.
// UNKNOWN_ENCODING "{key}: the plan selected spec {id} ({alias}), which is
// not in the resolved set"; the refusals of `parts_of`. Not validated.
err::Result<Assembled> assemble(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                std::span<const header::Config> configs, const PartsOf& parts_of);

// The part the run stores for `role` of `op`, bytes aside: an inherited
// part as it is, else the role's dtype and shape, inline up to the inline
// limit and otherwise cut into the writer's segments. The element count's
// refusals under "{component}/{key}#{role}".
err::Result<header::Part> stand_in(const Op& op, const RolePlan& role);

// The encoded size of the header of stand-in parts a run of `plan` with
// `configs` writes (`assemble` over `stand_in`), counted from the plan
// without building it, also past the size cap (the caller judges it);
// nullopt when the plan does not certainly meet every other rule and cap
// that header, its stand-in parts and their journal lines are held to.
std::optional<std::uint64_t> counted_header_size(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                                 std::span<const header::Config> configs);

// Whether a run of `plan` with `configs` meets no cap of the journal or the
// header: each stand-in part's journal line (COUNT_CAP "{component}/{key}#
// {role}: journal record exceeds its cap"), then the header of stand-ins
// through the header's validation (COUNT_CAP "tensor count over cap",
// EMPTY_COMPONENTS, KEY_GRAMMAR, TOTAL_REFS_CAP, TOTAL_BYTES_CAP, ...) and
// its encoder (SIZE_CAP "{field}: encoded header exceeds 67108864 bytes"):
// the refusals the run would meet, in the order it would meet them.
err::Result<void> check_written_caps(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                     std::span<const header::Config> configs);

}  // namespace morvelin_core::ingest::convert
