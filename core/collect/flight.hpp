// Ensure flights: how the processes sharing one store agree, per model
// manifest, on which of them transfers the model (leads the flight) and
// which wait for it, and how each sees what the others still need.
//
// A flight is the lock file "ensure-<hex>.lock" of the store's private lock
// folder `tmp/locks` (catalog::store_lock: no other user can open it) held
// exclusively by the leading process, plus two files in "tmp/ensure" that
// the leader keeps up to date: the flight record "<hex>.json" (its
// progress) and the held-objects list "<hex>.objects" (every object of the closure, so that collection
// keeps them while they land). The kernel drops the lock when the leader's
// process ends for any reason; that is how waiting processes learn that the
// leader finished or died, and why files left by a dead leader count for
// nothing: only a flight whose lock some process holds is live. Its record
// and list stay until the next leader replaces them; its temporaries go
// with whoever next takes the lock (a new leader, or `live` trying it).
//
// The lock folder holds "ensure-admission.lock" too, which serialises disk
// admission and pressure relief of all processes on the store. A flight
// lock is always taken before the admission lock, never the reverse, and
// `live` only ever tries flight locks without waiting, so no process waits
// for a flight while it holds the admission lock.
//
// Every file here is opened without following a link at its own name: the
// directory takes the store's own modes and a planted link must never make
// a flight create, truncate, lock or rename over a file elsewhere. Records
// and lists are replaced by rename from a fresh temporary, so a reader
// (a waiting process, admission, collection) sees an old or a new
// document, never a torn one. None of these files is synced: they describe
// live processes, and after a power cut no process holds their locks, so
// whatever survived of them is ignored.
//
// Locks are flock(2) locks on open file descriptions: two threads of one
// process that lead the same manifest exclude each other as two processes
// do. Everything runs on the caller's thread; a Flight is used by one
// thread at a time and must not outlive the Store it was led on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ensure::flight {

// The largest flight record read, in bytes.
inline constexpr std::size_t kRecordCap = 65'536;

// A leader's progress, as waiting processes and admission read it.
struct Record {
  std::uint64_t bytes_done = 0;      // bytes of the model in the store so far
  std::uint64_t bytes_total = 0;     // held plus wanted at admission
  std::uint64_t landed_bytes = 0;    // moved into the store by this flight
  std::uint64_t landed_objects = 0;  // landed by this flight
  std::string model;
  std::string step;
  std::uint64_t wanted_bytes = 0;    // to fetch when admitted
  std::uint64_t wanted_objects = 0;

  // The canonical object of the eight members (counts in plain decimal).
  std::string json() const;
  // The record at `path`; none for an absent, unreadable, oversized or
  // malformed file, one with a member missing or mistyped, or a link.
  // Members beyond the eight are ignored.
  static std::optional<Record> read(const std::filesystem::path& path);
  bool operator==(const Record&) const = default;
};

// "tmp/ensure" under the store root, made (with missing parents) in the
// mode of the store's "tmp" when absent. "ensure mkdir", classified.
err::Result<std::filesystem::path> dir(const store::Store& store);
// "ensure-admission.lock" of the store's private lock folder, locked
// exclusively, waiting as catalog::store_lock::lock_file does (STORE_BUSY at once for stopped
// holders, at the lock wait bound for others); closing the descriptor
// releases it. "ensure admission lock", classified.
err::Result<sys::Fd> gate(const store::Store& store);

// Called while waiting with the leader's record, when it could be read.
using Waiting = std::function<void(const std::optional<Record>&)>;

// The leader's handle. Dropping it removes its record and list, then
// releases the lock, so the files are gone before another process can lead.
class Flight {
 public:
  // Leads the flight of the manifest `hex` (64 lowercase hex digits):
  // takes its lock at once, or reports `waiting` and sleeps `interval`
  // between tries until the lock comes free (then `joined` is true).
  // The lock is "ensure-<hex>.lock" of the store's private lock folder,
  // which no other user can open.
  // Once it leads, the temporaries a dead leader left are removed.
  // TRANSFER_FAILED "the pull was cancelled by its caller" when
  // `cancelled` (may be empty) says so while waiting; STORE_BUSY "ensure
  // lock: {path} is held by {holders}, stopped" at once when the leader is
  // stopped, and "...; gave up after {n} s without progress" when its
  // record has not changed for the lock wait bound (MORVELIN_LOCK_WAIT);
  // MALFORMED_DIGEST for a bad `hex`; the directory's and the lock's
  // refusals.
  static err::Result<Flight> lead(const store::Store& store, std::string_view hex,
                                  const std::function<bool()>& cancelled, std::chrono::nanoseconds interval,
                                  const Waiting& waiting);

  Flight(Flight&&) noexcept = default;
  Flight& operator=(Flight&&) = delete;
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight();

  // Replaces the held-objects list with `objects`, in order: one line
  // "<hex> <length>" each. "ensure write held objects", classified.
  err::Result<void> hold(std::span<const ids::ObjectRef> objects) const;
  // Replaces the record. "ensure write record", classified.
  err::Result<void> record(const Record& record) const;

  const std::string& manifest() const noexcept { return hex_; }
  bool joined() const noexcept { return joined_; }
  const std::filesystem::path& record_path() const noexcept { return record_path_; }
  const std::filesystem::path& objects_path() const noexcept { return objects_path_; }

 private:
  Flight(std::filesystem::path record_path, std::string hex, sys::Fd lock, bool joined);

  std::filesystem::path record_path_;   // "<hex>.json"
  std::filesystem::path objects_path_;  // "<hex>.objects"
  std::string hex_;
  sys::Fd lock_;  // "tmp/locks/ensure-<hex>.lock", exclusively locked; empty once moved from
  bool joined_ = false;
};

// One live flight: its manifest's hex and its record, when readable.
struct Live {
  std::string manifest;
  std::optional<Record> record;
};
// Every flight some process acting for the store's owner leads, other
// than `except`, in directory order. Only tries locks, never waits; of a
// flight whose lock it could take, it removes the temporaries a dead
// leader left. "ensure list", classified, and the
// lock refusals.
err::Result<std::vector<Live>> live(const store::Store& store, std::string_view except);

// The objects of every live flight that the store holds (a manifest file
// first, else a blob file; an object not landed needs no hold), in flight
// order and then list order, duplicates kept. Lines without a blank or
// with a length that is not an unsigned decimal are skipped. A store that
// never ran ensure gives nothing and gets no "tmp/ensure".
err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store);

}  // namespace morvelin_core::ensure::flight
