// Projection of stored objects back into ordinary files: a manifest laid
// out under a directory (`checkout`), one object written to one path
// through a temporary (`materialize`), and a stored document rendered as
// indented JSON for people (`render`).
//
// Nothing here writes into the store; objects are read through the store
// handle, copies only through verified reads. Manifest paths may come from
// another machine, so a checkout creates and enters every directory of an
// entry relative to the destination's own descriptor, never following a
// symbolic link and never removing a directory: whatever the destination
// already holds, nothing is written outside it.
//
// No locks are taken. A refusal takes away what the checkout made: the
// links and copies it created, the directories it created (each only once
// empty again) and the destination with those parents it created, so a
// failed checkout leaves no partial tree. What stood in the destination
// before is never removed; a link or copy of an earlier checkout that an
// entry replaced stays replaced. The names checked before the destination
// is touched (reserved Windows stems, case collisions, a file where another
// entry needs a directory) refuse without touching anything. All calls
// are safe on several threads for different destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::project {

struct CheckoutReport {
  // Distinct directories strictly below the destination that hold a
  // checked-out file, made now or already there.
  std::uint64_t dirs = 0;
  std::uint64_t links = 0;    // files placed as symbolic links into the store
  std::uint64_t copies = 0;   // files placed as read-only copies
  std::uint64_t headers = 0;  // VaskTensors header entries (0 or 1)
  std::uint64_t bytes = 0;    // manifest lengths of every entry checked out
  bool operator==(const CheckoutReport&) const = default;
};

// Lays out every entry of `manifest` under `dest` (opened, and made with
// its parents when missing, by sys::open_output_dir's rules): as a symbolic link to the object's file in the store, or,
// with `copy` or where no link can be made, as a verified read-only copy.
// The header entry is placed as its own object after it decodes; the
// segments it names are not placed. An existing file at an entry's path is
// replaced. Refusals, in order of the checks:
//   PATH_RESERVED       a path component whose stem is a reserved Windows
//                       device name (before anything is touched);
//   PATH_CASE_COLLISION two paths equal but for ASCII case (likewise);
//   PATH_ILLEGAL        a path that needs as a directory the path of
//                       another entry's file, compared case-folded
//                       (likewise); a path component longer than the
//                       destination's file system takes as a name;
//   PERMISSION_DENIED   "mkdir checkout {dest}: {why}" for a link another
//                       user planted in a shared folder on the way to
//                       `dest` (nothing is made past it), or for another
//                       user's folder, FIFO or file standing at `dest` in
//                       a sticky shared folder;
//   IO_FAILED           "mkdir checkout", "canonicalize checkout",
//                       "canonicalize store root", "stat {file}", "mkdir checkout parent",
//                       "copy checkout file", "stat checkout copy",
//                       "chmod checkout copy", each ": " and the error;
//   NOT_CONTAINED       a directory component of an entry that is a
//                       symbolic link in the destination (or is not a
//                       plain name): writing through it could leave the
//                       destination;
//   OBJECT_ABSENT, LENGTH_MISMATCH for an object missing from the store or
//                       of another size than the manifest says;
//   UNKNOWN_FIELD       an entry of a kind this version does not know;
//   ARITH_OVERFLOW      "checkout byte count overflow";
//   and the refusals of the header read and of the verified copy.
err::Result<CheckoutReport> checkout(const store::Store& store, const manifest::Manifest& manifest,
                                     const std::filesystem::path& dest, bool copy);

// Writes the verified bytes of `ref` to `dest` through a temporary in the
// same directory, synced, renamed into place, and the directory synced;
// returns the byte count. The directory is opened, and made when missing,
// by sys::open_output_dir's rules. Every refusal leaves no temporary behind
// and the destination as it was. The result is writable (0666 before the
// umask). Refusals: PERMISSION_DENIED "mkdir materialize {dir}: {why}"
// for a link another user planted in a shared folder on the way, or for
// another user's folder, FIFO or file standing at the directory `dir` in a
// sticky shared folder; IO_FAILED
// "mkdir materialize", "create materialize", "fsync
// materialized file", "rename materialized file", "fsync materialize dir";
// the store's (absent, corrupt, "read object", "write out");
// LENGTH_MISMATCH "sha256:{hex} delivered {n} bytes, expected {length}".
err::Result<std::uint64_t> materialize(const store::Store& store, const ids::ObjectRef& ref,
                                       const std::filesystem::path& dest);

// The object of the ordinary file at exactly `path` (bytewise, first
// match). NOT_CONTAINED "manifest has no path {path:?}"; for the header
// entry PROJECTION_WEIGHT_PATH "materialize selects ordinary files only"
// (its bytes are a header, the weights are its segments); for an entry of
// a newer writer UNKNOWN_FIELD "{path:?} is a {kind:?} entry written by a
// newer Morvelin; this 0.3.84 cannot materialize it — upgrade Morvelin".
err::Result<ids::ObjectRef> ordinary_file(const manifest::Manifest& manifest, std::string_view path);

// Indented JSON of a stored document: a VaskTensors header's diagnostic
// form, else a canonical JSON document read under `max_bytes`. Bytes that
// are neither get the JSON reader's refusal.
err::Result<std::string> render(std::span<const std::uint8_t> bytes, std::size_t max_bytes);

}  // namespace morvelin_core::project
