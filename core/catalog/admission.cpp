// Group commit of plain blob admissions and the held admission.
#include "core/catalog/admission.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "core/format/ids.hpp"
#include "core/format/canon.hpp"
#include "core/format/keys.hpp"
#include "core/base/values/stats.hpp"

namespace morvelin_core::catalog {

namespace {

// One fixed name serves every object's savepoint: they never nest.
constexpr const char* kSavepoint = "SAVEPOINT mv_object";
constexpr const char* kRelease = "RELEASE mv_object";
// ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE must follow; without
// it the next object's savepoint would nest inside this one.
constexpr const char* kUndo = "ROLLBACK TO mv_object; RELEASE mv_object";

template <class V>
struct PathMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<V>> by_path;  // guarded by mutex
};

// Finds or creates the catalog's value under the map's mutex, so two first callers get the same
// one. The key is the path's native text as given: callers share a value only when they spell the
// path alike. The map keeps its own reference, so a group and its ticket counter outlast the
// callers that use them.
template <class V>
std::shared_ptr<V> entry(PathMap<V>& map, const std::filesystem::path& catalog) {
  std::lock_guard lock(map.mutex);
  auto& slot = map.by_path[catalog.native()];
  if (!slot) slot = std::make_shared<V>();
  return slot;
}

// Process-wide and never destroyed: admissions may still run while static
// destructors do.
PathMap<AdmissionGroup>& groups() {
  static auto* GROUPS = new PathMap<AdmissionGroup>;
  return *GROUPS;
}

// Kept apart from the groups: a turn is one plain mutex held through a whole admission, whereas a
// group's mutex is let go while its batch is written.
PathMap<std::mutex>& turns() {
  static auto* TURNS = new PathMap<std::mutex>;
  return *TURNS;
}

// Undoes the current object's savepoint; its own failure is ignored, the
// commit that follows reports a broken transaction.
void undo(Connection& conn) { (void)conn.exec(kUndo, "undo object admission"); }

}  // namespace

// Registers the hold or confirms an equal one, so repeating the call with the same operation, key
// and length succeeds. The insert skips a row that is already there, and the lookup after it then
// decides by the stored length.
err::Result<void> hold_on(Connection& conn, std::string_view operation_id, std::string_view key,
                          std::uint64_t length) {
  std::string_view kind;
  if (key.starts_with("blobs/")) kind = "blob";
  else if (key.starts_with("manifests/")) kind = "manifest";
  else return err::refuse(err::Code::KEY_GRAMMAR, "hold key must be a blob or manifest key");
  // Written canonically and read back strictly: the one reader of held
  // keys holds the key to the store key grammar.
  MV_TRY(storage::HeldKey::parse_line(storage::HeldKey{std::string(key), std::string(kind), {}, length}.line()));
  {
    auto* insert = MV_TRY(conn.cached(
        "INSERT INTO morvelin_holds(operation_id,key,length) VALUES (?1,?2,?3)\n"
        "                 ON CONFLICT(operation_id,key) DO NOTHING",
        "register exact hold"));
    ResetOnExit reset(*insert);
    if (insert->bind(1, operation_id) != SQLITE_OK || insert->bind(2, key) != SQLITE_OK ||
        insert->bind(3, static_cast<std::int64_t>(length)) != SQLITE_OK)
      return conn.failure("register exact hold");
    int rc = insert->step();
    if (rc != SQLITE_DONE) return conn.failure("register exact hold", rc);
    // One changed row means the hold is new; zero means the conflict clause skipped the insert
    // because this operation already has a row for the key.
    if (sqlite3_changes(conn.get()) == 1) return {};
  }
  auto* existing = MV_TRY(
      conn.cached("SELECT length FROM morvelin_holds WHERE operation_id=?1 AND key=?2", "read existing hold"));
  ResetOnExit reset(*existing);
  if (existing->bind(1, operation_id) != SQLITE_OK || existing->bind(2, key) != SQLITE_OK)
    return conn.failure("read existing hold");
  int rc = existing->step();
  if (rc != SQLITE_ROW) return conn.failure("read existing hold", rc);
  const std::int64_t held = existing->column_int(0);
  // The sign is tested before the cast, since a stored -1 would turn into 2^64 - 1 and could then
  // equal a length.
  if (held < 0 || static_cast<std::uint64_t>(held) != length)
    return err::refuse(err::Code::LENGTH_MISMATCH, "the operation already holds this key at another length");
  return {};
}

std::shared_ptr<AdmissionGroup> admission_group(const std::filesystem::path& catalog) {
  return entry(groups(), catalog);
}

std::shared_ptr<std::mutex> held_turn(const std::filesystem::path& catalog) { return entry(turns(), catalog); }

// ---- The group commit ------------------------------------------------------------

AdmissionStay::AdmissionStay(const std::filesystem::path& catalog) : group_(admission_group(catalog)) {
  std::lock_guard lock(group_->mutex);
  // While expected is above zero, a leader leaves its connection in the group for the next batch
  // instead of closing it.
  ++group_->expected;
}

AdmissionStay::~AdmissionStay() {
  if (!group_) return;
  // Declared outside the locked scope so that the last stay closes the idle connection after the
  // mutex is released.
  std::optional<Connection> closing;
  {
    std::lock_guard lock(group_->mutex);
    if (--group_->expected == 0) closing = std::exchange(group_->idle, std::nullopt);
  }
}

// Publishes the batch in one critical section: leadership is given up and each ticket of the batch
// has a result before a waiter can look. A ticket with nothing produced, as when an exception cuts
// record_batch short, gets IO_FAILED, so its caller does not wait for ever.
Lead::~Lead() {
  std::lock_guard lock(group_->mutex);
  group_->leading = false;
  for (auto& [ticket, result] : produced_) group_->results.insert_or_assign(ticket, std::move(result));
  for (std::uint64_t ticket : tickets_)
    if (!group_->results.contains(ticket))
      group_->results.emplace(ticket, err::refuse(err::Code::IO_FAILED,
                                                  "the admission batch holding this object did not finish"));
  group_->wake.notify_all();
}

// Writes the batch in one transaction with a savepoint per recording, so a failed write costs only
// its own ticket: of three recordings whose second cannot be written, the first and third can
// still commit. A failure to connect, begin or commit goes to every ticket that depended on it and
// leaves conn empty, so the next batch opens a new connection.
void record_batch(const std::filesystem::path& catalog, std::optional<Connection>& conn,
                  std::span<const std::pair<std::uint64_t, Recording>> batch, Lead& lead) {
  const auto start = std::chrono::steady_clock::now();
  // Counted in a destructor so that the early returns are measured too; n includes recordings that
  // fail.
  struct Count {
    std::chrono::steady_clock::time_point start;
    std::size_t n;
    ~Count() {
      stats::add(stats::ADMISSION_BATCHES, 1);
      stats::add(stats::ADMITTED_OBJECTS, n);
      stats::add(stats::ADMISSION_NANOS, stats::nanos_since(start));
    }
  } count{start, batch.size()};

  if (!conn) {
    auto opened = connect(catalog);
    if (!opened) {
      for (const auto& [ticket, _] : batch) lead.produce(ticket, std::unexpected(opened.error()));
      return;
    }
    conn.emplace(std::move(*opened));
  }
  if (auto begun = conn->exec("BEGIN IMMEDIATE", "begin blob admission"); !begun) {
    conn.reset();
    for (const auto& [ticket, _] : batch) lead.produce(ticket, std::unexpected(begun.error()));
    return;
  }
  // Recordings whose savepoint was released, waiting for the commit.
  std::vector<const std::pair<std::uint64_t, Recording>*> carried;
  carried.reserve(batch.size());
  for (const auto& item : batch) {
    const auto& [ticket, recording] = item;
    if (auto opened = conn->exec(kSavepoint, "begin object admission"); !opened) {
      lead.produce(ticket, std::unexpected(opened.error()));
      continue;
    }
    // A recording without a record writes nothing, yet its ticket still succeeds or fails with the
    // commit.
    if (recording.record) {
      if (auto written = write_verification_on(*conn, *recording.record); !written) {
        undo(*conn);
        lead.produce(ticket, std::unexpected(written.error()));
        continue;
      }
    }
    if (auto released = conn->exec(kRelease, "record object admission"); !released) {
      undo(*conn);
      lead.produce(ticket, std::unexpected(released.error()));
      continue;
    }
    carried.push_back(&item);
  }
  if (auto committed = conn->exec("COMMIT", "commit blob admission"); !committed) {
    // After a failed COMMIT, SQLite may have kept the transaction open, as when the database is
    // busy, or ended it already, so the state is asked first.
    if (conn->in_transaction()) (void)conn->exec("ROLLBACK", "roll back blob admission");
    conn.reset();
    for (const auto* item : carried) lead.produce(item->first, std::unexpected(committed.error()));
    return;
  }
  // Done only after the commit; earlier, a failed commit could leave Trust remembering records the
  // catalog never kept.
  if (auto trust = Trust::live(catalog))
    for (const auto* item : carried)
      if (item->second.record) trust->remember(*item->second.record);
  for (const auto* item : carried) lead.produce(item->first, {});
}

// Queues the recording, then loops until its ticket has a result. A caller that finds no leader
// becomes one and takes everything pending. If B and C arrive while A writes its batch, both wait,
// and the first of them to get the mutex afterwards commits both recordings in one transaction.
err::Result<void> Catalog::record_grouped(const Catalog& catalog, const Recording& recording) {
  std::shared_ptr<AdmissionGroup> group = admission_group(catalog.path());
  std::unique_lock lock(group->mutex);
  const std::uint64_t ticket = group->next_ticket++;
  group->pending.emplace_back(ticket, recording);
  for (;;) {
    if (auto it = group->results.find(ticket); it != group->results.end()) {
      err::Result<void> result = std::move(it->second);
      // A result is claimed once, by the caller holding its ticket, and erased so that the map
      // does not grow.
      group->results.erase(it);
      return result;
    }
    if (group->leading) {
      group->wake.wait(lock);
      continue;
    }
    // With no result and no leader, this ticket must still be in pending, so the batch taken here
    // includes it and the next pass of the loop finds its result.
    group->leading = true;
    std::vector<std::pair<std::uint64_t, Recording>> batch = std::move(group->pending);
    group->pending.clear();
    std::vector<std::uint64_t> tickets;
    tickets.reserve(batch.size());
    for (const auto& item : batch) tickets.push_back(item.first);
    std::optional<Connection> conn = std::exchange(group->idle, std::nullopt);
    lock.unlock();
    {
      Lead lead(group, std::move(tickets));
      record_batch(catalog.path(), conn, batch, lead);
      // Handed on before the batch is published, so the leader it wakes
      // finds it.
      std::lock_guard keep(group->mutex);
      // keep is declared after lead and therefore unlocks first; the other way round, ~Lead would
      // lock a mutex this thread already holds. With no stay and nothing pending, the connection
      // remains in conn and is closed below.
      if (conn && (group->expected > 0 || !group->pending.empty())) group->idle = std::exchange(conn, std::nullopt);
    }
    conn.reset();  // closed outside the group's mutex
    lock.lock();
  }
}

// ---- The held admission ------------------------------------------------------------

err::Result<bool> Catalog::admit_blob(const Catalog& catalog, std::optional<std::string_view> operation_id,
                                      std::string_view sha256, std::uint64_t length, const LinkStep& link_step) {
  // Held admissions to one catalog queue here within the process, before BEGIN IMMEDIATE competes
  // for the database's single write lock.
  std::shared_ptr<std::mutex> turn = held_turn(catalog.path());
  std::lock_guard held(*turn);
  auto conn = MV_TRY(connect(catalog.path()));
  auto txn = MV_TRY(Txn::begin(conn, "BEGIN IMMEDIATE", "begin blob admission"));
  if (operation_id) {
    const std::string key = MV_TRY(storage::blob_key(sha256));
    MV_TRY(hold_on(conn, *operation_id, key, length));
  }
  // Runs with the write transaction open and the hold already registered, so the hold and the
  // record commit together or not at all. When the step yields no record, the commit still keeps
  // the hold and the result is false.
  std::optional<store::VRecord> record = MV_TRY(link_step());
  if (record) MV_TRY(write_verification_on(conn, *record));
  MV_TRY(txn.commit("commit blob admission"));
  if (record)
    if (auto trust = Trust::live(catalog.path())) trust->remember(*record);
  return record.has_value();
}

}  // namespace morvelin_core::catalog
