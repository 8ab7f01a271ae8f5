// Tree roots: the writer and imports, creation, recipients, releases,
// delivery, the conversion roster and what collection is told is held, on
// real stores with trees written as local files.
#include "core/roots/source_artifact.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/format/canon.hpp"
#include "core/roots/prefix.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = morvelin_core::source_artifact;
namespace sys = morvelin_core::sys;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;
using mvtest::owner_id;

// Gives a test its own store and writes member trees beneath that store's scratch directory. Two
// trees in one test take different `dir` names, as "src" and "other" do, so that their files stay
// apart.
struct SourceArtifactFixture {
  // `base` picks the directory, and so the filesystem, the store is made on; the parameterized
  // import test passes "/tmp" and "/dev/shm".
  explicit SourceArtifactFixture(const fs::path& base = "/tmp") : fresh(base) {}
  const morvelin_core::store::Store& store() const { return *fresh.store; }
  fs::path root() const { return fresh.root(); }
  mvtest::LocalTree tree(std::vector<std::pair<std::string, std::string>> members, const char* dir = "src") {
    return mvtest::local_tree(fresh.scratch / dir, std::move(members));
  }
  // For imports that must succeed. A refusal is recorded as a test failure without stopping the
  // test, and the default root returned then makes the caller's comparisons fail too. Tests that
  // expect a refusal call `sa::import_tree` directly and look at the result.
  sa::TreeRoot import(const mvtest::LocalTree& t, const std::string& owner) {
    auto r = sa::import_tree(store(), owner, *t.manifest, t.files, {});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : sa::TreeRoot{};
  }
  mvtest::FreshStore fresh;
};

// Three members of 5, 5000 and 2 bytes, one of them in a subdirectory. The paths are already in
// sorted order, and tests pick members by index, so a change of order here changes which member
// they damage or leave out.
std::vector<std::pair<std::string, std::string>> three() {
  return {{"a.txt", "alpha"}, {"b/c.bin", mvtest::payload(5000, 1)}, {"d.json", "{}"}};
}

// The expected list comes from `roster` itself, so comparing a root with it shows that import and
// roster agree. The order and the counting of duplicates are pinned by hand-written values in the
// `Writer` and `CheckRoster` tests.
std::vector<ObjectRef> sorted_refs(const mvtest::LocalTree& t) { return sa::roster(*t.manifest); }

// The syncs the recorder saw under `roots/trees`.
std::size_t tree_syncs(const sys::testing::SyncRecorder& rec) {
  std::size_t n = 0;
  // The comparison adds 0 or 1, so an event counts once however often the text occurs in its path.
  // The match takes in the directory itself as well as the files within it.
  for (const auto& e : rec.events()) n += e.path.string().find("roots/trees") != std::string::npos;
  return n;
}

// ---- Imports ----

class ImportTree : public ::testing::TestWithParam<const char*> {};

TEST_P(ImportTree, CompletesAProducerRootOverEveryMember) {
  SourceArtifactFixture f(GetParam());
  const auto t = f.tree(mvtest::diffusers_members(3, 7));
  const std::string owner = owner_id(1);
  const sa::TreeRoot root = f.import(t, owner);
  EXPECT_TRUE(root.complete);
  EXPECT_FALSE(root.released);
  EXPECT_EQ(root.producer, owner);
  EXPECT_EQ(root.manifest, t.manifest_ref());
  EXPECT_EQ(root.objects, sorted_refs(t));
  EXPECT_EQ(root.morvelin, "0.3.84");
  // The digest is computed here from the member's bytes, so the check does not lean on the
  // references the import returned.
  for (const auto& [path, bytes] : t.members) EXPECT_TRUE(f.store().record_valid(mvtest::oracle_hex(bytes)));
  EXPECT_TRUE(f.store().read_manifest(t.manifest_ref()));
  // The file is what a reader reads, byte for byte.
  auto read = sa::read(f.store(), owner);
  // `read` answers in two layers: a failed result is a refusal, while a successful but empty one
  // means the owner has no root. Both must be tested before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, root);
  // The file is named by the owner's digest without its `sha256:` prefix.
  EXPECT_EQ(mvtest::read_all(f.root() / "roots/trees" / (mvtest::hex_of(owner) + ".json")), root.canonical_bytes());
}

INSTANTIATE_TEST_SUITE_P(Filesystems, ImportTree, ::testing::Values("/tmp", "/dev/shm"));

TEST(ImportTree, HoldsEachMemberAsItIsTakenUpAndResumes) {
  // One local file lies about its member, the first or the second in
  // manifest order: the store refuses its bytes, and the root holds the
  // members tried up to it, that one included, never those after it.
  for (std::size_t liar = 0; liar < 2; ++liar) {
    SCOPED_TRACE(liar);
    SourceArtifactFixture f;
    auto t = f.tree(three());
    const std::string owner = owner_id(2);
    // The replacement is 14 bytes, while the first two members are 5 and 5000 bytes long, so the
    // refusal is by length and not by digest.
    mvtest::write_file(t.local(t.members[liar].first), "not the member");
    auto r = sa::import_tree(f.store(), owner, *t.manifest, t.files, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::LENGTH_MISMATCH) << r.error().text();
    auto partial = sa::read(f.store(), owner);
    ASSERT_TRUE(partial && *partial);
    EXPECT_FALSE((*partial)->complete);
    // With `liar` 0 the root holds one reference, with `liar` 1 it holds two. That the refused
    // member is among them shows that a reference is written to the root before its bytes are
    // stored, so bytes never arrive in the store without a root that names them.
    EXPECT_EQ((*partial)->objects, t.first_refs(liar + 1));
    // With the file mended the same import resumes and completes.
    mvtest::write_file(t.local(t.members[liar].first), t.members[liar].second);
    EXPECT_EQ(f.import(t, owner).objects, sorted_refs(t));
  }
}

TEST(ImportTree, OverACompleteRootReadsNoLocalFile) {
  SourceArtifactFixture f;
  auto t = f.tree(three());
  const std::string owner = owner_id(3);
  const sa::TreeRoot first = f.import(t, owner);
  // `t.files` still lists the same names and paths, so the roster comparison can pass; an attempt
  // to open one of the files would fail.
  fs::remove_all(t.dir);
  auto again = sa::import_tree(f.store(), owner, *t.manifest, t.files, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, first);
}

TEST(ImportTree, MemberThatIsALinkIsRefused) {
  SourceArtifactFixture f;
  auto t = f.tree(three());
  fs::remove(t.local("a.txt"));
  // The link's target holds exactly the member's bytes, so neither length nor digest can be the
  // ground for refusal, which leaves the link itself.
  mvtest::write_file(f.fresh.scratch / "elsewhere", "alpha");
  fs::create_symlink(f.fresh.scratch / "elsewhere", t.local("a.txt"));
  expect_refusal(sa::import_tree(f.store(), owner_id(4), *t.manifest, t.files, {}), Code::WRONG_TYPE,
                 "import member must be a regular file");
}

TEST(ImportPaths, RefusesAnyListButTheExactRoster) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  struct Case {
    const char* name;
    sa::ImportFiles files;
  };
  // Each list departs from the roster in one way. With three members, the duplicated and the extra
  // list have four entries, the missing one has two, and the renamed one keeps three but changes a
  // name.
  sa::ImportFiles dup = t.files;
  dup.push_back(t.files[0]);
  sa::ImportFiles missing(t.files.begin(), t.files.end() - 1);
  sa::ImportFiles extra = t.files;
  // The extra name points at a local file that exists, so the refusal rests on the name and not on
  // a file that can't be opened.
  extra.emplace_back("zz", t.files[0].second);
  sa::ImportFiles renamed = t.files;
  // A difference of case alone is enough: "A.txt" does not stand for "a.txt".
  renamed[0].first = "A.txt";
  for (const Case& c : {Case{"duplicated", dup}, Case{"missing", missing}, Case{"extra", extra}, Case{"renamed", renamed}}) {
    SCOPED_TRACE(c.name);
    expect_refusal(sa::import_paths(*t.manifest, c.files), Code::TRANSACTION_CONFLICT,
                   "import paths differ from the exact manifest roster");
    // Refused before any root is opened.
    expect_refusal(sa::import_tree(f.store(), owner_id(5), *t.manifest, c.files, {}), Code::TRANSACTION_CONFLICT,
                   "import paths differ from the exact manifest roster");
    // The outer dereference takes the successful result and the check is on the optional within,
    // so this asserts that no root was written for the owner, not that the read failed.
    EXPECT_FALSE(*sa::read(f.store(), owner_id(5)));
  }
  EXPECT_TRUE(sa::import_paths(*t.manifest, t.files));
  const auto ck = mvtest::build_checkpoint(f.store(), false);
  // A checkpoint manifest is refused for its kind, with a code of its own, and not as a list that
  // differs from the roster.
  expect_refusal(sa::import_paths(*ck.manifest, {}), Code::WRONG_TYPE, "import requires an ordinary-file tree");
}

// ---- The writer ----

TEST(Writer, SecondWriterForOneOwnerIsBusyAtOnceInOneProcess) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(6);
  // The claim on the owner lasts as long as the writer object, so `first` has to stay in scope for
  // the refusals below. Elsewhere a writer is opened as a temporary or in braces when its claim
  // must end at once.
  auto first = sa::Writer::open(f.store(), owner, t.manifest_ref());
  ASSERT_TRUE(first) << first.error().text();
  expect_refusal(sa::Writer::open(f.store(), owner, t.manifest_ref()), Code::STORE_BUSY,
                 "source owner already has a live writer");
  // Release needs the same claim on the owner as a writer does, so it can't empty a root that is
  // still being filled. It is refused at once instead of waiting.
  expect_refusal(sa::release(f.store(), owner), Code::STORE_BUSY, "source writer must stop before release");
  // Another owner writes beside it.
  EXPECT_TRUE(sa::Writer::open(f.store(), owner_id(7), t.manifest_ref()));
}

TEST(Writer, OwnerIsBoundToOneManifest) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(8);
  // The writer is a temporary and is gone when this statement ends. Were it kept, the open below
  // would be refused as busy and the manifests would never be compared.
  ASSERT_TRUE(sa::Writer::open(f.store(), owner, t.manifest_ref()));
  ObjectRef other = t.manifest_ref();
  // The digest stays the same and the length grows by one: an owner is bound to the whole
  // reference, not to the digest alone.
  other.length += 1;
  expect_refusal(sa::Writer::open(f.store(), owner, other), Code::TRANSACTION_CONFLICT,
                 "source owner names a different member roster");
}

TEST(Writer, HoldsInSortedPlaceAndWritesNothingWhenNothingIsNew) {
  SourceArtifactFixture f;
  const std::string owner = owner_id(9);
  // Neither this manifest nor the objects held below are in the store. `hold_expected` takes
  // references ahead of their bytes, unlike `landed`, which needs a stored record.
  auto w = sa::Writer::open(f.store(), owner, mvtest::ref_of("manifest"));
  ASSERT_TRUE(w);
  // `m` and `m2` share a digest and differ in length, so they fix the second sort key: digest
  // first, then length.
  const ObjectRef z{std::string(64, 'f'), 3}, a{std::string(64, '0'), 9}, m{std::string(64, '7'), 1},
      m2{std::string(64, '7'), 2};
  ASSERT_TRUE(w->hold_expected(std::vector<ObjectRef>{z, a}));
  // `a` is held already and comes again here, so two and three references make four in the root
  // and not five.
  ASSERT_TRUE(w->hold_expected(std::vector<ObjectRef>{m2, m, a}));
  const std::vector<ObjectRef> want{a, m, m2, z};
  EXPECT_EQ(w->root().objects, want);
  // What a hold adds can be read from the file straight away, without a finish. Resuming an
  // interrupted import depends on that.
  EXPECT_EQ((*sa::read(f.store(), owner))->objects, want);
  {
    sys::testing::SyncRecorder rec;
    // The references come out of order, but the root has them all, so the call must not touch the
    // disk.
    ASSERT_TRUE(w->hold_expected(std::vector<ObjectRef>{z, m, a}));
    EXPECT_EQ(tree_syncs(rec), 0u);
  }
  sys::testing::SyncRecorder rec;
  ASSERT_TRUE(w->hold_expected(ObjectRef{std::string(64, '8'), 4}));
  // The assertion asks for some sync and not an exact count, so it doesn't tie the test to how
  // many syncs one write of the root takes.
  EXPECT_GT(tree_syncs(rec), 0u);
}

TEST(Writer, LandedNeedsACurrentRecordOfThatLength) {
  SourceArtifactFixture f;
  const ObjectRef stored = f.fresh.put("stored bytes");
  auto w = sa::Writer::open(f.store(), owner_id(10), mvtest::ref_of("m"));
  ASSERT_TRUE(w);
  ObjectRef wrong = stored;
  wrong.length += 1;
  const ObjectRef absent = mvtest::ref_of("never stored");
  // The stored reference comes first, so by the time the absent one is refused it has already been
  // added. A refused `landed` is therefore not undone as a whole.
  expect_refusal(w->landed(std::vector<ObjectRef>{stored, absent}), Code::DURABILITY_UNPROVEN,
                 "source member is not admitted");
  // What landed before the refusal is kept.
  EXPECT_EQ(w->root().objects, std::vector<ObjectRef>{stored});
  // The digest has a record, but the claimed length is one more than the stored bytes, and a
  // record of the digest alone does not do.
  expect_refusal(w->landed(wrong), Code::DURABILITY_UNPROVEN, "source member is not admitted");
  // A stale record (the file changed behind the store) is no admission.
  const fs::path blob = f.store().object_path(stored.sha256);
  ::chmod(blob.c_str(), 0644);
  // Both texts are 12 bytes long, so a check of the size alone would not notice the change.
  mvtest::write_file(blob, "stored byteZ");
  // `stored` is still in the root from the first call, yet it is refused: a reference already held
  // does not excuse the check of its record.
  expect_refusal(w->landed(stored), Code::DURABILITY_UNPROVEN, "source member is not admitted");
}

TEST(Writer, FinishRefusesAnotherManifestAndLeavesTheRoot) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const auto other = f.tree({{"x", "y"}}, "other");
  const std::string owner = owner_id(11);
  auto w = sa::Writer::open(f.store(), owner, t.manifest_ref());
  ASSERT_TRUE(w);
  // The raw bytes are compared instead of the parsed root, so even a rewrite that keeps the
  // meaning but alters the file would show.
  const std::string before = mvtest::read_all(f.root() / "roots/trees" / (mvtest::hex_of(owner) + ".json"));
  // `finish` is called on an rvalue and uses the writer up, so `w` must not be used after this
  // line, even though the call was refused.
  expect_refusal(std::move(*w).finish(*other.manifest), Code::OBJECT_ID_MISMATCH,
                 "source manifest differs from accepted roster");
  EXPECT_EQ(mvtest::read_all(f.root() / "roots/trees" / (mvtest::hex_of(owner) + ".json")), before);
  // The refused finish closed the writer: a new one opens.
  EXPECT_TRUE(sa::Writer::open(f.store(), owner, t.manifest_ref()));
}

// ---- Create, verify and the roster bound ----

TEST(Create, OverStoredMembersAndResumesAfterAMissingOne) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(12);
  // Only two of three members are stored yet.
  f.fresh.put(t.members[0].second);
  f.fresh.put(t.members[2].second);
  // The middle member is the one not stored. The refusal leaves a root marked incomplete, and the
  // second `create` for the same owner and manifest starts from it.
  expect_refusal(sa::create(f.store(), owner, *t.manifest), Code::DURABILITY_UNPROVEN, "source member is not admitted");
  auto partial = *sa::read(f.store(), owner);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete);
  f.fresh.put(t.members[1].second);
  auto done = sa::create(f.store(), owner, *t.manifest);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->objects, sorted_refs(t));
  // Creating again verifies and writes it complete again.
  EXPECT_EQ(*sa::create(f.store(), owner, *t.manifest), *done);
}

TEST(Create, RefusesACheckpointManifestByVerification) {
  SourceArtifactFixture f;
  const auto ck = mvtest::build_checkpoint(f.store(), false);
  // The wording differs from the refusal `import_paths` gives for the same kind of manifest, so
  // this pins the check on the way through `create`.
  expect_refusal(sa::create(f.store(), owner_id(13), *ck.manifest), Code::WRONG_TYPE,
                 "source artifact must be an ordinary-file tree");
}

TEST(CheckRoster, BoundsTheFinishedRootAndCountsAMemberOnce) {
  std::vector<std::pair<std::string, ObjectRef>> files;
  const ObjectRef same = mvtest::ref_of("same");
  // Two paths with the same bytes share one reference, so a tree of two files gives a roster of
  // one object.
  files.emplace_back("one", same);
  files.emplace_back("two", same);
  auto m = morvelin_core::manifest::Manifest::from_files(files);
  ASSERT_TRUE(m);
  EXPECT_EQ(sa::roster(*m), std::vector<ObjectRef>{same});
  EXPECT_TRUE(sa::check_roster(owner_id(1), *m));
  // `hex_of` strips the prefix, and a bare digest is not accepted as an owner. The message quotes
  // the text as it was given.
  expect_refusal(sa::check_roster(mvtest::hex_of(owner_id(1)), *m), Code::MALFORMED_DIGEST,
                 "source owner: \"" + mvtest::hex_of(owner_id(1)) + "\" lacks the lowercase `sha256:` prefix");
  // 12,000 distinct members need more than 1 MiB of root.
  files.clear();
  // Each number has a text of its own, so the digests differ and none are merged. The digests
  // alone come to 12,000 times 64, or 768,000 characters; names, quotes and lengths carry the root
  // past 1,048,576 bytes.
  for (int i = 0; i < 12000; ++i) files.emplace_back(fmt::format("f{:05}", i), mvtest::ref_of(fmt::format("{}", i)));
  auto big = morvelin_core::manifest::Manifest::from_files(files);
  ASSERT_TRUE(big);
  // The bound can be judged from the manifest alone: none of these members was stored, so a tree
  // too large for its root is refused before a byte is moved.
  expect_refusal(sa::check_roster(owner_id(1), *big), Code::SIZE_CAP,
                 "selected source root exceeds metadata bound before transfer");
}

TEST(Write, TakesExactlyTheBoundAndRefusesOneByteMore) {
  SourceArtifactFixture f;
  const auto held = sa::lock(f.root());  // writers hold the tree lock
  ASSERT_TRUE(held);
  sa::TreeRoot t;
  // A root whose owner is also its producer is the shape an import gives; a recipient's root names
  // someone else as producer.
  t.owner = t.producer = owner_id(14);
  t.manifest = mvtest::ref_of("m");
  for (int i = 0; i < 11000; ++i) t.objects.push_back(mvtest::ref_of(fmt::format("{}", i)));
  // `push_back` leaves the references in the order of `i`, while a root keeps them sorted. The
  // digests differ from one another, so the lengths changed below can't disturb this order.
  std::sort(t.objects.begin(), t.objects.end());
  t.morvelin = "0.3.84";
  // Trim objects until under the bound, then pad one length's digits.
  while (t.canonical_bytes().size() > sa::kRootCap) t.objects.pop_back();
  // From here on the missing bytes are made up one digit at a time, since dropping or adding an
  // object would move the size by a whole entry.
  std::size_t gap = sa::kRootCap - t.canonical_bytes().size();
  for (std::size_t i = 0; gap > 0 && i < t.objects.size(); ++i) {
    // Growth stops once a length reaches 13 digits, far below the limit of 64 bits, and the rest
    // of the gap goes to the next object.
    while (gap > 0 && t.objects[i].length < 1'000'000'000'000ull) {
      // Appending the digit 1 makes the number exactly one character longer: 5 becomes 51, then
      // 511. That is one byte of the encoding for each step, which is why `gap` falls by one.
      t.objects[i].length = t.objects[i].length * 10 + 1;
      --gap;
    }
  }
  // Fatal, because the two writes below mean nothing unless the size is exactly at the bound. It
  // also catches a gap that the objects could not fill.
  ASSERT_EQ(t.canonical_bytes().size(), sa::kRootCap);
  ASSERT_TRUE(sa::write(f.root(), t));
  auto read = sa::read(f.store(), t.owner);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  sa::TreeRoot over = t;
  // One more digit on a single length puts the encoding exactly one byte over.
  over.objects[0].length = over.objects[0].length * 10 + 1;
  expect_refusal(sa::write(f.root(), over), Code::SIZE_CAP, "retained tree root exceeds metadata bound");
  // The refused write leaves the earlier root in place, so an owner keeps what it held.
  EXPECT_EQ(**sa::read(f.store(), t.owner), t);
}

// ---- Recipients and receipts ----

TEST(Retain, CopiesACompleteTreeForARecipientThatThenStandsAlone) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string producer = owner_id(20), recipient = owner_id(21), third = owner_id(22);
  const sa::TreeRoot source = f.import(t, producer);
  auto r = sa::retain(f.store(), producer, recipient);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->owner, recipient);
  EXPECT_EQ(r->producer, producer);
  EXPECT_EQ(r->objects, source.objects);
  EXPECT_TRUE(r->complete);
  // Retaining again gives the same root, so a caller that lost the first answer may repeat the
  // call.
  EXPECT_EQ(*sa::retain(f.store(), producer, recipient), *r);
  // The source itself as recipient: found complete, nothing written.
  EXPECT_EQ(*sa::retain(f.store(), producer, producer), source);
  // A recipient of a recipient keeps the first producer and so the receipt.
  auto chained = sa::retain(f.store(), recipient, third);
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->producer, producer);
  EXPECT_EQ(*chained->receipt(), *source.receipt());
  // Releasing the source leaves the recipient holding on its own.
  ASSERT_TRUE(sa::release(f.store(), producer));
  EXPECT_TRUE(sa::retain(f.store(), producer, recipient));
  // The released source no longer holds its objects, so it can't supply a new recipient, while the
  // call above still succeeds because that recipient's root was already complete.
  expect_refusal(sa::retain(f.store(), producer, owner_id(23)), Code::TRANSACTION_CLOSED,
                 "source tree has no complete retained owner");
  // The recipient is complete here too, yet the call is refused: a source that never existed is
  // told apart from one that was released, and a complete recipient does not make up for it.
  expect_refusal(sa::retain(f.store(), owner_id(24), recipient), Code::ROOT_ABSENT, "source tree root is absent");
}

TEST(Retain, RefusesARecipientOfAnotherTreeReleasedOrIncomplete) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const auto u = f.tree({{"x", "y"}}, "u");
  const std::string a = owner_id(30), b = owner_id(31), c = owner_id(32);
  f.import(t, a);
  f.import(u, b);
  // `b` is the producer of a different tree. Its root is refused rather than replaced, which would
  // drop the holds on the tree it has.
  expect_refusal(sa::retain(f.store(), a, b), Code::CROSS_SUBJECT_REPLAY, "recipient root names another tree");
  ASSERT_TRUE(sa::retain(f.store(), a, c));
  ASSERT_TRUE(sa::release(f.store(), c));
  expect_refusal(sa::retain(f.store(), a, c), Code::TRANSACTION_CLOSED, "recipient tree owner was released");
  // An incomplete producer root of the same tree.
  const std::string d = owner_id(33);
  { ASSERT_TRUE(sa::Writer::open(f.store(), d, t.manifest_ref())); }
  sa::TreeRoot fake = **sa::read(f.store(), d);
  // With manifest and producer both matching what `a` would hand over, the missing completion is
  // what sets this root apart, so the refusal is for that and not for naming another tree.
  fake.producer = a;
  ASSERT_TRUE(sa::write(f.root(), fake));
  expect_refusal(sa::retain(f.store(), a, d), Code::TRANSACTION_CONFLICT, "recipient has an incomplete producer");
}

TEST(Receipt, IsOneCompactLineAndItsDigestReleasesARecipient) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string producer = owner_id(40), other = owner_id(41);
  const sa::TreeRoot root = f.import(t, producer);
  const std::string receipt = *root.receipt();
  // The doubled braces are single ones in the output. Key order and the lack of spaces matter
  // because the receipt is hashed: any other spelling of the same content gives another digest.
  EXPECT_EQ(receipt, fmt::format(R"({{"format":"morvelin.source-result/1","manifest":{{"length":{},"sha256":"{}"}},"producer":"{}"}})",
                                 root.manifest.length, root.manifest.sha256, producer));
  const std::string digest = "sha256:" + mvtest::oracle_hex(receipt);
  // One trailing space is enough to change the digest.
  const std::string wrong = "sha256:" + mvtest::oracle_hex(receipt + " ");
  expect_refusal(sa::release_retention(f.store(), producer, wrong, other), Code::CROSS_SUBJECT_REPLAY,
                 "tree release differs from original native receipt");
  // The digest is checked before anything is written for the recipient, so a wrong one leaves no
  // root behind.
  EXPECT_FALSE(*sa::read(f.store(), other));
  // `other` never retained the tree, and still it gets a root, released and empty. That record is
  // what makes the later `retain` fail, so a release that arrives before its retain is not lost.
  ASSERT_TRUE(sa::release_retention(f.store(), producer, digest, other));
  auto released = *sa::read(f.store(), other);
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->released);
  EXPECT_TRUE(released->objects.empty());
  expect_refusal(sa::retain(f.store(), producer, other), Code::TRANSACTION_CLOSED, "recipient tree owner was released");
  // A released complete source still gives its receipt.
  ASSERT_TRUE(sa::release(f.store(), producer));
  // Releasing keeps the manifest, the producer and the completion, which is all a receipt needs,
  // so recipients can be released after their source has gone.
  EXPECT_TRUE(sa::release_retention(f.store(), producer, digest, owner_id(42)));
  sa::TreeRoot incomplete = root;
  incomplete.complete = false;
  expect_refusal(incomplete.receipt(), Code::TRANSACTION_CLOSED, "incomplete source has no receipt");
}

// ---- Release and delivery ----

TEST(Release, EmptiesTheRootDropsTheMarkerAndDiscardsDownloads) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(50);
  f.import(t, owner);
  ASSERT_TRUE(sa::deliver(f.store(), owner));
  const fs::path downloads = f.root() / "roots/source-downloads" / mvtest::hex_of(owner);
  // An import copies local files, so the test plants the remains of a download itself.
  mvtest::write_file(downloads / "obj/bytes.part", "partial");
  ASSERT_TRUE(sa::release(f.store(), owner));
  auto root = **sa::read(f.store(), owner);
  EXPECT_TRUE(root.released);
  // Completion survives the release; a receipt can still be made from this root, and readers have
  // to look at `released` as well to know whether anything is held.
  EXPECT_TRUE(root.complete);
  EXPECT_TRUE(root.objects.empty());
  EXPECT_FALSE(fs::exists(f.root() / "roots/trees" / (mvtest::hex_of(owner) + ".delivered")));
  EXPECT_FALSE(fs::exists(downloads));
  // The lock file stays, so whoever opens this owner later locks the same file.
  EXPECT_TRUE(fs::exists(f.root() / "tmp/locks" / ("tree-" + mvtest::hex_of(owner) + ".lock")));
  const auto files = mvtest::tree_files(f.root());
  ASSERT_TRUE(sa::release(f.store(), owner));
  // A second release succeeds and leaves the store's files as they were, so it can be repeated
  // after an unclear outcome.
  EXPECT_EQ(mvtest::tree_files(f.root()), files);
  expect_refusal(sa::release(f.store(), owner_id(51)), Code::ROOT_ABSENT, "tree owner is absent");
  expect_refusal(sa::Writer::open(f.store(), owner, t.manifest_ref()), Code::TRANSACTION_CLOSED,
                 "source owner was released");
  expect_refusal(sa::deliver(f.store(), owner), Code::ROOT_ABSENT, "tree owner is absent or released");
}

TEST(Delivered, OldestMarkerFirstTiesByOwnerAndOnlyLiveRoots) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  EXPECT_EQ(*sa::delivered(f.store()), std::vector<std::string>{});
  std::vector<std::string> owners;
  for (unsigned i = 0; i < 4; ++i) owners.push_back(owner_id(60 + i));
  f.import(t, owners[0]);
  for (unsigned i = 1; i < 4; ++i) ASSERT_TRUE(sa::retain(f.store(), owners[0], owners[i]));
  for (const auto& o : owners) ASSERT_TRUE(sa::deliver(f.store(), o));
  auto marker = [&](const std::string& o) { return f.root() / "roots/trees" / (mvtest::hex_of(o) + ".delivered"); };
  // Times are set by hand because markers made one after another may be too close together to give
  // a fixed order.
  auto set_time = [&](const std::string& o, long sec) {
    const struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    // A failed `ASSERT` in a lambda returns from the lambda alone; the test is marked as failed
    // but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, marker(o).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  set_time(owners[0], 3000);
  set_time(owners[1], 1000);
  set_time(owners[2], 2000);
  set_time(owners[3], 2000);
  // Delivering again keeps the first time.
  ASSERT_TRUE(sa::deliver(f.store(), owners[1]));
  std::vector<std::string> tie = {owners[2], owners[3]};
  // Nothing here says that the owner ids sort in the order of their numbers, so the expected order
  // of the tie is worked out.
  std::sort(tie.begin(), tie.end());
  // The times are 1000 for `owners[1]`, 2000 for the tied pair and 3000 for `owners[0]`. Had the
  // second delivery renewed its marker, `owners[1]` would come last instead of first.
  EXPECT_EQ(*sa::delivered(f.store()), (std::vector<std::string>{owners[1], tie[0], tie[1], owners[0]}));
  ASSERT_TRUE(sa::release(f.store(), owners[1]));
  const std::string digest = "sha256:" + mvtest::oracle_hex(*(*sa::read(f.store(), owners[0]))->receipt());
  // This path leaves the delivery marker behind, whereas `release` above removed it. The listing
  // therefore has to consult the root and can't go by the markers alone.
  ASSERT_TRUE(sa::release_retention(f.store(), owners[0], digest, owners[2]));
  // A released root's leftover marker is not listed.
  EXPECT_EQ(*sa::delivered(f.store()), (std::vector<std::string>{owners[3], owners[0]}));
  // A marker whose name is no owner fails the whole listing; it is not passed over.
  mvtest::write_file(f.root() / "roots/trees/nothex.delivered", "");
  expect_refusal(sa::delivered(f.store()), Code::MALFORMED_DIGEST,
                 "tree owner: \"nothex\" is not 64 lowercase hex");
}

TEST(Deliver, AnIncompleteRootMayBeDelivered) {
  SourceArtifactFixture f;
  const std::string owner = owner_id(70);
  { ASSERT_TRUE(sa::Writer::open(f.store(), owner, mvtest::ref_of("m"))); }
  // A root that was opened and never finished takes a marker, and the listing shows it: delivery
  // asks for a root that is not released, not for a complete one.
  ASSERT_TRUE(sa::deliver(f.store(), owner));
  EXPECT_EQ(*sa::delivered(f.store()), std::vector<std::string>{owner});
}

// ---- Links are never followed ----

TEST(Links, NoRootLockOrMarkerIsReachedThroughALink) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(80);
  f.import(t, owner);
  const fs::path trees = f.root() / "roots/trees";
  const fs::path locks = f.root() / "tmp/locks";
  const fs::path outside = f.fresh.scratch / "outside";
  const std::string hex = mvtest::hex_of(owner);
  struct Case {
    const char* name;
    fs::path planted;
    std::function<morvelin_core::err::Result<void>()> act;
  };
  // A second owner without a root, so that opening a writer for it has to create its lock file and
  // meets the planted link while doing so.
  const std::string other = owner_id(81);
  const std::vector<Case> cases = {
      {"tree lock", locks / "trees.lock", [&] { return sa::deliver(f.store(), owner); }},
      {"owner lock", locks / ("tree-" + mvtest::hex_of(other) + ".lock"),
       [&]() -> morvelin_core::err::Result<void> { MV_TRY(sa::Writer::open(f.store(), other, t.manifest_ref())); return {}; }},
      {"delivery marker", trees / (hex + ".delivered"), [&] { return sa::deliver(f.store(), owner); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is kept so that a later case finds the store as it was; where there was none,
    // nothing is put back.
    const std::string kept = mvtest::read_all(c.planted);
    fs::remove(c.planted);
    fs::remove(outside);
    // The link dangles on purpose. Opening it with permission to create would make the file at
    // `outside`, which the check after the call would see.
    fs::create_symlink(outside, c.planted);
    auto r = c.act();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::IO_FAILED) << r.error().text();
    EXPECT_TRUE(r.error().detail.starts_with("source artifact: ")) << r.error().detail;
    EXPECT_FALSE(fs::exists(outside));  // nothing created at the link's target
    fs::remove(c.planted);
    if (!kept.empty()) mvtest::write_file(c.planted, kept);
  }
  // The root file itself is never read through a link, the owner's own
  // included: the read refuses it, and its target stays as it was.
  const fs::path file = trees / (hex + ".json");
  const fs::path elsewhere = f.fresh.scratch / "root.json";
  const std::string bytes = mvtest::read_all(file);
  // Taken while the real file is in place, to compare with the holds once the file has been
  // restored.
  const auto held = sa::held_objects(f.store());
  ASSERT_TRUE(held);
  // The target is a valid root for this very owner, so its content gives no reason to refuse it.
  mvtest::write_file(elsewhere, bytes);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  const auto through = sa::read(f.store(), owner);
  ASSERT_FALSE(through);
  // This is the system's text for ELOOP, the error an open that refuses links gives when the last
  // part of the path is one.
  EXPECT_NE(through.error().text().find("Too many levels of symbolic links"), std::string::npos)
      << through.error().text();
  EXPECT_EQ(mvtest::read_all(elsewhere), bytes);
  fs::remove(file);
  mvtest::write_file(file, bytes);
  EXPECT_EQ(sa::held_objects(f.store()), held);
  ASSERT_TRUE(sa::release(f.store(), owner));
}

TEST(DiscardOwner, RemovesTheTreeWithoutFollowingLinks) {
  SourceArtifactFixture f;
  const std::string owner = owner_id(90);
  namespace prefix = morvelin_core::transport::prefix;
  // Nothing to discard counts as success, so `release` can call for it without knowing whether the
  // owner ever downloaded.
  EXPECT_TRUE(prefix::discard_owner(f.store(), owner));  // never downloaded
  const fs::path dir = f.root() / "roots/source-downloads" / mvtest::hex_of(owner);
  const fs::path keep = f.fresh.scratch / "keep";
  mvtest::write_file(keep / "precious", "mine");
  mvtest::write_file(dir / "a/state.json", "{}");
  mvtest::write_file(dir / "a/bytes.part", "xx");
  fs::create_directories(dir / "b/c/d");
  // The link sits inside the tree and points at a directory with content, so a removal that
  // descended through it would delete "precious".
  fs::create_symlink(keep, dir / "b/link");
  ASSERT_TRUE(prefix::discard_owner(f.store(), owner));
  // `symlink_status` looks at the entry itself and does not follow it, so a leftover link would
  // also count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(mvtest::read_all(keep / "precious"), "mine");
  // An owner directory that is itself a link: the link goes, not its target.
  fs::create_symlink(keep, dir);
  ASSERT_TRUE(prefix::discard_owner(f.store(), owner));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(mvtest::read_all(keep / "precious"), "mine");
  expect_refusal(prefix::discard_owner(f.store(), "sha256:XYZ"), Code::MALFORMED_DIGEST,
                 "prefix owner: \"XYZ\" is not 64 lowercase hex");
}

// ---- Damaged root files ----

TEST(DamagedRoots, AreRefusedByTheReadAndByTheHoldsAsAWhole) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  const std::string owner = owner_id(100), neighbour = owner_id(101);
  const sa::TreeRoot good = f.import(t, owner);
  f.import(t, neighbour);
  const fs::path file = f.root() / "roots/trees" / (mvtest::hex_of(owner) + ".json");
  const std::string bytes = mvtest::read_all(file);
  std::string unknown = bytes;
  // The pattern is 19 characters long: 10 for the quoted key, 1 for the colon and 8 for the quoted
  // version.
  unknown.replace(unknown.find("\"morvelin\":\"0.3.84\""), 19, "\"morvelin\":\"9.0\"");
  // "newer" sorts between "morvelin" and "objects", so the keys stay in order and the refusal is
  // for the unknown field, not for the encoding.
  unknown.insert(unknown.find("\"objects\""), "\"newer\":1,");
  // Blanks are no root at all, so an answer about the size shows that the cap is applied before
  // the content is parsed.
  std::string over(sa::kRootCap + 1, ' ');
  struct Case {
    const char* name;
    std::function<void()> damage;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"over the cap by one byte", [&] { mvtest::write_file(file, over); }, Code::SIZE_CAP, "1048577 bytes exceeds cap 1048576"},
      {"trailing newline", [&] { mvtest::write_file(file, bytes + "\n"); }, Code::NONCANONICAL_ENCODING,
       "stored bytes are not the canonical encoding of their own content"},
      {"unknown field from writer 9.0", [&] { mvtest::write_file(file, unknown); }, Code::UNKNOWN_FIELD,
       "TreeRoot: field \"newer\" was written by Morvelin 9.0; this is Morvelin 0.3.84 — upgrade to morvelin>=9.0. It "
       "is refused rather than dropped because it may keep bytes alive"},
      {"another owner's document",
       [&] { mvtest::write_file(file, mvtest::read_all(f.root() / "roots/trees" / (mvtest::hex_of(neighbour) + ".json"))); },
       Code::CROSS_SUBJECT_REPLAY, "tree root names another owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    expect_refusal(sa::read(f.store(), owner), c.code, c.detail);
    // The neighbour's root is sound, but no partial list is returned. Leaving out the damaged root
    // would make its objects look unheld to collection.
    expect_refusal(sa::held_objects(f.store()), c.code, c.detail);
    fs::remove(file);
    mvtest::write_file(file, bytes);
  }
  // Shows that the file was restored after the last case, and that reading a damaged root does not
  // alter it.
  EXPECT_EQ(**sa::read(f.store(), owner), good);
}

TEST(HeldObjects, ListWhatEachRootHoldsAndSkipOnlyNonRoots) {
  SourceArtifactFixture f;
  EXPECT_EQ(*sa::held_objects(f.store()), std::vector<morvelin_core::storage::HeldKey>{});
  const auto t = f.tree(three());
  const std::string done = owner_id(110), filling = owner_id(111), gone = owner_id(112);
  f.import(t, done);
  f.import(t, gone);
  ASSERT_TRUE(sa::release(f.store(), gone));
  auto w = sa::Writer::open(f.store(), filling, t.manifest_ref());
  ASSERT_TRUE(w);
  // This root has one object and is not complete: objects count as held from the moment they enter
  // a root, which protects an import under way.
  ASSERT_TRUE(w->hold_expected(sorted_refs(t)[0]));
  // Temporaries of an interrupted write, lock files and markers are not roots.
  mvtest::write_file(f.root() / "roots/trees" / (mvtest::hex_of(done) + ".tmp-123"), "junk");
  ASSERT_TRUE(sa::deliver(f.store(), done));
  auto held = sa::held_objects(f.store());
  ASSERT_TRUE(held) << held.error().text();
  // A multiset, because the same blob is listed once for each root that holds it; a plain set
  // would hide a missing or surplus entry.
  std::multiset<std::string> kinds_by_key;
  for (const auto& k : *held) kinds_by_key.insert(k.kind + " " + k.key);
  std::multiset<std::string> want;
  for (const auto& o : sorted_refs(t)) want.insert("blob " + *morvelin_core::storage::blob_key(o.sha256));
  want.insert("manifest " + *morvelin_core::storage::manifest_key(t.manifest_ref().sha256));
  // The finished root gives three blobs and its manifest, the one being filled gives this blob
  // again, and the released one gives nothing, which makes five entries.
  want.insert("blob " + *morvelin_core::storage::blob_key(sorted_refs(t)[0].sha256));
  EXPECT_EQ(kinds_by_key, want);
  // A stray ".json" is refused rather than skipped.
  mvtest::write_file(f.root() / "roots/trees/stray.json", "{}");
  expect_refusal(sa::held_objects(f.store()), Code::MALFORMED_DIGEST, "tree owner: \"stray\" is not 64 lowercase hex");
}

// ---- The conversion roster ----

TEST(ConversionRoster, ListsCarriersAndIndexesWithTheirHeadsFromTheStore) {
  SourceArtifactFixture f;
  auto members = mvtest::diffusers_members(2, 3);
  // The suffix is matched by case, so this member is in the tree but not in the expected roster,
  // and its 40 bytes are not read as a tensor header.
  members.emplace_back("UNET.SAFETENSORS", mvtest::payload(40, 9));
  const auto t = f.tree(members);
  const std::string owner = owner_id(120);
  f.import(t, owner);
  fs::remove_all(t.dir);  // converters read the store's blobs, never the import's files
  auto r = sa::conversion_roster(f.store(), owner);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->manifest, t.manifest_ref());
  std::vector<std::string> want;
  for (const auto& [path, bytes] : t.members) {
    // The expected list keeps the order of `t.members`, so the comparison below checks the order
    // as well as the choice of members.
    if (!path.ends_with(".safetensors") && !path.ends_with(".safetensors.index.json")) continue;
    want.push_back(path);
  }
  EXPECT_EQ(r->members, want);
  ASSERT_EQ(r->files.size(), want.size());
  for (const auto& file : r->files) {
    const std::string& bytes =
        std::find_if(t.members.begin(), t.members.end(), [&](const auto& m) { return m.first == file.member; })->second;
    EXPECT_EQ(file.object, "sha256:" + mvtest::oracle_hex(bytes));
    EXPECT_EQ(file.length, bytes.size());
    EXPECT_TRUE(file.path.is_absolute());
    EXPECT_EQ(mvtest::read_all(file.path), bytes);
    std::uint64_t n = 0;
    // The header length is a little-endian number in the first 8 bytes. Going from byte 7 down to
    // byte 0 leaves the first byte lowest: 2c 01 followed by zeros reads as 300.
    for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(bytes[b]);
    // A carrier's head is the 8 length bytes and the header, so a header of 300 bytes gives 308.
    // An index is returned whole, and the number read above plays no part for it.
    const std::string head = file.member.ends_with(".json") ? bytes : bytes.substr(0, 8 + n);
    EXPECT_EQ(std::string(file.head.begin(), file.head.end()), head) << file.member;
  }
}

// Builds a carrier whose claimed header length `n` is independent of the bytes that follow.
// `carrier(100, 50)` is 58 bytes long but claims a header that would end at byte 108.
std::string carrier(std::uint64_t n, std::size_t body) {
  std::string s(8, '\0');
  for (int b = 0; b < 8; ++b) s[b] = static_cast<char>((n >> (8 * b)) & 0xff);
  return s + std::string(body, '{');
}

TEST(ConversionRoster, BoundsEveryHead) {
  SourceArtifactFixture f;
  struct Case {
    const char* name;
    std::string path;
    std::string bytes;
    std::optional<Code> code;
    std::string detail;
    // False for a member that is accepted but is no carrier, where an empty file list is expected
    // instead of a refusal.
    bool listed = true;
  };
  // Paths choose the treatment: the `.safetensors` suffix and `civitai/files/` with an id are read
  // as carriers, the index suffix as an index. Sizes are built from the constants, so the cases
  // move along with the bounds.
  const std::vector<Case> cases = {
      {"header at the bound", "m.safetensors", carrier(sa::kHeaderCap, sa::kHeaderCap), std::nullopt, ""},
      {"header one over", "m.safetensors", carrier(sa::kHeaderCap + 1, 64), Code::SIZE_CAP, "source tensor header exceeds bound"},
      {"header past the end", "m.safetensors", carrier(100, 50), Code::SIZE_CAP, "source tensor header exceeds bound"},
      {"civitai carrier", "civitai/files/42", carrier(100, 50), Code::SIZE_CAP, "source tensor header exceeds bound"},
      {"civitai carrier, the largest id", "civitai/files/9007199254740991", carrier(100, 50), Code::SIZE_CAP,
       "source tensor header exceeds bound"},
      // Past the providers' ids the member is no carrier: its bytes are not read as one.
      {"civitai id past 2^53 - 1", "civitai/files/9007199254740992", carrier(100, 50), std::nullopt, "", false},
      {"shorter than 8 bytes", "m.safetensors", "abc", Code::IO_FAILED, "source artifact: No data available (os error 61)"},
      {"index at the bound", "m.safetensors.index.json", std::string(sa::kIndexCap, 'i'), std::nullopt, ""},
      {"index one over", "m.safetensors.index.json", std::string(sa::kIndexCap + 1, 'i'), Code::SIZE_CAP,
       "source index exceeds converter header bound"},
  };
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = f.tree({{c.path, c.bytes}}, c.name);
    const std::string owner = owner_id(130 + n++);
    // Import accepts these members, malformed headers included; the bounds belong to
    // `conversion_roster`, so the refusals are expected there.
    f.import(t, owner);
    auto r = sa::conversion_roster(f.store(), owner);
    if (c.code) {
      expect_refusal(r, *c.code, c.detail);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->files.size(), c.listed ? 1u : 0u);
      if (c.listed) {
        // A carrier that passes has a header of exactly the cap, and its head also contains the 8
        // length bytes, which the cap does not count.
        EXPECT_EQ(r->files[0].head.size(), c.path.ends_with(".json") ? c.bytes.size() : sa::kHeaderCap + 8);
      }
    }
    fs::remove_all(t.dir);
  }
}

TEST(ConversionRoster, NeedsACompleteUnreleasedRoot) {
  SourceArtifactFixture f;
  const auto t = f.tree(three());
  expect_refusal(sa::conversion_roster(f.store(), owner_id(140)), Code::ROOT_ABSENT, "source tree root is absent");
  { ASSERT_TRUE(sa::Writer::open(f.store(), owner_id(141), t.manifest_ref())); }
  // An incomplete root and a released one get the same refusal, while an owner without a root is
  // told apart by its own code.
  expect_refusal(sa::conversion_roster(f.store(), owner_id(141)), Code::TRANSACTION_CLOSED,
                 "conversion requires a complete retained source tree");
  f.import(t, owner_id(142));
  ASSERT_TRUE(sa::release(f.store(), owner_id(142)));
  expect_refusal(sa::conversion_roster(f.store(), owner_id(142)), Code::TRANSACTION_CLOSED,
                 "conversion requires a complete retained source tree");
}

}  // namespace
