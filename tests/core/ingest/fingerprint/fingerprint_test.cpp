/*
 * Checks that fingerprints of tensor carriers, and the registry that maps them to converters, keep
 * their digests, matching rules and refusals. A test lists tensors, writes and reads them as a
 * carrier file, and takes a fingerprint of the resulting header under a component name. bank()
 * turns that fingerprint into a registry entry, and authorize or classify is asked about the same
 * or a neighbouring fingerprint. A second group feeds JSON text to FingerprintRegistry::parse and
 * compares bytes, error codes and detail texts. The last group covers the compiled-in registry and
 * the path rules for source members.
 */
#include "core/ingest/fingerprint/fingerprint.hpp"

#include <gtest/gtest.h>

#include "core/format/canon.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace {

using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace fpr = morvelin_core::ingest::fingerprint;
using fpr::Banked;
using fpr::FingerprintRegistry;
using mvtest::CarrierTensor;
using mvtest::expect_refusal;

// A header read from a generated carrier file.
carrier::SourceHeader header_of(std::vector<CarrierTensor> tensors) {
  // The scratch directory lives until this function returns, so the file has to be read before
  // then. What leaves is the parsed header, moved out of the result; later steps of a test work on
  // it without the file.
  mvtest::Scratch dir;
  mvtest::write_file(dir / "c.safetensors", mvtest::carrier(std::move(tensors)));
  auto h = carrier::read_header(dir / "c.safetensors");
  if (!h) ADD_FAILURE() << h.error().text();
  return std::move(*h);
}

// The same header can be passed here under several component names. The component goes into the
// schema digest but not into the key set digest, which the classification tests depend on.
fpr::Fingerprint fp_of(std::string_view component, const carrier::SourceHeader& h) {
  auto fp = fpr::fingerprint(component, h);
  if (!fp) ADD_FAILURE() << fp.error().text();
  return std::move(*fp);
}

// Copies the component, both digests and the key count from the fingerprint, so an entry made here
// matches that fingerprint exactly. Converter and dialect together are the verdict under test. The
// provenance kind is "synthetic" with no source hash, which a "real" entry would have to carry.
// The initializer is positional, so its order must follow the fields of Banked.
Banked bank(const fpr::Fingerprint& fp, std::string converter, std::string dialect = "safetensors.diffusers") {
  return Banked{fp.component, std::move(converter), std::move(dialect), fp.keyset_digest, fp.logical_keys,
                fpr::Provenance{"synthetic", "banked by a test from a generated carrier", "test", std::nullopt},
                fp.tensor_schema_digest};
}

// A carrier of a small transformer block, keys generated from its naming rule.
std::vector<CarrierTensor> block(std::size_t layers, std::uint64_t width, std::string dt = "F16") {
  // Each layer adds 8 tensors, four parts with a weight and a bias: block(2, 4) has 16 keys,
  // block(3, 4) has 24. The layer count changes the key set, while width and dtype change the
  // schema alone. The tests use these two knobs to choose which digest differs.
  std::vector<CarrierTensor> out;
  for (std::size_t i = 0; i < layers; ++i)
    for (const char* part : {"attn.to_q", "attn.to_k", "attn.to_v", "ff.proj"}) {
      out.push_back({fmt::format("blocks.{}.{}.weight", i, part), dt, {width, width}, ""});
      out.push_back({fmt::format("blocks.{}.{}.bias", i, part), dt, {width}, ""});
    }
  return out;
}

TEST(Fingerprint, KeyClassesAndDigests) {
  // Six tensors cover the three classes: two roles ending in weight_scale and weight_scale_inv,
  // one comfy_quant marker, and three logical keys. b.quant_state.x counts as logical, since a
  // quant_state segment alone does not change the class.
  auto h = header_of({{"a.weight", "F8_E4M3", {2, 2}, ""},
                      {"a.weight_scale", "F32", {}, ""},
                      {"a.comfy_quant", "U8", {3}, ""},
                      {"b.weight", "BF16", {4}, ""},
                      {"b.weight_scale_inv", "F32", {1}, ""},
                      {"b.quant_state.x", "U8", {1}, ""}});
  auto fp = fp_of("unet", h);
  EXPECT_EQ(fp.logical_keys, 3u);  // a.weight, b.quant_state.x, b.weight
  EXPECT_EQ(fp.role_keys, 2u);
  EXPECT_EQ(fp.markers, 1u);
  // The counts run over all six tensors, not just the logical ones: F32 comes only from the two
  // scales, and one of the two U8 tensors is the marker.
  EXPECT_EQ(fp.dtypes, (std::vector<std::pair<Dtype, std::uint64_t>>{
                           {Dtype::F32, 2}, {Dtype::BF16, 1}, {Dtype::F8E4M3FN, 1}, {Dtype::U8, 2}}));
  // The key set is the canonical array of the logical keys, hashed bare.
  EXPECT_EQ(fp.keyset_digest, "sha256:" + mvtest::oracle_hex(R"(["a.weight","b.quant_state.x","b.weight"])"));
  // The schema is that of the named component: same keys as another component, another schema.
  auto other = fp_of("vae", h);
  // The key set digest does not name a component, so two components with equal keys share it.
  // Matching has to compare the component separately.
  EXPECT_EQ(other.keyset_digest, fp.keyset_digest);
  EXPECT_NE(other.tensor_schema_digest, fp.tensor_schema_digest);
  // Other shapes or dtypes: same key set, another schema.
  auto reshaped = fp_of("unet", header_of({{"a.weight", "F16", {4}, ""}, {"b.quant_state.x", "U8", {1}, ""},
                                           {"b.weight", "BF16", {4}, ""}}));
  // This carrier also lacks the two scales and the marker, and the key set digest is still the
  // same: role and marker keys stay out of it.
  EXPECT_EQ(reshaped.keyset_digest, fp.keyset_digest);
  // Here a.weight went from F8_E4M3 with shape {2, 2} to F16 with shape {4}, which is enough to
  // move the schema digest.
  EXPECT_NE(reshaped.tensor_schema_digest, fp.tensor_schema_digest);
}

// Covers how a key splits into a logical name and a role, then the two ways a whole carrier is
// turned down: nothing logical left, or an encoding that is not registered.
TEST(Fingerprint, RoleSuffixesAndRefusals) {
  struct RoleCase {
    const char* key;
    const char* logical;
    const char* role;
  };
  for (const RoleCase& c : {RoleCase{"x.weight_scale_inv", "x", "weight_scale_inv"},
                            RoleCase{"x.weight_scale_2", "x", "weight_scale_2"},
                            RoleCase{"x.y.input_scale", "x.y", "input_scale"},
                            RoleCase{"x.pre_quant_scale", "x", "pre_quant_scale"}}) {
    // The role is the last dotted segment and the logical name is all that precedes it, so
    // "x.y.input_scale" gives "x.y" and "input_scale". The longer suffixes weight_scale_inv and
    // weight_scale_2 must come back whole, not cut down to weight_scale.
    auto r = fpr::role_of(c.key);
    ASSERT_TRUE(r) << c.key;
    EXPECT_EQ(r->logical, c.logical);
    EXPECT_EQ(r->role, c.role);
  }
  EXPECT_FALSE(fpr::role_of("x.weight"));
  // A role needs a logical name in front of it; the bare suffix has none and is therefore not a
  // role.
  EXPECT_FALSE(fpr::role_of("weight_scale"));

  // One marker and one role leave zero logical keys. An empty key set would identify nothing, so
  // this is an error and not a fingerprint with a count of 0.
  expect_refusal(fpr::fingerprint("unet", header_of({{"a.comfy_quant", "U8", {1}, ""},
                                                     {"a.weight_scale", "F32", {1}, ""}})),
                 Code::MISSING_FIELD, "every key in this carrier is a role or a marker: there is no logical tensor");
  // The refusal names a.weight.absmax, the key that gives the encoding away, and not
  // z.quant_state. The detail is compared by its beginning only, so the advice after it can be
  // reworded without touching this test.
  auto bnb = fpr::fingerprint("unet", header_of({{"a.weight", "U8", {4}, ""}, {"a.weight.absmax", "F32", {1}, ""},
                                                 {"z.quant_state", "U8", {1}, ""}}));
  ASSERT_FALSE(bnb);
  EXPECT_EQ(bnb.error().code, Code::UNREGISTERED_ENCODING);
  EXPECT_TRUE(bnb.error().detail.starts_with("a.weight.absmax: bitsandbytes quant state."));
}

// Goes through matched, other components, unregistered and ambiguous in turn. classify returns the
// outcome as a variant; authorize turns a match into the entry and the other three into refusals.
TEST(Classify, FourOutcomesAndTheirRefusals) {
  // Two fingerprints come from this one header, so they differ in component and schema digest but
  // share the key set digest.
  auto h = header_of(block(2, 4));
  auto as_t = fp_of("transformer", h);
  auto as_ref = fp_of("transformer_ref", h);
  FingerprintRegistry reg;
  // Only "transformer" is banked. The lookup for "transformer_ref" below must find the key set and
  // still not be authorized by it.
  reg.merge(bank(as_t, "diffusers.identity/1"));

  // Matched.
  auto m = reg.authorize("transformer", as_t);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->converter, "diffusers.identity/1");

  // The same keys under another component: the component is reviewed data.
  auto c = reg.classify(as_ref);
  ASSERT_TRUE(std::holds_alternative<fpr::OtherComponents>(c));
  // The label shortens the digest to 19 characters, which is "sha256:" (7) plus the first 12 hex
  // digits, then adds the component and the dialect.
  const std::string label = as_t.keyset_digest.substr(0, 19) + " as transformer via safetensors.diffusers";
  EXPECT_EQ(std::get<fpr::OtherComponents>(c).labels, std::vector<std::string>{label});
  // The first argument, "subject", merely opens the message. The component that is looked up comes
  // from the fingerprint, which is why the text says "transformer_ref".
  expect_refusal(reg.authorize("subject", as_ref), Code::AMBIGUOUS_CLASSIFICATION,
                 fmt::format("subject: key set {} is reviewed, but never as component \"transformer_ref\" — it is "
                             "banked as [\"{}\"]. A key set does not name a component (H3's `transformer` and "
                             "`transformer_ref` are the same 532 keys in byte-identical headers), so the component is "
                             "reviewed data: bank this one, or ingest under a component that is.",
                             as_t.keyset_digest, label));

  // Unregistered, also for an empty registry.
  auto other = fp_of("transformer", header_of(block(3, 4)));
  EXPECT_TRUE(std::holds_alternative<fpr::Unregistered>(FingerprintRegistry{}.classify(as_t)));
  // Three layers of 8 tensors give the 24 logical keys quoted in the message. The component is
  // banked here, but the key set is not, and the component alone matches nothing.
  expect_refusal(reg.authorize("s", other), Code::UNREGISTERED_FINGERPRINT,
                 fmt::format("s: key set {} (24 logical keys) matches no reviewed registry entry. A filename never "
                             "authorizes: bank the fingerprint under review, or plan the source as-is.",
                             other.keyset_digest));

  // Two verdicts for one key set and component, neither with this schema: ambiguous.
  auto wide = fp_of("transformer", header_of(block(2, 8)));
  // Both fingerprints have the 16 keys of as_t. One differs in width (8 instead of 4), the other
  // in dtype (BF16 instead of F16), so neither schema digest equals that of as_t.
  auto narrow_bf = fp_of("transformer", header_of(block(2, 4, "BF16")));
  FingerprintRegistry two;
  two.merge(bank(wide, "h3.native/2", "safetensors.h3_native"));
  two.merge(bank(narrow_bf, "diffusers.identity/1"));
  auto amb = two.classify(as_t);
  // With no exact schema to decide, the candidates would have to agree on the verdict. They name
  // different converters and dialects, so picking one would be a guess.
  ASSERT_TRUE(std::holds_alternative<fpr::Ambiguous>(amb));
  EXPECT_EQ(std::get<fpr::Ambiguous>(amb).labels.size(), 2u);
  auto refused = two.authorize("s", as_t);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::AMBIGUOUS_CLASSIFICATION);
  EXPECT_TRUE(refused.error().detail.find("matches 2 reviewed entries") != std::string::npos);
  // One of them with exactly this schema: that one, the other verdict unconsidered.
  auto exact = two.authorize("s", narrow_bf);
  // An exact schema match is looked for before the verdicts are compared. Without that order, this
  // lookup would be refused just like the one for as_t.
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->converter, "diffusers.identity/1");
}

// The counterpart of the ambiguous case: several entries for one key set and component are fine as
// long as they agree on the verdict.
TEST(Classify, OneKeySetWithThreeSchemasMatchesAnySchema) {
  std::vector<fpr::Fingerprint> fps;
  // Only the dtype changes between the rounds, giving three schema digests over one key set of 8
  // keys.
  for (const char* dt : {"F16", "BF16", "F32"}) fps.push_back(fp_of("vae", header_of(block(1, 4, dt))));
  FingerprintRegistry reg;
  for (const auto& fp : fps) reg.merge(bank(fp, "sdxl.single_file/1", "safetensors.single_file"));
  // merge keeps all three, because the schema digest is part of an entry's identity next to the
  // key set and the component.
  ASSERT_EQ(reg.entries.size(), 3u);
  for (const auto& fp : fps) {
    auto m = reg.authorize("vae", fp);
    ASSERT_TRUE(m);
    // Converter and dialect are the same in all three entries, so the schema digest is what shows
    // that the exact entry was returned and not merely the first.
    EXPECT_EQ(m->tensor_schema_digest, fp.tensor_schema_digest);
  }
  // A fourth schema: the first of the three in registry order (lowest schema digest).
  auto fourth = fp_of("vae", header_of(block(1, 4, "F64")));
  auto m = reg.authorize("vae", fourth);
  ASSERT_TRUE(m);
  // F64 was never banked. Since the three entries agree on the verdict any of them would do, and
  // taking the front one keeps the answer independent of the order of merging.
  EXPECT_EQ(m->tensor_schema_digest, reg.entries.front().tensor_schema_digest);
}

// Both registries bank the same key set, component and schema with different verdicts. extend
// replaces the base entry, so the count stays at 1 and the supplied converter wins. Inside one
// document the same pair is refused as DUPLICATE_KEY.
TEST(Classify, ExtendOverridesAVerdict) {
  auto fp = fp_of("unet", header_of(block(1, 4)));
  FingerprintRegistry base;
  base.merge(bank(fp, "diffusers.identity/1"));
  FingerprintRegistry supplied;
  supplied.merge(bank(fp, "sdxl.single_file/1", "safetensors.single_file"));
  base.extend(supplied);
  ASSERT_EQ(base.entries.size(), 1u);
  EXPECT_EQ(base.authorize("unet", fp)->converter, "sdxl.single_file/1");
}

// ---- The registry document --------------------------------------------------

std::string entry_json(std::string_view component = "unet", std::string_view keyset = std::string(64, 'a'),
                       std::string_view converter = "diffusers.identity/1",
                       std::string_view provenance = R"({"kind":"synthetic","note":"n","source":"s"})") {
  // The template adds "sha256:" itself, so callers pass bare hex. The provenance goes in as raw
  // JSON, which lets a case supply a malformed object. The default keyset views a temporary that
  // lives until the end of the caller's full expression, so it must not be kept beyond this call.
  return fmt::format(
      R"({{"component":"{}","converter":"{}","dialect":"safetensors.diffusers","keyset_digest":"sha256:{}","logical_keys":2,"provenance":{},"tensor_schema_digest":"sha256:{}"}})",
      component, converter, keyset, provenance, std::string(64, 'b'));
}

// The variant cites the key set of 64 'a', the default of entry_json, so a profile resolves once
// an entry with the same component is present. `extra` lands inside the component object after the
// variants and has to bring its own leading comma. `order` is raw JSON, so a case can pass an
// empty list or a wrong element type.
std::string profile_json(std::string_view name, std::string_view component, std::string_view extra = "",
                         std::string_view order = R"(["k1","k2"])") {
  return fmt::format(
      R"({{"name":"{}","components":[{{"component":"{}","target_encoding":"plain/1","variants":[{{"keyset_digest":"sha256:{}","construction_order":{}}}]{}}}]}})",
      name, component, std::string(64, 'a'), order, extra);
}

TEST(FingerprintRegistryDoc, WritesCanonicalBytesAndReadsThemBack) {
  auto empty = FingerprintRegistry::parse(R"({ "entries" : [ ] , "later": 1 })");
  ASSERT_TRUE(empty) << empty.error().text();
  // The unknown top-level field "later" is tolerated and dropped, unlike unknown fields in an
  // entry or a provenance, which are refused. An empty profile list is not written at all.
  EXPECT_EQ(empty->to_bytes(), R"({"entries":[]})");

  // The input is deliberately not canonical: profiles come before entries, "b/two" has its fields
  // in another order, and the same entry appears twice.
  const std::string doc = fmt::format(R"({{"source_profiles":[{},{}],"entries":[{},{}]}})",
                                      profile_json("a/one", "unet", R"(,"source_member":"unet/m.safetensors")"),
                                      R"({"auto_select":false,"name":"b/two","components":[{"component":"unet","target_encoding":"plain/1","source_member_prefix":"","variants":[{"keyset_digest":"sha256:)" +
                                          std::string(64, 'a') + R"(","construction_order":["x"]}]}]})",
                                      entry_json("unet"), entry_json("unet"));
  auto reg = FingerprintRegistry::parse(doc);
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(reg->entries.size(), 1u);  // identical entries collapse
  ASSERT_EQ(reg->source_profiles.size(), 2u);
  // The first profile does not mention auto_select, so true is the default. The writer leaves the
  // default out and writes only false, as the two searches in the output check.
  EXPECT_TRUE(reg->source_profiles[0].auto_select);
  EXPECT_FALSE(reg->source_profiles[1].auto_select);
  EXPECT_EQ(reg->source_profiles[1].components[0].source_member_prefix, "");
  const std::string bytes = reg->to_bytes();
  EXPECT_EQ(bytes.find("\"auto_select\":true"), std::string::npos);
  EXPECT_NE(bytes.find("\"auto_select\":false"), std::string::npos);
  auto again = FingerprintRegistry::parse(bytes);
  ASSERT_TRUE(again);
  // Writing what was just read must give the same bytes, so one pass through parse and to_bytes
  // reaches the stable form.
  EXPECT_EQ(again->to_bytes(), bytes);
  EXPECT_EQ(again->source_profiles, reg->source_profiles);
  EXPECT_EQ(again->entries, reg->entries);
}

TEST(FingerprintRegistryDoc, CompiledInRegistryRoundTripsExactly) {
  auto reg = FingerprintRegistry::parse(fpr::builtin_registry());
  ASSERT_TRUE(reg) << reg.error().text();
  // This compares against the embedded text itself, so that text must already be canonical. An
  // edit that parses but adds a space, or spells out a default such as auto_select true, fails
  // here.
  EXPECT_EQ(reg->to_bytes(), fpr::builtin_registry());
  // What it carries is only what can be stood behind: every entry names its bytes.
  for (const Banked& b : reg->entries)
    if (b.provenance.kind == "real") {
      EXPECT_TRUE(b.provenance.source_sha256) << b.keyset_digest;
    }
}

// One document that parse must refuse. The name labels a failure, and code and detail are compared
// with the error returned.
struct BadDoc {
  const char* name;
  std::string doc;
  Code code;
  std::string detail;  // empty: the code alone
};

TEST(FingerprintRegistryDoc, RefusalsInCheckOrder) {
  const std::string a64(64, 'a');
  // Leaves source_profiles out when none are given, so the entry cases do not depend on how an
  // empty profile list is treated. Several entries or profiles are passed as one string joined by
  // commas.
  auto wrap = [](std::string entries, std::string profiles = "") {
    return fmt::format(R"({{"entries":[{}]{}}})", entries, profiles.empty() ? "" : ",\"source_profiles\":[" + profiles + "]");
  };
  // Each row starts from a document that would parse and breaks it. insert(1, ...) puts a field
  // right after the opening brace. Digest forms differ by field: keyset_digest carries "sha256:",
  // while source_sha256 is bare hex, so the prefixed one is malformed. "profile cites another
  // component" shares its key set with a banked "vae" entry and still fails, because a citation
  // needs key set and component together. The two profile order rows show that b before a is a
  // sorting error, but a twice is a duplicate.
  std::vector<BadDoc> cases = {
      {"no entries", R"({"source_profiles":[]})", Code::MISSING_FIELD, "FingerprintRegistry: missing \"entries\""},
      {"entries not array", R"({"entries":{}})", Code::WRONG_TYPE,
       "FingerprintRegistry.entries: expected array, got object"},
      {"unknown entry key", wrap(entry_json().insert(1, R"("extra":1,)")), Code::UNKNOWN_FIELD,
       "Banked: unknown field \"extra\""},
      {"unknown provenance key", wrap(entry_json("unet", a64, "c", R"({"kind":"synthetic","note":"n","source":"s","x":1})")),
       Code::UNKNOWN_FIELD, "Provenance: unknown field \"x\""},
      {"kind Real", wrap(entry_json("unet", a64, "c", R"({"kind":"Real","note":"n","source":"s"})")),
       Code::UNKNOWN_FIELD, "provenance.kind \"Real\" is outside {real, synthetic}"},
      {"real without sha", wrap(entry_json("unet", a64, "c", R"({"kind":"real","note":"n","source":"s"})")),
       Code::MISSING_FIELD,
       "provenance.kind \"real\" requires source_sha256: a registry entry claiming to describe a real artifact "
       "without naming its bytes is unfalsifiable"},
      {"prefixed source sha",
       wrap(entry_json("unet", a64, "c", R"({"kind":"real","note":"n","source":"s","source_sha256":"sha256:)" + a64 + "\"}")),
       Code::MALFORMED_DIGEST, ""},
      {"upper-case digest", wrap(entry_json("unet", std::string(64, 'A'))), Code::MALFORMED_DIGEST,
       "keyset_digest: \"" + std::string(64, 'A') + "\" is not 64 lowercase hex"},
      {"converter with space", wrap(entry_json("unet", a64, "bad name")), Code::KEY_GRAMMAR,
       "converter: \"bad name\" leaves the ASCII name grammar"},
      {"converter of 129 bytes", wrap(entry_json("unet", a64, std::string(129, 'c'))), Code::KEY_GRAMMAR,
       "converter: name length 129 out of bounds"},
      {"two verdicts", wrap(entry_json("unet", a64, "one/1") + "," + entry_json("unet", a64, "two/1")),
       Code::DUPLICATE_KEY,
       "two entries bank the same (keyset_digest, component, tensor_schema_digest) with different verdicts"},
      {"profile cites another component", wrap(entry_json("vae"), profile_json("p", "unet")),
       Code::UNREGISTERED_FINGERPRINT, "source profile \"p\" cites unbanked component \"unet\" / sha256:" + a64},
      {"empty order", wrap(entry_json(), profile_json("p", "unet", "", "[]")), Code::CONSTRUCTION_ORDER_REQUIRED,
       "source profile \"p\" component \"unet\" variant sha256:" + a64 + " has no order"},
      {"order repeats a key", wrap(entry_json(), profile_json("p", "unet", "", R"(["k","k"])")), Code::DUPLICATE_KEY,
       ""},
      {"order element not string", wrap(entry_json(), profile_json("p", "unet", "", R"(["k",3])")),
       Code::WRONG_TYPE, "SourceProfileVariant.construction_order: expected string, got int"},
      {"both bindings", wrap(entry_json(), profile_json("p", "unet", R"(,"source_member":"a","source_member_prefix":"b/")")),
       Code::DUPLICATE_KEY, "source profile \"p\" component \"unet\" binds both an exact member and a member prefix"},
      {"prefix without slash", wrap(entry_json(), profile_json("p", "unet", R"(,"source_member_prefix":"b")")),
       Code::KEY_GRAMMAR, "source member prefix \"b\" is not a safe canonical prefix"},
      {"auto_select not bool", wrap(entry_json(), R"({"name":"p","auto_select":1,"components":[]})"),
       Code::WRONG_TYPE, "SourceProfile.auto_select must be bool"},
      {"no components", wrap(entry_json(), R"({"name":"p","components":[]})"), Code::MISSING_FIELD,
       "source profile \"p\" has no components"},
      {"profiles out of order", wrap(entry_json(), profile_json("b", "unet") + "," + profile_json("a", "unet")),
       Code::SORT_ORDER, "source profiles must be sorted by name"},
      {"profile twice", wrap(entry_json(), profile_json("a", "unet") + "," + profile_json("a", "unet")),
       Code::DUPLICATE_KEY, "source profile names must be unique"},
      {"null", R"({"entries":null})", Code::WRONG_TYPE, ""},
  };
  for (const BadDoc& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FingerprintRegistry::parse(c.doc);
    // ASSERT leaves the whole test, so a document that is accepted by mistake also ends the
    // remaining rows. Reading the error of a successful result would not be valid.
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
}

// The SDXL base UNet's keys in the diffusers layout, made from the model's
// naming rules alone: three down blocks (attention in the last two, with 2
// and 10 transformer blocks), a middle block, three up blocks mirroring them.
std::vector<std::string> sdxl_unet_keys() {
  std::vector<std::string> keys;
  // Adds a module's weight and bias. Modules without a bias must not go through here, as one
  // surplus key changes the digest.
  auto pair = [&](const std::string& m) {
    keys.push_back(m + ".weight");
    keys.push_back(m + ".bias");
  };
  // A residual block has 5 modules and so 10 keys, or 12 with the shortcut convolution.
  auto resnet = [&](const std::string& p, bool shortcut) {
    for (const char* n : {"norm1", "conv1", "time_emb_proj", "norm2", "conv2"}) pair(p + "." + n);
    if (shortcut) pair(p + ".conv_shortcut");
  };
  // Gives 6 keys for the outer modules and 20 for each transformer block: 10 from norms and
  // feed-forward, and 5 from each of the two attentions. With 2 blocks that makes 46 keys, with 10
  // blocks 206.
  auto attention = [&](const std::string& p, int blocks) {
    for (const char* n : {"norm", "proj_in", "proj_out"}) pair(p + "." + n);
    for (int i = 0; i < blocks; ++i) {
      const std::string b = fmt::format("{}.transformer_blocks.{}", p, i);
      for (const char* n : {"norm1", "norm2", "norm3", "ff.net.0.proj", "ff.net.2"}) pair(b + "." + n);
      for (const char* a : {"attn1", "attn2"}) {
        // The query, key and value projections have a weight but no bias, so they bypass pair();
        // the output projection below has both.
        for (const char* w : {"to_q", "to_k", "to_v"}) keys.push_back(fmt::format("{}.{}.{}.weight", b, a, w));
        pair(fmt::format("{}.{}.to_out.0", b, a));
      }
    }
  };
  for (const char* m : {"conv_in", "conv_norm_out", "conv_out", "time_embedding.linear_1", "time_embedding.linear_2",
                        "add_embedding.linear_1", "add_embedding.linear_2"})
    pair(m);
  // Transformer blocks per attention module at each down stage; 0 means the stage has no attention
  // keys at all.
  const int down_attention[] = {0, 2, 10};
  for (int d = 0; d < 3; ++d) {
    for (int r = 0; r < 2; ++r) {
      // Only the first resnet of stages 1 and 2 has a shortcut; there the channel count changes,
      // so the skip path needs its own convolution.
      resnet(fmt::format("down_blocks.{}.resnets.{}", d, r), d > 0 && r == 0);
      if (down_attention[d]) attention(fmt::format("down_blocks.{}.attentions.{}", d, r), down_attention[d]);
    }
    // The last stage is not followed by a downsampler. The three down stages add 22, 116 and 434
    // keys.
    if (d < 2) pair(fmt::format("down_blocks.{}.downsamplers.0.conv", d));
  }
  attention("mid_block.attentions.0", 10);
  resnet("mid_block.resnets.0", false);
  resnet("mid_block.resnets.1", false);
  const int up_attention[] = {10, 2, 0};
  for (int u = 0; u < 3; ++u) {
    for (int r = 0; r < 3; ++r) {
      // Each up resnet also takes in a skip connection from the down path, so its input is wider
      // than its output and the shortcut is present in all nine.
      resnet(fmt::format("up_blocks.{}.resnets.{}", u, r), true);
      if (up_attention[u]) attention(fmt::format("up_blocks.{}.attentions.{}", u, r), up_attention[u]);
    }
    // As on the way down, the last stage has no resampler. The up stages add 656, 176 and 36 keys.
    if (u < 2) pair(fmt::format("up_blocks.{}.upsamplers.0.conv", u));
  }
  return keys;
}

// The compiled-in row was transcribed, not banked here; a key set made
// independently from the architecture must land on its digest and be
// authorized by it.
TEST(FingerprintRegistryDoc, CompiledInUnetRowAuthorizesAGeneratedSdxlUnet) {
  // The header is assembled in memory, without a file or read_header. Keys go in as generated, for
  // example conv_in.weight before conv_in.bias, not sorted.
  carrier::SourceHeader h;
  std::uint64_t at = 0;
  for (auto& key : sdxl_unet_keys()) {
    // An F16 tensor of shape {1} takes 2 bytes, so the ranges run 0 to 2, 2 to 4 and so on without
    // gaps. These are not the shapes of the model, so the authorization below has to come from the
    // key set and not from an exact schema.
    h.tensors.push_back(carrier::SourceTensor{std::move(key), Dtype::F16, {1}, at, at + 2});
    at += 2;
  }
  auto fp = fp_of("unet", h);
  // The sum is 14 top-level keys, 572 from the down blocks, 226 from the middle and 868 from the
  // up blocks. A wrong count points to the generator before the digest is even compared.
  EXPECT_EQ(fp.logical_keys, 1680u);
  EXPECT_EQ(fp.keyset_digest, "sha256:2436aeff3928c76be65fb69aced3d159c1a245bf0911b3acc2c1791386ca1cc6");
  auto builtin = FingerprintRegistry::parse(fpr::builtin_registry());
  ASSERT_TRUE(builtin);
  auto m = builtin->authorize("unet", fp);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->converter, "diffusers.identity/1");
  EXPECT_EQ(m->dialect, "safetensors.diffusers");
  // The same keys under "vae" are known but banked for another component, so the refusal is the
  // ambiguous one and not UNREGISTERED_FINGERPRINT.
  auto wrong = builtin->authorize("vae", fpr::fingerprint("vae", h).value());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, Code::AMBIGUOUS_CLASSIFICATION);
}

// Citations are resolved against the entries of the same document. parse does not consult the
// compiled-in registry, so a profile file has to bring the entries it cites.
TEST(FingerprintRegistryDoc, AFileCitingOnlyTheCompiledInEntryFailsAlone) {
  auto builtin = FingerprintRegistry::parse(fpr::builtin_registry());
  ASSERT_TRUE(builtin);
  // front() on an empty vector is undefined, so this check has to come before it.
  ASSERT_FALSE(builtin->entries.empty());
  const Banked& e = builtin->entries.front();
  // The digest from the entry already includes its "sha256:" prefix, so unlike in profile_json the
  // template adds none.
  const std::string doc = fmt::format(
      R"({{"entries":[],"source_profiles":[{{"name":"p","components":[{{"component":"{}","target_encoding":"plain/1","variants":[{{"keyset_digest":"{}","construction_order":["k"]}}]}}]}}]}})",
      e.component, e.keyset_digest);
  auto r = FingerprintRegistry::parse(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::UNREGISTERED_FINGERPRINT);
}

TEST(FingerprintRegistryDoc, SourceMemberPaths) {
  for (const char* ok : {"text_encoder/model.safetensors", "a", "civitai/files/92696"})
    EXPECT_TRUE(fpr::validate_source_member(ok)) << ok;
  // In order: empty, absolute, empty segment, trailing slash, "." segment, ".." segment,
  // backslash, a non-ASCII letter in UTF-8, and 1025 bytes. All get the same code and wording,
  // with the path quoted.
  for (std::string bad : {std::string(""), std::string("/a"), std::string("a//b"), std::string("a/"),
                          std::string("a/./b"), std::string("../a"), std::string("a\\b"), std::string("caf\xC3\xA9"),
                          std::string(1025, 'a')})
    expect_refusal(fpr::validate_source_member(bad), Code::KEY_GRAMMAR,
                   fmt::format("source member {} is not a safe canonical relative member",
                               morvelin_core::err::quote(bad)));
  // An empty prefix is valid although an empty member is not. Any other prefix must end in exactly
  // one slash.
  EXPECT_TRUE(fpr::validate_source_member_prefix(""));
  EXPECT_TRUE(fpr::validate_source_member_prefix("a/b/"));
  EXPECT_FALSE(fpr::validate_source_member_prefix("a/b"));
  EXPECT_FALSE(fpr::validate_source_member_prefix("a//"));
  // The slash counts towards the length: 1018 + 1 = 1019 bytes is refused, while 1017 + 1 = 1018
  // bytes is the longest accepted.
  EXPECT_FALSE(fpr::validate_source_member_prefix(std::string(1018, 'a') + "/"));
  EXPECT_TRUE(fpr::validate_source_member_prefix(std::string(1017, 'a') + "/"));
}

}  // namespace
