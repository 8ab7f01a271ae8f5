/*
 * Checks how a digest and a length given from Python become an object id, either as separate
 * values or as a two-item row, and which texts are refused.
 */
#include "py/source/ingest.hpp"

#include <string>

#include "tests/py/embed.hpp"

namespace quill::ingest {
namespace {

using quilltest::eval;
using quilltest::raised;
using ObjectIds = quilltest::Py;

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The prefix is optional and is dropped from the stored digest, so both spellings give equal ids.
TEST_F(ObjectIds, BareAndPrefixedDigitsNameOneObject) {
  const auto bare = object(kHex, 7);
  EXPECT_EQ(bare.sha256, kHex);
  EXPECT_EQ(bare.length, 7u);
  const auto prefixed = object("sha256:" + kHex, 7);
  EXPECT_EQ(prefixed.sha256, bare.sha256);
  EXPECT_EQ(prefixed.length, bare.length);
  // 2**64 - 1 has all 64 bits set, so it equals the complement of zero and is the largest length
  // that fits.
  const std::string row = "('sha256:" + kHex + "', 2**64 - 1)";
  EXPECT_EQ(object_row(eval(row.c_str()).cast<pybind11::tuple>(), "objects").length,
            ~std::uint64_t{0});
}

TEST_F(ObjectIds, RefusedTexts) {
  std::string upper = kHex;
  upper[10] = 'A';
  // At most one prefix is removed here, and only in lower case. The store's obj_ref differs in
  // taking any number of them.
  for (const std::string& bad : {std::string("sha256:"), "sha256:" + upper, upper, "sha256:sha256:" + kHex,
                                 kHex.substr(1), "SHA256:" + kHex, std::string()}) {
    auto r = raised([&] { object(bad, 1); });
    EXPECT_EQ(r.type, "MalformedDigest") << bad;
    EXPECT_NE(r.text.find("ObjectRef"), std::string::npos) << r.text;
  }
  // A digest of the wrong type and a negative length fail in conversion, before the digest rules
  // apply.
  EXPECT_EQ(raised([] { object_row(eval("(3, 1)").cast<pybind11::tuple>(), "objects"); }).type, "TypeError");
  const std::string negative = "('" + kHex + "', -1)";
  EXPECT_EQ(raised([&] { object_row(eval(negative.c_str()).cast<pybind11::tuple>(), "objects"); }).type,
            "OverflowError");
}

}  // namespace
}  // namespace quill::ingest
