// Opening derived transactions and streaming parts and configs into them,
// on real stores with a real source checkpoint retained by a repository
// document: sessions and fences, readers that end early or late, dedupe,
// configs and the output grant, custody, and what is synced.
#include "core/derived/writing/begin.hpp"

#include <gtest/gtest.h>

#include "core/base/os/sys.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/writing/stream.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
namespace meta = morvelin_core::meta;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;
using mvtest::PartReader;

using mvtest::add;
using mvtest::close;
using mvtest::open;

// The parameter is the directory passed to DerivedStore, so each test body runs once per directory
// listed in the instantiation at the end.
class DerivedWriter : public ::testing::TestWithParam<const char*> {};

TEST_P(DerivedWriter, StreamsPartsAndConfigs) {
  mvtest::DerivedStore f(GetParam());
  const std::string id = mvtest::txn_id(1);
  auto w = open(f, id, 1);
  ASSERT_TRUE(w);
  // One declared source gives one view, and the view names just the component taken from that
  // source.
  ASSERT_EQ(w->begun.views.size(), 1u);
  EXPECT_EQ(w->begun.views[0].fact.components, std::vector<std::string>{"unet"});
  // The root is read back before any part is added, so it is begin that must have written it, with
  // the source manifest already named.
  auto root = dv::roots::read(*f.store, id);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->sources, std::vector<ObjectRef>{f.built.manifest_ref});

  const std::string bytes = mvtest::payload(300, 7);
  // One byte short, one byte long: refused, nothing accepted.
  expect_refusal(add(f, *w, id, 1, bytes.substr(0, 299)), Code::LENGTH_MISMATCH,
                 "unet/new#data: source gave 299 bytes for a 300-byte segment");
  // The reader holds 301 bytes for a 300-byte part. The writer has to look past the declared
  // length to notice the extra byte; stopping at 300 would accept a truncated value.
  expect_refusal(add(f, *w, id, 1, bytes + "x"), Code::LENGTH_MISMATCH,
                 "unet/new#data produced bytes beyond its declared shape");
  // Neither refusal may leave a row behind, or the complete bytes sent next would meet a conflict
  // instead of being accepted.
  EXPECT_EQ(*meta::part_count(*f.meta, id), 0u);
  // Then whole, in small reads; again with equal bytes (all deduped).
  auto first = add(f, *w, id, 1, bytes, 7);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->whole_sha256, mvtest::oracle_hex(bytes));
  EXPECT_EQ(first->bytes, 300u);
  // Sending an accepted key again with the same bytes counts as a replay: it succeeds, returns the
  // same part and reports all 300 bytes as deduplicated.
  auto again = add(f, *w, id, 1, bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->part, first->part);
  EXPECT_EQ(again->deduped_bytes, 300u);
  // The replay adds no second row for the key.
  EXPECT_EQ(*meta::part_count(*f.meta, id), 1u);
  // This payload also has 300 bytes, so the length checks pass and only a comparison of content
  // can refuse it.
  expect_refusal(add(f, *w, id, 1, mvtest::payload(300, 8)), Code::TRANSACTION_CONFLICT,
                 "added value unet/new#data differs from accepted bytes");
  // The journal names the accepted segment (and the other bytes' orphan).
  auto journaled = dv::roots::journaled(*f.store);
  ASSERT_TRUE(journaled);
  // A search is used rather than an equality check because the refused payload's segment may be
  // listed beside the accepted one.
  EXPECT_NE(std::find(journaled->begin(), journaled->end(), mvtest::ref_of(bytes)), journaled->end());

  PartReader none("");
  // The reader is empty, yet the refusal is about the name and not the length: the key is looked
  // up in the declaration before the byte count is judged.
  expect_refusal(dv::add_indexed_part(w->store, *f.meta, id, 1, w->begun.additions, "unet", "edge", "data", none),
                 Code::MISSING_FIELD, "unet/edge#data is not a declared addition");
  // The bound is the full declared length even though the part has already been accepted.
  EXPECT_EQ(*dv::part_write_bound(*f.meta, id, 1, w->begun.additions, "unet", "new", "data"), 300u);

  // Configs: any key order canonicalises alike; other bytes conflict.
  const auto config = [&](std::string text) {
    PartReader r(std::move(text));
    return dv::add_config(*f.meta, id, 1, "extra", r);
  };
  // This bound is the whole 1324-byte grant, not the 1024 bytes left beside the 300-byte part. The
  // smaller limit is applied when a config is added, as the next test shows.
  EXPECT_EQ(*dv::config_write_bound(*f.meta, id, 1, "extra"), 1324u);
  ASSERT_TRUE(config(R"({"b": 2, "a": 1})"));
  ASSERT_TRUE(config(R"({"a":1,"b":2})"));
  expect_refusal(config(R"({"a":2})"), Code::TRANSACTION_CONFLICT, "added config \"extra\" differs from accepted bytes");
  PartReader r("{}");
  expect_refusal(dv::add_config(*f.meta, id, 1, "nope", r), Code::MISSING_FIELD,
                 "\"nope\" is not a declared added config");
  auto row = meta::derived_row(*f.meta, id);
  ASSERT_TRUE(row && *row);
  // One entry stands, in canonical form with sorted keys and no spaces. The refused {"a":2} did
  // not replace it.
  EXPECT_EQ((*row)->added_configs, (std::vector<dv::AddedConfig>{{"extra", R"({"a":1,"b":2})"}}));
  close(f, *w);
}

TEST_P(DerivedWriter, ConfigsCountAgainstTheOutputGrant) {
  mvtest::DerivedStore f(GetParam());
  const std::string id = mvtest::txn_id(1);
  auto w = open(f, id, 1);
  ASSERT_TRUE(w);
  // The grant is 1324 bytes; the declared part plans 300 of them.
  const auto sized = [](std::size_t n) { return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}"; };
  // The JSON around the filler takes 8 bytes, 6 before it and 2 after, so sized(1325) holds 1317
  // filler characters and is exactly 1325 bytes long, one over the cap.
  PartReader over(sized(1325));
  expect_refusal(dv::add_config(*f.meta, id, 1, "extra", over), Code::SIZE_CAP,
                 "config exceeds the output or document byte cap");
  // At the per-config cap but past what the grant leaves beside the part.
  PartReader at_cap(sized(1324));
  // The planned 300 bytes count although no part has been streamed yet: 1324 + 300 = 1624, which
  // is over the 1324-byte grant.
  expect_refusal(dv::add_config(*f.meta, id, 1, "extra", at_cap), Code::QUOTA_EXHAUSTED,
                 "configs and companion/tensor additions exceed output grant");
  // Here 1024 + 300 = 1324 uses up the grant exactly, so reaching the limit is allowed.
  PartReader fits(sized(1024));
  ASSERT_TRUE(dv::add_config(*f.meta, id, 1, "extra", fits));
  close(f, *w);
}

TEST_P(DerivedWriter, GreaterSessionsFenceEarlierWriters) {
  mvtest::DerivedStore f(GetParam());
  const std::string id = mvtest::txn_id(1);
  auto first = open(f, id, 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(add(f, *first, id, 1, mvtest::payload(300, 1)));
  // The same session resumes; a greater one takes over, keeping the part.
  auto resumed = dv::begin(*f.store, *f.meta, id, 1, mvtest::declaration_over(f.built), mvtest::unretained());
  ASSERT_TRUE(resumed) << resumed.error().text();
  // This begin was called directly and not through the open helper, so its hold and leases are
  // given back by hand.
  dv::release_guards(*f.meta, std::move(resumed->hold), std::move(resumed->leases));
  auto second = open(f, id, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*meta::part_count(*f.meta, id), 1u);
  // Session 1 sends the very bytes it already had accepted. For a current session that would be a
  // harmless replay, so this shows that the fence is checked even when nothing would change.
  expect_refusal(add(f, *first, id, 1, mvtest::payload(300, 1)), Code::WRITER_FENCED,
                 fmt::format("WriterSessionId 1 is not current for {}; current=Some(2), fence=2", id));
  expect_refusal(dv::check_writer(*f.meta, id, 1), Code::WRITER_FENCED,
                 fmt::format("WriterSessionId 1 is not current for {}; current=Some(2), fence=2", id));
  expect_refusal(dv::begin(*f.store, *f.meta, id, 1, mvtest::declaration_over(f.built), mvtest::unretained()),
                 Code::WRITER_FENCED, "WriterSessionId 1 is behind the durable fence 2");
  // Session 3 is ahead of the fence, so the only thing wrong is the declaration, which now plans
  // 400 bytes for the part instead of 300.
  expect_refusal(dv::begin(*f.store, *f.meta, id, 3, mvtest::declaration_over(f.built, 400), mvtest::unretained()),
                 Code::TRANSACTION_CONFLICT, fmt::format("{} is already locked to a different declaration", id));
  // The two values lie just outside the range, one at each end: 0 is below the smallest session,
  // 1, and the other is one past the maximum.
  for (std::uint64_t bad : {std::uint64_t{0}, dv::kSessionMax + 1}) {
    expect_refusal(dv::begin(*f.store, *f.meta, id, bad, mvtest::declaration_over(f.built), mvtest::unretained()),
                   Code::NUMBER_RANGE, "WriterSessionId must be positive and inside the canonical integer range");
  }
  // Session 2 can still read its progress, so the refused begin of session 3 did not move the
  // fence. The part listed was streamed by session 1.
  auto done = dv::completed(*f.meta, id, 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->first, (std::vector<dv::PartKey>{{"unet", "new", "data"}}));
  close(f, *first);
  close(f, *second);
  // Failed begins took nothing with them: only the writers' holds came and went.
  EXPECT_EQ(*f.meta->reap_holds(), std::vector<std::string>{});
}

TEST_P(DerivedWriter, SourcesMustBeRetainedResidentOrCustodied) {
  mvtest::DerivedStore f(GetParam());
  // An unretained source is refused before any source is read.
  auto other = mvtest::declaration_over(f.built);
  // The manifest and its blob are put in the store but no root is made for them, so the refusal is
  // about retention and not about absent objects.
  other.sources[0].manifest = mvtest::put_files(*f.store, {{"x.bin", mvtest::put_blob(*f.store, 10, 1)}});
  expect_refusal(dv::begin(*f.store, *f.meta, mvtest::txn_id(1), 1, other, mvtest::unretained()), Code::ROOT_ABSENT,
                 fmt::format("source {} has no exact retained filesystem root", other.sources[0].manifest.id()));
  // A segment gone from the store: refused, unless a live ingest session
  // keeps it in custody.
  const auto& over = std::get<morvelin_core::header::Body::Segments>(
      f.built.header.components[0].tensors[1].tensor.parts[0].part.body.v);
  // The reference is copied out of the header for use in the messages and the custody record
  // below. std::get throws if the fixture stops storing this tensor as segments.
  const ObjectRef seg = over.refs[0];
  // Only the object file goes; the manifest and its root still name the segment.
  fs::remove(f.store->object_path(seg.sha256));
  expect_refusal(dv::begin(*f.store, *f.meta, mvtest::txn_id(1), 1, mvtest::declaration_over(f.built), mvtest::unretained()),
                 Code::OBJECT_ABSENT,
                 fmt::format("{} is committed by this manifest but neither resident nor held by a live publication "
                             "custodian",
                             seg.id()));
  // The segment itself stays absent. This record is the only thing that changes between the
  // refusal above and the success below. The doubled braces are fmt escapes for literal ones.
  mvtest::write_file(f.root() / "tmp/ingest/s1/custody.json",
                     fmt::format(R"({{"format":"morvelin.source-custody/1","objects":[{{"evidence":"hub:x","object":{}}}]}})",
                                 morvelin_core::canon::write(seg.to_value())));
  // The same id and session are used again, so the refused begins did not lock the id to a
  // declaration or use up the session.
  auto w = open(f, mvtest::txn_id(1), 1);
  ASSERT_TRUE(w);
  // The lease on the source covers its header object too, not just the tensor segments.
  EXPECT_TRUE(w->begun.leases[0].second.covers(f.built.header_ref));
  close(f, *w);
}

TEST_P(DerivedWriter, WritersDeferTheirSyncsToTheEpoch) {
  mvtest::DerivedStore f(GetParam());
  const std::string id = mvtest::txn_id(1);
  // 64 MiB plus one byte is 67108865 bytes, just enough to make the part need two segments.
  auto w = open(f, id, 1, (64u << 20) + 1);
  ASSERT_TRUE(w);
  std::vector<morvelin_core::sys::testing::SyncEvent> events;
  {
    // Recording starts after open, so syncs made by begin are not counted. The events are copied
    // out before this recorder ends, and a second one then sees only what close does.
    morvelin_core::sys::testing::SyncRecorder rec;
    const std::string bytes = mvtest::payload((64u << 20) + 1, 3);
    auto written = add(f, *w, id, 1, bytes);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(std::get<morvelin_core::header::Body::Segments>(written->part.body.v).refs.size(), 2u);
    // The digest runs over the whole part, across the segment boundary, and not over each segment
    // alone.
    EXPECT_EQ(written->whole_sha256, mvtest::oracle_hex(bytes));
    events = rec.events();
  }
  // No object, no journal line synced while the writer runs.
  EXPECT_EQ(events.size(), 0u);
  morvelin_core::sys::testing::SyncRecorder rec;
  close(f, *w);
  const bool ephemeral = f.store->fs_class() == morvelin_core::disk::FsClass::Ephemeral;
  // The equality tests both directions: closing syncs nothing on an ephemeral filesystem and at
  // least once on another. The class is asked of the store, not taken from the path, since /tmp
  // may be memory-backed on some machines.
  EXPECT_EQ(rec.events().empty(), ephemeral);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, DerivedWriter, ::testing::Values("/tmp", "/dev/shm"));

}  // namespace
