// The reviewed converter table, targets, rejections, the plan model's own
// checks and the reviewed rename and geometry rules.
#include "core/ingest/convert/convert.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/format/canon.hpp"

namespace morvelin_core::ingest::convert {

namespace {

using err::Code;
using dtype::Dtype;

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The kTable row and golden_cases share this one constant, so a changed spelling moves both
// together. The name is matched whole, and normalization_config writes it out as the `converter`
// member.
constexpr std::string_view kSdxl = "sdxl.single_file/1-diffusers0.40.0-transformers5.16.1";
constexpr std::string_view kAnima = "anima.single_file/1-diffusers0.40.0-transformers5.16.1";

// Rows are found by exact name, and converter hands out pointers into this array, so it must keep
// static storage. Only the last three rows carry a Normalization, and normalization_config answers
// for those alone; only the last two set a dtype. The three rows marked Movement::Permutation are
// the ones golden_cases has cases for, so a new permuting row gets an empty list until a branch is
// added there.
const Converter kTable[] = {
    {std::nullopt, "diffusers.identity/1", "safetensors.diffusers",
     "Diffusers component spelling IS the canonical logical key spelling. Each key becomes one logical tensor; "
     "`.weight_scale` siblings fold into their base as encoding ROLES; marker tensors are dropped. Bytes stream "
     "through untouched.",
     std::nullopt, Movement::Identity, true},
    {std::nullopt, "single_file.identity/1", "safetensors.single_file",
     "One file carrying several components, split on the reviewed component prefix map. Same byte path as the "
     "diffusers converter \u2014 packaging is not identity.",
     std::nullopt, Movement::Identity, true},
    {std::nullopt, "vasktensors.inherit/1", "vasktensors",
     "An already-canonical source. Every untouched tensor carries by OBJECT REFERENCE; nothing is re-hashed and "
     "nothing is re-uploaded.",
     std::nullopt, Movement::Identity, true},
    {std::nullopt, "h3.lora/2", "safetensors.h3_lora",
     "Trainer H3 LoRA A/B and Kohya down/up factors: split contiguous Q/K/V B thirds, swap SwiGLU B halves, "
     "preserve A and alpha without arithmetic. Original base checkpoint head interleaving belongs to h3.native/2, "
     "not this adapter state-dict dialect.",
     std::nullopt, Movement::Permutation, false},
    {std::nullopt, "h3.native/2", "safetensors.h3_native",
     "H3 native spelling: every head-interleaved fused `attn.qkv_proj` split into the canonical per-head contiguous "
     "to_q|to_k|to_v, and the ratified rekey rows moved with it. Fused MLP [gate; value] rows become [value; gate] "
     "for Diffusers SwiGLU. Reordering only \u2014 never arithmetic. A fused attention key this converter has NO "
     "banked seam for refuses rather than carrying through.",
     std::nullopt, Movement::Permutation, true},
    {Normalization{"raw", "safetensors", std::nullopt}, "identity/1", "safetensors",
     "An unrecognized source, stored as it is: every key becomes one plain tensor under its own name and dtype. "
     "Nothing is folded, dropped or renamed, so a consumer that needs another spelling normalizes it.",
     std::nullopt, Movement::Identity, true},
    {Normalization{"normalized", "diffusers",
                   "hf://stabilityai/stable-diffusion-xl-base-1.0@462165984030d82259a11f4367a4eed129e94a7b"},
     kSdxl, "safetensors.single_file",
     "An SDXL single-file checkpoint becomes the Diffusers constructor's checkpoint: the generated route table "
     "rekeys every tensor into constructor order, splits OpenCLIP's fused in_proj into q|k|v runs, transposes its "
     "text_projection, squeezes 1x1-conv attention to linear and drops CLIP position IDs and logit_scale. bf16/f32 "
     "sources narrow to f16. Pipeline index, configs and tokenizers come from the pinned SDXL base reference.",
     Dtype::F16, Movement::Permutation, true},
    {Normalization{"normalized", "diffusers",
                   "hf://circlestone-labs/Anima-Base-v1.0-Diffusers@073c3a9db359c31ad0e8aa268d15775473c2176c"},
     kAnima, "safetensors.single_file",
     "Anima's ComfyUI files (the `net.` DiT carrying its `net.llm_adapter.` text conditioner, the Qwen3 text "
     "encoder under `model.`, the Qwen-Image VAE) become the Diffusers constructors' checkpoints: the generated "
     "route table rekeys every tensor into constructor order and moves no byte. Sources stay bf16. Pipeline index, "
     "configs and tokenizers come from the pinned Anima Base v1.0 Diffusers reference.",
     Dtype::BF16, Movement::Identity, true},
};

// Each pair is a sibling key's suffix and the role it fills. `.weight_scale` is role
// `weight_scale` here and in kNvfp4 but role `scale` in kScale, so a sibling's role depends on the
// encoding alias and not on its key alone.
constexpr std::pair<std::string_view, std::string_view> kScaledScalar[] = {{".weight_scale", "weight_scale"},
                                                                           {".input_scale", "input_scale"}};
constexpr std::pair<std::string_view, std::string_view> kScale[] = {{".weight_scale", "scale"}};
// None of these suffixes is the ending of another: a key ending in `.weight_scale_2` does not end
// in `.weight_scale`. The order of the rows therefore decides nothing.
constexpr std::pair<std::string_view, std::string_view> kNvfp4[] = {{".weight_scale", "weight_scale"},
                                                                    {".weight_scale_2", "weight_scale_2"},
                                                                    {".input_scale", "input_scale"},
                                                                    {".pre_quant_scale", "pre_quant_scale"}};
// The second column names the role that comes without a sibling suffix. `plain/1` has that role
// alone, hence its empty list.
const CarrierRoles kRoleTable[] = {
    {"plain/1", "value", {}},
    {"fp8-scaled-scalar/1", "data", kScaledScalar},
    {"fp8-rowwise/1", "data", kScale},
    {"mxfp8/1", "data", kScale},
    {"nvfp4-w4a4/1", "weight", kNvfp4},
};

// Whole keys, tried before the suffix and prefix tables. A hit is the final name and the other two
// tables are not consulted for it.
constexpr std::pair<std::string_view, std::string_view> kH3Whole[] = {
    {"audio_patch_proj.bias", "audio_proj_in.bias"},
    {"audio_patch_proj.weight", "audio_proj_in.weight"},
    {"condition_proj.bias", "context_embedder.bias"},
    {"condition_proj.weight", "context_embedder.weight"},
    {"final_layer.adaln_proj.linear.bias", "norm_out.linear.bias"},
    {"final_layer.adaln_proj.linear.weight", "norm_out.linear.weight"},
    {"final_layer.audio_out.bias", "audio_proj_out.bias"},
    {"final_layer.audio_out.weight", "audio_proj_out.weight"},
    {"final_layer.norm.weight", "norm_out.norm.weight"},
    {"final_layer.video_out.bias", "proj_out.bias"},
    {"final_layer.video_out.weight", "proj_out.weight"},
    {"time_embedder.proj_in.bias", "time_embedder.linear_1.bias"},
    {"time_embedder.proj_in.weight", "time_embedder.linear_1.weight"},
    {"time_embedder.proj_out.bias", "time_embedder.linear_2.bias"},
    {"time_embedder.proj_out.weight", "time_embedder.linear_2.weight"},
    {"video_patch_proj.bias", "proj_in.bias"},
    {"video_patch_proj.weight", "proj_in.weight"},
};
// At most one row applies to a key, and the prefix table still runs on the result:
// `blocks.3.attn.out_proj.weight` becomes `blocks.3.attn.to_out.0.weight` here and
// `transformer_blocks.3.attn.to_out.0.weight` after kH3Prefix.
constexpr std::pair<std::string_view, std::string_view> kH3Suffix[] = {
    {".attn.out_proj.weight", ".attn.to_out.0.weight"}, {".attn.q_norm.weight", ".attn.norm_q.weight"},
    {".attn.k_norm.weight", ".attn.norm_k.weight"},     {".mlp.fc1.weight", ".ff.net.0.proj.weight"},
    {".mlp.fc1.bias", ".ff.net.0.proj.bias"},           {".mlp.fc2.weight", ".ff.net.2.weight"},
};
// Matched at the start of the key only, so `token_refiner.blocks.0.` is not caught by the
// `blocks.` row.
constexpr std::pair<std::string_view, std::string_view> kH3Prefix[] = {
    {"token_refiner.blocks.", "token_refiner.refiner_blocks."},
    {"blocks.", "transformer_blocks."},
};

// Fused key suffix, the norm suffix in the same block, then the three output suffixes in q, k, v
// order. Only the `.weight` spelling has a row, whereas is_fused_attention also recognises the
// `.bias` one.
const Seam kH3Seams[] = {
    {".attn.qkv_proj.weight", ".attn.q_norm.weight", {".attn.to_q.weight", ".attn.to_k.weight", ".attn.to_v.weight"}},
};

// A 3 by 5 shape reads `[3, 5]`; a rank-0 shape reads `[]`.
std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

namespace {
// No prefix here begins another, so a key matches at most one row and the row order does not
// matter.
constexpr std::pair<std::string_view, std::string_view> kSingleFileMap[] = {
    {"unet", "model.diffusion_model."},
    {"vae", "first_stage_model."},
    {"text_encoder", "conditioner.embedders.0.transformer."},
    {"text_encoder_2", "conditioner.embedders.1.model."},
};
}  // namespace

// rekey drops the prefix without saying which component it stood for, so a caller that needs the
// component has to take it from this map.
std::span<const std::pair<std::string_view, std::string_view>> single_file_map() noexcept { return kSingleFileMap; }

namespace {
// The kept ids. Set nodes never move, so a kept text's address is stable
// for the life of the process; never destroyed, as ids may be read while
// other statics are torn down.
struct TextHash {
  using is_transparent = void;
  // The standard guarantees that a string_view hashes like a std::string of the same characters.
  // Lookup by view depends on that, together with the transparent equality of the set.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
struct SpecIds {
  std::mutex mutex;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts;  // guarded by mutex
};
// The function-local static is initialised once even when several threads arrive together; the
// mutex inside guards only what happens to the set afterwards.
SpecIds& spec_ids() {
  static SpecIds* const ids = new SpecIds;
  return *ids;
}
// Kept apart from the set so that a default SpecId needs no lock. The default constructor and
// SpecId::of("") both end up at this one address.
const std::string& empty_text() {
  static const std::string* const empty = new std::string;
  return *empty;
}
}  // namespace

SpecId::SpecId() noexcept : text_(&empty_text()) {}

// Interns the text: equal ids get the same address, whichever thread asks first. Each new distinct
// id stays in memory until the process ends, so this suits a bounded set of ids rather than
// arbitrary input.
SpecId SpecId::of(std::string_view id) {
  if (id.empty()) return SpecId();
  SpecIds& ids = spec_ids();
  // Held across both the lookup and the insert, so two threads bringing the same new id cannot
  // work on the set at once.
  const std::lock_guard lock(ids.mutex);
  auto it = ids.texts.find(id);
  // The lookup takes the view as it is; a std::string is built only the first time an id is seen.
  if (it == ids.texts.end()) it = ids.texts.emplace(id).first;
  return SpecId(&*it);
}

void PrintTo(SpecId id, std::ostream* out) { *out << '"' << id.text() << '"'; }

std::string_view movement_name(Movement movement) noexcept {
  switch (movement) {
    case Movement::Identity:
      return "identity";
    case Movement::Permutation:
      return "permutation";
    case Movement::Value:
      return "value";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // that warns about unhandled enumerators can point at a newly added one.
  return "value";
}

std::string_view op_kind_name(OpKind kind) noexcept {
  switch (kind) {
    case OpKind::Recontain:
      return "recontain";
    case OpKind::Rekey:
      return "rekey";
    case OpKind::Permute:
      return "permute";
    case OpKind::Unchanged:
      return "unchanged";
  }
  return "unchanged";
}

std::span<const Converter> converters() noexcept { return kTable; }

// The pointer is to a static table row and stays valid for the whole run. A miss lists the known
// names in table order.
err::Result<const Converter*> converter(std::string_view name) {
  for (const Converter& c : kTable)
    if (c.name == name) return &c;
  std::vector<std::string_view> names;
  for (const Converter& c : kTable) names.push_back(c.name);
  return err::refusef(Code::UNKNOWN_FIELD, "converter {} is not one of the reviewed set {}", err::quote(name),
                      err::debug_list(names));
}

// A single alias is shown bare, any other count as a quoted list, so messages for the common case
// stay short.
std::string Allowed::text() const {
  if (aliases.size() == 1) return aliases.front();
  return err::debug_list(aliases);
}

// True only when `plain/1` is the sole choice; a component that allows `plain/1` beside another
// alias gives false.
bool Allowed::only_plain() const { return aliases.size() == 1 && aliases.front() == "plain/1"; }

// Parses `component=alias` pairs separated by commas. `unet=plain/1,vae=mxfp8/1` has its comma at
// 12, so the second piece starts at 13, runs to the end at 24, and `at` becomes 25, which ends the
// loop. A component may appear more than once; allowed() gathers its aliases.
err::Result<Target> Target::parse(std::string_view text) {
  Target t;
  std::size_t at = 0;
  // The test admits at == size, where the piece is empty and skipped. That covers empty text and a
  // trailing comma without a special case.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view piece = text.substr(at, comma - at);
    at = comma + 1;
    if (piece.empty()) continue;
    // Split at the first `=`, so any later `=` belongs to the alias.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      return err::refusef(Code::MISSING_FIELD, "target {}: expected component=encoding_alias", err::quote(piece));
    t.pairs.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  // Empty text and text made only of commas both arrive here, since empty pieces are passed over.
  if (t.pairs.empty()) return err::refuse(Code::MISSING_FIELD, "target names no component");
  return t;
}

// Aliases keep the order of the target text, with repeats dropped: `vae=a,vae=b,vae=a` gives a,
// then b.
err::Result<Allowed> Target::allowed(std::string_view component) const {
  Allowed a;
  for (const auto& [c, alias] : pairs)
    if (c == component && std::find(a.aliases.begin(), a.aliases.end(), alias) == a.aliases.end())
      a.aliases.push_back(alias);
  if (a.aliases.empty())
    return err::refusef(Code::MISSING_FIELD,
                        "the target names no encoding for component {} \u2014 targets are component-granular and a "
                        "missing component is never defaulted",
                        err::quote(component));
  return a;
}

// One overload for each kind of rejection; a kind added to the variant without one here fails to
// compile.
std::string Reject::text() const {
  struct Visit {
    std::string operator()(const NoRole& r) const { return fmt::format("no role for a {} sibling", r.suffix); }
    std::string operator()(const Roles& r) const {
      return fmt::format("declares roles {}, carrier supplies {}", err::debug_list(r.declared),
                         err::debug_list(r.supplied));
    }
    std::string operator()(const Shape& r) const {
      return fmt::format("role {}: carrier shape {} != the spec's relation {}", r.role, shape_text(r.carrier),
                         shape_text(r.relation));
    }
    std::string operator()(const CarrierDtype& r) const {
      return fmt::format("role {}: carrier dtype {} outside the spec's set", r.role, r.dtype);
    }
    std::string operator()(const Rank& r) const {
      return fmt::format("logical rank {} != the spec's {}", r.found, r.expected);
    }
    std::string operator()(const LogicalDtype& r) const {
      return fmt::format("logical dtype {} outside the spec's logical set", r.dtype);
    }
  };
  return std::visit(Visit{}, v);
}

// Folds the rejections of several aliases into one code by fixed precedence: missing role, surplus
// role, shape, then dtype. The order of the rejects does not matter. One alias lacking a declared
// role outweighs a dtype mismatch on another.
err::Code code_for(std::span<const std::pair<std::string, Reject>> rejects) {
  if (rejects.empty()) return Code::DOUBLE_ENCODE;
  bool missing = false, surplus = false, shape = false, dtype = false;
  for (const auto& [alias, r] : rejects) {
    if (const auto* roles = std::get_if<Reject::Roles>(&r.v)) {
      // A Roles mismatch counts as missing when some declared role was not supplied, otherwise as
      // surplus. Declared {data, scale} with supplied {data} is missing; declared {value} with
      // supplied {value, scale} is surplus. When roles are both missing and extra, missing wins.
      bool absent = !roles->declared.empty() && roles->supplied.empty();
      for (const std::string& d : roles->declared)
        absent |= std::find(roles->supplied.begin(), roles->supplied.end(), d) == roles->supplied.end();
      (absent ? missing : surplus) = true;
    } else if (std::holds_alternative<Reject::NoRole>(r.v)) {
      surplus = true;
    } else if (std::holds_alternative<Reject::Shape>(r.v)) {
      shape = true;
    } else {
      // Carrier dtype, logical dtype and rank rejections all land here, so a rank mismatch alone
      // is reported as DTYPE_MISMATCH.
      dtype = true;
    }
  }
  if (missing) return Code::MISSING_COMPANION_ROLE;
  if (surplus) return Code::DOUBLE_ENCODE;
  if (shape) return Code::SHAPE_MISMATCH;
  if (dtype) return Code::DTYPE_MISMATCH;
  return Code::UNKNOWN_ENCODING;
}

// A source of exactly kPermuteCap bytes passes; one byte more is refused.
err::Result<void> check_permute_size(std::string_view key, std::uint64_t bytes) {
  if (bytes > kPermuteCap)
    return err::refusef(Code::CONVERT_SIZE_CAP, "{}: permutation source is {} B, over the declared {} B converter "
                        "input bound", key, bytes, kPermuteCap);
  return {};
}

// Reorders the ops to follow `order`, which must name each component/key pair exactly once. An
// empty order is refused before anything is touched; a later refusal returns with `ops` already
// emptied, so the plan cannot be used after it.
err::Result<void> Plan::apply_order(std::span<const Step> order) {
  if (order.empty())
    return err::refuse(Code::CONSTRUCTION_ORDER_REQUIRED, "artifact production requires a non-empty construction traversal");
  Ops taken = std::move(ops);
  ops.clear();
  // Hashed by component, then by key (a checkpoint has few components and
  // may have a hundred thousand keys); nothing needs the pairs in order. A
  // component is a copy: the output its text lay in may be moved out before
  // the last of its keys is; a key's view is dropped as its own output is.
  std::unordered_map<std::string, std::unordered_map<std::string_view, std::size_t>> index;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    auto& keys = index[taken[i].component];
    // Sized once for the worst case of one component holding all the ops, which avoids rehashing
    // while the keys go in.
    if (keys.empty()) keys.reserve(taken.size());
    // Uniqueness is per component: the same key under two components is two separate outputs.
    if (!keys.emplace(taken[i].key, i).second)
      return err::refusef(Code::DUPLICATE_KEY, "converter produced {}/{} twice", taken[i].component, taken[i].key);
  }
  Ops out;
  out.reserve(taken.size());
  // The place of component/key among the converter's outputs, taken out of
  // the index so that a second step naming it finds nothing.
  const auto take = [&](std::string_view component, std::string_view key) -> std::optional<std::size_t> {
    const auto keys = index.find(std::string(component));
    if (keys == index.end()) return std::nullopt;
    const auto it = keys->second.find(key);
    if (it == keys->second.end()) return std::nullopt;
    const std::size_t i = it->second;
    // Erased before the caller moves the op out, since the map's key is a view of that op's text.
    // What remains in the index at the end is exactly what the order left out.
    keys->second.erase(it);
    return i;
  };
  for (const auto& [component, key] : order) {
    const auto i = take(component, key);
    if (!i)
      return err::refusef(Code::TRAVERSAL_INCOMPLETE, "construction traversal repeats or invents {}/{}", component, key);
    out.push_back(std::move(taken[*i]));
  }
  std::vector<std::string> left;
  for (const auto& [component, keys] : index)
    for (const auto& [key, i] : keys) left.push_back(fmt::format("{}/{}", component, key));
  if (!left.empty()) {
    // Counted before the list is cut to three, so the message gives the full number of omitted
    // tensors.
    const std::size_t omitted = left.size();
    // The hash maps yield keys in no fixed order; sorting makes the three that are shown the same
    // on each run.
    std::sort(left.begin(), left.end());
    left.resize(std::min<std::size_t>(left.size(), 3));
    return err::refusef(Code::TRAVERSAL_INCOMPLETE, "construction traversal omits {} tensor(s), first {}", omitted,
                        err::debug_list(left));
  }
  // Set only after every step was matched and nothing was left over, so a refused order does not
  // set `ordered` here.
  ops = std::move(out);
  ordered = true;
  return {};
}

// Exact alias match; the pointer is to a static row, so callers may keep it.
err::Result<const CarrierRoles*> role_map(std::string_view alias) {
  for (const CarrierRoles& r : kRoleTable)
    if (r.alias == alias) return &r;
  return err::refusef(Code::UNREGISTERED_ENCODING,
                      "{}: no reviewed carrier-role mapping. The border will not guess which sibling key is which role "
                      "of an encoding \u2014 that correspondence is reviewed data, and its absence is a refusal, not a "
                      "default.",
                      alias);
}

namespace {
// The key a converter gives a source key, or nothing when it keeps it.
std::optional<std::string> renamed(std::string_view converter, std::string_view key) {
  if (converter == "h3.native/2") {
    for (const auto& [from, to] : kH3Whole)
      if (key == from) return std::string(to);
    // Suffix first, then prefix, each at most once. `token_refiner.blocks.0.mlp.fc1.weight` turns
    // into `token_refiner.blocks.0.ff.net.0.proj.weight` and then
    // `token_refiner.refiner_blocks.0.ff.net.0.proj.weight`.
    std::string out(key);
    for (const auto& [from, to] : kH3Suffix)
      if (ends_with(out, from)) {
        out = out.substr(0, out.size() - from.size()) + std::string(to);
        break;
      }
    for (const auto& [from, to] : kH3Prefix)
      if (out.starts_with(from)) {
        out = std::string(to) + out.substr(from.size());
        break;
      }
    // Reporting an untouched key as nothing, rather than as an equal copy, is what lets rekey_text
    // keep sharing the caller's block.
    if (out == key) return std::nullopt;
    return out;
  }
  if (converter == "single_file.identity/1") {
    // Only the prefix goes: `first_stage_model.encoder.x` becomes `encoder.x`. Keys of different
    // components can then coincide, so the result identifies a tensor only together with its
    // component.
    for (const auto& [component, prefix] : kSingleFileMap)
      if (key.starts_with(prefix)) return std::string(key.substr(prefix.size()));
  }
  return std::nullopt;
}
}  // namespace

// Converters without rename rules, and keys no rule matches, get the key back unchanged.
std::string rekey(std::string_view converter, std::string_view key) {
  return renamed(converter, key).value_or(std::string(key));
}

// An unchanged key returns as a copy sharing the same block, with no allocation; only a renamed
// key pays for a new one.
Text rekey_text(std::string_view converter, const Text& key) {
  auto out = renamed(converter, key.view());
  return out ? Text(*out) : key;
}

// Judges by spelling alone, after removing one trailing `.weight` or `.bias`:
// `blocks.0.attn.qkv_proj.bias` counts as fused. It covers more spellings than kH3Seams has rows
// for, so a true result does not mean a seam exists.
bool is_fused_attention(std::string_view key) {
  if (ends_with(key, ".weight"))
    key.remove_suffix(7);
  else if (ends_with(key, ".bias"))
    key.remove_suffix(5);
  return ends_with(key, ".attn.qkv_proj") || ends_with(key, ".attn.to_qkv") || ends_with(key, ".attn.qkv");
}

std::span<const Seam> seams(std::string_view converter) noexcept {
  if (converter == "h3.native/2") return kH3Seams;
  return {};
}

// Derives how a fused q/k/v tensor is interleaved: each group is one head's q, k and v rows. The
// head dimension is the first extent of the norm tensor. With head 128, 21504 rows and 2 bytes a
// row, 3 x 128 = 384 rows make a group, giving 56 groups and a unit of 256 bytes, the same figures
// as the golden case.
err::Result<Geometry> h3_geometry(const carrier::SourceHeader& header, std::string_view key, std::string_view norm_key,
                                  std::uint64_t rows, std::uint64_t row_bytes) {
  const carrier::SourceTensor* norm = header.get(norm_key);
  if (!norm)
    return err::refusef(Code::MISSING_COMPANION_ROLE,
                        "{}: no {} to read the head dim from. The head count is never a constant here \u2014 a "
                        "hardcoded {} would silently mis-fuse any future geometry, which is a ~90% numerical error "
                        "that does not crash.",
                        key, norm_key, 56);
  if (norm->shape.empty())
    return err::refusef(Code::SHAPE_MISMATCH, "{}: rank-0 norm carries no head dim", norm_key);
  const std::uint64_t head = norm->shape.front();
  std::uint64_t three_heads = 0;
  // The order of the tests matters: a zero head or an overflowed product is refused before the
  // remainder is taken, so the divisor is nonzero both here and in the division below.
  if (head == 0 || __builtin_mul_overflow(head, 3, &three_heads) || rows % three_heads != 0)
    return err::refusef(Code::DIVISION_REMAINDER, "{}: {} rows do not divide into 3 x {}", key, rows, head);
  Geometry g{rows / three_heads, 0};
  if (__builtin_mul_overflow(head, row_bytes, &g.unit))
    return err::refusef(Code::ARITH_OVERFLOW, "{}: {} x {} overflows", key, head, row_bytes);
  return g;
}

// Checks that a fused MLP tensor splits into two equal row halves and returns the bytes of one
// half. It serves both the weight and the bias, but the halves are proved from the weight's shape
// against fc2's, so both weights must be present even for a bias.
err::Result<std::uint64_t> h3_swiglu(const carrier::SourceHeader& tensors, const carrier::SourceTensor& fc1) {
  const std::string_view key = fc1.key;
  const bool bias = ends_with(key, ".fc1.bias");
  // The key must end in `.fc1.bias` (9 characters) or `.fc1.weight` (11): anything that is not the
  // bias is cut as if it were the weight.
  const std::string base(key.substr(0, key.size() - (bias ? 9 : 11)));
  const carrier::SourceTensor* weight = tensors.get(base + ".fc1.weight");
  if (!weight) return err::refusef(Code::MISSING_COMPANION_ROLE, "{}: fused MLP weight is absent", key);
  const carrier::SourceTensor* fc2 = tensors.get(base + ".fc2.weight");
  if (!fc2) return err::refusef(Code::MISSING_COMPANION_ROLE, "{}: output MLP projection is absent", key);
  bool ok = weight->shape.size() == 2 && fc2->shape.size() == 2;
  if (ok) {
    const std::uint64_t c = weight->shape[0], e = weight->shape[1];
    // An fc1 weight of [8, 3] needs an fc2 weight of [3, 4], because the gated product has half of
    // fc1's rows and fc2 maps it back to the input width. The matching bias has shape [8].
    ok = c != 0 && c % 2 == 0 && e != 0 && fc2->shape[1] == c / 2 && fc2->shape[0] == e;
    if (ok && bias) ok = fc1.shape.size() == 1 && fc1.shape[0] == c;
  }
  if (!ok)
    return err::refusef(Code::SHAPE_MISMATCH, "{}: fused MLP must contain equal gate/value row halves matching fc2", key);
  MV_TRY(check_permute_size(key, fc1.end - fc1.begin));
  // Rows are contiguous, so half the rows is half the bytes: [8, 3] at 2 bytes an element is 48
  // bytes and gives 24.
  return (fc1.end - fc1.begin) / 2;
}

// Nothing both for an unknown name and for a converter without a Normalization; the refusal from
// the lookup is dropped on purpose of the optional result, so callers cannot tell the two apart.
std::optional<std::pair<std::string, std::string>> normalization_config(std::string_view name) {
  auto row = converter(name);
  if (!row || !(*row)->normalization) return std::nullopt;
  const Normalization& n = *(*row)->normalization;
  std::vector<canon::Pair> members;
  members.push_back({"converter", canon::Value::str(name)});
  members.push_back({"dialect", canon::Value::str(n.dialect)});
  // The member is left out rather than written empty: `identity/1` yields only converter, dialect
  // and state.
  if (n.reference) members.push_back({"reference", canon::Value::str(*n.reference)});
  members.push_back({"state", canon::Value::str(n.state)});
  return std::pair<std::string, std::string>("normalization", canon::write(canon::Value::obj(std::move(members))));
}

// Sample transforms with concrete geometry for the converters that reorder bytes; an empty list
// for the others.
std::vector<GoldenCase> golden_cases(const Converter& converter) {
  using X = fill::Xform;
  if (converter.name == "h3.lora/2")
    return {{"H3 LoRA SwiGLU B rows", X::SwapHalves{458'752}},
            {"H3 trainer LoRA contiguous QKV B thirds", X::Split{0, 1, {1, 1, 1}, 229'376}}};
  if (converter.name == "h3.native/2")
    return {{"h3-swiglu gate/value rows", X::SwapHalves{128}},
            {"h3-dit-qkv 56 groups x 128 x bf16", X::Split{0, 56, {1, 1, 1}, 256}},
            {"video-vae 1x1-conv qkv, contiguous thirds", X::Split{1, 1, {1, 1, 1}, 768}},
            {"unequal shares 1:1:2 (q 2048, k 2048, v 4096)", X::Split{2, 1, {1, 1, 2}, 4'096}}};
  if (converter.name == kSdxl)
    return {{"OpenCLIP in_proj_bias, row block 2 of 3 (1280 x f16)", X::Split{1, 1, {2, 1, 0}, 2'560}},
            {"OpenCLIP text_projection 3 x 5 x f32 transpose", X::Transpose{3, 5, 4}}};
  return {};
}

// Source bytes a transform consumes. Swapping halves of 128 takes 256; a split with widths {1, 1,
// 2}, one group and unit 4096 takes 4 x 1 x 4096 = 16384; a 3 by 5 transpose of 4-byte elements
// takes 60.
std::uint64_t in_bytes(const fill::Xform& xform) {
  // Saturates: a geometry past 64 bits is refused by the transform itself.
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
  };
  if (const auto* s = std::get_if<fill::Xform::SwapHalves>(&xform.form)) return mul(s->half, 2);
  if (const auto* s = std::get_if<fill::Xform::Split>(&xform.form)) {
    // The widths of all three shares count, not just the one being extracted, because the shares
    // lie interleaved in the same source.
    std::uint64_t w = 0;
    if (__builtin_add_overflow(s->widths[0], s->widths[1], &w) || __builtin_add_overflow(w, s->widths[2], &w))
      return UINT64_MAX;
    return mul(mul(w, s->groups), s->unit);
  }
  // Whatever is neither of the two forms above must be a Transpose; std::get throws for any other,
  // so a new form needs its own branch before this line.
  const auto& t = std::get<fill::Xform::Transpose>(xform.form);
  return mul(mul(t.rows, t.cols), t.elem);
}

}  // namespace morvelin_core::ingest::convert
