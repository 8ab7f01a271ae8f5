// The conversion journal on real files: replay and repair of torn and
// non-canonical lines, the line cap, the cut-back after a failed append,
// the cursor, and maintenance (listing, discard, install) of journals
// that are not open.
#include "core/ingest/journal/journal.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/base/os/filesystem_identity.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace header = morvelin_core::header;
namespace ids = morvelin_core::ids;
namespace journal = morvelin_core::ingest::journal;
using journal::Journal;
using mvtest::expect_refusal;

// A plan name has to be 64 lowercase hex digits, which `PlanNamesAreCheckedBeforeAnythingIsMade`
// pins down; 64 times 'c' meets that, so opening under it is never refused for its name.
const std::string kPlan(64, 'c');

// The size is read before the vector is moved from, because a moved-from vector no longer has a
// dependable size. One U8 element is one byte, so the single dimension always agrees with the
// body.
header::Part inline_part(std::vector<std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  return header::Part{Dtype::U8, {n}, header::Body{header::Body::Inline{std::move(bytes)}}};
}
// The single dimension is the sum of the segment lengths, so refs of 300 and 400 bytes give shape
// {700}. A dimension that disagrees with its body would make the line a bad one on replay.
header::Part seg_part(std::vector<ids::ObjectRef> refs) {
  std::uint64_t n = 0;
  for (const auto& r : refs) n += r.length;
  return header::Part{Dtype::U8, {n}, header::Body{header::Body::Segments{std::move(refs)}}};
}
// The digest is one character repeated, with no blob behind it. That is enough for the journal
// tests, since recording and replay succeed here without any store; 'a' to 'f' keep it valid hex
// and make the sort order obvious.
ids::ObjectRef ref(char c, std::uint64_t n) { return {std::string(64, c), n}; }

// Builds the expected text through the same encoder the journal's lines are compared with. The
// result has no line feed, so a test adds "\n" for a finished line and leaves it off for a torn
// one.
std::string line(std::string_view component, std::string_view key, std::string_view role, header::Part part) {
  journal::AddedPart a;
  a.component = component;
  a.key = key;
  a.role = role;
  a.part = std::move(part);
  return a.canonical_bytes();
}

const std::vector<std::string> kValue{"value"};

// The first journal is closed at the end of the inner block, so what the second one answers can
// only come from the file. Key "a" is recorded twice, with {1, 2} and then {3}, and the replay
// must yield {3}.
TEST(ConversionJournal, RecordsReplayAndTheLaterLineWins) {
  mvtest::Scratch s;
  const fs::path dir = s / "tmp/ingest/sess";
  {
    auto j = Journal::open(dir, kPlan);
    ASSERT_TRUE(j) << j.error().text();
    ASSERT_TRUE(j->record("unet", "a", {{"value", inline_part({1, 2})}}));
    ASSERT_TRUE(j->record("unet", "b", {{"value", seg_part({ref('b', 300), ref('a', 400)})}}));
    ASSERT_TRUE(j->record("unet", "a", {{"value", inline_part({3})}}));
    // Counts what this object has recorded, not what the map holds: the second record of "a"
    // counts again, giving 3 for two distinct keys. Replayed lines do not count, hence the 0 after
    // reopening.
    EXPECT_EQ(j->roles_recorded(), 3u);
    // One write and one sync per record: three lines, the file ends on a line feed.
    EXPECT_EQ(mvtest::read_all(j->path()),
              line("unet", "a", "value", inline_part({1, 2})) + "\n" +
                  line("unet", "b", "value", seg_part({ref('b', 300), ref('a', 400)})) + "\n" +
                  line("unet", "a", "value", inline_part({3})) + "\n");
  }
  auto j = Journal::open(dir, kPlan);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->op("unet", "a", kValue)->at(0).second, inline_part({3}));
  // The refs were recorded as 'b' then 'a' but come back sorted by digest, so the result does not
  // depend on recording order.
  EXPECT_EQ(j->objects(), (std::vector<ids::ObjectRef>{ref('a', 400), ref('b', 300)}));
  const std::vector<std::string> two{"value", "scale"};
  // An op answers only when every role asked for is present. "a" has "value" but no "scale", so
  // nothing comes back, not even the role that exists. With no roles asked for, even an unknown
  // key gives an empty answer.
  EXPECT_FALSE(j->op("unet", "a", two).has_value());
  EXPECT_TRUE(j->op("unet", "zzz", {})->empty());
  EXPECT_EQ(j->roles_recorded(), 0u);
}

// Staged records are neither in the file nor in the map until a commit
// writes the first of them in one write and one sync; what is unstaged is
// never written.
TEST(ConversionJournal, StagedRecordsReachTheFileOnlyWhenCommitted) {
  mvtest::Scratch s;
  auto j = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(j->stage("unet", "a", {{"value", inline_part({1})}}));
  ASSERT_TRUE(j->stage("unet", "b", {{"value", seg_part({ref('b', 300)})}, {"scale", inline_part({2})}}));
  ASSERT_TRUE(j->stage("unet", "c", {{"value", inline_part({3})}}));
  // `staged` counts calls to `stage`, not roles: "b" carries two roles but is one record.
  // `part_count` counts roles, which is why it reaches 3 after only two records are committed.
  EXPECT_EQ(j->staged(), 3u);
  EXPECT_EQ(j->part_count(), 0u);
  EXPECT_FALSE(j->op("unet", "a", kValue).has_value());
  EXPECT_TRUE(j->objects().empty());
  EXPECT_EQ(mvtest::read_all(j->path()), "");
  {
    morvelin_core::sys::testing::SyncRecorder rec;
    // The 2 is a number of records taken from the front, "a" and "b". They make three lines,
    // because each role has its own, yet a single sync covers them all; "c" stays staged.
    ASSERT_TRUE(j->commit(2));
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, j->path());
  }
  EXPECT_EQ(mvtest::read_all(j->path()), line("unet", "a", "value", inline_part({1})) + "\n" +
                                             line("unet", "b", "value", seg_part({ref('b', 300)})) + "\n" +
                                             line("unet", "b", "scale", inline_part({2})) + "\n");
  EXPECT_EQ(j->part_count(), 3u);
  EXPECT_EQ(j->roles_recorded(), 3u);
  EXPECT_EQ(j->objects(), (std::vector<ids::ObjectRef>{ref('b', 300)}));
  EXPECT_EQ(j->staged(), 1u);
  j->unstage();
  {
    morvelin_core::sys::testing::SyncRecorder rec;
    // With "c" dropped by `unstage` there is nothing to write. The commit still succeeds, and it
    // must not sync for an empty batch.
    ASSERT_TRUE(j->commit());
    EXPECT_TRUE(rec.events().empty());
  }
  auto again = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->part_count(), 3u);
  EXPECT_FALSE(again->op("unet", "c", kValue).has_value());
}

// Each case gives the bytes found on disk and the bytes that must remain after `open`. Replay
// never resumes behind a bad line: in the third-of-five case the two good lines after it are cut
// too. A final line without its line feed is dropped even when its JSON is whole, since the line
// feed is what marks a record as finished.
TEST(ConversionJournal, ReplayStopsAtTheFirstBadLineAndCutsTheFile) {
  const std::string l1 = line("u", "a", "value", inline_part({1}));
  const std::string l2 = line("u", "b", "value", inline_part({2}));
  const std::string l3 = line("u", "c", "value", inline_part({3}));
  std::string spaced = l3;
  // Puts a space after the first colon. The JSON still means the same, so only a comparison with
  // the canonical bytes can tell that this line is bad.
  spaced.replace(spaced.find("\":"), 2, "\": ");
  const struct {
    const char* name;
    std::string file;
    std::string kept;
  } cases[] = {
      {"last line without its line feed", l1 + "\n" + l2, l1 + "\n"},
      {"non-canonical third of five", l1 + "\n" + l2 + "\n" + spaced + "\n" + l1 + "\n" + l2 + "\n", l1 + "\n" + l2 + "\n"},
      {"not json", l1 + "\n{nope\n" + l2 + "\n", l1 + "\n"},
      {"both inline and segments", l1 + "\n" + R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","segments":[],"shape":[1]},"role":"value"})" "\n", l1 + "\n"},
      {"negative dimension", R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","shape":[-1]},"role":"value"})" "\n", ""},
      {"line over the cap", l1 + "\n" + std::string(70'000, 'x') + "\n" + l2 + "\n", l1 + "\n"},
      {"body disagrees with shape", R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","shape":[2]},"role":"value"})" "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::Scratch s;
    // The file is placed under the very name `open` derives from the directory and plan, so it is
    // replayed as an existing journal.
    mvtest::write_file(journal::journal_path(s.path(), kPlan), c.file);
    auto j = Journal::open(s.path(), kPlan);
    ASSERT_TRUE(j) << j.error().text();
    // Read before anything is recorded, which shows that `open` itself shortens the file rather
    // than leaving that to the next append.
    EXPECT_EQ(mvtest::read_all(j->path()), c.kept);
    // A record after the cut lands right behind the kept lines and replays.
    ASSERT_TRUE(j->record("u", "z", {{"value", inline_part({9})}}));
    auto again = Journal::open(s.path(), kPlan);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->op("u", "z", kValue).has_value());
  }
}

// During replay these errors merely end the reading, so their codes do not surface. Parsing a
// single line directly is how the exact code and wording are checked.
TEST(ConversionJournal, LineParseRefusals) {
  const struct {
    const char* name;
    std::string text;
    Code code;
    std::string detail;
  } cases[] = {
      {"both", R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","segments":[],"shape":[1]},"role":"value"})",
       Code::INLINE_EXCLUSIVE, "a journalled part carries exactly one of inline or segments"},
      {"neither", R"({"component":"u","key":"x","part":{"dtype":"u8","shape":[1]},"role":"value"})",
       Code::INLINE_EXCLUSIVE, "a journalled part carries exactly one of inline or segments"},
      {"negative", R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","shape":[-1]},"role":"value"})",
       Code::WRONG_TYPE, "journalled shape dimension is int"},
      {"string dim", R"({"component":"u","key":"x","part":{"dtype":"u8","inline":"AQ==","shape":["1"]},"role":"value"})",
       Code::WRONG_TYPE, "journalled shape dimension is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(journal::AddedPart::parse(c.text), c.code, c.detail);
  }
}

TEST(ConversionJournal, TheLineCapIs65535BytesAndAnOverlongRecordWritesNothing) {
  mvtest::Scratch s;
  auto j = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(j);
  // Grow the key until the line is exactly 65,535 bytes.
  const std::string base = line("u", "", "value", inline_part({1}));
  // `base` holds everything but the key, and a 'k' needs no escaping in JSON, so each one adds
  // exactly one byte. The line comes to 65,535 bytes without its line feed.
  const std::string key(65'535 - base.size(), 'k');
  ASSERT_EQ(line("u", key, "value", inline_part({1})).size(), 65'535u);
  ASSERT_TRUE(j->record("u", key, {{"value", inline_part({1})}}));
  const std::string before = mvtest::read_all(j->path());
  const std::string longer = key + "k";
  // One more 'k' makes 65,536 bytes. "scale" is as long as "value", so both lines are over the cap
  // and the refusal names the first. The file must stay byte for byte as it was.
  expect_refusal(j->record("u", longer, {{"value", inline_part({1})}, {"scale", inline_part({1})}}), Code::COUNT_CAP,
                 "u/" + longer + "#value: journal record exceeds its cap");
  EXPECT_EQ(mvtest::read_all(j->path()), before);
  // The cap is inclusive on both sides: a line of exactly 65,535 bytes is accepted by `record` and
  // must also survive the replay.
  auto again = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->op("u", key, kValue).has_value());
}

// A failed append must not leave its partial line in front of the next
// record: otherwise that record, synced and acknowledged, would be cut by
// the next open together with the torn line.
TEST(ConversionJournal, AFailedAppendIsCutBackBeforeTheNextRecord) {
  mvtest::Scratch s;
  // The file size limit and the signal disposition belong to the whole process, so they are
  // changed in a child. Assertions there would not reach the parent's test result; each step that
  // can fail returns its own number instead, and the parent expects 0.
  const int status = mvtest::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto j = Journal::open(s.path(), kPlan);
    if (!j || !j->record("u", "a", {{"value", inline_part({1})}})) return 1;
    const std::uint64_t size = fs::file_size(j->path());
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. A process may raise its soft limit again up to the hard one
    // without privilege, which is what lets the old value be restored before the next record.
    rlimit small = old;
    // A write that crosses the limit stores the bytes that still fit, and the next one fails. With
    // SIGXFSZ ignored this arrives as an error instead of killing the child, so the append fails
    // with part of its line already on disk.
    small.rlim_cur = size + 20;  // the next line gets 20 bytes in
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto failed = j->record("u", "b", {{"value", inline_part({2})}});
    ::setrlimit(RLIMIT_FSIZE, &old);
    if (failed || failed.error().code != Code::IO_FAILED ||
        !failed.error().detail.starts_with("append conversion journal: "))
      return 2;
    // The cut-back happens within the failing call: the file is back at its length after record
    // "a" before anything else is recorded.
    if (fs::file_size(j->path()) != size) return 3;
    if (!j->record("u", "c", {{"value", inline_part({3})}})) return 4;
    if (j->op("u", "b", kValue)) return 5;  // a failed record is not in the map
    return 0;
  });
  ASSERT_EQ(status, 0);
  // A fresh replay gives the final proof. Had the partial "b" stayed in front, the replay would
  // have stopped there and "c" would be lost although its record succeeded.
  auto j = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->op("u", "a", kValue).has_value());
  EXPECT_FALSE(j->op("u", "b", kValue).has_value());
  EXPECT_TRUE(j->op("u", "c", kValue).has_value());
}

TEST(ConversionJournal, AJournalThatIsNotARegularFileIsRefused) {
  mvtest::Scratch s;
  // A blocking open of a fifo with nobody at the other end waits, so this case also needs `open`
  // to come back with an error rather than hang.
  ASSERT_EQ(::mkfifo(journal::journal_path(s.path(), kPlan).c_str(), 0600), 0);
  auto fifo = Journal::open(s.path(), kPlan);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().detail.starts_with("open conversion journal: ")) << fifo.error().detail;
  fs::remove(journal::journal_path(s.path(), kPlan));
  fs::create_directory(journal::journal_path(s.path(), kPlan));
  auto dir = Journal::open(s.path(), kPlan);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, Code::IO_FAILED);
}

TEST(ConversionJournal, PlanNamesAreCheckedBeforeAnythingIsMade) {
  mvtest::Scratch s;
  // One digit short, uppercase, and a letter outside hex: each breaks a different part of the
  // rule. `open` and `install` must both refuse before they create the directory.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    SCOPED_TRACE(bad);
    auto j = Journal::open(s / "d", bad);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().code, Code::MALFORMED_DIGEST);
    EXPECT_TRUE(j.error().detail.starts_with("conversion journal plan")) << j.error().detail;
    EXPECT_FALSE(fs::exists(s / "d"));
    ASSERT_FALSE(journal::install(s / "d", bad, ""));
    EXPECT_FALSE(fs::exists(s / "d"));
  }
}

TEST(ConversionJournal, ANewJournalSyncsItsDirectoryChain) {
  mvtest::Scratch s;
  const fs::path dir = s / "tmp/ingest/sess";
  // The parent exists beforehand, so "sess" is the one directory that is new. That fixes the
  // expected syncs: the new directory, then the parent that holds its entry, then the file.
  fs::create_directories(s / "tmp/ingest");
  std::vector<morvelin_core::sys::testing::SyncEvent> events;
  {
    morvelin_core::sys::testing::SyncRecorder rec;
    auto j = Journal::open(dir, kPlan);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->record("u", "a", {{"value", inline_part({1})}}));
    events = rec.events();
  }
  using morvelin_core::sys::testing::SyncKind;
  // Syncing a file does not by itself make its name durable. Both directory syncs must therefore
  // come before the file's, or a synced record could sit in a journal that a crash makes
  // unreachable.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, SyncKind::Directory);
  EXPECT_EQ(events[0].path, dir);
  EXPECT_EQ(events[1].kind, SyncKind::Directory);
  EXPECT_EQ(events[1].path, s / "tmp/ingest");
  EXPECT_EQ(events[2].kind, SyncKind::File);
  EXPECT_EQ(events[2].path, journal::journal_path(dir, kPlan));
  // Reopening an existing journal syncs nothing.
  morvelin_core::sys::testing::SyncRecorder rec;
  ASSERT_TRUE(Journal::open(dir, kPlan));
  EXPECT_TRUE(rec.events().empty());
}

TEST(ConversionJournal, TheCursorIsReplacedOnlyWhenItChanges) {
  mvtest::Scratch s;
  auto j = Journal::open(s.path(), kPlan);
  ASSERT_TRUE(j);
  // The outer result says whether reading worked, the inner optional whether there is a cursor. No
  // cursor yet is a success holding nothing, not an error.
  EXPECT_EQ(*j->local_head(), std::nullopt);
  ASSERT_TRUE(j->save_head(ref('d', 10)));
  EXPECT_EQ(*j->local_head(), ref('d', 10));
  // Counts directory entries, so a temporary file left behind by the second, unchanged save would
  // show up as well as a missing sync.
  const auto count = [&] { return std::distance(fs::directory_iterator(s.path()), fs::directory_iterator{}); };
  const auto files = count();
  {
    morvelin_core::sys::testing::SyncRecorder rec;
    ASSERT_TRUE(j->save_head(ref('d', 10)));
    EXPECT_TRUE(rec.events().empty());
  }
  EXPECT_EQ(count(), files);
  // Same values as the saved head, but with a space after the first colon. The refusal shows that
  // `local_head` reads the file again instead of answering from memory.
  mvtest::write_file(journal::cursor_path(s.path(), kPlan), "{\"length\": 10,\"sha256\":\"" + std::string(64, 'd') + "\"}");
  auto head = j->local_head();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, Code::NONCANONICAL_ENCODING);
}

TEST(JournalMaintenance, SessionObjectsJoinEveryJournalOfTheDirectory) {
  mvtest::Scratch s;
  mvtest::write_file(s / ("convert-" + std::string(64, '1') + ".jsonl"),
                     line("u", "a", "value", seg_part({ref('c', 300), ref('a', 300)})) + "\n");
  mvtest::write_file(s / ("convert-" + std::string(64, '2') + ".jsonl"),
                     line("u", "b", "value", seg_part({ref('a', 300), ref('b', 300)})) + "\n" + "torn" + "\n" +
                         line("u", "c", "value", seg_part({ref('f', 300)})) + "\n");
  // Neither the incoming file, a cursor nor custody.json names anything.
  mvtest::write_file(s / ("convert-" + std::string(64, '3') + ".jsonl.incoming"),
                     line("u", "d", "value", seg_part({ref('e', 300)})) + "\n");
  mvtest::write_file(s / "custody.json", "{}");
  // The first journal gives 'c' and 'a', the second 'a' and 'b' up to its torn line, so 'f' behind
  // that is left out. 'a' is named twice but listed once, and the result is sorted.
  auto objects = journal::session_objects(s.path());
  ASSERT_TRUE(objects) << objects.error().text();
  EXPECT_EQ(*objects, (std::vector<ids::ObjectRef>{ref('a', 300), ref('b', 300), ref('c', 300)}));
  // A directory that does not exist lists as empty and succeeds, unlike one that exists but cannot
  // be read.
  EXPECT_TRUE(journal::session_objects(s / "missing")->empty());
}

// Collection keeps what this lists: a directory or journal that cannot be
// read must refuse, never read as empty.
TEST(JournalMaintenance, SessionObjectsRefusesWhatItCannotRead) {
  mvtest::Scratch s;
  const fs::path j = s / ("convert-" + std::string(64, '1') + ".jsonl");
  mvtest::write_file(j, line("u", "a", "value", seg_part({ref('a', 300)})) + "\n");
  // Root reads every file: it lists as nobody, whose filesystem ids take
  // root's overrides away; the scratch lets others list it, so that what
  // stops nobody is only what each case takes away.
  const auto listed = [&] {
    if (::geteuid() != 0) return journal::session_objects(s.path());
    // The identity has to stay alive until the listing has run. As a local it is destroyed only
    // after the return value is computed, and then the test goes on under its earlier ids.
    auto as_nobody = morvelin_core::filesystem_identity::linux::FilesystemIdentity::for_ids(65534, 65534);
    EXPECT_TRUE(as_nobody && as_nobody->active());
    return journal::session_objects(s.path());
  };
  fs::permissions(s.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(j, fs::perms::none);
  auto r = listed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("open conversion journal: ")) << r.error().detail;
  fs::permissions(j, fs::perms::owner_read | fs::perms::others_read);
  // Listing a directory takes read permission, which neither the owner nor others have now. The
  // journal itself was made readable just before, so the failure can only come from the listing.
  fs::permissions(s.path(), fs::perms::owner_write | fs::perms::others_exec);
  r = listed();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // directory would otherwise stay unlistable for its owner.
  fs::permissions(s.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("list conversion journals: ")) << r.error().detail;
}

TEST(JournalMaintenance, InstallChecksFirstAndDiscardForgetsBothFiles) {
  mvtest::Scratch s;
  const std::string l1 = line("u", "a", "value", inline_part({1}));
  const std::string l2 = line("u", "b", "value", inline_part({2}));
  // All three lines are good, but the last has no line feed. Replay would silently cut such a
  // line; `install` refuses the whole text and creates nothing.
  expect_refusal(journal::install(s / "d", kPlan, l1 + "\n" + l2 + "\n" + l1), Code::TRAILING_BYTES,
                 "a published conversion journal ends mid-record");
  EXPECT_FALSE(fs::exists(s / "d"));
  auto bad = journal::install(s / "d", kPlan, l1 + "\n{\"x\":1}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::MISSING_FIELD);

  ASSERT_TRUE(journal::install(s / "d", kPlan, ""));
  EXPECT_EQ(mvtest::read_all(journal::journal_path(s / "d", kPlan)), "");
  // An empty line would end the replay there: refused like a bad one.
  auto gap = journal::install(s / "d", kPlan, l1 + "\n\n" + l2 + "\n");
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().code, Code::MALFORMED_JSON);
  // The empty journal installed above is still in place, so this also shows that a good text
  // replaces an existing journal.
  ASSERT_TRUE(journal::install(s / "d", kPlan, l1 + "\n" + l2 + "\n"));
  auto j = Journal::open(s / "d", kPlan);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->op("u", "a", kValue) && j->op("u", "b", kValue));
  // Creates the cursor file, so that `discard` has two files to remove. A second discard finds
  // neither and still succeeds.
  ASSERT_TRUE(j->save_head(ref('d', 1)));
  ASSERT_TRUE(journal::discard(s / "d", kPlan));
  EXPECT_FALSE(fs::exists(journal::journal_path(s / "d", kPlan)));
  EXPECT_FALSE(fs::exists(journal::cursor_path(s / "d", kPlan)));
  EXPECT_TRUE(journal::discard(s / "d", kPlan));
}

TEST(JournalMaintenance, SegmentsStandOnlyWhileEveryBlobIsStored) {
  mvtest::FreshStore st;
  const std::string a = mvtest::payload(300, 1), b = mvtest::payload(400, 2);
  const ids::ObjectRef ra = st.put(a), rb = st.put(b);
  EXPECT_TRUE(journal::segments_still_stand(*st.store, seg_part({ra, rb})));
  EXPECT_TRUE(journal::segments_still_stand(*st.store, inline_part({1})));
  // The digest is right and the length one too large: a ref stands only if both match the stored
  // blob.
  EXPECT_FALSE(journal::segments_still_stand(*st.store, seg_part({ra, {rb.sha256, rb.length + 1}})));
  // Deleting the blob's file behind the store's back turns an answer that was true above into
  // false, so the check has to look at what is on disk now.
  fs::remove(st.store->object_path(rb.sha256));
  EXPECT_FALSE(journal::segments_still_stand(*st.store, seg_part({ra, rb})));
}

}  // namespace
