// Conversion planning: the component driver, inheritance of stored
// components, single-file component selection and the carrier planner's
// general path (plain storage, sibling folding, per-tensor encoding fit,
// fused seams and the H3 rules).
#include <algorithm>

#include <fmt/format.h>

#include "core/ingest/convert/convert.hpp"
#include "core/ingest/convert/h3_lora.hpp"
#include "core/ingest/convert/routes.hpp"
#include "core/ingest/convert/written.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"

namespace morvelin_core::ingest::convert {

namespace {

using dtype::Dtype;
using err::Code;

// Tensors with these endings become no op: general lists them in plan.dropped, and base_float_of
// leaves them out of its count.
constexpr std::string_view kMarkers[] = {".comfy_quant", ".quantization_metadata"};
// The role suffixes the fingerprint recognises, in the order siblings are listed.
constexpr std::string_view kRoleSuffixes[] = {".weight_scale", ".weight_scale_2", ".weight_scale_inv",
                                              ".scale_weight",  ".scale_inv",       ".input_scale",
                                              ".scale_input",   ".pre_quant_scale"};

bool is_marker(std::string_view key) {
  return std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](std::string_view m) { return key.ends_with(m); });
}

// The 8-bit float types are left out on purpose of the count in base_float_of: they are storage
// for an encoded weight and say nothing of the logical dtype.
bool is_float(Dtype d) { return d == Dtype::F64 || d == Dtype::F32 || d == Dtype::F16 || d == Dtype::BF16; }

err::Result<void> add_header(Plan& plan, std::uint64_t len) {
  // The builtin stores the wrapped sum even when it reports overflow, so the plan must be given up
  // after a refusal.
  if (__builtin_add_overflow(plan.header_bytes, len, &plan.header_bytes))
    return err::refuse(Code::ARITH_OVERFLOW, "planned header bytes overflow");
  return {};
}

// The first 12 hex digits of an object id, after "sha256:".
std::string short_id(std::string_view id) {
  // The shortened id serves messages; ids are compared whole.
  if (id.starts_with("sha256:")) id.remove_prefix(7);
  return std::string(id.substr(0, 12));
}


struct Sibling {
  std::string_view suffix;
  const carrier::SourceTensor* tensor;
};

// What fit hands over when a candidate takes the tensor. The views and pointers borrow from the
// role map, the candidate and the header, so a Chosen must not outlive them.
struct Chosen {
  std::vector<std::uint64_t> logical_shape;
  std::vector<std::pair<std::string_view, const carrier::SourceTensor*>> supplied;
  const Candidate* candidate;
  std::string_view base_role;
  Dtype logical_dtype;
};

using Fit = std::variant<Chosen, Reject>;

// Role names compared per tensor, kept by the caller across tensors so
// that their room is reused.
struct RoleScratch {
  std::vector<std::string_view> supplied;
  std::vector<std::string_view> declared;
};

// One candidate against one tensor with present siblings.
err::Result<Fit> fit(const Candidate& c, const CarrierRoles& map, const carrier::SourceTensor& t,
                     std::span<const Sibling> present, std::optional<Dtype> base_float, RoleScratch& scratch) {
  // There are three outcomes. A Chosen means the candidate takes the tensor, a Reject means that
  // this one does not and the next may, and an error stops the whole plan because no other
  // candidate could mend it.
  const spec::EncodingSpec& spec = *c.spec;
  Chosen chosen{{}, {}, &c, map.base_role, Dtype::F64};
  // Compared as views; texts are made only for a rejection.
  std::vector<std::string_view>& supplied = scratch.supplied;
  supplied.clear();
  chosen.supplied.reserve(present.size());
  for (const Sibling& s : present) {
    // A sibling the role map has no name for rejects the candidate at once, so a surplus scale is
    // not silently left behind.
    auto it = std::find_if(map.siblings.begin(), map.siblings.end(), [&](auto& p) { return p.first == s.suffix; });
    if (it == map.siblings.end()) return Reject{Reject::NoRole{std::string(s.suffix)}};
    supplied.push_back(it->second);
    chosen.supplied.emplace_back(it->second, s.tensor);
  }
  std::vector<std::string_view>& declared = scratch.declared;
  declared.clear();
  // The base role is the tensor itself and has no sibling, so it is left out of the comparison.
  for (const auto& [name, role] : spec.roles)
    if (name != map.base_role) declared.push_back(name);
  // Sorting makes the comparison blind to order but not to count: two suffixes mapped to one role
  // give that name twice and do not equal a single declaration. chosen.supplied keeps the sibling
  // order.
  std::sort(supplied.begin(), supplied.end());
  std::sort(declared.begin(), declared.end());
  if (supplied != declared)
    return Reject{Reject::Roles{{supplied.begin(), supplied.end()}, {declared.begin(), declared.end()}}};
  const spec::Role* data = spec.role(map.base_role);
  if (!data)
    return err::refusef(Code::ROLE_SET_MISMATCH, "{}: the reviewed map names data role {}, absent from the spec",
                        c.alias, err::quote(map.base_role));
  // A wrong rank is an ordinary mismatch of tensor and candidate. It is caught before the
  // inversion below, whose failure is an error and would end the plan.
  if (const auto* dims = std::get_if<relation::Relation::Dims>(&data->shape.form); dims && dims->dims.size() != t.shape.size())
    return Reject{Reject::Rank{dims->dims.size(), t.shape.size()}};
  if (!data->shape.invertible())
    return err::refusef(Code::UNKNOWN_RELATION,
                        "{}: the data role {} declares relation {}, which cannot be run backwards \u2014 so the "
                        "tensor's LOGICAL shape is not recoverable from what it stores, and every companion relation "
                        "in the spec is written against that logical shape. A data role that packs must pack "
                        "invertibly (`axis`/`div` over the logical axes); this is a registry defect, not a carrier one.",
                        c.alias, err::quote(map.base_role), data->shape.debug());
  // The stored shape is run back to the logical one, since the companion shapes further down are
  // evaluated against the logical shape. The outer result carries an error, the inner optional an
  // inversion with no answer for this shape.
  auto logical = MV_TRY(data->shape.invert(t.shape));
  if (!logical)
    return err::refusef(Code::UNKNOWN_RELATION, "{}: the data role {} declares relation {}, which cannot be run "
                        "backwards on shape {}", c.alias, err::quote(map.base_role), data->shape.debug(),
                        fmt::format("[{}]", fmt::join(t.shape, ", ")));
  chosen.logical_shape = std::move(*logical);
  if (spec.logical_rank && chosen.logical_shape.size() != *spec.logical_rank)
    return Reject{Reject::Rank{*spec.logical_rank, chosen.logical_shape.size()}};
  const bool same = std::holds_alternative<relation::Carrier::SameAsLogical>(data->carrier.form);
  // When the role stores the logical type itself, the tensor's dtype is the answer. Otherwise the
  // component's base float is used: an encoded weight among tensors that are mostly BF16 is taken
  // as logically BF16. With a tie or no plain float there is no base, and the plan stops.
  if (same) {
    chosen.logical_dtype = t.dtype;
  } else if (base_float) {
    chosen.logical_dtype = *base_float;
  } else {
    return err::refusef(Code::DTYPE_UNKNOWN,
                        "{}: target {} stores {} carrier bytes, so the logical dtype is                          not in "
                        "the file \u2014 and this carrier holds no unencoded float weight                          to "
                        "read it from. The logical type is homeless; an explicit profile                          must "
                        "state it.",
                        t.key, c.alias, t.dtype);
  }
  // The logical dtype is tested against the spec before the stored one, because whether the
  // carrier admits the stored dtype depends on the logical one.
  if (std::find(spec.logical_dtypes.begin(), spec.logical_dtypes.end(), chosen.logical_dtype) ==
      spec.logical_dtypes.end())
    return Reject{Reject::LogicalDtype{chosen.logical_dtype}};
  if (!data->carrier.admits(t.dtype, chosen.logical_dtype))
    return Reject{Reject::CarrierDtype{std::string(map.base_role), t.dtype}};
  const std::uint64_t elements = MV_TRY(dtype::checked_elements(t.key, chosen.logical_shape));
  // The role sets matched above, so each supplied name is a role the spec declares. The expected
  // shape follows from the logical shape and its element count, and a sibling must equal it
  // exactly, rank included.
  for (const auto& [role_name, sib] : chosen.supplied) {
    const spec::Role* role = spec.role(role_name);
    auto want = MV_TRY(role->shape.eval(chosen.logical_shape, elements));
    if (want != sib->shape) return Reject{Reject::Shape{std::string(role_name), sib->shape, std::move(want)}};
    if (!role->carrier.admits(sib->dtype, chosen.logical_dtype))
      return Reject{Reject::CarrierDtype{std::string(role_name), sib->dtype}};
  }
  return chosen;
}

// `source_key` is `t.key`, made once by the caller so that an op whose key
// is the same text shares it.
RolePlan stream_part(std::string role, const carrier::SourceTensor& t, Text source_key, std::uint64_t source) {
  return RolePlan{std::move(role), t.shape, Stream{std::move(source_key), source}, t.dtype};
}

// `key` is the op's canonical key, the source key unless a rule rekeys it.
Op plain_op(std::string_view component, const carrier::SourceTensor& t, std::uint64_t source, const Candidate& plain,
            const Text& source_key, Text key) {
  // The logical shape and dtype of a plain op are those stored. The kind is Recontain to begin
  // with; general sets it again once it knows the final key, while the identity path keeps it.
  Op op{std::string(component), std::move(key), "plain/1", plain.id, t.shape, {}, OpKind::Recontain, t.dtype};
  op.roles.push_back(stream_part("value", t, source_key, source));
  return op;
}

// The role siblings of every stem, found in one pass over the keys. A role
// suffix is "." and one word, so a key is the sibling of the stem before
// its last "." exactly when its last word is a role word: each weight then
// finds all of its siblings with one lookup instead of one per suffix.
class Siblings {
 public:
  using Found = std::array<const carrier::SourceTensor*, std::size(kRoleSuffixes)>;

  // The stems live in one flat open-addressed table over a vector of
  // entries: a node per stem, as a node-based map makes, costs an
  // allocation and a cache miss each, which for a large carrier outweighed
  // the rest of the plan.
  explicit Siblings(const carrier::SourceHeader& header)
      : header_(header), entry_of_(header.tensors.size(), kNone) {
    const std::size_t n = header.tensors.size();
    entries_.reserve(n);
    // A power of two lets a mask stand for the modulo. At least twice the tensor count keeps half
    // the slots free, so a probe reaches a free slot and ends without the table ever growing: 100
    // tensors give 256 slots.
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity <<= 1;
    table_.assign(capacity, Probe{0, kNone});
    for (std::size_t k = 0; k < n; ++k) {
      const carrier::SourceTensor& t = header.tensors[k];
      const std::size_t dot = t.key.rfind('.');
      if (dot == std::string::npos) continue;
      // The word keeps its dot and is compared whole, so ".weight_scale_2" is not taken for
      // ".weight_scale". The key "blk.attn.weight_scale" gives the stem "blk.attn" and suffix
      // position 0.
      const std::string_view word = std::string_view(t.key).substr(dot);
      // A tensor keeps its stem's entry by position: the planner asks after
      // a tensor's stem several times, and a position costs no hashing.
      if (word == ".weight") {
        // The entry's stem is a view into the tensor's key, so the header must outlive this object
        // and its keys must stay where they are.
        const std::size_t e = intern(std::string_view(t.key).substr(0, dot));
        entries_[e].weight = &t;
        entry_of_[k] = e;
        continue;
      }
      for (std::size_t i = 0; i < std::size(kRoleSuffixes); ++i)
        if (word == kRoleSuffixes[i]) {
          const std::size_t e = intern(std::string_view(t.key).substr(0, dot));
          // The array of siblings is made at the first role tensor of a stem, so stems with a bare
          // weight cost no room in found_. The weight and its siblings may come in any order,
          // since each interns the same stem.
          if (entries_[e].found == kNone) {
            entries_[e].found = found_.size();
            found_.emplace_back();
          }
          found_[entries_[e].found][i] = &t;
          entry_of_[k] = e;
          break;
        }
    }
  }
  // The siblings of `t`, a tensor of this header whose key ends ".weight",
  // by suffix position; null when it has none.
  const Found* of(const carrier::SourceTensor& t) const {
    // The pointer handed out stays good for the life of the object, because found_ grows in the
    // constructor alone.
    const std::size_t e = entry_of(t);
    return e == kNone || entries_[e].found == kNone ? nullptr : &found_[entries_[e].found];
  }
  // Whether `stem` + ".weight" is a tensor of the component; `t` is the
  // tensor of this header that asks, whose own stem is usually `stem`.
  bool has_weight(const carrier::SourceTensor& t, std::string_view stem) const {
    // The entry's stem is compared because the logical name asked for may differ from the tensor's
    // own stem; then the table is searched. An entry without a weight counts as absent.
    if (const std::size_t e = entry_of(t); e != kNone && entries_[e].stem == stem) return entries_[e].weight;
    const std::size_t e = find(stem);
    return e != kNone && entries_[e].weight;
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Entry {
    std::string_view stem;
    // Null for a stem known only from its role tensors, which is how general finds a scale whose
    // weight is absent.
    const carrier::SourceTensor* weight = nullptr;
    std::size_t found = kNone;  // position in found_, for a stem with role siblings
  };
  // A table slot keeps the hash beside the entry's position, so a probe
  // past another stem reads no entry.
  struct Probe {
    std::size_t hash;
    std::size_t entry;
  };

  std::size_t entry_of(const carrier::SourceTensor& t) const {
    // The position comes from the address, so t must be an element of header_.tensors and not a
    // copy of one.
    return entry_of_[static_cast<std::size_t>(&t - header_.tensors.data())];
  }
  // The entry of `stem`, made when absent.
  std::size_t intern(std::string_view stem) {
    // The search starts at the hash and steps to the next slot, wrapping at the end. Nothing is
    // ever removed, so the first free slot proves that the stem is new, and it is taken for the
    // entry about to be appended.
    const std::size_t hash = std::hash<std::string_view>{}(stem);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Probe& slot = table_[i];
      if (slot.entry == kNone) {
        slot = Probe{hash, entries_.size()};
        entries_.push_back(Entry{stem});
        // slot refers into table_, which the push_back into entries_ does not move.
        return slot.entry;
      }
      if (slot.hash == hash && entries_[slot.entry].stem == stem) return slot.entry;
    }
  }
  std::size_t find(std::string_view stem) const {
    // The probe order must stay the same as in intern, or a stem stored there would not be met
    // here.
    const std::size_t hash = std::hash<std::string_view>{}(stem);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Probe& slot = table_[i];
      if (slot.entry == kNone) return kNone;
      if (slot.hash == hash && entries_[slot.entry].stem == stem) return slot.entry;
    }
  }

  // Held by reference: both the stem views and the address arithmetic in entry_of need the
  // caller's header to stay alive and unmoved.
  const carrier::SourceHeader& header_;
  std::vector<Entry> entries_;
  std::vector<Found> found_;
  std::vector<Probe> table_;            // open addressing, linear probing; entry kNone when free
  std::vector<std::size_t> entry_of_;  // by tensor position; kNone for a key with no role word
};

// The component's base float dtype: the most common unencoded float dtype
// among its tensors, none on a tie or when nothing counts.
std::optional<Dtype> base_float_of(const carrier::SourceHeader& header, const Siblings& siblings) {
  std::array<std::uint64_t, Dtype::kCount> counts{};
  for (const carrier::SourceTensor& t : header.tensors) {
    // Markers and role tensors are left out, since a scale's dtype is not that of the weights.
    if (is_marker(t.key) || fingerprint::role_of(t.key) || !is_float(t.dtype)) continue;
    // A weight with role siblings is encoded, so its dtype describes the carrier even when it is a
    // float.
    if (t.key.ends_with(".weight") && siblings.of(t)) continue;
    ++counts[t.dtype.code()];
  }
  std::optional<Dtype> best;
  std::uint64_t top = 0;
  bool tie = false;
  // A new maximum clears the tie, so counts of 5, 5 and 7 give the third dtype, while 7, 5 and 7
  // end in a tie and give none. Zero counts are skipped, or an empty component would count as
  // tied.
  for (std::size_t d = 0; d < counts.size(); ++d) {
    if (counts[d] > top) {
      top = counts[d];
      best = Dtype::from_code(d);
      tie = false;
    } else if (counts[d] != 0 && counts[d] == top) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

// The fused QKV cut of "h3.native/2": three ops reading one block of every
// head group.
err::Result<void> split_qkv(const carrier::SourceHeader& header, std::string_view component,
                            const carrier::SourceTensor& t, std::uint64_t source, const Candidate& plain,
                            std::span<const Sibling> present, Plan& plan) {
  // The seam supplies the fused suffix, the norm's suffix and the three member suffixes, all of
  // them joined to the same stem below.
  const Seam& seam = seams("h3.native/2").front();
  if (!present.empty()) {
    std::vector<std::string_view> suffixes;
    for (const Sibling& s : present) suffixes.push_back(s.suffix);
    return err::refusef(Code::SEAM_UNBANKED,
                        "{}: a fused attention key carrying encoding roles {}. The banked seam cuts the DATA role on "
                        "whole head groups; where the same cut lands on a companion scale is banked for no artifact "
                        "that exists, and splitting a weight while leaving its scale whole is the "
                        "silent-wrong-numbers class exactly. The remedy derives from the target: the priced job over "
                        "the plain source.",
                        t.key, err::debug_list(suffixes));
  }
  const auto& logical = plain.spec->logical_dtypes;
  if (std::find(logical.begin(), logical.end(), t.dtype) == logical.end())
    return err::refusef(Code::DTYPE_MISMATCH, "{}: plain/1 does not admit logical {}", t.key, t.dtype);
  // This has to come before front() and subspan(1), which need at least one axis.
  if (t.shape.empty()) return err::refusef(Code::SHAPE_MISMATCH, "{}: a rank-0 tensor has no fused axis", t.key);
  const std::uint64_t rows = t.shape.front();
  // The bytes of one row are the product of the axes after the first, so the cut along the first
  // axis can be told in bytes.
  const std::uint64_t row_bytes =
      MV_TRY(dtype::checked_bytes(t.key, std::span(t.shape).subspan(1), t.dtype));
  const std::string stem = t.key.substr(0, t.key.size() - seam.fused.size());
  // The head grouping is not in the fused tensor's shape alone: the norm tensor beside it is
  // looked up in the same header to get the number of groups and the byte unit of one part.
  const Geometry g = MV_TRY(h3_geometry(header, t.key, stem + std::string(seam.norm), rows, row_bytes));
  MV_TRY(check_permute_size(t.key, t.end - t.begin));
  std::vector<std::uint64_t> shape = t.shape;
  shape.front() /= 3;
  // The three ops name the same source tensor and differ in the part index i and the member key,
  // each declaring a third of the rows. The groups repeat the q, k, v pattern, so a member's bytes
  // are gathered from every group and are not one contiguous third as in a LoRA factor.
  for (std::uint8_t i = 0; i < 3; ++i) {
    Op op{std::string(component), rekey("h3.native/2", stem + std::string(seam.members[i])), "plain/1", plain.id,
          shape, {}, OpKind::Permute, t.dtype};
    op.roles.push_back(RolePlan{"value", shape, Permute{t.key, fill::Xform::Split{i, g.groups, {1, 1, 1}, g.unit}, source},
                                t.dtype});
    plan.ops.push_back(std::move(op));
  }
  return {};
}

err::Result<void> general(const Converter& conv, std::string_view component, const carrier::SourceHeader& header,
                          std::uint64_t source, const Allowed& allowed, std::span<const Candidate> candidates,
                          const Candidate& plain, Plan& plan) {
  MV_TRY(add_header(plan, header.header_len));
  // maps[i] belongs to candidates[i]; the call to fit relies on the two lists staying in step.
  std::vector<const CarrierRoles*> maps;
  std::vector<std::string_view> target_suffixes;
  std::vector<std::string> target_companions;
  for (const Candidate& c : candidates) {
    const CarrierRoles* map = MV_TRY(role_map(c.alias));
    maps.push_back(map);
    for (const auto& [suffix, role] : map->siblings)
      if (std::find(target_suffixes.begin(), target_suffixes.end(), suffix) == target_suffixes.end())
        target_suffixes.push_back(suffix);
    // The companions of all candidates together. An empty list means that the target asks for no
    // scale, which is what lets 8-bit floats through as plain storage further down.
    for (const auto& [name, role] : c.spec->roles)
      if (name != map->base_role) target_companions.push_back(name);
  }
  // unique drops only neighbours that are equal, hence the sort first.
  std::sort(target_companions.begin(), target_companions.end());
  target_companions.erase(std::unique(target_companions.begin(), target_companions.end()), target_companions.end());

  const Siblings siblings(header);
  const std::optional<Dtype> base_float = base_float_of(header, siblings);
  // Suffixes are turned into positions once, so the scan below reads array slots and compares no
  // text per tensor.
  std::vector<std::size_t> target_positions;
  for (std::string_view suffix : target_suffixes)
    for (std::size_t i = 0; i < std::size(kRoleSuffixes); ++i)
      if (kRoleSuffixes[i] == suffix) target_positions.push_back(i);
  // Whether any weight of the component has a companion the target takes. It is settled before the
  // main loop because a weight without a scale may come before the first one that has it, and the
  // refusal must not depend on that order.
  bool torn = false;
  for (const carrier::SourceTensor& t : header.tensors) {
    if (torn || !t.key.ends_with(".weight")) continue;
    if (const Siblings::Found* found = siblings.of(t))
      for (std::size_t i : target_positions) torn |= (*found)[i] != nullptr;
  }
  const bool h3 = conv.name == "h3.native/2";
  // Room for about one op per tensor. It is an estimate: markers and folded roles make none, and a
  // fused QKV makes three.
  plan.ops.reserve(plan.ops.size() + header.tensors.size());
  std::uint64_t encoded = 0;
  // Per-tensor scratch, kept across tensors so that their room is reused.
  std::vector<Sibling> present;
  std::vector<Chosen> fitting;
  std::vector<std::pair<std::string, Reject>> rejects;
  std::vector<std::string_view> suffixes;
  RoleScratch roles;
  for (const carrier::SourceTensor& t : header.tensors) {
    // Markers are taken out before the role test and count neither as an op nor as a companion.
    if (is_marker(t.key)) {
      plan.dropped.push_back(t.key);
      continue;
    }
    // A role tensor gets no op of its own. It is listed as folded here and read as a role of its
    // weight's op, so a weight of the same stem must exist or its bytes would belong to nothing.
    if (auto role = fingerprint::role_of(t.key)) {
      if (!siblings.has_weight(t, role->logical))
        return err::refusef(Code::MISSING_COMPANION_ROLE, "{}: a {} role whose base tensor {}.weight is absent", t.key,
                            role->role, err::quote(role->logical));
      plan.folded.push_back(t.key);
      continue;
    }
    // Cleared for each tensor, also for those whose key does not end in ".weight"; otherwise a
    // bias would inherit the siblings of the weight before it.
    present.clear();
    if (t.key.ends_with(".weight"))
      if (const Siblings::Found* found = siblings.of(t))
        for (std::size_t i = 0; i < found->size(); ++i)
          if ((*found)[i]) present.push_back({kRoleSuffixes[i], (*found)[i]});
    // The reviewed cut is tried before the general refusal of fused attention keys below.
    if (h3 && t.key.ends_with(".attn.qkv_proj.weight")) {
      MV_TRY(split_qkv(header, component, t, source, plain, present, plan));
      continue;
    }
    // A converter that does not permute may carry the fused key through as it stands, so the
    // refusal is limited to this movement.
    if (conv.movement == Movement::Permutation && is_fused_attention(t.key)) {
      std::vector<std::string_view> fused;
      for (const Seam& s : seams(conv.name)) fused.push_back(s.fused);
      return err::refusef(Code::SEAM_UNBANKED,
                          "{}: a fused attention projection, and {} banks no seam for it. Its reviewed seams are {}. A "
                          "permutation converter does not carry a fused key through \u2014 the head geometry of THIS "
                          "module family has never been measured, and guessing it is the ~90% numerical error that "
                          "does not crash.",
                          t.key, conv.name, err::debug_list(fused));
    }
    // Built in place at the end of the plan; a refusal below discards the
    // whole plan, so a half-made op is never seen.
    Op* made = nullptr;
    const Text source_key(t.key);
    if (present.empty()) {
      // An 8-bit float weight with no scale is refused only if the target has companion roles.
      // Scales elsewhere in the component make it a missing companion; none at all makes it
      // scale-free storage, with another code and remedy.
      if ((t.dtype == Dtype::F8E4M3FN || t.dtype == Dtype::F8E5M2) && !target_companions.empty()) {
        if (torn)
          return err::refusef(Code::MISSING_COMPANION_ROLE,
                              "{}: an encoded {} weight with no {} sibling, in a component where other tensors have "
                              "theirs. That is a TORN source, not scale-free storage \u2014 the bytes exist and their "
                              "scale does not.",
                              t.key, t.dtype, err::debug_list(target_companions));
        return err::refusef(Code::REMEDY_FROM_TARGET,
                            "{}: scale-free {} storage offered under target {}, which requires {}. The absence of "
                            "scales is the identity, not an omission \u2014 producing them is the priced PRODUCIBLE "
                            "quantize job.",
                            t.key, t.dtype, allowed.text(), err::debug_list(target_companions));
      }
      made = &plan.ops.emplace_back(plain_op(component, t, source, plain, source_key, rekey_text(conv.name, source_key)));
    } else {
      fitting.clear();
      rejects.clear();
      // Every candidate is tried even after one fits, so that a second fit is seen and refused
      // instead of being hidden by the order of the list.
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        Fit f = MV_TRY(fit(candidates[i], *maps[i], t, present, base_float, roles));
        if (auto* c = std::get_if<Chosen>(&f))
          fitting.push_back(std::move(*c));
        else
          rejects.emplace_back(std::string(candidates[i].alias), std::move(std::get<Reject>(f)));
      }
      suffixes.clear();
      for (const Sibling& s : present) suffixes.push_back(s.suffix);
      if (fitting.size() > 1) {
        std::vector<std::string> ids;
        for (const Chosen& c : fitting) ids.push_back(short_id(c.candidate->id));
        return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                            "{}: roles {} fit {} physically distinct specs of {} \u2014 {}. Two specs that admit the "
                            "same bytes is a REGISTRY defect, not a tiebreak.",
                            t.key, err::debug_list(suffixes), fitting.size(), allowed.text(), err::debug_list(ids));
      }
      if (fitting.empty()) {
        std::string tried;
        // With present siblings and no rejects there were no candidates at all, as for a target of
        // plain/1 alone: scaled weights are not stored as plain ones.
        if (rejects.empty()) {
          tried = fmt::format("nothing \u2014 {} declares no encoded variant", allowed.text());
        } else {
          for (const auto& [alias, r] : rejects) {
            if (!tried.empty()) tried += "; ";
            tried += fmt::format("{} ({})", alias, r.text());
          }
        }
        return err::refusef(code_for(rejects),
                            "{}: the carrier supplies roles {} for this tensor and no candidate of target {} takes "
                            "exactly those. Tried: {}. Selection is per TENSOR and reads the siblings PRESENT \u2014 a "
                            "partial role set is a TORN source and a surplus one is an encoding fact the target has no "
                            "room for; neither is guessed past, and the remedy derives from the target's contract, "
                            "never from what happened to be observed.",
                            t.key, err::debug_list(suffixes), allowed.text(), tried);
      }
      // c lives in fitting until the next tensor clears it. Its logical shape is moved into the
      // op, and the roles and names read afterwards are untouched by that.
      Chosen& c = fitting.front();
      const spec::EncodingSpec& spec = *c.candidate->spec;
      made = &plan.ops.emplace_back(Op{std::string(component), rekey_text(conv.name, source_key), std::string(c.candidate->alias),
                                       c.candidate->id, std::move(c.logical_shape), {}, OpKind::Recontain,
                                       c.logical_dtype});
      Op& op = *made;
      op.roles.reserve(1 + c.supplied.size());
      op.roles.push_back(stream_part(std::string(c.base_role), t, source_key, source));
      for (const auto& [role, sib] : c.supplied)
        op.roles.push_back(stream_part(std::string(role), *sib, Text(sib->key), source));
      // The place of a role in the spec's own list. The base role is put in first and the siblings
      // follow in suffix order, so the sort is what gives the op the spec's order; a name not
      // found would sort last.
      auto position = [&](const RolePlan& r) {
        for (std::size_t i = 0; i < spec.roles.size(); ++i)
          if (spec.roles[i].first == r.role) return i;
        return spec.roles.size();
      };
      // An insertion sort, stable like std::stable_sort, for a handful of
      // roles without the heap buffer that one takes.
      for (std::size_t i = 1; i < op.roles.size(); ++i)
        for (std::size_t j = i; j > 0 && position(op.roles[j]) < position(op.roles[j - 1]); --j)
          std::swap(op.roles[j], op.roles[j - 1]);
      ++encoded;
    }
    // Both branches above have set made, and nothing is appended to plan.ops before this iteration
    // ends, so the pointer still holds.
    Op& op = *made;
    // The MLP's first layer needs its two halves exchanged, the bias as much as the weight, or the
    // two would no longer agree row by row. An encoded weight is refused because its companions
    // would have to be moved along with it.
    if (h3 && (t.key.ends_with(".mlp.fc1.weight") || t.key.ends_with(".mlp.fc1.bias"))) {
      if (op.encoding != "plain/1")
        return err::refusef(Code::SEAM_UNBANKED, "{}: H3 fused MLP companion roles require a reviewed encoded "
                            "permutation", t.key);
      const std::uint64_t half = MV_TRY(h3_swiglu(header, t));
      // A plain op has a single role, so front() is its value. The stream planned for it is
      // replaced by a permutation of the same source tensor.
      op.roles.front().bytes = Permute{source_key, fill::Xform::SwapHalves{half}, source};
      op.kind = OpKind::Permute;
    } else {
      // An op without a permutation is named by what changed: a new key makes it Rekey, the same
      // key Recontain.
      op.kind = op.key != t.key ? OpKind::Rekey : OpKind::Recontain;
    }
  }
  // One encoded tensor is enough to satisfy a target that names an encoding beside plain/1. With
  // 300 plain tensors and none encoded the component is refused, since storing it would pass plain
  // data off as the encoded target.
  const bool wants_encoded =
      std::any_of(allowed.aliases.begin(), allowed.aliases.end(), [](const std::string& a) { return a != "plain/1"; });
  if (wants_encoded && encoded == 0)
    return err::refusef(Code::REMEDY_FROM_TARGET,
                        "{}: target {} requires roles {} and not one of the {} tensors in this component carries "
                        "them. Nothing here is convertible INTO {} \u2014 that is a quantization, and it runs as the "
                        "priced PRODUCIBLE job over the plain source. A border cast would give every name, dtype and "
                        "shape correct and every number wrong, with nothing raised.",
                        component, allowed.text(), err::debug_list(target_companions), header.tensors.size(),
                        allowed.text());
  return {};
}

err::Result<void> inherit(const StoredSource& s, const Allowed& allowed, std::span<const Candidate> candidates,
                          const Candidate& plain, std::span<const Rekey> rekeys, Plan& plan) {
  // plain/1 is accepted whatever the target says, since a component may mix plain and encoded
  // tensors. The pointers refer to the caller's candidates.
  std::vector<const Candidate*> accepted{&plain};
  for (const Candidate& c : candidates) accepted.push_back(&c);
  for (const header::Component& comp : s.header->components) {
    // A component name the stored header does not have adds no op; plan refuses later if nothing
    // else was planned.
    if (comp.name != s.component) continue;
    for (const header::KeyedTensor& kt : comp.tensors) {
      // The match is on the encoding id and not on the alias, so a stored tensor under another
      // spec of the same name is not accepted.
      auto it = std::find_if(accepted.begin(), accepted.end(),
                             [&](const Candidate* c) { return c->id == kt.tensor.encoding; });
      if (it == accepted.end()) {
        std::vector<std::string> ids;
        for (const Candidate* c : accepted) ids.push_back(short_id(c->id));
        return err::refusef(Code::DOUBLE_ENCODE,
                            "{}/{}: already encoded under {} and the target asks for {} ({}) \u2014 re-encoding "
                            "already-encoded bytes needs the priced job, not the border",
                            s.component, kt.key, kt.tensor.encoding, allowed.text(), err::debug_list(ids));
      }
      std::string key = kt.key;
      // The first rule that matches wins and is applied once to the stored key, so a longer prefix
      // must stand before a shorter one that covers it. A rule from "a." to "b." turns
      // "a.x.weight" into "b.x.weight".
      for (const Rekey& r : rekeys)
        if (r.component == s.component && kt.key.starts_with(r.from)) {
          key = r.to + kt.key.substr(r.from.size());
          break;
        }
      // The stored id equals the accepted candidate's, whose kept copy the
      // op refers to.
      Op op{s.component, key, std::string((*it)->alias), (*it)->id, kt.tensor.shape, {},
            key == kt.key ? OpKind::Unchanged : OpKind::Rekey, kt.tensor.dtype};
      // Each stored part is taken over with its own shape and dtype, so no tensor is read from a
      // carrier and no header bytes are added for this source.
      for (const header::RolePart& p : kt.tensor.parts)
        op.roles.push_back(RolePlan{p.role, p.part.shape, Inherit{p.part}, p.part.dtype});
      plan.ops.push_back(std::move(op));
    }
  }
  return {};
}

}  // namespace

err::Result<void> plan_carrier(const Converter& conv, std::string_view component, const carrier::SourceHeader& header,
                               std::uint64_t source, const Allowed& allowed, std::span<const Candidate> candidates,
                               const Candidate& plain, Plan& plan) {
  // The converters with a fixed treatment are sorted out by name first, then those with a lane,
  // and what is left takes the general path. The identity converter keeps each key, shape and
  // dtype and looks at no siblings, so a scale tensor gets its own plain op.
  if (conv.name == "identity/1") {
    if (!allowed.only_plain())
      return err::refusef(Code::UNKNOWN_ENCODING, "{} stores an unrecognized source in plain/1 only", "identity/1");
    MV_TRY(add_header(plan, header.header_len));
    for (const carrier::SourceTensor& t : header.tensors) {
      const Text key(t.key);
      plan.ops.push_back(plain_op(component, t, source, plain, key, key));
    }
    return {};
  }
  if (conv.name == "h3.lora/2") {
    if (!allowed.only_plain())
      return err::refuse(Code::UNKNOWN_ENCODING, "H3 LoRA ingestion preserves floating point factors in plain/1");
    return h3_lora::plan(component, header, source, plain, plan);
  }
  // A converter with a lane is routed: it is planned by its table or not at
  // all, never by the general path, whose rules know nothing of its layout.
  if (conv.stored_dtype)
    return routes::plan(conv, routes::table_for(conv.name), component, source, header, allowed, plain, plan);
  return general(conv, component, header, source, allowed, candidates, plain, plan);
}

err::Result<Plan> plan(const Converter& conv, std::span<const Source> sources, const Target& target,
                       std::span<const Encoding> platform, std::span<const Rekey> rekeys) {
  // Refused before any source is looked at: what follows plans only moves, renames and
  // permutations of bytes.
  if (conv.movement == Movement::Value)
    return err::refusef(Code::PLACEMENT_UNFIT,
                        "{}: value-moving converters do not run at the ingest border. The priced PRODUCIBLE job "
                        "surface owns quantization and encoder truncation \u2014 one job surface at both sites, never "
                        "an ingest-only scheduler.",
                        conv.name);
  Plan out{std::string(conv.name), std::string(movement_name(conv.movement)), {}, {}, {}, 0, false};
  auto plain_it = std::find_if(platform.begin(), platform.end(), [](const Encoding& e) { return e.alias == "plain/1"; });
  if (plain_it == platform.end())
    return err::refuse(Code::UNKNOWN_ENCODING, "plain/1 must be in the resolved spec set: a real component is mixed, "
                       "and its unencoded tensors are plain storage");
  if (sources.empty()) return err::refuse(Code::MISSING_TENSOR, "the plan produces no tensor");
  // A candidate points at the spec inside platform, so platform must stay in place while the plan
  // is made.
  const Candidate plain{plain_it->alias, &plain_it->spec, SpecId::of(plain_it->spec.object_id())};
  // Every platform id once: a spec id is a digest over its encoding.
  std::vector<Candidate> all;
  for (const Encoding& e : platform) all.push_back(Candidate{e.alias, &e.spec, SpecId::of(e.spec.object_id())});
  for (const Source& source : sources) {
    // Both kinds of source have a component field, and the visitor returns a reference to it so
    // that no copy is made.
    const std::string& component =
        std::visit([](const auto& s) -> const std::string& { return s.component; }, source);
    const Allowed allowed = MV_TRY(target.allowed(component));
    // The candidates keep the platform's order, not the order of the target's aliases. plain/1 is
    // left out because it is passed on its own.
    std::vector<Candidate> candidates;
    for (const Candidate& c : all)
      if (c.alias != "plain/1" &&
          std::find(allowed.aliases.begin(), allowed.aliases.end(), c.alias) != allowed.aliases.end())
        candidates.push_back(c);
    // An alias the platform does not know would otherwise just be missing from the candidates, and
    // the refusal would come later and blame the tensors.
    for (const std::string& alias : allowed.aliases)
      if (alias != "plain/1" &&
          std::none_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.alias == alias; }))
        return err::refusef(Code::UNKNOWN_ENCODING, "{}: target encoding {} is not a platform alias", component,
                            err::quote(alias));
    if (const auto* c = std::get_if<CarrierSource>(&source))
      MV_TRY(plan_carrier(conv, c->component, *c->header, c->source, allowed, candidates, plain, out));
    else
      MV_TRY(inherit(std::get<StoredSource>(source), allowed, candidates, plain, rekeys, out));
  }
  // Sources were given but made no op, as when a header holds markers alone or a stored component
  // is not found. The earlier test covers an empty list of sources.
  if (out.ops.empty()) return err::refuse(Code::MISSING_TENSOR, "the plan produces no tensor");
  // Every cap the run would meet is met here, before anything is written.
  // The configs a run is given come on top (the run checks again with them).
  std::vector<spec::EncodingSpec> specs;
  specs.reserve(platform.size());
  for (const Encoding& e : platform) specs.push_back(e.spec);
  MV_TRY(check_written_caps(out, specs, {}));
  return out;
}

err::Result<carrier::SourceHeader> single_file_component(const Converter& conv, std::string_view component,
                                                         const carrier::SourceHeader& header) {
  std::vector<std::pair<std::string_view, std::string_view>> prefixes;
  // A converter with a lane takes its prefixes from its own route table, the others from the
  // shared map. With no table the list stays empty, and the component is refused as undefined.
  if (conv.stored_dtype) {
    if (const routes::Table* table = routes::table_for(conv.name))
      for (const routes::Component& c : table->components) prefixes.emplace_back(c.component, c.prefix);
  } else {
    for (const auto& p : single_file_map()) prefixes.push_back(p);
  }
  auto own = std::find_if(prefixes.begin(), prefixes.end(), [&](auto& p) { return p.first == component; });
  if (own == prefixes.end())
    return err::refusef(Code::MISSING_TENSOR, "{} defines no reviewed component {}", conv.name, err::quote(component));
  carrier::SourceHeader out;
  // The header length and data range stay those of the whole file, not of the part chosen, because
  // the tensors copied below keep their places in that file.
  out.metadata = header.metadata;
  out.shards = header.shards;
  out.header_len = header.header_len;
  out.data_start = header.data_start;
  out.data_end = header.data_end;
  std::uint64_t claimed = 0;
  for (const carrier::SourceTensor& t : header.tensors) {
    // A tensor belongs to the longest prefix that matches it. With "model." and "model.vae." both
    // listed, "model.vae.x" goes to the second and is not also counted for the first.
    std::string_view longest;
    bool any = false;
    // The flag is needed for an empty prefix, which matches every key but is no longer than the
    // initial empty view. Such a prefix picks up the keys that no longer one claims.
    for (const auto& [name, prefix] : prefixes)
      if (t.key.starts_with(prefix) && (!any || prefix.size() > longest.size())) {
        longest = prefix;
        any = true;
      }
    // Prefixes are compared as text, so two components listed under the same prefix would both
    // receive its tensors.
    if (!any || longest != own->second) continue;
    out.tensors.push_back(t);
    claimed += t.end - t.begin;
  }
  if (out.tensors.empty())
    return err::refusef(Code::MISSING_TENSOR, "single-file carrier contains no {} tensors under {}",
                        err::quote(component), err::quote(own->second));
  // The bytes of the other components count as unclaimed here: a region of 1000 bytes with 900
  // claimed leaves 100. The test keeps the unsigned difference from wrapping when the claimed sum
  // is larger than the region.
  const std::uint64_t region = header.data_end - header.data_start;
  out.unclaimed = region > claimed ? region - claimed : 0;
  return out;
}

}  // namespace morvelin_core::ingest::convert
