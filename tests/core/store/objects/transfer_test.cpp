// Transfers of objects and manifests between two stores.
#include <gtest/gtest.h>

#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::payload;
using mvtest::ref_of;

// A store on ext4 and one on tmpfs, so that a transfer crosses filesystems.
struct Pair {
  mvtest::FreshStore src_dir{"/tmp"}, dst_dir{"/dev/shm"};
  // The references name the optionals inside the two members above, so a test can write p.src->
  // and p.dst-> without going through the fixtures.
  std::optional<Store>& src = src_dir.store;
  std::optional<Store>& dst = dst_dir.store;
};

TEST(Transfer, CopiesVerifiedAndAnswersAtOnceWhenPresent) {
  Pair p;
  // The length is 5,242,883 bytes, five whole mebibytes and a tail of 3, so the copy has to carry
  // a short last piece as well as full ones.
  const std::string bytes = payload((5u << 20) + 3, 1);
  const auto ref = ref_of(bytes);
  BytesReader r(bytes);
  ASSERT_TRUE(p.src->put_stream(r, ref, Fault{}));

  auto rec = std::make_shared<mvtest::Recorder>();
  // The recorder hangs on this handle of the destination, and the transfer is given the handle, so
  // the counts below describe what reached the destination.
  Store dst = p.dst->observed(rec);
  auto put = p.src->transfer_object(dst, ref);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(*put, (Put{ref.sha256, ref.length, true}));
  EXPECT_EQ(mvtest::read_all(dst.object_path(ref.sha256)), bytes);
  EXPECT_TRUE(dst.record_valid(ref.sha256));
  EXPECT_EQ(rec->moved_total, bytes.size());
  // Read before the second transfer, so this one admission and the bytes moved belong to the first
  // copy alone.
  EXPECT_EQ(rec->admitted_calls, 1u);

  // Present with a valid record: the source is not even opened.
  fs::remove(p.src->object_path(ref.sha256));
  put = p.src->transfer_object(dst, ref);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_FALSE(put->admitted);
  // The length is checked even for an object already present: 5,242,884 is asked for and 5,242,883
  // are stored. The source copy is gone by now, so the refusal has to come from the destination,
  // as its text says.
  auto wrong = p.src->transfer_object(dst, {ref.sha256, ref.length + 1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(wrong.error().detail, fmt::format("sha256:{} is {} bytes in the destination store, expected {}",
                                              ref.sha256, ref.length, ref.length + 1));
}

TEST(Transfer, SourceRefusalsLeaveTheDestinationUntouched) {
  Pair p;
  const std::string bytes = payload(4000, 2);
  const auto ref = ref_of(bytes);
  BytesReader r(bytes);
  ASSERT_TRUE(p.src->put_stream(r, ref, Fault{}));

  // The id is right and only the length is off by one, so the source must compare lengths and not
  // merely find the object.
  auto put = p.src->transfer_object(*p.dst, {ref.sha256, 3999});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(put.error().detail,
            fmt::format("sha256:{} is 4000 bytes in the source store, expected 3999", ref.sha256));

  put = p.src->transfer_object(*p.dst, ref_of("never stored"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::OBJECT_ABSENT);

  // A corrupt source copy is removed there and refused.
  const fs::path blob = p.src->object_path(ref.sha256);
  fs::remove(blob);
  // The replacement is also 4000 bytes long, so a length check passes and only hashing the content
  // can expose it.
  std::ofstream(blob, std::ios::binary) << std::string(4000, 'z');
  put = p.src->transfer_object(*p.dst, ref);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::OBJECT_CORRUPT);
  EXPECT_FALSE(p.src->contains(ref.sha256));

  // Checked once after all three refusals: no temporary file, no object and no verification row
  // may be left by any of them.
  EXPECT_EQ(mvtest::tmp_files(p.dst->root()), std::vector<std::string>{});
  EXPECT_FALSE(p.dst->contains(ref.sha256));
  EXPECT_TRUE(mvtest::verification_rows(p.dst->root()).empty());
}

TEST(Transfer, ManifestsAreReadCheckedAndPut) {
  Pair p;
  // Neither "a" nor "b" is put in a store here, so moving a manifest does not depend on the
  // objects it lists being present.
  auto m = manifest::Manifest::from_files({{"a.bin", ref_of("a")}, {"b.bin", ref_of("b")}});
  ASSERT_TRUE(m);
  const ids::ObjectRef ref = m->object_ref();
  ASSERT_TRUE(p.src->put_manifest(*m));
  auto put = p.src->transfer_manifest(*p.dst, ref);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(*put, (Put{ref.sha256, ref.length, true}));
  EXPECT_EQ(p.dst->read_manifest(ref).value(), *m);
  // A repeat still succeeds and reports through `admitted` that nothing new was stored.
  put = p.src->transfer_manifest(*p.dst, ref);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->admitted);
  auto absent = p.src->transfer_manifest(*p.dst, ref_of("{}"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().code, Code::OBJECT_ABSENT);
}

}  // namespace
}  // namespace morvelin_core::store
