// Read leases on real stores: acquisition, headroom, range reads through
// pinned descriptors, revocation, release; asset and part reads.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/store/handle/meta.hpp"
#include "core/read/lease.hpp"
#include "core/base/values/stats.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::read {
namespace {

namespace fs = std::filesystem;
using err::Code;
using ids::ObjectRef;
using mvtest::bytes_of;
using mvtest::payload;

// Sixty-four characters, the length of a SHA-256 digest in hex. The tests here put no manifest
// under this name: a lease taken by `acquire` carries the string and hands it back through
// `manifest()` and its receipts.
const std::string kManifest(64, 'a');

// Walking `/proc/self/fd` opens a descriptor of its own, which the walk counts too. The result is
// therefore useful as a difference between two calls, where that extra one cancels out, and not as
// an exact total.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Gives bare file names in whatever order the directory yields them. Comparing against a literal
// vector works because the tests expect at most one marker at a time; with two or more the result
// would have to be sorted first.
std::vector<std::string> markers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root / "tmp" / "leases")) out.push_back(e.path().filename());
  return out;
}

// `text` with every run of digits replaced by "#"; the numbers in order.
std::string digits_out(std::string_view text, std::vector<std::uint64_t>* numbers) {
  std::string out;
  // The loop header has no increment: a plain character advances `i` by one, a run of digits by
  // its whole length. "holds 12 of 30" becomes "holds # of #" with 12 and 30 appended to
  // `numbers`.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      out += text[i++];
      continue;
    }
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<std::uint64_t>(text[i++] - '0');
    // Appends without clearing, so the caller passes an empty vector if it wants to index the
    // numbers by their place in the text.
    numbers->push_back(v);
    out += '#';
  }
  return out;
}

// Takes the result by value so that the lease can be consumed here. A failed acquisition
// short-circuits to false before the dereference, so one assertion covers both taking and
// releasing.
bool taken_and_released(err::Result<ReadLease> lease) { return lease && std::move(*lease).release(); }

struct Fixture : mvtest::FreshStoreWithMeta {
  // Goes through the plain `acquire`, which leases exactly the references listed, with no manifest
  // walk. The list is taken by value, so a test can pass a braced list or reuse its own vector.
  err::Result<ReadLease> lease(std::vector<ObjectRef> objects) {
    return acquire(*store, *meta, kManifest, std::move(objects));
  }
};

TEST(ReadLease, RepeatedReferencesPinOneDescriptorAndCountEachTime) {
  Fixture f;
  const std::string a = payload(5000, 1), b = payload(300, 2);
  const ObjectRef ra = f.put(a), rb = f.put(b);
  ASSERT_TRUE(taken_and_released(f.lease({ra})));  // the catalog's own descriptors settle first

  // Measured after the warm-up lease above, otherwise descriptors that the catalog opens on first
  // use and keeps would be counted as the lease's own.
  const std::size_t before = open_fds();
  auto lease = f.lease({ra, rb, ra});
  ASSERT_TRUE(lease) << lease.error().text();
  // Two pinned objects plus the hold's marker and its folder, the owner's readers' lock and the
  // recovery lock.
  EXPECT_EQ(open_fds(), before + 6);
  // Bytes are summed per reference, not per pinned file: 2 * 5000 + 300 = 10300, although `ra` has
  // a single descriptor.
  EXPECT_EQ(lease->bytes(), 2 * a.size() + b.size());
  EXPECT_EQ(lease->objects().size(), 3u);
  EXPECT_EQ(lease->manifest(), kManifest);
  EXPECT_TRUE(lease->receipts().empty());
  // The hold id embeds the process id, and the marker's file name is that id plus ".lease", so a
  // marker on disk can be matched to its lease.
  EXPECT_TRUE(lease->hold_id().starts_with(fmt::format("read-{}-", ::getpid()))) << lease->hold_id();
  EXPECT_EQ(markers(f.root()), std::vector<std::string>{lease->hold_id() + ".lease"});
  EXPECT_TRUE(lease->covers(ra));
  EXPECT_TRUE(lease->covers(rb));
  // Same digest, length 5001 instead of 5000: coverage is decided on the pair of digest and
  // length, so a known digest alone is not enough.
  auto wrong = lease->covers(ObjectRef{ra.sha256, ra.length + 1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, Code::LEASE_NOT_COVERED);
  // The count in the message is 3, the number of references given, although only two distinct
  // objects are pinned.
  EXPECT_EQ(wrong.error().detail,
            fmt::format("sha256:{} (length 5001) is outside this lease's 3 verified objects", ra.sha256));
  EXPECT_TRUE(lease->recheck());

  // Release removes the marker and closes all six descriptors at once. The `lease` variable is
  // still in scope when they are counted, so its destructor is not what closed them.
  EXPECT_TRUE(std::move(*lease).release());
  EXPECT_EQ(open_fds(), before);
  EXPECT_TRUE(markers(f.root()).empty());
}

TEST(ReadLease, AcquisitionIsAllOrNothing) {
  Fixture f;
  const ObjectRef a = f.put(payload(4096, 3));
  const ObjectRef b = f.put(payload(100, 4));
  const ObjectRef absent = mvtest::ref_of(payload(10, 5));
  ASSERT_TRUE(taken_and_released(f.lease({a})));
  struct Case {
    const char* what;
    std::vector<ObjectRef> objects;
    Code code;
    std::string message;
  };
  // In each case the failing reference comes last, after at least one good object. A refusal
  // therefore has pins to undo, which is what the descriptor and marker checks in the loop look
  // for.
  const std::vector<Case> cases = {
      {"one digest, two lengths", {a, b, ObjectRef{a.sha256, 4000}}, Code::LENGTH_MISMATCH,
       fmt::format("sha256:{}: the lease already pinned these bytes at 4096 B, the reference claims 4000", a.sha256)},
      {"a reference longer than the file", {b, ObjectRef{a.sha256, 4097}}, Code::LENGTH_MISMATCH,
       fmt::format("sha256:{}: the pinned verified descriptor carries 4096 bytes, the reference claims 4097",
                   a.sha256)},
      {"an absent object", {a, absent}, Code::OBJECT_ABSENT, ""},
  };
  const std::size_t before = open_fds();
  for (const Case& c : cases) {
    auto lease = f.lease(c.objects);
    ASSERT_FALSE(lease) << c.what;
    EXPECT_EQ(lease.error().code, c.code) << c.what << ": " << lease.error().text();
    // An empty `message` means that only the code is compared, as for the absent object.
    if (!c.message.empty()) {
      EXPECT_EQ(lease.error().detail, c.message) << c.what;
    }
    EXPECT_TRUE(markers(f.root()).empty()) << c.what << ": the hold went with the refusal";
    EXPECT_EQ(open_fds(), before) << c.what << ": every descriptor opened was closed";
  }
}

TEST(ReadLease, AnEmptyListLeasesNothing) {
  Fixture f;
  const ObjectRef a = f.put("abc");
  // An empty list is a valid request: the lease is real and must be released, but it covers no
  // object, so even a well-formed read of a stored object is refused.
  auto lease = f.lease({});
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->bytes(), 0u);
  auto r = lease->covers(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, fmt::format("sha256:{} (length 3) is outside this lease's 0 verified objects", a.sha256));
  std::string out(3, '.');
  auto read = read_into(*lease, ObjectRange{a, 0, 3}, bytes_of(out));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, Code::LEASE_NOT_COVERED);
  EXPECT_TRUE(std::move(*lease).release());
}

TEST(ReadLease, AnInvalidatedRecordIsRehashedWithAReceipt) {
  Fixture f;
  const ObjectRef a = f.put(payload(70000, 6));
  // `UTIME_OMIT` leaves the access time alone and only the modification time is changed. The bytes
  // are untouched, so the recorded verification no longer fits the file while its digest still
  // does, and a rehash succeeds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 89}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.store->object_path(a.sha256).c_str(), times, 0), 0);
  auto lease = f.lease({a, a});
  ASSERT_TRUE(lease) << lease.error().text();
  // Two references to one object give one receipt, because the second reuses the descriptor pinned
  // for the first.
  ASSERT_EQ(lease->receipts().size(), 1u) << "the repeated reference is not opened again";
  const receipt::Receipt& r = lease->receipts()[0];
  EXPECT_EQ(r.op, "acquire");
  EXPECT_EQ(r.degraded, "record-invalidated-rehash");
  EXPECT_EQ(r.manifest, kManifest);
  EXPECT_EQ(r.detail, fmt::format("sha256:{}: rehashed on acquire", a.sha256));
  EXPECT_TRUE(std::move(*lease).release());
  // The rehash wrote the record again: the next lease trusts it.
  auto again = f.lease({a});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->receipts().empty());
  EXPECT_TRUE(std::move(*again).release());
}

TEST(ReadLeaseRange, BoundsBuffersAndExactFills) {
  Fixture f;
  const std::string a = payload(1000, 7);
  const ObjectRef ra = f.put(a);
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  const std::string id = "sha256:" + ra.sha256;
  struct Case {
    std::uint64_t offset, length;
    std::size_t buffer;
    // No case expects a real I/O failure, which is what leaves this code free to mark the
    // successful rows.
    Code code;  // IO_FAILED stands for success here
    std::string message;
  };
  // The edges matter here. An empty range at offset 1000 is allowed because it ends exactly at the
  // object's end, while 990 + 11 = 1001 is one byte too far. UINT64_MAX + 2 would wrap to 1 and
  // look in bounds, so overflow has its own refusal. A buffer that is too large is refused just
  // like one that is too small.
  const std::vector<Case> cases = {
      {0, 1000, 1000, Code::IO_FAILED, ""},
      {990, 10, 10, Code::IO_FAILED, ""},
      {1000, 0, 0, Code::IO_FAILED, ""},
      {990, 11, 11, Code::RANGE_BOUNDS, id + ": range [990, 1001) leaves the object's declared 1000 bytes"},
      {UINT64_MAX, 2, 2, Code::RANGE_BOUNDS, id + ": offset 18446744073709551615 + length overflows"},
      {10, 5, 6, Code::BUFFER_SIZE,
       "caller buffer is 6 B for a 5 B range — Morvelin never resizes a caller's buffer and never returns a partial "
       "fill"},
      {10, 5, 4, Code::BUFFER_SIZE,
       "caller buffer is 4 B for a 5 B range — Morvelin never resizes a caller's buffer and never returns a partial "
       "fill"},
  };
  for (const Case& c : cases) {
    // The dots are a known filling: after a refusal they must all still be there, which shows that
    // the checks run before any byte is copied.
    std::string out(c.buffer, '.');
    auto r = read_into(*lease, ObjectRange{ra, c.offset, c.length}, bytes_of(out));
    if (c.code == Code::IO_FAILED) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, a.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
    } else {
      ASSERT_FALSE(r) << c.offset << "+" << c.length;
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().detail, c.message);
      EXPECT_EQ(out, std::string(c.buffer, '.')) << "nothing was written";
    }
  }
  EXPECT_TRUE(std::move(*lease).release());
}

TEST(ReadLeaseRange, ATruncatedBlobRefusesShortReadBeforeAnyByteMoves) {
  Fixture f;
  const std::string a = payload(9000, 8);
  const ObjectRef ra = f.put(a);
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  const fs::path blob = f.store->object_path(ra.sha256);
  // `truncate` works by path and needs write permission on the file, so the owner's write bit is
  // added first. It shortens the same inode that the lease has pinned, unlike a rename, so the
  // pinned descriptor sees the new size.
  fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(::truncate(blob.c_str(), 8999), 0);
  // The ranges fit in the 8999 bytes that are left (8000 + 999 = 8999) and one of them is empty.
  // They are refused all the same, because the size of the whole file is compared with the
  // declared 9000, not just the part asked for.
  for (auto [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{0, 100}, {8000, 999}, {0, 0}}) {
    std::string out(static_cast<std::size_t>(length), '.');
    auto r = read_into(*lease, ObjectRange{ra, offset, length}, bytes_of(out));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::SHORT_READ);
    EXPECT_EQ(r.error().detail, fmt::format("sha256:{} is 8999 B on disk, the reference declares 9000 B — refusing "
                                            "the range rather than exposing a partial object",
                                            ra.sha256));
    EXPECT_EQ(out, std::string(out.size(), '.'));
  }
  // A recheck does not notice the shortened blob: it answers whether the hold still stands, and
  // the file's size is checked when a range is read.
  EXPECT_TRUE(lease->recheck()) << "the lease itself is unchanged";
  EXPECT_TRUE(std::move(*lease).release());
}

TEST(ReadLeaseRange, ReplacedAndRemovedFilesAreNeverSeen) {
  Fixture f;
  const std::string a = payload(3000, 9);
  const ObjectRef ra = f.put(a);
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  const fs::path blob = f.store->object_path(ra.sha256);
  // The replacement has the same length but different bytes, so a length check could not tell the
  // two apart. Its stream is a temporary, flushed and closed at the end of its statement, before
  // the rename.
  const fs::path side = blob.string() + ".new";
  { std::ofstream(side, std::ios::binary) << payload(3000, 10); }
  // The rename puts a new inode under the blob's name. The old inode stays readable through the
  // descriptor that the lease holds open, so a read that resolved the path again would return the
  // wrong bytes.
  fs::rename(side, blob);
  std::string out(3000, '.');
  ASSERT_TRUE(read_into(*lease, ObjectRange{ra, 0, 3000}, bytes_of(out)));
  EXPECT_EQ(out, a) << "the pinned descriptor still names the verified file";
  // This removes the replacement, so now no file exists under the object's path. The next read can
  // succeed only through the pinned descriptor.
  fs::remove(blob);
  std::string tail(100, '.');
  ASSERT_TRUE(read_into(*lease, ObjectRange{ra, 2900, 100}, bytes_of(tail)));
  EXPECT_EQ(tail, a.substr(2900));
  EXPECT_TRUE(std::move(*lease).release());
}

TEST(ReadLease, ARemovedMarkerRevokesRecheckAndRelease) {
  Fixture f;
  const std::string a = payload(600, 11);
  const ObjectRef ra = f.put(a);
  ASSERT_TRUE(taken_and_released(f.lease({ra})));
  const std::size_t before = open_fds();
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  // Built before the lease is released, and used for both refusals: `recheck` and `release` report
  // the lost marker with the same text.
  const std::string revoked = fmt::format("lease \"{}\" is absent", lease->hold_id());
  // Deleting the marker behind the lease's back is how the test revokes it; the descriptors are
  // not affected.
  fs::remove(f.root() / "tmp" / "leases" / (lease->hold_id() + ".lease"));
  auto r = lease->recheck();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::LEASE_REVOKED);
  EXPECT_EQ(r.error().detail, revoked);
  std::string out(600, '.');
  // `read_into` does not look at the marker, so a revocation made on disk shows up in `recheck`
  // and not in reads. A caller that must notice it has to call `recheck`.
  ASSERT_TRUE(read_into(*lease, ObjectRange{ra, 0, 600}, bytes_of(out))) << "pinned reads go on";
  EXPECT_EQ(out, a);
  ::testing::internal::CaptureStderr();
  // Release fails because the marker it should remove is gone, and it prints a DEGRADED line as
  // well. It still closes the descriptors, so a failed release leaks none of them.
  r = std::move(*lease).release();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::LEASE_REVOKED);
  EXPECT_EQ(r.error().detail, revoked);
  EXPECT_NE(said.find("DEGRADED lease-dropped-unreleased"), std::string::npos) << said;
  EXPECT_EQ(open_fds(), before) << "the descriptors were closed all the same";
}

TEST(ReadLease, AReleasedLeaseRefusesEverything) {
  Fixture f;
  const ObjectRef ra = f.put(payload(64, 12));
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  const std::string revoked = fmt::format("lease \"{}\" is absent", lease->hold_id());
  // A second name for the same object. `std::move` is only a cast, so after `release` the name
  // still refers to the released lease and its later answers can be tested.
  ReadLease& held = *lease;
  ASSERT_TRUE(std::move(held).release());
  std::string out(64, '.');
  // A braced list is evaluated left to right: a read, a recheck, then a second release. Each must
  // return LEASE_REVOKED as a value, so using a released lease is a reported error and not a
  // crash.
  for (auto r : {read_into(held, ObjectRange{ra, 0, 64}, bytes_of(out)), held.recheck(), std::move(held).release()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::LEASE_REVOKED);
  }
  EXPECT_EQ(out, std::string(64, '.'));
}

TEST(ReadLease, DroppedUnreleasedSaysSoOnceAndLeavesItsMarker) {
  Fixture f;
  const ObjectRef ra = f.put(payload(64, 13));
  // Declared outside the block because the id is needed after the lease has been destroyed.
  std::string id;
  const std::size_t before = open_fds();
  ::testing::internal::CaptureStderr();
  {
    auto lease = f.lease({ra});
    ASSERT_TRUE(lease);
    id = lease->hold_id();
    // `moved` is destroyed before `lease`, and only the object that owns the hold may speak. The
    // captured text is compared in full below, so a second line from the moved-from lease would
    // fail the test.
    ReadLease moved = std::move(*lease);  // the moved-from lease stays silent
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, fmt::format("DEGRADED lease-dropped-unreleased hold={} kind=read — row retained until owner-death "
                              "reap\n",
                              id));
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(markers(f.root()), std::vector<std::string>{id + ".lease"});
  // The id carries the pid of this process, which is still running, yet the hold is reaped. A live
  // process with that pid is therefore not enough to keep a dropped hold.
  EXPECT_EQ(f.meta->reap_holds().value(), std::vector<std::string>{id});
}

TEST(ReadLeaseHeadroom, LimitsBelowTheNeedAreRaisedOrRefused) {
  Fixture f;
  std::vector<ObjectRef> objects;
  for (int i = 0; i < 8; ++i) objects.push_back(f.put(payload(100, 20 + i)));
  // Nine references but eight distinct objects. The headroom must be worked out from descriptors,
  // so the number expected in the message is 8.
  objects.push_back(objects[0]);
  const fs::path root = f.root();

  // The hard limit itself is too low: refused, naming the limit.
  int status = mvtest::in_child([&] {
    auto s = store::Store::open(root);
    auto m = s ? meta::Meta::open(*s) : std::unexpected(s.error());
    if (!m) return 10;
    // Room for 30 more, while the lease wants 8 pins plus a margin of 64. With about 20
    // descriptors open the limit is about 50 and the need about 92.
    const rlim_t low = static_cast<rlim_t>(open_fds() + 30);
    struct rlimit lim{low, low};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
    auto lease = acquire(*s, *m, kManifest, objects);
    if (lease) return 12;
    if (lease.error().code != Code::FD_HEADROOM) return 13;
    std::vector<std::uint64_t> numbers;
    const std::string shape = digits_out(lease.error().detail, &numbers);
    // The shape holds four "#" marks, so once it matches, `numbers` has exactly four entries:
    // pins, descriptors held, hard limit, descriptors needed. The indexing below relies on this
    // check.
    if (shape != "this lease pins # verified descriptors and the process already holds # fds under an RLIMIT_NOFILE "
                 "hard limit of # (# needed with margin) — raise the hard limit; the reader will not fall back to "
                 "re-resolving pathnames")
      return 14;
    if (numbers[0] != 8 || numbers[2] != low) return 15;
    // The need is what the process holds, plus the 8 pins, plus a margin of 64.
    if (numbers[3] != numbers[1] + 8 + 64) return 16;
    if (!markers(root).empty()) return 17;
    return 0;
  });
  EXPECT_EQ(status, 0);

  // Only the soft limit is low: raised to the hard limit without a word.
  status = mvtest::in_child([&] {
    auto s = store::Store::open(root);
    auto m = s ? meta::Meta::open(*s) : std::unexpected(s.error());
    if (!m) return 10;
    struct rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < open_fds() + 200) return 0;  // nothing to show here
    // Only `rlim_cur` is lowered and `rlim_max` is kept, so the acquisition has room to raise the
    // limit by itself.
    lim.rlim_cur = static_cast<rlim_t>(open_fds() + 30);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 11;
    auto lease = acquire(*s, *m, kManifest, objects);
    if (!lease) return 12;
    struct rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    if (lim.rlim_max != RLIM_INFINITY && now.rlim_cur != lim.rlim_max) return 13;
    // Counted with the lease already held, so the margin of 64 must remain on top of the pinned
    // descriptors.
    if (now.rlim_cur < open_fds() + 64) return 14;
    return std::move(*lease).release() ? 0 : 15;
  });
  EXPECT_EQ(status, 0);
}

TEST(ReadLeaseCheckpoint, WalkedLeasesCoverWhatTheirWalkReaches) {
  Fixture f;
  mvtest::Built b = mvtest::build_checkpoint(*f.store, false);
  // Cuts seven characters, the length of "sha256:", because a lease reports its manifest as the
  // bare hex digest.
  const std::string manifest = b.manifest->manifest_id().substr(7);
  // The counter is global and other tests may have moved it, so it is compared by difference. Two
  // acquisitions must add exactly two: one presence pass for each walk.
  const auto passes = stats::PRESENCE_PASSES.load();

  auto whole = acquire_manifest(*f.store, *f.meta, *b.manifest);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->manifest(), manifest);
  auto model = acquire_vasktensors(*f.store, *f.meta, *b.manifest);
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(stats::PRESENCE_PASSES.load(), passes + 2);

  const ObjectRef readme = mvtest::ref_of(b.readme);
  EXPECT_TRUE(whole->covers(readme));
  auto outside = model->covers(readme);
  ASSERT_FALSE(outside) << "the header lease leaves the other files out";
  EXPECT_EQ(outside.error().code, Code::LEASE_NOT_COVERED);
  // Header, the one-segment part "over", two asset segments; the file
  // that repeats an asset segment is leased once.
  EXPECT_EQ(model->objects().size(), 4u);
  // One more than the header lease: the readme is covered here and not there.
  EXPECT_EQ(whole->objects().size(), 5u);
  // Walked leases list their objects in ascending digest order, whereas `acquire` takes whatever
  // order its caller gives.
  EXPECT_TRUE(std::is_sorted(whole->objects().begin(), whole->objects().end(),
                             [](const ObjectRef& x, const ObjectRef& y) { return x.sha256 < y.sha256; }));
  EXPECT_TRUE(model->covers(b.header_ref));
  EXPECT_TRUE(std::move(*whole).release());
  EXPECT_TRUE(std::move(*model).release());

  // A manifest of files alone has no header to lease.
  manifest::Draft d;
  d.entries.emplace_back("readme.md", manifest::Entry(manifest::Entry::File{readme}));
  auto files = std::move(d).seal();
  ASSERT_TRUE(files);
  auto none = acquire_vasktensors(*f.store, *f.meta, *files);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, Code::ATTACHMENT_CARDINALITY);
  // By now both earlier leases are released and the third was refused, so a marker left here would
  // mean that one of them did not clean up.
  EXPECT_TRUE(markers(f.root()).empty());
}

TEST(ReadLeaseConcurrent, ReleaseWhileThreadsReadNeverTearsARange) {
  Fixture f;
  const std::string a = payload(1u << 20, 14);
  const ObjectRef ra = f.put(a);
  auto lease = f.lease({ra});
  ASSERT_TRUE(lease);
  std::atomic<bool> released{false};
  std::atomic<int> served{0}, torn{0}, late{0}, wrong_code{0};
  std::vector<std::thread> threads;
  // Four threads share one lease and the main thread releases it under them. A read must either
  // return its complete 64 KiB block or be refused with LEASE_REVOKED.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string out(64 << 10, '\0');
      for (int i = 0;; ++i) {
        // The 1 MiB object is 16 blocks of 64 KiB, and each thread cycles through four of them.
        // Thread 1 reads blocks 1, 5, 9, 13, and then 17 % 16 = 1 again.
        const std::uint64_t offset = static_cast<std::uint64_t>((i * 4 + t) % 16) * (64 << 10);
        // Loaded before the read starts. The flag is set only after `release` has returned, so
        // `after` being true proves that the read began later. A read already under way during the
        // release may still succeed and is not counted as late.
        const bool after = released.load();
        auto r = read_into(*lease, ObjectRange{ra, offset, out.size()}, bytes_of(out));
        if (r) {
          ++served;
          if (out != a.substr(static_cast<std::size_t>(offset), out.size())) ++torn;
          if (after) ++late;
        } else {
          if (r.error().code != Code::LEASE_REVOKED) ++wrong_code;
          // A refusal is the only way out of the loop, so the release is what lets the threads
          // end.
          return;
        }
      }
    });
  }
  while (served.load() < 200) std::this_thread::yield();
  // At least 200 reads have been served by now, so the release lands among running readers and not
  // before they start.
  ASSERT_TRUE(std::move(*lease).release());
  released = true;
  // The joins come before the counters are judged and before `lease` goes out of scope, since the
  // threads use it by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(late.load(), 0) << "no read that began after the release was served";
  EXPECT_EQ(wrong_code.load(), 0);
}

// ---- Asset and part reads ------------------------------------------------------

TEST(ReadAsset, BoundAllocationAndWholeDigest) {
  Fixture f;
  mvtest::Built b = mvtest::build_checkpoint(*f.store, false);
  auto lease = acquire_vasktensors(*f.store, *f.meta, *b.manifest);
  ASSERT_TRUE(lease);
  const header::Asset& asset = b.header.assets[0].asset;

  // A bound equal to the asset's 11 bytes is accepted; one byte less is refused by the next call,
  // with both sizes in the message.
  auto bytes = read_asset(*lease, "tok/vocab.txt", asset, 11);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(mvtest::as_string(*bytes), b.asset_bytes);

  auto capped = read_asset(*lease, "tok/vocab.txt", asset, 10);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().code, Code::SIZE_CAP);
  EXPECT_EQ(capped.error().detail, "asset \"tok/vocab.txt\" is 11 B, above the caller's 10 B bound");

  // A copy whose claims are altered while its segments stay the same. The lease still covers those
  // segments, so the refusal comes from checking the reassembled bytes.
  header::Asset claimed = asset;
  claimed.logical_digest = std::string(64, 'f');
  auto mismatch = read_asset(*lease, "tok/vocab.txt", claimed, 100);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, Code::WHOLE_DIGEST_MISMATCH);
  EXPECT_EQ(mismatch.error().detail,
            fmt::format("asset \"tok/vocab.txt\": reassembled 11 B sha256:{}, header claims 11 B sha256:{}",
                        mvtest::oracle_hex(b.asset_bytes), std::string(64, 'f')));

  // Segments longer than the declared length stop before the buffer ends.
  header::Asset short_claim = asset;
  // The segments hold 11 bytes and the header now claims 7. The bound of 100 is generous, so
  // SIZE_CAP cannot hide the length error.
  short_claim.logical_length = 7;
  auto past = read_asset(*lease, "tok/vocab.txt", short_claim, 100);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(past.error().detail, "asset \"tok/vocab.txt\": segments reach 11 B, past the header's 7 B");
  // Segments shorter than it are caught by the whole check.
  header::Asset long_claim = asset;
  // With 12 claimed and 11 supplied, no segment runs past the end, so the shortfall surfaces as a
  // digest mismatch and not as LENGTH_MISMATCH.
  long_claim.logical_length = 12;
  auto gap = read_asset(*lease, "tok/vocab.txt", long_claim, 100);
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().code, Code::WHOLE_DIGEST_MISMATCH);
  EXPECT_TRUE(std::move(*lease).release());
}

TEST(ReadPart, InlineFromTheHeaderAndSegmentsThroughTheLease) {
  Fixture f;
  const std::string s0 = payload(300, 30), s1 = payload(200, 31);
  const ObjectRef r0 = f.put(s0), r1 = f.put(s1);
  auto lease = f.lease({r0, r1});
  ASSERT_TRUE(lease);

  // The six bytes live in the header itself and the lease knows no object for them, so reading
  // this part needs no coverage.
  const header::Part small = mvtest::inline_part(dtype::Dtype::U8, {6}, mvtest::Bytes{10, 11, 12, 13, 14, 15});
  std::string out(3, '.');
  // Offset 2 and length 3 select 12, 13 and 14, which are 0x0c, 0x0d and 0x0e.
  ASSERT_TRUE(read_part_into(*lease, "m/t#data", small, 2, 3, bytes_of(out)));
  EXPECT_EQ(out, "\x0c\x0d\x0e");
  std::string wide(4, '.');
  // Both arguments are wrong: the buffer has 4 bytes for a span of 3, and 5 + 3 = 8 passes the
  // part's 6 bytes. The following call repeats it with a fitting buffer, and only then does the
  // range error appear.
  auto r = read_part_into(*lease, "m/t#data", small, 5, 3, bytes_of(wide));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::BUFFER_SIZE) << "the buffer is checked before the range";
  EXPECT_EQ(r.error().detail, "caller buffer is 4 B for a 3 B span");
  r = read_part_into(*lease, "m/t#data", small, 5, 3, bytes_of(out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::RANGE_BOUNDS);

  const header::Part big = mvtest::segmented_part(dtype::Dtype::U8, {500}, {r0, r1});
  // The span 250 to 400 crosses the boundary at 300: the last 50 bytes of `s0` are followed by the
  // first 100 of `s1`, in one contiguous buffer.
  std::string straddle(150, '.');
  ASSERT_TRUE(read_part_into(*lease, "m/u#data", big, 250, 150, bytes_of(straddle)));
  EXPECT_EQ(straddle, (s0 + s1).substr(250, 150));
  EXPECT_TRUE(std::move(*lease).release());
}

}  // namespace
}  // namespace morvelin_core::read
