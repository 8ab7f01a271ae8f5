// Checkpoint roots over a real checkpoint written through the checkpoint
// layer and recorded in a repository document of the store.
#include "core/roots/checkpoint_root.hpp"

#include <gtest/gtest.h>

#include "core/repository/documents/repository.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = morvelin_core::checkpoint_root;
namespace repo = morvelin_core::repository;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;
using mvtest::owner_id;

// Records `manifests` as checkpoints of acme/model (or `as`) in the store.
void record_repository(const morvelin_core::store::Store& s, std::vector<ObjectRef> manifests,
                       const char* org = "acme", const char* name = "model") {
  repo::Repository r(*repo::RepositoryName::make(org, name));
  // Callers may pass manifests in any order; the document lists them sorted.
  std::sort(manifests.begin(), manifests.end());
  for (const ObjectRef& m : manifests) r.checkpoints.push_back(repo::Checkpoint{.manifest = m});
  // The path stays acme/model whatever org and name say. That lets a test store a document that
  // names another repository under the asked name. A later call in the same test replaces the
  // earlier document.
  const fs::path p = s.root() / "repos" / "acme" / "model.json";
  mvtest::write_file(p, r.canonical_bytes());
}

// The order of the members matters: built is made from fresh.store, and members are initialised in
// the order they are declared, so fresh must come first.
struct CheckpointRootFixture {
  CheckpointRootFixture() : built(mvtest::build_checkpoint(*fresh.store, false)) {}
  const morvelin_core::store::Store& store() const { return *fresh.store; }
  mvtest::FreshStore fresh;
  mvtest::Built built;
};

TEST(CheckpointRoot, RetainNeedsTheRepositoryToListTheCheckpoint) {
  CheckpointRootFixture f;
  const std::string owner = owner_id(1);
  expect_refusal(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref), Code::REPOSITORY_ABSENT,
                 "checkpoint source repository acme/model is absent");
  record_repository(f.store(), {mvtest::ref_of("another manifest")});
  expect_refusal(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref), Code::ROOT_ABSENT,
                 "checkpoint has no exact source repository membership");
  // A document stored under the asked name that names another repository.
  record_repository(f.store(), {f.built.manifest_ref}, "other", "model");
  expect_refusal(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref), Code::ROOT_ABSENT,
                 "checkpoint has no exact source repository membership");
  // None of the three refusals above left a root behind. read gives a result holding an optional,
  // so one dereference takes the result and the negation tests for an absent root.
  EXPECT_FALSE(*cr::read(f.store(), owner));
  record_repository(f.store(), {f.built.manifest_ref});
  auto r = cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->released);
  EXPECT_EQ(r->repository.display(), "acme/model");
  // What retain returns is compared with what a separate read finds in the store, so the returned
  // value matches the recorded one.
  EXPECT_EQ(**cr::read(f.store(), owner), *r);
  // Confirmed again without the repository: membership is checked once.
  fs::remove(f.store().root() / "repos/acme/model.json");
  // The same retain would now fail with REPOSITORY_ABSENT if it looked for the repository again,
  // as the first call in this test did. An existing root for the same owner and subject answers
  // instead.
  EXPECT_EQ(*cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref), *r);
  auto held = cr::held_objects(f.store());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].kind, "vasktensors");
}

TEST(CheckpointRoot, ReleaseIsFinal) {
  CheckpointRootFixture f;
  record_repository(f.store(), {f.built.manifest_ref});
  const std::string owner = owner_id(2), never = owner_id(3);
  ASSERT_TRUE(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref));
  auto released = cr::release(f.store(), owner, "acme/model", f.built.manifest_ref);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->released);
  // Releasing twice is not an error: the second call returns a record equal to the first.
  EXPECT_EQ(*cr::release(f.store(), owner, "acme/model", f.built.manifest_ref), *released);
  expect_refusal(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref), Code::TRANSACTION_CLOSED,
                 "checkpoint root was permanently released");
  // Released without ever retaining: no subject may be retained after.
  ASSERT_TRUE(cr::release(f.store(), never, "acme/model", f.built.manifest_ref));
  expect_refusal(cr::retain(f.store(), never, "acme/model", f.built.manifest_ref), Code::TRANSACTION_CLOSED,
                 "checkpoint root was permanently released");
  // This owner is already released, and no acme/other document exists. The answer is still the
  // subject mismatch, so that comparison comes before both the released check and the repository
  // lookup.
  expect_refusal(cr::retain(f.store(), never, "acme/other", f.built.manifest_ref), Code::CROSS_SUBJECT_REPLAY,
                 "checkpoint root already names another subject");
  // Both owners still have a root on record, but a released root holds no objects.
  EXPECT_EQ(*cr::held_objects(f.store()), std::vector<morvelin_core::storage::HeldKey>{});
}

TEST(CheckpointRoot, RetainVerifiesTheClosureWithoutRehashing) {
  CheckpointRootFixture f;
  record_repository(f.store(), {f.built.manifest_ref});
  const std::string owner = owner_id(4);
  ASSERT_TRUE(cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref));
  // A segment whose file changed behind the store has no current record.
  const ObjectRef seg = f.built.header.assets[0].asset.segments[1];
  const fs::path blob = f.store().object_path(seg.sha256);
  ::chmod(blob.c_str(), 0644);
  mvtest::write_file(blob, "world!");
  // The owner already has a live root, so this is a confirmation. It skips the membership check,
  // as shown above, but still goes over the closure, and therefore notices the changed segment.
  auto r = cr::retain(f.store(), owner, "acme/model", f.built.manifest_ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT);
  // Only the start of the message is compared; the code and this prefix are what the test fixes.
  EXPECT_TRUE(r.error().detail.starts_with("checkpoint root closure has no current verification record: "));
  // A failed confirmation does not release the root. The one from the first retain stays in force.
  EXPECT_FALSE((*cr::read(f.store(), owner))->released);
  // A segment gone from the store: a first retain writes nothing.
  fs::remove(blob);
  // A missing segment has its own code, OBJECT_ABSENT, while the changed one above gave
  // OBJECT_CORRUPT. A new owner is used so that this is a first retain and not a confirmation.
  expect_refusal(cr::retain(f.store(), owner_id(5), "acme/model", f.built.manifest_ref), Code::OBJECT_ABSENT,
                 "sha256:" + seg.sha256 +
                     " is committed by this manifest but absent from the store — refusing to install a root over "
                     "missing objects");
  EXPECT_FALSE(*cr::read(f.store(), owner_id(5)));
}

TEST(CheckpointRoot, IdentityIsCheckedInOrderBeforeAnyLock) {
  CheckpointRootFixture f;
  ObjectRef empty = f.built.manifest_ref;
  empty.length = 0;
  // The owner is malformed as well, yet the refusal is about the manifest length, so that is
  // checked first. No repository document exists in this test, so these refusals also come before
  // any repository lookup, which would give REPOSITORY_ABSENT.
  expect_refusal(cr::retain(f.store(), "not an owner", "acme/model", empty), Code::LENGTH_MISMATCH,
                 "checkpoint root manifest is empty");
  expect_refusal(cr::retain(f.store(), owner_id(6), "acme", f.built.manifest_ref), Code::KEY_GRAMMAR,
                 "checkpoint source repository must be org/name");
  auto two = cr::retain(f.store(), owner_id(6), "acme/a/b", f.built.manifest_ref);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().code, Code::KEY_GRAMMAR);
  // The message quotes only "abc": the sha256: prefix is taken off before the remaining digits are
  // checked.
  expect_refusal(cr::retain(f.store(), "sha256:abc", "acme/model", f.built.manifest_ref), Code::MALFORMED_DIGEST,
                 "checkpoint root owner: \"abc\" is not 64 lowercase hex");
  // Even the directory for roots is missing, so a refused identity leaves no trace in the store.
  EXPECT_FALSE(fs::exists(f.store().root() / "roots/checkpoints"));
}

TEST(CheckpointRoot, OrdinaryFileManifestIsNoCheckpoint) {
  CheckpointRootFixture f;
  const ObjectRef files = mvtest::put_files(f.store(), {{"a", f.fresh.put("alpha")}});
  // The file manifest is listed in the repository on purpose. Membership then passes, and the
  // refusal can come only from the manifest having no header attachment.
  record_repository(f.store(), {files});
  expect_refusal(cr::retain(f.store(), owner_id(7), "acme/model", files), Code::ATTACHMENT_CARDINALITY,
                 "not a checkpoint manifest: no vasktensors header attachment");
}

TEST(CheckpointRoot, CheckSourceWritesNothing) {
  CheckpointRootFixture f;
  record_repository(f.store(), {f.built.manifest_ref});
  EXPECT_TRUE(cr::check_source(f.store(), "acme/model", f.built.manifest_ref));
  // The check succeeded, yet the directory that retain would fill was not created.
  EXPECT_FALSE(fs::exists(f.store().root() / "roots/checkpoints"));
  expect_refusal(cr::check_source(f.store(), "acme", f.built.manifest_ref), Code::KEY_GRAMMAR,
                 "checkpoint source repository must be org/name");
}

TEST(CheckpointRoot, DamagedFilesAndStrayNames) {
  CheckpointRootFixture f;
  record_repository(f.store(), {f.built.manifest_ref});
  const std::string a = owner_id(8), b = owner_id(9);
  ASSERT_TRUE(cr::retain(f.store(), a, "acme/model", f.built.manifest_ref));
  ASSERT_TRUE(cr::retain(f.store(), b, "acme/model", f.built.manifest_ref));
  const fs::path dir = f.store().root() / "roots/checkpoints";
  const fs::path file = dir / (mvtest::hex_of(a) + ".json");
  const std::string bytes = mvtest::read_all(file);
  // The file now holds a well-formed root, but under the wrong owner's name. Only comparing the
  // file name with the owner inside the document can reveal that.
  mvtest::write_file(file, mvtest::read_all(dir / (mvtest::hex_of(b) + ".json")));
  expect_refusal(cr::held_objects(f.store()), Code::CROSS_SUBJECT_REPLAY, "checkpoint root path names another owner");
  // One byte over the cap, 4097 against 4096. The content is blank and could not be parsed either,
  // so the reported code shows that size is judged before content.
  mvtest::write_file(file, std::string(cr::kRootCap + 1, ' '));
  expect_refusal(cr::read(f.store(), a), Code::SIZE_CAP, "4097 bytes exceeds cap 4096");
  // create_symlink fails if the name exists, so the oversized file has to go first.
  fs::remove(file);
  fs::create_symlink(dir / (mvtest::hex_of(b) + ".json"), file);
  // There is a single link here and no loop. The system gives this error when a file is opened
  // with links forbidden, so even a link to another sound root is refused.
  expect_refusal(cr::read(f.store(), a), Code::IO_FAILED,
                 "checkpoint root: Too many levels of symbolic links (os error 40)");
  fs::remove(file);
  // Puts the first owner's original bytes back, so that the count below covers two sound roots and
  // the stray text file is the only odd entry.
  mvtest::write_file(file, bytes);
  mvtest::write_file(dir / "notes.txt", "skipped");
  EXPECT_EQ(cr::held_objects(f.store())->size(), 2u);
  // A name without the .json ending is skipped, but one with it must be an owner's digest. A
  // single bad name makes the whole listing fail instead of being left out.
  mvtest::write_file(dir / "stray.json", "{}");
  expect_refusal(cr::held_objects(f.store()), Code::MALFORMED_DIGEST,
                 "checkpoint root owner: \"stray\" is not 64 lowercase hex");
}

}  // namespace
