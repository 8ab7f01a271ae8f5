// Checkpoint walks, reads and writes against real stores on ext4 and tmpfs.
#include "core/checkpoint/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/base/values/stats.hpp"
#include "core/catalog/catalog.hpp"
#include "core/header/header_cbor.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::checkpoint {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;
using mvtest::as_string;
using mvtest::Built;
using mvtest::payload;
using store::Store;

struct CheckpointFixture : mvtest::FreshStore {
  using FreshStore::FreshStore;
  // Flips a bit of the blob's first byte in place.
  void corrupt(const std::string& id) const { mvtest::flip_in_place(store->object_path(id), 0, 0x40); }
};

const header::Part& part_of(const header::Header& h, std::string_view key) {
  for (const auto& kt : h.components[0].tensors)
    if (kt.key == key) return kt.tensor.parts[0].part;
  static header::Part none;
  ADD_FAILURE() << "no tensor " << key;
  return none;
}

// ---------------------------------------------------------------------------
// A whole checkpoint written, walked and read back, on ext4 and on tmpfs.

class RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, WrittenCheckpointWalksAndReadsBackByteExact) {
  CheckpointFixture f(GetParam());
  const Built b = mvtest::build_checkpoint(*f.store, true);
  ASSERT_FALSE(HasFailure());

  // The stored forms the writer chose.
  const auto& big = part_of(b.header, "big");
  ASSERT_NE(big.body.if_segments(), nullptr);
  ASSERT_EQ(big.body.if_segments()->refs.size(), 2u);
  EXPECT_EQ(big.body.if_segments()->refs[0].length, 67'108'864u);
  EXPECT_EQ(big.body.if_segments()->refs[1].length, 1u);
  // The stored form is the one a planner computes from the bytes alone.
  const std::string& big_plain = b.tensor_bytes.at("big");
  EXPECT_EQ(header::Part::plan(dtype::Dtype::U8, big.shape,
                               {reinterpret_cast<const std::uint8_t*>(big_plain.data()), big_plain.size()})
                .body,
            big.body);
  ASSERT_NE(part_of(b.header, "over").body.if_segments(), nullptr);
  EXPECT_EQ(part_of(b.header, "over").body.if_segments()->refs[0].length, 257u);
  ASSERT_NE(part_of(b.header, "edge").body.if_inline(), nullptr);
  ASSERT_NE(part_of(b.header, "tiny").body.if_inline(), nullptr);

  // The manifest read back from the store walks to every object in order.
  auto m = load_manifest(*f.store, b.manifest_ref);
  ASSERT_TRUE(m) << m.error().text();
  auto w = walk(*f.store, *m);
  ASSERT_TRUE(w) << w.error().text();
  const auto& asset_segs = b.header.assets[0].asset.segments;
  const auto& big_segs = big.body.if_segments()->refs;
  const ObjectRef readme = mvtest::ref_of(b.readme);
  const std::vector<Reached> expected = {
      {b.header_ref, "header"},
      {asset_segs[0], "model_asset"},
      {asset_segs[1], "model_asset"},
      {big_segs[0], "part"},
      {big_segs[1], "part"},
      {part_of(b.header, "over").body.if_segments()->refs[0], "part"},
      {readme, "asset"},
  };
  EXPECT_EQ(w->reached, expected);
  // "tok/dup.bin" names an asset segment the header already reached.
  EXPECT_EQ(w->asset_paths, std::vector<std::string>{"readme.md"});
  EXPECT_EQ(w->tensors, 4u);
  EXPECT_EQ(w->parts, 4u);
  EXPECT_TRUE(w->require_resident(*f.store));

  auto d = w->distinct();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), expected.size());
  EXPECT_TRUE(std::is_sorted(d->begin(), d->end(),
                             [](const ObjectRef* a, const ObjectRef* b) { return a->sha256 < b->sha256; }));

  // Every tensor's bytes come back exactly, with their digest.
  auto h = load_header(*f.store, b.header_ref);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(*h, b.header);
  for (const auto& [key, bytes] : b.tensor_bytes) {
    std::vector<std::uint8_t> out;
    store::VecWriter<std::uint8_t> vw(out);
    auto digest = materialize(*f.store, key, part_of(*h, key), vw);
    ASSERT_TRUE(digest) << key << ": " << digest.error().text();
    EXPECT_EQ(*digest, mvtest::oracle_hex(bytes)) << key;
    EXPECT_TRUE(as_string(out) == bytes) << key;
    mvtest::CountingSink sink;
    auto again = materialize(*f.store, key, part_of(*h, key), sink);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *digest);
    EXPECT_EQ(sink.total, bytes.size());
  }

  // A range across the segment boundary: two range reads, concatenated.
  const std::string& big_bytes = b.tensor_bytes.at("big");
  auto cross = read_span(*f.store, "unet/big#data", big, 67'108'864 - 3, 4);
  ASSERT_TRUE(cross) << cross.error().text();
  EXPECT_EQ(as_string(*cross), big_bytes.substr(67'108'864 - 3, 4));
  auto in = read_span(*f.store, "unet/edge#data", part_of(*h, "edge"), 250, 6);
  ASSERT_TRUE(in);
  EXPECT_EQ(as_string(*in), b.tensor_bytes.at("edge").substr(250, 6));
  expect_refusal(read_span(*f.store, "unet/edge#data", part_of(*h, "edge"), 250, 7), Code::RANGE_BOUNDS,
                 "unet/edge#data: range [250, 257) leaves the part's 256 declared bytes");

  // The asset reassembles to its whole-file digest.
  mvtest::CountingSink sink;
  EXPECT_TRUE(read_asset(*f.store, "tok/vocab.txt", h->assets[0].asset, sink));
  EXPECT_EQ(sink.total, b.asset_bytes.size());

  // A document of exactly the cap is read.
  auto whole = read_object(*f.store, big_segs[0], kDocCap);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(as_string(*whole) == big_bytes.substr(0, 67'108'864));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, RoundTrip, ::testing::Values("/tmp", "/dev/shm"),
                         [](const auto& info) { return std::string(info.param[1] == 't' ? "ext4" : "tmpfs"); });

// ---------------------------------------------------------------------------
// Walks

TEST(CheckpointWalk, ManifestOfFilesAloneWalksItsFiles) {
  CheckpointFixture f;
  const ObjectRef a = f.put("aaa"), b = f.put("bb");
  auto m = manifest::Manifest::from_files({{"a.txt", a}, {"b.txt", b}, {"c.txt", a}});
  ASSERT_TRUE(m);
  auto w = walk(*f.store, *m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->reached, (std::vector<Reached>{{a, "asset"}, {b, "asset"}, {a, "asset"}}));
  EXPECT_EQ(w->asset_paths, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(w->tensors, 0u);
  EXPECT_EQ(w->parts, 0u);
  auto d = w->distinct();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  // The first reached of equal digests is kept.
  const auto& first_a = std::min(a.sha256, b.sha256) == a.sha256 ? (*d)[0] : (*d)[1];
  EXPECT_EQ(first_a, &w->reached[0].object);
  expect_refusal(walk_vasktensors(*f.store, *m), Code::ATTACHMENT_CARDINALITY,
                 "not a checkpoint manifest: no vasktensors header attachment");
}

TEST(CheckpointWalk, OneDigestWithTwoLengthsIsRefused) {
  CheckpointFixture f;
  const ObjectRef a = f.put("aaa");
  auto m = manifest::Manifest::from_files({{"a", a}, {"b", ObjectRef{a.sha256, 4}}});
  ASSERT_TRUE(m);
  auto w = walk(*f.store, *m);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->reached.size(), 2u);
  expect_refusal(w->distinct(), Code::LENGTH_MISMATCH,
                 fmt::format("sha256:{} is reached as 3 bytes and as 4 bytes; one digest names one object", a.sha256));
  EXPECT_EQ(w->require_resident(*f.store).error().code, Code::LENGTH_MISMATCH);
}

TEST(CheckpointWalk, HeaderFailingItsEncodingsFailsTheWholeWalk) {
  CheckpointFixture f;
  header::Header h = mvtest::small_header();
  // Structurally sound, but the plain encoding has no i8 logical dtype.
  auto& t = h.components[0].tensors[0].tensor;
  t.dtype = dtype::Dtype::I8;
  t.shape = {16};
  t.parts[0].part = mvtest::inline_part(dtype::Dtype::I8, {16}, mvtest::Bytes(16, 1));
  ASSERT_TRUE(h.validate_structure());
  ASSERT_FALSE(h.validate());
  auto put = put_doc(*f.store, h);
  ASSERT_TRUE(put) << put.error().text();
  auto m = build_manifest(ObjectRef{put->sha256, put->length});
  ASSERT_TRUE(m);
  auto w = walk(*f.store, *m);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), h.validate().error());
}

TEST(CheckpointWalk, RequireResidentNamesTheSmallestAbsentDigest) {
  CheckpointFixture f;
  const Built b = mvtest::build_checkpoint(*f.store, false);
  auto w = walk(*f.store, *b.manifest);
  ASSERT_TRUE(w);
  auto d = w->distinct();
  ASSERT_TRUE(d);
  ASSERT_GE(d->size(), 4u);
  // Remove the third and the last by digest order; the third is reported.
  const std::string third = (*d)[2]->sha256, last = d->back()->sha256;
  fs::remove(f.store->object_path(last));
  fs::remove(f.store->object_path(third));
  expect_refusal(w->require_resident(*f.store), Code::OBJECT_ABSENT,
                 fmt::format("sha256:{} is committed by this manifest but absent from the store \u2014 refusing to "
                             "install a root over missing objects",
                             third));
}

// ---------------------------------------------------------------------------
// Reads of missing, corrupt and mis-sized objects

TEST(CheckpointRead, ObjectCapIsCheckedBeforeTheStore) {
  CheckpointFixture f;
  const ObjectRef absent{std::string(64, 'a'), kDocCap + 1};
  expect_refusal(read_object(*f.store, absent, kDocCap), Code::SIZE_CAP,
                 fmt::format("sha256:{}: 67108865 bytes over the 67108864 B document cap", absent.sha256));
  EXPECT_EQ(read_object(*f.store, ObjectRef{absent.sha256, 3}, kDocCap).error().code, Code::OBJECT_ABSENT);
  const ObjectRef a = f.put("abc");
  expect_refusal(read_object(*f.store, ObjectRef{a.sha256, 4}, kDocCap), Code::LENGTH_MISMATCH,
                 fmt::format("sha256:{}: delivered 3 bytes, reference says 4", a.sha256));
  auto ok = read_object(*f.store, a, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(as_string(*ok), "abc");
}

TEST(CheckpointRead, CorruptSegmentIsRefusedAndRemovedNeverReturned) {
  CheckpointFixture f;
  const Built b = mvtest::build_checkpoint(*f.store, false);
  const auto& over = part_of(b.header, "over");
  const std::string seg = over.body.if_segments()->refs[0].sha256;
  f.corrupt(seg);
  std::vector<std::uint8_t> out;
  store::VecWriter<std::uint8_t> vw(out);
  auto r = materialize(*f.store, "unet/over#data", over, vw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT);
  EXPECT_TRUE(out.empty()) << "no byte of a corrupt object reaches the writer";
  EXPECT_FALSE(fs::exists(f.store->object_path(seg)));
  // Gone now: the next read says absent, and so does the walk's check.
  EXPECT_EQ(read_span(*f.store, "unet/over#data", over, 0, 1).error().code, Code::OBJECT_ABSENT);
  auto w = walk(*f.store, *b.manifest);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->require_resident(*f.store).error().code, Code::OBJECT_ABSENT);
}

TEST(CheckpointRead, CorruptHeaderFailsTheWalk) {
  CheckpointFixture f;
  const Built b = mvtest::build_checkpoint(*f.store, false);
  f.corrupt(b.header_ref.sha256);
  EXPECT_EQ(walk(*f.store, *b.manifest).error().code, Code::OBJECT_CORRUPT);
  EXPECT_EQ(walk(*f.store, *b.manifest).error().code, Code::OBJECT_ABSENT);
}

TEST(CheckpointRead, SegmentShorterThanItsRecordIsLengthMismatch) {
  CheckpointFixture f;
  const ObjectRef seg = f.put(payload(300, 7));
  // The record claims 301 bytes in one segment; check_bytes passes for a
  // u8 [301] part, the store delivers 300.
  header::Part p = mvtest::segmented_part(dtype::Dtype::U8, {301}, {ObjectRef{seg.sha256, 301}});
  mvtest::CountingSink sink;
  expect_refusal(materialize(*f.store, "c/k#data", p, sink), Code::LENGTH_MISMATCH,
                 "c/k#data: segment 0 delivered 300 bytes, its record promised 301");
  // A body that disagrees with its shape is refused before any read.
  header::Part wrong = mvtest::segmented_part(dtype::Dtype::U8, {302}, {seg});
  EXPECT_EQ(materialize(*f.store, "c/k#data", wrong, sink).error().code, Code::BYTE_LENGTH_MISMATCH);
}

TEST(CheckpointRead, AssetChecks) {
  CheckpointFixture f;
  const ObjectRef s0 = f.put("hello"), s1 = f.put(" world");
  header::Asset asset{mvtest::oracle_hex("hello world"), 11, "text/plain", {s0, s1}};
  mvtest::CountingSink sink;
  EXPECT_TRUE(read_asset(*f.store, "v", asset, sink));

  // Right lengths, other bytes: everything streams, then the digest fails.
  header::Asset other = asset;
  other.logical_digest = mvtest::oracle_hex("HELLO WORLD");
  sink.total = 0;
  expect_refusal(read_asset(*f.store, "v\n", other, sink), Code::WHOLE_DIGEST_MISMATCH,
                 fmt::format("asset \"v\\n\": reassembled 11 B sha256:{}, header claims 11 B sha256:{}",
                             mvtest::oracle_hex("hello world"), other.logical_digest));
  EXPECT_EQ(sink.total, 11u);

  header::Asset lying = asset;
  lying.segments[1].length = 7;
  expect_refusal(read_asset(*f.store, "v", lying, sink), Code::LENGTH_MISMATCH,
                 "asset \"v\" segment 1 delivered 6 B, promised 7 B");
}

// ---------------------------------------------------------------------------
// Writes

TEST(CheckpointWrite, InlineAndSegmentBoundaries) {
  CheckpointFixture f;
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> segments;  // empty: inline
  };
  for (const Case& c : {Case{1, {}}, Case{256, {}}, Case{257, {257}}}) {
    const std::string bytes = payload(c.size, c.size);
    store::BytesReader r(bytes);
    const std::vector<std::uint64_t> shape = {c.size};
    auto p = store_part_held(*f.store, "k", dtype::Dtype::U8, shape, r, std::nullopt);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->bytes, c.size);
    EXPECT_EQ(p->shape, shape);
    EXPECT_EQ(p->present_bytes, 0u);
    if (c.segments.empty()) {
      ASSERT_NE(p->body.if_inline(), nullptr) << c.size;
      EXPECT_EQ(mvtest::as_string(p->body.if_inline()->bytes), bytes);
    } else {
      ASSERT_NE(p->body.if_segments(), nullptr) << c.size;
      EXPECT_EQ(p->body.if_segments()->refs, std::vector<ObjectRef>{mvtest::ref_of(bytes)});
    }
  }
  // One f16 element: an inline part of exactly 2 bytes, read as such.
  mvtest::StepReader r(std::string("\x01\x02\x03", 3), 1);
  auto p = store_part_held(*f.store, "k", dtype::Dtype::F16, std::vector<std::uint64_t>{1}, r, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(mvtest::as_string(p->body.if_inline()->bytes), "\x01\x02");
}

TEST(CheckpointWrite, RefusalsOfShapeAndShortReaders) {
  CheckpointFixture f;
  mvtest::StepReader untouched("");
  const std::vector<std::uint64_t> zero = {4, 0};
  EXPECT_EQ(store_part_held(*f.store, "k", dtype::Dtype::U8, zero, untouched, std::nullopt).error().code,
            Code::ZERO_ELEMENT);
  EXPECT_EQ(untouched.reads, 0u);

  mvtest::StepReader short_inline(std::string(10, 'x'));
  expect_refusal(store_part_held(*f.store, "c/k", dtype::Dtype::U8, std::vector<std::uint64_t>{16}, short_inline,
                                 std::nullopt),
                 Code::IO_FAILED, "c/k: read 16 inline bytes: failed to fill whole buffer");
  mvtest::StepReader broken(std::string(16, 'x'));
  broken.fail = true;
  expect_refusal(
      store_part_held(*f.store, "c/k", dtype::Dtype::U8, std::vector<std::uint64_t>{16}, broken, std::nullopt),
      Code::IO_FAILED, "c/k: read 16 inline bytes: reader broke");

  // A segmented part whose source ends early: the earlier segments stay,
  // the short one is never admitted.
  const std::string head = payload(67'108'864 + 10, 5);
  mvtest::StepReader short_seg(head);
  expect_refusal(store_part_held(*f.store, "c/k", dtype::Dtype::U8, std::vector<std::uint64_t>{67'108'864 + 20},
                                 short_seg, std::nullopt),
                 Code::LENGTH_MISMATCH, "c/k: source gave 10 bytes for a 20-byte segment");
  EXPECT_TRUE(f.store->contains(mvtest::oracle_hex(std::string_view(head).substr(0, 67'108'864))));
  EXPECT_FALSE(f.store->contains(mvtest::oracle_hex(std::string_view(head).substr(67'108'864))));
}

TEST(CheckpointWrite, StoringTwiceFindsEverySegmentPresentUnderTheOperation) {
  CheckpointFixture f;
  auto cat = catalog::Catalog::open(f.store->root());
  ASSERT_TRUE(cat);
  auto op = cat->begin_operation("op-ckpt", "org", "name");
  ASSERT_TRUE(op) << op.error().text();
  const std::string bytes = payload(3000, 9);
  const std::vector<std::uint64_t> shape = {750};
  store::BytesReader r1(bytes), r2(bytes);
  auto first = store_part_held(*f.store, "k", dtype::Dtype::F32, shape, r1, "op-ckpt");
  ASSERT_TRUE(first) << first.error().text();
  auto second = store_part_held(*f.store, "k", dtype::Dtype::F32, shape, r2, "op-ckpt");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->present_bytes, 0u);
  EXPECT_EQ(second->present_bytes, 3000u);
  EXPECT_EQ(first->body, second->body);
  auto conn = catalog::connect(f.store->root() / "morvelin.sqlite");
  ASSERT_TRUE(conn);
  auto stmt = conn->prepare("SELECT key, length FROM morvelin_holds WHERE operation_id = 'op-ckpt'", "test");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), SQLITE_ROW);
  EXPECT_NE(std::string(stmt->column_text(0)).find(mvtest::oracle_hex(bytes)), std::string::npos);
  EXPECT_EQ(stmt->step(), SQLITE_DONE);
}

TEST(CheckpointWrite, ObjectizeIsDeterministicAndDigestsThePartBytes) {
  CheckpointFixture f;
  struct Case {
    std::uint64_t elements;
    std::size_t segments;
  };
  for (const Case& c : {Case{3, 0}, Case{1000, 1}, Case{(16u << 20) + 1, 2}}) {
    const std::vector<std::uint64_t> shape = {c.elements};
    mvtest::Noise g1(42, c.elements * 4), g2(42, c.elements * 4);
    auto a = objectize_held(*f.store, "n", dtype::Dtype::F32, shape, g1, std::nullopt);
    auto b = objectize_held(*f.store, "n", dtype::Dtype::F32, shape, g2, std::nullopt);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b);
    EXPECT_EQ(a->digest, b->digest);
    EXPECT_EQ(a->body, b->body);
    EXPECT_EQ(a->segment_count, c.segments);
    EXPECT_EQ(a->bytes, c.elements * 4);
    EXPECT_EQ(b->present_bytes, c.segments == 0 ? 0 : c.elements * 4);
    // The digest is that of the bytes the part holds.
    header::Part p{dtype::Dtype::F32, shape, a->body};
    std::vector<std::uint8_t> out;
    store::VecWriter<std::uint8_t> vw(out);
    auto got = materialize(*f.store, "n", p, vw);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, a->digest);
    EXPECT_EQ(mvtest::oracle_hex(as_string(out)), a->digest);
  }
  // Another seed, other bytes.
  mvtest::Noise g3(43, 4000);
  mvtest::Noise g4(42, 4000);
  auto x = objectize_held(*f.store, "n", dtype::Dtype::F32, std::vector<std::uint64_t>{1000}, g3, std::nullopt);
  auto y = objectize_held(*f.store, "n", dtype::Dtype::F32, std::vector<std::uint64_t>{1000}, g4, std::nullopt);
  EXPECT_NE(x->digest, y->digest);
  // A generator that runs dry.
  mvtest::Noise dry(1, 10);
  expect_refusal(objectize_held(*f.store, "n", dtype::Dtype::F32, std::vector<std::uint64_t>{4}, dry, std::nullopt),
                 Code::IO_FAILED, "n: read 16 inline bytes: failed to fill whole buffer");
}

// A part stored through SegmentLanes is the part the serial path stores,
// and a reader that fails or ends early is refused in the same words, with
// the lanes fit for the next part.
TEST(CheckpointWrite, SegmentsStoredSideBySideAreStoredAsOneByOne) {
  CheckpointFixture f;
  SegmentLanes lanes;
  // Four segments, the last one short: the first lane's buffer is used twice.
  const std::uint64_t n = 3 * kSegmentSize + 12'345;
  const std::vector<std::uint64_t> shape = {n};
  mvtest::Noise g1(7, n), g2(7, n);
  auto side = objectize(*f.store, "p", shape, dtype::Dtype::U8, g1, &lanes);
  auto serial = objectize(*f.store, "p", shape, dtype::Dtype::U8, g2);
  ASSERT_TRUE(side) << side.error().text();
  ASSERT_TRUE(serial) << serial.error().text();
  EXPECT_EQ(side->part, serial->part);
  EXPECT_EQ(side->whole_sha256, serial->whole_sha256);
  EXPECT_EQ(side->part.body.if_segments()->refs.size(), 4u);
  EXPECT_EQ(side->deduped_bytes, 0u);
  EXPECT_EQ(serial->deduped_bytes, n);

  // Noise whose reads fail, or which ends, at byte `at`.
  struct Cut {
    mvtest::Noise inner;
    std::uint64_t at;
    bool fails;
    err::Result<std::size_t> read(std::span<std::byte> buf) {
      if (at == 0 && fails) return err::refuse(Code::IO_FAILED, "the producer's own failure");
      if (at == 0) return std::size_t{0};
      const auto n = MV_TRY(inner.read(buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at)))));
      at -= n;
      return n;
    }
  };
  for (const auto& [at, fails] : {std::pair{kSegmentSize + 4'096, false}, std::pair{3 * kSegmentSize + 1, true}}) {
    Cut a{mvtest::Noise(9, n), at, fails}, b{mvtest::Noise(9, n), at, fails};
    auto by_lanes = objectize(*f.store, "p", shape, dtype::Dtype::U8, a, &lanes);
    auto one_by_one = objectize(*f.store, "p", shape, dtype::Dtype::U8, b);
    ASSERT_FALSE(by_lanes);
    ASSERT_FALSE(one_by_one);
    EXPECT_EQ(by_lanes.error(), one_by_one.error());
    EXPECT_EQ(by_lanes.error().code, fails ? Code::IO_FAILED : Code::LENGTH_MISMATCH) << by_lanes.error().text();
  }
  mvtest::Noise g3(7, n);
  auto again = objectize(*f.store, "p", shape, dtype::Dtype::U8, g3, &lanes);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->part, serial->part);
  EXPECT_EQ(again->deduped_bytes, n);
}

TEST(CheckpointWrite, HeaderDocumentAndManifest) {
  CheckpointFixture f;
  const header::Header h = mvtest::small_header();
  auto put = put_doc(*f.store, h);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_TRUE(put->admitted);
  const ObjectRef ref{put->sha256, put->length};
  EXPECT_EQ(ref, *h.object_ref());
  auto m = build_manifest(ref);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->entries().size(), 1u);
  EXPECT_EQ(m->entries()[0].first, "model.vasktensors");
  EXPECT_EQ(m->header(), ref);
  auto loaded = load_header(*f.store, ref);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, h);
  expect_refusal(build_manifest(ObjectRef{ref.sha256, 0}), Code::LENGTH_MISMATCH,
                 "\"model.vasktensors\": zero-length blob");
}

TEST(CheckpointWrite, OversizedHeaderIsRefusedBeforeTheStore) {
  CheckpointFixture f;
  header::Header h = mvtest::small_header();
  h.configs[0].canonical_json = "{\"a\":\"" + std::string(kDocCap, 'x') + "\"}";
  auto put = put_doc(*f.store, h);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::SIZE_CAP);
  EXPECT_TRUE(mvtest::tmp_files(f.store->root()).empty());
  EXPECT_TRUE(fs::is_empty(f.store->root() / "blobs"));
}

TEST(CheckpointWrite, IoRefusalShape) {
  EXPECT_EQ(io("ctx", "boom"), (err::Refusal{Code::IO_FAILED, "ctx: boom"}));
  EXPECT_EQ(io("ctx", err::IoError::os(ENOSPC)).detail, "ctx: No space left on device (os error 28)");
}

// ---------------------------------------------------------------------------
// Complete checkpoint manifests

TEST(CompleteManifests, OnlyCheckpointsWhollyPresentAndVerified) {
  CheckpointFixture f;
  const mvtest::Built good = mvtest::build_checkpoint(*f.store, false);
  const mvtest::Built missing = [&] {
    // A second checkpoint that shares nothing but then loses a segment.
    mvtest::Built b;
    store::BytesReader r1("only-here"), r2("tail");
    auto s1 = f.store->put_stream(r1, std::nullopt, store::Fault{});
    auto s2 = f.store->put_stream(r2, std::nullopt, store::Fault{});
    header::Header h = mvtest::small_header();
    h.assets[0].asset.segments = {ObjectRef{s1->sha256, s1->length}};
    h.assets[0].asset.logical_length = s1->length;
    h.components[0].tensors[1].tensor.parts[0].part.body =
        header::Body{header::Body::Segments{{ObjectRef{s2->sha256, 4}, mvtest::ref_of("gone", 256)}}};
    auto put = checkpoint::put_doc(*f.store, h);
    EXPECT_TRUE(put) << put.error().text();
    b.manifest = *checkpoint::build_manifest(ObjectRef{put->sha256, put->length});
    auto mp = f.store->put_manifest(*b.manifest);
    b.manifest_ref = ObjectRef{mp->sha256, mp->length};
    return b;
  }();
  // A manifest of files alone is no checkpoint.
  auto files = manifest::Manifest::from_files({{"a", mvtest::ref_of(good.readme)}});
  auto fp = f.store->put_manifest(*files);
  ASSERT_TRUE(fp);
  // A complete checkpoint's manifest copied to a foreign fan-out path.
  const fs::path stray = f.root() / "manifests/00/00" / (good.manifest_ref.sha256 + ".json");
  fs::create_directories(stray.parent_path());
  fs::copy_file(f.store->manifest_path(good.manifest_ref.sha256), stray);
  // A manifest file that does not hash to its name.
  const std::string fake(64, '7');
  mvtest::write_file(f.store->manifest_path(fake), "{\"entries\":[]}");

  const std::uint64_t passes = stats::PRESENCE_PASSES.load();
  auto ids = checkpoint::complete_vasktensors_manifests(*f.store);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, std::vector<std::string>{"sha256:" + good.manifest_ref.sha256});
  EXPECT_EQ(stats::PRESENCE_PASSES.load() - passes, 3u) << "good, missing and the files-only manifest were read";

  // A corrupt segment takes the good one out too (and is removed).
  const auto& over = good.header.components[0].tensors[1].tensor.parts[0].part;
  ASSERT_EQ(good.header.components[0].tensors[1].key, "over");
  const fs::path seg = f.store->object_path(over.body.if_segments()->refs[0].sha256);
  mvtest::flip_in_place(seg, 10, 0x55);
  ids = checkpoint::complete_vasktensors_manifests(*f.store);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(fs::exists(seg));
}

}  // namespace
}  // namespace morvelin_core::checkpoint
