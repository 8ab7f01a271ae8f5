/*
 * Turns encoding fixtures from canonical JSON into plain values and back, and tests each case
 * against an encoding's dtypes, roles, shapes and byte counts. Reading goes from the document
 * through `read_case` to `read_role`, with each object opened as a strict field reader that must
 * be closed by `done`, so leftover keys are refused. Writing rebuilds the value tree, and the
 * fixture's bytes and reference both derive from that tree. Checking runs `check_case` per case
 * and stops at the first refusal; its steps are ordered so that later ones can rely on earlier
 * ones.
 */
#include "core/encoding/vectors.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "core/format/b64.hpp"

namespace morvelin_core::vectors {

using canon::Fields;
using canon::Value;
using err::Code;
using err::Result;

namespace {

// `ctx` only labels refusals. An empty array is accepted and gives an empty shape, the scalar
// case; negative extents are refused by `as_uint`, while limits on the extents themselves wait for
// `check_case`.
Result<std::vector<std::uint64_t>> read_shape(std::string_view ctx, const Value& value) {
  std::span<const Value> items = MV_TRY(canon::as_arr(ctx, "shape", value));
  std::vector<std::uint64_t> shape;
  shape.reserve(items.size());
  for (const Value& item : items) shape.push_back(MV_TRY(canon::as_uint(ctx, "shape", item)));
  return shape;
}

Value shape_value(std::span<const std::uint64_t> shape) {
  Value::Arr items;
  items.reserve(shape.size());
  for (std::uint64_t extent : shape)
    items.push_back(Value::integer(static_cast<std::int64_t>(extent)));
  return Value::arr(std::move(items));
}

// Fields are taken in the order bits, dtype, shape, and unknown keys are looked for last, so a
// role with both bad Base64 and a stray key is refused for the Base64.
Result<RoleBits> read_role(const Value& value) {
  Fields f = MV_TRY(Fields::open("case.role", value));
  RoleBits role;
  role.bits = MV_TRY(b64::decode(MV_TRY(f.req_str("bits"))));
  role.dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(f.req_str("dtype"))));
  role.shape = MV_TRY(read_shape("case.role", *MV_TRY(f.req("shape"))));
  MV_TRY(f.done());
  return role;
}

Result<Case> read_case(const Value& value) {
  Fields f = MV_TRY(Fields::open("case", value));
  Case c;
  c.expect_logical_bits = MV_TRY(b64::decode(MV_TRY(f.req_str("expect_logical_bits"))));

  // The nested object gets its own reader and its own `done`, because the outer reader only knows
  // that "logical" was taken and cannot see unknown keys inside it.
  Fields logical = MV_TRY(Fields::open("case.logical", *MV_TRY(f.req("logical"))));
  c.logical_dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(logical.req_str("dtype"))));
  c.logical_shape = MV_TRY(read_shape("case.logical", *MV_TRY(logical.req("shape"))));
  MV_TRY(logical.done());

  c.name = std::string(MV_TRY(f.req_str("name")));

  std::span<const canon::Member> roles =
      MV_TRY(canon::as_obj("case", "roles", *MV_TRY(f.req("roles"))));
  c.roles.reserve(roles.size());
  // Members arrive sorted and free of duplicates from the canonical parser, so the pairs keep that
  // order. `check_case` compares names by position and depends on it.
  for (const canon::Member& m : roles) c.roles.emplace_back(m.key, MV_TRY(read_role(m.value)));

  MV_TRY(f.done());
  return c;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Both halves must hold: the stored dtype follows the logical one and the stored shape is the
// logical shape. A carrier given as a set does not count, even if its only dtype equals the
// logical dtype.
bool is_identity(const spec::Role& role) {
  return std::holds_alternative<relation::Carrier::SameAsLogical>(role.carrier.form) &&
         std::holds_alternative<relation::Relation::Same>(role.shape.form);
}

Result<void> check_case(const Case& c, const spec::EncodingSpec& spec) {
  const std::string& name = c.name;
  if (std::find(spec.logical_dtypes.begin(), spec.logical_dtypes.end(), c.logical_dtype) ==
      spec.logical_dtypes.end())
    return err::refusef(Code::DTYPE_MISMATCH, "{}: logical dtype outside the spec", name);

  // Computed once per case and handed to each role's relation, which may need the total element
  // count as well as the single extents.
  std::uint64_t elements = MV_TRY(dtype::checked_elements(name, c.logical_shape));

  // The size test comes first because `std::equal` takes the spec's length on trust: with three
  // roles in the case and two in the spec it would read past the end.
  bool same_roles = c.roles.size() == spec.roles.size() &&
                    std::equal(c.roles.begin(), c.roles.end(), spec.roles.begin(),
                               [](const auto& a, const auto& b) { return a.first == b.first; });
  if (!same_roles) {
    std::vector<std::string> have, want;
    for (const auto& r : c.roles) have.push_back(r.first);
    for (const auto& r : spec.roles) want.push_back(r.first);
    return err::refusef(Code::ROLE_SET_MISMATCH, "{}: roles {} != {}", name,
                        err::debug_list(have), err::debug_list(want));
  }

  for (std::size_t i = 0; i < c.roles.size(); ++i) {
    const auto& [role_name, bits] = c.roles[i];
    // Indexing by `i` is valid, and both entries name the same role, only because the comparison
    // above has passed.
    const spec::Role& role = spec.roles[i].second;
    if (!role.carrier.admits(bits.dtype, c.logical_dtype))
      return err::refusef(Code::DTYPE_MISMATCH, "{}#{}: carrier outside the role's set", name,
                          role_name);
    std::vector<std::uint64_t> wanted = MV_TRY(role.shape.eval(c.logical_shape, elements));
    if (bits.shape != wanted)
      return err::refusef(Code::SHAPE_MISMATCH, "{}#{}: {} != {}", name, role_name,
                          shape_text(bits.shape), shape_text(wanted));
    // Sized by the role's own dtype, not the logical one. A wanted shape of [2, 3] with a 32-bit
    // carrier needs 24 bytes.
    std::uint64_t wanted_bytes = MV_TRY(dtype::checked_bytes(name, wanted, bits.dtype));
    if (bits.bits.size() != wanted_bytes)
      return err::refusef(Code::BYTE_LENGTH_MISMATCH, "{}#{}: {} raw bytes, geometry wants {}",
                          name, role_name, bits.bits.size(), wanted_bytes);
  }

  std::uint64_t logical_bytes =
      MV_TRY(dtype::checked_bytes(name, c.logical_shape, c.logical_dtype));
  if (c.expect_logical_bits.size() != logical_bytes)
    return err::refusef(Code::BYTE_LENGTH_MISMATCH, "{}: expected logical bytes {} != {}", name,
                        c.expect_logical_bits.size(), logical_bytes);

  // An identity encoding stores the logical bytes themselves: lengths
  // agreeing is not enough, every bit must.
  if (c.roles.size() == 1 && is_identity(spec.roles[0].second) &&
      c.roles[0].second.bits != c.expect_logical_bits)
    return err::refusef(Code::BYTE_LENGTH_MISMATCH,
                        "{}: identity carrier bits differ from the expected logical bits", name);
  return {};
}

}  // namespace

Result<EncodingVectors> EncodingVectors::parse_fixture(std::string_view bytes) {
  Value doc = MV_TRY(canon::parse_canonical(bytes, kFixtureCap));
  Fields f = MV_TRY(Fields::open("EncodingVectors", doc));
  // The span views storage owned by `doc`, which therefore has to live until the loop ends; the
  // cases built from it own their data.
  std::span<const Value> cases =
      MV_TRY(canon::as_arr("EncodingVectors", "cases", *MV_TRY(f.req("cases"))));
  EncodingVectors out;
  out.cases.reserve(cases.size());
  for (const Value& c : cases) out.cases.push_back(MV_TRY(read_case(c)));
  MV_TRY(f.done());
  if (out.cases.empty()) return err::refuse(Code::MISSING_FIELD, "EncodingVectors.cases is empty");
  return out;
}

Value EncodingVectors::to_value() const {
  Value::Arr items;
  items.reserve(cases.size());
  for (const Case& c : cases) {
    // Value::obj sorts stably by key: the roles come out in name order.
    std::vector<canon::Pair> roles;
    roles.reserve(c.roles.size());
    for (const auto& [name, r] : c.roles)
      roles.push_back({name, Value::obj({{"bits", Value::str(b64::encode(r.bits))},
                                         {"dtype", Value::str(r.dtype.name())},
                                         {"shape", shape_value(r.shape)}})});
    items.push_back(Value::obj({
        {"expect_logical_bits", Value::str(b64::encode(c.expect_logical_bits))},
        {"logical", Value::obj({{"dtype", Value::str(c.logical_dtype.name())},
                                {"shape", shape_value(c.logical_shape)}})},
        {"name", Value::str(c.name)},
        {"roles", Value::obj(std::move(roles))},
    }));
  }
  return Value::obj({{"cases", Value::arr(std::move(items))}});
}

std::string EncodingVectors::fixture_bytes() const { return canon::write(to_value()); }

// Serialises the whole fixture again on each call, as does `fixture_bytes`; a caller needing both
// for a large fixture can keep the bytes and reference those.
ids::ObjectRef EncodingVectors::fixture_ref() const { return ids::ObjectRef::of(fixture_bytes()); }

Result<std::uint64_t> EncodingVectors::check(const spec::EncodingSpec& spec) const {
  for (const Case& c : cases) MV_TRY(check_case(c, spec));
  return cases.size();
}

}  // namespace morvelin_core::vectors
