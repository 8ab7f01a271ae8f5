// Partial source downloads on real stores, on ext4 and on tmpfs: opening,
// checkpoints and resumption, re-verification of retained runs, the
// refused documents and planted links, the lock against a second process,
// the adoption of one owner's progress by another, discard and the byte
// census.
#include "core/roots/prefix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/roots/source_artifact.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace prefix = morvelin_core::transport::prefix;
namespace sa = morvelin_core::source_artifact;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;
using mvtest::owner_id;

// No point is armed in a default Fault, so a checkpoint given this one runs to its end.
const morvelin_core::store::Fault kUnarmed{};

// Writes bytes [from, to) of `object` into the run and checkpoints it.
void land(const prefix::Part& part, prefix::Run& run, std::string_view object, std::uint64_t to) {
  // `to` is an offset in the whole object, while run.verified counts from run.start. A run at
  // 2097152 with nothing verified and `to` at 2097652 takes 500 bytes. `to` must not lie below
  // what is already verified, or the unsigned subtraction wraps.
  const std::string_view piece = object.substr(run.start + run.verified, to - run.start - run.verified);
  // The runs of a download share one file, each at its own object offset, so this write leaves the
  // bytes of other runs alone.
  ASSERT_EQ(::pwrite(part.file(), piece.data(), piece.size(), static_cast<off_t>(run.start + run.verified)),
            static_cast<ssize_t>(piece.size()));
  // The hasher and the count must advance together before the checkpoint, which records a digest
  // meant to cover exactly the verified bytes.
  run.hasher.update(piece);
  run.verified += piece.size();
  ASSERT_TRUE(part.checkpoint(run, kUnarmed));
}

// An owner's download of `object` with its first `upto` bytes verified.
void retain(const fs::path& root, const std::string& owner, std::string_view object, std::uint64_t upto) {
  // The opened part lives only as long as this function, so its lock is free again when the caller
  // opens the same download. The front run is run 0, which starts at offset zero.
  auto opened = prefix::Part::open(root, owner, mvtest::ref_of(object), true);
  ASSERT_TRUE(opened) << opened.error().text();
  land(opened->part, opened->runs.front(), object, upto);
}

// Downloads are filed by owner first and by object digest below that, so one owner's whole
// progress sits under a single directory.
fs::path object_dir(const fs::path& root, const std::string& owner, std::string_view object) {
  return root / "roots/source-downloads" / mvtest::hex_of(owner) / mvtest::oracle_hex(object);
}

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission, set-id and sticky bits.
mode_t checked_mode(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every suite runs with its store on ext4 and on tmpfs.
class PrefixPart : public ::testing::TestWithParam<const char*> {};
// The derived suites add no behaviour; they give their tests a suite name of their own and share
// the parameter type.
class AdoptOwner : public PrefixPart {};
class AdoptPartial : public PrefixPart {};
class PrefixCensus : public PrefixPart {};
// A suite does not inherit the instantiation of its base, so each name needs a line here or its
// tests would not run on either filesystem.
INSTANTIATE_TEST_SUITE_P(Filesystems, PrefixPart, ::testing::ValuesIn(mvtest::kStoreBases), mvtest::filesystem_name);
INSTANTIATE_TEST_SUITE_P(Filesystems, AdoptOwner, ::testing::ValuesIn(mvtest::kStoreBases), mvtest::filesystem_name);
INSTANTIATE_TEST_SUITE_P(Filesystems, AdoptPartial, ::testing::ValuesIn(mvtest::kStoreBases), mvtest::filesystem_name);
INSTANTIATE_TEST_SUITE_P(Filesystems, PrefixCensus, ::testing::ValuesIn(mvtest::kStoreBases), mvtest::filesystem_name);

TEST_P(PrefixPart, ResumesFromItsLastCheckpointAndKeepsOthersOut) {
  mvtest::FreshStore f(GetParam());
  // Large enough for a second run to start at 2 MiB, with an odd 17 bytes so that the end falls on
  // no block boundary.
  const std::string object = mvtest::payload(3 * 1024 * 1024 + 17, 1);
  const ObjectRef ref = mvtest::ref_of(object);
  const std::string owner = owner_id(1);
  const fs::path dir = object_dir(f.root(), owner, object);
  {
    auto opened = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->runs.size(), 1u);
    EXPECT_EQ(opened->runs[0].verified, 0u);
    // A fresh run 0 is on disk at once, with the digest of no bytes.
    auto fresh = prefix::State::parse(mvtest::read_all(dir / "state.json"));
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->extent, 0u);
    EXPECT_EQ(fresh->prefix_sha256, mvtest::oracle_hex(""));
    // Private: nothing of a download is open to another user.
    for (const fs::path& d : {dir, dir.parent_path(), dir.parent_path().parent_path()}) EXPECT_EQ(checked_mode(d), 0700u) << d;
    for (const char* name : {"lock", "bytes.part", "state.json"}) EXPECT_EQ(checked_mode(dir / name), 0600u) << name;

    // A run that starts later is kept beside run 0.
    prefix::Run later{2 * 1024 * 1024, 0, 0, {}};
    land(opened->part, opened->runs[0], object, 1000);
    // The second run holds 500 bytes from 2097152 on, leaving a gap after the first 1000 bytes of
    // the object.
    land(opened->part, later, object, 2 * 1024 * 1024 + 500);
    // Bytes written past the last checkpoint are not verified.
    ASSERT_EQ(::pwrite(opened->part.file(), object.data() + 2 * 1024 * 1024 + 500, 50, 2 * 1024 * 1024 + 500), 50);

    // The lock keeps a second open out, in this process and in another.
    expect_refusal(prefix::Part::open(f.root(), owner, ref, false), Code::STORE_BUSY, "source prefix has a live writer");
  }
  // The child takes the lock and then blocks in command(), so the part stays open until the parent
  // kills it.
  mvtest::Child holder([&](mvtest::Child& c) {
    auto held = prefix::Part::open(f.root(), owner, ref, true);
    if (!held) ::_exit(3);
    c.ready();
    c.command();
  });
  ASSERT_TRUE(holder.wait_ready());
  // When another process holds the lock, the refusal also names its pid; the refusal within one
  // process above has no such ending.
  expect_refusal(prefix::Part::open(f.root(), owner, ref, true), Code::STORE_BUSY,
                 "source prefix has a live writer" + mvtest::held_by(holder.pid()));
  // A killed child runs no destructors, so the lock has to end with the process for the opens
  // below to succeed.
  holder.kill();

  // Temporaries of checkpoints that died part way, for a saved run and for
  // one never saved, go with the next writer's open; a donor leaves them.
  for (const char* name : {"state.tmp", "run-2097152.tmp", "run-1048576.tmp"}) mvtest::write_file(dir / name, "{");
  // The part returned here is a temporary that dies with the statement, which frees the lock
  // before the writer opens below.
  ASSERT_TRUE(prefix::Part::open(f.root(), owner, ref, false));
  EXPECT_TRUE(fs::exists(dir / "run-1048576.tmp"));
  auto again = prefix::Part::open(f.root(), owner, ref, true);
  ASSERT_TRUE(again) << again.error().text();
  for (const char* name : {"state.tmp", "run-2097152.tmp", "run-1048576.tmp"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  ASSERT_EQ(again->runs.size(), 2u);
  EXPECT_EQ(again->runs[0].verified, 1000u);
  EXPECT_EQ(again->runs[0].saved, 1000u);
  EXPECT_EQ(again->runs[1].start, 2u * 1024 * 1024);
  EXPECT_EQ(again->runs[1].verified, 500u);
  // The unverified tail past the last run is gone; the hasher carries on.
  EXPECT_EQ(fs::file_size(dir / "bytes.part"), 2u * 1024 * 1024 + 500);
  // Run 0 continues from byte 1000 and ends exactly where the second run starts. Its recorded
  // digest must equal one taken over all 2 MiB, which holds only if the reopened hasher had
  // already taken in the first 1000 bytes.
  land(again->part, again->runs[0], object, 2 * 1024 * 1024);
  auto doc = prefix::State::parse(mvtest::read_all(dir / "state.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->prefix_sha256, mvtest::oracle_hex(object.substr(0, 2 * 1024 * 1024)));
  // Assigning an error destroys the part held in `again` and so releases its lock; without this
  // the donor's open below would be refused as busy.
  again = std::unexpected(morvelin_core::err::Refusal{Code::IO_FAILED, "dropped"});
  // A read-only open (a donor's) sees run 0 alone.
  auto donor = prefix::Part::open(f.root(), owner, ref, false);
  ASSERT_TRUE(donor) << donor.error().text();
  ASSERT_EQ(donor->runs.size(), 1u);
  // The second run begins right at this offset, but its 500 bytes are not added to what a donor
  // offers.
  EXPECT_EQ(donor->runs[0].verified, 2u * 1024 * 1024);
}

TEST_P(PrefixPart, RefusesDocumentsThatAreNotItsOwn) {
  mvtest::FreshStore f(GetParam());
  const std::string object = mvtest::payload(4096, 2);
  const ObjectRef ref = mvtest::ref_of(object);
  const std::string owner = owner_id(2);
  const std::string canonical = prefix::State{{}, owner, ref, mvtest::oracle_hex(object.substr(0, 6)), 5, 6}.canonical_bytes();
  // The text is taken by value, so `canonical` stays whole for the next case. If a pattern is
  // missing, the failure is reported and the replace then throws, so a changed encoding cannot
  // turn a case into a silent no-op.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    Code code;
    std::string message;
  };
  // A run at offset zero leaves "start" out, so writing it as 0 is not canonical. Other cases
  // disagree with their file name or directory about start or owner. A start of 4091 plus an
  // extent of 6 gives 4097, one byte past the 4096-byte object. The padded text is 4097 bytes
  // long, and its empty message means that only the code is compared.
  const Case cases[] = {
      {"state.json", replace(canonical, R"("start":5)", R"("start":0)"), Code::NONCANONICAL_ENCODING,
       "plain value is not canonical"},
      {"run-0.json", replace(canonical, R"(,"start":5)", ""), Code::TRANSACTION_CONFLICT,
       "source prefix has another immutable identity"},
      {"run-5.json", replace(canonical, R"("start":5)", R"("start":6)"), Code::TRANSACTION_CONFLICT,
       "source prefix has another immutable identity"},
      {"run-5.json", replace(canonical, mvtest::hex_of(owner), mvtest::hex_of(owner_id(3))),
       Code::TRANSACTION_CONFLICT, "source prefix has another immutable identity"},
      {"run-5.json", replace(canonical, "identity", "gzip"), Code::WRONG_TYPE,
       "source prefix has another representation"},
      {"run-5.json", replace(canonical, R"("start":5)", R"("start":4091)"), Code::LENGTH_MISMATCH,
       "prefix exceeds object"},
      {"run-5.json", replace(canonical, R"("extent":6)", R"("extent":9007199254740991)"), Code::LENGTH_MISMATCH,
       "prefix exceeds object"},
      {"run-5.json", canonical + std::string(4097 - canonical.size(), ' '), Code::SIZE_CAP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.text.substr(0, 120));
    const fs::path dir = object_dir(f.root(), owner, object);
    // The directory is cleared for each case, since a document left by the previous one could
    // cause the refusal instead.
    fs::remove_all(dir);
    fs::create_directories(dir);
    mvtest::write_file(dir / c.name, c.text);
    auto opened = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code) << opened.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().detail, c.message);
    }
  }
}

TEST_P(PrefixPart, ACorruptRetainedRunIsResetOnceAndADonorIsNotTouched) {
  mvtest::FreshStore f(GetParam());
  const std::string object = mvtest::payload(8000, 3);
  const ObjectRef ref = mvtest::ref_of(object);
  const std::string owner = owner_id(4);
  const fs::path dir = object_dir(f.root(), owner, object);
  {
    auto opened = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_TRUE(opened);
    prefix::Run later{6000, 0, 0, {}};
    land(opened->part, opened->runs[0], object, 3000);
    // This run keeps the 1000 bytes from 6000 to 7000, away from run 0, so damage to one leaves
    // the other intact.
    land(opened->part, later, object, 7000);
  }
  // One retained byte of run 0 flips on disk.
  std::string part = mvtest::read_all(dir / "bytes.part");
  // Byte 100 lies within run 0's 3000 bytes, so only that run's digest stops matching.
  part[100] = static_cast<char>(part[100] ^ 1);
  mvtest::write_file(dir / "bytes.part", part);
  const std::string state = mvtest::read_all(dir / "state.json");
  // A donor's open detects the damage but must not repair it: the file and its document are
  // compared with the copies taken before.
  expect_refusal(prefix::Part::open(f.root(), owner, ref, false), Code::OBJECT_CORRUPT,
                 "source donor prefix failed integrity validation");
  EXPECT_EQ(mvtest::read_all(dir / "bytes.part"), part);
  EXPECT_EQ(mvtest::read_all(dir / "state.json"), state);

  // The writer's open discards the damaged run and still fails once, so the caller learns that
  // progress was lost. The next open starts normally.
  expect_refusal(prefix::Part::open(f.root(), owner, ref, true), Code::OBJECT_CORRUPT,
                 "retained source prefix failed integrity validation and was discarded; retry starts this object at "
                 "zero");
  auto again = prefix::Part::open(f.root(), owner, ref, true);
  ASSERT_TRUE(again) << again.error().text();
  // Only the damaged run went back to zero; the run at 6000 passed its own check and keeps its
  // 1000 bytes.
  ASSERT_EQ(again->runs.size(), 2u);
  EXPECT_EQ(again->runs[0].verified, 0u);
  EXPECT_EQ(again->runs[1].start, 6000u);
  EXPECT_EQ(again->runs[1].verified, 1000u);
}

// Starting an object over, stopped at each step: the next open keeps
// what the documents on disk vouch for (the old run before the new
// document is in place, nothing after it) and never finds a document
// whose bytes are gone.
TEST_P(PrefixPart, AWriterStoppedWhileStartingOverLeavesAPrefixTheNextOpenKeeps) {
  namespace point = morvelin_core::store::point;
  const std::string object = mvtest::payload(8000, 5);
  const ObjectRef ref = mvtest::ref_of(object);
  const std::string owner = owner_id(6);
  struct Case {
    std::string_view point;
    std::uint64_t kept;  // run 0's bytes after the next open
  };
  // The first two points come before the new document is in place, so the old 3000 bytes still
  // count. At the last one the document already says zero, and the old bytes must not come back.
  for (const Case& c : {Case{point::kPrefixWritten, 3000}, Case{point::kPrefixFsync, 3000},
                        Case{point::kPrefixCheckpoint, 0}}) {
    SCOPED_TRACE(c.point);
    mvtest::FreshStore f(GetParam());
    retain(f.root(), owner, object, 3000);
    const fs::path ready = f.scratch / "ready";
    // The child opens the part itself and parks inside empty() at the armed point, so the kill
    // catches the writer between two steps with its lock still held.
    mvtest::Child child([&](mvtest::Child&) {
      auto opened = prefix::Part::open(f.root(), owner, ref, true);
      if (!opened) ::_exit(3);
      morvelin_core::store::Fault fault;
      fault.armed = std::string(c.point);
      fault.ready = ready;
      (void)opened->part.empty(fault);
    });
    // The outcome is stored and the child killed before the assertion, because a failed assertion
    // leaves the test at once.
    const bool parked = mvtest::wait_for_file(ready, std::chrono::seconds(20));
    child.kill();
    ASSERT_TRUE(parked);
    auto again = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(again->runs.size(), 1u);
    EXPECT_EQ(again->runs[0].verified, c.kept);
    // The file must be exactly as long as the document vouches for, so in the last case none of
    // the 3000 old bytes may remain.
    EXPECT_EQ(fs::file_size(object_dir(f.root(), owner, object) / "bytes.part"), c.kept);
  }
  // Run to its end, the part is empty and its document says so.
  mvtest::FreshStore f(GetParam());
  retain(f.root(), owner, object, 3000);
  {
    auto opened = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_TRUE(opened);
    auto fresh = opened->part.empty(kUnarmed);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(fresh->verified, 0u);
    EXPECT_EQ(fresh->saved, 0u);
    EXPECT_EQ(fs::file_size(object_dir(f.root(), owner, object) / "bytes.part"), 0u);
  }
  auto doc = prefix::State::parse(mvtest::read_all(object_dir(f.root(), owner, object) / "state.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->extent, 0u);
  EXPECT_EQ(doc->prefix_sha256, mvtest::oracle_hex(""));
}

TEST_P(PrefixPart, APlantedLinkIsNeverFollowed) {
  mvtest::FreshStore f(GetParam());
  const std::string object = mvtest::payload(5000, 5);
  const ObjectRef ref = mvtest::ref_of(object);
  const fs::path target = f.scratch / "precious";
  for (const char* name : {"bytes.part", "state.json", "lock"}) {
    SCOPED_TRACE(name);
    const std::string owner = owner_id(10);
    const fs::path dir = object_dir(f.root(), owner, object);
    // remove_all deletes the link from the previous round and not the file it points at; the
    // target is then written anew so that each round starts from known content.
    fs::remove_all(dir);
    fs::create_directories(dir);
    mvtest::write_file(target, "do not touch");
    fs::create_symlink(target, dir / name);
    auto opened = prefix::Part::open(f.root(), owner, ref, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, Code::IO_FAILED) << opened.error().text();
    EXPECT_EQ(mvtest::read_all(target), "do not touch");
  }
  // A link at a checkpoint's temporary name is removed itself; the
  // checkpoint goes on and what it pointed at stays as it was.
  const std::string owner = owner_id(11);
  auto opened = prefix::Part::open(f.root(), owner, ref, true);
  ASSERT_TRUE(opened);
  // The link is planted after the open, because a writer's open sweeps such temporaries and would
  // remove it before the checkpoint met it.
  fs::create_symlink(target, opened->part.dir() / "state.tmp");
  land(opened->part, opened->runs[0], object, 100);
  EXPECT_EQ(mvtest::read_all(target), "do not touch");
  EXPECT_FALSE(fs::is_symlink(opened->part.dir() / "state.tmp"));
}

TEST_P(AdoptOwner, CarriesTheLongerPrefixAndPutsWholeObjectsInTheStore) {
  mvtest::FreshStore f(GetParam());
  const morvelin_core::store::Store& store = *f.store;
  const std::string donor = owner_id(20);
  const std::string owner = owner_id(21);
  const std::string shorter = mvtest::payload(5000, 21);  // donor 1000, owner 3000
  const std::string longer = mvtest::payload(5000, 22);   // donor 4000, owner 2000 in two runs
  const std::string whole = mvtest::payload(3000, 23);    // donor complete
  const std::string held = mvtest::payload(2000, 24);     // the store holds it already
  // Each object covers one outcome: the owner is ahead, the donor is ahead, the donor has
  // finished, or the store already has the object and the donor's 10 bytes no longer matter.
  retain(f.root(), donor, shorter, 1000);
  retain(f.root(), owner, shorter, 3000);
  retain(f.root(), donor, longer, 4000);
  {
    auto mine = prefix::Part::open(f.root(), owner, mvtest::ref_of(longer), true);
    ASSERT_TRUE(mine);
    land(mine->part, mine->runs[0], longer, 2000);
    prefix::Run later{4500, 0, 0, {}};
    // The owner's second run keeps 300 bytes at 4500, beyond the donor's 4000, to show what
    // becomes of it when the donor's prefix is taken over.
    land(mine->part, later, longer, 4800);
  }
  retain(f.root(), donor, whole, whole.size());
  retain(f.root(), donor, held, 10);
  f.put(held);
  // Paths and contents together show whether adoption added, removed or altered a file on the
  // donor's side.
  const auto donor_files = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(f.root() / "roots/source-downloads" / mvtest::hex_of(donor)))
      if (e.is_regular_file()) out.emplace_back(e.path().string(), mvtest::read_all(e.path()));
    return out;
  };
  const auto before = donor_files();

  std::vector<ObjectRef> told;
  // The callback hears of the objects that need no further download: the one just completed from
  // the donor and the one the store held before. The partial ones are not announced.
  ASSERT_TRUE(prefix::adopt_owner(store, donor, owner, [&](const ObjectRef& r) -> morvelin_core::err::Result<void> {
    told.push_back(r);
    return {};
  }));
  // Both lists are sorted by digest, so the test does not depend on the order in which objects are
  // announced.
  std::sort(told.begin(), told.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  std::vector<ObjectRef> expected{mvtest::ref_of(whole), mvtest::ref_of(held)};
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  EXPECT_EQ(told, expected);
  EXPECT_TRUE(store.record_valid(mvtest::oracle_hex(whole)));
  EXPECT_EQ(donor_files(), before);
  // Held and whole objects never touch the new owner's downloads.
  EXPECT_FALSE(fs::exists(object_dir(f.root(), owner, whole)));
  EXPECT_FALSE(fs::exists(object_dir(f.root(), owner, held)));

  const struct {
    std::string_view object;
    std::uint64_t run0;
    std::size_t runs;
  } after[] = {{shorter, 3000, 1}, {longer, 4000, 1}};
  // For `shorter` the owner's 3000 bytes beat the donor's 1000 and stay. For `longer` the donor's
  // 4000 replace the owner's 2000, and the run at 4500 goes too, which leaves one run.
  for (const auto& a : after) {
    auto mine = prefix::Part::open(f.root(), owner, mvtest::ref_of(a.object), true);
    ASSERT_TRUE(mine) << mine.error().text();
    EXPECT_EQ(mine->runs.size(), a.runs);
    EXPECT_EQ(mine->runs[0].verified, a.run0);
    // Comparing the whole file also shows that nothing remains behind run 0, such as the dropped
    // bytes from 4500 on.
    EXPECT_EQ(mvtest::read_all(mine->part.dir() / "bytes.part"), a.object.substr(0, a.run0));
  }

  // A donor without downloads adopts as nothing; one filed under another
  // object's name is refused.
  const auto never = [](const ObjectRef&) -> morvelin_core::err::Result<void> { return {}; };
  EXPECT_TRUE(prefix::adopt_owner(store, owner_id(22), owner, never));
  const fs::path donor_dir = f.root() / "roots/source-downloads" / mvtest::hex_of(donor);
  // The document inside still names `shorter`, so directory and content now disagree, and adoption
  // fails instead of trusting the directory name.
  fs::rename(object_dir(f.root(), donor, shorter), donor_dir / mvtest::oracle_hex("elsewhere"));
  expect_refusal(prefix::adopt_owner(store, donor, owner, never), Code::TRANSACTION_CONFLICT,
                 "source prefix has another immutable identity");
}

TEST_P(AdoptPartial, LandsWhatTheSourceHoldsOrCompletesAndCopiesItsPrefixes) {
  mvtest::FreshStore f(GetParam());
  const morvelin_core::store::Store& store = *f.store;
  const std::string source = owner_id(40);
  const std::string owner = owner_id(41);
  const std::string stored = mvtest::payload(1000, 40);    // landed in the source already
  const std::string complete = mvtest::payload(2000, 41);  // the source's download is whole
  const std::string partial = mvtest::payload(3000, 42);   // the source has 1200 B of it
  const ObjectRef manifest = mvtest::ref_of("the tree's manifest");
  {
    // The writer lives in its own block because adoption needs the source's writer lock, which a
    // writer still open would hold.
    auto w = sa::Writer::open(store, source, manifest);
    ASSERT_TRUE(w) << w.error().text();
    // All three objects are announced as expected, but only `stored` is put in the store and
    // marked as landed, which leaves the source's tree unfinished.
    ASSERT_TRUE(w->hold_expected(std::vector<ObjectRef>{mvtest::ref_of(stored), mvtest::ref_of(complete),
                                                        mvtest::ref_of(partial)}));
    f.put(stored);
    ASSERT_TRUE(w->landed(mvtest::ref_of(stored)));
  }
  retain(f.root(), source, complete, complete.size());
  retain(f.root(), source, partial, 1200);
  // The first star unwraps the Result and the second the optional root. The copy is compared later
  // to show that adoption leaves the source's root as it was.
  const auto source_root = **sa::read(store, source);

  auto adopted = sa::adopt_partial(store, source, owner);
  ASSERT_TRUE(adopted) << adopted.error().text();
  // `partial` has only 1200 of its 3000 bytes, so the new root cannot be complete; it lists just
  // the two landed objects, sorted by digest.
  EXPECT_FALSE(adopted->complete);
  std::vector<ObjectRef> landed{mvtest::ref_of(stored), mvtest::ref_of(complete)};
  std::sort(landed.begin(), landed.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  EXPECT_EQ(adopted->objects, landed);
  EXPECT_EQ(**sa::read(store, owner), *adopted);
  EXPECT_EQ(**sa::read(store, source), source_root);
  EXPECT_EQ(mvtest::read_all(object_dir(f.root(), owner, partial) / "bytes.part"), partial.substr(0, 1200));

  // Source and owner must differ, and the source must have a root; a missing one is an error here,
  // unlike a donor without downloads in adopt_owner.
  expect_refusal(sa::adopt_partial(store, source, source), Code::TRANSACTION_CONFLICT,
                 "partial adoption needs independent owners");
  expect_refusal(sa::adopt_partial(store, owner_id(42), owner), Code::ROOT_ABSENT, "partial source root is absent");
  // While the source's own download writes, adoption waits for nothing.
  auto live = sa::Writer::open(store, source, manifest);
  ASSERT_TRUE(live);
  expect_refusal(sa::adopt_partial(store, source, owner_id(43)), Code::STORE_BUSY,
                 "source owner already has a live writer");
}

TEST_P(PrefixCensus, CountsAllocatedPartBytesAndDiscardTakesAnOwnerWhole) {
  mvtest::FreshStore f(GetParam());
  const morvelin_core::store::Store& store = *f.store;
  // Without a single download the census is zero and not an error.
  EXPECT_EQ(*prefix::bytes(store), 0u);
  const std::string a = mvtest::payload(64 * 1024, 30);
  const std::string b = mvtest::payload(64 * 1024, 31);
  retain(f.root(), owner_id(30), a, a.size());
  retain(f.root(), owner_id(31), b, 32 * 1024);
  const std::uint64_t counted = *prefix::bytes(store);
  // Two files hold 65536 and 32768 written bytes, 98304 in all. The count is of allocated space,
  // so the upper bound of 106496 leaves one 4096-byte block of slack for each file.
  EXPECT_GE(counted, a.size() + 32 * 1024);
  EXPECT_LE(counted, a.size() + 32 * 1024 + 2 * 4096);
  const std::uint64_t occupancy = *store.occupancy();
  // A link named "bytes.part" is not a download.
  const fs::path odd = f.root() / "roots/source-downloads" / mvtest::hex_of(owner_id(32)) / mvtest::oracle_hex("x");
  fs::create_directories(odd);
  // The link leads to a real 64 KiB download, so following it would count those bytes twice, and
  // both the census and the occupancy would change.
  fs::create_symlink(object_dir(f.root(), owner_id(30), a) / "bytes.part", odd / "bytes.part");
  EXPECT_EQ(*prefix::bytes(store), counted);
  EXPECT_EQ(*store.occupancy(), occupancy);

  ASSERT_TRUE(prefix::discard_owner(store, owner_id(30)));
  EXPECT_FALSE(fs::exists(f.root() / "roots/source-downloads" / mvtest::hex_of(owner_id(30))));
  // Less than before but not zero is expected, because the other owner's 32 KiB stay.
  EXPECT_LT(*prefix::bytes(store), counted);
  // Discarding an owner without downloads succeeds, so the call can be repeated; a malformed owner
  // is still refused.
  EXPECT_TRUE(prefix::discard_owner(store, owner_id(33)));
  auto bad = prefix::discard_owner(store, "sha256:xyz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::MALFORMED_DIGEST);
}

}  // namespace
