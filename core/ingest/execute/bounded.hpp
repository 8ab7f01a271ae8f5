// Bounded conversion: executes a conversion plan against its source
// carrier files, turning every op's tensor bytes into stored parts (inline
// bytes up to 256 B, 64 MiB segments otherwise, each segment held under
// the session's operation) and journalling each finished op. It resumes
// and defers: ops the journal holds whose objects still stand are skipped;
// ops whose files are absent, or that the caller's write budget does not
// admit, are left for a later call and reported. A later call with the
// same journal continues where this one stopped, and stores the same
// objects.
//
// Durability: on a filesystem that allows a deferred-sync epoch the call
// runs one (unless the store handle carries its caller's): segments are
// written without a sync each and synced in batches by a helper thread
// while the conversion goes on, and an op's journal record is written and
// synced only after a batch has made its objects durable, several ops in
// one write. Everywhere else each put syncs itself and each op is
// journalled, synced, before the next begins. Either way everything the
// call stored is durable and journalled when it returns, also when it
// returns a refusal (unless making it durable is what failed).
//
// Runs on the caller's thread (the epoch's helper syncs beside it), takes
// no lock; the journal is used exclusively. Bytes stream from the carrier to the store (narrowing
// inside the stream); only a transpose is read whole, under the 512 MiB
// permutation bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/ingest/carrier/source_file.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/repository/census/custody.hpp"
#include "core/repository/cache/mirror.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::transaction {

// Which source files are present now.
struct AllPresent {
  bool operator==(const AllPresent&) const = default;
};
// Flags by source index; an index past the list is absent.
struct ByIndex {
  std::vector<bool> present;
  bool operator==(const ByIndex&) const = default;
};
// The present files (source or shard paths).
struct ByPath {
  std::set<std::filesystem::path> present;
  bool operator==(const ByPath&) const = default;
};
using SourceAvailability = std::variant<AllPresent, ByIndex, ByPath>;

// The caller's byte budget for one call, updated in place.
struct WriteBudget {
  std::uint64_t limit = 0;                 // bytes this call may convert
  std::uint64_t used = 0;                  // bytes of ops admitted, saturating
  std::uint64_t largest_op_bytes = 0;      // the most one op of the call stored
  std::uint64_t required_write_bytes = 0;  // a first op alone over an explicit limit
  bool exhausted = false;                  // an op did not fit: the rest are deferred
  bool is_explicit = false;                // the caller chose the limit
  bool operator==(const WriteBudget&) const = default;
};

// The result of one call that did not fail.
struct Progress {
  std::uint64_t roles_converted = 0;  // parts stored and journalled now
  std::uint64_t roles_resumed = 0;    // roles found journalled and standing
  std::uint64_t ops_deferred = 0;     // 0: every op of the plan is journalled
  std::uint64_t bytes_written = 0;
  std::uint64_t bytes_inherited = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t bytes_deduped = 0;  // segment bytes the store already held
  std::set<std::filesystem::path> needed_files;  // what the deferred ops read
  bool operator==(const Progress&) const = default;
};

// Everything one call reads besides the store and the journal. `sources`
// and `custody` are borrowed for the call.
struct ConvertInputs {
  const convert::Plan* plan = nullptr;
  std::span<const SourceFile> sources;
  std::string_view session;  // every stored object is held under it
  SourceAvailability availability = AllPresent{};
  WriteBudget* budget = nullptr;  // none: no bound
  const custody::Custody* custody = nullptr;  // none: empty
  store::Fault fault;  // passed to every segment's put
  // With a mirror: each journalled op's segments are offered to it, a
  // journal snapshot is taken whenever it says one is due (and once after
  // the last op when anything was converted), and each op ends a unit.
  repo_cache::Mirror* mirror = nullptr;
  // When set: called for each file an op read, after its roles are read
  // and stored and before the op is journalled. A refusal ends the call
  // with that op unrecorded, so a source that changed while it was read
  // never reaches the journal, from which a later call would take the op as
  // done. Only the op's own files: a check of every source per op would
  // cost a stat per source and tensor.
  std::function<err::Result<void>(const std::filesystem::path&)> source_unchanged;
};

// Refusals, in the order met: CONSTRUCTION_ORDER_REQUIRED "artifact
// execution received a plan with no bound construction traversal";
// MISSING_TENSOR "{component}/{key}: source key {quoted} is absent";
// CARRIER_GEOMETRY "{tensor}: virtual run [{begin}, {end}) lies in no
// shard's window"; the element-count refusals under "conversion op", and
// COUNT_CAP "conversion op byte count overflows" (even for an op then
// deferred); CAPACITY_EXHAUSTED "this store holds {n} B and this admission
// would add {m} B, which is {x} B past its {budget} B disk budget"; for
// inherited roles "{label}: inherit-by-reference: {message}",
// OBJECT_CORRUPT and LENGTH_MISMATCH; CONVERT_SIZE_CAP; IO_FAILED "{label}:
// read: {os}" for a transpose source; DTYPE_MISMATCH "{label}: no reviewed
// narrowing from {source} to {role}"; NUMBER_RANGE "{label}: element {i}
// is a finite {source} value outside the f16 range"; the store's, the
// journal's, the epoch's and `source_unchanged`'s. Labels are
// "{component}/{key}#{role}". On a refusal the journal holds every op
// finished before the failing one; the failing op leaves stored objects and
// no record; the budget keeps its changes. When a batch sync is what failed,
// the ops waiting for it are not journalled and the epoch's marker stays,
// for a later finish or the recovery after a restart.
//
// The disk budget is checked against the occupancy measured once per call
// plus the bytes this call has admitted since, so a large store is not
// walked once per op.
err::Result<Progress> convert_bounded(const store::Store& store, journal::Journal& journal,
                                      const ConvertInputs& in);

// The part label "{component}/{key}#{role}".
std::string part_label(std::string_view component, std::string_view key, std::string_view role);

}  // namespace morvelin_core::ingest::transaction
