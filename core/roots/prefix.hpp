// Partial source downloads on disk: one directory per owner under
// `roots/source-downloads`, one per object below it, holding the part file
// "bytes.part" (byte i of the object at offset i, whichever run wrote it),
// the lock file "lock" held by the one open `Part`, and a state document
// per verified run ("state.json" for the run at offset 0, "run-<start>.json"
// for others) with the running SHA-256 of exactly that run's bytes. A
// download stopped by failure, cancellation or a kill resumes from its
// last checkpoint: an open re-verifies every recorded run and keeps the
// unfinished hasher, so the prefix is never read twice.
//
// Everything here is private to the user that runs the store and never
// reached through a link: directories are made 0700 one level at a time
// and opened without following a link, files are made 0600 and opened
// O_NOFOLLOW with a regular-file check, every file is reached through its
// directory's descriptor, and a checkpoint's temporary is created
// exclusively. A link planted at any name is refused IO_FAILED and what it
// points at is never truncated, written or locked.
//
// Also here: the adoption of one owner's progress by another, the discard
// of an owner, and the byte census the store's occupancy counts. A `Part`
// may be shared by threads that write disjoint ranges of its file; it
// takes no in-process lock itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/base/values/sha256.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::transport::prefix {

// The largest state document; a longer one is refused by its reader.
inline constexpr std::size_t kStateCap = 4096;
// The piece in which recorded bytes are re-read and adopted bytes copied.
inline constexpr std::uint64_t kPiece = 1'048'576;

// The document of one run (type label "SourcePrefix").
struct State : ids::Plain<State> {
  static constexpr std::size_t kByteCap = kStateCap;

  std::string owner;  // "sha256:" + 64 lowercase hex
  ids::ObjectRef object;
  std::string prefix_sha256;  // of bytes [start, start + extent) only
  std::uint64_t start = 0;    // written only when not 0
  std::uint64_t extent = 0;

  // WRONG_TYPE "source prefix has another representation" for any
  // representation but "identity"; LENGTH_MISMATCH "prefix exceeds object"
  // when start + extent overflows or passes the object's length.
  static err::Result<State> from_value(const canon::Value& value);
  canon::Value to_value() const;
};

// One run as a download holds it.
struct Run {
  std::uint64_t start = 0;
  std::uint64_t verified = 0;  // bytes from start in the part file, fed to hasher
  std::uint64_t saved = 0;     // the verified count the run's document records
  sha256::Sha256 hasher;       // copied to take a digest; never finished itself
};

// `roots/source-downloads/<hex>` of an owner "sha256:<hex>"; MALFORMED_DIGEST
// under "prefix owner" otherwise.
err::Result<std::filesystem::path> owner_dir(const std::filesystem::path& store_root, std::string_view owner);

// "state" for start 0, "run-<start>" otherwise; the document is that with
// ".json", its checkpoint temporary that with ".tmp".
std::string state_name(std::uint64_t start);

// The document `name` in the open directory `dir`: none when absent; read
// at most kStateCap + 1 bytes and parsed strictly as a plain value.
err::Result<std::optional<State>> read_state(int dir, const std::string& name);

// Feeds bytes [start, start + length) of `fd` to `hasher`; false when the
// file ends before them.
err::Result<bool> hash_range(int fd, std::uint64_t start, std::uint64_t length, sha256::Sha256& hasher);

// IO_FAILED "source prefix: {os text}".
std::unexpected<err::Refusal> io(const err::IoError& e);

// An open partial download of one object for one owner, with its object
// directory's lock held until it is dropped. Move-only.
class Part {
 public:
  struct Opened;
  // Opens (making what is missing) the object's directory, takes its lock
  // (STORE_BUSY "source prefix has a live writer" when held, also in this
  // process), opens "bytes.part" and re-verifies every recorded run: run 0
  // and, writable, every "run-*" document. Gives the runs by start, run 0
  // first. A writable open truncates the part file past the last verified
  // byte, rewrites "state.json" and syncs the directory chain; a run that
  // fails its digest is reset (run 0) or dropped (others) and the open then
  // refuses OBJECT_CORRUPT "retained source prefix failed integrity
  // validation and was discarded; retry starts this object at zero", so the
  // next open succeeds. A read-only open changes nothing and refuses
  // OBJECT_CORRUPT "source donor prefix failed integrity validation". A
  // document of another owner or object, or under another run's name, is
  // TRANSACTION_CONFLICT "source prefix has another immutable identity".
  static err::Result<Opened> open(const std::filesystem::path& store_root, std::string_view owner,
                                  const ids::ObjectRef& object, bool writable);

  Part(Part&&) noexcept = default;
  Part& operator=(Part&&) noexcept = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // Syncs the part file's data, then writes the run's document through an
  // exclusive temporary renamed over it, and sets run.saved. Fault points
  // "prefix-written", "prefix-fsync", "prefix-checkpoint" of `fault`.
  err::Result<void> checkpoint(Run& run, const store::Fault& fault) const;
  // Starts the object over: run 0's document is checkpointed as no bytes
  // (fault points as `checkpoint`), then the part file is cut to nothing,
  // and the empty run 0 is given. In this order a writer stopped between
  // the two leaves a document the next open keeps and bytes it cuts; the
  // other way round it would leave a document vouching for bytes already
  // gone, and the next open would discard the prefix as corrupt. Other
  // runs' documents are the caller's to drop first.
  err::Result<Run> empty(const store::Fault& fault) const;
  // Deletes the run's document; an absent one is success.
  err::Result<void> drop_state(std::uint64_t start) const;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::string& owner() const noexcept { return owner_; }
  const ids::ObjectRef& object() const noexcept { return object_; }
  int file() const noexcept { return file_.get(); }
  int dir_fd() const noexcept { return dir_fd_.get(); }

 private:
  Part() = default;
  std::filesystem::path dir_;
  std::string owner_;
  ids::ObjectRef object_;
  sys::Fd dir_fd_;
  sys::Fd file_;
  sys::Fd lock_;
};

struct Part::Opened {
  Part part;
  std::vector<Run> runs;
};

// Told each object adoption finds held by the store.
using Landed = std::function<err::Result<void>(const ids::ObjectRef&)>;

// Carries `donor`'s progress over to `owner`, object by object: an object
// the store holds already, or the donor holds whole (then put into the
// store), is handed to `landed`; otherwise the donor's verified run 0 is
// copied into the owner's part file when it is longer than the owner's
// own. The donor is left exactly as it was. TRANSACTION_CONFLICT for a
// donor document of another owner or under another object's name,
// CAPACITY_EXHAUSTED for a copy the store's budget cannot hold,
// LENGTH_MISMATCH "adopted prefix was truncated", and the opens' own.
err::Result<void> adopt_owner(const store::Store& store, std::string_view donor, std::string_view owner,
                              const Landed& landed);

// Removes the owner's directory recursively; an absent one is success.
// IO_FAILED "source prefix: {os text}" for any other failure.
err::Result<void> discard_owner(const store::Store& store, std::string_view owner);

// The disk space every partial download occupies (the store's own census,
// which its occupancy adds).
err::Result<std::uint64_t> bytes(const store::Store& store);

}  // namespace morvelin_core::transport::prefix
