/*
 * Keeps a plan's finished parts in an append-only line file and a map that mirrors its synced
 * lines. `open` fills the map by replay; after that a part travels from `stage` through `commit`
 * to the file, and reaches the map only once the sync has succeeded. `valid_len_` and `torn_` tie
 * these steps together: the first marks the end of the lines that count, the second says that
 * bytes may lie beyond it, which `cut_back` removes before anything more is appended. The cursor
 * and an installed journal are instead replaced whole, by writing and syncing a second file and
 * renaming it into place.
 */
#include "core/ingest/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/format/canon.hpp"

namespace morvelin_core::ingest::journal {

namespace fs = std::filesystem;
using err::Code;

namespace {

std::unexpected<err::Refusal> io(std::string_view label, const err::IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", label, e.text());
}

// `open` and `install` run this before the plan becomes part of a file name, so only hex digits
// get into the path.
err::Result<std::string> checked_plan(std::string_view plan) {
  return ids::hex64("conversion journal plan", plan);
}

// The owner of the store whose session folder (`tmp/ingest/<session>`)
// holds the journals in `dir`: everything made there is theirs.
owned::Owner store_owner(const fs::path& dir) { return owned::of(dir.parent_path().parent_path().parent_path()); }

// Makes `dir` and notes whether it had to; the parent of a new directory is
// synced by the caller together with the new journal's own directory.
err::Result<bool> make_dir(const fs::path& dir) {
  struct ::stat st{};
  // A stat that fails for any reason counts as a new directory, which costs `open` at most one
  // extra sync of the parent.
  const bool existed = sys::path_stat(dir.c_str(), &st) == 0;
  if (auto made = owned::make_dirs(dir, store_owner(dir)); !made) return io("mkdir conversion journal", made.error());
  return !existed;
}

}  // namespace

fs::path journal_path(const fs::path& dir, std::string_view plan) {
  return dir / fmt::format("convert-{}.jsonl", plan);
}
fs::path cursor_path(const fs::path& dir, std::string_view plan) {
  return dir / fmt::format("convert-{}.head.json", plan);
}

err::Result<Journal> Journal::open(const fs::path& dir, std::string_view plan_text, store::Fault fault) {
  const std::string plan = MV_TRY(checked_plan(plan_text));
  const bool new_dir = MV_TRY(make_dir(dir));
  Journal j;
  j.path_ = journal_path(dir, plan);
  j.plan_ = plan;
  j.fault_ = std::move(fault);
  bool existed = true;
  {
    const sys::Fd rd = sys::open(j.path_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!rd.valid()) {
      const err::IoError e = err::IoError::last();
      // Only an absent file means an empty journal. Any other error must refuse, since going on
      // with nothing replayed would make the length check below cut every line away.
      if (e.os_code != ENOENT) return io("read conversion journal", e);
      existed = false;
    } else {
      MV_TRY(each_line(rd.get(), [&](std::string_view line) {
        auto added = AddedPart::parse(line);
        if (!added) return false;
        // A later line for the same component, key and role replaces the earlier one, as a
        // repeated commit does in the map.
        j.parts_.insert_or_assign(Key{std::move(added->component), std::move(added->key), std::move(added->role)},
                                  std::move(added->part));
        // Counts the line and its line feed. Two good lines of 100 and 120 bytes give 222; if the
        // file holds 250, the last 28 are cut below. A line that fails to parse returns before
        // this and ends the replay.
        j.valid_len_ += line.size() + 1;
        return true;
      }));
    }
  }
  // With `O_APPEND` each write lands at the current end, so no seek is needed after a truncation.
  // `O_NOFOLLOW` refuses a symbolic link as the last path component, and `O_NONBLOCK` keeps the
  // open from waiting on a FIFO before the file type is checked.
  j.fd_ = sys::open(j.path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!j.fd_.valid()) return io("open conversion journal", err::IoError::last());
  struct ::stat st{};
  if (::fstat(j.fd_.get(), &st) != 0) return io("stat conversion journal", err::IoError::last());
  // Lines appended to anything but a regular file would be acknowledged
  // and never replayed.
  if (!S_ISREG(st.st_mode))
    return io("open conversion journal", err::IoError::other("not a regular file"));
  if (!existed)
    if (auto handed = owned::hand_over(j.fd_.get(), store_owner(dir)); !handed)
      return io("open conversion journal", handed.error());
  if (static_cast<std::uint64_t>(st.st_size) != j.valid_len_) {
    j.torn_ = true;
    MV_TRY(j.cut_back());
  }
  // A journal's name must be durable before any record in it counts as
  // such: a power cut would otherwise take the file and its synced lines.
  if (!existed) {
    MV_TRY(sys::fsync_dir(dir));
    if (new_dir) MV_TRY(sys::fsync_dir(dir.parent_path()));
  }
  return j;
}

// Does nothing unless `torn_` is set. A failed truncation leaves the flag up, so the next commit
// tries again before it writes.
err::Result<void> Journal::cut_back() {
  if (!torn_) return {};
  if (::ftruncate(fd_.get(), static_cast<off_t>(valid_len_)) != 0)
    return io("truncate torn conversion journal", err::IoError::last());
  torn_ = false;
  return {};
}

std::optional<RoleParts> Journal::op(std::string_view component, std::string_view key,
                                     std::span<const std::string> roles) const {
  RoleParts out;
  out.reserve(roles.size());
  for (const std::string& role : roles) {
    auto it = parts_.find(Key{std::string(component), std::string(key), role});
    // One missing role drops the whole answer, so an op is never handed back with only some of its
    // parts. Staged parts count as missing here.
    if (it == parts_.end()) return std::nullopt;
    out.emplace_back(role, it->second);
  }
  return out;
}

// `commit` without a count takes everything staged, so a failed write also forgets the records
// staged earlier. If `stage` refuses, nothing is committed and those earlier records stay staged.
err::Result<void> Journal::record(std::string_view component, std::string_view key, const RoleParts& parts) {
  MV_TRY(stage(component, key, parts));
  return commit();
}

// The lines gather in a local record that is queued only after every part has been encoded, so a
// refusal halfway leaves the queue as it was.
err::Result<void> Journal::stage(std::string_view component, std::string_view key, const RoleParts& parts) {
  Staged staged{{}, std::string(component), std::string(key), parts};
  for (const auto& [role, part] : parts) {
    AddedPart added;
    added.component = staged.component;
    added.key = staged.key;
    added.role = role;
    added.part = part;
    staged.lines += MV_TRY(added.line());
    staged.lines += '\n';
  }
  staged_.push_back(std::move(staged));
  return {};
}

// Takes from the front and keeps the rest in order: with five staged, a count of 3 leaves the last
// two, and a count of 9 takes all five.
err::Result<void> Journal::commit(std::size_t count) {
  const std::size_t n = std::min(count, staged_.size());
  if (n == 0) return {};
  // Taken out first: a refused commit forgets them without more ado.
  const auto end = staged_.begin() + static_cast<std::ptrdiff_t>(n);
  std::vector<Staged> taken(std::make_move_iterator(staged_.begin()), std::make_move_iterator(end));
  staged_.erase(staged_.begin(), end);
  std::string lines;
  for (const Staged& st : taken) lines += st.lines;
  // The caller builds `e` before this runs, so the error reported is that of the write or sync and
  // not one left by the truncation. The result of the cut can be dropped because `torn_` remembers
  // a failure.
  const auto failed = [&](std::string_view label, const err::IoError& e) {
    (void)cut_back();
    return io(label, e);
  };
  // A failed commit may have left part of its lines; they go before this
  // one is written, or the next open would stop at them and drop it.
  MV_TRY(cut_back());
  // Raised before the first byte goes out, so that `cut_back` acts whichever of the following
  // steps fails.
  torn_ = true;
  if (!sys::write_all(fd_.get(), lines)) return failed("append conversion journal", err::IoError::last());
  fault_.hit(kJournalWritten);
  if (sys::datasync_file(fd_.get(), path_) != 0) return failed("sync conversion journal", err::IoError::last());
  torn_ = false;
  // Moves only after the sync; advancing it earlier would make a later cut keep lines that were
  // never confirmed.
  valid_len_ += lines.size();
  fault_.hit(kJournalSynced);
  for (Staged& st : taken) {
    for (auto& [role, part] : st.parts) {
      parts_.insert_or_assign(Key{st.component, st.key, role}, std::move(part));
      ++recorded_;
    }
  }
  return {};
}

std::vector<ids::ObjectRef> Journal::objects() const {
  std::vector<ids::ObjectRef> out;
  // Parts whose body is not made of segments add nothing. Several parts may name the same segment,
  // hence the deduplication.
  for (const auto& [k, part] : parts_)
    if (const auto* segs = part.body.if_segments()) out.insert(out.end(), segs->refs.begin(), segs->refs.end());
  sort_unique(out);
  return out;
}

// Reads the file and not the map, so staged records are absent from the published bytes.
err::Result<std::string> Journal::snapshot() const {
  // No more than a progress document holds: a longer journal could not be
  // published anyway.
  auto bytes = sys::read_capped(path_, durability::kDocCap, O_NOFOLLOW | O_NONBLOCK);
  if (!bytes) return std::unexpected(bytes.error().refusal("read conversion journal for publication"));
  return std::move(*bytes);
}

err::Result<std::optional<ids::ObjectRef>> Journal::local_head() const {
  const fs::path cursor = cursor_path(path_.parent_path(), plan_);
  const sys::Fd fd = sys::open(cursor, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) {
    const err::IoError e = err::IoError::last();
    if (e.os_code == ENOENT) return std::optional<ids::ObjectRef>{};
    return io("read local checkpoint cursor", e);
  }
  std::string bytes;
  // One byte more than the cap is read so that an oversized file reaches the parser longer than
  // its limit, instead of being shortened to fit it.
  if (!sys::read_to_end(fd.get(), bytes, kLineCap + 1))
    return io("read local checkpoint cursor", err::IoError::last());
  const canon::Value value = MV_TRY(canon::parse_canonical(bytes, kLineCap));
  return std::optional<ids::ObjectRef>(MV_TRY(ids::ObjectRef::from_value("local checkpoint cursor", value)));
}

err::Result<void> Journal::save_head(const ids::ObjectRef& head) const {
  // A cursor that exists but cannot be read or parsed ends the save here and is not overwritten.
  const auto current = MV_TRY(local_head());
  if (current && *current == head) return {};
  const fs::path cursor = cursor_path(path_.parent_path(), plan_);
  // The stem drops only `.json`, giving `convert-<plan>.head.tmp-<n>`. It lies in the cursor's own
  // directory because a rename is atomic only within one file system.
  const fs::path tmp = cursor.parent_path() /
                       fmt::format("{}.tmp-{}", cursor.stem().string(), sys::now_nanos_unique());
  const sys::Fd fd = sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return io("create local checkpoint cursor", err::IoError::last());
  if (auto handed = owned::hand_over(fd.get(), store_owner(cursor.parent_path())); !handed)
    return io("create local checkpoint cursor", handed.error());
  if (!sys::write_all(fd.get(), canon::write(head.to_value())) || sys::sync_file(fd.get(), tmp) != 0)
    return io("sync local checkpoint cursor", err::IoError::last());
  if (sys::path_rename(tmp.c_str(), cursor.c_str()) != 0) return io("replace local checkpoint cursor", err::IoError::last());
  // The rename itself lasts through a power cut only once the directory is synced. A refusal from
  // here on comes after the cursor has already been replaced.
  const sys::Fd dir = sys::open(cursor.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir.valid() || sys::sync_dir_fd(dir.get(), cursor.parent_path()) != 0)
    return io("sync local checkpoint cursor directory", err::IoError::last());
  return {};
}

err::Result<void> discard(const fs::path& dir, std::string_view plan) {
  for (const fs::path& p : {journal_path(dir, plan), cursor_path(dir, plan)}) {
    // Passing over `ENOENT` lets a discard that stopped halfway be repeated.
    if (sys::path_unlink(p.c_str()) != 0 && errno != ENOENT)
      return io("discard conversion journal", err::IoError::last());
  }
  return {};
}

// Empty `bytes` skip the checks and install an empty journal. A `Journal` already open would keep
// its descriptor on the replaced file, so this has to come before `open`.
err::Result<void> install(const fs::path& dir, std::string_view plan_text, std::string_view bytes) {
  const std::string plan = MV_TRY(checked_plan(plan_text));
  if (!bytes.empty()) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\n', start);
      // A last piece without a line feed is parsed too: a broken one gets the parse refusal, a
      // whole one TRAILING_BYTES after the loop.
      if (end == std::string_view::npos) end = bytes.size();
      // An empty line is refused like any other bad line: the reader would
      // stop at it and drop every record after it.
      if (end < bytes.size() || end > start) MV_TRY(AddedPart::parse(bytes.substr(start, end - start)));
      start = end + 1;
    }
    if (bytes.back() != '\n')
      return err::refuse(Code::TRAILING_BYTES, "a published conversion journal ends mid-record");
  }
  MV_TRY(make_dir(dir));
  const fs::path target = journal_path(dir, plan);
  const fs::path incoming = fs::path(target.native() + ".incoming");
  {
    // The temporary's name is fixed, so `O_TRUNC` clears whatever an interrupted install left in
    // it.
    auto opened = sys::open_regular(incoming, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return io("write published conversion journal", opened.error());
    const sys::Fd fd = std::move(*opened);
    if (fd.valid())
      if (auto handed = owned::hand_over(fd.get(), store_owner(dir)); !handed)
        return io("write published conversion journal", handed.error());
    // Synced before the rename: a power cut must leave either the old
    // journal or the whole new one, never a name for unwritten bytes.
    if (!fd.valid() || !sys::write_all(fd.get(), bytes) || sys::datasync_file(fd.get(), incoming) != 0)
      return io("write published conversion journal", err::IoError::last());
  }
  if (sys::path_rename(incoming.c_str(), target.c_str()) != 0)
    return io("install published conversion journal", err::IoError::last());
  MV_TRY(sys::fsync_dir(dir));
  return {};
}

}  // namespace morvelin_core::ingest::journal
