#include "core/header/schema.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/format/canon.hpp"

namespace morvelin_core::header {
namespace {

using dtype::Dtype;

// The direct writer must name exactly the document the value tree writes,
// whatever order, repetition, escaping or extent the items carry.
TEST(TensorSchemaDigest, EqualsTheDigestOfTheDocument) {
  const std::vector<std::uint64_t> none = {}, s1 = {3}, s2 = {1, 2},
                                   huge = {std::uint64_t{1} << 63, 9'007'199'254'740'993ull};
  const std::vector<std::vector<SchemaItem>> cases = {
      {},
      {{"unet", "w", Dtype::F16, s2}},
      // Interleaved components and a repeated key whose members keep input order.
      {{"vae", "z", Dtype::BF16, s1}, {"unet", "b", Dtype::F16, s2}, {"vae", "a", Dtype::BF16, s2},
       {"unet", "b", Dtype::F32, s1}},
      {{"unet", "b", Dtype::F32, s1}, {"unet", "b", Dtype::F16, s2}},
      // Prefixes, names that need escaping, and a rank-0 tensor.
      {{"unet2", "ab", Dtype::F32, none}, {"unet", "a.b", Dtype::I8, s1}, {"unet", "a", Dtype::U8, s1},
       {"text_encoder", "q\"uo\\te", Dtype::F64, s2}, {"unet", "a", Dtype::Bool, none}},
      // Already in document order.
      {{"a", "k1", Dtype::F16, s1}, {"a", "k2", Dtype::F16, s1}, {"b", "k0", Dtype::F16, s1}},
      // Extents past the document's integer range are written as it writes them.
      {{"unet", "big", Dtype::U8, huge}},
  };
  for (const std::vector<SchemaItem>& items : cases) {
    SCOPED_TRACE(canon::write(tensor_schema_value(items)));
    EXPECT_EQ(tensor_schema_digest(items), tensor_schema_digest_of(tensor_schema_value(items)));
  }
  // A document of several hundred KiB, hashed piece by piece as it is
  // written: two components taking turns, keys out of order.
  std::vector<std::string> keys;
  for (int i = 0; i < 12'000; ++i) keys.push_back("blocks." + std::to_string((i * 7919) % 12'000) + ".proj.weight");
  std::vector<SchemaItem> many;
  for (std::size_t i = 0; i < keys.size(); ++i) many.push_back({i % 2 ? "vae" : "unet", keys[i], Dtype::BF16, s2});
  EXPECT_EQ(tensor_schema_digest(many), tensor_schema_digest_of(tensor_schema_value(many)));
  // Members under one key keep their input order.
  const std::vector<SchemaItem> swapped = {{"unet", "b", Dtype::F16, s2}, {"unet", "b", Dtype::F32, s1}};
  EXPECT_NE(tensor_schema_digest(cases[3]), tensor_schema_digest(swapped));
}

}  // namespace
}  // namespace morvelin_core::header
