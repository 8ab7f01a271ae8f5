// Fingerprinting a carrier's key set and judging it against a registry.
#include <algorithm>
#include <array>
#include <map>

#include "core/base/values/runs.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/header/schema.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"

namespace morvelin_core::ingest::fingerprint {

using err::Code;
using err::Result;

namespace {

bool ends_with_any(std::string_view key, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return key.ends_with(s); });
}

// Quantisation state of bitsandbytes: no reader of it exists, by design.
constexpr std::array<std::string_view, 5> kBnb{".absmax", ".quant_map", ".quant_state", ".nested_absmax",
                                               ".nested_quant_map"};
constexpr std::array<std::string_view, 2> kMarkers{".comfy_quant", ".quantization_metadata"};
// Tried in this order: the first suffix that ends the key wins.
constexpr std::array<std::string_view, 8> kRoles{".weight_scale", ".weight_scale_2", ".weight_scale_inv",
                                                 ".scale_weight", ".scale_inv",      ".input_scale",
                                                 ".scale_input",  ".pre_quant_scale"};

// Shows only the first 19 characters of the digest, enough to tell entries apart in a message;
// lookups compare the full digest.
std::string label(const Banked& b) {
  return fmt::format("{} as {} via {}", std::string_view(b.keyset_digest).substr(0, 19), b.component, b.dialect);
}

std::string label_list(std::span<const std::string> labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += err::quote(labels[i]);
  }
  return out + "]";
}

}  // namespace

// Both views point into `key`, so the result must not outlive it. "blocks.0.weight_scale" gives
// logical "blocks.0" and role "weight_scale": the suffix is cut from the key, and the role drops
// its leading dot.
std::optional<Role> role_of(std::string_view key) {
  for (std::string_view s : kRoles)
    if (key.ends_with(s)) return Role{key.substr(0, key.size() - s.size()), s.substr(1)};
  return std::nullopt;
}

// Sorts the header's tensors into markers, role siblings and logical keys, then hashes only the
// logical ones. The work list holds pointers into `header`, so nothing is copied until the digests
// are built.
Result<Fingerprint> fingerprint(std::string_view component, const carrier::SourceHeader& header) {
  Fingerprint fp;
  fp.component = std::string(component);
  std::array<std::uint64_t, dtype::Dtype::kCount> per_dtype{};
  std::vector<const carrier::SourceTensor*> logical;
  for (const auto& t : header.tensors) {
    // One such key refuses the whole carrier, whatever the other tensors are. The test comes
    // before any counting.
    if (ends_with_any(t.key, kBnb))
      return err::refusef(Code::UNREGISTERED_ENCODING,
                          "{}: bitsandbytes quant state. No reader of it exists, by decision — the remedy is "
                          "the fp16/bf16 base checkpoint through this same door, then the quantize lane as a priced "
                          "job. No bnb state is decoded to reach this verdict.",
                          t.key);
    // Counted before the key is put in a class, so the dtype counts add up to markers + role_keys
    // + logical_keys.
    ++per_dtype[t.dtype.code()];
    if (ends_with_any(t.key, kMarkers))
      ++fp.markers;
    else if (role_of(t.key))
      ++fp.role_keys;
    else
      logical.push_back(&t);
  }
  if (logical.empty())
    return err::refuse(Code::MISSING_FIELD, "every key in this carrier is a role or a marker: there is no logical tensor");
  // A sharded header lists its tensors shard by shard, each in key order.
  runs::stable_sort_runs(logical, [](auto* a, auto* b) { return a->key < b->key; });
  // Dtypes with no tensor are left out. The index is the dtype code, and it stays below kCount,
  // the size of the array.
  for (std::size_t d = 0; d < per_dtype.size(); ++d)
    if (per_dtype[d]) fp.dtypes.emplace_back(*dtype::Dtype::from_code(d), per_dtype[d]);
  fp.logical_keys = logical.size();

  // The key set alone, as a canonical array: its own encoding delimits the keys.
  std::string keys = "[";
  // Sized first: regrowing a key list of 100,000 keys copies it over and over.
  std::size_t length = 2;
  // Two brackets, then two quotes and a comma for each key. Keys "a" and "b" reserve 10 bytes for
  // the 9 of ["a","b"]. Escaped characters can exceed the estimate, which costs only a regrowth.
  for (const carrier::SourceTensor* t : logical) length += t->key.size() + 3;
  keys.reserve(length);
  std::vector<header::SchemaItem> items;
  items.reserve(logical.size());
  for (std::size_t i = 0; i < logical.size(); ++i) {
    if (i) keys += ',';
    canon::emit_str(logical[i]->key, keys);
    items.push_back(header::SchemaItem{component, logical[i]->key, logical[i]->dtype, logical[i]->shape});
  }
  keys += ']';
  // This digest sees names alone, so two carriers that differ only in dtype or shape share it. The
  // schema digest below is given component, dtype and shape as well, and classify uses it to tell
  // such carriers apart.
  fp.keyset_digest = ids::object_id(keys);
  fp.tensor_schema_digest = header::tensor_schema_digest(items);
  return fp;
}

// Narrows the entries in steps: same key set, then same component, then same schema and key count.
// The step that runs dry decides the answer, and only a single remaining candidate becomes
// Matched. The pointers refer into `entries`, while the result holds copies and labels.
Classification FingerprintRegistry::classify(const Fingerprint& fp) const {
  std::vector<const Banked*> a;
  for (const auto& e : entries)
    if (e.keyset_digest == fp.keyset_digest) a.push_back(&e);
  if (a.empty()) return Unregistered{};
  std::vector<const Banked*> b;
  for (const Banked* e : a)
    if (e->component == fp.component) b.push_back(e);
  if (b.empty()) {
    OtherComponents out;
    for (const Banked* e : a) out.labels.push_back(label(*e));
    return out;
  }
  std::vector<const Banked*> candidates;
  // While identities in `entries` are unique, at most one entry can pass this test, since key set
  // and component are already fixed.
  for (const Banked* e : b)
    if (e->tensor_schema_digest == fp.tensor_schema_digest && e->logical_keys == fp.logical_keys)
      candidates.push_back(e);
  if (candidates.empty()) {
    // No exact schema: one candidate per distinct verdict.
    candidates = b;
    // Sorting brings equal verdicts together, as std::unique drops only adjacent repeats. Two
    // entries that agree on dialect and converter leave one candidate, so the result is Matched
    // even though its tensor_schema_digest may differ from the fingerprint's. A third entry with
    // another converter would leave two and make it Ambiguous.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Banked* x, const Banked* y) {
      return std::tie(x->dialect, x->converter) < std::tie(y->dialect, y->converter);
    });
    candidates.erase(std::unique(candidates.begin(), candidates.end(),
                                 [](const Banked* x, const Banked* y) {
                                   return x->dialect == y->dialect && x->converter == y->converter;
                                 }),
                     candidates.end());
  }
  if (candidates.size() == 1) return Matched{*candidates.front()};
  Ambiguous out;
  for (const Banked* e : candidates) out.labels.push_back(label(*e));
  return out;
}

// Turns each classification other than Matched into a refusal. `c` is a local value, so the
// matched entry can be moved out of it without touching the registry.
Result<Banked> FingerprintRegistry::authorize(std::string_view subject, const Fingerprint& fp) const {
  Classification c = classify(fp);
  if (auto* m = std::get_if<Matched>(&c)) return std::move(m->entry);
  if (std::holds_alternative<Unregistered>(c))
    return err::refusef(Code::UNREGISTERED_FINGERPRINT,
                        "{}: key set {} ({} logical keys) matches no reviewed registry entry. A filename never "
                        "authorizes: bank the fingerprint under review, or plan the source as-is.",
                        subject, fp.keyset_digest, fp.logical_keys);
  if (auto* o = std::get_if<OtherComponents>(&c))
    return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                        "{}: key set {} is reviewed, but never as component {} — it is banked as {}. A key set does "
                        "not name a component (H3's `transformer` and `transformer_ref` are the same 532 keys in "
                        "byte-identical headers), so the component is reviewed data: bank this one, or ingest under a "
                        "component that is.",
                        subject, fp.keyset_digest, err::quote(fp.component), label_list(o->labels));
  // The other three alternatives have returned by now, so this std::get cannot throw.
  const auto& amb = std::get<Ambiguous>(c);
  return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                      "{}: (key set {}, component {}) matches {} reviewed entries {} — surviving ambiguity refuses; an "
                      "explicit profile must name exactly one",
                      subject, fp.keyset_digest, err::quote(fp.component), amb.labels.size(), label_list(amb.labels));
}

}  // namespace morvelin_core::ingest::fingerprint
