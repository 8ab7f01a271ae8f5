// How blob admissions reach the catalog: the group commit of plain
// admissions and the held admission under an operation's hold.
//
// Admissions arrive from many threads at once; one write transaction per
// object would serialise them on SQLite's write lock and its journal sync.
// So every plain admission into one catalog joins that catalog's
// AdmissionGroup: recordings that arrive while a batch is being written
// wait together and are written by the next batch, one transaction per
// batch and one savepoint per object. The first waiting thread that finds
// no batch running leads the next one; the others sleep until their own
// result is published. No time-based delay gathers a batch: it holds what
// arrived while the previous one ran.
//
// Held admissions take turns per catalog path (one at a time in a process)
// and run their hold row, link and verification row in one transaction of
// their own; SQLite's write lock orders them against group batches and
// against other processes.
//
// Process-wide state, per catalog path, created on first use and never
// removed: the admission group (GROUPS) and the turn of held admissions
// (TURNS). The map mutexes are held only for a lookup or an insertion and
// never together with a group's mutex or a turn. A group's mutex is held
// only to change its state; no catalog work is done under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalog/catalog.hpp"

namespace morvelin_core::catalog {

// The shared state of one catalog path's group commit.
class AdmissionGroup {
 public:
  std::mutex mutex;
  std::condition_variable wake;
  // Recordings not yet taken by a leader, in arrival order.
  std::vector<std::pair<std::uint64_t, Recording>> pending;  // guarded by mutex
  // Results their owners have not yet collected, by ticket.
  std::unordered_map<std::uint64_t, err::Result<void>> results;  // guarded by mutex
  std::uint64_t next_ticket = 0;                                  // guarded by mutex
  bool leading = false;                                           // guarded by mutex
  // Admissions under way that will record here (AdmissionStay tokens).
  std::size_t expected = 0;  // guarded by mutex
  // The last leader's connection, handed to the next leader while
  // admissions are expected or pending (opening one, schema and all, cost
  // more than the batch it served); closed when the last expected
  // admission leaves, so no connection outlives the puts that used it.
  std::optional<Connection> idle;  // guarded by mutex
};

// Announces, for its lifetime, an admission that will record into one
// catalog's group: while any is announced, batch leaders hand their
// connection on instead of closing it. The last to leave closes the idle
// connection, outside the group's mutex. Move-only.
class AdmissionStay {
 public:
  explicit AdmissionStay(const std::filesystem::path& catalog);
  AdmissionStay(AdmissionStay&& other) noexcept = default;
  AdmissionStay& operator=(AdmissionStay&&) = delete;
  AdmissionStay(const AdmissionStay&) = delete;
  AdmissionStay& operator=(const AdmissionStay&) = delete;
  ~AdmissionStay();

 private:
  std::shared_ptr<AdmissionGroup> group_;  // null once moved from
};

// The group of `catalog` (a catalog file path exactly as the Catalog
// carries it), created on first use.
std::shared_ptr<AdmissionGroup> admission_group(const std::filesystem::path& catalog);

// The leader's guard over one batch: the tickets it took and the results
// produced so far. Dropping it publishes the batch: leading is cleared,
// every produced result is handed over, every ticket without one gets
// IO_FAILED "the admission batch holding this object did not finish", and
// all waiters wake. Move-only.
class Lead {
 public:
  Lead(std::shared_ptr<AdmissionGroup> group, std::vector<std::uint64_t> tickets)
      : group_(std::move(group)), tickets_(std::move(tickets)) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;
  ~Lead();

  void produce(std::uint64_t ticket, err::Result<void> result) {
    produced_.emplace_back(ticket, std::move(result));
  }

 private:
  std::shared_ptr<AdmissionGroup> group_;
  std::vector<std::uint64_t> tickets_;
  std::vector<std::pair<std::uint64_t, err::Result<void>>> produced_;
};

// The batch run by a leader: on `conn` (opened first when empty),
// "BEGIN IMMEDIATE", a savepoint per recording (its upsert inside),
// "COMMIT"; the outcome of each recording is handed to `lead`, and the live
// Trust of `catalog` learns the committed records. A connection whose
// transaction failed to begin or commit is closed (`conn` left empty).
// Raises the admission counters once, whatever the outcome.
void record_batch(const std::filesystem::path& catalog, std::optional<Connection>& conn,
                  std::span<const std::pair<std::uint64_t, Recording>> batch, Lead& lead);

// Registers that operation `operation_id` holds the store key `key` (a
// blob key "blobs/aa/bb/<hex>" or a manifest key "manifests/aa/bb/<hex>.json")
// at exactly `length` bytes, on `conn` inside whatever transaction is open
// there. Registering the same hold again changes nothing. KEY_GRAMMAR "hold
// key must be a blob or manifest key" for any other key; the refusals of the
// held-key line reader for a malformed key or a length above 2^53-1;
// "register exact hold" for a failed insert (an operation without a row
// among others); LENGTH_MISMATCH "the operation already holds this key at
// another length".
err::Result<void> hold_on(Connection& conn, std::string_view operation_id, std::string_view key,
                          std::uint64_t length);

// The turn of held admissions into `catalog`, created on first use.
std::shared_ptr<std::mutex> held_turn(const std::filesystem::path& catalog);

}  // namespace morvelin_core::catalog
