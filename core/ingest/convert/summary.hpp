// Conversion plan summaries: what a plan will write and how, read without
// changing it, so the command line can print a plan and check it before a
// conversion runs. Also the re-key argument of re-ingest and the tensor
// bytes a carrier header declares. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::convert {

// Bytes every role plan of every op will hold, whatever its source; the
// element-count refusals name the op's key, ARITH_OVERFLOW past 64 bits.
err::Result<std::uint64_t> declared_bytes(const Plan& plan);

// CONVERTS_NOTHING for a plan with no op, or whose every op is unchanged:
// a bit-identical copy must never stamp as a new encoding.
err::Result<void> check_converts_something(const Plan& plan);

// Ops whose kind byte is `kind`; a value outside 0..3 counts nothing.
std::uint64_t count(const Plan& plan, std::uint8_t kind);

struct Permutes {
  std::uint64_t ops = 0;    // permuted role plans
  std::uint64_t bytes = 0;  // source bytes they copy
  std::uint64_t runs = 0;   // contiguous copy runs
  std::uint64_t mean_run = 0;
  std::string klass;  // "gather" when some role plan's mean run is below 4096 B, else "long-run"
  bool operator==(const Permutes&) const = default;
};
// Nothing when the plan has no copy run.
std::optional<Permutes> permutes(const Plan& plan);

struct EncodingRow {
  std::string alias;
  std::string id;
  std::vector<std::string> roles;  // of the first op that selected it
  std::uint64_t ops = 0;
  bool operator==(const EncodingRow&) const = default;
};
// One row per distinct encoding id, in order of first appearance.
std::vector<EncodingRow> encodings(const Plan& plan);

// Ops carried over entirely by reference (an op without role plans counts).
std::uint64_t inherited(const Plan& plan);
// The distinct segment objects inherited role plans carry, by digest, the
// first reference of each digest kept.
std::vector<ids::ObjectRef> inherited_objects(const Plan& plan);

// "component=from:to"; MISSING_FIELD without "=" or without ":" after it.
err::Result<Rekey> parse_rekey(std::string_view text);

}  // namespace morvelin_core::ingest::convert

namespace morvelin_core::ingest::carrier {

// The tensor bytes a header declares: the sum of its runs.
std::uint64_t declared_bytes(const SourceHeader& header);

}  // namespace morvelin_core::ingest::carrier
