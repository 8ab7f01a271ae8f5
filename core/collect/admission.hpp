// Disk admission: whether the filesystem under a store has room for one
// more model download, and making room when it has not.
//
// A flight is admitted only when the bytes and inodes it still has to
// fetch fit into what is free after a fixed reserve and after what the
// other live flights of the store still owe. When they do not, admission
// escalates through three steps, re-measuring after each and stopping as
// soon as there is room: plain collection, release of delivered source
// trees (oldest first, in doubling batches), eviction of cached
// repositories. Admission never deletes anything itself; every deletion
// happens inside collection and tree release, under the store's own locks.
// `relieve` is the same machinery on demand: when the filesystem is nearly
// full it collects until a fifth of it is free.
//
// All admissions and reliefs of one store, in all processes, run one at a
// time under the flights' admission lock, and admission writes the new
// flight's first record before it lets go, so the next admission counts
// that flight's debt. A filesystem that cannot be measured is never
// admitted. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/os/disk.hpp"
#include "core/base/values/err.hpp"
#include "core/collect/flight.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ensure::admission {

inline constexpr std::uint64_t kGiB = 1'073'741'824;
inline constexpr std::uint64_t kInodeReserve = 32;

// One statfs of a store root. A filesystem that counts no blocks
// (capacity 0: ramfs, a tmpfs mounted with size=0) is never short of bytes
// and never under byte pressure, as one that counts no inodes is never
// short of inodes.
using FilesystemMeasure = disk::Space;

// How a filesystem is measured. The statfs one in production; tests hand
// in their own to play a full disk over a real store.
using Measurer = std::function<err::Result<FilesystemMeasure>(const std::filesystem::path&)>;

// One statfs of `path`. CAPACITY_EXHAUSTED "cannot measure the filesystem
// under {path}: {os text}; admission fails closed".
err::Result<FilesystemMeasure> measure(const std::filesystem::path& path);
// The measure of raw statfs numbers (disk::space_of).
FilesystemMeasure measure_of(std::uint64_t fragment, std::uint64_t block, std::uint64_t blocks,
                             std::uint64_t available, std::uint64_t files, std::uint64_t free_files);

// max(capacity / 50, 1 GiB).
std::uint64_t byte_reserve(std::uint64_t capacity) noexcept;
// 3 × objects + 16 for a download of objects > 0, else 0.
std::uint64_t inodes_needed(std::uint64_t objects) noexcept;

// What the other live flights still need.
struct Owed {
  std::uint64_t bytes = 0;   // their unlanded wanted bytes, saturating
  std::uint64_t inodes = 0;  // inodes their unlanded objects need, saturating
  // The caller's keep entries, every live flight's manifest, then `except`
  // when not empty: the manifests eviction must spare.
  std::vector<std::string> protect;
};
err::Result<Owed> flights(const store::Store& store, std::string_view except, std::span<const std::string> keep);

struct Collected {
  std::optional<err::Refusal> gc_error;  // the last collection step that refused
  std::uint64_t freed = 0;               // bytes the steps report reclaimed
  FilesystemMeasure measure;             // after the last step that ran
};
// (short, shortfall bytes) of a measure.
using Enough = std::function<std::pair<bool, std::uint64_t>(const FilesystemMeasure&)>;
// Runs the three collection steps while `enough` says short (see the file
// comment); `before_first` is called once, just before the first step.
// Refusals of the steps are kept in `gc_error`; the measure's refusal is
// returned.
err::Result<Collected> collect_until(const store::Store& store, std::span<const std::string> protect,
                                     const Enough& enough, const std::function<void()>& before_first,
                                     const Measurer& measurer);

// Admits `flight` for the need of `record` (its wanted bytes and objects),
// collecting while short, and writes the record before the admission lock
// is let go. `on_collect` is called once, just before the first collection,
// and not at all when none runs. Returns the bytes collection freed.
// CAPACITY_EXHAUSTED "this download needs {n} B[ ({i} inodes, {f}
// free)]; the disk under {root} admits {a} B after its reserve and {o} B
// still owed to other downloads; GC freed {g} B[; GC could not run:
// {refusal}]" when the room is not there after all three steps.
err::Result<std::uint64_t> admit(const store::Store& store, const flight::Flight& flight,
                                 const flight::Record& record, std::span<const std::string> keep,
                                 const std::function<void()>& on_collect, const Measurer& measurer = measure);

// One pressure pass.
struct Relief {
  bool pressure = false;          // the filesystem was under pressure and collection ran
  std::uint64_t collected_bytes = 0;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t available_bytes = 0;  // after collection when it ran
  std::optional<std::string> unable;  // why a collection step refused
};
// When at most max(reserve, capacity / 10) bytes (on a filesystem that
// counts blocks) or max(inodes / 10, 32) inodes (on one that counts
// inodes) are free, collects until
// more than max(reserve, capacity / 5) bytes and max(inodes / 5, 32)
// inodes are, never evicting the kept models or a live flight's.
err::Result<Relief> relieve(const store::Store& store, std::span<const std::string> keep,
                            const Measurer& measurer = measure);

}  // namespace morvelin_core::ensure::admission
