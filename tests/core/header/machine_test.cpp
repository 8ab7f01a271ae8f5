/*
 * Pins the exact JSON text of machine results and the checks on their key sets. The capability
 * test takes records from the registry, admits or refuses a device for one encoding digest, and
 * compares the whole document. The fit test renders a table of verdicts, then reads each one back
 * through the canonical parser field by field. The last test drives check_surface through its
 * refusals, telling an unknown kind, a wrong JSON type, a noncanonical text and a wrong key set
 * apart by code and message.
 */
#include "core/header/machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding/registry.hpp"

namespace morvelin_core::machine {
namespace {

using err::Code;
using fit::Custody;
using fit::Fit;

// Sorted by name, because the comparison below is between vectors: a key in another place fails
// just as a missing one does.
const std::vector<std::string> kFitKeys = {"code",    "component", "custody", "detail", "device",
                                           "encoding", "ignored",   "key",     "routes"};

// A refusal is recorded as a nonfatal failure and yields an empty list, so the caller's own
// comparison still runs.
std::vector<std::string> keys_of(const std::string& bytes) {
  auto k = document_keys(bytes);
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().text());
  return k ? *k : std::vector<std::string>{};
}

// The registry's order matters here: index 5 must be a digest qualified on cpu alone, and index 6
// must exist.
TEST(Machine, CapabilityResultAdmittedAndRefused) {
  auto digests = registry::platform_digests();
  capability::CapabilityRecords records = registry::capability_records();
  auto admitted = records.admit(digests[5], "cpu");
  ASSERT_TRUE(admitted.has_value());
  std::vector<std::string> devices = records.qualified_devices(digests[5]);
  // The reason passed in is dropped on admission: the expected text has an empty "reason" although
  // a nonempty one is given.
  EXPECT_EQ(capability_json(&*admitted, digests[5], "cpu", "ignored when admitted", devices),
            R"({"admitted":true,"code":"","device":"cpu","encoding":")" + digests[5] +
                R"(","implementation":"qor-conform-reference","note":"reference decoder in the qor conformance harness, qualified bit-for-bit against producer-mined vectors","qualified_devices":["cpu"],"reason":"","vectors":")" +
                admitted->vectors.id() + R"("})");
  // The id is the 7 characters of "sha256:" and 64 hex digits, 71 in all.
  EXPECT_EQ(admitted->vectors.id().size(), 71u);

  // The same digest was admitted on cpu above, so the refusal comes from the pair of digest and
  // device, not from the digest alone.
  auto refused = records.admit(digests[5], "cuda.sm89");
  ASSERT_FALSE(refused.has_value());
  std::string reason = refused.error().text();
  std::string quoted;  // the reason as a JSON string: its quotes escaped
  // emit_str writes the surrounding quotes too, which is why the expected text below puts none
  // around the reason.
  canon::emit_str(reason, quoted);
  // A null record means refused: the keys that describe an implementation stay in the document
  // with empty strings, while qualified_devices still lists where the encoding does run.
  EXPECT_EQ(capability_json(nullptr, digests[5], "cuda.sm89", reason, devices),
            R"({"admitted":false,"code":"CAPABILITY_UNQUALIFIED","device":"cuda.sm89","encoding":")" +
                digests[5] + R"(","implementation":"","note":"","qualified_devices":["cpu"],"reason":)" +
                quoted + R"(,"vectors":""})");

  // Both pass their own surface check.
  EXPECT_TRUE(check_surface("machine_capability",
                            capability_json(nullptr, digests[6], "cpu", reason, {}))
                  .has_value());
}

// A fit result has all nine keys in canonical order for every verdict, and
// each verdict fills exactly its own keys.
TEST(Machine, FitResultKeysForEveryVerdict) {
  const std::string spec = "sha256:" + std::string(64, 'a');
  // The strings are the values expected under the keys of the same name; an empty one says that
  // the verdict leaves its key blank.
  struct Case {
    Fit fit;
    Custody custody;
    std::string component, key, device, encoding;
  };
  // Rows 0 and 4 are compared as whole documents after the loop, so a row inserted before them
  // shifts those indices. The three numbers in Ok are the verbatim, decoded_float and encoded_gemm
  // routes, in that order.
  const std::vector<Case> table = {
      {Fit(Fit::Ok{{"u/a", "u/b"}, "cpu", 3, 0, 2}), Custody::Local, "", "", "cpu", ""},
      {Fit(Fit::Ok{{}, std::nullopt, 1, 0, 0}), Custody::Canonical, "", "", "", ""},
      {Fit(Fit::ComponentMissing{"dec", {"a", "b"}}), Custody::Canonical, "dec", "", "", ""},
      {Fit(Fit::TensorMissing{"u", "k"}), Custody::Canonical, "u", "k", "", ""},
      {Fit(Fit::ShapeMismatch{"u", "k", {1}, {2}}), Custody::Canonical, "u", "k", "", ""},
      {Fit(Fit::DtypeMismatch{"u", "k", dtype::Dtype::F16, dtype::Dtype::F32}), Custody::Local,
       "u", "k", "", ""},
      {Fit(Fit::ExtraTensor{"u", "k"}), Custody::Canonical, "u", "k", "", ""},
      {Fit(Fit::EncodingUnsupported{"u", "k", spec}), Custody::Canonical, "u", "k", "", spec},
      {Fit(Fit::EncodingUnqualified{spec, "gpu", {"cpu"}}), Custody::Canonical, "", "", "gpu",
       spec},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.fit.code()));
    std::string bytes = fit_json(c.fit, c.custody);
    EXPECT_EQ(keys_of(bytes), kFitKeys);
    // Reading back with the strict parser shows that the bytes are canonical, not merely valid
    // JSON.
    auto v = canon::parse_canonical(bytes, 1 << 20);
    ASSERT_TRUE(v.has_value());
    auto f = canon::Fields::open("fit", *v);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f->req_str("code"), c.fit.code());
    EXPECT_EQ(*f->req_str("component"), c.component);
    EXPECT_EQ(*f->req_str("key"), c.key);
    EXPECT_EQ(*f->req_str("device"), c.device);
    EXPECT_EQ(*f->req_str("encoding"), c.encoding);
    EXPECT_EQ(*f->req_str("custody"), c.custody.word());
    EXPECT_EQ(*f->req_str("detail"), c.fit.text());
  }

  // The j delimiter is needed because the detail ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(fit_json(table[0].fit, Custody::Local),
            R"j({"code":"ok","component":"","custody":"local","detail":"fits (routes: verbatim x3, decoded_float x0, encoded_gemm x2; encoded leaves qualified on cpu; 2 stored key(s) ignored on local custody)","device":"cpu","encoding":"","ignored":["u/a","u/b"],"key":"","routes":{"decoded_float":0,"encoded_gemm":2,"verbatim":3}})j");
  EXPECT_EQ(fit_json(table[4].fit, Custody::Canonical),
            R"j({"code":"shape_mismatch","component":"u","custody":"canonical","detail":"u.k: code [1], checkpoint [2]","device":"","encoding":"","ignored":[],"key":"k","routes":{"decoded_float":0,"encoded_gemm":0,"verbatim":0}})j");
}

TEST(Machine, DocumentKeysAndSurfaceRefusals) {
  // Only the outer keys are listed; the nested "c" is not.
  EXPECT_EQ(keys_of(R"({"a":1,"b":{"c":2}})"), (std::vector<std::string>{"a", "b"}));
  // An empty list alone could also mean a refusal, but keys_of would then have recorded a failure
  // of its own.
  EXPECT_TRUE(keys_of("{}").empty());

  // The list as the messages print it, with a space after each comma, unlike the canonical JSON.
  const std::string expected =
      R"(["admitted", "code", "device", "encoding", "implementation", "note", "qualified_devices", "reason", "vectors"])";
  std::string full = capability_json(nullptr, "e", "d", "r", {});
  std::string extra = full;
  // The key goes in just before the closing brace. Since "zzz" sorts after "vectors", the document
  // stays canonical and is refused for its key set alone.
  extra.insert(extra.size() - 1, R"(,"zzz":1)");
  std::string missing = R"({"admitted":false,"code":"","device":"d"})";
  // An empty message means that only the code is compared.
  struct Case {
    std::string kind;
    std::string bytes;
    Code code;
    std::string message;
  };
  // The last row pairs a complete document with a capital letter in the kind, so only the spelling
  // of the kind can cause that refusal.
  const std::vector<Case> table = {
      {"machine_capability", "[1]", Code::UNKNOWN_FORMAT,
       "a machine result is a JSON object, got array"},
      {"machine_capability", "true", Code::UNKNOWN_FORMAT,
       "a machine result is a JSON object, got bool"},
      {"machine_capability", "\"x\"", Code::UNKNOWN_FORMAT,
       "a machine result is a JSON object, got string"},
      {"machine_capability", "7", Code::UNKNOWN_FORMAT, "a machine result is a JSON object, got int"},
      {"machine_capability", R"({"b":1, "a":2})", Code::NONCANONICAL_ENCODING, ""},
      {"machine_capability", extra, Code::UNKNOWN_FIELD,
       "machine_capability keys " +
           std::string(R"(["admitted", "code", "device", "encoding", "implementation", "note", "qualified_devices", "reason", "vectors", "zzz"])") +
           " differ from " + expected},
      {"machine_capability", missing, Code::UNKNOWN_FIELD,
       R"(machine_capability keys ["admitted", "code", "device"] differ from )" + expected},
      // An unknown kind is refused before the bytes are read.
      {"machine_fit", "not json", Code::UNKNOWN_FORMAT,
       R"("machine_fit" is not a machine result: [("machine_capability", )" + expected + ")]"},
      {"Machine_capability", full, Code::UNKNOWN_FORMAT, ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.kind + " " + c.bytes);
    auto r = check_surface(c.kind, c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail, c.message);
    }
  }
  // Values are not checked: any types under the right keys pass.
  EXPECT_TRUE(check_surface("machine_capability",
                            R"({"admitted":1,"code":[],"device":{},"encoding":true,"implementation":1,"note":1,"qualified_devices":"x","reason":1,"vectors":1})")
                  .has_value());
}

}  // namespace
}  // namespace morvelin_core::machine
