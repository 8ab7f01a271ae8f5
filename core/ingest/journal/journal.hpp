// The conversion journal of one conversion plan: `convert-<plan>.jsonl` in
// a session's candidate directory, one canonical `AddedPart` line per
// stored tensor part, appended and synced once the objects it names are
// durable, so that an interrupted conversion resumes with every
// acknowledged part and redoes only the rest. Beside it lies the local
// checkpoint cursor `convert-<plan>.head.json`, naming the newest
// durability checkpoint that covers the journal.
//
// A `Journal` owns its append descriptor and a map of the replayed and
// recorded parts; it is used from one thread, and one handle per journal
// file exists at a time (two would interleave lines). No lock is taken.
//
// A writer whose objects are not yet durable stages its records instead
// and commits them once a sync has covered those objects, several in one
// write and one sync: a line on disk never names an object a power cut
// could take. Staged records are only in the handle, never in the map, and
// dropping the handle forgets them.
//
// Crash behaviour: a `record` or `commit` that returned is on disk whole.
// One that was interrupted may leave a prefix of its lines; the next `open`
// keeps the complete lines that parse and cuts the rest. One that failed
// cuts the file back to its last valid length before the handle takes
// another, so a later synced record never lands behind a torn line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/repository/census/journal.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::ingest::journal {

// Fault points of `record`: after the write, before its sync; after the sync.
inline constexpr std::string_view kJournalWritten = "journal-written";
inline constexpr std::string_view kJournalSynced = "journal-synced";

using RoleParts = std::vector<std::pair<std::string, header::Part>>;

class Journal {
 public:
  // Checks the digest (the 64-hex check under "conversion journal plan"),
  // makes the directory ("mkdir conversion journal: {os}"), replays the
  // file up to its first torn or invalid line and cuts it there, and opens
  // it for appending. A journal created here has its directory synced
  // before it is used, so its first record cannot vanish with its name.
  // IO_FAILED "read conversion journal", "open conversion journal", "stat
  // conversion journal", "truncate torn conversion journal" with the
  // system's error text; the directory sync's refusal.
  static err::Result<Journal> open(const std::filesystem::path& dir, std::string_view plan,
                                   store::Fault fault = {});

  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // The journalled parts of one op in `roles` order; none when a role is
  // missing (an empty role list gives an empty list).
  std::optional<RoleParts> op(std::string_view component, std::string_view key,
                              std::span<const std::string> roles) const;
  // Appends one line per part in one write, syncs the data, and only then
  // adds the parts to the map. COUNT_CAP "{component}/{key}#{role}: journal
  // record exceeds its cap" for a line over 65,535 bytes (nothing written);
  // IO_FAILED "append conversion journal" / "sync conversion journal", after
  // which the file is cut back to its last valid length ("truncate torn
  // conversion journal" when even that fails, and then before every later
  // record until it succeeds).
  // Commits anything staged before it in the same write.
  err::Result<void> record(std::string_view component, std::string_view key, const RoleParts& parts);
  // Encodes one op's record for a later `commit`; the line cap's COUNT_CAP
  // as for `record`, with nothing staged.
  err::Result<void> stage(std::string_view component, std::string_view key, const RoleParts& parts);
  // Appends the first `count` staged records (all of them when fewer are
  // staged) in one write, syncs, and only then adds their parts to the map.
  // The refusals of `record`; a refused commit forgets the records it took.
  err::Result<void> commit(std::size_t count = SIZE_MAX);
  // Forgets every staged record: their objects were never proved durable.
  void unstage() noexcept { staged_.clear(); }
  std::size_t staged() const noexcept { return staged_.size(); }
  // Every segment the parts name, sorted by digest, each digest once.
  std::vector<ids::ObjectRef> objects() const;
  // The file's bytes on disk. IO_FAILED "read conversion journal for
  // publication", SIZE_CAP past a progress document's cap.
  err::Result<std::string> snapshot() const;
  // The cursor; none without the file. IO_FAILED "read local checkpoint
  // cursor"; the canonical reader's and ObjectRef's ("local checkpoint
  // cursor") refusals.
  err::Result<std::optional<ids::ObjectRef>> local_head() const;
  // Replaces the cursor (temporary, sync, rename, directory sync) unless it
  // already names `head`. IO_FAILED "create local checkpoint cursor", "sync
  // local checkpoint cursor", "replace local checkpoint cursor"; the
  // directory sync's refusal.
  err::Result<void> save_head(const ids::ObjectRef& head) const;

  const std::filesystem::path& path() const noexcept { return path_; }
  // The hook the journal was opened with, for the steps that publish it.
  const store::Fault& fault() const noexcept { return fault_; }
  // Parts recorded through this handle, and parts the conversion found
  // already journalled.
  std::uint64_t roles_recorded() const noexcept { return recorded_; }
  std::uint64_t roles_resumed() const noexcept { return resumed_; }
  void add_resumed(std::uint64_t n) noexcept { resumed_ += n; }
  // The number of parts the map holds.
  std::size_t part_count() const noexcept { return parts_.size(); }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // component, key, role
  struct Staged {
    std::string lines;  // each line ended by a line feed
    std::string component;
    std::string key;
    RoleParts parts;
  };
  Journal() = default;
  err::Result<void> cut_back();

  std::filesystem::path path_;
  std::string plan_;
  std::map<Key, header::Part, std::less<>> parts_;
  std::vector<Staged> staged_;
  sys::Fd fd_;
  std::uint64_t valid_len_ = 0;  // bytes of whole, synced lines
  bool torn_ = false;            // the file may hold bytes past valid_len_
  std::uint64_t recorded_ = 0;
  std::uint64_t resumed_ = 0;
  store::Fault fault_;
};

// `dir`/convert-<plan>.jsonl and its cursor `dir`/convert-<plan>.head.json.
std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view plan);
std::filesystem::path cursor_path(const std::filesystem::path& dir, std::string_view plan);

// Removes a plan's journal, then its cursor; an absent file is no error.
// IO_FAILED "discard conversion journal: {os}" (a failed journal removal
// leaves the cursor).
err::Result<void> discard(const std::filesystem::path& dir, std::string_view plan);

// Makes `bytes` the plan's journal, whole: checked first (every line an
// `AddedPart`, an empty one included, the parse refusal of the first that
// is not, since `Journal::open` would cut the file there;
// TRAILING_BYTES "a published conversion journal ends mid-record" for bytes
// not ended by a line feed), then written to `convert-<plan>.jsonl.incoming`,
// synced and renamed over the journal, and the directory synced. IO_FAILED
// "mkdir conversion journal", "write published conversion journal",
// "install published conversion journal"; the directory sync's refusal.
// The cursor is not touched.
err::Result<void> install(const std::filesystem::path& dir, std::string_view plan, std::string_view bytes);

}  // namespace morvelin_core::ingest::journal
