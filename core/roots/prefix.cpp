/*
 * Keeps partly fetched objects on disk so that a later attempt can go on from bytes already
 * proven. Part::open takes the object's lock, turns each State document back into a Run by hashing
 * its range again, and hands the runs out with their hashers still live. A writer then adds bytes
 * to the part file, feeds the same bytes to the run's hasher, raises `verified` and calls
 * checkpoint, in that order; adopt_owner shows the whole cycle. The part file and its documents
 * must agree at every point where a process can stop, and the order of syncs, renames and
 * truncations here serves that.
 */
#include "core/roots/prefix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/roots/file.hpp"
#include "core/store/root/census.hpp"

namespace morvelin_core::transport::prefix {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;
using canon::Value;

namespace {

constexpr std::string_view kPrefix = "source prefix: ";
constexpr std::string_view kIdentity = "source prefix has another immutable identity";
// Given where this module itself checkpoints or stores, so that those steps take no fault from a
// caller.
const store::Fault kUnarmed{};

// The store owner, whose every folder on the way down is: the owner of the
// folder `dir`.
err::Result<owned::Owner> owner_of_folder(int dir) {
  struct ::stat st;
  if (::fstat(dir, &st) != 0) return io(IoError::last());
  return owned::Owner{st.st_uid, st.st_gid};
}

// A file of this module: opened below `dir` without following a link at its
// name and without waiting, and refused unless it is a regular file, so a
// planted link, FIFO or device is never read, written, truncated or locked. One it may make is the
// store owner's.
err::Result<sys::Fd> open_file(int dir, const char* name, int flags) {
  auto opened = sys::open_regular_at(dir, name, name, flags, 0600);
  if (!opened) return io(opened.error());
  sys::Fd fd = std::move(*opened);
  // Any open that may create also sets the owner, even when the file was there before. Without it
  // a process running as another user could leave a 0600 file that the store's owner cannot open.
  if ((flags & O_CREAT) != 0)
    if (auto handed = owned::hand_over(fd.get(), MV_TRY(owner_of_folder(dir))); !handed) return io(handed.error());
  return fd;
}

// `name` below `parent`, made 0700 (the store owner's) when missing and
// opened without following a link.
err::Result<sys::Fd> private_dir(int parent, const char* name) {
  // The owner is taken from the parent, so ownership passes down one level at a time from the
  // store root. Making and opening are separate steps, and the open's own flags refuse a link that
  // sits at the name.
  if (auto made = owned::make_dir_at(parent, name, 0700, MV_TRY(owner_of_folder(parent))); !made)
    return io(made.error());
  sys::Fd fd = sys::open_at(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd.valid()) return io(IoError::last());
  return fd;
}

// Finishing ends a hasher, so a copy is finished and the original can still take the bytes that
// follow.
std::string hex_of(const sha256::Sha256& hasher) {
  sha256::Sha256 copy = hasher;
  return sha256::hex(copy.finish());
}

// Drops a run's document and any checkpoint temporary a dead writer left for
// it: once the run is gone nothing would ever clear that temporary.
err::Result<void> drop_at(int dir, std::uint64_t start) {
  for (const char* suffix : {".json", ".tmp"}) {
    const std::string name = state_name(start) + suffix;
    // A missing file counts as done, so a drop that stopped halfway can simply be run again.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return io(IoError::last());
  }
  return {};
}

// Reads the first `length` bytes of a donor's part file for the store.
class PartReader {
 public:
  PartReader(int fd, std::uint64_t length) : fd_(fd), left_(length) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    // The minimum is taken in 64 bits before narrowing. With 100 bytes left and a 4096-byte
    // buffer, it asks for 100 and the next call returns 0 as the end.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    if (want == 0) return 0;
    // Reading at an explicit offset leaves the descriptor's own file position alone. The
    // descriptor is borrowed, so the Part it came from must outlive the reader.
    const ssize_t n = sys::pread_full(fd_, buf.first(want), at_);
    if (n < 0) return io(IoError::last());
    at_ += static_cast<std::uint64_t>(n);
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::uint64_t at_ = 0;
  std::uint64_t left_;
};

}  // namespace

std::unexpected<err::Refusal> io(const IoError& e) { return root_file::io(kPrefix, e); }

// ---- State ----

err::Result<State> State::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("SourcePrefix", value));
  State s;
  s.extent = MV_TRY(f.req_uint("extent"));
  s.object = MV_TRY(ids::ObjectRef::from_value("source prefix object", *MV_TRY(f.req("object"))));
  s.owner = MV_TRY(ids::prefixed("source prefix owner", MV_TRY(f.req_str("owner"))));
  s.prefix_sha256 = MV_TRY(ids::hex64("source prefix digest", MV_TRY(f.req_str("prefix_sha256"))));
  if (MV_TRY(f.req_str("representation")) != "identity")
    return err::refuse(Code::WRONG_TYPE, "source prefix has another representation");
  // A missing `start` leaves 0, which matches to_value, where run 0 is written without the field.
  if (const Value* start = f.opt("start")) {
    const std::int64_t* n = start->if_int();
    if (!n || *n < 0)
      return err::refusef(Code::WRONG_TYPE, "SourcePrefix.start: expected non-negative integer, got {}",
                          start->kind_name());
    s.start = static_cast<std::uint64_t>(*n);
  }
  MV_TRY(f.done());
  // The sum is checked for overflow first, since a wrapped end would look small and pass the
  // length test. For an object of 100 bytes, start 60 with extent 40 ends at 100 and is accepted,
  // while extent 41 is refused. Later code adds these two numbers without checking again.
  std::uint64_t end;
  if (__builtin_add_overflow(s.start, s.extent, &end) || end > s.object.length)
    return err::refuse(Code::LENGTH_MISMATCH, "prefix exceeds object");
  return s;
}

Value State::to_value() const {
  std::vector<canon::Pair> pairs;
  pairs.push_back({"extent", Value::integer(static_cast<std::int64_t>(extent))});
  pairs.push_back({"object", object.to_value()});
  pairs.push_back({"owner", Value::str(owner)});
  pairs.push_back({"prefix_sha256", Value::str(prefix_sha256)});
  pairs.push_back({"representation", Value::str("identity")});
  if (start != 0) pairs.push_back({"start", Value::integer(static_cast<std::int64_t>(start))});
  return Value::obj(std::move(pairs));
}

// ---- Files ----

err::Result<fs::path> owner_dir(const fs::path& store_root, std::string_view owner) {
  // The check must come before the cut: it guarantees the 7 characters of "sha256:" that substr(7)
  // skips, and that the rest is plain hex which cannot add path components.
  const std::string id = MV_TRY(ids::prefixed("prefix owner", owner));
  return store_root / "roots" / "source-downloads" / id.substr(7);
}

// Start 0 gives "state" and start 4096 gives "run-4096". Part::open compares this with the name it
// found, so changing the format would make existing documents be refused.
std::string state_name(std::uint64_t start) { return start == 0 ? "state" : fmt::format("run-{}", start); }

err::Result<std::optional<State>> read_state(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; the regular-file test below then refuses it.
  sys::Fd fd = sys::open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    // Only a missing name means no document. A link at the name fails the open with another error
    // and is reported, not taken as absence.
    if (e.os_code == ENOENT) return std::nullopt;
    return io(e);
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return io(IoError::last());
  if (!S_ISREG(st.st_mode)) return io(IoError::other(fmt::format("{} is not a regular file", name)));
  std::string bytes;
  // Reading one byte past the cap lets the parser see that a document is too long, where a read of
  // exactly the cap would cut it silently.
  if (!sys::read_to_end(fd.get(), bytes, kStateCap + 1)) return io(IoError::last());
  return MV_TRY(State::parse(bytes));
}

err::Result<bool> hash_range(int fd, std::uint64_t start, std::uint64_t length, sha256::Sha256& hasher) {
  // At least one byte is allocated, so a length of 0 is fine: the loop is skipped and the result
  // is true. A length of 3,000,000 is read as 1,048,576, 1,048,576 and 902,848 bytes.
  std::vector<std::byte> buf(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(length, 1), kPiece)));
  std::uint64_t at = start;
  const std::uint64_t end = start + length;
  while (at < end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    const ssize_t n = sys::pread_full(fd, std::span(buf).first(want), at);
    if (n < 0) return io(IoError::last());
    // By now the hasher may have taken part of the range, so after a false result the caller must
    // not go on with it.
    if (n == 0) return false;
    hasher.update(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// ---- Part ----

err::Result<Part::Opened> Part::open(const fs::path& store_root, std::string_view owner, const ids::ObjectRef& object,
                                     bool writable) {
  // The digest becomes a directory name below, so it must be proven hex before any path is built
  // from it.
  MV_TRY(ids::hex64("prefix object", object.sha256));
  const fs::path owner_path = MV_TRY(owner_dir(store_root, owner));
  // The store root itself may be reached through a link; the levels below it may not.
  sys::Fd root = sys::open(store_root, O_RDONLY | O_DIRECTORY);
  if (!root.valid()) return io(IoError::last());
  // The chain from `roots` down to the object, each level kept open so the
  // directories can be synced without being looked up again.
  std::array<sys::Fd, 4> chain;
  const std::array<std::string, 4> names = {"roots", "source-downloads", owner_path.filename().string(),
                                            object.sha256};
  int parent = root.get();
  for (std::size_t i = 0; i < names.size(); ++i) {
    chain[i] = MV_TRY(private_dir(parent, names[i].c_str()));
    parent = chain[i].get();
  }
  Part part;
  part.dir_ = owner_path / object.sha256;
  part.owner_ = std::string(owner);
  part.object_ = object;
  part.dir_fd_ = std::move(chain[3]);
  const int dir = part.dir_fd_.get();
  // The lock comes before the part file and the documents are looked at, so that no other Part can
  // change them between the checks here and their use.
  part.lock_ = MV_TRY(open_file(dir, "lock", O_RDWR | O_CREAT));
  // flock belongs to the open file description, so a second open in this same process conflicts
  // too. The lock goes when `lock_` is closed with its Part.
  if (sys::flock_retrying(part.lock_.get(), LOCK_EX | LOCK_NB) != 0)
    return err::refusef(
        Code::STORE_BUSY, "source prefix has a live writer{}",
        catalog::store_lock::held_by(part.dir_ / "lock", catalog::store_lock::owner_of(store_root).uid));
  part.file_ = MV_TRY(open_file(dir, "bytes.part", writable ? O_RDWR | O_CREAT : O_RDONLY));

  // The documents: run 0's always, the others only for a writer (a donor
  // gives run 0 alone).
  auto listing = sys::DirStream::open_at(dir, ".", sys::Links::NoFollow);
  if (!listing) return io(listing.error());
  auto entries = listing->names();
  if (!entries) return io(entries.error());
  std::vector<State> docs;
  for (const std::string& name : *entries) {
    if (!utf8::valid(name)) continue;
    // Under the lock no checkpoint is under way: a temporary is what a
    // killed writer left, and a run it never saved is not worth keeping.
    if (writable && name.ends_with(".tmp") && (name.starts_with("state.") || name.starts_with("run-"))) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return io(IoError::last());
      continue;
    }
    if (!name.ends_with(".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (stem != "state" && !(writable && stem.starts_with("run-"))) continue;
    std::optional<State> doc = MV_TRY(read_state(dir, name));
    if (!doc) continue;
    // The name must fit the content as well: a document with start 4096 found as "run-8192.json"
    // is refused, and so is a "run-0.json", since start 0 is named "state".
    if (doc->owner != owner || doc->object.sha256 != object.sha256 || doc->object.length != object.length ||
        state_name(doc->start) != stem)
      return err::refuse(Code::TRANSACTION_CONFLICT, kIdentity);
    docs.push_back(std::move(*doc));
  }
  // Sorting by number matters, as the names would put "run-1000" before "run-200". The overlap
  // test below looks only at the run before.
  std::sort(docs.begin(), docs.end(), [](const State& a, const State& b) { return a.start < b.start; });
  // With no document for run 0, one of zero bytes is put in front. Its digest is that of no input,
  // so it passes the check below and `runs.front()` is run 0 for every caller.
  if (docs.empty() || docs.front().start != 0)
    docs.insert(docs.begin(), State{{}, part.owner_, object, sha256::hex_digest(std::string_view()), 0, 0});

  std::vector<Run> runs;
  bool discarded = false;
  for (const State& doc : docs) {
    // Runs may touch but not overlap. After a run covering 0 to 499, a document starting at 500 is
    // kept and one starting at 400 is dropped, because the same bytes would otherwise count twice.
    if (!runs.empty() && doc.start < runs.back().start + runs.back().verified) {
      MV_TRY(drop_at(dir, doc.start));
      continue;
    }
    // `verified` and `saved` both start at the recorded extent; the run is only kept once the hash
    // below confirms it.
    Run run{doc.start, doc.extent, doc.extent, sha256::Sha256()};
    const bool whole = MV_TRY(hash_range(part.file(), doc.start, doc.extent, run.hasher));
    if (whole && hex_of(run.hasher) == doc.prefix_sha256) {
      runs.push_back(std::move(run));
      continue;
    }
    if (!writable) return err::refuse(Code::OBJECT_CORRUPT, "source donor prefix failed integrity validation");
    // The refusal waits until the repair is finished and synced. Returning here would leave the
    // bad document in place and the next open would fail the same way.
    discarded = true;
    if (doc.start == 0) {
      runs.push_back(Run{});
    } else {
      MV_TRY(drop_at(dir, doc.start));
    }
  }
  if (writable) {
    // Bytes past the last verified run never survive an open: a later
    // write could not tell them from verified ones.
    const std::uint64_t kept = runs.back().start + runs.back().verified;
    struct ::stat st;
    if (::fstat(part.file(), &st) != 0) return io(IoError::last());
    if (static_cast<std::uint64_t>(st.st_size) > kept && ::ftruncate(part.file(), static_cast<off_t>(kept)) != 0)
      return io(IoError::last());
    MV_TRY(part.checkpoint(runs.front(), kUnarmed));
    fs::path at = part.dir_;
    // Synced from the object's directory up to `roots`, since a new directory lasts only if its
    // entry in the parent does. Level 3 uses `dir` because its descriptor was moved out of `chain`
    // into the Part.
    for (std::size_t i = chain.size(); i-- > 0;) {
      const int fd = i == 3 ? dir : chain[i].get();
      if (sys::sync_dir_fd(fd, at) != 0) return io(IoError::last());
      at = at.parent_path();
    }
    if (discarded)
      return err::refuse(Code::OBJECT_CORRUPT,
                         "retained source prefix failed integrity validation and was discarded; retry starts this "
                         "object at zero");
  }
  return Opened{std::move(part), std::move(runs)};
}

err::Result<void> Part::checkpoint(Run& run, const store::Fault& fault) const {
  fault.hit(store::point::kPrefixWritten);
  // The data goes to disk before the document that vouches for it. In the other order a power loss
  // could leave a digest over bytes that were never written.
  if (sys::datasync_file(file(), dir_ / "bytes.part") != 0) return io(IoError::last());
  fault.hit(store::point::kPrefixFsync);
  const State doc{{}, owner_, object_, hex_of(run.hasher), run.start, run.verified};
  const std::string name = state_name(run.start);
  const std::string temp = name + ".tmp";
  // A temporary left by a checkpoint that died goes first (the name itself,
  // never what a link there points at), so the new one is made exclusively.
  if (::unlinkat(dir_fd(), temp.c_str(), 0) != 0 && errno != ENOENT) return io(IoError::last());
  const sys::Fd fd = MV_TRY(open_file(dir_fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL));
  if (!sys::write_all(fd.get(), doc.canonical_bytes())) return io(IoError::last());
  // The temporary is synced before the rename, so the final name does not come to stand for a
  // half-written document. The rename swaps old for new in one step.
  if (sys::datasync_file(fd.get(), dir_ / temp) != 0) return io(IoError::last());
  if (::renameat(dir_fd(), temp.c_str(), dir_fd(), (name + ".json").c_str()) != 0) return io(IoError::last());
  // Set only after the rename succeeded, so a failed checkpoint leaves `saved` at the count of the
  // earlier document.
  run.saved = run.verified;
  fault.hit(store::point::kPrefixCheckpoint);
  return {};
}

err::Result<Run> Part::empty(const store::Fault& fault) const {
  Run run;
  MV_TRY(checkpoint(run, fault));
  if (::ftruncate(file(), 0) != 0) return io(IoError::last());
  return run;
}

err::Result<void> Part::drop_state(std::uint64_t start) const { return drop_at(dir_fd(), start); }

// ---- Owners ----

err::Result<void> adopt_owner(const store::Store& store, std::string_view donor, std::string_view owner,
                              const Landed& landed) {
  const fs::path donor_path = MV_TRY(owner_dir(store.root(), donor));
  // The result is not needed; the call refuses a malformed `owner` before anything is read or
  // changed.
  MV_TRY(owner_dir(store.root(), owner));
  auto listing = sys::DirStream::open(donor_path, sys::Links::NoFollow);
  if (!listing) {
    // A donor that has no directory has nothing to carry over, which is success.
    if (listing.error().os_code == ENOENT) return {};
    return io(listing.error());
  }
  auto entries = listing->names();
  if (!entries) return io(entries.error());
  for (const std::string& name : *entries) {
    std::optional<State> doc;
    {
      // Every entry must open as a directory, so a stray file or link stops the adoption with an
      // error. The block closes this descriptor before the object is opened as a Part.
      sys::Fd entry = sys::open_at(listing->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!entry.valid()) return io(IoError::last());
      // This read takes no lock and only tells which object the directory is for. Part::open reads
      // and verifies the document again under the lock.
      doc = MV_TRY(read_state(entry.get(), "state.json"));
    }
    if (!doc) continue;
    if (doc->owner != donor || !utf8::valid(name) || name != doc->object.sha256)
      return err::refuse(Code::TRANSACTION_CONFLICT, kIdentity);
    const ids::ObjectRef object = doc->object;
    const fetch::FetchPlan plan =
        MV_TRY(fetch::FetchPlan::of_objects(store, "source-prefix-adoption", {&object, 1}));
    if (!plan.held.empty()) {
      MV_TRY(landed(object));
      continue;
    }
    // The donor's lock is held to the end of this pass, so its bytes stay put while they are
    // copied. If `donor` and `owner` were the same, the second open below would meet this lock and
    // be refused as busy.
    const Part::Opened from = MV_TRY(Part::open(store.root(), donor, object, false));
    const std::uint64_t have = from.runs.front().verified;
    if (have == object.length) {
      PartReader reader(from.part.file(), have);
      MV_TRY(store.put_stream(reader, object, kUnarmed));
      MV_TRY(landed(object));
      continue;
    }
    Part::Opened to = MV_TRY(Part::open(store.root(), owner, object, true));
    const std::uint64_t own = to.runs.front().verified;
    // A tie keeps the owner's own bytes. With 700 donor bytes against 300 of its own, the copy
    // goes ahead and room is asked for the 400 extra.
    if (have <= own) continue;
    // Room is asked for before the owner's progress is touched, so a refusal here loses nothing.
    MV_TRY(store::admits(store, have - own));
    // The other runs lie in the file that is about to be cut to nothing, so their documents must
    // go first or they would vouch for missing bytes.
    for (std::size_t i = 1; i < to.runs.size(); ++i) MV_TRY(to.part.drop_state(to.runs[i].start));
    Run run0 = MV_TRY(to.part.empty(kUnarmed));
    std::vector<std::byte> buf(static_cast<std::size_t>(std::min(have, kPiece)));
    // Run 0 starts at offset 0, so `verified` serves as the offset in both files. The bytes are
    // hashed again as they are copied, and the new document's digest comes from what was really
    // read.
    while (run0.verified < have) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), have - run0.verified));
      const ssize_t n = sys::pread_full(from.part.file(), std::span(buf).first(want), run0.verified);
      if (n < 0) return io(IoError::last());
      // The open has just verified `have` bytes, so an early end means the donor's file shrank
      // since.
      if (n == 0) return err::refuse(Code::LENGTH_MISMATCH, "adopted prefix was truncated");
      const std::span<const std::byte> piece(buf.data(), static_cast<std::size_t>(n));
      if (!sys::pwrite_all(to.part.file(), piece, run0.verified)) return io(IoError::last());
      run0.hasher.update(piece);
      // Counted only after the write succeeded, so `verified` never runs ahead of the file.
      run0.verified += static_cast<std::uint64_t>(n);
    }
    // The copy has a single checkpoint, at its end. If it stops earlier, the empty document still
    // stands, the next writable open cuts the copied bytes, and the donor still has them.
    MV_TRY(to.part.checkpoint(run0, kUnarmed));
  }
  return {};
}

err::Result<void> discard_owner(const store::Store& store, std::string_view owner) {
  const fs::path dir = MV_TRY(owner_dir(store.root(), owner));
  // Removal goes through the parent's descriptor and a name already checked to be hex. A missing
  // parent means no owner was ever stored, which is success.
  sys::Fd parent = sys::open(dir.parent_path(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!parent.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return {};
    return io(e);
  }
  auto gone = sys::remove_tree_at(parent.get(), dir.filename().c_str());
  if (!gone) return io(gone.error());
  return {};
}

err::Result<std::uint64_t> bytes(const store::Store& store) { return store::partial_download_bytes(store.root()); }

}  // namespace morvelin_core::transport::prefix
