/*
 * Decides whether a checkpoint header supplies the tensors a package's code requires, and words
 * the verdict. Requirement rows are first checked, sorted and grouped by component; the fit then
 * walks those groups against the header and returns at the first mismatch, so a verdict names one
 * problem. A mismatch is an ordinary `Fit` value, while malformed input is refused as an error.
 * Encodings are collected on the way and compared with a device only after every required
 * component has passed.
 */
#include "core/header/fit.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/ranges.h>

#include "core/format/ids.hpp"
#include "core/encoding/registry.hpp"

namespace morvelin_core::fit {

using err::Code;
using err::Result;

// Each row is checked in the caller's order before anything is sorted, so the first bad row is the
// one refused. The rows are taken by value because sorting reorders them and grouping moves their
// texts out.
Result<TensorRequirements> TensorRequirements::create(std::vector<RequirementRow> rows) {
  if (rows.empty()) return err::refuse(Code::EMPTY_COMPONENTS, "tensor requirements are empty");
  if (rows.size() > kRowCap)
    return err::refuse(Code::COUNT_CAP, "tensor requirements exceed the tensor cap");
  for (const RequirementRow& row : rows) {
    MV_TRY(ids::ascii_name("TensorRequirement.component", row.component, kComponentNameCap));
    MV_TRY(ids::ascii_name("TensorRequirement.key", row.key, kKeyCap));
    if (row.dims.size() > dtype::kRankCap)
      return err::refusef(Code::RANK_CAP, "{}/{}: rank over cap", row.component, row.key);
    // Called for its refusal alone; the element count is not kept.
    MV_TRY(dtype::checked_elements(row.key, row.dims));
  }

  // An absent dtype maps to 0 and a present one to its code plus 1, so a code of 0 stays distinct
  // from absence.
  auto dtype_key = [](const std::optional<dtype::Dtype>& d) {
    return d ? 1 + static_cast<int>(d->code()) : 0;
  };
  // The order is total up to identical rows, which are refused as repeats
  // below whatever their order, so an unstable sort gives the same result.
  std::sort(rows.begin(), rows.end(), [&](const RequirementRow& a, const RequirementRow& b) {
    if (a.component != b.component) return a.component < b.component;
    if (a.key != b.key) return a.key < b.key;
    if (a.dims != b.dims) return a.dims < b.dims;
    return dtype_key(a.dtype) < dtype_key(b.dtype);
  });
  // Sorting made equal component and key pairs neighbours, so comparing each row with the one
  // before finds every repeat, even when dims or dtype differ.
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].component == rows[i - 1].component && rows[i].key == rows[i - 1].key)
      return err::refusef(Code::DUPLICATE_KEY, "{}/{} appears twice in tensor requirements",
                          rows[i].component, rows[i].key);

  TensorRequirements out;
  for (RequirementRow& row : rows) {
    // A component's rows are adjacent, so a changed name opens a new group: a/x, a/y, b/x give a
    // with x and y, then b with x. The name is compared with the group's own copy, since the row's
    // text may be moved away.
    if (out.components.empty() || out.components.back().name != row.component)
      out.components.push_back(Component{std::move(row.component), {}});
    out.components.back().tensors.emplace_back(
        std::move(row.key), TensorRequirement{std::move(row.dims), row.dtype});
  }
  if (out.components.size() > kComponentCap)
    return err::refuse(Code::COUNT_CAP, "tensor requirements exceed the component cap");
  return out;
}

Result<Custody> Custody::parse(std::string_view word) {
  if (word == "canonical") return Custody(Canonical);
  if (word == "local") return Custody(Local);
  return err::refusef(Code::UNKNOWN_FIELD, "custody {} is outside {{canonical, local}}",
                      err::quote(word));
}

std::string_view Custody::word() const noexcept {
  return v_ == Canonical ? "canonical" : "local";
}

// Extents 2 and 3 give "[2,3]"; no extents give "[]".
std::string dims(std::span<const std::uint64_t> extents) {
  return fmt::format("[{}]", fmt::join(extents, ","));
}

// Scans the registry's seeds for the id; an id none of them has is returned unchanged, so messages
// still name it.
std::string alias_of(std::string_view spec_id) {
  for (const registry::Seed& s : registry::seeds())
    if (s.spec.object_id() == spec_id) return std::string(s.alias);
  return std::string(spec_id);
}

std::string_view Fit::code() const noexcept {
  // Indexed by the active alternative of `v`, so the order here must follow the variant's;
  // reordering one alone would give wrong codes.
  static constexpr std::string_view kCodes[] = {
      "ok",           "component_missing",    "tensor_missing",       "shape_mismatch",
      "dtype_mismatch", "extra_tensor", "encoding_unsupported", "encoding_unqualified"};
  return kCodes[v.index()];
}

namespace {

// Joins the lambdas into one callable, so `std::visit` picks by type and an alternative without a
// lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string Fit::text() const {
  return std::visit(
      Overloaded{
          [](const Ok& o) {
            std::string out = fmt::format(
                "fits (routes: verbatim x{}, decoded_float x{}, encoded_gemm x{}", o.verbatim,
                o.decoded_float, o.encoded_gemm);
            if (o.device) out += fmt::format("; encoded leaves qualified on {}", *o.device);
            if (!o.ignored.empty())
              out += fmt::format("; {} stored key(s) ignored on local custody", o.ignored.size());
            out += ")";
            return out;
          },
          [](const ComponentMissing& m) {
            return fmt::format("the package constructs {}; the checkpoint has {}", m.component,
                               fmt::join(m.present, ", "));
          },
          [](const TensorMissing& m) {
            return fmt::format("{}.{}: required by code, absent from checkpoint", m.component,
                               m.key);
          },
          [](const ShapeMismatch& m) {
            return fmt::format("{}.{}: code {}, checkpoint {}", m.component, m.key, dims(m.code),
                               dims(m.checkpoint));
          },
          [](const DtypeMismatch& m) {
            return fmt::format("{}.{}: code requires logical dtype {}, checkpoint stores {}",
                               m.component, m.key, m.code, m.checkpoint);
          },
          [](const ExtraTensor& m) {
            return fmt::format("{}.{}: stored but not constructed on a canonical checkpoint",
                               m.component, m.key);
          },
          [](const EncodingUnsupported& m) {
            return fmt::format("{}.{} is stored {}; this package refuses encoded leaves",
                               m.component, m.key, alias_of(m.encoding));
          },
          [](const EncodingUnqualified& m) {
            std::string devices =
                m.qualified.empty() ? "nothing" : fmt::format("{}", fmt::join(m.qualified, ", "));
            return fmt::format("{} has no qualification observation on {} (qualified on: {})",
                               alias_of(m.encoding), m.device, devices);
          },
      },
      v);
}

// Within a component, required tensors are checked before extra ones, and each tensor's shape
// before its dtype before its encoding. That order decides which verdict is returned when several
// problems exist.
Result<Fit> fit(const TensorRequirements& requirements, const header::Header& header,
                Custody custody, bool encoded_leaves, std::optional<std::string_view> device,
                const std::optional<capability::CapabilityRecords>& observations) {
  MV_TRY(header.validate());

  std::string plain;
  // Tensors carry their encoding as an object id, so the alias is resolved to its id once, ahead
  // of the loops that compare it.
  for (const registry::Seed& s : registry::seeds())
    if (s.alias == "plain/1") {
      plain = s.spec.object_id();
      break;
    }

  std::vector<std::string> ignored;
  std::vector<std::string> encodings;  // distinct, first-seen order
  std::uint64_t verbatim = 0;
  std::uint64_t encoded_gemm = 0;

  for (const TensorRequirements::Component& want : requirements.components) {
    auto comp = std::find_if(header.components.begin(), header.components.end(),
                             [&](const header::Component& c) { return c.name == want.name; });
    if (comp == header.components.end()) {
      std::vector<std::string> present;
      present.reserve(header.components.size());
      for (const header::Component& c : header.components) present.push_back(c.name);
      return Fit(Fit::ComponentMissing{want.name, std::move(present)});
    }

    // The first stored tensor of each key, for lookups by required key.
    std::unordered_map<std::string_view, const header::Tensor*> stored;
    // The map's keys are views into `header`, which outlives it, so no key is copied.
    stored.reserve(comp->tensors.size());
    for (const header::KeyedTensor& kt : comp->tensors) stored.emplace(kt.key, &kt.tensor);

    for (const auto& [key, req] : want.tensors) {
      auto found = stored.find(key);
      if (found == stored.end()) return Fit(Fit::TensorMissing{want.name, key});
      const header::Tensor& t = *found->second;
      if (t.shape != req.dims) return Fit(Fit::ShapeMismatch{want.name, key, req.dims, t.shape});
      // A requirement without a dtype accepts whatever dtype is stored.
      if (req.dtype && *req.dtype != t.dtype)
        return Fit(Fit::DtypeMismatch{want.name, key, *req.dtype, t.dtype});
      if (t.encoding == plain) {
        ++verbatim;
      } else if (encoded_leaves) {
        ++encoded_gemm;
        // The count above is per tensor, this list per encoding: three tensors in two encodings
        // give 3 and two entries.
        if (std::find(encodings.begin(), encodings.end(), t.encoding) == encodings.end())
          encodings.push_back(t.encoding);
      } else {
        return Fit(Fit::EncodingUnsupported{want.name, key, t.encoding});
      }
    }

    // Keys of a component are sorted, so membership is a binary search.
    for (const header::KeyedTensor& kt : comp->tensors) {
      auto at = std::lower_bound(
          want.tensors.begin(), want.tensors.end(), std::string_view(kt.key),
          [](const auto& entry, std::string_view k) { return entry.first < k; });
      if (at != want.tensors.end() && at->first == kt.key) continue;
      // Custody matters only here: a stored key the code does not construct ends the check on a
      // canonical checkpoint, while a local one notes it and goes on.
      if (custody == Custody::Canonical) return Fit(Fit::ExtraTensor{want.name, kt.key});
      ignored.push_back(want.name + "/" + kt.key);
    }
  }

  if (device) {
    capability::CapabilityRecords records = registry::capability_records();
    if (observations)
      records = capability::CapabilityRecords::with_observed(std::move(records), *observations);
    // Sorting makes the encoding named in a refusal the smallest failing id, whatever order the
    // tensors came in.
    std::sort(encodings.begin(), encodings.end());
    for (const std::string& encoding : encodings) {
      if (records.admit(encoding, *device)) continue;
      std::vector<std::string> qualified = records.qualified_devices(encoding);
      std::sort(qualified.begin(), qualified.end());
      // `std::unique` drops only neighbouring repeats, so it depends on the sort just before it.
      qualified.erase(std::unique(qualified.begin(), qualified.end()), qualified.end());
      return Fit(Fit::EncodingUnqualified{encoding, std::string(*device), std::move(qualified)});
    }
  }

  // Sorts the joined texts, which can differ from component order: "a-b/x" comes before "a/x",
  // because "-" sorts below "/".
  std::sort(ignored.begin(), ignored.end());
  Fit::Ok ok;
  ok.ignored = std::move(ignored);
  if (device) ok.device = std::string(*device);
  ok.verbatim = verbatim;
  ok.encoded_gemm = encoded_gemm;
  return Fit(std::move(ok));
}

}  // namespace morvelin_core::fit
