// H3 LoRA planning: factors found by key dialect, checked against the fixed
// H3 geometry, then one op per target factor in module order.
#include "core/ingest/convert/h3_lora.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

namespace morvelin_core::ingest::h3_lora {

namespace {

using dtype::Dtype;
using err::Code;

enum class Factor : std::uint8_t { A, B, Alpha };

// No ending here is a suffix of another, so the order of the table does not decide a match. The
// endings are tested apart from the stem's dialect: a ".lora_down.weight" key under a
// "diffusion_model." stem is an A factor as well.
constexpr std::pair<std::string_view, Factor> kEndings[] = {
    {".lora_A.weight", Factor::A},    {".lora_B.weight", Factor::B}, {".lora_down.weight", Factor::A},
    {".lora_up.weight", Factor::B},   {".alpha", Factor::Alpha},
};

// The attention and MLP projections of an H3 block: A is [rank, in], B is
// [out, rank].
struct Projection {
  std::string_view name;
  std::uint64_t in;
  std::uint64_t out;
  std::vector<std::string_view> targets;
};
// The fused widths are whole multiples that the cuts in plan rely on: 21504 is 3 * 7168 for q, k
// and v, and 28672 is 2 * 14336 for the two halves of mlp.fc1. One op per factor is made for each
// entry in targets.
const Projection kProjections[] = {
    {"attn.qkv_proj", 5376, 21504, {"attn.to_q", "attn.to_k", "attn.to_v"}},
    {"attn.out_proj", 7168, 5376, {"attn.to_out.0"}},
    {"mlp.fc1", 5376, 28672, {"ff.net.0.proj"}},
    {"mlp.fc2", 14336, 5376, {"ff.net.2"}},
};
// The attention width: the rows of each of the three contiguous B blocks.
constexpr std::uint64_t kAttentionWidth = 7168;

constexpr std::pair<std::string_view, std::string_view> kKohyaProjections[] = {
    {"mlp_fc1", "mlp.fc1"}, {"mlp_fc2", "mlp.fc2"}, {"attn_qkv_proj", "attn.qkv_proj"}, {"attn_out_proj", "attn.out_proj"}};

struct Block {
  std::string_view prefix;
  std::uint64_t limit;
  std::string_view output;
};
// limit is exclusive, so the block numbers run 0 to 1 and 0 to 49. The prefixes are matched at the
// start of the module name, so "token_refiner.blocks.1" cannot fall under "blocks.".
constexpr Block kBlocks[] = {
    {"token_refiner.blocks.", 2, "token_refiner.refiner_blocks"},
    {"blocks.", 50, "transformer_blocks"},
};

// The module a factor's stem names, by key dialect.
err::Result<std::string> module_of(std::string_view key, std::string_view stem) {
  // 16 is the length of "diffusion_model.". What remains is returned unchecked; plan tests its
  // block and projection.
  if (stem.starts_with("diffusion_model.")) return std::string(stem.substr(16));
  constexpr std::string_view kohya = "lora_unet_blocks_";
  // Kohya's spelling: the block number and projection joined by "_".
  if (stem.starts_with(kohya) && stem.size() > 16) {
    // "lora_unet_blocks_12_attn_qkv_proj" leaves "12_attn_qkv_proj", cut at the first "_" into
    // "12" and "attn_qkv_proj", and becomes "blocks.12.attn.qkv_proj". Both dialects thus end in
    // one spelling, which is what lets plan pair the factors by module name.
    const std::string_view rest = stem.substr(kohya.size());
    const std::size_t bar = rest.find('_');
    if (bar == std::string_view::npos) return err::refusef(Code::KEY_GRAMMAR, "invalid H3 LoRA target {}", stem);
    for (const auto& [kohya_name, name] : kKohyaProjections)
      if (rest.substr(bar + 1) == kohya_name) return fmt::format("blocks.{}.{}", rest.substr(0, bar), name);
    return err::refusef(Code::KEY_GRAMMAR, "unknown H3 LoRA projection {}", stem);
  }
  return err::refusef(Code::KEY_GRAMMAR, "unknown H3 LoRA key dialect {}", key);
}

}  // namespace

convert::Op operation(std::string_view component, std::uint64_t source, const convert::Candidate& plain,
                      const carrier::SourceTensor& tensor, std::string key, std::vector<std::uint64_t> shape,
                      std::optional<fill::Xform> xform) {
  // The op streams the tensor as stored unless a transform is given; the same test picks the op
  // kind below, so bytes and kind agree. shape is copied into the op first and moved into the role
  // last.
  convert::Bytes bytes = convert::Stream{tensor.key, source};
  if (xform) bytes = convert::Permute{tensor.key, *xform, source};
  convert::Op op{std::string(component), std::move(key), "plain/1", plain.id, shape, {},
                 xform ? convert::OpKind::Permute : convert::OpKind::Rekey, tensor.dtype};
  op.roles.push_back(convert::RolePlan{"value", std::move(shape), std::move(bytes), tensor.dtype});
  return op;
}

err::Result<void> plan(std::string_view component, const carrier::SourceHeader& header, std::uint64_t source,
                       const convert::Candidate& plain, convert::Plan& plan) {
  // Factors are gathered in a first pass because A, B and alpha may come in any order. The map
  // sorts by text, so the ops of blocks.10 come before those of blocks.2. The pairs point into
  // header.tensors, which must not change until the ops are made.
  std::map<std::string, Pair> modules;
  for (const carrier::SourceTensor& t : header.tensors) {
    if (t.dtype != Dtype::F32 && t.dtype != Dtype::F16 && t.dtype != Dtype::BF16)
      return err::refusef(Code::DTYPE_MISMATCH, "{}: H3 LoRA factors must be floating point", t.key);
    const std::pair<std::string_view, Factor>* ending = nullptr;
    for (const auto& e : kEndings)
      if (t.key.ends_with(e.first)) {
        ending = &e;
        break;
      }
    if (!ending) return err::refusef(Code::UNKNOWN_FIELD, "unrecognized H3 LoRA tensor {}", t.key);
    const std::string_view stem = std::string_view(t.key).substr(0, t.key.size() - ending->first.size());
    Pair& pair = modules[MV_TRY(module_of(t.key, stem))];
    // A reference to the slot itself, so that the duplicate test and the store work on the same
    // pointer. Two dialects naming one module's A factor also meet here and are refused.
    const carrier::SourceTensor*& slot =
        ending->second == Factor::A ? pair.a : ending->second == Factor::B ? pair.b : pair.alpha;
    if (slot) return err::refusef(Code::DUPLICATE_KEY, "duplicate H3 LoRA factor for {}", t.key);
    slot = &t;
  }
  if (__builtin_add_overflow(plan.header_bytes, header.header_len, &plan.header_bytes))
    return err::refuse(Code::ARITH_OVERFLOW, "planned header bytes overflow");

  for (const auto& [module, pair] : modules) {
    if (!pair.a || !pair.b)
      return err::refusef(Code::MISSING_COMPANION_ROLE, "{}: both LoRA A and B are required", module);
    const Block* block = nullptr;
    for (const Block& b : kBlocks)
      if (module.starts_with(b.prefix)) {
        block = &b;
        break;
      }
    if (!block) return err::refusef(Code::KEY_GRAMMAR, "unsupported H3 LoRA target {}", module);
    const std::string_view after = std::string_view(module).substr(block->prefix.size());
    const std::size_t dot = after.find('.');
    if (dot == std::string_view::npos) return err::refusef(Code::KEY_GRAMMAR, "invalid H3 block {}", module);
    const std::string_view number = after.substr(0, dot);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The number must be read to its end and print back as the same text: "07" parses to 7, prints
    // "7" and is refused. Without that, "7" and "07" would be two modules for one block.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || fmt::format("{}", n) != number ||
        n >= block->limit)
      return err::refusef(Code::SHAPE_MISMATCH, "H3 block outside the reviewed geometry: {}", module);
    const std::string_view rest = after.substr(dot + 1);
    const Projection* proj = nullptr;
    for (const Projection& p : kProjections)
      if (p.name == rest) proj = &p;
    if (!proj) return err::refusef(Code::KEY_GRAMMAR, "unsupported H3 LoRA target {}", module);
    const auto& a = pair.a->shape;
    const auto& b = pair.b->shape;
    // The ranks are tested first, so that the indexing after them stays in range. The LoRA rank is
    // a[0] and must equal b[1], from 1 up to the smaller side of the projection, which is 5376 for
    // each of the four.
    const bool fits = a.size() == 2 && b.size() == 2 && a[1] == proj->in && b[0] == proj->out && a[0] == b[1] &&
                      a[0] >= 1 && a[0] <= std::min(proj->in, proj->out) && pair.a->dtype == pair.b->dtype;
    if (!fits)
      return err::refusef(Code::SHAPE_MISMATCH, "{}: LoRA A/B must be [rank,{}] and [{},rank] in one dtype", module,
                          proj->in, proj->out);
    // A scalar is an empty shape, so an alpha stored as [1] is refused. Its dtype need not be that
    // of A and B.
    if (pair.alpha && !pair.alpha->shape.empty())
      return err::refusef(Code::SHAPE_MISMATCH, "{}: alpha must be a scalar", module);
    const std::string base = fmt::format("{}.{}", block->output, number);
    for (std::size_t i = 0; i < proj->targets.size(); ++i) {
      const std::string path = fmt::format("{}.{}", base, proj->targets[i]);
      plan.ops.push_back(operation(component, source, plain, *pair.a, path + ".lora_A.weight", a, std::nullopt));
      std::vector<std::uint64_t> b_shape = b;
      std::optional<fill::Xform> xform;
      if (proj->name == "mlp.fc1") {
        // Half of B's bytes is 14336 whole rows. At rank 16 in F16, B holds 28672 * 16 * 2 =
        // 917504 bytes and the half is 458752.
        xform = fill::Xform::SwapHalves{(pair.b->end - pair.b->begin) / 2};
      } else if (proj->name == "attn.qkv_proj") {
        // Each target gets 21504 / 3 = 7168 rows. At rank 16 in F16 the unit is 7168 * 16 * 2 =
        // 229376 bytes, and with one group target i takes the i-th such block of B.
        b_shape[0] /= 3;
        const std::uint64_t unit = MV_TRY(dtype::checked_bytes(module, std::vector<std::uint64_t>{kAttentionWidth, a[0]},
                                                               pair.b->dtype));
        xform = fill::Xform::Split{static_cast<std::uint8_t>(i), 1, {1, 1, 1}, unit};
      }
      plan.ops.push_back(operation(component, source, plain, *pair.b, path + ".lora_B.weight", b_shape, xform));
      if (pair.alpha) plan.ops.push_back(operation(component, source, plain, *pair.alpha, path + ".alpha", {}, std::nullopt));
    }
  }
  return {};
}

}  // namespace morvelin_core::ingest::h3_lora
