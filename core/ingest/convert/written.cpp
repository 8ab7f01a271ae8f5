#include "core/ingest/convert/written.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header_cbor.hpp"
#include "core/repository/census/journal.hpp"

namespace morvelin_core::ingest::convert {

using err::Code;

err::Result<Assembled> assemble(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                std::span<const header::Config> configs, const PartsOf& parts_of) {
  std::vector<std::pair<std::string, const spec::EncodingSpec*>> resolved;
  resolved.reserve(specs.size());
  for (const auto& s : specs) resolved.emplace_back(s.object_id(), &s);

  Assembled out;
  header::Header& header = out.header;
  std::map<std::string, std::size_t, std::less<>> component_at;
  for (const Op& op : plan.ops) {
    auto spec = std::find_if(resolved.begin(), resolved.end(), [&](const auto& r) { return r.first == op.spec; });
    if (spec == resolved.end())
      return err::refusef(Code::UNKNOWN_ENCODING, "{}: the plan selected spec {} ({}), which is not in the resolved set",
                          op.key, op.spec, op.encoding);
    if (out.closure.get(op.spec) == nullptr) {
      header.encodings.push_back(*spec->second);
      out.closure.insert(*spec->second);
    }
    std::vector<header::RolePart> parts = MV_TRY(parts_of(op));
    header::Tensor tensor{op.dtype, op.shape.vec(), op.spec.str(), std::move(parts)};
    auto [at, fresh] = component_at.try_emplace(op.component, header.components.size());
    if (fresh) header.components.push_back(header::Component{op.component, {}});
    header.components[at->second].tensors.push_back(header::KeyedTensor{op.key.str(), std::move(tensor)});
  }
  auto by_id = [](const spec::EncodingSpec& a, const spec::EncodingSpec& b) { return a.object_id() < b.object_id(); };
  std::sort(header.encodings.begin(), header.encodings.end(), by_id);
  header.encodings.erase(std::unique(header.encodings.begin(), header.encodings.end(),
                                     [](const auto& a, const auto& b) { return a.object_id() == b.object_id(); }),
                         header.encodings.end());

  header.configs.assign(configs.begin(), configs.end());
  if (auto norm = normalization_config(plan.converter))
    header.configs.push_back(header::Config{norm->first, norm->second});
  std::sort(header.configs.begin(), header.configs.end(), [](const header::Config& a, const header::Config& b) {
    return std::tie(a.name, a.canonical_json) < std::tie(b.name, b.canonical_json);
  });
  return out;
}

err::Result<header::Part> stand_in(const Op& op, const RolePlan& role) {
  if (const auto* inherited = std::get_if<Inherit>(&role.bytes)) return inherited->part;
  const std::string label = fmt::format("{}/{}#{}", op.component, op.key, role.role);
  const std::uint64_t size = MV_TRY(dtype::checked_bytes(label, role.shape, role.dtype));
  header::Part part{role.dtype, role.shape.vec(), {}};
  if (size <= checkpoint::kInlineLimit) {
    part.body.v = header::Body::Inline{std::vector<std::uint8_t>(static_cast<std::size_t>(size))};
    return part;
  }
  // The digest stands for any: every digest takes the same room.
  const std::string digest(64, '0');
  header::Body::Segments segments;
  segments.refs.reserve(static_cast<std::size_t>(size / checkpoint::kSegmentSize + 1));
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t length = std::min(checkpoint::kSegmentSize, left);
    segments.refs.push_back(ids::ObjectRef{digest, length});
    left -= length;
  }
  part.body.v = std::move(segments);
  return part;
}

err::Result<void> check_written_caps(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                     std::span<const header::Config> configs) {
  journal::AddedPart record;
  const PartsOf stand_ins = [&](const Op& op) -> err::Result<std::vector<header::RolePart>> {
    std::vector<header::RolePart> parts;
    parts.reserve(op.roles.size());
    for (const RolePlan& role : op.roles) {
      record.component = op.component;
      record.key = op.key.str();
      record.role = role.role;
      record.part = MV_TRY(stand_in(op, role));
      MV_TRY(record.line());
      parts.push_back(header::RolePart{role.role, std::move(record.part)});
    }
    return parts;
  };
  const Assembled assembled = MV_TRY(assemble(plan, specs, configs, stand_ins));
  MV_TRY(assembled.header.validate());
  MV_TRY(cbor::encoded_header_size(assembled.header));
  return {};
}

}  // namespace morvelin_core::ingest::convert
