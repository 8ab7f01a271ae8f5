// The docs bindings on what Python alone cannot build: headers whose
// encodings are the compiled-in seeds (their encoding ids cover fixture bytes
// that only the build has), and canonical values handed straight to marshal.
#include "py/documents/docs.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/encoding/registry.hpp"
#include "tests/py/embed.hpp"
#include "tests/support/header_fixtures.hpp"

namespace quill::docs {
namespace {

namespace canon = morvelin_core::canon;
namespace hdr = morvelin_core::header;
namespace registry = morvelin_core::registry;
using morvelin_core::dtype::Dtype;
using quilltest::eval;
using quilltest::raised;
using Docs = quilltest::Py;

const morvelin_core::spec::EncodingSpec& seed(std::size_t i) {
  static const std::vector<registry::Seed> seeds = registry::seeds();
  return seeds.at(i).spec;
}
const morvelin_core::spec::EncodingSpec& plain() { return seed(0); }
// fp8-rowwise/1 with a per-row f32 scale of shape [rows].
const morvelin_core::spec::EncodingSpec& fp8() { return seed(1); }

// Component "m": "a", f32 [2] stored as plain/1 (verbatim); "b", bf16
// [2, 4] stored as fp8-rowwise/1 (an encoded leaf).
py::bytes seeded_header() {
  hdr::Header h;
  h.encodings = {plain(), fp8()};
  std::sort(h.encodings.begin(), h.encodings.end(),
            [](const auto& x, const auto& y) { return x.object_id() < y.object_id(); });
  hdr::Component m;
  m.name = "m";
  hdr::KeyedTensor a;
  a.key = "a";
  a.tensor = {Dtype::F32, {2}, plain().object_id(), {{"value", mvtest::inline_part(Dtype::F32, {2}, mvtest::Bytes(8))}}};
  hdr::KeyedTensor b;
  b.key = "b";
  b.tensor = {Dtype::BF16,
              {2, 4},
              fp8().object_id(),
              {{"data", mvtest::inline_part(Dtype::F8E4M3FN, {2, 4}, mvtest::Bytes(8))},
               {"scale", mvtest::inline_part(Dtype::F32, {2}, mvtest::Bytes(8))}}};
  m.tensors = {a, b};
  h.components.push_back(m);
  auto bytes = h.canonical_bytes();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
  return py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::string str(py::handle v) { return py::str(v).cast<std::string>(); }

py::dict run_fit(bool encoded_leaves, py::object device, py::object observations = py::none()) {
  return py_fit(eval("[('m', 'a', [2], 'f32'), ('m', 'b', (2, 4), 'bf16')]"), seeded_header(),
                py::str("canonical"), py::bool_(encoded_leaves), device, observations);
}

TEST_F(Docs, FitRoutesPlainVerbatimAndSeededLeavesByQualification) {
  py::dict ok = run_fit(true, py::str("cpu"));
  EXPECT_EQ(str(ok["code"]), "ok");
  EXPECT_TRUE(py::object(ok["ok"]).ptr() == Py_True);
  EXPECT_EQ(str(ok["device"]), "cpu");
  EXPECT_EQ(str(ok["detail"]), "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x1; encoded leaves "
                               "qualified on cpu)");
  EXPECT_EQ(str(ok["routes"]), "{'decoded_float': 0, 'encoded_gemm': 1, 'verbatim': 1}");

  // Without a device nothing is qualified and no device is named.
  py::dict unasked = run_fit(true, py::none());
  EXPECT_EQ(str(unasked["detail"]), "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x1)");
  EXPECT_EQ(str(unasked["device"]), "");

  py::dict unqualified = run_fit(true, py::str("h100"));
  EXPECT_EQ(str(unqualified["code"]), "encoding_unqualified");
  EXPECT_EQ(str(unqualified["encoding"]), fp8().object_id());
  EXPECT_EQ(str(unqualified["detail"]), "fp8-rowwise/1 has no qualification observation on h100 (qualified on: cpu)");
  EXPECT_TRUE(py::object(unqualified["ok"]).ptr() == Py_False);

  // A card's observation qualifies the pair.
  const std::string doc = R"({"records":[{"device":"h100","encoding":")" + fp8().object_id() +
                          R"(","implementation":"k","note":""}]})";
  py::dict observed = run_fit(true, py::str("h100"), py::bytes(doc));
  EXPECT_EQ(str(observed["detail"]),
            "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x1; encoded leaves qualified on h100)");

  py::dict refused = run_fit(false, py::none());
  EXPECT_EQ(str(refused["code"]), "encoding_unsupported");
  EXPECT_EQ(str(refused["key"]), "b");
  EXPECT_EQ(str(refused["detail"]), "m.b is stored fp8-rowwise/1; this package refuses encoded leaves");
}

TEST_F(Docs, SeededHeaderIsServedUnderTheBuildsPin) {
  py::dict r = py_run_doc(py::str("header-serving"), seeded_header(), py::none(), py::none());
  EXPECT_EQ(str(r["id"]), str(py_object_id(seeded_header())));
  EXPECT_TRUE(str(r["tensor_schema"]).starts_with("sha256:"));
  EXPECT_TRUE(r["manifest"].is_none());
  // The pin given replaces the build's: without fp8-rowwise/1 it is refused.
  py::list only_plain;
  only_plain.append(py::str(plain().object_id()));
  auto refused = raised([&] { py_run_doc(py::str("header-serving"), seeded_header(), py::none(), only_plain); });
  EXPECT_EQ(refused.type, "UnknownToLocalCapability");
  EXPECT_NE(refused.text.find(fp8().object_id()), std::string::npos) << refused.text;
}

TEST_F(Docs, MarshalKeepsKindsAndStoredOrder) {
  using canon::Value;
  // A value made in code may hold its members in any order (only parsing and
  // the object constructors sort); marshal keeps the order it finds.
  auto parsed = canon::parse_with_depth("{}", 8, 8);
  ASSERT_TRUE(parsed.has_value());
  Value value = std::move(*parsed);
  value.if_obj()->push_back({"z", Value::integer(-9007199254740991)});
  value.if_obj()->push_back({"a", Value::arr({Value::boolean(true), Value::boolean(false), Value::str("x\"\\y")})});
  value.if_obj()->push_back({"m", Value::obj({{"k", Value::arr({})}, {"e", Value::obj(std::vector<canon::Pair>{})}})});
  py::object out = marshal(value);
  ASSERT_TRUE(PyDict_Check(out.ptr()));
  EXPECT_EQ(str(out), "{'z': -9007199254740991, 'a': [True, False, 'x\"\\\\y'], 'm': {'e': {}, 'k': []}}");
  py::list flags = out["a"];
  EXPECT_TRUE(py::object(flags[0]).ptr() == Py_True);
  EXPECT_TRUE(py::object(flags[1]).ptr() == Py_False);
  EXPECT_TRUE(marshal(Value::integer(INT64_MIN)).equal(eval("-2**63")));
  EXPECT_TRUE(marshal(Value::str("")).equal(py::str("")));
}

}  // namespace
}  // namespace quill::docs
