// Derived progress checkpoints on real stores: what a chain holds, that a
// checkpoint with nothing new writes nothing, the operation key grammar,
// heads of other work and forks, reading a chain back, resuming a
// transaction from a head carried to another store, and validation.
#include "core/derived/checkpoints/progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/base/os/sys.hpp"
#include "core/checkpoint/predecessor.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/checkpoints/cursor.hpp"
#include "core/derived/records/roots.hpp"
#include "tests/support/child.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
namespace durability = morvelin_core::durability;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

const std::string kProgressPayload = mvtest::payload(300, 7);
const std::string kConfig = R"({"a":1})";

// Session 1 of `id` with its part and config accepted; the writer stays open.
std::optional<mvtest::Writer> writing(const mvtest::DerivedStore& f, const std::string& id) {
  auto w = mvtest::open(f, id, 1);
  if (!w) return w;
  EXPECT_TRUE(mvtest::add(f, *w, id, 1, kProgressPayload));
  EXPECT_TRUE(mvtest::add_extra(f, id, 1, kConfig));
  return w;
}

TEST(DerivedProgress, ChainsAcceptedWorkAndWritesNothingNew) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  // A first checkpoint is written even with nothing accepted.
  auto empty = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "slot", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->head.links, 1u);
  ASSERT_TRUE(mvtest::add(f, *w, id, 1, kProgressPayload));
  ASSERT_TRUE(mvtest::add_extra(f, id, 1, kConfig));
  auto first = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "slot", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->plan, empty->plan);  // additions never change the work identity
  EXPECT_EQ((*dv::roots::read(*f.store, id))->checkpoint, first->head.link);

  // The chain names the segment, the work context and both progress documents.
  auto chain = durability::local_chain(*f.store, *first->head.link, first->plan);
  ASSERT_TRUE(chain) << chain.error().text();
  const auto names = [&](const ObjectRef& r) { return std::find(chain->blobs.begin(), chain->blobs.end(), r) != chain->blobs.end(); };
  EXPECT_TRUE(names(mvtest::ref_of(kProgressPayload)));
  ASSERT_EQ(chain->progress.size(), 2u);
  for (const auto& p : chain->progress) EXPECT_TRUE(names(p));
  auto row = *morvelin_core::meta::derived_row(*f.meta, id);
  EXPECT_TRUE(names(ObjectRef::of(dv::progress::work_document(*row))));
  auto restored = dv::progress::read(*f.store, *first->head.link, id, *row->declaration, row->source_facts);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->added_parts, row->added_parts);
  EXPECT_EQ(restored->added_configs, row->added_configs);
  EXPECT_FALSE(restored->current_session);

  // Nothing new, with or without the previous head: the same head, no file.
  const auto before = *f.store->objects();
  for (const auto& previous : {std::optional<ObjectRef>(), first->head.link}) {
    auto again = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "slot", previous);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(*f.store->objects(), before);

  // Another slot's head is not a predecessor of this slot.
  auto other = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "other", first->head.link);
  expect_refusal(other, Code::CROSS_SUBJECT_REPLAY, "checkpoint cursor differs from its operation or plan");
  // A fenced session writes no checkpoint.
  auto w2 = mvtest::open(f, id, 2);
  ASSERT_TRUE(w2);
  auto fenced = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "slot", std::nullopt);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().code, Code::WRITER_FENCED);
  mvtest::close(f, *w);
  mvtest::close(f, *w2);
}

TEST(DerivedProgress, OperationKeyGrammar) {
  struct Case {
    std::string operation, slot;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::string(120, 'a'), "1234567", ""},
      {std::string(120, 'a'), "12345678", "checkpoint operation: name length 129 out of bounds"},
      {"run/7", "a/b", ""},
      {"run 7", "s", "checkpoint operation: \"run 7/s\" leaves the ASCII name grammar"},
  };
  mvtest::DerivedStore f;
  unsigned seed = 1;
  for (const auto& c : cases) {
    // A transaction of its own: a root records one operation slot's chain.
    const std::string id = mvtest::txn_id(seed++);
    auto w = mvtest::open(f, id, 1);
    ASSERT_TRUE(w);
    auto r = dv::checkpoint_progress(w->store, *f.meta, id, 1, c.operation, c.slot, std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      expect_refusal(r, Code::KEY_GRAMMAR, c.refusal);
    }
    mvtest::close(f, *w);
  }
}

TEST(DerivedProgress, ChoosingThePredecessor) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  auto a = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "s", std::nullopt);
  ASSERT_TRUE(mvtest::add(f, *w, id, 1, kProgressPayload));
  auto b = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "s", std::nullopt);
  ASSERT_TRUE(a && b);
  const durability::CheckpointScope scope{"op/s", std::nullopt, a->plan};
  const auto pick = [&](std::optional<ObjectRef> local, std::optional<ObjectRef> ack) {
    return durability::checkpoint_predecessor(*f.store, scope, local, ack);
  };
  // The newer of two heads on one chain, whichever side it is on.
  EXPECT_EQ(*pick(a->head.link, b->head.link), b->head.link);
  EXPECT_EQ(*pick(b->head.link, a->head.link), b->head.link);
  EXPECT_EQ(*pick(std::nullopt, std::nullopt), std::nullopt);
  // A fork: another chain of this slot and plan that does not hold `a`.
  auto fork = durability::checkpoint_bytes(*f.store, scope, std::nullopt, "{\"fork\":1}", {}, std::nullopt);
  ASSERT_TRUE(fork) << fork.error().text();
  expect_refusal(pick(a->head.link, fork->head.link), Code::TRANSACTION_CONFLICT,
                 "local and acknowledged checkpoint chains forked");
  const auto row = **morvelin_core::meta::derived_row(*f.meta, id);
  expect_refusal(dv::retain_progress(*f.store, row, fork->head.link), Code::TRANSACTION_CONFLICT,
                 "local and acknowledged checkpoint chains forked");
  // A head of another transaction's work is refused, and the root keeps b.
  const std::string other = mvtest::txn_id(2);
  auto w2 = mvtest::open(f, other, 1);
  ASSERT_TRUE(w2);
  auto foreign = dv::checkpoint_progress(w2->store, *f.meta, other, 1, "op", "s", std::nullopt);
  ASSERT_TRUE(foreign);
  expect_refusal(dv::retain_progress(*f.store, row, foreign->head.link), Code::CROSS_SUBJECT_REPLAY,
                 "checkpoint cursor differs from its operation or plan");
  expect_refusal(dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "s", foreign->head.link),
                 Code::CROSS_SUBJECT_REPLAY, "checkpoint cursor differs from its operation or plan");
  EXPECT_EQ((*dv::roots::read(*f.store, id))->checkpoint, b->head.link);
  mvtest::close(f, *w2);
  mvtest::close(f, *w);
}

// A head carried to another store with its objects resumes the work there:
// the new transaction's row holds the checkpointed part and config.
TEST(DerivedProgress, BeginResumesFromAHead) {
  mvtest::DerivedStore a, b;
  ASSERT_EQ(a.built.manifest_ref, b.built.manifest_ref);
  const std::string id = mvtest::txn_id(1);
  auto w = writing(a, id);
  ASSERT_TRUE(w);
  auto cp = dv::checkpoint_progress(w->store, *a.meta, id, 1, "op", "s", std::nullopt);
  ASSERT_TRUE(cp) << cp.error().text();
  mvtest::close(a, *w);
  auto docs = durability::local_documents(*a.store, *cp->head.link);
  auto chain = durability::local_chain(*a.store, *cp->head.link, cp->plan);
  ASSERT_TRUE(docs && chain);
  std::vector<ObjectRef> copy = *docs;
  copy.insert(copy.end(), chain->blobs.begin(), chain->blobs.end());
  for (const auto& r : copy) {
    std::ifstream in(a.store->object_path(r.sha256), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(b.put(bytes), r);
  }
  // Another transaction's head is dropped; this one's is folded in.
  auto other = mvtest::open(b, mvtest::txn_id(2), 1, 300, cp->head.link);
  ASSERT_TRUE(other);
  EXPECT_EQ(*morvelin_core::meta::part_count(*b.meta, mvtest::txn_id(2)), 0u);
  EXPECT_FALSE((*dv::roots::read(*b.store, mvtest::txn_id(2)))->checkpoint);
  auto resumed = mvtest::open(b, id, 1, 300, cp->head.link);
  ASSERT_TRUE(resumed);
  auto row = *morvelin_core::meta::derived_row(*b.meta, id);
  ASSERT_EQ(row->added_parts.size(), 1u);
  EXPECT_EQ(row->added_configs, (std::vector<dv::AddedConfig>{{"extra", kConfig}}));
  EXPECT_EQ((*dv::roots::read(*b.store, id))->checkpoint, cp->head.link);
  // The restored work validates against its declaration and sources.
  auto decl = mvtest::declaration_over(b.built);
  const std::string text = *decl.canonical_work_bytes();
  EXPECT_TRUE(dv::validate_checkpoint(*b.store, *b.meta, id, text, *cp->head.link, "op", "s", cp->plan,
                                      mvtest::unretained()));
  expect_refusal(dv::validate_checkpoint(*b.store, *b.meta, id, " " + text, *cp->head.link, "op", "s", cp->plan,
                                         mvtest::unretained()),
                 Code::NONCANONICAL_ENCODING, "derived declaration differs from its canonical bytes");
  expect_refusal(dv::validate_checkpoint(*b.store, *b.meta, id, text, *cp->head.link, "op", "t", cp->plan,
                                         mvtest::unretained()),
                 Code::CROSS_SUBJECT_REPLAY, "derived checkpoint differs from current operation, slot or plan");
  mvtest::close(b, *other);
  mvtest::close(b, *resumed);
}

}  // namespace

namespace {

// The writer's cursor: repeated checkpoints append only what is new, never
// read earlier documents, and give way to the full path whenever the store
// disagrees with it.
TEST(DerivedProgress, CursorAppendsOnlyWhatIsNew) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  std::optional<dv::CheckpointCursor> cursor;
  auto first = dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", std::nullopt, cursor);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->accepted, 0u);
  // Nothing new: the same head, nothing written.
  const auto before = *f.store->objects();
  EXPECT_EQ(*dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", first->head.link, cursor), *first);
  EXPECT_EQ(*f.store->objects(), before);

  // A part accepted and handed to the cursor, as the writer does.
  auto written = mvtest::add(f, *w, id, 1, kProgressPayload);
  ASSERT_TRUE(written);
  cursor->pending.push_back(dv::AddedPart{written->part, "unet", "new", "data"});
  // The fast path reads no earlier document: with the first progress
  // document gone it still appends.
  auto chain = durability::local_chain(*f.store, *first->head.link, first->plan);
  ASSERT_TRUE(chain);
  std::filesystem::remove(f.store->object_path(chain->progress[0].sha256));
  auto second = dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", std::nullopt, cursor);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->head.links, first->head.links + 1);
  EXPECT_EQ((*dv::roots::read(*f.store, id))->checkpoint, second->head.link);
  EXPECT_EQ(cursor->accepted, 1u);

  // A config clears the cursor (as the writer does); the full path then
  // runs, and it needs the chain whole.
  ASSERT_TRUE(mvtest::add_extra(f, id, 1, kConfig));
  cursor.reset();
  EXPECT_FALSE(dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", std::nullopt, cursor));
  EXPECT_FALSE(cursor);
  mvtest::close(f, *w);
}

// Another process recording a newer head, or accepting parts, makes the
// cursor give way to the full path.
TEST(DerivedProgress, CursorGivesWayToTheStore) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  std::optional<dv::CheckpointCursor> cursor;
  auto first = dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", std::nullopt, cursor);
  ASSERT_TRUE(first);
  // Another process: a part accepted and a full checkpoint recorded.
  {
    mvtest::Child other([&](mvtest::Child&) {
      auto store = morvelin_core::store::Store::open(f.root());
      auto m = morvelin_core::meta::Meta::open(*store);
      if (!store || !m) ::_exit(9);
      auto b = dv::begin(*store, *m, id, 1, mvtest::declaration_over(f.built), mvtest::unretained());
      if (!b) ::_exit(8);
      mvtest::PartReader r(kProgressPayload);
      if (!dv::add_indexed_part(*store, *m, id, 1, b->additions, "unet", "new", "data", r)) ::_exit(7);
      if (!dv::checkpoint_progress(*store, *m, id, 1, "op", "s", std::nullopt)) ::_exit(6);
      dv::release_guards(*m, std::move(b->hold), std::move(b->leases));
      ::_exit(0);
    });
    ASSERT_EQ(other.join(), 0);
  }
  const auto recorded = (*dv::roots::read(*f.store, id))->checkpoint;
  ASSERT_NE(recorded, first->head.link);
  // The cursor saw no part; the full path returns the newer head unchanged.
  auto again = dv::checkpoint_indexed(w->store, *f.meta, id, 1, "op", "s", std::nullopt, cursor);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->head.link, recorded);
  EXPECT_EQ(cursor->accepted, 1u);
  mvtest::close(f, *w);
}

// A checkpoint's root names objects no epoch of this writer holds: the
// segments a session that died had accepted, and a segment a put found
// already present (another writer's, never synced). Both the full path and
// the cursor sync each object, with the directories naming it, before the
// root is written.
TEST(DerivedProgress, CheckpointsSyncEveryObjectTheirRootNames) {
  mvtest::DerivedStore f;
  const std::string resumed = mvtest::txn_id(1), sharing = mvtest::txn_id(2);
  std::optional<ObjectRef> segment;
  {
    auto dead = mvtest::open(f, resumed, 1);
    ASSERT_TRUE(dead);
    auto written = mvtest::add(f, *dead, resumed, 1, kProgressPayload);
    ASSERT_TRUE(written) << written.error().text();
    segment = std::get<morvelin_core::header::Body::Segments>(written->part.body.v).refs.at(0);
    // Gone without finishing its epoch: its marker stays, its segment unsynced.
    dv::release_guards(*f.meta, std::move(dead->begun.hold), std::move(dead->begun.leases));
  }
  const fs::path file = f.store->object_path(segment->sha256);
  const auto syncs_of = [&](auto&& call) {
    morvelin_core::sys::testing::SyncRecorder rec;
    call();
    std::vector<fs::path> out;
    for (const auto& e : rec.events()) out.push_back(e.path);
    return out;
  };
  const bool ephemeral = f.store->fs_class() == morvelin_core::disk::FsClass::Ephemeral;
  const auto expect_synced = [&](const std::vector<fs::path>& synced) {
    for (const fs::path& p : {file, file.parent_path(), file.parent_path().parent_path(), f.root()})
      EXPECT_EQ(std::count(synced.begin(), synced.end(), p) > 0, !ephemeral) << p;
  };

  auto w = mvtest::open(f, resumed, 2);
  ASSERT_TRUE(w);
  expect_synced(syncs_of([&] {
    auto cp = dv::checkpoint_progress(w->store, *f.meta, resumed, 2, "op", "s", std::nullopt);
    ASSERT_TRUE(cp) << cp.error().text();
  }));
  mvtest::close(f, *w);

  auto other = mvtest::open(f, sharing, 1);
  ASSERT_TRUE(other);
  std::optional<dv::CheckpointCursor> cursor;
  ASSERT_TRUE(dv::checkpoint_indexed(other->store, *f.meta, sharing, 1, "op", "s", std::nullopt, cursor));
  auto written = mvtest::add(f, *other, sharing, 1, kProgressPayload);  // the same bytes: found present
  ASSERT_TRUE(written);
  EXPECT_EQ(written->deduped_bytes, kProgressPayload.size());
  cursor->pending.push_back(dv::AddedPart{written->part, "unet", "new", "data"});
  expect_synced(syncs_of([&] {
    ASSERT_TRUE(dv::checkpoint_indexed(other->store, *f.meta, sharing, 1, "op", "s", std::nullopt, cursor));
  }));
  EXPECT_EQ(cursor->accepted, 1u);  // through the cursor
  mvtest::close(f, *other);
}

}  // namespace
