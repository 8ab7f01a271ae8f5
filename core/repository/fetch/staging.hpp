// Staging: a holding area inside a store root for verified objects that a
// converter opens as plain files but that are not admitted into the object
// tree. One read-only file per object under `staging`, named by the bare
// 64-hex digest. Nothing in the catalog records a staged object; the
// directory is the record, so a staged file is trusted only after it
// re-hashes to its name, and collection never looks at it.
//
// A staged file is never left claiming an object it does not hold: when
// `stage` finds a file already at the target it re-hashes it and keeps it
// only when it is exactly the object; a truncated or foreign file is
// replaced by the freshly verified one with one atomic rename.
//
// Every operation first opens `staging` as itself (no link followed) and
// reaches staged names only below that descriptor: a link or file planted
// at `staging` never leads a read, a link or a removal out of the store.
// The operations on one staged name refuse it (STORE_ERA "{dir} is not a
// real staging directory"); `list` and `clear` find nothing staged there.
//
// Free functions, no store-wide lock. Two processes staging one object
// both succeed. Every system failure is IO_FAILED "{phrase}: {os text}".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::staging {

namespace fs = std::filesystem;

struct Staged {
  std::string sha256;
  std::uint64_t length = 0;
  fs::path path;
};

struct Cleared {
  std::uint64_t staged_files = 0;
  std::uint64_t staged_bytes = 0;  // saturating
  std::uint64_t temps = 0;         // stage temporaries whose writer was gone
};

// IO_FAILED "{phrase}: {os text}".
std::unexpected<err::Refusal> io(std::string_view phrase, const err::IoError& e);

// Whether `path` itself (a final link not followed) is a directory; false
// when it does not exist. IO_FAILED "stat {path}".
err::Result<bool> real_dir(const fs::path& path);

// <root>/staging, created 0755 (and the root synced) when missing.
// STORE_ERA "{dir} is not a real staging directory" for a link or a file.
err::Result<fs::path> ensure(const store::Store& store);

// <root>/staging/<digest>; MALFORMED_DIGEST under "staged carrier".
err::Result<fs::path> path(const store::Store& store, std::string_view digest);

// Streams `reader` into a verified "stage-" temporary (the store's
// verified stream: LENGTH_MISMATCH / OBJECT_ID_MISMATCH and the classified
// stream phrases), makes it 0444 and links it into place; an existing
// target is kept only when it re-hashes to the object, else replaced.
// The staging directory is synced by the store's rule.
template <store::ByteReader R>
err::Result<Staged> stage(const store::Store& store, R& reader, const ids::ObjectRef& expected);
err::Result<Staged> stage_erased(const store::Store& store, store::ReaderRef reader, const ids::ObjectRef& expected);

template <store::ByteReader R>
err::Result<Staged> stage(const store::Store& store, R& reader, const ids::ObjectRef& expected) {
  return stage_erased(store, store::ReaderRef(reader), expected);
}

// The staged path when a file there re-hashes to `object`; nothing when no
// file is staged, or when the file there had the wrong size or bytes (it is
// removed, so the object can be staged again). NOT_REGULAR_FILE
// "{path} is not one plain staged file" for a link, directory or other;
// STORE_ERA for a staging directory that is not a real one.
err::Result<std::optional<fs::path>> staged(const store::Store& store, const ids::ObjectRef& object);

// Whether a staged file of that digest was removed; STORE_ERA for a
// staging directory that is not a real one.
err::Result<bool> remove(const store::Store& store, std::string_view digest);

// Regular files named by a digest, sorted by digest; empty without a real
// staging directory.
err::Result<std::vector<ids::ObjectRef>> list(const store::Store& store);
// Their total length; ARITH_OVERFLOW "staging occupancy overflow".
err::Result<std::uint64_t> bytes(const store::Store& store);
// "sha256:{hex} {length} {path}".
err::Result<std::string> line(const store::Store& store, const ids::ObjectRef& object);

// Removes every regular file of the staging directory, then every "stage-"
// temporary under `tmp` whose lock no live writer holds.
err::Result<Cleared> clear(const store::Store& store);

}  // namespace morvelin_core::staging
