// Streaming puts and admission: identities, refusals, what stays behind,
// observers, held admissions, manifests and the syncs each class makes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <optional>
#include <thread>

#include "core/catalog/admission.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/unsynced.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::oracle_hex;
using mvtest::payload;
using mvtest::ref_of;

// A fresh store per test, with the base's constructors taken over so that a test can choose the
// directory, as in PutFixture f("/dev/shm"). Tests that expect a refusal, or look at the admitted
// flag, use try_put, which hands back the whole result.
struct PutFixture : mvtest::FreshStore {
  using FreshStore::FreshStore;
  // The put's own result, refusal included.
  err::Result<Put> try_put(std::string_view bytes, std::optional<ids::ObjectRef> expected = std::nullopt) const {
    // Reading uses a reader up, so each call makes its own. That also lets several threads call
    // this at once on one fixture.
    BytesReader r(bytes);
    return store->put_stream(r, expected, Fault{});
  }
};

// The operation row a held admission joins (operations are begun elsewhere;
// a row is all the hold needs).
void insert_operation(const fs::path& root, std::string_view id) {
  // The ASSERTs here return from this helper only. The test goes on after a failure, though it is
  // already marked as failed.
  auto conn = catalog::connect(root / "morvelin.sqlite");
  ASSERT_TRUE(conn);
  auto st = conn->prepare("INSERT INTO morvelin_operations(id,org,name,writer_marker) VALUES (?1,'o','n','/x')", "t");
  ASSERT_TRUE(st);
  st->bind(1, id);
  // An INSERT yields no rows, so a successful step answers SQLITE_DONE and not SQLITE_ROW.
  ASSERT_EQ(st->step(), SQLITE_DONE);
}

// Returns key and length of every hold, sorted by key so that tests can compare the vector
// directly without depending on insertion order.
std::vector<std::pair<std::string, std::int64_t>> holds(const fs::path& root) {
  auto conn = catalog::connect(root / "morvelin.sqlite");
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto st = conn->prepare("SELECT key,length FROM morvelin_holds ORDER BY key", "t");
  while (st->step() == SQLITE_ROW) out.emplace_back(std::string(st->column_text(0)), st->column_int(1));
  return out;
}

// The sizes run from nothing to 9 MiB and 5 bytes, with 1 MiB met exactly and passed by one byte.
// Both bases are used because their filesystem classes sync differently, while the stored result
// has to be the same.
TEST(Put, ObjectsOfEverySizeAreStoredWholeReadOnlyAndRecorded) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    PutFixture f(base);
    auto rec = std::make_shared<mvtest::Recorder>();
    // Puts go through this observed handle, so the totals checked at the end of the loop cover
    // both puts of each size.
    Store s = f.store->observed(rec);
    std::uint64_t moved = 0, admitted = 0;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                          (std::size_t{7} << 19) + 3, (std::size_t{9} << 20) + 5}) {
      // The seed is tied to the size, so the objects have different contents as well as different
      // lengths.
      const std::string bytes = payload(n, n + 1);
      const auto ref = ref_of(bytes);
      BytesReader r(bytes);
      auto put = s.put_stream(r, ref, Fault{});
      ASSERT_TRUE(put) << put.error().text();
      EXPECT_EQ(*put, (Put{ref.sha256, n, true}));
      moved += n;
      ++admitted;
      const fs::path blob = s.object_path(ref.sha256);
      EXPECT_EQ(mvtest::read_all(blob), bytes);
      struct stat st{};
      ASSERT_EQ(::lstat(blob.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0444u);
      // A second link would mean that the temporary's name still points at the blob.
      EXPECT_EQ(st.st_nlink, 1u) << "the temporary is gone";
      ASSERT_TRUE(s.record_valid(ref.sha256)) << s.record_valid(ref.sha256).error();
      auto vf = s.open_verified_reporting(ref.sha256);
      ASSERT_TRUE(vf);
      // The admission wrote the verification row, so the first verified open can rely on it and
      // has no need to read the bytes again.
      EXPECT_FALSE(vf->rehashed);
      EXPECT_EQ(vf->length, n);

      // The same bytes again: already present, nothing left behind, no
      // second admission reported.
      BytesReader again(bytes);
      // No reference is passed this time, so the identity in the result has to come from hashing
      // the stream.
      put = s.put_stream(again, std::nullopt, Fault{});
      ASSERT_TRUE(put);
      EXPECT_EQ(*put, (Put{ref.sha256, n, false}));
      // Bytes count as moved even when the object turns out to be present. For the object of one
      // byte the two puts add 2 to the total but only 1 to the admissions.
      moved += n;
      EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});
    }
    EXPECT_EQ(rec->moved_total, moved);
    EXPECT_EQ(rec->admitted_calls, admitted);
    // Finding the object already there is a success and is not reported as a discard.
    EXPECT_TRUE(rec->discards.empty());
    // Pins the tests' own digest helper to a fixed value, so that store and helper cannot agree on
    // a shared mistake.
    EXPECT_EQ(oracle_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

// The second case is wrong in both length and digest and has to report the length. The digest is
// compared only when the lengths agree.
TEST(Put, ExpectationsAreCheckedLengthFirst) {
  PutFixture f;
  auto rec = std::make_shared<mvtest::Recorder>();
  Store s = f.store->observed(rec);
  const std::string bytes = payload(3000, 9);
  const auto ref = ref_of(bytes);
  // The same digest in capitals is still a mismatch: the comparison is on the text, not on the
  // value the hex digits stand for.
  std::string upper = ref.sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    ids::ObjectRef expected;
    Code code;
    std::string message;
  };
  // With 2999 expected, a put may ask for one byte more, which is 3000 and here the whole source.
  // That is why the message can give 3000 as the streamed length.
  const std::vector<Case> cases = {
      {{ref.sha256, 2999}, Code::LENGTH_MISMATCH, "expected 2999 bytes, streamed 3000"},
      {{std::string(64, '0'), 2999}, Code::LENGTH_MISMATCH, "expected 2999 bytes, streamed 3000"},
      {{upper, 3000}, Code::OBJECT_ID_MISMATCH, "expected sha256:" + upper + ", streamed sha256:" + ref.sha256},
      {{std::string(64, 'a'), 3000}, Code::OBJECT_ID_MISMATCH,
       "expected sha256:" + std::string(64, 'a') + ", streamed sha256:" + ref.sha256},
  };
  for (const Case& c : cases) {
    BytesReader r(bytes);
    auto put = s.put_stream(r, c.expected, Fault{});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code, c.code);
    EXPECT_EQ(put.error().detail, c.message);
    // A refused put cleans up after itself, so each case starts from the same empty store and the
    // order of the cases does not matter.
    EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});
    EXPECT_FALSE(s.contains(ref.sha256));
  }
  // One entry of 3000 for each refusal: the bytes were read and hashed before the put could tell
  // that they were the wrong ones.
  EXPECT_EQ(rec->discards, std::vector<std::uint64_t>(cases.size(), 3000));
  EXPECT_EQ(rec->admitted_calls, 0u);
}

// The three readers fail after 3 MiB, at once, and with an error that has a code of its own. In
// each the put passes the reader's code on and puts "read source: " before the detail.
TEST(Put, ReaderFailureDiscardsWhatMovedAndLeavesNoTemporary) {
  PutFixture f;
  auto rec = std::make_shared<mvtest::Recorder>();
  Store s = f.store->observed(rec);
  mvtest::FailingReader r(payload(4u << 20, 3), 3u << 20);
  auto put = s.put_stream(r, std::nullopt, Fault{});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::IO_FAILED);
  EXPECT_EQ(put.error().detail, "read source: Input/output error (os error 5)");
  // The total and the single discard are both 3145728, so everything that had been moved was given
  // up when the read failed.
  EXPECT_EQ(rec->moved_total, 3u << 20);
  EXPECT_EQ(rec->discards, std::vector<std::uint64_t>{3145728});
  EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});

  // A failure on the very first read discards nothing moved.
  mvtest::FailingReader at_once("", 0);
  put = s.put_stream(at_once, std::nullopt, Fault{});
  ASSERT_FALSE(put);
  // The discard is still reported, with a length of zero. It cannot be the earlier entry, which
  // was 3145728.
  EXPECT_EQ(rec->discards.back(), 0u);
  EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});

  // A reader's own refusal keeps a classified code.
  struct Denied {
    err::Result<std::size_t> read(std::span<std::byte>) {
      // io_refusal turns the errno into the code: EACCES becomes PERMISSION_DENIED, where the EIO
      // above came out as IO_FAILED.
      return std::unexpected(io_refusal(err::IoError::os(EACCES)));
    }
  } denied;
  put = s.put_stream(denied, std::nullopt, Fault{});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::PERMISSION_DENIED);
  EXPECT_EQ(put.error().detail, "read source: Permission denied (os error 13)");
}

// One stream cut into objects: each object has its own digest and the
// running digest is that of every byte so far, whether a chunk was hashed
// in place (a small first read) or on the lanes.
TEST(Put, PiecesOfOneStreamCarryItsRunningDigest) {
  PutFixture f;
  const std::string bytes = payload((3u << 20) + 5, 11);
  struct Trickle {
    std::string_view rest;
    std::size_t step;
    err::Result<std::size_t> read(std::span<std::byte> buf) {
      // The smallest of the three limits wins, so a read stays within the buffer and the source.
      // Once rest is empty this gives 0, which is how the end of the stream is told.
      const std::size_t n = std::min({buf.size(), rest.size(), step});
      std::memcpy(buf.data(), rest.data(), n);
      rest.remove_prefix(n);
      return n;
    }
  };
  // Both puts feed this one hash by reference, so they have to run one after the other in stream
  // order. It is finished only after the second.
  sha256::Sha256 running;
  // The first piece is 1048579 bytes and the second 2097154, so neither ends on a MiB boundary.
  const std::size_t cut = (1u << 20) + 3;
  // The steps differ on purpose: at most 1000 bytes a read here, up to 1 MiB in the second piece.
  // The views point into bytes, which has to outlive both readers.
  Trickle first{std::string_view(bytes).substr(0, cut), 1000};
  Trickle second{std::string_view(bytes).substr(cut), 1u << 20};
  auto a = f.store->put_piece_held(first, Fault{}, std::nullopt, running);
  ASSERT_TRUE(a) << a.error().text();
  auto b = f.store->put_piece_held(second, Fault{}, std::nullopt, running);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->sha256, oracle_hex(bytes.substr(0, cut)));
  EXPECT_EQ(b->sha256, oracle_hex(bytes.substr(cut)));
  // Finishing is left to the caller. A put that finished the hash itself would close it after the
  // first piece, and the second could not continue it.
  EXPECT_EQ(sha256::hex(running.finish()), oracle_hex(bytes));
  EXPECT_TRUE(f.store->record_valid(a->sha256) && f.store->record_valid(b->sha256));
}

// A source that never ends, with an expected length: the put asks for at
// most one byte past that length and refuses, whatever the source.
TEST(Put, AnEndlessSourceStopsOneBytePastTheExpectedLength) {
  PutFixture f;
  struct Endless {
    std::uint64_t given = 0;
    err::Result<std::size_t> read(std::span<std::byte> buf) {
      std::fill(buf.begin(), buf.end(), std::byte{0});
      // Each read fills its buffer, so this adds up exactly how many bytes the put asked for.
      given += buf.size();
      return buf.size();
    }
  };
  // The smallest case expects nothing and still has to read one byte, or it could not tell an
  // empty source from a longer one. The largest needs several chunks before it reaches its limit.
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1000}, std::uint64_t{3} * kChunk + 5}) {
    SCOPED_TRACE(length);
    // The made-up digest does not matter: the length is checked first and is already wrong.
    const ids::ObjectRef expected{std::string(64, 'a'), length};
    Endless endless;
    auto put = f.store->put_stream(endless, expected, Fault{});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code, Code::LENGTH_MISMATCH);
    EXPECT_EQ(put.error().detail, fmt::format("expected {} bytes, streamed {}", length, length + 1));
    // Equality is stricter than stopping in time. For 1000 the put may ask for 1001 bytes in all,
    // so the buffer it offers has to be cut down to what is left of that allowance.
    EXPECT_EQ(endless.given, length + 1);
    // The same through a file: /dev/zero never ends either.
    put = f.store->put_file("/dev/zero", expected, Fault{});
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code, Code::LENGTH_MISMATCH);
    EXPECT_EQ(put.error().detail, fmt::format("expected {} bytes, streamed {}", length, length + 1));
    EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});
  }
}

TEST(Put, AReaderClaimingMoreThanItsBufferIsRefused) {
  PutFixture f;
  struct Liar {
    // Believing this count would make the put take one byte from beyond the end of its own buffer,
    // so the count has to be checked before any byte is used.
    err::Result<std::size_t> read(std::span<std::byte> buf) { return buf.size() + 1; }
  } liar;
  auto put = f.store->put_stream(liar, std::nullopt, Fault{});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::IO_FAILED);
  EXPECT_EQ(put.error().detail, "read source: the reader returned more bytes than asked for");
  EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});
}

TEST(Put, APutInsideAReaderOfAnotherPutKeepsBothObjectsIntact) {
  // Chunk buffers are kept per thread from one put to the next; a put made
  // by a reader while its own put is streaming must not write into them.
  PutFixture f;
  // Both objects are several MiB long, with different seeds and lengths, so bytes of one that
  // ended up in the other would show in the comparisons below.
  const std::string outer = payload((6u << 20) + 7, 41), inner = payload((5u << 20) + 3, 42);
  struct Nesting {
    PutFixture& f;
    BytesReader source;
    const std::string& inner;
    int reads = 0;
    std::optional<err::Result<Put>> nested;
    err::Result<std::size_t> read(std::span<std::byte> buf) {
      // The nested put waits for the third read, when the outer put has already been handed data
      // twice and is in the middle of its stream. The equality test makes it run once.
      if (++reads == 3) nested = f.try_put(inner);
      return source.read(buf);
    }
  } reader{f, BytesReader(outer), inner};
  auto put = f.store->put_stream(reader, ref_of(outer), Fault{});
  ASSERT_TRUE(put) << put.error().text();
  // Two checks in one: the optional is filled only if a third read took place, and the result
  // inside it has to be a success.
  ASSERT_TRUE(reader.nested && *reader.nested) << "the nested put ran and succeeded";
  EXPECT_EQ((*reader.nested)->sha256, ref_of(inner).sha256);
  EXPECT_EQ(mvtest::read_all(f.store->object_path(ref_of(outer).sha256)), outer);
  EXPECT_EQ(mvtest::read_all(f.store->object_path(ref_of(inner).sha256)), inner);
}

// The limit is an upper bound and not a promise. A limit of 20 over 10 bytes yields 10, which
// passes without an expectation and fails against one of 20, while a limit of 4 yields just the
// first four bytes.
TEST(Put, LimitedViewsEndWithTheirSource) {
  PutFixture f;
  const std::string bytes = payload(10, 4);
  BytesReader inner(bytes);
  Limited<BytesReader> view(inner, 20);
  auto put = f.store->put_stream(view, std::nullopt, Fault{});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->length, 10u);
  BytesReader inner2(bytes);
  Limited<BytesReader> view2(inner2, 20);
  put = f.store->put_stream(view2, ids::ObjectRef{ref_of(bytes).sha256, 20}, Fault{});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().detail, "expected 20 bytes, streamed 10");
  BytesReader inner3(bytes);
  Limited<BytesReader> view3(inner3, 4);
  // The source still holds six bytes past the limit. The put sees the view's end as the end of the
  // object and does not report it as too long.
  put = f.store->put_stream(view3, ref_of(bytes.substr(0, 4)), Fault{});
  ASSERT_TRUE(put) << put.error().text();
}

TEST(Put, MissingTmpIsAClassifiedCreateFailure) {
  PutFixture f;
  // (A put would recreate it: the writer registration makes `tmp/writers`
  // with its parents.)
  fs::remove_all(f.root() / "tmp");
  BytesReader r("abc");
  auto streamed = f.store->stream_verified(r, std::nullopt, Fault{}, "stage-");
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().code, Code::IO_FAILED);
  // The name carries the process id followed by a part the test cannot foretell, so the message is
  // matched at its start and its end only.
  const std::string head = fmt::format("create temp {}/stage-{}-", (f.root() / "tmp").string(), ::getpid());
  EXPECT_TRUE(streamed.error().detail.starts_with(head)) << streamed.error().detail;
  EXPECT_TRUE(streamed.error().detail.ends_with(": No such file or directory (os error 2)"));
}

// Streaming alone gives a finished temporary under tmp with the caller's prefix. Its value owns
// the lock, so whoever holds the value keeps the reapers away from the file.
TEST(Put, StreamVerifiedNamesItsLockedTemporary) {
  PutFixture f;
  BytesReader r("staged bytes");
  auto v = f.store->stream_verified(r, ref_of("staged bytes"), Fault{}, "stage-");
  ASSERT_TRUE(v) << v.error().text();
  const std::string name = v->path.filename().string();
  EXPECT_TRUE(name.starts_with(fmt::format("stage-{}-", ::getpid()))) << name;
  EXPECT_EQ(v->path.parent_path(), f.root() / "tmp");
  EXPECT_FALSE(mvtest::lock_free(v->path)) << "a live temporary is locked";
  struct stat st{};
  ASSERT_EQ(::lstat(v->path.c_str(), &st), 0);
  // Streaming leaves the file writable by its owner. The mode 0444 seen on stored blobs is not yet
  // set at this stage.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(v->length, 12u);
  EXPECT_EQ(mvtest::read_all(v->path), "staged bytes");
  // Copied out first, because the assignment on the next line destroys the value that holds the
  // path.
  const fs::path path = v->path;
  // Assigning a refusal over the result is what drops the held value. The file itself stays, and
  // only its lock goes.
  v = err::refuse(Code::IO_FAILED, "dropped");
  EXPECT_TRUE(mvtest::lock_free(path)) << "dropping the value releases the lock for the reaper";
}

TEST(Put, PutFileAndItsOpenFailure) {
  PutFixture f;
  const std::string bytes = payload(5u << 20, 8);
  // The unnamed stream written next ends with its block, so the file is flushed and closed before
  // the put opens it.
  const fs::path src = f.scratch / "src.bin";
  { std::ofstream(src, std::ios::binary) << bytes; }
  auto put = f.store->put_file(src, ref_of(bytes), Fault{});
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(*put, (Put{ref_of(bytes).sha256, bytes.size(), true}));
  // The open fails before there is anything to stream, so the message starts with "open" and the
  // path and not with "read source".
  put = f.store->put_file(f.scratch / "absent", std::nullopt, Fault{});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::IO_FAILED);
  EXPECT_EQ(put.error().detail, "open " + (f.scratch / "absent").string() + ": No such file or directory (os error 2)");
}

// Eight threads put the same bytes in each of five rounds. All must succeed, but only one may
// report the admission; the other seven find the object present.
TEST(Put, ConcurrentPutsOfOneObjectAdmitItOnce) {
  PutFixture f;
  for (int round = 0; round < 5; ++round) {
    const std::string bytes = payload((1u << 20) + 100 * round, 100 + round);
    std::atomic<int> admitted{0}, ok{0};
    {
      // The threads live in a block of their own because a jthread joins when it is destroyed.
      // After the block both counters are final, and nothing refers to the round's bytes any more.
      std::vector<std::jthread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
          auto put = f.try_put(bytes, ref_of(bytes));
          if (put) {
            ++ok;
            admitted += put->admitted ? 1 : 0;
          }
        });
    }
    EXPECT_EQ(ok.load(), 8);
    EXPECT_EQ(admitted.load(), 1);
  }
  EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{});
  std::vector<std::string> bad;
  // The helper fills bad as it walks the blobs, so the check that it is empty has to come after
  // this call.
  EXPECT_EQ(mvtest::whole_blobs(f.root(), &bad), mvtest::verification_rows(f.root()));
  EXPECT_TRUE(bad.empty());
}

TEST(Put, BlobDeletedByHandIsLinkedAnewWithAFreshRow) {
  PutFixture f;
  const std::string bytes = payload(4096, 5);
  ASSERT_TRUE(f.try_put(bytes));
  const fs::path blob = f.store->object_path(ref_of(bytes).sha256);
  struct stat before{};
  ::lstat(blob.c_str(), &before);
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  // Only the file was removed, and its row was left in the catalog. The answer therefore has to
  // follow the file.
  EXPECT_FALSE(f.store->contains(ref_of(bytes).sha256));
  auto put = f.try_put(bytes);
  ASSERT_TRUE(put);
  EXPECT_TRUE(put->admitted);
  auto rec = f.store->record_valid(ref_of(bytes).sha256);
  ASSERT_TRUE(rec) << rec.error();
  struct stat after{};
  ::lstat(blob.c_str(), &after);
  // The row has to describe the file that is there now. One still carrying the facts of the
  // deleted file would not vouch for the new one.
  EXPECT_EQ(rec->inode, static_cast<std::uint64_t>(after.st_ino));
  // The new row takes the place of the old one for the same digest and is not added beside it.
  EXPECT_EQ(mvtest::verification_rows(f.root()).size(), 1u);
}

// The handle stays open while the catalog is swapped under it, so what it learned about the
// catalog during the first put must not carry over to the next.
TEST(Put, AReplacedCatalogIsValidatedAgain) {
  PutFixture f;
  ASSERT_TRUE(f.try_put("before"));
  const fs::path cat = f.root() / "morvelin.sqlite";
  fs::remove(cat);
  // The side files have to go too, since SQLite keeps recent changes in the write-ahead log and
  // not yet in the main file.
  fs::remove(f.root() / "morvelin.sqlite-wal");
  fs::remove(f.root() / "morvelin.sqlite-shm");
  auto put = f.try_put("without a catalog");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::DURABILITY_UNPROVEN) << put.error().text();
  EXPECT_EQ(mvtest::tmp_files(f.root()), std::vector<std::string>{}) << "the temporary is removed";
  { std::ofstream(cat) << "not a database"; }
  put = f.try_put("with a foreign catalog");
  ASSERT_FALSE(put);
  // A catalog that is there but unreadable has to be told apart from one that is missing. The test
  // leaves open which other code it gets.
  EXPECT_NE(put.error().code, Code::DURABILITY_UNPROVEN) << put.error().text();
}

// ---- Held admissions ------------------------------------------------------------

TEST(PutHeld, HoldRowLinkAndVerificationRowTogether) {
  PutFixture f;
  // The operation has to exist first, because a hold refers to it by a foreign key.
  insert_operation(f.root(), "op-1");
  const std::string bytes = payload(70000, 11);
  const auto ref = ref_of(bytes);
  BytesReader r(bytes);
  auto put = f.store->put_stream_held(r, ref, Fault{}, "op-1");
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_TRUE(put->admitted);
  // The key repeats the first four digits as two directory levels: a digest starting with ab12
  // gives blobs/ab/12/ab12 and so on.
  const std::string key = fmt::format("blobs/{}/{}/{}", ref.sha256.substr(0, 2), ref.sha256.substr(2, 2), ref.sha256);
  EXPECT_EQ(holds(f.root()), (std::vector<std::pair<std::string, std::int64_t>>{{key, 70000}}));
  EXPECT_TRUE(f.store->record_valid(ref.sha256));

  BytesReader again(bytes);
  put = f.store->put_stream_held(again, ref, Fault{}, "op-1");
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->admitted);
  // The same operation holding the same key at the same length adds no second row.
  EXPECT_EQ(holds(f.root()).size(), 1u);

  // Without an operation the put is a plain one.
  BytesReader plain("plain");
  put = f.store->put_stream_held(plain, std::nullopt, Fault{}, std::nullopt);
  ASSERT_TRUE(put);
  EXPECT_EQ(holds(f.root()).size(), 1u);
}

// The hold is registered before the blob is linked, so a bad operation id stops the admission
// while nothing is visible yet. Unlike the refusals while streaming, this one leaves its temporary
// behind, unlocked for the reapers.
TEST(PutHeld, UnknownOperationFailsBeforeTheLinkAndLeavesTheTemporaryUnlocked) {
  PutFixture f;
  const std::string bytes = payload(1000, 12);
  BytesReader r(bytes);
  auto put = f.store->put_stream_held(r, std::nullopt, Fault{}, "no-such-operation");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::IO_FAILED);
  // The text after the prefix is SQLite's own, raised because no operation row has this id.
  EXPECT_EQ(put.error().detail, "register exact hold: FOREIGN KEY constraint failed");
  EXPECT_FALSE(f.store->contains(ref_of(bytes).sha256));
  EXPECT_TRUE(mvtest::verification_rows(f.root()).empty());
  auto left = mvtest::tmp_files(f.root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("put-"));
  EXPECT_TRUE(mvtest::lock_free(f.root() / "tmp" / left[0]));
}

TEST(PutHeld, AHoldAtAnotherLengthRollsEverythingBack) {
  PutFixture f;
  insert_operation(f.root(), "op");
  // The digest is made up, and no bytes for it exist. That is enough because the link step below
  // is a lambda and does not touch the store.
  const std::string hex = std::string(64, 'c');
  const std::string key = "blobs/cc/cc/" + hex;
  {
    // The block closes this connection before admit_blob works on the same catalog.
    auto conn = catalog::connect(f.root() / "morvelin.sqlite");
    ASSERT_TRUE(catalog::hold_on(*conn, "op", key, 5));
    EXPECT_TRUE(catalog::hold_on(*conn, "op", key, 5)) << "the same hold again changes nothing";
  }
  bool linked = false;
  // The operation already holds this key at 5 bytes and the admission asks for 6. The conflict has
  // to come out before the link step is called, or a blob could be linked without a valid hold.
  auto r = catalog::Catalog::admit_blob(catalog::Catalog::at(f.root()), "op", hex, 6, [&] {
    linked = true;
    return err::Result<std::optional<VRecord>>(VRecord{hex, 6, 1, 2, 3, 4});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(r.error().detail, "the operation already holds this key at another length");
  EXPECT_FALSE(linked);
  EXPECT_TRUE(mvtest::verification_rows(f.root()).empty());

  // A failing link step rolls the hold row back.
  r = catalog::Catalog::admit_blob(catalog::Catalog::at(f.root()), "op", std::string(64, 'd'), 9,
                                   [] { return err::Result<std::optional<VRecord>>(err::refuse(Code::IO_FAILED, "x")); });
  ASSERT_FALSE(r);
  // The row left is the one for 5 bytes made at the start. The hold for the second digest was
  // written in the transaction that failed, so it went with it.
  EXPECT_EQ(holds(f.root()).size(), 1u);
}

TEST(PutHeld, HoldKeysFollowTheStoreKeyGrammar) {
  PutFixture f;
  insert_operation(f.root(), "op");
  auto conn = catalog::connect(f.root() / "morvelin.sqlite");
  // 62 zeros and "ab" make 64 digits, so the matching directories are 00/00.
  const std::string hex = std::string(62, '0') + "ab";
  struct Case {
    std::string key;
    std::uint64_t length;
    Code code;
    std::string message;
  };
  // Each key breaks one rule: wrong area, an extra part after the digest, second directory 01
  // where the digest has 00, 63 digits in place of 64, a manifest without its suffix, and a length
  // that is too large.
  for (const Case& c : std::vector<Case>{
           {"staging/" + hex, 1, Code::KEY_GRAMMAR, "hold key must be a blob or manifest key"},
           {"blobs/00/00/" + hex + "/x", 1, Code::KEY_GRAMMAR, "invalid blob key \"blobs/00/00/" + hex + "/x\""},
           {"blobs/00/01/" + hex, 1, Code::PATH_DIGEST_MISMATCH, "blob key fanout disagrees with digest"},
           {"blobs/00/00/" + hex.substr(1), 1, Code::MALFORMED_DIGEST,
            "blob key: \"" + hex.substr(1) + "\" is not 64 lowercase hex"},
           {"manifests/00/00/" + hex, 1, Code::KEY_GRAMMAR, "manifest key must end in .json"},
           {"manifests/00/00/" + hex + ".json", 1ull << 53, Code::NUMBER_RANGE, ""},
       }) {
    auto r = catalog::hold_on(*conn, "op", c.key, c.length);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().code, c.code) << c.key << " " << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail, c.message);
    }
  }
  // The largest length allowed is 9007199254740991. One more, 9007199254740992, is refused in the
  // last case above.
  EXPECT_TRUE(catalog::hold_on(*conn, "op", "manifests/00/00/" + hex + ".json", (1ull << 53) - 1));
}

// ---- Manifests --------------------------------------------------------------------

manifest::Manifest sample_manifest(int n) {
  // The references are computed from short texts that are not put in the store, so these tests
  // also show that a manifest can be stored without its files. The same n gives the same manifest
  // each time, and tests rely on that to compute its digest and length again.
  std::vector<std::pair<std::string, ids::ObjectRef>> files;
  for (int i = 0; i < n; ++i) files.emplace_back(fmt::format("f{:03}.bin", i), ref_of(fmt::format("file {}", i)));
  auto m = manifest::Manifest::from_files(std::move(files));
  if (!m) ADD_FAILURE() << m.error().text();
  return std::move(*m);
}

TEST(PutManifest, StoredOnceReadOnlyAndReadBack) {
  PutFixture f;
  const manifest::Manifest m = sample_manifest(3);
  const ids::ObjectRef ref = m.object_ref();
  auto put = f.store->put_manifest(m);
  ASSERT_TRUE(put) << put.error().text();
  // A manifest's identity is the digest and length of its canonical bytes, so the reference
  // computed beforehand has to match what the put reports.
  EXPECT_EQ(*put, (Put{ref.sha256, ref.length, true}));
  const fs::path file = f.store->manifest_path(ref.sha256);
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(mvtest::read_all(file), m.canonical_bytes());
  auto back = f.store->read_manifest(ref);
  ASSERT_TRUE(back);
  // The file is parsed again here, so equality covers the way back from the canonical bytes and
  // not just the bytes themselves.
  EXPECT_EQ(*back, m);
  put = f.store->put_manifest(m);
  ASSERT_TRUE(put);
  EXPECT_FALSE(put->admitted);
  // Nothing but the manifest in its directory: no temporary stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
}

// Without /proc the unnamed temporaries of a blob and of a manifest are
// named by descriptor instead; both land whole, and no temporary stays.
TEST(PutManifest, WithoutProcBlobAndManifestStillLand) {
  if (::geteuid() != 0) GTEST_SKIP() << "linking by descriptor needs CAP_DAC_READ_SEARCH";
  PutFixture f;
  // The directory named here is not created, so looking up a descriptor in it fails as it would
  // without /proc. The object has to stay in scope for both puts.
  sys::testing::ProcFdDir no_proc((f.scratch / "no-proc").string());
  auto blob = f.try_put("bytes without proc");
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_TRUE(blob->admitted);
  EXPECT_EQ(mvtest::read_all(f.store->object_path(blob->sha256)), "bytes without proc");
  const manifest::Manifest m = sample_manifest(2);
  auto put = f.store->put_manifest(m);
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_TRUE(put->admitted);
  EXPECT_EQ(mvtest::read_all(f.store->manifest_path(put->sha256)), m.canonical_bytes());
  std::vector<std::string> left;
  // The entry for the writers directory is passed over, since only a regular file could be a
  // forgotten temporary.
  for (const auto& e : fs::directory_iterator(f.root() / "tmp"))
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(PutManifest, ExistingWrongBytesAreRefusedAndLeftInPlace) {
  PutFixture f;
  const manifest::Manifest m = sample_manifest(2);
  const ids::ObjectRef ref = m.object_ref();
  const fs::path file = f.store->manifest_path(ref.sha256);
  // No manifest has been put yet, so the levels have to be made by hand before the wrong file can
  // be planted.
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "not the manifest"; }
  auto put = f.store->put_manifest(m);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().code, Code::OBJECT_ID_MISMATCH);
  EXPECT_EQ(put.error().detail, "manifest sha256:" + ref.sha256 + " bytes disagree with its key");
  // The put refuses and does not repair: the bytes already there are neither replaced nor removed.
  EXPECT_EQ(mvtest::read_all(file), "not the manifest");
}

// The first put has no operation and the second has one. Nothing is written the second time, yet
// the operation must get its hold, or it would depend on a manifest it does not protect.
TEST(PutManifest, HoldIsRegisteredEvenWhenTheManifestExists) {
  PutFixture f;
  insert_operation(f.root(), "op");
  const manifest::Manifest m = sample_manifest(4);
  const ids::ObjectRef ref = m.object_ref();
  ASSERT_TRUE(f.store->put_manifest(m));
  auto put = f.store->put_manifest_held(m, "op");
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_FALSE(put->admitted);
  const std::string key =
      fmt::format("manifests/{}/{}/{}.json", ref.sha256.substr(0, 2), ref.sha256.substr(2, 2), ref.sha256);
  EXPECT_EQ(holds(f.root()),
            (std::vector<std::pair<std::string, std::int64_t>>{{key, static_cast<std::int64_t>(ref.length)}}));
}

// ---- What each filesystem class syncs ------------------------------------------------

std::vector<std::string> shown(const std::vector<sys::testing::SyncEvent>& events, const fs::path& root) {
  // Turns each event into a line with its kind and its path below the root, in the order the syncs
  // were made. The root itself becomes ".", so syncing it reads "dir .".
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string rel = fs::relative(e.path, root).string();
    // The names of temporaries change from run to run, so a file sync of any of them is shown as
    // tmp/put-*.
    if (e.kind == sys::testing::SyncKind::File && rel.starts_with("tmp/put-")) rel = "tmp/put-*";
    const char* kind = e.kind == sys::testing::SyncKind::File        ? "file "
                       : e.kind == sys::testing::SyncKind::Directory ? "dir "
                                                                      : "filesystem ";
    out.push_back(kind + rel);
  }
  return out;
}

TEST(PutSyncs, PersistentStoresSyncExactlyTheRule) {
  PutFixture f;
  const std::string a = payload(3u << 20, 21);
  // The digest is needed before the put because the expected directory names are built from it.
  const std::string h = ref_of(a).sha256;
  const std::string aa = "blobs/" + h.substr(0, 2), bb = aa + "/" + h.substr(2, 2);
  {
    // Each step has a recorder in a block of its own, so its list holds the syncs of that step
    // alone.
    sys::testing::SyncRecorder rec;
    // The temporary's bytes are synced first, then each level followed by the parent that holds
    // its entry, from the top down. The last level comes once more at the end, for the entry of
    // the blob itself.
    ASSERT_TRUE(f.try_put(a));
    // `blobs` was made by the store's creation, not yet by this process.
    EXPECT_EQ(shown(rec.events(), f.root()),
              (std::vector<std::string>{"file tmp/put-*", "dir blobs", "dir .", "dir " + aa, "dir blobs",
                                        "dir " + bb, "dir " + aa, "dir " + bb}));
  }
  {
    sys::testing::SyncRecorder rec;
    auto put = f.try_put(a);
    ASSERT_TRUE(put);
    EXPECT_FALSE(put->admitted);
    // The temporary is synced before the put knows that the object is present. The copy already
    // there is then synced under its own name, followed by the directory holding its entry.
    EXPECT_EQ(shown(rec.events(), f.root()),
              (std::vector<std::string>{"file tmp/put-*", "file " + bb + "/" + h, "dir " + bb}))
        << "a present object is made durable again, its levels are not";
  }
  // Under an epoch nothing is synced by the admission itself.
  auto epoch = unsynced::Epoch::begin_at(f.root(), disk::FsClass::Persistent, std::string("boot"), 1ull << 40);
  // Two checks: the call succeeded, and it handed back an epoch to use.
  ASSERT_TRUE(epoch && *epoch);
  // The epoch is bound to the new handle only. Puts through f.store go on syncing for themselves.
  Store bound = f.store->syncing(*epoch);
  {
    sys::testing::SyncRecorder rec;
    BytesReader r("under an epoch");
    ASSERT_TRUE(bound.put_stream(r, std::nullopt, Fault{}));
    ASSERT_TRUE(bound.put_manifest(sample_manifest(1)));
    EXPECT_EQ(shown(rec.events(), f.root()), std::vector<std::string>{});
  }
  // The 14 is the length of "under an epoch". Manifests count towards the epoch's bytes as well as
  // blobs do.
  EXPECT_EQ((*epoch)->admitted_bytes(), 14u + sample_manifest(1).object_ref().length);
  ASSERT_TRUE((*epoch)->finish());
  {
    const manifest::Manifest m = sample_manifest(5);
    const std::string mh = m.object_ref().sha256;
    const std::string ma = "manifests/" + mh.substr(0, 2), mb = ma + "/" + mh.substr(2, 2);
    sys::testing::SyncRecorder rec;
    // Unlike a blob, a manifest shows no sync of a temporary: its file is synced under its final
    // name once the levels are durable, and its directory follows.
    ASSERT_TRUE(f.store->put_manifest(m));
    EXPECT_EQ(shown(rec.events(), f.root()),
              (std::vector<std::string>{"dir manifests", "dir .", "dir " + ma, "dir manifests", "dir " + mb,
                                        "dir " + ma, "file " + mb + "/" + mh + ".json", "dir " + mb}));
  }
}

// Bytes whose object name shares its first `chars` hex digits with `h`,
// and not the next two.
std::string sharing(const std::string& h, std::size_t chars) {
  // Tries numbered texts until one fits. With random digests that takes about 256 tries for two
  // digits and 65536 for four, so the loop needs no bound but larger values of chars would be
  // slow.
  for (int i = 0;; ++i) {
    std::string bytes = fmt::format("neighbour {}", i);
    const std::string n = ref_of(bytes).sha256;
    // For h starting ab12cd and chars 4, a digest starting ab12ef is taken and one starting ab12cd
    // is passed over. Differing in the next two digits makes sure that a cousin has another last
    // level.
    if (n.compare(0, chars, h, 0, chars) == 0 && n.compare(chars, 2, h, chars, 2) != 0) return bytes;
  }
}

// A writer under a deferred-sync epoch leaves its fan-out levels and its
// objects unsynced until its epoch ends. A plain put that finds them before
// then makes them durable before it acknowledges anything that depends on
// them: each level's entry chain once per process, a present object's file
// and entry every time.
TEST(PutSyncs, WhatAnUnsyncedWriterLeftIsMadeDurableBeforeItIsTrusted) {
  PutFixture f;
  const std::string left = "left by an unsynced writer";
  const std::string h = ref_of(left).sha256;
  const std::string aa = "blobs/" + h.substr(0, 2), bb = aa + "/" + h.substr(2, 2);
  // The first shares both levels with the object left behind, and the second shares only the upper
  // one, so its put has to make a last level of its own.
  const std::string beside = sharing(h, 4), cousin = sharing(h, 2);
  const std::string cc = aa + "/" + ref_of(cousin).sha256.substr(2, 2);
  auto epoch = unsynced::Epoch::begin_at(f.root(), disk::FsClass::Persistent, std::string("boot"), 1ull << 40);
  ASSERT_TRUE(epoch && *epoch);
  {
    Store bound = f.store->syncing(*epoch);
    sys::testing::SyncRecorder rec;
    BytesReader r(left);
    ASSERT_TRUE(bound.put_stream(r, std::nullopt, Fault{}));
    // The object and both its levels now exist, but nothing has been synced. This is the state the
    // puts below have to find.
    ASSERT_EQ(shown(rec.events(), f.root()), std::vector<std::string>{});
  }
  struct Case {
    std::string bytes;
    bool admitted;
    std::vector<std::string> syncs;
  };
  const Case cases[] = {
      {left, false,
       {"file tmp/put-*", "dir blobs", "dir .", "dir " + aa, "dir blobs", "dir " + bb, "dir " + aa,
        "file " + bb + "/" + h, "dir " + bb}},
      {beside, true, {"file tmp/put-*", "dir " + bb}},
      {cousin, true, {"file tmp/put-*", "dir " + cc, "dir " + aa, "dir " + cc}},
      {left, false, {"file tmp/put-*", "file " + bb + "/" + h, "dir " + bb}},
  };
  // The order of the cases matters, because each builds on the levels made durable before it. The
  // first pays for the whole chain, the second finds both levels done, the third syncs just its
  // new level, and the last shows that a present object is synced again each time.
  for (const Case& c : cases) {
    sys::testing::SyncRecorder rec;
    auto put = f.try_put(c.bytes);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(put->admitted, c.admitted) << c.bytes;
    EXPECT_EQ(shown(rec.events(), f.root()), c.syncs) << c.bytes;
  }
  // The epoch ends only after the cases. Ending it earlier would settle what was left unsynced,
  // and the cases would have nothing to prove.
  ASSERT_TRUE((*epoch)->finish());
}

// A level this process made durable is trusted without its parent's lock
// only while it is the same directory: one removed and made again behind
// the process (an unsynced writer's, say) has its entry chain synced anew.
TEST(PutSyncs, ALevelMadeAgainBehindTheProcessIsSyncedAgain) {
  PutFixture f;
  const std::string a = "the first object";
  const std::string h = ref_of(a).sha256;
  const std::string aa = "blobs/" + h.substr(0, 2), bb = aa + "/" + h.substr(2, 2);
  // Taken from the digest of beside, not from h, since the same h and length would give the same
  // bytes back. All three objects share their first four digits and so the same directory.
  const std::string beside = sharing(h, 4), after = sharing(ref_of(beside).sha256, 4);
  ASSERT_TRUE(f.try_put(a));
  {
    sys::testing::SyncRecorder rec;
    ASSERT_TRUE(f.try_put(beside));
    EXPECT_EQ(shown(rec.events(), f.root()), (std::vector<std::string>{"file tmp/put-*", "dir " + bb}));
  }
  // The old directory is moved and not deleted. It keeps its inode while it exists, so the new one
  // of the same name is sure to have a different one.
  fs::rename(f.root() / bb, f.root() / "tmp" / "moved-level");
  fs::create_directory(f.root() / bb);
  sys::testing::SyncRecorder rec;
  // Only the replaced level and its parent are synced again. The upper level is still the
  // directory this process knows, so its own entry is not repeated.
  ASSERT_TRUE(f.try_put(after));
  EXPECT_EQ(shown(rec.events(), f.root()),
            (std::vector<std::string>{"file tmp/put-*", "dir " + bb, "dir " + aa, "dir " + bb}));
}

// A reader that reports its first call and then waits to be let go: the put
// reading it is under way, registration taken, until then.
class HeldReader {
 public:
  // Both latches are kept by reference and have to outlive the put that reads from here.
  HeldReader(std::latch& started, std::latch& go) : started_(started), go_(go) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    if (!first_) return inner_.read(buf);
    first_ = false;
    // The signal has to come before the wait. The test opens go only after started has reached
    // zero, so the other order would leave both sides waiting.
    started_.count_down();
    go_.wait();
    return inner_.read(buf);
  }

 private:
  std::latch& started_;
  std::latch& go_;
  bool first_ = true;
  BytesReader inner_{"held put"};
};

// Puts running at the same time share one writer registration, and the
// last one to finish ends it.
TEST(Put, ConcurrentPutsShareOneWriterMarker) {
  PutFixture f;
  const fs::path writers = f.root() / "tmp" / "writers";
  const auto markers = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for a marker and 0 for any other entry in the directory.
    for (const auto& e : fs::directory_iterator(writers)) n += e.path().extension() == ".writer";
    return n;
  };
  constexpr int kPuts = 4;
  // One count for each put, so the wait ends only when all four are inside their first read. The
  // single count on go then lets them all continue together.
  std::latch started(kPuts), go(1);
  // The slots start as refusals, so a put that did not run fails the check below. Each thread
  // writes only to its own slot, which is why no lock is needed.
  std::vector<err::Result<Put>> puts(kPuts, err::refuse(Code::IO_FAILED, "not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPuts; ++i)
      threads.emplace_back([&, i] {
        HeldReader r(started, go);
        puts[i] = f.store->put_stream(r, std::nullopt, Fault{});
      });
    started.wait();
    // This must not return from the test on failure. The threads are still waiting on go, and
    // leaving the block before it opens would join them without end.
    EXPECT_EQ(markers(), 1u);
    go.count_down();
  }
  for (const auto& put : puts) ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(markers(), 0u) << "the registration ended with the last put";
  ASSERT_TRUE(f.try_put("one more"));
  // A put made after the shared registration has ended takes a new one and ends that too.
  EXPECT_EQ(markers(), 0u);
}

// A put that runs while another put of the process is under way makes its
// temporary, its new last fan-out level and its entry (or the copy already
// there) durable through the group's shared filesystem syncs.
TEST(PutSyncs, APutBesideAnotherSharesFilesystemSyncs) {
  PutFixture f;
  insert_operation(f.root(), "op");
  // Stored while no other put is running. It gives the last case its present object and makes the
  // top level durable, which is why the lists below have no "dir ." in them.
  ASSERT_TRUE(f.try_put("already here"));
  std::latch started(1), go(1);
  // Written by the other thread, so it may be read only after the join below.
  err::Result<Put> held = err::refuse(Code::IO_FAILED, "not run");
  std::jthread beside([&] {
    HeldReader r(started, go);
    held = f.store->put_stream(r, std::nullopt, Fault{});
  });
  started.wait();
  struct Case {
    std::string bytes;
    std::optional<std::string_view> hold;
    std::vector<std::string> syncs;
  };
  // A new first level is synced on its own (the group's sync never holds
  // `blobs` locked); the new last level and the entry wait for the group.
  const auto fresh = [](const std::string& bytes) {
    // The first sync covers the temporary and the last one covers the new last level and the
    // entry. The list fits only an object whose first two digits are new to the store, as another
    // object's first level would already be durable.
    const std::string aa = "blobs/" + ref_of(bytes).sha256.substr(0, 2);
    return std::vector<std::string>{"filesystem .", "dir " + aa, "dir blobs", "filesystem ."};
  };
  for (const Case& c : {Case{"grouped plain put", std::nullopt, fresh("grouped plain put")},
                        Case{"grouped held put", "op", fresh("grouped held put")},
                        Case{"already here", std::nullopt, {"filesystem .", "filesystem ."}}}) {
    sys::testing::SyncRecorder rec;
    BytesReader r(c.bytes);
    auto put = f.store->put_stream_held(r, std::nullopt, Fault{}, c.hold);
    ASSERT_TRUE(put) << put.error().text();
    // For the present object no level is new, so just the two shared syncs are left: one for the
    // temporary, one for the existing copy and its entry.
    EXPECT_EQ(shown(rec.events(), f.root()), c.syncs) << c.bytes;
    EXPECT_TRUE(f.store->record_valid(ref_of(c.bytes).sha256)) << c.bytes;
  }
  // The other put has to stay under way until here, since the cases expect shared syncs only
  // beside a running put.
  go.count_down();
  beside.join();
  ASSERT_TRUE(held) << held.error().text();
  // The one hold belongs to the case that named an operation. The other puts passed none.
  EXPECT_EQ(holds(f.root()).size(), 1u);
}

TEST(PutSyncs, EphemeralStoresNeverSyncNetworkStoresAlwaysDo) {
  {
    PutFixture f("/dev/shm");
    sys::testing::SyncRecorder rec;
    // The sizes go from 1 byte to 4 MiB and 1 byte. The first one is the object removed below.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.try_put(payload((1u << 20) * i + 1, 30 + i)));
    ASSERT_TRUE(f.store->put_manifest(sample_manifest(2)));
    ASSERT_TRUE(f.store->remove_corrupt_blob(ref_of(payload(1, 30)).sha256));
    EXPECT_EQ(rec.events().size(), 0u);
  }
  mvtest::Scratch scratch;
  const fs::path root = scratch / "nfs-like";
  // The directory is an ordinary scratch one that is only reported as a network filesystem. The
  // override is set before the store is made, so that the store takes its class from it.
  disk::testing::Override as_nfs(root, disk::Filesystem{"nfs", disk::FsClass::Network});
  auto s = Store::init(root);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->fs_class(), disk::FsClass::Network);
  // The epoch itself is begun as if on a persistent filesystem, so the only thing that can turn
  // deferral off here is the class of the store.
  auto epoch = unsynced::Epoch::begin_at(root, disk::FsClass::Persistent, std::string("boot"), 1ull << 40);
  ASSERT_TRUE(epoch && *epoch);
  Store bound = s->syncing(*epoch);
  // Binding the epoch succeeds but does not defer anything: a network store still syncs for
  // itself.
  EXPECT_EQ(bound.sync_action(), SyncAction::Sync);
  // Started after the store was made, so the syncs of its creation are not in the list.
  sys::testing::SyncRecorder rec;
  BytesReader r("network bytes");
  ASSERT_TRUE(bound.put_stream(r, std::nullopt, Fault{}));
  const std::string h = ref_of("network bytes").sha256;
  const std::string aa = "blobs/" + h.substr(0, 2), bb = aa + "/" + h.substr(2, 2);
  // The first put of this process also makes `blobs` durable with its
  // entry once: a level this process did not sync itself is not trusted.
  EXPECT_EQ(shown(rec.events(), root),
            (std::vector<std::string>{"file tmp/put-*", "dir blobs", "dir .", "dir " + aa, "dir blobs", "dir " + bb,
                                      "dir " + aa, "dir " + bb}));
  ASSERT_TRUE((*epoch)->finish());
}

}  // namespace
}  // namespace morvelin_core::store
