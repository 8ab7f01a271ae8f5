// The conformance corpus (see corpus.hpp).
#include "qor/conformance/corpus.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "core/base/values/utf8.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/format/canon.hpp"
#include "core/header/machine.hpp"
#include "core/ingest/candidate/set.hpp"
#include "core/roots/ingest_session.hpp"

namespace qor::conform {

using mc::dtype::Dtype;
using mc::err::Result;
using mc::header::Header;
using mc::header::Part;
using mc::ids::ObjectRef;
using mc::spec::EncodingSpec;

namespace {

// The corpus's construction assumes what it asserts here; no outside input
// reaches these, so a failure is a defect of this program.
[[noreturn]] void defect(std::string_view message) {
  // std::abort need not flush stdio buffers, so output already printed is pushed out first.
  std::fflush(stdout);
  fmt::print(stderr, "corpus defect: {}\n", message);
  std::abort();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Formats bytes in decimal for defect messages: the single byte 0x85 gives "[133]".
std::string list_form(std::span<const std::uint8_t> bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// The tensor `i` of the first component, which every row that edits a copy
// of a base header changes.
mc::header::Tensor& tensor(Header& h, std::size_t i) {
  // The index is checked here so that a change to the base header stops the program with a message
  // instead of reading past the list.
  if (h.components.empty() || h.components[0].tensors.size() <= i) defect("a header copy lacks the tensor it changes");
  return h.components[0].tensors[i].tensor;
}

// The reference points into `h`, so callers edit the header copy in place. It holds until that
// tensor's part list is changed.
mc::header::Part& part(Header& h, std::size_t t, std::string_view role) {
  for (auto& rp : tensor(h, t).parts)
    if (rp.role == role) return rp.part;
  defect(fmt::format("a header copy lacks the part {}", mc::err::quote(role)));
}

// get_if yields null when the body is inline, so naming an inline part, such as the base header's
// "scale", ends in a defect.
ObjectRef& first_segment(Header& h, std::size_t t, std::string_view role) {
  auto* segs = std::get_if<mc::header::Body::Segments>(&part(h, t, role).body.v);
  if (segs == nullptr || segs->refs.empty()) defect("a header copy lacks the segment it changes");
  return segs->refs[0];
}

// Overwrites the byte `offset` past the first occurrence of `key`.
Bytes positional(Bytes doc, std::string_view key, std::size_t offset, std::uint8_t value) {
  // `offset` is counted from the key's first byte, not its last, so an offset equal to the key's
  // length hits the byte right after it. The document keeps its length.
  const auto at = std::search(doc.begin(), doc.end(), key.begin(), key.end());
  if (at == doc.end() || static_cast<std::size_t>(doc.end() - at) <= offset)
    defect(fmt::format("positional write key {} absent", mc::err::quote(key)));
  at[static_cast<std::ptrdiff_t>(offset)] = value;
  return doc;
}

ObjectRef spec_ref(const EncodingSpec& spec) { return ObjectRef::of(spec_bytes(spec)); }

Result<Bytes> encoded(const Header& h) { return h.conformance_bytes(); }

mc::header::Component transformer(std::vector<mc::header::KeyedTensor> tensors) {
  return mc::header::Component{"transformer", std::move(tensors)};
}

// A one-tensor header with no config and no asset.
Header single(std::vector<EncodingSpec> encodings, std::string key, mc::header::Tensor t) {
  // The encodings are stored in the order given. Callers here pass one each, so no sorting is
  // needed.
  Header h;
  h.encodings = std::move(encodings);
  h.components.push_back(transformer({{std::move(key), std::move(t)}}));
  return h;
}

// Does not canonicalise anything: it copies text that canonical_bytes() has already produced,
// including documents that are meant to be refused.
Bytes canonical(const std::string& text) { return bytes_of(text); }

}  // namespace

// `expect` is "ok" and no code is set. The last loop of build_corpus picks its sources by that
// word.
Case ok_case(std::string_view group, std::string_view name, std::string_view kind, Bytes doc, std::string_view note) {
  return Case{std::string(name), std::move(doc), std::string(note), std::nullopt,
              std::string(group), std::string(kind), "ok"};
}

// Same field order as ok_case, but with the refusal code the reader must give and `expect` set to
// "refuse", which keeps the case out of the mutant pass.
Case red_case(std::string_view group, std::string_view name, std::string_view kind, Bytes doc, std::string_view code,
              std::string_view note) {
  return Case{std::string(name), std::move(doc), std::string(note), std::string(code),
              std::string(group), std::string(kind), "refuse"};
}

// Byte i is (31 * i + 7) mod 256, giving 7, 38, 69 and so on; i = 8 gives 255 and i = 9 wraps to
// 30. As 31 is odd, the sequence repeats only after 256 bytes. Digests in the corpus depend on
// this formula.
Bytes pattern(std::uint64_t n) {
  Bytes out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((31 * i + 7) % 256);
  return out;
}

// The product starts at 1, so the rank-0 shape {} counts as one element and an F32 scalar gets 4
// bytes. BF16 with {128} gets 256. The product is not checked for overflow, so rows with huge
// shapes build their Part by hand.
Part part_of(Dtype dtype, std::vector<std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  const Bytes bytes = pattern(n * dtype.size());
  return Part::plan(dtype, std::move(shape), bytes);
}

// Moving the spec out of the loop relies on seeds() handing over a list of its own on each call.
// An alias that is not in the registry is a defect, not a refusal.
EncodingSpec seed_spec(std::string_view alias) {
  for (mc::registry::Seed& s : mc::registry::seeds())
    if (s.alias == alias) return std::move(s.spec);
  defect("seed");
}

// Built by hand rather than taken from the registry. The large constant is 2^53 - 1; the
// arith-overflow row pairs it with an extent of 4096, and that product is close to 2^65, beyond 64
// bits. Since the base header does not cite this spec, it also serves the uncited-encoding row.
EncodingSpec probe_spec() {
  using mc::relation::Dim;
  mc::spec::Role value{mc::relation::Carrier::set({Dtype::U8}),
                       mc::relation::Relation::dims({Dim(Dim::CeilBlock{0, 1, 9007199254740991ULL}),
                                                     Dim(Dim::Axis{1})})};
  EncodingSpec spec;
  spec.logical_dtypes = {Dtype::BF16};
  spec.logical_rank = 2;
  spec.roles.emplace_back("value", std::move(value));
  return spec;
}

// Sorting the id text gives the order of the raw digests, because lowercase hex keeps byte order
// and the ids share a prefix. Ids are computed once per spec rather than in each comparison.
// Duplicates are kept.
std::vector<EncodingSpec> encodings_of(std::span<const EncodingSpec> specs) {
  std::vector<std::pair<std::string, EncodingSpec>> keyed;
  for (const EncodingSpec& s : specs) keyed.emplace_back(s.object_id(), s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EncodingSpec> out;
  for (auto& [id, s] : keyed) out.push_back(std::move(s));
  return out;
}

// Already in canonical form, with no spaces and a single key, so the config rows below can each
// break one rule by changing this text.
std::string config_bytes() { return R"({"hidden_size":1536})"; }

// Builds the base header that most rows edit, together with the specs it cites. Passing nullopt
// drops the config and leaves the tensors, asset and encodings as they are.
std::pair<Header, mc::header::Closure> header_a(std::optional<std::string> config) {
  const EncodingSpec plain = seed_spec("plain/1");
  const EncodingSpec fp8 = seed_spec("fp8-rowwise/1");
  Header h;
  if (config) h.configs.push_back({"transformer", std::move(*config)});
  const std::string_view vocab = "one\ntwo\n";
  h.assets.push_back(mc::header::NamedAsset{
      "tokenizer/vocab.txt",
      mc::header::Asset{mc::sha256::hex_digest(vocab), vocab.size(), "text/plain", {ObjectRef::of(vocab)}}});
  // Which of the two ids sorts first depends on their digests, so the list goes through
  // encodings_of instead of being written in a fixed order.
  const EncodingSpec both[] = {plain, fp8};
  h.encodings = encodings_of(both);
  // The sizes cover both ways of storing a part: "data" is 64 x 128 x 1 = 8192 bytes and is stored
  // as segments, while "scale" (64 x 4) and the norm tensor's "value" (128 x 2) are 256 bytes
  // each, the largest size stored inline.
  mc::header::Tensor q{Dtype::BF16, {64, 128}, fp8.object_id(),
                       {{"data", part_of(Dtype::F8E4M3FN, {64, 128})}, {"scale", part_of(Dtype::F32, {64})}}};
  mc::header::Tensor norm{Dtype::BF16, {128}, plain.object_id(), {{"value", part_of(Dtype::BF16, {128})}}};
  h.components.push_back(
      transformer({{"blocks.0.attn.to_q.weight", std::move(q)}, {"blocks.0.norm.weight", std::move(norm)}}));
  mc::header::Closure closure;
  closure.insert(plain);
  closure.insert(fp8);
  return {std::move(h), std::move(closure)};
}

Bytes binary_sub(std::span<const std::uint8_t> doc, std::span<const std::uint8_t> anchor,
                 std::span<const std::uint8_t> replacement) {
  // Only the first occurrence is replaced, and the replacement may have another length. Length
  // heads elsewhere in the document are not adjusted, which the digest and root rows depend on.
  const auto at = std::search(doc.begin(), doc.end(), anchor.begin(), anchor.end());
  // An empty anchor has its own test because std::search finds it at the start, which would turn a
  // mistaken call into a silent insertion.
  if (at == doc.end() || anchor.empty())
    defect(fmt::format("binary surgery anchor {} absent", list_form(anchor)));
  Bytes out(doc.begin(), at);
  out.insert(out.end(), replacement.begin(), replacement.end());
  out.insert(out.end(), at + static_cast<std::ptrdiff_t>(anchor.size()), doc.end());
  return out;
}

// These bytes are what spec_ref hashes for a profile's allowed encodings, and they also serve as
// the documents of the encoding cases.
Bytes spec_bytes(const EncodingSpec& spec) {
  auto bytes = mc::cbor::encode_encoding(spec);
  if (!bytes) defect("validated encoding value");
  return std::move(*bytes);
}

// The manifest refers to the header by its object reference, so both variants name the same header
// and differ only in the README entry, which gives them different ids.
Result<mc::manifest::Manifest> manifest_checkpoint(const Header& header, bool with_sibling) {
  const ObjectRef head = MV_TRY(header.object_ref());
  mc::manifest::Draft draft;
  if (with_sibling) draft.entries.emplace_back("README.txt", mc::manifest::Entry::File{ObjectRef::of("sample model\n")});
  draft.entries.emplace_back("model.vasktensors", mc::manifest::Entry::VaskTensors{head});
  return std::move(draft).seal();
}

// Fills in the fields without judging them: an unwanted dialect such as "pickle" or an unknown
// encoding reference is accepted here, so the refusal can come from whoever reads the document.
mc::ingest::IngestProfile profile_normal(std::vector<ObjectRef> allowed, std::string_view dialect) {
  mc::ingest::IngestProfile p;
  p.class_name = "normal";
  p.source_dialect = std::string(dialect);
  p.converter_build = mc::ids::object_id("converter-build-v1");
  p.converter_recipe = ObjectRef::of("recipe");
  p.expected_tensor_schema_digest = mc::ids::object_id("tensor-schema");
  p.allowed_encodings = std::move(allowed);
  p.max_source_bytes = std::uint64_t{1} << 40;
  p.max_tensors = 100'000;
  return p;
}

// Takes references of both the header and the profile, so those must be final first; a later
// change to either would leave the subject pointing at other bytes.
Result<mc::ingest::IngestSubject> subject(const mc::ingest::IngestProfile& profile, const Header& header,
                                          std::string_view tenant) {
  mc::ingest::IngestSubject s;
  s.proposed_header = MV_TRY(header.object_ref());
  s.profile = profile.object_ref();
  s.tenant = std::string(tenant);
  s.sources = {{mc::ids::object_id("hf://acme/model@rev1"), 1}};
  s.candidates = {ObjectRef::of("candidate")};
  return s;
}

// References and digests are derived from the four documents passed in, so they must describe the
// same header. The candidate set is digested from the subject's candidate ids, and the converter
// fields are copied from the profile.
Result<mc::ingest::stamp::Stamp> stamp_doc(const mc::ingest::IngestProfile& profile,
                                           const mc::ingest::IngestSubject& subject,
                                           const mc::manifest::Manifest& manifest, const Header& header) {
  mc::ingest::stamp::Stamp st;
  st.header = MV_TRY(header.object_ref());
  st.subject = subject.object_ref();
  st.profile = profile.object_ref();
  st.manifest = manifest.object_ref();
  st.tensor_schema_digest = header.tensor_schema_digest();
  st.converter_build = profile.converter_build;
  st.converter_recipe = profile.converter_recipe;
  std::vector<std::string> ids;
  for (const ObjectRef& c : subject.candidates) ids.push_back(c.id());
  st.candidate_set = mc::ingest::stamp::candidate_set_digest(ids);
  st.golden = "pass";
  st.sources = subject.sources;
  // Fixed figures, not measured ones: 2 is the base header's tensor count, but the byte figure is
  // not computed from its parts.
  st.accounting = {{"bytes_written", 1'048'576}, {"tensors", 2}};
  st.isolation_tier = 1;
  return st;
}

// Comes last in the chain, since it refers to the header, subject, manifest and stamp. The profile
// is not named directly; it is reached through the subject and the stamp.
Result<mc::ingest::IngestVerificationReceipt> receipt(const mc::ingest::IngestSubject& subject,
                                                      const mc::manifest::Manifest& manifest, const Header& header,
                                                      const mc::ingest::stamp::Stamp& stamp) {
  mc::ingest::IngestVerificationReceipt r;
  r.header = MV_TRY(header.object_ref());
  r.subject = subject.object_ref();
  r.manifest = manifest.object_ref();
  r.stamp = stamp.object_ref();
  r.evidence = mc::ingest::ApprovedProducer{mc::ids::object_id("converter-impl"), ObjectRef::of("recipe")};
  r.observations = {{"source_bytes", 1'048'576}, {"tensors", 2}};
  // Placeholders of fixed length: a label naming the platform key and a
  // signature of the right scheme; nothing here signs.
  r.signer = "platform-key-1";
  r.signature = "ed25519:AAAA";
  return r;
}

// The text counterpart of binary_sub: first occurrence only, any replacement length. The input
// must be UTF-8, so it suits the JSON documents and not the CBOR ones.
Bytes sub(std::span<const std::uint8_t> doc, std::string_view anchor, std::string_view replacement) {
  std::string text(doc.begin(), doc.end());
  if (!mc::utf8::valid(text)) defect("utf8");
  const auto at = text.find(anchor);
  if (at == std::string::npos) defect(fmt::format("surgery anchor {} absent", mc::err::quote(anchor)));
  text.replace(at, anchor.size(), replacement);
  return bytes_of(text);
}

// Both outcomes are asserted before they are written down. If the registry stopped admitting
// plain/1 on "cpu", or began to admit it on "cuda.sm89", the program would stop instead of
// emitting documents whose case names no longer fit.
std::pair<std::string, std::string> capability_decisions() {
  const auto records = mc::registry::capability_records();
  const std::string plain = seed_spec("plain/1").object_id();
  const std::vector<std::string> qualified = {"cpu"};
  const auto cpu = records.admit(plain, "cpu");
  if (!cpu) defect("plain/1 is qualified on the reference CPU");
  const auto cuda = records.admit(plain, "cuda.sm89");
  if (cuda) defect("no accelerator class is compiled in");
  return {mc::machine::capability_json(&*cpu, plain, "cpu", "", qualified),
          mc::machine::capability_json(nullptr, plain, "cuda.sm89", cuda.error().detail, qualified)};
}

// Cases are appended in a fixed order and the mutants come last, because they are made from the
// accepted cases already in the list. An error from any MV_TRY ends the build and returns no
// corpus.
Result<Corpus> build_corpus() {
  Corpus out;
  std::vector<Case>& cases = out.cases;
  auto [base, base_closure] = header_a(config_bytes());
  const Bytes base_bytes = MV_TRY(encoded(base));

  const EncodingSpec plain = seed_spec("plain/1");
  const EncodingSpec fp8 = seed_spec("fp8-rowwise/1");
  const EncodingSpec mxfp8 = seed_spec("mxfp8/1");
  const EncodingSpec svdq = seed_spec("svdq-microscale/1");
  const EncodingSpec nvfp4 = seed_spec("nvfp4-w4a4/1");
  const EncodingSpec probe = probe_spec();
  // Dropping the vectors reference changes the spec's bytes and so its id, which leaves a spec
  // that otherwise equals plain/1 but has no alias.
  EncodingSpec unaliased = plain;
  unaliased.vectors.reset();

  // The stored shapes follow from {256, 512}: "weight" holds two 4-bit values per byte, so 512 / 2
  // = 256 columns, "weight_scale" has 512 / 16 = 32 columns, and "weight_scale_2" is a single F32.
  Header nv = single({nvfp4}, "blocks.0.mlp.fc1.weight",
                     {Dtype::BF16,
                      {256, 512},
                      nvfp4.object_id(),
                      {{"weight", part_of(Dtype::U8, {256, 256})},
                       {"weight_scale", part_of(Dtype::F8E4M3FN, {256, 32})},
                       {"weight_scale_2", part_of(Dtype::F32, {})}}});

  // Every seed as the registry ships it, repeats included; then what the
  // base header cites and the probe, each once.
  for (mc::registry::Seed& s : mc::registry::seeds()) out.closure.push_back(std::move(s.spec));
  // Appends a spec only when no entry has its id. The base header's specs come from the same
  // seeds, so in practice the probe is what gets added.
  auto offer = [&](const EncodingSpec& spec) {
    const std::string id = spec.object_id();
    if (std::none_of(out.closure.begin(), out.closure.end(), [&](const EncodingSpec& s) { return s.object_id() == id; }))
      out.closure.push_back(spec);
  };
  for (const auto& entry : base_closure.entries()) offer(entry.spec);
  offer(probe);

  // Table 1: accepted base documents.
  cases.push_back(ok_case("header", "plain-fp8", "header", base_bytes, "inline at the 256 B cap + segmented data"));
  cases.push_back(ok_case("header", "nvfp4-base", "header", MV_TRY(encoded(nv)),
                          "nvfp4 W4A4 base variant, rank-0 scalar role"));
  const Header noconfig = header_a(std::nullopt).first;
  cases.push_back(ok_case("header", "plain-fp8-noconfig", "header", MV_TRY(encoded(noconfig)),
                          "same tensors, no configs: same tensor schema, different header id"));
  {
    // Works on a copy, so `base` keeps its order for the rows that follow. Only the tensors swap
    // places; the encodings stay sorted.
    Header h = base;
    auto& ts = h.components[0].tensors;
    std::reverse(ts.begin(), ts.end());
    cases.push_back(ok_case("header", "plain-fp8-reordered", "header", MV_TRY(encoded(h)),
                            "same tensor schema and objects, opposite identity-bearing tensor order"));
  }
  cases.push_back(ok_case("encoding", "plain", "encoding", spec_bytes(plain), "entry zero; carries vectors"));
  cases.push_back(ok_case("encoding", "mxfp8", "encoding", spec_bytes(mxfp8), "ceil-block scale relation; vectorless"));
  cases.push_back(ok_case("encoding", "svdq-microscale", "encoding", spec_bytes(svdq),
                          "rank-7 permuted scale grid mined from v1"));
  cases.push_back(ok_case("encoding_vectors", "plain", "vectors", bytes_of(mc::registry::plain_vectors().fixture_bytes()),
                          "raw bit patterns: signed zero, NaN payload, infinity, rank-0"));
  const mc::manifest::Manifest manifest = MV_TRY(manifest_checkpoint(base, false));
  const mc::manifest::Manifest extended = MV_TRY(manifest_checkpoint(base, true));
  cases.push_back(ok_case("manifest", "checkpoint", "manifest", canonical(manifest.canonical_bytes()),
                          "manifest identity is its exact virtual-tree bytes"));
  cases.push_back(ok_case("manifest", "checkpoint-extra-file", "manifest", canonical(extended.canonical_bytes()),
                          "one more sibling file: new manifest_id, same header id"));
  // Allows exactly the two encodings the base header cites. The next three documents build on each
  // other, so their order is fixed: the subject needs the profile, the stamp needs the subject and
  // the receipt needs the stamp.
  const auto profile = profile_normal({spec_ref(plain), spec_ref(fp8)}, "safetensors.diffusers");
  const auto subj = MV_TRY(subject(profile, base, "acme"));
  const auto stamp = MV_TRY(stamp_doc(profile, subj, manifest, base));
  const auto rcpt = MV_TRY(receipt(subj, manifest, base, stamp));
  cases.push_back(ok_case("ingest", "profile-normal", "profile", canonical(profile.canonical_bytes()),
                          "normal profile over platform-aliased digests"));
  cases.push_back(ok_case("ingest", "subject", "subject", canonical(subj.canonical_bytes()),
                          "tenant + exact source generations"));
  cases.push_back(ok_case("ingest", "stamp", "stamp", canonical(stamp.canonical_bytes()),
                          "the verified ledger: tensor schema, candidate set, converter, golden, accounting"));
  cases.push_back(ok_case("ingest", "receipt", "receipt", canonical(rcpt.canonical_bytes()),
                          "one evidence arm; signer in the envelope; binds its stamp"));
  const auto [admitted, unqualified] = capability_decisions();
  cases.push_back(ok_case("machine", "capability-admitted", "machine_capability", bytes_of(admitted),
                          "qualified encoding/device pair"));
  cases.push_back(ok_case("machine", "capability-unqualified", "machine_capability", bytes_of(unqualified),
                          "unqualified encoding/device pair names where it is qualified"));

  // Table 2: the CBOR profile of headers. The base header opens with 0x85,
  // its five-item root array.
  auto canon_red = [&](std::string_view name, Bytes doc, std::string_view code, std::string_view note) {
    cases.push_back(red_case("canonical", name, "header", std::move(doc), code, note));
  };
  // binary_sub takes the first match and the document opens with 0x85, so just the root's head
  // byte changes. The items after it stay as they were.
  auto root_as = [&](std::initializer_list<std::uint8_t> with) {
    const std::uint8_t root[] = {0x85};
    return binary_sub(base_bytes, root, std::vector<std::uint8_t>(with));
  };
  const mc::canon::Value diag = MV_TRY(base.diagnostic_value());
  canon_red("old-json-header", bytes_of(mc::canon::write(diag)), "MALFORMED_CBOR",
            "the pre-hardcut JSON header has no reader");
  // 0x98 0x05 is also an array head for five items, with the count in a byte of its own. The value
  // is unchanged; only the longer form is at fault.
  canon_red("nonpreferred-root-length", root_as({0x98, 0x05}), "NONCANONICAL_ENCODING",
            "root arity five encoded with an unnecessary width byte");
  // 0x9F opens an array without a count, which CBOR closes with a break byte.
  canon_red("indefinite-root", root_as({0x9F}), "NONCANONICAL_ENCODING", "indefinite containers are outside the profile");
  // 0xA5 is the head of a map with five pairs, where 0x85 is an array of five items.
  canon_red("forbidden-map", root_as({0xA5}), "MALFORMED_CBOR", "maps are outside the all-array profile");
  {
    // 0xC0 is the head of tag 0. It is put in front of an otherwise unchanged document, so the tag
    // is the one thing wrong.
    Bytes tagged{0xC0};
    tagged.insert(tagged.end(), base_bytes.begin(), base_bytes.end());
    canon_red("forbidden-tag", std::move(tagged), "MALFORMED_CBOR", "tags are outside the profile");
  }
  // 0xFB announces a 64-bit float and the next eight bytes are 1.0, so this is well-formed CBOR
  // that the profile leaves out.
  canon_red("forbidden-float", Bytes{0xFB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, "MALFORMED_CBOR",
            "floats are outside the profile");
  canon_red("forbidden-null", Bytes{0xF6}, "MALFORMED_CBOR", "null is not admitted");
  canon_red("truncated", Bytes(base_bytes.begin(), base_bytes.end() - 1), "MALFORMED_CBOR", "the final byte is absent");
  {
    // 0x80 is an empty array and valid CBOR by itself, so the refusal is about its position after
    // a complete document, not about its form.
    Bytes trailing = base_bytes;
    trailing.push_back(0x80);
    canon_red("trailing-bytes", std::move(trailing), "TRAILING_BYTES", "a second value after the document");
  }

  // Table 3: the laws of the header.
  auto red = [&](std::string_view name, Bytes doc, std::string_view code, std::string_view note) {
    cases.push_back(red_case("header-red", name, "header", std::move(doc), code, note));
  };
  // A copy of the base header changed by `edit`, encoded without validation.
  auto edited = [&](auto edit) -> Result<Bytes> {
    // A fresh copy for each row keeps one edit from leaking into the next.
    Header h = base;
    edit(h);
    return encoded(h);
  };
  const std::string_view q_key = "blocks.0.attn.to_q.weight";
  const std::string_view norm_key = "blocks.0.norm.weight";
  // The head now announces six items, but only five follow.
  red("unknown-field", root_as({0x86}), "WRONG_TYPE", "the fixed root has no sixth field");
  {
    // Both strings have the same length, so the CBOR length in front of the text still holds and
    // only the version digit differs.
    const std::string_view from = "vasktensors/1", to = "vasktensors/2";
    red("unknown-major", binary_sub(base_bytes, bytes_of(from), bytes_of(to)), "UNKNOWN_FORMAT",
        "unknown format major");
  }
  // The shape calls for 64 x 128 x 1 = 8192 bytes, and shortening the first segment by one leaves
  // the segments with a total of 8191.
  red("anchor-equation", MV_TRY(edited([](Header& h) {
        if (auto* segs = std::get_if<mc::header::Body::Segments>(&part(h, 0, "data").body.v); segs && !segs->refs.empty())
          segs->refs[0].length -= 1;
      })),
      "BYTE_LENGTH_MISMATCH", "segment total off by one byte");
  // The key is 25 characters long, so offset 25 is the first byte after it. A change to the key or
  // to the encoded field order means this offset must be worked out again.
  red("dtype-outside-enum", positional(base_bytes, q_key, 25, 0x0C), "DTYPE_UNKNOWN",
      "carrier dtype outside the closed enum");
  red("role-missing", MV_TRY(edited([](Header& h) {
        auto& parts = tensor(h, 0).parts;
        std::erase_if(parts, [](const auto& rp) { return rp.role == "scale"; });
      })),
      "ROLE_SET_MISMATCH", "spec role set is EXACT");
  red("role-extra", MV_TRY(edited([](Header& h) { tensor(h, 0).parts.push_back({"input_scale", part_of(Dtype::F32, {})}); })),
      "ROLE_SET_MISMATCH", "an extra role is a different spec digest");
  // The inline body is cut to 32 x 4 = 128 bytes together with the shape, so bytes and shape still
  // agree. What breaks is the relation, which wants one scale per row, 64 in all.
  red("relation-shape", MV_TRY(edited([](Header& h) {
        Part& p = part(h, 0, "scale");
        p.shape = {32};
        p.body.v = mc::header::Body::Inline{pattern(128)};
      })),
      "SHAPE_MISMATCH", "scale shape != relation result");
  red("zero-element", MV_TRY(edited([](Header& h) { tensor(h, 1).shape = {0}; })), "ZERO_ELEMENT",
      "zero-element tensor");
  // 128 x 2 = 256 bytes is the largest size that must be inline, so the same bytes held as a
  // segment are refused.
  red("inline-threshold-under", MV_TRY(edited([](Header& h) {
        part(h, 1, "value") = Part{Dtype::BF16, {128}, {mc::header::Body::Segments{{ObjectRef::of(pattern(256))}}}};
      })),
      "INLINE_THRESHOLD", "256 B stored as a segment");
  // The logical shape moves to 130 along with the part, so the two still match and 130 x 2 = 260
  // bytes breaks only the inline limit.
  red("inline-threshold-over", MV_TRY(edited([](Header& h) {
        tensor(h, 1).shape = {130};
        part(h, 1, "value") = Part{Dtype::BF16, {130}, {mc::header::Body::Inline{pattern(260)}}};
      })),
      "INLINE_THRESHOLD", "260 B stored inline");
  red("empty-segments", MV_TRY(edited([](Header& h) { part(h, 1, "value").body.v = mc::header::Body::Segments{}; })),
      "COUNT_CAP", "segmented body is a non-empty ObjectRef array");
  red("uncited-encoding", MV_TRY(edited([&](Header& h) {
        // The list is sorted again after the push; otherwise the row could be refused for
        // SORT_ORDER instead of for the uncited spec.
        h.encodings.push_back(probe);
        h.encodings = encodings_of(h.encodings);
      })),
      "UNCITED_ENCODING", "derivable-fact law");
  // The key has 20 characters, so offset 24 is the fifth byte after it. The header lists two
  // encodings, at positions 0 and 1, and the value 2 refers to neither.
  red("encoding-not-listed", positional(base_bytes, norm_key, 24, 0x02), "ENCODING_MISMATCH",
      "cited digest missing from `encodings`");
  red("empty-components", MV_TRY(edited([](Header& h) { h.components.clear(); })), "EMPTY_COMPONENTS", "no components");
  {
    // 0x58 0x20 is the CBOR head of a 32-byte string. The rows change the announced length to 31
    // or 33 and leave the 32 digest bytes in place, so the refusal must come from the length
    // itself.
    const std::uint8_t head[] = {0x58, 0x20}, short_[] = {0x58, 0x1F}, long_[] = {0x58, 0x21};
    red("digest-31-bytes", binary_sub(base_bytes, head, short_), "MALFORMED_DIGEST",
        "a digest is exactly 32 native bytes");
    red("digest-33-bytes", binary_sub(base_bytes, head, long_), "MALFORMED_DIGEST",
        "a digest is exactly 32 native bytes");
  }
  // "aaa" sorts before "transformer" but is appended after it. Its text is the valid config, so
  // order is the only fault.
  red("configs-unsorted", MV_TRY(edited([](Header& h) { h.configs.push_back({"aaa", config_bytes()}); })), "SORT_ORDER",
      "configs are a sorted set, not construction order");
  // Stores the text exactly as given, with no parsing or canonical rewriting, so that malformed
  // JSON can get into the header.
  auto config_as = [&](std::string text) {
    return edited([&](Header& h) {
      if (h.configs.empty()) defect("a header copy lacks the config it changes");
      h.configs[0].canonical_json = text;
    });
  };
  red("config-not-canonical", MV_TRY(config_as(R"({ "hidden_size": 1536 })")), "NONCANONICAL_ENCODING",
      "inline configs store exactly their RFC 8785 bytes");
  red("config-duplicate-key", MV_TRY(config_as(R"({"hidden_size":1536,"hidden_size":2048})")), "DUPLICATE_KEY",
      "duplicate JSON keys never acquire a value");
  red("config-trailing-bytes", MV_TRY(config_as(R"({"hidden_size":1536}x)")), "TRAILING_BYTES",
      "a config is one complete JSON value");
  red("config-nonfinite", MV_TRY(config_as(R"({"scale":NaN})")), "MALFORMED_JSON",
      "non-finite values are outside JSON and JCS");
  // The base list is in ascending order with two different ids, so reversing it is sure to break
  // the order.
  red("encodings-unsorted", MV_TRY(edited([](Header& h) { std::reverse(h.encodings.begin(), h.encodings.end()); })),
      "SORT_ORDER", "EncodingSpec references sort by raw digest");
  auto key_as = [&](std::string key) {
    return edited([&](Header& h) {
      // Called for its bounds check alone; the next line then indexes the tensor to reach its key,
      // which the helper does not return.
      tensor(h, 0);
      h.components[0].tensors[0].key = key;
    });
  };
  red("key-empty", MV_TRY(key_as("")), "NON_ASCII_FIELD", "the empty key");
  // The two escaped bytes are one valid UTF-8 character, so the key is refused for leaving ASCII
  // and not for broken text.
  red("key-non-ascii", MV_TRY(key_as("blocks.0.attn.t\xC3\xB6_q.weight")), "NON_ASCII_FIELD", "a non-ASCII tensor key");
  red("segment-zero-length", MV_TRY(edited([](Header& h) { first_segment(h, 0, "data").length = 0; })), "ZERO_ELEMENT",
      "an empty segment record");
  {
    // 2^48 F64 elements take 2^51 bytes. No such payload is built: the segment only states that
    // length, which agrees with the shape, so the document total is what goes over.
    const std::uint64_t elements = std::uint64_t{1} << 48;
    const Header over = single({plain}, "huge.weight",
                               {Dtype::F64,
                                {elements},
                                plain.object_id(),
                                {{"value",
                                  Part{Dtype::F64,
                                       {elements},
                                       {mc::header::Body::Segments{{ObjectRef{std::string(64, '0'), elements * 8}}}}}}}});
    red("total-bytes-cap", MV_TRY(encoded(over)), "TOTAL_BYTES_CAP", "one legal tensor over the whole-document byte total");
  }
  {
    const Header h = single({unaliased}, std::string(norm_key),
                            {Dtype::BF16, {128}, unaliased.object_id(), {{"value", part_of(Dtype::BF16, {128})}}});
    const Bytes doc = MV_TRY(encoded(h));
    // The same bytes go in twice. The kind "header" asks only whether the document is valid, while
    // "header-serving" also asks whether its encoding is known locally.
    cases.push_back(ok_case("header-red", "unaliased-spec-stores", "header", doc, "a pin-absent spec object validates as data"));
    cases.push_back(red_case("header-red", "unaliased-spec-serving", "header-serving", doc, "UNKNOWN_TO_LOCAL_CAPABILITY",
                             "the same bytes refused for SERVING against the local pin"));
    // Travels with the corpus whatever id it has: the serving case above
    // is refused exactly because no seed carries it.
    out.closure.push_back(unaliased);
  }
  {
    Header h = nv;
    // Only the logical shape changes. 511 does not divide by 2, so the packed width cannot be
    // worked out and the stored shapes are not what gets refused.
    tensor(h, 0).shape = {256, 511};
    red("division-remainder", MV_TRY(encoded(h)), "DIVISION_REMAINDER", "in/2 with an odd in");
  }
  // 67108864 is 2^26, so the two extents give 2^52 elements, sixteen times the 2^48 of the
  // total-bytes-cap row.
  red("element-count-cap", MV_TRY(edited([](Header& h) { tensor(h, 1).shape = {67108864, 67108864}; })), "COUNT_CAP",
      "aggregate element limit");
  {
    // The stored part is consistent in itself, one U8 element and one byte, so the refusal has to
    // come from evaluating the probe's relation on the extent 4096.
    const Header h = single({probe}, "probe.weight",
                            {Dtype::BF16, {4096, 8}, probe.object_id(),
                             {{"value", Part{Dtype::U8, {1}, {mc::header::Body::Inline{{0x00}}}}}}});
    red("arith-overflow", MV_TRY(encoded(h)), "ARITH_OVERFLOW",
        "checked 64-bit geometry arithmetic in the relation evaluator");
  }
  // The stored part stays BF16 while the tensor now claims I8, and plain/1 stores the logical
  // dtype itself.
  red("logical-dtype-carrier", MV_TRY(edited([](Header& h) { tensor(h, 1).dtype = Dtype::I8; })), "DTYPE_MISMATCH",
      "carrier no longer equals the logical dtype");

  // Table 4: manifests.
  const ObjectRef head = MV_TRY(base.object_ref());
  using mc::manifest::Entry;
  // `extended` is used because its README is a "file" entry. The plain checkpoint manifest has
  // none, and sub would stop on the absent anchor.
  cases.push_back(ok_case("manifest", "entry-kind-future", "manifest",
                          sub(canonical(extended.canonical_bytes()), R"("kind":"file")", R"("kind":"symlink")"),
                          "an entry kind from a newer Morvelin is carried opaquely"));
  // Writes the draft's bytes without calling seal(), whose result may be a refusal, so manifests
  // that break the rules can still be produced.
  auto draft = [](mc::manifest::Entries entries) { return canonical(mc::manifest::Draft{std::move(entries)}.canonical_bytes()); };
  cases.push_back(red_case("manifest-red", "entries-empty", "manifest", draft({}), "MISSING_FIELD",
                           "a manifest lists at least one path"));
  // The paths are in byte order, "." before "m", so the ".." component is the only thing to
  // refuse.
  cases.push_back(red_case("manifest-red", "path-dotdot", "manifest",
                           draft({{"../escape", Entry::File{ObjectRef::of("escape")}},
                                  {"model.vasktensors", Entry::VaskTensors{head}}}),
                           "PATH_ILLEGAL", "dot components are unrepresentable"));
  cases.push_back(red_case("manifest-red", "vasktensors-twice", "manifest",
                           draft({{"model.vasktensors", Entry::VaskTensors{head}},
                                  {"model2.vasktensors", Entry::VaskTensors{head}}}),
                           "ATTACHMENT_CARDINALITY", "one manifest carries at most one VaskTensors header"));

  // Table 5: ingest documents.
  mc::ingest::transaction::IngestSession session;
  session.session = "e3b0c44298fc1c14";
  session.tenant = "acme";
  session.candidates = {ObjectRef::of("a candidate header")};
  cases.push_back(ok_case("ingest", "ingest-session", "session", canonical(session.canonical_bytes()),
                          "a temporary session: a candidate is never a release"));
  // The tenant and candidates are kept from the accepted session, so the spaces in the id are the
  // only difference between the two cases.
  session.session = "not a session name";
  cases.push_back(red_case("ingest-red", "session-grammar", "session", canonical(session.canonical_bytes()),
                           "KEY_GRAMMAR", "a session id is an ASCII name, never free text"));
  cases.push_back(red_case("ingest-red", "pickle-normal-profile", "profile",
                           canonical(profile_normal({spec_ref(plain)}, "pickle").canonical_bytes()), "PICKLE_REFUSED",
                           "pickle always refuses normal ingest"));
  cases.push_back(red_case("ingest-red", "unregistered-encoding", "profile",
                           canonical(profile_normal({ObjectRef::of("a spec the platform never aliased")},
                                                    "safetensors.diffusers")
                                         .canonical_bytes()),
                           "UNREGISTERED_ENCODING", "launch border admits platform-aliased digests only"));
  {
    // The extra arm ends in a comma and goes in front of the existing one, which keeps the JSON
    // well formed with two arms in the array. Its keys are in sorted order, so it is not refused
    // as non-canonical first.
    const std::string zeros(64, '0');
    const std::string arm = R"({"report":{"length":6,"sha256":")" + zeros +
                            R"("},"t":"independent_numerical","verifier_build":"sha256:)" + zeros + R"("},)";
    cases.push_back(red_case("ingest-red", "two-evidence-arms", "receipt",
                             sub(canonical(rcpt.canonical_bytes()), R"("evidence":[)", R"("evidence":[)" + arm),
                             "EVIDENCE_ARM_AMBIGUOUS", "exactly one evidence arm"));
  }

  // One mutant per accepted document: a flipped low bit a third of the way
  // in, which must be refused or change the id the note names.
  const std::size_t built = cases.size();
  for (std::size_t i = 0; i < built; ++i) {
    if (cases[i].expect != "ok") continue;
    // This reference points into `cases`, and push_back may move the elements. All reads through
    // it must therefore be finished before the push at the end of the body.
    const Case& src = cases[i];
    if (src.doc.empty()) defect("an empty accepted document cannot be mutated");
    // The division rounds down: 100 bytes give offset 33, and one or two bytes give 0. Together
    // with the check for an empty document this keeps the offset in range.
    const std::size_t at = src.doc.size() / 3;
    Bytes doc = src.doc;
    // XOR with 1 changes the byte whatever its value, so the mutant differs from its source in one
    // place.
    doc[at] ^= 0x01;
    // The id in the note is that of the source before the flip, so a reader that accepts the
    // mutant can check that it arrives at another id.
    Case m{src.group + "-" + src.name, std::move(doc),
           fmt::format("one byte flipped at offset {} of {}", at, mc::ids::object_id(src.doc)), std::nullopt,
           "onebyte", src.kind, "mutant"};
    cases.push_back(std::move(m));
  }
  return out;
}

}  // namespace qor::conform
