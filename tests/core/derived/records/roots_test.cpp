// Private derived roots and parts journals on real stores (ext4 and tmpfs):
// the document's rules, the journal's torn-line recovery, links and other
// files planted at their names, and which writes are synced.
#include "core/derived/records/roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/os/sys.hpp"
#include "core/derived/records/sessions.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace roots = morvelin_core::derived::roots;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using morvelin_core::sys::testing::SyncKind;
using morvelin_core::sys::testing::SyncRecorder;
using mvtest::expect_refusal;

// Made-up references: no object with these digests is put into a store, so the calls below work on
// the references alone. The length 20 of kB reappears in the hand-written journal text.
const ObjectRef kA{std::string(64, 'a'), 10};
const ObjectRef kB{std::string(64, 'b'), 20};

fs::path dir_of(const mvtest::FreshStore& f) { return f.root() / "roots/derived"; }
// Drops the seven-character prefix of a transaction id; the rest is the stem of its .json root
// document and its .parts journal.
std::string hex(unsigned seed) { return mvtest::txn_id(seed).substr(7); }

TEST(DerivedRoots, DocumentRules) {
  mvtest::FreshStore f;
  const auto& s = *f.store;
  const std::string id = mvtest::txn_id(1);
  // The result has two layers: the read itself succeeds, and the optional inside it is empty. An
  // absent root is not an error.
  EXPECT_FALSE(*roots::read(s, id));
  roots::Root r{id, kA, kB, {}, {kA}, {}, 7, {}};
  ASSERT_TRUE(roots::write(s, r));
  auto back = roots::read(s, id);
  ASSERT_TRUE(back && *back) << (back ? "absent" : back.error().text());
  // The root was passed to write without this string, yet it reads back filled in, so the copy is
  // set to match before the whole structs are compared.
  r.morvelin = "0.3.84";
  EXPECT_EQ(**back, r);

  // An empty list written out is not the canonical form.
  const fs::path doc = dir_of(f) / (hex(1) + ".json");
  auto text = mvtest::read_all(doc);
  // Splices the member in right after the opening brace. The text is still valid JSON, so only the
  // canonical form is broken.
  mvtest::write_file(doc, text.substr(0, 1) + "\"blobs\":[]," + text.substr(1));
  expect_refusal(roots::read(s, id), Code::NONCANONICAL_ENCODING, "plain value is not canonical");
  mvtest::write_file(doc, text);
  // Copied to another transaction's name.
  mvtest::write_file(dir_of(f) / (hex(2) + ".json"), text);
  // The file sits under the name of transaction 2 but its text still carries the id of transaction
  // 1; read compares the two.
  expect_refusal(roots::read(s, mvtest::txn_id(2)), Code::CROSS_SUBJECT_REPLAY,
                 "private root path names another transaction");
  fs::remove(dir_of(f) / (hex(2) + ".json"));
  mvtest::write_file(dir_of(f) / "x.txt", "ignored");
  EXPECT_EQ(roots::all(s)->size(), 1u);
  mvtest::write_file(dir_of(f) / "notes.json", "{}");
  // A .json file whose stem is not a digest fails the whole listing, while x.txt above was merely
  // skipped.
  EXPECT_EQ(roots::all(s).error().code, Code::MALFORMED_DIGEST);
  fs::remove(dir_of(f) / "notes.json");

  // pending, adopt and their conflicts.
  ASSERT_TRUE(roots::pending(s, id, kB));
  EXPECT_EQ((*roots::read(s, id))->manifest, kB);
  ASSERT_TRUE(roots::adopt(s, id, kB, "scratch/one"));
  // Adopting again with the same output and name succeeds, so a caller can repeat it; the next
  // call changes only the name and conflicts.
  ASSERT_TRUE(roots::adopt(s, id, kB, "scratch/one"));
  expect_refusal(roots::adopt(s, id, kB, "scratch/two"), Code::DISPOSITION_CONFLICT,
                 "private root already binds different output or name");
  expect_refusal(roots::pending(s, id, kB), Code::DISPOSITION_CONFLICT,
                 "a named private root cannot become a pending candidate");
  ASSERT_TRUE(roots::pending(s, mvtest::txn_id(3), kA));
  // A scratch name belongs to one transaction across all roots: transaction 1 already holds
  // scratch/one.
  expect_refusal(roots::adopt(s, mvtest::txn_id(3), kA, "scratch/one"), Code::DISPOSITION_CONFLICT,
                 "private scratch root already names another transaction");
  EXPECT_EQ((*roots::read(s, id))->sources, std::vector<ObjectRef>{});

  ASSERT_TRUE(roots::remove(s, id));
  // Removing an absent root succeeds too.
  ASSERT_TRUE(roots::remove(s, id));
  EXPECT_FALSE(*roots::read(s, id));
  // The keys are sorted and there is no spacing, so the zero epoch is the thing refused and not
  // the encoding.
  mvtest::write_file(dir_of(f) / (hex(4) + ".json"), "{\"restore_epoch\":0,\"transaction_id\":\"" + mvtest::txn_id(4) + "\"}");
  expect_refusal(roots::read(s, mvtest::txn_id(4)), Code::NUMBER_RANGE, "restore epoch is outside the canonical range");
}

TEST(DerivedRoots, JournalSurvivesATornAppend) {
  mvtest::FreshStore f;
  const auto& s = *f.store;
  const std::string id = mvtest::txn_id(1);
  ASSERT_TRUE(roots::append_parts(s, id, {}));
  // An empty append succeeds without even creating the directory.
  EXPECT_FALSE(fs::exists(dir_of(f)));
  ASSERT_TRUE(roots::append_parts(s, id, {kA}));
  const fs::path journal = dir_of(f) / (hex(1) + ".parts");
  // A crash in the middle of the next append.
  {
    std::ofstream out(journal, std::ios::app);
    // The fragment is the start of a line for kB and has no newline, which is what marks it as
    // torn.
    out << "[{\"length\":20,\"sha";
  }
  ASSERT_TRUE(roots::append_parts(s, id, {kB, kA}));
  // The fragment is gone and the complete line before it is kept. Order and repeats survive: kA is
  // listed twice because the journal does not deduplicate.
  EXPECT_EQ(*roots::journaled(s), (std::vector<ObjectRef>{kA, kB, kA}));
  ASSERT_TRUE(roots::rewrite_parts(s, id, {}));
  // Rewriting to nothing leaves an empty file in place; file_size would throw if the journal had
  // been deleted.
  EXPECT_EQ(fs::file_size(journal), 0u);
  EXPECT_EQ(*roots::journaled(s), std::vector<ObjectRef>{});
  ASSERT_TRUE(roots::rewrite_parts(s, id, {kB}));
  EXPECT_EQ(mvtest::read_all(journal), "[" + fmt::format("{{\"length\":20,\"sha256\":\"{}\"}}", kB.sha256) + "]\n");
}

TEST(DerivedRoots, LinksAndOtherFilesAreNeverFollowed) {
  mvtest::FreshStore f;
  const auto& s = *f.store;
  const std::string id = mvtest::txn_id(1);
  fs::create_directories(dir_of(f));
  const fs::path elsewhere = f.scratch / "elsewhere";
  // The link's target starts empty, so any byte written through the link would show in its size.
  mvtest::write_file(elsewhere, "");
  const fs::path journal = dir_of(f) / (hex(1) + ".parts");
  fs::create_symlink(elsewhere, journal);
  auto appended = roots::append_parts(s, id, {kA});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, Code::IO_FAILED);
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  EXPECT_EQ(roots::journaled(s).error().code, Code::IO_FAILED);

  const fs::path doc = dir_of(f) / (hex(1) + ".json");
  // Opening a FIFO for reading normally blocks until a writer appears, so read has to refuse it by
  // type without waiting.
  ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
  auto r = roots::read(s, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "private derived root: " + doc.string() + " is not a regular file");
  fs::remove(doc);
  fs::create_symlink(elsewhere, doc);
  // Here the link leads to a regular file, so checking only the type of the target would let it
  // through.
  EXPECT_EQ(roots::read(s, id).error().code, Code::IO_FAILED);
}

struct Syncs {
  std::size_t files = 0, dirs = 0;
};
Syncs count(const SyncRecorder& rec, const fs::path& under) {
  Syncs out;
  for (const auto& e : rec.events()) {
    // Keeps events whose path starts with the given root, so syncs made elsewhere while the
    // recorder lives do not disturb the counts.
    if (e.path.string().rfind(under.string(), 0) != 0) continue;
    (e.kind == SyncKind::File ? out.files : out.dirs) += 1;
  }
  return out;
}

TEST(DerivedRoots, SyncsFollowTheFilesystemClassAndTheEpoch) {
  {
    mvtest::FreshStore f("/dev/shm");
    SyncRecorder rec;
    ASSERT_TRUE(roots::write(*f.store, roots::Root{mvtest::txn_id(1), {}, {}, {}, {kA}, {}, {}, {}}));
    ASSERT_TRUE(roots::append_parts(*f.store, mvtest::txn_id(1), {kA}));
    ASSERT_TRUE(roots::rewrite_parts(*f.store, mvtest::txn_id(1), {kA}));
    // On tmpfs nothing is synced, not even the root document, which is synced on the other store
    // below.
    EXPECT_EQ(count(rec, f.root()).files + count(rec, f.root()).dirs, 0u);
  }
  mvtest::FreshStore f;
  auto writer = morvelin_core::derived::writer_store(*f.store);
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE(writer->epoch());
  {
    SyncRecorder rec;
    // Under the writer's epoch the journal is not synced...
    ASSERT_TRUE(roots::append_parts(*writer, mvtest::txn_id(1), {kA}));
    ASSERT_TRUE(roots::append_parts(*writer, mvtest::txn_id(1), {kB}));
    EXPECT_EQ(count(rec, f.root()).files, 0u);
    // ...but a root document always is, and so is its directory.
    ASSERT_TRUE(roots::write(*writer, roots::Root{mvtest::txn_id(1), {}, {}, {}, {kA}, {}, {}, {}}));
    // The recorder accumulates over its whole scope: two appends added 0 and this write added 1.
    EXPECT_EQ(count(rec, f.root()).files, 1u);
    EXPECT_GE(count(rec, f.root()).dirs, 1u);
  }
  {
    // Without an epoch the journal is synced with its data.
    SyncRecorder rec;
    // This goes through the plain store handle while the writer is still open: the epoch of the
    // handle used decides, not the presence of a writer on the same root.
    ASSERT_TRUE(roots::append_parts(*f.store, mvtest::txn_id(1), {kA}));
    EXPECT_EQ(count(rec, f.root()).files, 1u);
  }
  ASSERT_TRUE(morvelin_core::derived::finish_writer(*writer));
}

}  // namespace
