/*
 * Pins down what a receipt records and how it is written out. Four strings go in; build and device
 * are filled in by the receipt itself. One receipt becomes a value that `canon::write` turns into
 * text, while a list gathers receipts, counts them by label and prints one line for each.
 */
#include "core/read/receipt.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/format/canon.hpp"

namespace morvelin_core::receipt {
namespace {

// The build string is compared as a literal here and again inside the canonical text below, so a
// change of build has to reach both tests.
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
  // Escaping is applied to the values: the three characters d\e come out with the backslash
  // doubled, and each quote in the op gains a backslash.
  EXPECT_EQ(canon::write(r.to_value()),
            "{\"build\":\"0.3.84\",\"degraded\":\"deg\",\"detail\":\"d\\\\e\",\"device\":\"host\","
            "\"manifest\":\"m\",\"op\":\"op \\\"x\\\"\"}");
  Receipt z("a", "b", "c", "z");
  std::string bytes = canon::write(z.to_value());
  EXPECT_TRUE(bytes.starts_with("{\"build\":"));
  EXPECT_TRUE(bytes.ends_with(",\"op\":\"a\"}"));
}

TEST(Receipts, CountsByExactLabelAndPrintsInEmitOrder) {
  Receipts none;
  EXPECT_EQ(none.count("record-invalidated-rehash"), 0u);
  EXPECT_EQ(none.lines(), "");

  const std::vector<Receipt> acquired = {
      Receipt("acquire", "record-invalidated-rehash", "m", "sha256:aa: rehashed on acquire"),
      Receipt("acquire", "record-invalidated-rehash", "m", "sha256:bb: rehashed on acquire")};
  Receipts list(acquired);
  // An emitted receipt lands after those the list was constructed with. Its manifest does not
  // appear in the printed line.
  list.emit(Receipt("read_fill", "buffered-instead-of-direct", "sha256:m", "served buffered"));
  EXPECT_EQ(list.count("record-invalidated-rehash"), 2u);
  EXPECT_EQ(list.count("buffered-instead-of-direct"), 1u);
  // This label is a prefix of one held twice, so a prefix match would give 2 here.
  EXPECT_EQ(list.count("record-invalidated"), 0u);
  EXPECT_EQ(list.items().size(), 3u);
  EXPECT_EQ(list.lines(),
            "  RECEIPT record-invalidated-rehash op=acquire host \u2014 sha256:aa: rehashed on acquire\n"
            "  RECEIPT record-invalidated-rehash op=acquire host \u2014 sha256:bb: rehashed on acquire\n"
            "  RECEIPT buffered-instead-of-direct op=read_fill host \u2014 served buffered\n");
}

}  // namespace
}  // namespace morvelin_core::receipt
