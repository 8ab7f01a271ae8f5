// What derived outputs hold against a real collection (private roots with
// their checkpoint chains, parts journals, retained results), retained
// results through their three states, and the registration of restores.
#include "core/derived/results/hooks.hpp"

#include <gtest/gtest.h>

#include "core/collect/gc.hpp"
#include "core/derived/results/commit.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/results/retention.hpp"
#include "core/derived/records/roots.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
namespace retention = morvelin_core::derived::retention;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

const std::string kHookedPart = mvtest::payload(300, 7);

bool resident(const mvtest::DerivedStore& f, const ObjectRef& r) { return fs::exists(f.store->object_path(r.sha256)); }
bool manifest_resident(const mvtest::DerivedStore& f, const ObjectRef& r) {
  return fs::exists(morvelin_core::store::manifest_path(f.root(), r.sha256));
}

struct Done {
  dv::ReceiptFacts receipt;
  std::vector<ObjectRef> chain;  // every object and link document of the checkpoint
};

// A transaction that checkpointed and committed; nothing of it live.
Done committed(const mvtest::DerivedStore& f, const std::string& id) {
  auto w = mvtest::open(f, id, 1);
  EXPECT_TRUE(w);
  EXPECT_TRUE(mvtest::add(f, *w, id, 1, kHookedPart));
  EXPECT_TRUE(mvtest::add_extra(f, id, 1, R"({"a":1})"));
  auto cp = dv::checkpoint_progress(w->store, *f.meta, id, 1, "op", "s", std::nullopt);
  EXPECT_TRUE(cp);
  auto receipt = dv::commit(w->store, *f.meta, id, 1);
  EXPECT_TRUE(receipt) << receipt.error().text();
  mvtest::close(f, *w);
  Done d{*receipt, *morvelin_core::durability::local_documents(*f.store, *cp->head.link)};
  auto chain = morvelin_core::durability::local_chain(*f.store, *cp->head.link, cp->plan);
  d.chain.insert(d.chain.end(), chain->blobs.begin(), chain->blobs.end());
  return d;
}

std::string receipt_digest(const dv::ReceiptFacts& r) {
  return morvelin_core::ids::object_id(morvelin_core::canon::write(r.to_value()));
}

TEST(DerivedHooks, CollectionKeepsWhatDerivedOutputsHold) {
  mvtest::DerivedStore f;
  EXPECT_TRUE(dv::retained_objects(*f.store)->empty());
  const std::string id = mvtest::txn_id(1);
  const Done done = committed(f, id);
  // The committed root names its checkpoint (kept by the commit's pending
  // mark) and its manifest; an orphan blob goes.
  ASSERT_TRUE((*dv::roots::read(*f.store, id))->checkpoint);
  const ObjectRef orphan = mvtest::put_blob(*f.store, 1000, 99);
  ASSERT_TRUE(morvelin_core::gc::collect(f.root(), false));
  EXPECT_FALSE(resident(f, orphan));
  for (const auto& r : done.chain) EXPECT_TRUE(resident(f, r)) << r.id();
  EXPECT_TRUE(resident(f, mvtest::ref_of(kHookedPart)));
  EXPECT_TRUE(manifest_resident(f, done.receipt.manifest));
  EXPECT_TRUE(resident(f, done.receipt.header));
  // A retention keeps the manifest after the root goes with the disposal.
  const std::string rid = "sha256:" + std::string(64, 'a');
  ASSERT_TRUE(retention::retain_result(*f.store, *f.meta, id, receipt_digest(done.receipt), rid));
  ASSERT_TRUE(dv::dispose(*f.store, *f.meta, id));
  auto rooted = dv::rooted_manifests(*f.store);
  ASSERT_TRUE(rooted);
  EXPECT_NE(std::find(rooted->begin(), rooted->end(), done.receipt.manifest), rooted->end());
  ASSERT_TRUE(morvelin_core::gc::collect(f.root(), false));
  EXPECT_TRUE(manifest_resident(f, done.receipt.manifest));
  // Released: nothing holds the result any more.
  ASSERT_TRUE(retention::release_retention(*f.store, *f.meta, id, receipt_digest(done.receipt), rid));
  ASSERT_TRUE(morvelin_core::gc::collect(f.root(), false));
  EXPECT_FALSE(manifest_resident(f, done.receipt.manifest));
  EXPECT_FALSE(resident(f, mvtest::ref_of(kHookedPart)));
}

// A document collection cannot read might name anything: it fails closed,
// deleting nothing.
TEST(DerivedHooks, UnreadableRootsFailCollectionClosed) {
  mvtest::DerivedStore f;
  const ObjectRef orphan = mvtest::put_blob(*f.store, 1000, 99);
  struct Case {
    fs::path file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"roots/derived/notes.json", "{}"},
      {"roots/retained-derived/" + std::string(64, 'b') + ".json", R"({"released":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    mvtest::write_file(f.root() / c.file, c.bytes);
    EXPECT_FALSE(morvelin_core::gc::collect(f.root(), false));
    EXPECT_TRUE(resident(f, orphan));
    fs::remove(f.root() / c.file);
  }
  // A root whose checkpoint link is gone: the object hook fails, the
  // manifest hook (which reads no chain) still answers.
  const std::string id = mvtest::txn_id(1);
  const Done done = committed(f, id);
  const ObjectRef head = *(*dv::roots::read(*f.store, id))->checkpoint;
  fs::remove(f.store->object_path(head.sha256));
  EXPECT_FALSE(dv::retained_objects(*f.store));
  EXPECT_TRUE(dv::rooted_manifests(*f.store));
  EXPECT_FALSE(morvelin_core::gc::collect(f.root(), false));
  EXPECT_TRUE(resident(f, orphan));
}

TEST(DerivedHooks, RetentionStates) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  const Done done = committed(f, id);
  const std::string digest = receipt_digest(done.receipt);
  const auto rid = [](char c) { return "sha256:" + std::string(64, c); };
  // Released before ever acquired: a permanent marker without manifest.
  auto early = retention::release_retention(*f.store, *f.meta, id, digest, rid('1'));
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_TRUE(early->released);
  EXPECT_FALSE(early->manifest);
  expect_refusal(retention::retain_result(*f.store, *f.meta, id, digest, rid('1')), Code::TRANSACTION_CLOSED,
                 "retention was permanently released");
  // Held twice alike; another result under the id is refused both ways.
  auto a = retention::retain_result(*f.store, *f.meta, id, digest, rid('2'));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->manifest, done.receipt.manifest);
  EXPECT_EQ(*retention::retain_result(*f.store, *f.meta, id, digest, rid('2')), *a);
  const std::string other = "sha256:" + std::string(64, 'c');
  expect_refusal(retention::retain_result(*f.store, *f.meta, id, other, rid('2')), Code::CROSS_SUBJECT_REPLAY,
                 "retention already names a different result");
  expect_refusal(retention::release_retention(*f.store, *f.meta, id, other, rid('2')), Code::CROSS_SUBJECT_REPLAY,
                 "retention already names a different result");
  expect_refusal(retention::retain_result(*f.store, *f.meta, id, other, rid('3')), Code::OBJECT_ID_MISMATCH,
                 "retained result receipt differs from committed computation");
  expect_refusal(retention::retain_result(*f.store, *f.meta, mvtest::txn_id(9), digest, rid('3')), Code::ROOT_ABSENT,
                 "derived result is absent");
  // After disposal, A is an independent owner for B; with both released,
  // nothing owns the result.
  ASSERT_TRUE(dv::dispose(*f.store, *f.meta, id));
  ASSERT_TRUE(retention::retain_result(*f.store, *f.meta, id, digest, rid('4')));
  for (char c : {'2', '4'}) {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(retention::release_retention(*f.store, *f.meta, id, digest, rid(c))->released);
  }
  expect_refusal(retention::retain_result(*f.store, *f.meta, id, digest, rid('5')), Code::TRANSACTION_CLOSED,
                 "result has no original or independent retained owner");
  // An open transaction's result cannot be retained.
  const std::string open_id = mvtest::txn_id(2);
  auto w = mvtest::open(f, open_id, 1);
  ASSERT_TRUE(w);
  expect_refusal(retention::retain_result(*f.store, *f.meta, open_id, digest, rid('6')), Code::TRANSACTION_CLOSED,
                 "only a retained committed result can acquire another owner");
  mvtest::close(f, *w);
}

TEST(DerivedHooks, RestoreRegistration) {
  mvtest::DerivedStore f;
  const std::string bare = mvtest::txn_id(1);
  const ObjectRef object = mvtest::put_blob(*f.store, 500, 3);
  expect_refusal(dv::retain_restore(*f.store, *f.meta, bare, 0, std::nullopt), Code::NUMBER_RANGE,
                 "restore writer epoch is outside the canonical range");
  // No row: only the root changes; epochs never go back.
  ASSERT_TRUE(dv::retain_restore(*f.store, *f.meta, bare, 7, std::nullopt));
  ASSERT_TRUE(dv::retain_restore(*f.store, *f.meta, bare, 7, object));
  ASSERT_TRUE(dv::retain_restore(*f.store, *f.meta, bare, 7, object));
  auto root = *dv::roots::read(*f.store, bare);
  EXPECT_EQ(root->restore_epoch, 7u);
  EXPECT_EQ(root->blobs, std::vector<ObjectRef>{object});
  expect_refusal(dv::retain_restore(*f.store, *f.meta, bare, 5, std::nullopt), Code::WRITER_FENCED,
                 "restored object is behind the retained restore epoch");
  expect_refusal(dv::retain_restore(*f.store, *f.meta, bare, 7, ObjectRef{object.sha256, object.length + 1}),
                 Code::LENGTH_MISMATCH, fmt::format("restored checkpoint object: {} is {} bytes in its verification record, reference says {}",
                                                    object.id(), object.length, object.length + 1));
  // Against a row: the live writer, a fenced epoch, an unfenced writer.
  const std::string id = mvtest::txn_id(2);
  auto w = mvtest::open(f, id, 3);
  ASSERT_TRUE(w);
  struct Case {
    std::uint64_t epoch;
    std::optional<Code> code;  // none: accepted
    std::string detail;
  };
  const std::vector<Case> cases = {
      {3, std::nullopt, ""},
      {2, Code::WRITER_FENCED, "restored object is behind the writer fence"},
      {4, Code::STORE_BUSY, "prior writer must be fenced before restoration"},
  };
  for (const auto& c : cases) {
    auto r = dv::retain_restore(*f.store, *f.meta, id, c.epoch, std::nullopt);
    if (!c.code) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      expect_refusal(r, *c.code, c.detail);
    }
  }
  // The live writer's epoch is not recorded as a restore epoch.
  EXPECT_FALSE((*dv::roots::read(*f.store, id))->restore_epoch);
  ASSERT_TRUE(dv::fence(*f.meta, id, 3));
  ASSERT_TRUE(dv::retain_restore(*f.store, *f.meta, id, 4, std::nullopt));
  EXPECT_EQ((*dv::roots::read(*f.store, id))->restore_epoch, 4u);
  mvtest::close(f, *w);
  ASSERT_TRUE(dv::abandon(*f.store, *f.meta, id));
  expect_refusal(dv::retain_restore(*f.store, *f.meta, id, 9, std::nullopt), Code::TRANSACTION_CLOSED,
                 "restored transaction is already closed");
}

}  // namespace
