#include "core/receipt.hpp"

#include <gtest/gtest.h>

#include "core/canon.hpp"

namespace morvelin_core::receipt {
namespace {

TEST(Receipt, RecordsThisBuildOnTheHost) {
  const std::string digest(64, 'c');
  Receipt r("acquire", "record-invalidated-rehash", digest, "sha256:" + std::string(64, 'd') + ": rehashed on acquire");
  EXPECT_EQ(r.op, "acquire");
  EXPECT_EQ(r.degraded, "record-invalidated-rehash");
  EXPECT_EQ(r.manifest, digest);
  EXPECT_EQ(r.build, "0.3.84");
  EXPECT_EQ(r.device, "host");
}

// Members come out in key order, whatever order the fields were given in,
// and texts are written in canonical form.
TEST(Receipt, CanonicalValueIsSortedFromBuildToOp) {
  Receipt r("op \"x\"", "deg", "m", "d\\e");
  EXPECT_EQ(canon::write(r.to_value()),
            "{\"build\":\"0.3.84\",\"degraded\":\"deg\",\"detail\":\"d\\\\e\",\"device\":\"host\","
            "\"manifest\":\"m\",\"op\":\"op \\\"x\\\"\"}");
  Receipt z("a", "b", "c", "z");
  std::string bytes = canon::write(z.to_value());
  EXPECT_TRUE(bytes.starts_with("{\"build\":"));
  EXPECT_TRUE(bytes.ends_with(",\"op\":\"a\"}"));
}

}  // namespace
}  // namespace morvelin_core::receipt
