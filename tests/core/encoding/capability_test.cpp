/*
 * Checks how an encoding digest and a device are admitted, or refused, against a list of
 * qualification records. The list is the registry's compiled-in one, one read from an observed
 * JSON document, or both merged by with_observed; admit then takes the first record whose two
 * strings match exactly. Most tests build JSON text for parse_observed, while the count test
 * passes a value tree to observed_from_value. Digests are picked from the registry by position, so
 * the expectations depend on the order of its lists.
 */
#include "core/encoding/capability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding/registry.hpp"

namespace morvelin_core::capability {
namespace {

using err::Code;

// The note is compared in full, so this text and the registry's must change together.
constexpr std::string_view kNote =
    "reference decoder in the qor conformance harness, qualified bit-for-bit against "
    "producer-mined vectors";

// The keys are written in sorted order and without spaces because the reader refuses a document
// that is not canonical. Arguments are inserted unescaped, so they must not contain quotes or
// backslashes.
std::string record_json(std::string_view device, std::string_view encoding,
                        std::string_view implementation = "vendor-kernel",
                        std::string_view note = "") {
  return fmt::format(R"({{"device":"{}","encoding":"{}","implementation":"{}","note":"{}"}})",
                     device, encoding, implementation, note);
}

// Each record must already be rendered JSON. An empty vector gives {"records":[]}, which is a
// valid document.
std::string doc(const std::vector<std::string>& records) {
  return fmt::format(R"({{"records":[{}]}})", fmt::join(records, ","));
}

// The devices argument is the list as it is printed, brackets and quotes included, such as ["cpu"]
// or []. The encoding comes before the device here, and swapping them would still compile.
std::string unqualified(std::string_view encoding, std::string_view device,
                        std::string_view devices) {
  return fmt::format(
      "no qualified record for ({}, {}). Qualified devices for this encoding: {}. An "
      "unrecognised device is the ABSENCE of evidence, never permission -- remedy: qualify an "
      "implementation against this spec's vectors on this device.",
      encoding, device, devices);
}

// The indexes are positions in registry::platform_digests(), so a digest inserted earlier in that
// list shifts them. The tests need plain and mxfp8 to have vectors, and svdq and nvfp4_input to
// have none.
struct Ids {
  std::vector<std::string> digests = registry::platform_digests();
  std::string plain() const { return digests[0]; }
  std::string mxfp8() const { return digests[5]; }
  std::string svdq() const { return digests[6]; }
  std::string nvfp4_input() const { return digests[8]; }
};

TEST(Capability, CompiledInRecordsQualifyCpuForEveryVectoredSeed) {
  CapabilityRecords records = registry::capability_records();
  auto refs = registry::vector_refs();
  // The loop below indexes the records by position in refs, so a wrong count has to stop the test
  // here.
  ASSERT_EQ(records.records.size(), 7u);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const CapabilityRecord& r = records.records[i];
    // Record i belongs to entry i of vector_refs, whose first member is the encoding digest and
    // whose second is its vector reference.
    EXPECT_EQ(r.encoding, refs[i].first);
    EXPECT_EQ(r.device, "cpu");
    EXPECT_EQ(r.implementation, "qor-conform-reference");
    EXPECT_EQ(r.vectors, refs[i].second);
    EXPECT_EQ(r.note, kNote);
  }
}

// Admission against the compiled-in records and a widened list: who is
// admitted, who is refused, and which devices the refusal lists.
TEST(Capability, AdmissionTable) {
  Ids ids;
  auto observed = CapabilityRecords::parse_observed(doc({
      record_json("cuda.sm89", ids.mxfp8(), "first"),
      record_json("cpu", ids.mxfp8(), "shadowed"),
      record_json("cuda.sm89", ids.mxfp8(), "second"),
      record_json("rocm.gfx942", ids.mxfp8(), "amd"),
  }));
  ASSERT_TRUE(observed.has_value()) << observed.error().text();
  ASSERT_EQ(observed->records.size(), 4u);  // the document's repeats are kept
  CapabilityRecords widened =
      CapabilityRecords::with_observed(registry::capability_records(), *observed);
  // Of the four observed records, the cpu one repeats a compiled-in pair and the later cuda.sm89
  // one repeats an earlier pair. Two are left to add, so 7 + 2 = 9.
  ASSERT_EQ(widened.records.size(), 9u);  // compiled-in first, then two new pairs

  // An empty implementation marks a row that must be refused; devices is read only for those rows.
  struct Case {
    bool widen;
    std::string encoding;
    std::string device;
    std::string implementation;  // empty: refused
    std::string devices;         // the refusal's list
  };
  // Matching is on the pair: the observed mxfp8 record for cuda.sm89 does not admit plain on that
  // device. A refusal lists the devices qualified for the requested encoding, in record order with
  // the compiled-in cpu first.
  const std::vector<Case> table = {
      {false, ids.plain(), "cpu", "qor-conform-reference", ""},
      {false, ids.mxfp8(), "cpu", "qor-conform-reference", ""},
      {false, ids.plain(), "cuda.sm89", "", R"(["cpu"])"},
      {false, ids.mxfp8(), "CPU", "", R"(["cpu"])"},      // exact bytes only
      {false, ids.mxfp8(), "cpu ", "", R"(["cpu"])"},
      {false, ids.svdq(), "cpu", "", "[]"},               // vectorless: never
      {false, ids.nvfp4_input(), "cpu", "", "[]"},
      {false, "sha256:" + std::string(64, '0'), "cpu", "", "[]"},
      {true, ids.mxfp8(), "cpu", "qor-conform-reference", ""},  // compiled-in wins
      {true, ids.mxfp8(), "cuda.sm89", "first", ""},            // first observed wins
      {true, ids.mxfp8(), "rocm.gfx942", "amd", ""},
      {true, ids.mxfp8(), "cuda.sm90", "", R"(["cpu", "cuda.sm89", "rocm.gfx942"])"},
      {true, ids.plain(), "cuda.sm89", "", R"(["cpu"])"},
  };
  CapabilityRecords plain = registry::capability_records();
  for (const Case& c : table) {
    SCOPED_TRACE(c.encoding + " on " + c.device);
    auto r = (c.widen ? widened : plain).admit(c.encoding, c.device);
    if (c.implementation.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, Code::CAPABILITY_UNQUALIFIED);
      // Comparing the whole text also checks the device list, which the error code alone would not
      // show.
      EXPECT_EQ(r.error().detail, unqualified(c.encoding, c.device, c.devices));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->implementation, c.implementation);
      EXPECT_EQ(r->device, c.device);
      EXPECT_EQ(r->encoding, c.encoding);
    }
  }
}

TEST(Capability, ObservedRecordTakesItsVectorsFromTheRegistry) {
  Ids ids;
  auto observed = CapabilityRecords::parse_observed(
      doc({record_json("cuda.sm89", ids.mxfp8(), "k", "qualified on card 3")}));
  ASSERT_TRUE(observed.has_value());
  const CapabilityRecord& r = observed->records.at(0);
  // The document has no field for vectors; the reader finds them by the encoding digest. Index 5
  // must therefore mean mxfp8 in vector_refs as it does in platform_digests.
  EXPECT_EQ(r.vectors, registry::vector_refs()[5].second);
  EXPECT_EQ(r.note, "qualified on card 3");
  EXPECT_EQ(r.implementation, "k");

  // An empty array is accepted and gives no records, whereas a document without the key is refused
  // in the next test.
  auto empty = CapabilityRecords::parse_observed(R"({"records":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->records.empty());
  // Widening consumes the lists and leaves the first one's order intact.
  CapabilityRecords same = CapabilityRecords::with_observed(registry::capability_records(), *empty);
  EXPECT_EQ(same, registry::capability_records());
}

TEST(Capability, ObservedDocumentRefusals) {
  Ids ids;
  // Dropping 7 characters removes the "sha256:" prefix and leaves the bare hex digits.
  const std::string bare = ids.mxfp8().substr(7);
  std::string upper = ids.mxfp8();
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  // The loop also changed the "a" in the prefix, giving "shA256:". Restoring it leaves the
  // uppercase hex digits as the only reason for refusal.
  upper.replace(0, 7, "sha256:");
  // An empty message means that only the code is compared.
  struct Case {
    std::string bytes;
    Code code;
    std::string message;
  };
  // Where an entry breaks two rules, the expected code shows which check runs first. A well-formed
  // digest unknown to the platform gets the same code as svdq, which is known but has no vectors.
  // The last entry differs from the accepted empty document by a single space.
  const std::vector<Case> table = {
      {"[]", Code::WRONG_TYPE, "ObservedCapabilityRecords: expected object, got array"},
      {"{}", Code::MISSING_FIELD, "ObservedCapabilityRecords: missing \"records\""},
      {R"({"records":{}})", Code::WRONG_TYPE,
       "ObservedCapabilityRecords.records: expected array, got object"},
      // The unknown key is reported before the entries are looked at.
      {R"({"extra":1,"records":[1]})", Code::UNKNOWN_FIELD,
       "ObservedCapabilityRecords: unknown field \"extra\""},
      {R"({"records":[1]})", Code::WRONG_TYPE,
       "ObservedCapabilityRecord: expected object, got int"},
      {R"({"records":[{"device":"x"}]})", Code::MISSING_FIELD,
       "ObservedCapabilityRecord: missing \"encoding\""},
      {doc({R"({"device":"x","encoding":7,"implementation":"i","note":""})"}), Code::WRONG_TYPE,
       "ObservedCapabilityRecord.encoding: expected string, got int"},
      {doc({record_json("gpu", bare)}), Code::MALFORMED_DIGEST,
       "ObservedCapabilityRecord.encoding: \"" + bare + "\" lacks the lowercase `sha256:` prefix"},
      {doc({record_json("gpu", upper)}), Code::MALFORMED_DIGEST, ""},
      {doc({R"({"device":"g","encoding":")" + ids.mxfp8() +
            R"(","extra":true,"implementation":"i","note":""})"}),
       Code::UNKNOWN_FIELD, "ObservedCapabilityRecord: unknown field \"extra\""},
      // An empty device is refused before the encoding is looked up.
      {doc({record_json("", "sha256:" + std::string(64, 'a'))}), Code::MISSING_FIELD,
       "a capability record names a device and the implementation it qualified"},
      {doc({record_json("gpu", ids.mxfp8(), "")}), Code::MISSING_FIELD,
       "a capability record names a device and the implementation it qualified"},
      {doc({record_json("gpu", ids.svdq())}), Code::VECTORS_REQUIRED,
       "observed record for " + ids.svdq() +
           " on gpu: no VECTORED spec by that digest is in the platform namespace, so there are "
           "no bytes an implementation could have been qualified against"},
      {doc({record_json("gpu", "sha256:" + std::string(64, 'a'))}), Code::VECTORS_REQUIRED, ""},
      // One good record does not save a bad one after it.
      {doc({record_json("gpu", ids.mxfp8()), record_json("gpu", ids.svdq())}),
       Code::VECTORS_REQUIRED, ""},
      {R"({"records": []})", Code::NONCANONICAL_ENCODING, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.bytes);
    auto r = CapabilityRecords::parse_observed(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail, c.message);
    }
  }
}

TEST(Capability, CountCapIsChecked) {
  Ids ids;
  // Building the value tree directly tests the count without first writing and parsing a very
  // large JSON text. With extra set, the object gains an undeclared key beside the records.
  auto build = [&](std::size_t n, bool extra = false) {
    canon::Value::Arr items;
    canon::Value one = canon::Value::obj({{"device", canon::Value::str("gpu")},
                                          {"encoding", canon::Value::str(ids.mxfp8())},
                                          {"implementation", canon::Value::str("i")},
                                          {"note", canon::Value::str("")}});
    // All n items are copies of one valid record, so nothing but their number can cause a refusal.
    items.assign(n, one);
    if (extra)
      return canon::Value::obj(
          {{"extra", canon::Value::integer(1)}, {"records", canon::Value::arr(std::move(items))}});
    return canon::Value::obj({{"records", canon::Value::arr(std::move(items))}});
  };
  // The unknown key is found before the count is looked at.
  EXPECT_EQ(CapabilityRecords::observed_from_value(build(65'537, true)).error().code,
            Code::UNKNOWN_FIELD);
  auto over = CapabilityRecords::observed_from_value(build(65'537));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, Code::COUNT_CAP);
  EXPECT_EQ(over.error().detail, "65537 observed capability records exceeds the cap");
  // The cap is inclusive: 65536 records pass and one more is refused.
  auto at = CapabilityRecords::observed_from_value(build(65'536));
  ASSERT_TRUE(at.has_value()) << at.error().text();
  EXPECT_EQ(at->records.size(), 65'536u);
  // Repeats kept by the reader collapse to one when widening.
  CapabilityRecords widened = CapabilityRecords::with_observed({}, std::move(*at));
  // The first list is empty, so the repeats are dropped by comparing observed records with each
  // other and not just with compiled-in ones.
  EXPECT_EQ(widened.records.size(), 1u);
}

TEST(Capability, QualifiedDevicesKeepRecordOrderAndRepeats) {
  Ids ids;
  CapabilityRecords r;
  auto ref = registry::vector_refs()[5].second;
  // The list is filled by hand because with_observed would drop the second mxfp8 record for "b".
  // The plain record in between must be left out of the mxfp8 devices, giving b, a, b, neither
  // sorted nor made unique.
  r.records = {{ids.mxfp8(), "b", "i", ref, ""},
               {ids.plain(), "z", "i", ref, ""},
               {ids.mxfp8(), "a", "i", ref, ""},
               {ids.mxfp8(), "b", "j", ref, ""}};
  EXPECT_EQ(r.qualified_devices(ids.mxfp8()), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE(r.qualified_devices(ids.svdq()).empty());
  EXPECT_EQ(r.admit(ids.mxfp8(), "b")->implementation, "i");  // the first in list order
}

}  // namespace
}  // namespace morvelin_core::capability
