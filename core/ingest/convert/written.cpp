#include "core/ingest/convert/written.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header_cbor.hpp"
#include "core/repository/census/journal.hpp"

namespace morvelin_core::ingest::convert {

using err::Code;

namespace {

// The configs of the header: the run's and the converter's normalization
// config, sorted by name.
std::vector<header::Config> written_configs(const Plan& plan, std::span<const header::Config> configs) {
  std::vector<header::Config> out(configs.begin(), configs.end());
  if (auto norm = normalization_config(plan.converter)) out.push_back(header::Config{norm->first, norm->second});
  std::sort(out.begin(), out.end(), [](const header::Config& a, const header::Config& b) {
    return std::tie(a.name, a.canonical_json) < std::tie(b.name, b.canonical_json);
  });
  return out;
}

}  // namespace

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

  header.configs = written_configs(plan, configs);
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

namespace {

// At least the length of the journal line of a part (its canonical JSON):
// the field names and punctuation, each text escaped at most twice over,
// each extent at most 20 digits and a comma, then the inline bytes in
// base64 or, for a segmented part, each segment's object
// ({"length":N,"sha256":"64 hex"} and a comma).
std::uint64_t journal_line_bound(const Op& op, std::string_view role, dtype::Dtype dtype, std::size_t rank,
                                 std::uint64_t inline_bytes, std::uint64_t segments) {
  const std::uint64_t n =
      128 + 2 * (op.component.size() + op.key.size() + role.size()) + dtype.name().size() + 21 * rank;
  return segments > 0 ? n + 108 * segments : n + 4 * (inline_bytes / 3 + 1);
}

// Which (component, key) pairs of a plan's ops came before: open
// addressing over one flat block of four bytes a slot, at most about 60%
// full, sized for the plan up front. A set of a node per key cost more to
// fill and free than the rest of the count over 100,000 keys, and each page
// a fresh block touches first costs a fault: a block past a megabyte is
// made two huge pages of a mapping of its own, faulted in twice rather than
// hundreds of times. Ops are met in order, and the slot of the op a few
// ahead is asked of memory while this one's is probed: a probe lands
// anywhere in the block, and waiting for each in turn cost most of the
// count.
class SeenKeys {
 public:
  explicit SeenKeys(const Ops& ops) : ops_(ops) {
    std::size_t n = 16;
    while (n < ops.size() + ops.size() / 2 + ops.size() / 8) n *= 2;
    if (n * sizeof(std::uint32_t) > (std::size_t{1} << 20))
      n = std::max(n, 2 * pages::kHugePage / sizeof(std::uint32_t));
    slots_.assign(n, 0);
    for (std::size_t at = 0; at < std::min(kAhead, ops.size()); ++at) ahead(at);
  }

  // Whether op `at` has a (component, key) pair no op before it had; it is
  // remembered either way. Called for each op in order, for at most
  // kTensorCap ops.
  bool first(std::size_t at) {
    const std::size_t hash = hashes_[at % kAhead];
    if (at + kAhead < ops_.size()) ahead(at + kAhead);
    const Op& op = ops_[at];
    // A slot holds the op's position + 1 (0 when free) under the hash's
    // top bits, which most probes of other keys end at.
    const auto tag = static_cast<std::uint32_t>(hash >> (64 - kTagBits)) << kIndexBits;
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = tag | static_cast<std::uint32_t>(at + 1);
        return true;
      }
      if ((slot & ~kIndex) != tag) continue;
      const Op& other = ops_[(slot & kIndex) - 1];
      if (other.key == op.key && other.component == op.component) return false;
    }
  }

 private:
  static constexpr std::size_t kAhead = 16;
  static constexpr unsigned kIndexBits = 17;
  static constexpr unsigned kTagBits = 32 - kIndexBits;
  static constexpr std::uint32_t kIndex = (std::uint32_t{1} << kIndexBits) - 1;
  static_assert(header::kTensorCap < kIndex);
  void ahead(std::size_t at) {
    const std::size_t hash = std::hash<std::string_view>{}(ops_[at].key.view());
    hashes_[at % kAhead] = hash;
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  const Ops& ops_;
  std::vector<std::uint32_t, pages::LargeAllocator<std::uint32_t>> slots_;
  std::array<std::size_t, kAhead> hashes_{};  // of the ops [at, at + kAhead)
};

// What the pricing walk keeps of each component and encoding it meets.
struct SeenComponent {
  std::string_view name;
  std::uint64_t tensors = 0;
};
struct CitedSpec {
  SpecId id;
  std::size_t at = 0;  // in `specs`
  std::uint64_t tensors = 0;
};

}  // namespace

std::optional<std::uint64_t> counted_header_size(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                                 std::span<const header::Config> configs) {
  // Each refusal of the built header, of its stand-in parts and of their
  // journal lines has its rule met here on the plan's own values; any rule
  // not certainly met stops the count.
  std::vector<std::string> spec_ids;
  std::vector<CitedSpec> cited;
  std::vector<SeenComponent> components;
  std::size_t spec = 0, component = 0;
  std::uint64_t size = 0, refs = 0, bytes = 0;
  // A part of the run's form, built only for a part whose journal line
  // may be near its cap (its line is then written to be measured).
  journal::AddedPart record;
  // A plan past the tensor cap is never counted, so op positions fit the
  // table's 32 bits.
  if (plan.ops.size() > header::kTensorCap) return std::nullopt;
  SeenKeys keys(plan.ops);
  for (std::size_t at = 0; at < plan.ops.size(); ++at) {
    const Op& op = plan.ops[at];
    if (cited.empty() || !(cited[spec].id == op.spec)) {
      spec = std::find_if(cited.begin(), cited.end(), [&](const CitedSpec& c) { return c.id == op.spec; }) -
             cited.begin();
      if (spec == cited.size()) {
        if (spec_ids.empty())
          for (const spec::EncodingSpec& s : specs) spec_ids.push_back(s.object_id());
        const std::size_t at = std::find(spec_ids.begin(), spec_ids.end(), op.spec.text()) - spec_ids.begin();
        if (at == spec_ids.size()) return std::nullopt;
        // A tensor's parts are named as its encoding's roles, in order (held
        // below for each): the names' count, grammar and uniqueness are
        // the roles', met here once.
        const auto& roles = specs[at].roles;
        if (roles.empty() || roles.size() > header::kPartCap) return std::nullopt;
        for (std::size_t i = 0; i < roles.size(); ++i)
          if (!ids::ascii_name("part role", roles[i].first, header::kNameCap) ||
              std::any_of(roles.begin(), roles.begin() + i, [&](const auto& r) { return r.first == roles[i].first; }))
            return std::nullopt;
        cited.push_back(CitedSpec{op.spec, at, 0});
      }
    }
    if (components.empty() || components[component].name != op.component) {
      component = std::find_if(components.begin(), components.end(),
                               [&](const SeenComponent& c) { return c.name == op.component; }) -
                  components.begin();
      if (component == components.size()) {
        if (components.size() == header::kComponentCap || !ids::ascii_name("component", op.component, header::kNameCap))
          return std::nullopt;
        components.push_back(SeenComponent{op.component, 0});
      }
    }
    ++cited[spec].tensors;
    SeenComponent& seen = components[component];
    ++seen.tensors;
    if (!ids::ascii_name("tensor key", op.key, header::kKeyCap) || !keys.first(at)) return std::nullopt;
    const auto elements = dtype::checked_elements(op.key, op.shape);
    const spec::EncodingSpec& s = specs[cited[spec].at];
    if (!elements || std::find(s.logical_dtypes.begin(), s.logical_dtypes.end(), op.dtype) == s.logical_dtypes.end() ||
        (s.logical_rank && op.shape.size() != *s.logical_rank) || op.roles.size() != s.roles.size())
      return std::nullopt;
    // The encoding's position is known once every cited encoding is: its
    // head is added at the end.
    size += cbor::tensor_size(op.key, op.dtype, op.shape, 0, op.roles.size());
    for (std::size_t i = 0; i < op.roles.size(); ++i) {
      const RolePlan& role = op.roles[i];
      const spec::Role& declared = s.roles[i].second;
      if (role.role != s.roles[i].first) return std::nullopt;
      const auto* inherited = std::get_if<Inherit>(&role.bytes);
      const dtype::Dtype stored = inherited ? inherited->part.dtype : role.dtype;
      const std::span<const std::uint64_t> shape =
          inherited ? std::span<const std::uint64_t>(inherited->part.shape) : std::span<const std::uint64_t>(role.shape);
      if (!declared.carrier.admits(stored, op.dtype)) return std::nullopt;
      // A role stored in the tensor's own shape (the relation every plain
      // part has) holds as many elements as the tensor, already counted.
      std::optional<std::uint64_t> part_bytes;
      if (!declared.shape.is_dims()) {
        if (!std::ranges::equal(op.shape, shape)) return std::nullopt;
        part_bytes = *elements * stored.size();
      } else {
        const auto expected = declared.shape.eval(op.shape, *elements);
        const auto counted = dtype::checked_bytes(op.key, shape, stored);
        if (!expected || !std::ranges::equal(*expected, shape) || !counted) return std::nullopt;
        part_bytes = *counted;
      }
      std::uint64_t segments = 0, body = 0, inline_bytes = 0;
      if (inherited) {
        if (!inherited->part.check_bytes(op.key)) return std::nullopt;
        if (const auto* segs = inherited->part.body.if_segments()) segments = segs->refs.size();
        if (const auto* in = inherited->part.body.if_inline()) inline_bytes = in->bytes.size();
        body = cbor::body_size(inherited->part.body);
      } else if (*part_bytes <= checkpoint::kInlineLimit) {
        // The stand-in's form, as stand_in makes it and check_bytes wants it.
        if (*part_bytes > header::kInlineCap) return std::nullopt;
        inline_bytes = *part_bytes;
        body = cbor::inline_body_size(inline_bytes);
      } else {
        if (*part_bytes <= header::kInlineCap) return std::nullopt;
        segments = (*part_bytes - 1) / checkpoint::kSegmentSize + 1;
        body = cbor::segments_head_size(segments) + (segments - 1) * cbor::ref_size(checkpoint::kSegmentSize) +
               cbor::ref_size(*part_bytes - (segments - 1) * checkpoint::kSegmentSize);
      }
      // At most 2^25 references and 2^51 bytes a part, held to caps far
      // below 2^63 after each: no overflow.
      refs += segments;
      bytes += *part_bytes;
      if (refs > header::kRefCap || bytes > header::kByteCap) return std::nullopt;
      if (journal_line_bound(op, role.role, stored, shape.size(), inline_bytes, segments) > journal::kLineCap - 1) {
        record.component = op.component;
        record.key = op.key.str();
        record.role = role.role;
        auto part = stand_in(op, role);
        if (!part) return std::nullopt;
        record.part = std::move(*part);
        if (!record.line()) return std::nullopt;
      }
      size += cbor::part_size(role.role, stored, shape) + body;
    }
  }
  if (components.empty()) return std::nullopt;
  for (const SeenComponent& c : components) size += cbor::component_size(c.name, c.tensors);

  // Everything around the components, written by the header's own writer:
  // the configs and the cited encodings by id, and an empty component list,
  // whose one-byte head the list's own takes the place of.
  header::Header frame;
  frame.configs = written_configs(plan, configs);
  for (std::size_t i = 0; i < frame.configs.size(); ++i) {
    const header::Config& c = frame.configs[i];
    const auto canonical = header::canonical_config("config", c.canonical_json);
    if ((i > 0 && !(frame.configs[i - 1].name < c.name)) || !ids::ascii_name("config", c.name, header::kNameCap) ||
        !canonical || *canonical != c.canonical_json)
      return std::nullopt;
    bytes += c.canonical_json.size();
  }
  if (bytes > header::kByteCap) return std::nullopt;
  std::sort(cited.begin(), cited.end(),
            [&](const CitedSpec& a, const CitedSpec& b) { return spec_ids[a.at] < spec_ids[b.at]; });
  for (std::size_t position = 0; position < cited.size(); ++position) {
    frame.encodings.push_back(specs[cited[position].at]);
    size += cited[position].tensors * (cbor::head_size(position) - cbor::head_size(0));
  }
  const auto around = cbor::encoded_header_size(frame);
  if (!around) return std::nullopt;
  return size + *around - cbor::head_size(0) + cbor::head_size(components.size());
}

err::Result<void> check_written_caps(const Plan& plan, std::span<const spec::EncodingSpec> specs,
                                     std::span<const header::Config> configs) {
  // Counted from the plan, a header within every cap is never built. One
  // the count cannot vouch for is built and judged by the run's own checks,
  // which name the refusal the run would meet.
  if (const auto counted = counted_header_size(plan, specs, configs); counted && *counted <= cbor::kHeaderCap)
    return {};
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
