// Ending derived transactions on real stores: commit with its receipt,
// fence, abandonment, adoption, disposal and lookup; commits killed between
// their steps in a child process, then looked up and retried; and what a
// commit makes durable before the row says committed.
#include "core/derived/results/commit.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/base/os/sys.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/store/handle/unsynced.hpp"
#include "tests/support/child.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

const std::string kCommitPayload = mvtest::payload(300, 7);

// A transaction of session 1 with its part and its config accepted; the
// writer's guards released and its epoch finished.
void accepted(const mvtest::DerivedStore& f, const std::string& id) {
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(mvtest::add(f, *w, id, 1, kCommitPayload));
  ASSERT_TRUE(mvtest::add_extra(f, id, 1, R"({"a":1})"));
  mvtest::close(f, *w);
}

dv::DispositionResult committed_as(const dv::Lookup& l) {
  const auto* r = std::get_if<dv::DispositionResult>(&l.v);
  EXPECT_TRUE(r);
  return r ? *r : dv::DispositionResult{};
}

// Every object the manifest reaches is resident and hashes to its name.
void expect_whole(const mvtest::DerivedStore& f, const ObjectRef& manifest) {
  auto m = f.store->read_manifest(manifest);
  ASSERT_TRUE(m) << m.error().text();
  auto walk = morvelin_core::checkpoint::walk(*f.store, *m);
  ASSERT_TRUE(walk) << walk.error().text();
  for (const auto& r : walk->reached) EXPECT_EQ(*f.store->hash_object(r.object.sha256), r.object.sha256);
}

TEST(DerivedCommit, CommitsOnceThenAdoptsAndDisposes) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto w = mvtest::open(f, id, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(mvtest::add(f, *w, id, 1, kCommitPayload));
  // The config is missing: refused, and the row stays open for the writer.
  auto missing = dv::commit(w->store, *f.meta, id, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::ARTIFACT_INCOMPLETE);
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, id), dv::Lookup{dv::Lookup::Open{1}});
  ASSERT_TRUE(mvtest::add_extra(f, id, 1, R"({"a":1})"));
  auto receipt = dv::commit(w->store, *f.meta, id, 1);
  ASSERT_TRUE(receipt) << receipt.error().text();
  mvtest::close(f, *w);
  EXPECT_EQ(receipt->added_objects, std::vector<ObjectRef>{mvtest::ref_of(kCommitPayload)});
  const auto value = morvelin_core::canon::write(receipt->to_value());
  EXPECT_NE(value.find(R"("inherit_observation":{"bytes":)"), std::string::npos);
  EXPECT_NE(value.find(R"("hashes":0,)"), std::string::npos);
  EXPECT_NE(value.find(R"("declaration_digest":"sha256:)" + mvtest::oracle_hex(receipt->declaration)), std::string::npos);
  expect_whole(f, receipt->manifest);
  const dv::Disposition pending{dv::Disposition::Pending{}};
  const dv::Disposition adopted{dv::Disposition::Adopted{"scratch-a"}};
  const dv::Disposition released{dv::Disposition::Released{}};
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, id), (dv::Lookup{dv::DispositionResult{*receipt, pending}}));
  expect_refusal(dv::commit(*f.store, *f.meta, id, 1), Code::TRANSACTION_CLOSED, fmt::format("{} is committed", id));

  // Adoption is idempotent under one name and exclusive across names.
  for (int i = 0; i < 2; ++i) {
    auto a = dv::adopt(*f.store, *f.meta, id, "scratch-a");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, (dv::DispositionResult{*receipt, adopted}));
  }
  expect_refusal(dv::adopt(*f.store, *f.meta, id, "scratch-b"), Code::DISPOSITION_CONFLICT,
                 "derived result was adopted under another name or already released");
  expect_refusal(dv::adopt(*f.store, *f.meta, id, "bad name"), Code::KEY_GRAMMAR,
                 "private scratch root: \"bad name\" leaves the ASCII name grammar");
  EXPECT_EQ(committed_as(*dv::lookup(*f.store, *f.meta, id)).disposition, adopted);
  // A second transaction may not take the same scratch name.
  const std::string other = mvtest::txn_id(2);
  accepted(f, other);
  auto writer = dv::writer_store(*f.store);
  ASSERT_TRUE(dv::commit(*writer, *f.meta, other, 1));
  ASSERT_TRUE(dv::finish_writer(*writer));
  expect_refusal(dv::adopt(*f.store, *f.meta, other, "scratch-a"), Code::DISPOSITION_CONFLICT,
                 "private scratch root already names another transaction");

  for (int i = 0; i < 2; ++i) {
    auto d = dv::dispose(*f.store, *f.meta, id);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, (dv::DispositionResult{*receipt, released}));
  }
  EXPECT_FALSE(*dv::roots::read(*f.store, id));
  EXPECT_EQ(committed_as(*dv::lookup(*f.store, *f.meta, id)).disposition, released);
}

TEST(DerivedCommit, FenceAndAbandon) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  accepted(f, id);
  expect_refusal(dv::abandon(*f.store, *f.meta, id), Code::STORE_BUSY,
                 fmt::format("{} still has active WriterSessionId Some(1); fence it before abandonment", id));
  EXPECT_EQ(*dv::fence(*f.meta, id, 2), false);
  EXPECT_EQ(*dv::fence(*f.meta, id, 1), true);
  EXPECT_EQ(*dv::fence(*f.meta, id, 1), false);
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, id), dv::Lookup{dv::Lookup::Open{std::nullopt}});
  auto gone = dv::abandon(*f.store, *f.meta, id);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(*dv::roots::read(*f.store, id));
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, id), dv::Lookup{dv::Lookup::Abandoned{}});
  expect_refusal(dv::dispose(*f.store, *f.meta, id), Code::TRANSACTION_CLOSED, fmt::format("{} is not committed", id));
  expect_refusal(dv::adopt(*f.store, *f.meta, id, "x"), Code::TRANSACTION_CLOSED,
                 "only a committed result can be adopted");

  // An id never opened: abandoned for good, so no begin can use it.
  const std::string never = mvtest::txn_id(3);
  ASSERT_TRUE(dv::abandon(*f.store, *f.meta, never));
  EXPECT_FALSE(dv::begin(*f.store, *f.meta, never, 1, mvtest::declaration_over(f.built), mvtest::unretained()));
  const std::string unknown = mvtest::txn_id(4);
  expect_refusal(dv::fence(*f.meta, unknown, 1), Code::ROOT_ABSENT, fmt::format("no derived transaction {}", unknown));
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, unknown), dv::Lookup{dv::Lookup::Absent{}});

  // Abandoning a committed transaction hands back its receipt, unchanged.
  const std::string done = mvtest::txn_id(5);
  accepted(f, done);
  auto receipt = dv::commit(*f.store, *f.meta, done, 1);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(**dv::abandon(*f.store, *f.meta, done), *receipt);
  EXPECT_EQ(committed_as(*dv::lookup(*f.store, *f.meta, done)).receipt, *receipt);
}

// A commit killed in a child process at a step: the row is still open, the
// same session retries, and exactly one result is committed, every object
// whole. The kill points are the syncs of the commit (after the target's
// objects were put, and after every file was synced).
TEST(DerivedCommit, KilledCommitsAreLookedUpAndRetried) {
  for (const std::string stage : {"header", "root"}) {
    SCOPED_TRACE(stage);
    std::optional<mvtest::DerivedStore> f(std::in_place);
    const std::string id = mvtest::txn_id(1);
    accepted(*f, id);
    const fs::path root = f->root();
    const fs::path header_dir = root / "blobs";
    mvtest::Child child([&](mvtest::Child& c) {
      auto store = morvelin_core::store::Store::open(root);
      auto m = morvelin_core::meta::Meta::open(*store);
      if (!store || !m) ::_exit(9);
      morvelin_core::unsynced::testing::SyncObserver observer([&](const fs::path& p) {
        // "header": the first object file synced; "root": the store root,
        // the last directory synced before the private root is written.
        if ((stage == "header" && p.string().starts_with(header_dir.string())) || (stage == "root" && p == root))
          ::raise(SIGKILL);
        return 0;
      });
      c.ready();
      (void)dv::commit(*store, *m, id, 1);
      ::_exit(0);
    });
    ASSERT_TRUE(child.wait_ready());
    EXPECT_EQ(child.join(), -1);  // killed, not finished
    EXPECT_EQ(*dv::lookup(*f->store, *f->meta, id), dv::Lookup{dv::Lookup::Open{1}});
    auto receipt = dv::commit(*f->store, *f->meta, id, 1);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(committed_as(*dv::lookup(*f->store, *f->meta, id)).receipt, *receipt);
    expect_whole(*f, receipt->manifest);
  }
}

// A commit in another process paused after its long work, before its
// final catalog transaction; the parent fences its session meanwhile. The
// commit is refused, the row stays open without a writer, and abandonment
// then succeeds: the catalog orders the two processes.
TEST(DerivedCommit, AFenceBetweenACommitsStepsWins) {
  std::optional<mvtest::DerivedStore> f(std::in_place);
  const std::string id = mvtest::txn_id(1);
  accepted(*f, id);
  const fs::path root = f->root();
  mvtest::Child child([&](mvtest::Child& c) {
    auto store = morvelin_core::store::Store::open(root);
    auto m = morvelin_core::meta::Meta::open(*store);
    if (!store || !m) ::_exit(9);
    morvelin_core::unsynced::testing::SyncObserver observer([&](const fs::path& p) {
      if (p == root) {
        c.ready();
        if (c.command() != 'g') ::_exit(8);
      }
      return 0;
    });
    auto r = dv::commit(*store, *m, id, 1);
    ::_exit(!r && r.error().code == Code::WRITER_FENCED ? 0 : 1);
  });
  ASSERT_TRUE(child.wait_ready());
  EXPECT_TRUE(*dv::fence(*f->meta, id, 1));
  child.send('g');
  EXPECT_EQ(child.join(), 0);
  EXPECT_EQ(*dv::lookup(*f->store, *f->meta, id), dv::Lookup{dv::Lookup::Open{std::nullopt}});
  ASSERT_TRUE(dv::abandon(*f->store, *f->meta, id));
  EXPECT_EQ(*dv::lookup(*f->store, *f->meta, id), dv::Lookup{dv::Lookup::Abandoned{}});
}

// Killed after the private root was marked pending and before the row
// committed: the root names the manifest, the row is open; the retry
// commits the same manifest.
TEST(DerivedCommit, PendingRootBeforeTheRowIsRetried) {
  mvtest::DerivedStore f;
  const std::string first = mvtest::txn_id(1), second = mvtest::txn_id(2);
  accepted(f, first);
  accepted(f, second);
  // One declaration and the same additions build the same manifest.
  auto receipt = dv::commit(*f.store, *f.meta, first, 1);
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(dv::roots::pending(*f.store, second, receipt->manifest));
  EXPECT_EQ(*dv::lookup(*f.store, *f.meta, second), dv::Lookup{dv::Lookup::Open{1}});
  auto retried = dv::commit(*f.store, *f.meta, second, 1);
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ(retried->manifest, receipt->manifest);
  EXPECT_EQ(committed_as(*dv::lookup(*f.store, *f.meta, second)).disposition, dv::Disposition{dv::Disposition::Pending{}});
  // A root that names another manifest disagrees with the receipt.
  auto other = *dv::roots::read(*f.store, second);
  other->manifest = mvtest::ref_of("other");
  ASSERT_TRUE(dv::roots::write(*f.store, *other));
  expect_refusal(dv::lookup(*f.store, *f.meta, second), Code::DISPOSITION_CONFLICT,
                 "private root differs from its committed receipt");
}

// The segment a dead session accepted is in no epoch of the committing
// writer; the commit still syncs it (and every other object it adds).
TEST(DerivedCommit, SyncsEveryAddedObjectBeforeTheRow) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  auto dead = mvtest::open(f, id, 1);
  ASSERT_TRUE(dead);
  ASSERT_TRUE(mvtest::add(f, *dead, id, 1, kCommitPayload));
  dv::release_guards(*f.meta, std::move(dead->begun.hold), std::move(dead->begun.leases));
  auto w = mvtest::open(f, id, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(mvtest::add_extra(f, id, 2, R"({"a":1})"));
  std::vector<morvelin_core::sys::testing::SyncEvent> events;
  std::optional<dv::ReceiptFacts> receipt;
  {
    morvelin_core::sys::testing::SyncRecorder rec;
    auto r = dv::commit(w->store, *f.meta, id, 2);
    ASSERT_TRUE(r) << r.error().text();
    receipt = *r;
    events = rec.events();
  }
  mvtest::close(f, *w);
  const auto synced = [&](const fs::path& p) {
    return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.path == p; });
  };
  EXPECT_TRUE(synced(f.store->object_path(mvtest::ref_of(kCommitPayload).sha256)));
  EXPECT_TRUE(synced(f.store->object_path(receipt->header.sha256)));
  EXPECT_TRUE(synced(f.store->object_path(receipt->header.sha256).parent_path()));
  EXPECT_TRUE(synced(morvelin_core::store::manifest_path(f.root(), receipt->manifest.sha256)));
  EXPECT_TRUE(synced(f.root()));
}

}  // namespace
