/*
 * Feeds run_doc documents of each kind it knows and checks either the outcome, made of an id and
 * two optional digests, or the exact refusal. Most input is built in code by the same types that
 * parse it, then damaged in one place so that a single rule can fail. plain_header_bytes supplies
 * the header both for the header tests and for bound_documents, whose five documents go together
 * through receipt_binds. The list passed last to run_doc names the accepted encodings, and the
 * profile and header-serving tests run the same bytes with and without it.
 */
#include "core/conformance/corpus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/format/manifest.hpp"
#include "core/header/machine.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "tests/support/header_fixtures.hpp"

namespace morvelin_core::corpus {
namespace {

using dtype::Dtype;
using err::Code;

// The span is a view, not a copy, so the string must outlive it. A temporary passed inside a call
// lasts until that full expression ends, which is long enough for run_doc.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compared as literal text, spacing and order included, so adding, renaming or reordering a kind
// means changing this string too.
const std::string kKindList =
    R"(["header", "header-serving", "encoding", "vectors", "manifest", "profile", "subject", "session", "receipt", "stamp", "machine_capability"])";

// A header whose one tensor is stored as the registry's plain/1.
std::vector<std::uint8_t> plain_header_bytes() {
  registry::Seed plain = registry::seeds().at(0);
  header::Header h;
  h.encodings.push_back(plain.spec);
  header::KeyedTensor kt;
  kt.key = "w";
  kt.tensor.dtype = Dtype::F32;
  kt.tensor.shape = {2};
  // The tensor refers to its encoding by id, and the spec with that id is the one pushed into
  // h.encodings above; the two must stay in step.
  kt.tensor.encoding = plain.spec.object_id();
  // Two F32 values take 2 * 4 = 8 bytes, which is the size given to the part.
  kt.tensor.parts.push_back(
      header::RolePart{"value", mvtest::inline_part(Dtype::F32, {2}, mvtest::Bytes(8, 1))});
  h.components.push_back(header::Component{"unet", {kt}});
  auto bytes = h.canonical_bytes();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return *bytes;
}

TEST(Corpus, UnknownKindsListEveryKind) {
  // Near misses: a capital, a trailing space, nothing at all, an unlisted name and a plural. The
  // match is therefore exact, with no trimming or case folding.
  for (std::string_view kind : {"Header", "header ", "", "machine_fit", "manifests"}) {
    auto r = run_doc(kind, as_bytes("{}"), nullptr, {});
    ASSERT_FALSE(r.has_value()) << kind;
    EXPECT_EQ(r.error().code, Code::UNKNOWN_FORMAT);
    EXPECT_EQ(r.error().detail, err::quote(kind) + " is not one of the corpus's document kinds: " +
                                    kKindList);
  }
}

TEST(Corpus, ProfilesAreReadThenValidatedAgainstThePlatform) {
  const std::string spec = registry::seeds().at(0).spec.object_id();
  // substr(7) drops the seven characters of "sha256:", because references with a length carry bare
  // hex here while the other digests keep the prefix. The id expected below is the hash of exactly
  // these bytes.
  const std::string profile =
      R"({"allowed_encodings":[{"length":10,"sha256":")" + spec.substr(7) +
      R"("}],"class":"normal","converter":{"build":"sha256:)" + std::string(64, '1') +
      R"(","recipe":{"length":1,"sha256":")" + std::string(64, '2') +
      R"("}},"expected_tensor_schema_digest":"sha256:)" + std::string(64, '3') +
      R"(","limits":{"max_source_bytes":0,"max_tensors":9},"source_dialect":"safetensors"})";
  auto r = run_doc("profile", as_bytes(profile), nullptr, std::vector<std::string>{spec});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->id, ids::object_id(as_bytes(profile)));
  // The same bytes with an empty list: they still read well, so the refusal can only come from the
  // platform check.
  r = run_doc("profile", as_bytes(profile), nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::UNREGISTERED_ENCODING);
  EXPECT_EQ(r.error().detail, spec + ": not a platform-aliased spec digest (launch border policy)");
}

// The documents an ingest candidate carries, built to bind one another.
struct Bound {
  std::string subject, manifest, stamp, receipt;
  // Raw bytes, unlike the four text documents, so it goes to receipt_binds without as_bytes.
  std::vector<std::uint8_t> header;
};

// The receipt is built last because it records the digest and length of the other four; changing
// any of them afterwards breaks the binding.
Bound bound_documents() {
  Bound b;
  b.header = plain_header_bytes();
  b.manifest = R"({"entries":[{"blob":{"length":5,"sha256":")" + std::string(64, 'a') +
               R"("},"kind":"file","path":"a.txt"}]})";
  const ids::ObjectRef some{std::string(64, '1'), 9};
  ingest::IngestSubject subject;
  subject.profile = subject.proposed_header = some;
  subject.sources.push_back({"sha256:" + std::string(64, '2'), 0});
  subject.tenant = "acme";
  b.subject = subject.canonical_bytes();
  ingest::stamp::Stamp stamp;
  // These are filler references, not those of b.header and b.manifest, and the set still binds:
  // the receipt is what ties the documents together.
  stamp.subject = stamp.profile = stamp.header = stamp.manifest = stamp.converter_recipe = some;
  stamp.tensor_schema_digest = stamp.converter_build = stamp.candidate_set = "sha256:" + std::string(64, '3');
  stamp.golden = "pass";
  stamp.sources = subject.sources;
  b.stamp = stamp.canonical_bytes();
  ingest::IngestVerificationReceipt receipt;
  receipt.evidence = ingest::ApprovedProducer{"sha256:" + std::string(64, '4'), some};
  receipt.subject = ids::ObjectRef::of(b.subject);
  receipt.manifest = ids::ObjectRef::of(b.manifest);
  receipt.header = ids::ObjectRef::of(b.header);
  receipt.stamp = ids::ObjectRef::of(b.stamp);
  b.receipt = receipt.canonical_bytes();
  return b;
}

TEST(Corpus, IngestDocumentKinds) {
  const Bound b = bound_documents();
  // Only the first entry spells out its pair type; the bare braces after it take the type deduced
  // from that one.
  for (const auto& [kind, bytes] : {std::pair<std::string_view, std::string>{"subject", b.subject},
                                    {"stamp", b.stamp}, {"receipt", b.receipt},
                                    {"session", R"({"candidates":[],"session":"s","tenant":"t"})"}}) {
    auto r = run_doc(kind, as_bytes(bytes), nullptr, {});
    ASSERT_TRUE(r.has_value()) << kind << ": " << r.error().text();
    EXPECT_EQ(*r, (DocOutcome{ids::object_id(bytes), std::nullopt, std::nullopt})) << kind;
    // Each is refused by its own reader, not accepted as another kind.
    EXPECT_FALSE(run_doc(kind == "stamp" ? "subject" : "stamp", as_bytes(bytes), nullptr, {})) << kind;
  }
}

TEST(Corpus, ReceiptBinds) {
  const Bound b = bound_documents();
  const auto bind = [&](const Bound& x) {
    return receipt_binds(as_bytes(x.receipt), as_bytes(x.subject), as_bytes(x.manifest), x.header,
                         as_bytes(x.stamp));
  };
  EXPECT_TRUE(bind(b).has_value()) << bind(b).error().text();

  Bound other = b;
  // Parsing and re-encoding keeps every other field, so the edited subject remains a valid
  // document and differs only in its digest.
  auto subject = *ingest::IngestSubject::parse(b.subject);
  subject.tenant = "other";
  other.subject = subject.canonical_bytes();
  auto stamp = *ingest::stamp::Stamp::parse(b.stamp);
  stamp.golden = "fail";
  other.stamp = stamp.canonical_bytes();
  // Subject and stamp both differ: the subject is compared first.
  auto r = bind(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::CROSS_SUBJECT_REPLAY);
  EXPECT_EQ(r.error().detail, "receipt subject " + ids::object_id(b.subject) + " != presented " +
                                  ids::object_id(other.subject));
  // With the original subject back in place the comparison gets past it and reaches the stamp.
  other.subject = b.subject;
  r = bind(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().detail.starts_with("receipt stamp ")) << r.error().detail;

  // A malformed stamp is refused by its reader before anything is compared.
  other.stamp = "{}";
  // The subject is wrong again too, so a comparison made before parsing would answer
  // CROSS_SUBJECT_REPLAY instead of MISSING_FIELD.
  other.subject = subject.canonical_bytes();
  r = bind(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::MISSING_FIELD) << r.error().text();
}

TEST(Corpus, HeaderKinds) {
  std::vector<std::uint8_t> bytes = plain_header_bytes();
  auto h = header::Header::parse(bytes);
  ASSERT_TRUE(h.has_value());

  auto validated = run_doc("header", bytes, nullptr, {});
  ASSERT_TRUE(validated.has_value()) << validated.error().text();
  EXPECT_EQ(*validated, (DocOutcome{ids::object_id(bytes), h->tensor_schema_digest(), std::nullopt}));

  // The same bytes validate but are not executable under an empty pin.
  auto unpinned = run_doc("header-serving", bytes, nullptr, {});
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().code, Code::UNKNOWN_TO_LOCAL_CAPABILITY);

  std::vector<std::string> platform = registry::platform_digests();
  auto served = run_doc("header-serving", bytes, nullptr, platform);
  ASSERT_TRUE(served.has_value()) << served.error().text();
  // The list decides only whether the header may be served; the outcome is the same as for plain
  // validation.
  EXPECT_EQ(*served, *validated);

  // A closure is carried, never read.
  header::Closure closure;
  // The header lists only seed 0, so this spec is one it does not name.
  closure.insert(registry::seeds().at(5).spec);
  EXPECT_EQ(run_doc("header", bytes, &closure, {}), validated);

  std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
  auto bad = run_doc("header", truncated, nullptr, platform);
  ASSERT_FALSE(bad.has_value());
  // The whole error is compared, so run_doc has to hand on the parser's refusal unchanged.
  EXPECT_EQ(bad.error(), header::Header::parse(truncated).error());
}

TEST(Corpus, EncodingKind) {
  for (const registry::Seed& s : registry::seeds()) {
    auto nested = cbor::encode_encoding(s.spec);
    ASSERT_TRUE(nested.has_value());
    auto r = run_doc("encoding", *nested, nullptr, {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->id, s.spec.object_id());
    EXPECT_FALSE(r->tensor_schema || r->manifest);
  }
  auto nested = *cbor::encode_encoding(registry::seeds().at(0).spec);
  // One byte after a complete item: the reader must account for the input to its end, not stop
  // once it has a value.
  nested.push_back(0x00);
  auto r = run_doc("encoding", nested, nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::NONCANONICAL_ENCODING);
}

TEST(Corpus, VectorsKindChecksAgainstPlain) {
  std::string plain = registry::plain_vectors().fixture_bytes();
  auto ok = run_doc("vectors", as_bytes(plain), nullptr, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, (DocOutcome{ids::object_id(plain), std::nullopt, std::nullopt}));

  // One flipped role bit of an identity encoding: every length still agrees.
  vectors::EncodingVectors flipped = registry::plain_vectors();
  // In an identity encoding the stored role bits must equal the logical bits, so one flipped bit
  // is a mismatch. The code returned speaks of length, which is why the detail text is checked as
  // well.
  flipped.cases[1].roles[0].second.bits[0] ^= 0x01;
  auto r = run_doc("vectors", as_bytes(flipped.fixture_bytes()), nullptr, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::BYTE_LENGTH_MISMATCH);
  EXPECT_EQ(r.error().detail, "f32-le-1x2: identity carrier bits differ from the expected logical bits");

  // A fixture of another encoding fails the plain/1 check.
  auto mx = run_doc("vectors", as_bytes(registry::mined("mxfp8").fixture_bytes()), nullptr, {});
  ASSERT_FALSE(mx.has_value());
  EXPECT_EQ(mx.error().code, Code::ROLE_SET_MISMATCH);

  // Without this refusal a fixture with no cases would pass with nothing compared.
  auto empty = run_doc("vectors", as_bytes(R"({"cases":[]})"), nullptr, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().detail, "EncodingVectors.cases is empty");
}

TEST(Corpus, ManifestKind) {
  auto m = manifest::Manifest::from_files(
      {{"config.json", ids::ObjectRef::of(std::string_view("{}"))},
       {"weights/a.bin", ids::ObjectRef::of(std::string_view("abc"))}});
  ASSERT_TRUE(m.has_value());
  std::string bytes = m->canonical_bytes();
  auto r = run_doc("manifest", as_bytes(bytes), nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->id, ids::object_id(bytes));
  // A manifest document also fills the manifest field with its own id, while the tensor schema
  // stays empty.
  EXPECT_EQ(r->manifest, std::optional<std::string>(m->manifest_id()));
  EXPECT_FALSE(r->tensor_schema);

  std::string spaced = bytes;
  // A space after the opening brace leaves the JSON meaning alone but changes the bytes, and the
  // manifest reader refuses it.
  spaced.insert(1, " ");
  auto bad = run_doc("manifest", as_bytes(spaced), nullptr, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), manifest::Manifest::parse(spaced).error());
}

TEST(Corpus, MachineCapabilityKind) {
  std::string good = machine::capability_json(nullptr, "sha256:x", "gpu", "r", {});
  auto r = run_doc("machine_capability", as_bytes(good), nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (DocOutcome{ids::object_id(good), std::nullopt, std::nullopt}));

  std::string extra = good;
  // size() - 1 is the position of the closing brace, so the new member lands last inside the
  // object. The text is still well-formed JSON, and the refusal is about the field's name.
  extra.insert(extra.size() - 1, R"(,"zzz":0)");
  auto bad = run_doc("machine_capability", as_bytes(extra), nullptr, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Code::UNKNOWN_FIELD);
}

}  // namespace
}  // namespace morvelin_core::corpus
