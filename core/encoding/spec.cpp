#include "core/encoding/spec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/encoding/spec_cbor.hpp"

namespace morvelin_core::spec {

using canon::Fields;
using canon::Value;
using err::Code;
using err::Result;

namespace {

constexpr std::string_view kOwner = "EncodingSpec";
constexpr std::string_view kRoleOwner = "EncodingSpec.role";

Result<Role> role_from_value(std::string_view name, const Value& value) {
  Fields f = MV_TRY(Fields::open(kRoleOwner, value));
  // Refused before anything else is read: whatever its value, the key says
  // the role's presence varies, which an exact encoding cannot state.
  if (f.opt("optional") != nullptr)
    return err::refusef(Code::OPTIONAL_ROLE_FORBIDDEN,
                        "role {}: roles are EXACT \u2014 a present/absent variation is a "
                        "different spec digest",
                        err::quote(name));
  Role role;
  role.carrier = MV_TRY(relation::Carrier::from_value(*MV_TRY(f.req("carrier"))));
  role.shape = MV_TRY(relation::Relation::from_value(*MV_TRY(f.req("shape"))));
  MV_TRY(f.done());
  return role;
}

}  // namespace

Result<EncodingSpec> EncodingSpec::from_value(const Value& value) {
  Fields f = MV_TRY(Fields::open(kOwner, value));
  EncodingSpec spec;

  const Value* dtypes_v = MV_TRY(f.req("logical_dtypes"));
  std::span<const Value> dtypes = MV_TRY(canon::as_arr(kOwner, "logical_dtypes", *dtypes_v));
  if (dtypes.empty())
    return err::refuse(Code::MISSING_FIELD, "EncodingSpec.logical_dtypes is empty");
  spec.logical_dtypes.reserve(dtypes.size());
  for (const Value& item : dtypes) {
    std::string_view name = MV_TRY(canon::as_str(kOwner, "logical_dtypes", item));
    spec.logical_dtypes.push_back(MV_TRY(dtype::Dtype::parse(name)));
  }
  if (!relation::sorted_unique(spec.logical_dtypes))
    return err::refuse(Code::SORT_ORDER, "EncodingSpec.logical_dtypes must be sorted and unique");

  // The rank's bounds are checked last, after every role was read.
  if (const Value* rank = f.opt("logical_rank"))
    spec.logical_rank = MV_TRY(canon::as_uint(kOwner, "logical_rank", *rank));

  const Value* roles_v = MV_TRY(f.req("roles"));
  std::span<const canon::Member> roles = MV_TRY(canon::as_obj(kOwner, "roles", *roles_v));
  if (roles.empty() || roles.size() > kRoleCap)
    return err::refusef(Code::COUNT_CAP, "EncodingSpec.roles count {} out of bounds",
                        roles.size());
  spec.roles.reserve(roles.size());
  for (const canon::Member& m : roles) {
    MV_TRY(ids::ascii_name(kRoleOwner, m.key, kRoleNameCap));
    // Members are sorted, so a repeat sits next to its twin.
    if (!spec.roles.empty() && spec.roles.back().first == m.key)
      return err::refusef(Code::DUPLICATE_KEY, "EncodingSpec.roles: role {} appears twice",
                          err::quote(m.key));
    Role role = MV_TRY(role_from_value(m.key, m.value));
    spec.roles.emplace_back(m.key, std::move(role));
  }

  if (const Value* vectors = f.opt("vectors"))
    spec.vectors = MV_TRY(ids::ObjectRef::from_value("EncodingSpec.vectors", *vectors));

  MV_TRY(f.done());

  bool uses_dims = std::any_of(spec.roles.begin(), spec.roles.end(),
                               [](const auto& r) { return r.second.shape.is_dims(); });
  if (uses_dims && !spec.logical_rank)
    return err::refuse(Code::MISSING_FIELD,
                       "EncodingSpec.logical_rank is required whenever a role uses a dims "
                       "relation");
  if (spec.logical_rank && (*spec.logical_rank == 0 || *spec.logical_rank > dtype::kRankCap))
    return err::refuse(Code::RANK_CAP, "EncodingSpec.logical_rank out of bounds");
  return spec;
}

Value EncodingSpec::to_value() const {
  Value::Arr dtypes;
  dtypes.reserve(logical_dtypes.size());
  for (dtype::Dtype d : logical_dtypes) dtypes.push_back(Value::str(d.name()));

  // Value::obj sorts its pairs, so the roles come out in name order
  // whatever their order here.
  std::vector<canon::Pair> role_pairs;
  role_pairs.reserve(roles.size());
  for (const auto& [name, role] : roles)
    role_pairs.push_back({name, Value::obj({{"carrier", role.carrier.to_value()},
                                            {"shape", role.shape.to_value()}})});

  std::vector<canon::Pair> pairs;
  pairs.push_back({"logical_dtypes", Value::arr(std::move(dtypes))});
  if (logical_rank)
    pairs.push_back({"logical_rank", Value::integer(static_cast<std::int64_t>(*logical_rank))});
  pairs.push_back({"roles", Value::obj(std::move(role_pairs))});
  if (vectors) pairs.push_back({"vectors", vectors->to_value()});
  return Value::obj(std::move(pairs));
}

namespace {

// The nested CBOR bytes of `spec`, written as the encoding stands: for
// every validated encoding they are exactly encode_encoding's, and for any
// other they are what a header writer embeds for it, so the id and the
// reference always name the bytes that carry it.
Result<cbor::Bounded> nested_bytes(const EncodingSpec& spec) {
  cbor::Bounded sink;
  MV_TRY(cbor::encode_encoding_into(sink, spec));
  return sink;
}

}  // namespace

std::string EncodingSpec::object_id() const {
  auto sink = nested_bytes(*this);
  if (!sink) {
    std::fprintf(stderr, "EncodingSpec::object_id: specification cannot be encoded: %s\n",
                 sink.error().text().c_str());
    std::abort();
  }
  return ids::object_id(sink->bytes());
}

Result<ids::ObjectRef> EncodingSpec::object_ref() const {
  return ids::ObjectRef::of(MV_TRY(nested_bytes(*this)).bytes());
}

const Role* EncodingSpec::role(std::string_view name) const {
  for (const auto& [n, r] : roles)
    if (n == name) return &r;
  return nullptr;
}

Result<ids::ObjectRef> EncodingSpec::require_executable() const {
  if (vectors) return *vectors;
  return err::refusef(err::Code::VECTORS_REQUIRED,
                      "spec {} is vectorless: store/inspect only, never executable qualification", object_id());
}

Result<EncodingSpec> EncodingSpec::decode_nested(std::span<const std::uint8_t> bytes) {
  return cbor::decode_encoding(bytes);
}

}  // namespace morvelin_core::spec
