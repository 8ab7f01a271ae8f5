/*
 * Assembles the compiled-in encodings as plain values and derives the lists other code needs from
 * them. `seeds` is the single source: it joins role lists with vectors from `mined` or
 * `plain_vectors`, and `seed` copies the fixture reference into the spec before the vectors move
 * into the result. `vector_refs` and `platform_digests` each walk a fresh `seeds()`, and
 * `capability_records` walks `vector_refs`, so all of them keep the seed order. Changing a role, a
 * dtype or a fixture byte therefore changes what those lists report.
 */
#include "core/encoding/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/encoding/mined_fixtures.hpp"

namespace morvelin_core::registry {

using dtype::Dtype;
using relation::Carrier;
using relation::Dim;
using relation::Relation;
using spec::Role;

namespace {

// Compiled-in data that does not hold is a defect of the build itself, not
// something a caller could act on: stop rather than refuse.
[[noreturn]] void build_defect(const std::string& message) {
  // `abort` does not promise to flush open streams, so the message is flushed before the process
  // stops.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The dtype list is passed on as given. Callers here pass a single dtype, which meets the
// sorted-and-unique rule of `Carrier::from_value` without a sort.
Role set_role(std::vector<Dtype> dtypes, Relation shape) {
  return Role{Carrier::set(std::move(dtypes)), std::move(shape)};
}

// Zero operands are refused in `Dim::from_value`, which dims written in code do not pass through,
// so divisors and literals in the seeds must be kept non-zero by hand.
Relation dims(std::vector<Dim> d) { return Relation::dims(std::move(d)); }

vectors::Case plain_case(std::string name, Dtype dtype, std::vector<std::uint64_t> shape,
                         std::vector<std::uint8_t> bytes) {
  // The same bytes serve as the stored role and as the expected logical bits. `shape` and `bytes`
  // are copied at their first use and moved at their last, so reordering these assignments could
  // leave a field empty.
  vectors::Case c;
  c.name = std::move(name);
  c.logical_dtype = dtype;
  c.logical_shape = shape;
  c.roles.emplace_back("value", vectors::RoleBits{bytes, dtype, std::move(shape)});
  c.expect_logical_bits = std::move(bytes);
  return c;
}

// A seed whose encoding cites its vectors' fixture, when it has vectors.
Seed seed(std::string_view alias, std::vector<Dtype> logical_dtypes, bool uses_dims,
          std::vector<std::pair<std::string_view, Role>> roles,
          std::optional<vectors::EncodingVectors> v) {
  // The reference is taken while `v` still holds its vectors, because the return statement moves
  // `v` away. Without vectors it stays empty, and so does the spec's `vectors`.
  std::optional<ids::ObjectRef> ref;
  if (v) ref = v->fixture_ref();
  return Seed{spec(std::move(logical_dtypes), uses_dims, std::move(roles), std::move(ref)),
              std::move(v), alias};
}

}  // namespace

// Duplicates are kept, not dropped; a list holding one would fail `relation::sorted_unique`, which
// wants strictly rising names.
std::vector<Dtype> logical(std::vector<Dtype> dtypes) {
  // Names are distinct per dtype, so no two elements compare equal unless
  // they are the same dtype and the order among equals is immaterial.
  std::sort(dtypes.begin(), dtypes.end(), [](Dtype a, Dtype b) { return a.name() < b.name(); });
  return dtypes;
}

spec::EncodingSpec spec(std::vector<Dtype> logical_dtypes, bool uses_dims,
                        std::vector<std::pair<std::string_view, Role>> roles,
                        std::optional<ids::ObjectRef> vectors) {
  spec::EncodingSpec s;
  s.logical_dtypes = std::move(logical_dtypes);
  if (uses_dims) s.logical_rank = 2;
  // Sorted by name, roles of one name keeping their given order (an encoding
  // holding such a pair is refused when validated, and keeps it visibly).
  std::vector<std::size_t> order(roles.size());
  // Indices are sorted instead of the roles themselves. Comparing the indices on a name tie makes
  // the result stable although `std::sort` is not: names weight, smooth, weight give the order 1,
  // 0, 2.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return roles[a].first != roles[b].first ? roles[a].first < roles[b].first : a < b;
  });
  s.roles.reserve(roles.size());
  // `order` holds each index exactly once, so no role is moved from twice.
  for (std::size_t i : order)
    s.roles.emplace_back(std::string(roles[i].first), std::move(roles[i].second));
  s.vectors = std::move(vectors);
  return s;
}

vectors::EncodingVectors mined(std::string_view name) {
  // A linear scan that relies on fixture names being NUL-terminated, since the comparison reads
  // `f.name` as a C string. The contents need no terminator because their size is passed along.
  for (std::size_t i = 0; i < detail::kMinedFixtureCount; ++i) {
    const detail::MinedFixture& f = detail::kMinedFixtures[i];
    if (name != f.name) continue;
    auto v = vectors::EncodingVectors::parse_fixture(
        std::string_view(reinterpret_cast<const char*>(f.bytes), f.size));
    if (!v) build_defect("mined vectors are frozen canonical data");
    // `*v` is an lvalue, so without the explicit move the parsed vectors would be copied.
    return std::move(*v);
  }
  build_defect(fmt::format("no mined vector set {}", err::quote(name)));
}

// Each byte list must be as long as its shape times the element width: 2 x 3 x 2 = 12 bytes, 1 x 2
// x 4 = 8 bytes.
vectors::EncodingVectors plain_vectors() {
  vectors::EncodingVectors v;
  // 1.0, -0.0, +inf, -inf, a NaN with payload 0x7fc1, +0.0.
  v.cases.push_back(plain_case(
      "bf16-specials-2x3", Dtype::BF16, {2, 3},
      {0x80, 0x3f, 0x00, 0x80, 0x80, 0x7f, 0x80, 0xff, 0xc1, 0x7f, 0x00, 0x00}));
  // 1.0, -2.0.
  v.cases.push_back(
      plain_case("f32-le-1x2", Dtype::F32, {1, 2}, {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  // An empty shape means rank 0, whose empty product is 1, hence one element and one byte.
  v.cases.push_back(plain_case("u8-rank0-scalar", Dtype::U8, {}, {0x2a}));
  return v;
}

std::vector<Seed> seeds() {
  const std::vector<Dtype> floats = logical({Dtype::BF16, Dtype::F16, Dtype::F32});
  const Role fp8_data = set_role({Dtype::F8E4M3FN}, Relation::same());
  // An empty dims list evaluates to an empty stored shape, a scalar whatever the logical shape is;
  // `Relation::same()` would copy the logical shape instead.
  const Role f32_scalar = set_role({Dtype::F32}, dims({}));

  std::vector<Seed> out;
  // 1 plain, 2 rowwise, 2 scaled-scalar, 1 mxfp8, 1 svdq and 4 nvfp4 seeds make 11.
  out.reserve(11);

  // `uses_dims` is false, so no rank is fixed; the plain vectors themselves span rank 0 and rank
  // 2.
  out.push_back(seed("plain/1",
                     logical({Dtype::F64, Dtype::F32, Dtype::F16, Dtype::BF16, Dtype::F8E4M3FN,
                              Dtype::F8E5M2, Dtype::I64, Dtype::I32, Dtype::I16, Dtype::I8,
                              Dtype::U8, Dtype::Bool}),
                     false, {{"value", Role{Carrier::same_as_logical(), Relation::same()}}},
                     plain_vectors()));

  // For a logical [6, 10] this seed stores the scale as [6] and the next one as [6, 1].
  out.push_back(seed("fp8-rowwise/1", floats, true,
                     {{"data", fp8_data}, {"scale", set_role({Dtype::F32}, dims({Dim::Axis{0}}))}},
                     mined("fp8-rowwise")));
  out.push_back(seed("fp8-rowwise/1", floats, true,
                     {{"data", fp8_data},
                      {"scale", set_role({Dtype::F32}, dims({Dim::Axis{0}, Dim::Lit{1}}))}},
                     mined("fp8-rowwise-keepdim")));

  out.push_back(seed("fp8-scaled-scalar/1", floats, true,
                     {{"data", fp8_data}, {"input_scale", f32_scalar}, {"weight_scale", f32_scalar}},
                     mined("fp8-scaled-scalar")));
  out.push_back(seed("fp8-scaled-scalar/1", floats, true,
                     {{"data", fp8_data}, {"weight_scale", f32_scalar}},
                     mined("fp8-scaled-scalar-weight-only")));

  // The rounded-up division gives a trailing partial block its own scale: 70 columns need 3
  // entries per row, not 2.
  out.push_back(seed(
      "mxfp8/1", floats, true,
      {{"data", fp8_data},
       {"scale", set_role({Dtype::U8}, dims({Dim::Axis{0}, Dim::CeilDiv{1, 32}}))}},
      mined("mxfp8")));

  // A logical [256, 128] gives weight [256, 64] and wscale [2, 2, 1, 8, 4, 4, 4], which is 2048
  // scales or one per 16 elements. The exact divisions refuse row counts that are not multiples of
  // 128 and column counts that are not multiples of 64.
  out.push_back(seed(
      "svdq-microscale/1", floats, true,
      {{"proj_down", set_role({Dtype::BF16}, dims({Dim::Lit{32}, Dim::Axis{1}}))},
       {"proj_up", set_role({Dtype::BF16}, dims({Dim::Axis{0}, Dim::Lit{32}}))},
       {"smooth", set_role({Dtype::BF16}, dims({Dim::Axis{1}}))},
       {"weight", set_role({Dtype::U8}, dims({Dim::Axis{0}, Dim::Div{1, 2}}))},
       {"wscale", set_role({Dtype::F8E4M3FN},
                           dims({Dim::Div{0, 128}, Dim::Div{1, 64}, Dim::Lit{1}, Dim::Lit{8},
                                 Dim::Lit{4}, Dim::Lit{4}, Dim::Lit{4}}))}},
      std::nullopt));

  // nvfp4-w4a4: the base roles, then three variants that add the activation
  // roles; only the base carries vectors.
  const std::vector<Dtype> halves = logical({Dtype::BF16, Dtype::F16});
  // For a logical [8, 64] the weight is [8, 32], two elements to a byte, and weight_scale is [8,
  // 4], one per 16 columns.
  const std::vector<std::pair<std::string_view, Role>> base = {
      {"weight", set_role({Dtype::U8}, dims({Dim::Axis{0}, Dim::Div{1, 2}}))},
      {"weight_scale", set_role({Dtype::F8E4M3FN}, dims({Dim::Axis{0}, Dim::Div{1, 16}}))},
      {"weight_scale_2", f32_scalar},
  };
  const std::pair<std::string_view, Role> input_scale{"input_scale", f32_scalar};
  const std::pair<std::string_view, Role> pre_quant_scale{
      "pre_quant_scale", set_role({Dtype::F32}, dims({Dim::Axis{1}}))};
  const std::vector<std::vector<std::pair<std::string_view, Role>>> extras = {
      {}, {input_scale}, {pre_quant_scale}, {input_scale, pre_quant_scale}};
  for (std::size_t i = 0; i < extras.size(); ++i) {
    // `seed` consumes its role list, so each variant starts from a copy of `base`. Extras can
    // simply be appended because `spec` sorts the roles by name.
    std::vector<std::pair<std::string_view, Role>> roles = base;
    roles.insert(roles.end(), extras[i].begin(), extras[i].end());
    std::optional<vectors::EncodingVectors> v;
    // Index 0 is the empty entry of `extras`, so the order of that list decides which variant gets
    // the fixture.
    if (i == 0) v = mined("nvfp4-w4a4");
    out.push_back(seed("nvfp4-w4a4/1", halves, true, std::move(roles), std::move(v)));
  }
  return out;
}

std::vector<std::pair<std::string, ids::ObjectRef>> vector_refs() {
  std::vector<std::pair<std::string, ids::ObjectRef>> out;
  // Each call rebuilds all the seeds, parsing the mined fixtures again, so callers should keep the
  // result rather than call this in a loop.
  for (const Seed& s : seeds())
    if (s.spec.vectors) out.emplace_back(s.spec.object_id(), *s.spec.vectors);
  return out;
}

std::vector<std::string> platform_digests() {
  std::vector<std::string> out;
  for (const Seed& s : seeds()) out.push_back(s.spec.object_id());
  return out;
}

capability::CapabilityRecords capability_records() {
  capability::CapabilityRecords out;
  // Going through `vector_refs` leaves out seeds without vectors, so no record claims a
  // qualification that has no fixture to cite.
  for (const auto& [id, ref] : vector_refs())
    out.records.push_back(capability::CapabilityRecord{
        id, "cpu", "qor-conform-reference", ref,
        "reference decoder in the qor conformance harness, qualified bit-for-bit against "
        "producer-mined vectors"});
  return out;
}

}  // namespace morvelin_core::registry
