// Conversion plan summaries and re-key arguments.
#include "core/ingest/convert/summary.hpp"

#include <algorithm>

namespace morvelin_core::ingest::convert {

using err::Code;
using err::Result;

Result<std::uint64_t> declared_bytes(const Plan& plan) {
  std::uint64_t total = 0;
  for (const Op& op : plan.ops)
    for (const RolePlan& r : op.roles) {
      // The element count can fit 64 bits while the byte count does not: 2^62 elements of 4 bytes
      // make 2^64, which the multiplication below refuses.
      const std::uint64_t elements = MV_TRY(dtype::checked_elements(op.key, r.shape));
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(elements, r.dtype.size(), &bytes))
        return err::refusef(Code::ARITH_OVERFLOW, "{}: byte count overflow", op.key);
      if (__builtin_add_overflow(total, bytes, &total))
        return err::refuse(Code::ARITH_OVERFLOW, "conversion output byte count overflow");
    }
  return total;
}

Result<void> check_converts_something(const Plan& plan) {
  // any_of is false over an empty range, so a plan without ops falls through to the refusal.
  if (std::any_of(plan.ops.begin(), plan.ops.end(), [](const Op& op) { return op.kind != OpKind::Unchanged; }))
    return {};
  return err::refusef(Code::CONVERTS_NOTHING,
                      "{}: all {} tensors keep their key, encoding, geometry and objects \u2014 a bit-identical copy "
                      "must never stamp as a new encoding. The existing checkpoint already IS this result.",
                      plan.converter, plan.ops.size());
}

std::uint64_t count(const Plan& plan, std::uint8_t kind) {
  return static_cast<std::uint64_t>(std::count_if(
      plan.ops.begin(), plan.ops.end(), [&](const Op& op) { return static_cast<std::uint8_t>(op.kind) == kind; }));
}

// Counts per role plan, not per op: an op with two permuted roles adds 2 to ops. Streamed and
// inherited roles are passed over.
std::optional<Permutes> permutes(const Plan& plan) {
  Permutes out;
  bool gather = false;
  for (const Op& op : plan.ops)
    for (const RolePlan& r : op.roles) {
      const auto* p = std::get_if<Permute>(&r.bytes);
      if (!p) continue;
      // The run list is closed form: its count, bytes and mean come from
      // the geometry, so even a transpose of 2^28 runs costs nothing here.
      const fill::RunList runs = p->xform.runs();
      ++out.ops;
      out.bytes += runs.bytes;
      out.runs += runs.runs.size();
      if (runs.gather) gather = true;
    }
  // Also keeps the division below from dividing by zero.
  if (out.runs == 0) return std::nullopt;
  // The mean is taken over the whole plan and rounded down, so 100 bytes in 3 runs give 33. The
  // class is decided per role plan instead: one gather among many long runs makes the plan
  // "gather" even when this mean is large.
  out.mean_run = out.bytes / out.runs;
  out.klass = gather ? "gather" : "long-run";
  return out;
}

std::vector<EncodingRow> encodings(const Plan& plan) {
  std::vector<EncodingRow> rows;
  for (const Op& op : plan.ops) {
    // Rows are matched by id and not by alias, so ops that reach one encoding under two aliases
    // share a row, which shows the first alias.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const EncodingRow& r) { return r.id == op.spec; });
    if (row != rows.end()) {
      ++row->ops;
      continue;
    }
    // The count starts at 1 for the op that opens the row.
    EncodingRow r{op.encoding, op.spec.str(), {}, 1};
    for (const RolePlan& role : op.roles) r.roles.push_back(role.role);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::uint64_t inherited(const Plan& plan) {
  // An op with one inherited role and one streamed role is not counted.
  return static_cast<std::uint64_t>(std::count_if(plan.ops.begin(), plan.ops.end(), [](const Op& op) {
    return std::all_of(op.roles.begin(), op.roles.end(),
                       [](const RolePlan& r) { return std::holds_alternative<Inherit>(r.bytes); });
  }));
}

// Inherited parts with an inline body have no segment references and add nothing.
std::vector<ids::ObjectRef> inherited_objects(const Plan& plan) {
  std::vector<ids::ObjectRef> refs;
  for (const Op& op : plan.ops)
    for (const RolePlan& r : op.roles)
      if (const auto* in = std::get_if<Inherit>(&r.bytes))
        if (const auto* segments = in->part.body.if_segments())
          refs.insert(refs.end(), segments->refs.begin(), segments->refs.end());
  // unique drops only neighbours, so equal digests must first be brought together. The sort has to
  // be stable for the survivor to be the first reference in plan order.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 < b.sha256; });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 == b.sha256; }),
             refs.end());
  return refs;
}

Result<Rekey> parse_rekey(std::string_view text) {
  const std::size_t eq = text.find('=');
  // A missing "=" is passed on as npos, so the single test below covers both separators. The
  // search starts after the "=", so a colon in the component is kept: "a:b=c:d" gives a:b, c and
  // d. Later colons belong to the last part: "x=a:b:c" gives x, a and b:c.
  const std::size_t colon = eq == std::string_view::npos ? eq : text.find(':', eq + 1);
  if (colon == std::string_view::npos)
    return err::refusef(Code::MISSING_FIELD, "rekey {}: expected component=from:to", err::quote(text));
  return Rekey{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1, colon - eq - 1)),
               std::string(text.substr(colon + 1))};
}

}  // namespace morvelin_core::ingest::convert

namespace morvelin_core::ingest::carrier {

// Counts bytes as the source stores them, before any narrowing. Sixteen F32 elements count 64
// here, but 32 in the declared_bytes of a plan that writes them as F16.
std::uint64_t declared_bytes(const SourceHeader& header) {
  std::uint64_t total = 0;
  // Every run lies inside the data region of an accepted header, so the
  // sum of disjoint runs cannot pass 64 bits.
  for (const SourceTensor& t : header.tensors) total += t.end - t.begin;
  return total;
}

}  // namespace morvelin_core::ingest::carrier
