/*
 * Downloads a batch of source objects with a pool of threads and admits each to the store once its
 * SHA-256 matches. fetch_sources checks disk space and starts a Download, whose workers loop in
 * work: pick claims a task under board_ and carry_out runs it. An object is opened, fetched as one
 * or more runs into one part file, merged into the run at 0 and verified. Claimed runs travel
 * inside the task and return through check_in, so one thread owns a run at a time. The first
 * failure stops the pool.
 */
#include "core/transport/engine/source_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/store/root/census.hpp"
#include "core/transport/engine/memory.hpp"
#include "core/transport/objects/pull.hpp"
#include "core/transport/objects/ranged.hpp"

namespace morvelin_core::transport::prefix {

namespace {

using err::Code;
using err::IoError;
using err::Refusal;

// The most one read asks for; each fetch task allocates a buffer of this size, so it adds to the
// memory used per worker.
constexpr std::uint64_t kBuffer = 1'048'576;
const store::Fault kQuiet{};

// Sums stick at the largest value instead of wrapping, so an absurd total cannot pass for a small
// one in the space check or in progress.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

// The allocated bytes of a part file: what a resumed download need not move
// again. 0 when the file cannot be looked at.
std::uint64_t allocated(const std::filesystem::path& file) {
  struct ::stat st;
  // The link itself is examined, so a symbolic link in place of the part file counts as 0, as does
  // anything else that is not a regular file.
  if (sys::path_lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  std::uint64_t blocks;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.st_blocks), std::uint64_t{512}, &blocks))
    blocks = ~std::uint64_t{0};
  // Neither figure is enough alone. A 100-byte file may occupy 4096 bytes of blocks and counts as
  // 100; a sparse file of 1 GiB with 1 MiB written counts as 1 MiB.
  return std::min(blocks, static_cast<std::uint64_t>(st.st_size));
}

// One run of an object, keyed in Entry::slots by its start offset. A run claimed for merging or
// verifying leaves both fields empty, so the split search, which looks at reached, passes it over.
struct Slot {
  std::optional<std::uint64_t> reached;  // set while a fetch holds the run
  std::optional<Run> run;                // absent while claimed
};

// The state of one object. The ordered slot keys are also the run boundaries, since a run ends
// where the next key begins. part is null until the open finishes and again once the object is
// done.
struct Entry {
  std::shared_ptr<Part> part;
  std::map<std::uint64_t, Slot> slots;
  // Checkpointed bytes, not merely received ones; progress totals are built from this.
  std::uint64_t saved = 0;
  bool opened = false;
  // Set by the first matching partial answer; splits are not tried before the source has shown
  // that it honours ranges.
  bool ranged = false;
  // Stays set across a restart, so the object is not split again.
  bool single = false;
  // While set, pick hands out nothing of this object, and the last run to come back carries out
  // the reset.
  bool restart = false;
  bool done = false;
};

// A claimed unit of work. The runs are moved out of their slots into it, so no other worker can
// touch them until they are checked in.
struct Task {
  enum class Kind { Open, Fetch, Merge, Verify } kind;
  std::size_t job = 0;
  std::shared_ptr<Part> part;
  Run run;
  Run next;  // Merge: the run that starts where run 0 ends
};

class Download {
 public:
  Download(const store::Store& store, std::string_view owner, std::span<const SourceJob> jobs,
           const policy::SourcePolicy& policy, const hub::CredentialProvider& credential,
           const ledger::Deadline& deadline, const ledger::Ledger& ledger, const SourceDownload& options,
           std::uint64_t present, const DownloadProgress& progress)
      : store_(store),
        owner_(owner),
        jobs_(jobs),
        policy_(policy),
        credential_(credential),
        deadline_(deadline),
        ledger_(ledger),
        options_(options),
        progress_(progress),
        interval_(checkpoint_interval(options.part_bytes)),
        entries_(jobs.size()),
        redirects_(jobs.size()),
        received_(std::make_unique<std::atomic<std::uint64_t>[]>(jobs.size())),
        present_(present),
        total_(present) {
    // The total covers objects already present as well as these jobs, matching landed_total, which
    // also starts from present_.
    for (const SourceJob& j : jobs) total_ = saturating_add(total_, j.grant.object.length);
  }

  err::Result<std::vector<std::uint64_t>> run(std::uint64_t workers) {
    report(0, present_);
    {
      // Leaving this scope joins the threads, which is why error_ and entries_ can be read below
      // without board_.
      std::vector<std::jthread> pool;
      for (std::uint64_t i = 0; i < workers; ++i) pool.emplace_back([this] { work(); });
    }
    if (error_) return std::unexpected(*error_);
    // A worker that finds the ledger ended leaves without recording an error, so the reason is
    // asked for here. error_ is tested first so that the original failure is returned, not the
    // stop it caused.
    MV_TRY(ledger_.check_running());
    for (const Entry& e : entries_)
      if (!e.done) return err::refuse(Code::TRANSFER_FAILED, "the source download stopped with objects incomplete");
    std::vector<std::uint64_t> out;
    // These are bytes received by this call, in job order. Bytes kept from an earlier call are not
    // in them, and bytes fetched again after a restart count twice.
    for (std::size_t j = 0; j < jobs_.size(); ++j) out.push_back(received_[j].load());
    return out;
  }

 private:
  const ids::ObjectRef& object(std::size_t job) const { return jobs_[job].grant.object; }

  // The first offset a run may not write: the next run's start or the end.
  std::uint64_t limit(const Entry& e, std::size_t job, std::uint64_t start) const {
    // With runs at 0 and 64 in an object of 100 bytes, the run at 0 ends at 64 and the run at 64
    // ends at 100. Inserting a slot therefore shortens the run before it.
    const auto next = e.slots.upper_bound(start);
    return next == e.slots.end() ? object(job).length : next->first;
  }

  void work() {
    std::unique_lock lock(board_);
    for (;;) {
      if (error_ || !ledger_.check_running()) return;
      std::optional<Task> task = pick();
      if (!task) {
        // Nothing to take and nothing claimed means no further work can appear, so the worker
        // ends. Otherwise a finishing task may free some, and the timed wait also lets the
        // ledger's end be noticed.
        if (!busy()) return;
        wake_.wait_for(lock, ledger_.resolution());
        continue;
      }
      lock.unlock();
      err::Result<void> done = carry_out(std::move(*task));
      lock.lock();
      if (!done) {
        // A failure that check_in has already recorded is kept, since stop ignores later ones.
        stop(done.error());
        wake_.notify_all();
        return;
      }
    }
  }

  // Under the board lock: the next task, claimed.
  std::optional<Task> pick() {
    // Work on opened objects comes first, verify before merge before fetch within each; then a new
    // object is opened, and only when none is left is a running range split.
    std::optional<std::size_t> unopened;
    for (std::size_t j = 0; j < entries_.size(); ++j) {
      Entry& e = entries_[j];
      if (e.done || e.restart) continue;
      if (!e.opened) {
        if (!unopened) unopened = j;
        continue;
      }
      // Another worker is still opening this object.
      if (!e.part) continue;
      Slot& first = e.slots.begin()->second;
      // The whole object now lies in the first run, with its bytes hashed in order. An empty
      // object with a run at 0 matches at once and needs no network ask.
      if (first.run && first.run->verified == object(j).length) {
        Task t{Task::Kind::Verify, j, e.part, std::move(*first.run), {}};
        first.run.reset();
        return t;
      }
      // The test for more than 0 matters: an empty run at 0 would look up its own slot and be
      // merged with itself.
      if (first.run && first.run->verified > 0) {
        const auto next = e.slots.find(first.run->verified);
        // The neighbour must be unclaimed and filled up to its own limit. With run 0 holding 64
        // bytes, the run at 64 qualifies once it reaches the next start, say 128.
        if (next != e.slots.end() && next->second.run &&
            next->first + next->second.run->verified == limit(e, j, next->first)) {
          Task t{Task::Kind::Merge, j, e.part, std::move(*first.run), std::move(*next->second.run)};
          first.run.reset();
          next->second.run.reset();
          return t;
        }
      }
      for (auto& [start, slot] : e.slots) {
        if (!slot.run || start + slot.run->verified >= limit(e, j, start)) continue;
        // Published at the moment of claiming, so the split search can measure this run before its
        // first byte arrives.
        slot.reached = start + slot.run->verified;
        Task t{Task::Kind::Fetch, j, e.part, std::move(*slot.run), {}};
        slot.run.reset();
        return t;
      }
    }
    if (unopened) {
      // Marked under the lock, before the open itself, so that no second worker opens the same
      // part.
      entries_[*unopened].opened = true;
      return Task{Task::Kind::Open, *unopened, nullptr, {}, {}};
    }
    // A split: the largest remaining range of a ranged object. The run that
    // holds it keeps one checkpoint interval ahead of where it has reached
    // and the new run takes the rest, so ranges are claimed lowest first and
    // finish roughly in order of offset: each finished run is merged into
    // run 0 (its bytes hashed in order) while later ones still download,
    // instead of every merge waiting for the end.
    std::optional<std::pair<std::size_t, std::uint64_t>> widest;
    std::uint64_t most = 0;
    for (std::size_t j = 0; j < entries_.size(); ++j) {
      const Entry& e = entries_[j];
      if (!e.ranged || e.single || e.restart || e.done) continue;
      for (const auto& [start, slot] : e.slots) {
        if (!slot.reached) continue;
        const std::uint64_t end = limit(e, j, start);
        const std::uint64_t left = end > *slot.reached ? end - *slot.reached : 0;
        if (left > most) {
          most = left;
          widest = {j, start};
        }
      }
    }
    // Both sides must get at least one interval. With an interval of 8, 16 bytes left are split
    // into 8 and 8, while 15 are left whole.
    if (widest && most / 2 >= interval_) {
      Entry& e = entries_[widest->first];
      const std::uint64_t at = *e.slots[widest->second].reached + interval_;
      // The new key lowers the limit of the run before it, which read_body looks up again after
      // each read. The slot starts out claimed because its run goes straight into the task.
      e.slots[at] = Slot{at, std::nullopt};
      return Task{Task::Kind::Fetch, widest->first, e.part, Run{at, 0, 0, {}}, {}};
    }
    return std::nullopt;
  }

  // Under the board lock: whether some unfinished object is being opened
  // or has a run claimed, so a waiting worker may yet get work.
  bool busy() const {
    for (const Entry& e : entries_) {
      if (e.done) continue;
      if (e.opened && !e.part) return true;
      for (const auto& [start, slot] : e.slots)
        if (!slot.run) return true;
    }
    return false;
  }

  // The task is held by value, so its shared pointer keeps the part alive while fetch or merge
  // works on a plain reference to it.
  err::Result<void> carry_out(Task task) {
    switch (task.kind) {
      case Task::Kind::Open: return open(task.job);
      case Task::Kind::Fetch: return fetch(task.job, *task.part, std::move(task.run));
      case Task::Kind::Merge: return merge(task.job, *task.part, std::move(task.run), std::move(task.next));
      case Task::Kind::Verify: return verify(task.job, task.part, std::move(task.run));
    }
    return {};
  }

  err::Result<void> open(std::size_t job) {
    Part::Opened opened = MV_TRY(Part::open(store_.root(), owner_, object(job), true));
    std::uint64_t landed = 0;
    {
      std::lock_guard lock(board_);
      Entry& e = entries_[job];
      e.part = std::make_shared<Part>(std::move(opened.part));
      // Runs kept from an earlier call go back into their slots, and their verified bytes count as
      // landed.
      for (Run& r : opened.runs) {
        landed += r.verified;
        const std::uint64_t start = r.start;
        e.slots[start] = Slot{std::nullopt, std::move(r)};
      }
    }
    // set_landed takes board_ itself and the mutex is not recursive, so this must stay outside the
    // block above.
    set_landed(job, landed);
    wake_.notify_all();
    return {};
  }

  // One answer to a range ask, through the job's cached redirect target.
  err::Result<pull::Opened> ask(std::size_t job, const std::string& range) {
    std::string url;
    {
      // The lock covers only the copy of the address, so asks for other ranges are not held up by
      // this one's network time.
      std::lock_guard lock(redirect_lock_);
      url = redirects_[job].value_or(jobs_[job].url);
    }
    std::optional<std::string> answered;
    const pull::HopRecorder hops = [&](const policy::CheckedUrl& at, std::uint16_t status) {
      if (status == 200 || status == 206) answered = at.url();
    };
    auto opened = pull::open_object(pull::shared_client(), url, policy_, credential_, {{"range", range}}, deadline_,
                                    ledger_, hops);
    // The redirect target is reused only while it keeps giving a body. After anything else it is
    // forgotten, and the next ask starts again from the job's own URL.
    std::lock_guard lock(redirect_lock_);
    if (opened && std::holds_alternative<http::Response>(*opened) && answered)
      redirects_[job] = answered;
    else
      redirects_[job].reset();
    return opened;
  }

  err::Result<void> save(std::size_t job, const Part& part, Run& run) {
    // Only the growth of this run is added below, because other runs of the same object add to the
    // same sum. The caller must not hold board_.
    const std::uint64_t before = run.saved;
    MV_TRY(part.checkpoint(run, options_.fault));
    std::uint64_t done;
    std::uint64_t seq;
    {
      std::lock_guard lock(board_);
      entries_[job].saved += run.saved - before;
      done = landed_total();
      // The number is drawn in the same locked step as the total, so a higher number means a later
      // total even if the reports arrive out of order.
      seq = ++sequence_;
    }
    report(seq, done);
    return {};
  }

  // Replaces the object's count outright, where save adds to it; used when the whole figure is
  // known, after an open, a reset or an admission.
  void set_landed(std::size_t job, std::uint64_t bytes) {
    std::uint64_t done;
    std::uint64_t seq;
    {
      std::lock_guard lock(board_);
      entries_[job].saved = bytes;
      done = landed_total();
      seq = ++sequence_;
    }
    report(seq, done);
  }

  // Under the board lock.
  std::uint64_t landed_total() const {
    std::uint64_t done = present_;
    for (const Entry& e : entries_) done = saturating_add(done, e.saved);
    return done;
  }

  void report(std::uint64_t seq, std::uint64_t done) {
    std::lock_guard lock(report_lock_);
    // A late report is dropped: if number 6 was delivered before number 5, the older total is not
    // shown. The observer runs under report_lock_, so calls do not overlap, and without board_, so
    // a slow one does not block the claiming of tasks.
    if (seq < reported_ || !progress_) return;
    reported_ = seq;
    progress_(done, total_);
  }

  // Under the board lock: the first failure ends the download.
  void stop(const Refusal& failure) {
    if (error_) return;
    error_ = failure;
    ledger_.stop();
  }

  // Gives a run back to its slot; a pending restart is carried out once no
  // run of the object is held. The run of a failed task ends the download
  // in the same step: were the failure recorded only later, another worker
  // could take the run up in between and go on fetching, even land the
  // object, for a call that reports the failure.
  err::Result<void> check_in(std::size_t job, Run run, const std::optional<Refusal>& failure = std::nullopt) {
    std::lock_guard lock(board_);
    Entry& e = entries_[job];
    Slot& slot = e.slots[run.start];
    // Cleared together with the run's return, since reached marks a run that a fetch holds.
    slot.reached.reset();
    slot.run = std::move(run);
    if (failure) stop(*failure);
    // Woken workers still need board_ to go on, so they see a restart below completed, not half
    // done.
    wake_.notify_all();
    if (!e.restart) return {};
    // Another worker still holds a run and may be writing to the file; whoever returns the last
    // one does the reset.
    for (const auto& [start, s] : e.slots)
      if (!s.run) return {};
    // The saved states of the later runs go before the part is emptied, since their bytes will no
    // longer be there to resume from.
    for (const auto& [start, s] : e.slots)
      if (start != 0) MV_TRY(e.part->drop_state(start));
    Run fresh = MV_TRY(e.part->empty(kQuiet));
    e.slots.clear();
    e.slots[0] = Slot{std::nullopt, std::move(fresh)};
    e.restart = false;
    e.saved = 0;
    return {};
  }

  // Fills one claimed run up to its limit, asking again after each partial or failed answer from
  // the first byte not yet verified. Every exit from the loop goes through the closing save and
  // check_in, so the run is not lost when the fetch fails.
  err::Result<void> fetch(std::size_t job, const Part& part, Run run) {
    const std::uint64_t length = object(job).length;
    std::uint32_t failed = 0;
    std::vector<std::byte> buf(kBuffer);
    std::optional<Refusal> ended;
    for (;;) {
      std::uint64_t at = run.start + run.verified;
      std::uint64_t end;
      {
        std::lock_guard lock(board_);
        // The limit is looked up anew for each ask, since a split may have lowered it since the
        // last one.
        const Entry& e = entries_[job];
        if (e.restart) break;
        end = limit(e, job, run.start);
      }
      if (at >= end) break;
      // HTTP ranges include their last byte: 0 up to the limit 1024 is asked for as bytes=0-1023.
      const std::string range = fmt::format("bytes={}-{}", at, end - 1);
      std::optional<Refusal> again;
      auto opened = ask(job, range);
      if (!opened) {
        // Only a failed transfer is worth another ask; other refusals end the run at once.
        if (opened.error().code != Code::TRANSFER_FAILED) {
          ended = opened.error();
          break;
        }
        again = opened.error();
      } else if (const auto* r = std::get_if<pull::Retry>(&*opened)) {
        const ledger::BusyWait busy = ledger::busy_wait(ledger_, r->stated);
        // Waits that the ledger says do not count leave the budget alone, so a source that keeps
        // stating such waits is not given up on here.
        if (busy.counts && ++failed >= pull::kAttempts) {
          ended = Refusal{Code::TRANSFER_FAILED, fmt::format("the source answered {} to {} on every ask", r->status, range)};
          break;
        }
        if (auto paused = ledger_.pause(busy.wait, deadline_); !paused) {
          ended = paused.error();
          break;
        }
        continue;
      } else if (const auto* a = std::get_if<pull::Reauthorize>(&*opened)) {
        // The cached redirect target was dropped by ask, so the next attempt goes through the
        // original URL.
        again = Refusal{Code::TRANSFER_FAILED, fmt::format("the source answered {} to {}", a->status, range)};
      } else if (const auto* refused = std::get_if<Refusal>(&*opened)) {
        ended = *refused;
        break;
      } else {
        http::Response& response = std::get<http::Response>(*opened);
        if (response.status == 200) {
          // A full answer is usable when the whole object was asked for from 0; its bytes then
          // land where they belong.
          if (at != 0 || end != length) {
            // The source ignores ranges: the object is fetched again from 0
            // as one stream, never split again.
            std::lock_guard lock(board_);
            entries_[job].single = true;
            entries_[job].restart = true;
            break;
          }
        } else {
          const auto got = ranged::content_range(response.header("content-range"));
          // Start, end and total length must all match, otherwise the body would be written at the
          // wrong offsets or come from a different object.
          if (!got || *got != ranged::ContentRange{at, end - 1, length}) {
            ended = Refusal{Code::LENGTH_MISMATCH, "source range differs from requested immutable extent"};
            break;
          }
          std::lock_guard lock(board_);
          if (!entries_[job].ranged) {
            entries_[job].ranged = true;
            // Waiting workers can now split this object.
            wake_.notify_all();
          }
        }
        const std::uint64_t before = run.verified;
        auto read = read_body(job, part, run, response.body, buf, end);
        // The budget counts failures in a row without new bytes, so a connection that keeps
        // breaking but still advances may go on.
        if (run.verified > before) failed = 0;
        if (read) continue;  // at the limit, a split point or a restart: step 1 decides
        again = read.error();
      }
      // A failed attempt: the verified bytes are saved before the next.
      if (auto running = ledger_.check_running(); !running) {
        ended = running.error();
        break;
      }
      if (++failed >= pull::kAttempts) {
        ended = std::move(again);
        break;
      }
      if (run.verified > run.saved)
        if (auto saved = save(job, part, run); !saved) {
          ended = saved.error();
          break;
        }
    }
    std::optional<Refusal> failure = std::move(ended);
    // Bytes verified since the last checkpoint are saved even after a failure, so a later call can
    // resume from them. An error in this save is reported only if nothing failed earlier.
    if (run.verified > run.saved)
      if (auto saved = save(job, part, run); !saved && !failure) failure = saved.error();
    MV_TRY(check_in(job, std::move(run), failure));
    if (failure) return std::unexpected(*failure);
    return {};
  }

  // Reads one answer's body into the run up to `end`, or until a restart
  // or a split point stops it early; the failure otherwise.
  err::Result<void> read_body(std::size_t job, const Part& part, Run& run, http::BodyReader& body,
                              std::vector<std::byte>& buf, std::uint64_t end) {
    while (run.start + run.verified < end) {
      const std::uint64_t at = run.start + run.verified;
      // A read also stops at the next checkpoint. With an interval of 8 MiB and 7.5 MiB verified
      // since the last save, at most 0.5 MiB is asked for, so no more than one interval is ever
      // unsaved.
      const std::uint64_t want = std::min({end - at, run.saved + interval_ - run.verified, kBuffer});
      auto got = body.read(std::span(buf).first(static_cast<std::size_t>(want)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return err::refuse(Code::TRANSFER_FAILED, "source ended before the requested extent");
      std::uint64_t keep;
      {
        std::lock_guard lock(board_);
        Entry& e = entries_[job];
        if (e.restart) return {};
        // The limit is taken again because the lock was free during the read. Bytes past a new
        // split point belong to the other run and are not kept.
        const std::uint64_t now = limit(e, job, run.start);
        keep = std::min<std::uint64_t>(*got, now > at ? now - at : 0);
        // Claimed under the lock before the write, so a split made from now on starts beyond these
        // bytes.
        e.slots[run.start].reached = at + keep;
      }
      if (keep == 0) return {};
      const std::span<const std::byte> piece(buf.data(), static_cast<std::size_t>(keep));
      // Writing at an explicit offset lets several runs share one descriptor without disturbing
      // each other's position.
      if (!sys::pwrite_all(part.file(), piece, at)) return io(IoError::last());
      // Hashed only after the write succeeded, and in step with verified, so the hasher covers
      // exactly the run's first verified bytes.
      run.hasher.update(piece);
      run.verified += keep;
      received_[job] += keep;
      if (const auto& observer = store_.progress()) observer->moved(keep);
      if (run.verified > interval_) options_.fault.hit(store::point::kPrefixNextWritten);
      if (run.verified - run.saved >= interval_)
        MV_TRY(save(job, part, run));
    }
    return {};
  }

  err::Result<void> merge(std::size_t job, const Part& part, Run first, Run next) {
    // Two SHA-256 states cannot be joined, so the neighbour's bytes are read back from the file
    // and fed to the first run's hasher in order.
    if (!MV_TRY(hash_range(part.file(), next.start, next.verified, first.hasher)))
      return err::refuse(Code::LENGTH_MISMATCH, "a retained source run was truncated");
    first.verified += next.verified;
    // The longer run is saved before the neighbour's state is dropped. In the other order, an
    // interruption between the two would leave those bytes with no record of having been fetched.
    MV_TRY(part.checkpoint(first, kQuiet));
    MV_TRY(part.drop_state(next.start));
    {
      std::lock_guard lock(board_);
      // Erased before check_in, so the first run comes back with its limit already moved on. Runs
      // of 64 and 36 bytes become one of 100, ready to verify if that is the length.
      entries_[job].slots.erase(next.start);
    }
    return check_in(job, std::move(first));
  }

  // Only the file that was hashed is admitted: the name must still be that
  // inode, a regular file with one link and the object's length.
  bool still_hashed(const Part& part) const {
    // The open descriptor is compared with what the name refers to now, without following a link,
    // because admission is given the path as well as the handle.
    struct ::stat open_st;
    struct ::stat named;
    if (::fstat(part.file(), &open_st) != 0 ||
        ::fstatat(part.dir_fd(), "bytes.part", &named, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    return sys::same_file(open_st, named) && S_ISREG(named.st_mode) && named.st_nlink == 1 &&
           static_cast<std::uint64_t>(named.st_size) == part.object().length;
  }

  // Starts the object again from nothing and fails the download with
  // `failure`.
  err::Result<void> reset(std::size_t job, const Part& part, const Refusal& failure) {
    // The part is emptied so that a later call does not resume from the rejected bytes. Passing
    // the failure to check_in records it in the same step that returns the fresh run, so no worker
    // starts on it.
    Run fresh = MV_TRY(part.empty(kQuiet));
    MV_TRY(check_in(job, std::move(fresh), failure));
    set_landed(job, 0);
    return std::unexpected(failure);
  }

  err::Result<void> verify(std::size_t job, std::shared_ptr<Part> part, Run run) {
    sha256::Sha256 copy = run.hasher;
    if (sha256::hex(copy.finish()) != object(job).sha256)
      return reset(job, *part, Refusal{Code::OBJECT_ID_MISMATCH, "complete source bytes do not match the pinned SHA-256"});
    options_.fault.hit(store::point::kPrefixVerified);
    if (!still_hashed(*part))
      return reset(job, *part, Refusal{Code::OBJECT_CORRUPT, "source part file changed before admission"});
    // The store gets a descriptor of its own, and the part can close the original independently.
    sys::Fd handle(::fcntl(part->file(), F_DUPFD_CLOEXEC, 0));
    if (!handle.valid()) return io(IoError::last());
    MV_TRY(store_.admit_verified(
        store::Verified{part->dir() / "bytes.part", std::move(handle), object(job).sha256, object(job).length},
        options_.fault, std::nullopt));
    options_.fault.hit(store::point::kPrefixAdmitted);
    (void)::unlinkat(part->dir_fd(), "state.json", 0);
    {
      // Marked done only after admission succeeded, since run takes this flag as proof that the
      // object landed.
      std::lock_guard lock(board_);
      entries_[job].done = true;
      entries_[job].part.reset();
    }
    part.reset();
    set_landed(job, object(job).length);
    // Workers waiting for this object look again and leave if nothing else is claimed.
    wake_.notify_all();
    return {};
  }

  const store::Store& store_;
  std::string owner_;
  std::span<const SourceJob> jobs_;
  const policy::SourcePolicy& policy_;
  const hub::CredentialProvider& credential_;
  const ledger::Deadline& deadline_;
  const ledger::Ledger& ledger_;
  const SourceDownload& options_;
  const DownloadProgress& progress_;
  const std::uint64_t interval_;

  // No two of this mutex, redirect_lock_ and report_lock_ are held at once, which rules out a
  // deadlock among them. Keep it so when adding calls: save, set_landed and check_in each take
  // this one.
  std::mutex board_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;         // guarded by board_
  std::optional<Refusal> error_;       // guarded by board_
  std::uint64_t sequence_ = 0;         // guarded by board_
  std::mutex redirect_lock_;
  std::vector<std::optional<std::string>> redirects_;  // guarded by redirect_lock_
  // An array, because a vector would need to move its atomics; it starts at zero and is updated
  // without board_.
  std::unique_ptr<std::atomic<std::uint64_t>[]> received_;
  std::mutex report_lock_;
  std::uint64_t reported_ = 0;  // guarded by report_lock_
  std::uint64_t present_;
  std::uint64_t total_;
};

}  // namespace

// Bounds the work lost on an interruption from above and the number of checkpoints from below. The
// same figure sets the smallest range a split may leave.
std::uint64_t checkpoint_interval(std::uint64_t part_bytes) {
  return std::clamp(part_bytes, kLeastInterval, kMostInterval);
}

// A request for 0 streams becomes 1, and the memory check can only lower the clamped number, not
// below 1.
std::uint64_t worker_count(std::uint64_t streams) {
  return memory::transfer_streams(std::clamp<std::uint64_t>(streams, 1, kMostWorkers));
}

err::Result<std::vector<std::uint64_t>> fetch_sources(const store::Store& store, std::string_view owner,
                                                      std::span<const SourceJob> jobs,
                                                      const policy::SourcePolicy& policy,
                                                      const hub::CredentialProvider& credential,
                                                      const ledger::Deadline& deadline, const ledger::Ledger& ledger,
                                                      const SourceDownload& options, std::uint64_t present,
                                                      const DownloadProgress& progress) {
  const std::filesystem::path dir = MV_TRY(owner_dir(store.root(), owner));
  std::uint64_t to_land = 0;
  for (const SourceJob& j : jobs) {
    const std::uint64_t have = allocated(dir / j.grant.object.sha256 / "bytes.part");
    // Only bytes still missing from the disk are charged: 100 MiB with 30 MiB allocated needs 70.
    // A part that holds more than the length adds 0 instead of wrapping.
    to_land = saturating_add(to_land, j.grant.object.length > have ? j.grant.object.length - have : 0);
  }
  // Asked for the whole batch before a worker starts, so a refusal for lack of space comes before
  // any byte is fetched.
  MV_TRY(store::admits(store, to_land));
  Download download(store, owner, jobs, policy, credential, deadline, ledger, options, present, progress);
  return download.run(worker_count(options.streams));
}

}  // namespace morvelin_core::transport::prefix
