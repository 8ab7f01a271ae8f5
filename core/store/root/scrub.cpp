// Scrubbing: re-verifying the store's blobs, a chosen sample by rehash.
// The sample is chosen from the names of the directory listing alone. A
// blob outside it costs one fstatat beside the listing, compared with its
// verification record, which is read with the rest of its batch in one
// statement; only a blob whose file no longer matches its record (or that
// has none, or is no regular file) is opened and verified, so a sampled
// scrub costs its sample, the listing and one stat per blob, and its memory
// holds, for each of its few threads, one leaf directory's names and one
// batch of blobs whatever the store's size.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/values/sha256.hpp"
#include "core/base/os/sys.hpp"
#include "core/format/ids.hpp"
#include "core/base/work/share_work.hpp"
#include "core/store/handle/steps.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store {

namespace {
// Records written per scrub transaction.
constexpr std::size_t kRecordBatch = 512;
// Threads of one scrub, the caller's included, and the first-level
// fan-out directories of one part, the unit they share: enough that a small
// store is read and written a few statements at a time, few enough that a
// store of a few large blobs still spreads them over the threads.
constexpr std::size_t kScrubThreads = 8;
constexpr std::size_t kDirsPerPart = 16;
// What one part maps beyond its thread's stack, with room to spare: its
// hash buffer, its catalog connection (cache, statements, the C library's
// arena growing under them) and one batch of listed blobs.
constexpr std::uint64_t kPartMemory = 8u << 20;

// The threads a scrub can run under the process's address-space limit: the
// caller's part first, then as many helpers, each a stack and a part, as
// the rest holds. A helper that started only to find no memory for its
// part would fail the scrub that fewer threads finish.
std::size_t fitted_threads() {
  const auto left = sys::address_space_left();
  if (!left) return kScrubThreads;
  if (*left <= kPartMemory) return 1;
  const std::uint64_t helpers = (*left - kPartMemory) / (sys::thread_stack_size() + kPartMemory);
  return static_cast<std::size_t>(std::min<std::uint64_t>(kScrubThreads, 1 + helpers));
}

// `body()`, an allocation failing inside it refused as the scrub's: thrown
// out of a helper thread it would end the process.
template <class F>
err::Result<ScrubReport> unless_starved(F&& body) {
  const auto starved = [] { return err::refuse(err::Code::CAPACITY_EXHAUSTED, "scrub: out of memory"); };
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return starved();
  } catch (const std::length_error&) {
    return starved();
  }
}
}  // namespace

double scrub_position(std::uint64_t pass, std::string_view id) {
  const std::string text = fmt::format("{}:{}", pass, id);
  const sha256::Digest d =
      sha256::digest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const std::uint32_t head = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                             (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return static_cast<double>(head) / 4294967295.0;
}

namespace {

// One listed blob of a batch and what its verification found.
struct Outcome {
  std::string id;
  bool sampled = false;
  // Of a blob outside the sample: its file's status from the listing's
  // directory, when it is a regular file, and whether that status matches
  // the blob's record (then it is not opened at all).
  std::optional<struct ::stat> seen;
  bool trusted = false;
  // Its record as the batch's statement read it, once that statement ran
  // to its end; until then the verification asks the trust cache.
  bool looked_up = false;
  std::optional<VRecord> record;
};

// The names of one directory, sorted bytewise, and the directory itself
// for listing the next level; nothing when it is gone (removed by a
// collection since its parent was listed), as the store's listing has it.
// Refused as the listing's I/O failure ("read_dir {}", "dir entry").
struct Listed {
  sys::DirStream dir;
  std::vector<std::string> names;
};
err::Result<std::optional<Listed>> listed(int parent, const char* name, const fs::path& shown) {
  // A level is listed as the store's own folder, never through a link.
  auto dir = sys::DirStream::open_at(parent, name, sys::Links::NoFollow);
  if (!dir) {
    if (dir.error().os_code == ENOENT) return std::nullopt;
    return sys::classify_io(fmt::format("read_dir {}", sys::show(shown)), dir.error());
  }
  auto names = dir->names();
  if (!names) return sys::classify_io("dir entry", names.error());
  std::sort(names->begin(), names->end());
  return Listed{std::move(*dir), std::move(*names)};
}

// The connection one part reads its batches' records on, opened at its
// first batch. Through the trust cache's one connection the parts'
// statements ran one at a time, and in a large catalog each record is a
// row of its own page, so those reads were most of a sampled scrub's time.
struct RecordReader {
  std::optional<catalog::Connection> conn;
  bool unavailable = false;  // could not be opened: the trust cache's serves
};

// Reads the verification records of every blob of `batch` in one
// statement, and marks trusted each blob outside the sample whose file
// status matches its record; the others take their record to their
// verification. A record is only an accelerator: when the rows cannot be
// read the verifications ask for them one by one, and a row that does not
// parse reads as no record, so its blob is verified in full.
void read_records(const Store& store, RecordReader& reader, std::vector<Outcome>& batch) {
  std::unordered_map<std::string_view, Outcome*> asked;
  std::string sql = "SELECT sha256,length,dev,ino,mtime_s,mtime_ns FROM morvelin_verified_blobs WHERE sha256 IN (";
  for (Outcome& out : batch) {
    sql += asked.empty() ? "?" : ",?";
    asked.emplace(out.id, &out);
  }
  if (asked.empty()) return;
  sql += ")";
  auto run = [&](catalog::Connection& conn) -> err::Result<void> {
    // Finalised inside, so the connection holds no read snapshot.
    auto stmt = MV_TRY(conn.prepare(sql, "prepare verification read"));
    int param = 0;
    for (Outcome& out : batch)
      if (stmt.bind(++param, std::string_view(out.id)) != SQLITE_OK)
        return conn.failure("bind verification read", SQLITE_ERROR);
    for (;;) {
      const int rc = stmt.step();
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return conn.failure("read verification rows", rc);
      auto row = catalog::verification_row(stmt);
      if (!row) continue;
      auto record = catalog::vrecord(*row);
      if (!record) continue;
      const auto it = asked.find(record->sha256);
      if (it == asked.end()) continue;
      it->second->record = std::move(*record);
    }
  };
  if (!reader.conn && !reader.unavailable) {
    auto conn = catalog::connect(store.root() / catalog::kCatalogFile, catalog::Need::Reading);
    // Its rows are scattered, so a page is seldom read twice but for the
    // tree's upper levels: a small cache keeps those, where SQLite's
    // default would fill a few MiB of fresh memory per part.
    if (conn && conn->exec("PRAGMA cache_size=-256", "size verification read cache"))
      reader.conn.emplace(std::move(*conn));
    else
      reader.unavailable = true;
  }
  auto read = reader.conn ? run(*reader.conn) : store.trust()->with_connection(run);
  for (Outcome& out : batch) {
    if (!read) {
      out.record.reset();
      continue;
    }
    out.looked_up = true;
    if (out.seen && out.record) out.trusted = !out.record->disagreement(out.id, *out.seen);
  }
}

err::Result<void> add_count(std::uint64_t& counter, std::uint64_t n) {
  if (__builtin_add_overflow(counter, n, &counter)) return err::refuse(err::Code::ARITH_OVERFLOW, "scrub count overflow");
  return {};
}

// Verifies a batch of listed blobs in order on the calling thread: the
// sampled ones by a forced rehash, the others only when their file no
// longer matches their record, as any read verifies them. The records of
// the batch's rehashes are written in one transaction: a commit per object
// made a sampled scrub of a large store spend most of its time committing.
// A record not written only means a later reader hashes that blob once
// more.
err::Result<void> settle(const Store& store, RecordReader& reader, std::vector<Outcome>& batch,
                         ScrubReport& report) {
  if (batch.empty()) return {};
  read_records(store, reader, batch);
  std::vector<VRecord> records;
  for (Outcome& out : batch) {
    if (out.trusted) continue;
    auto st = stat_object(store.root(), out.id);
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    auto verified = steps::verify_into(store, out.id, out.sampled, &records, out.looked_up ? &out.record : nullptr);
    if (!verified) {
      // A scrub short of memory or disk would fail every blob after this
      // one alike: it ends, where a bad entry is listed and passed.
      if (verified.error().code == err::Code::CAPACITY_EXHAUSTED) return std::unexpected(std::move(verified).error());
      report.refused.emplace_back(std::move(out.id), std::move(verified).error());
      continue;
    }
    bool hashed = true;
    if (const auto* v = std::get_if<verdict::Verified>(&verified->verdict)) hashed = v->rehashed;
    if (hashed) {
      MV_TRY(add_count(report.rehashed, 1));
      MV_TRY(add_count(report.bytes_hashed, size));
    }
    if (std::holds_alternative<verdict::CorruptRemoved>(verified->verdict))
      MV_TRY(add_count(report.corrupt_removed, 1));
  }
  batch.clear();
  return steps::write_records(store, records);
}

// The part of a scrub under some consecutive first-level fan-out
// directories (blobs/<aa>), walked in bytewise order; it ends early once
// `stopped` says a part before it in that order has failed.
template <class Stopped>
err::Result<ScrubReport> scrub_part(const Store& store, const Listed& top, std::span<const std::string> dirs,
                                    const fs::path& blobs, std::uint64_t pass, double rate, const Stopped& stopped) {
  ScrubReport report;
  std::vector<Outcome> batch;
  RecordReader reader;
  for (const std::string& a : dirs) {
    auto level1 = MV_TRY(listed(top.dir.fd(), a.c_str(), blobs / a));
    if (!level1) continue;
    for (const std::string& b : level1->names) {
      if (stopped()) return report;
      auto leaf = MV_TRY(listed(level1->dir.fd(), b.c_str(), blobs / a / b));
      if (!leaf) continue;
      for (const std::string& name : leaf->names) {
        if (!ids::is_hex64(name)) continue;
        MV_TRY(add_count(report.scanned, 1));
        Outcome out{.id = name};
        // A rate of 1 means every blob: positions reach 1 itself, which a
        // strict comparison alone would leave out.
        out.sampled = rate >= 1.0 || rate > scrub_position(pass, name);
        if (out.sampled) {
          MV_TRY(add_count(report.sampled, 1));
        } else {
          // A blob outside the sample is looked at without opening it; one
          // whose status cannot be taken, or that is no regular file, is
          // verified in full, which reports what it is.
          struct ::stat st;
          if (::fstatat(leaf->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.seen = st;
        }
        batch.push_back(std::move(out));
        if (batch.size() >= kRecordBatch) MV_TRY(settle(store, reader, batch, report));
      }
    }
  }
  MV_TRY(settle(store, reader, batch, report));
  return report;
}

err::Result<ScrubReport> scrub_walk(const Store& store, std::uint64_t pass, double rate) {
  // blobs/<aa>/<bb>/<id>, each level in bytewise order: the ids come out
  // sorted as `objects` sorts them. Every entry of the first two levels is
  // listed as a directory, so a stray file there fails the scrub as it
  // fails the listing.
  //
  // The first-level directories are shared among a few threads a part at a
  // time, each walking, looking at and verifying its own: the walk is a few
  // system calls per directory and per blob, and on one thread it was most
  // of a sampled scrub's time. The parts are summed in the listing's order, so
  // the report reads as one walk in order, and a failure is the first
  // part's in that order: a failure stops only the parts after it, since
  // one before it may still fail and that failure is the one to tell.
  const fs::path blobs = store.root() / "blobs";
  auto top = MV_TRY(listed(AT_FDCWD, blobs.c_str(), blobs));
  if (!top) return ScrubReport{};
  const std::size_t dirs = top->names.size();
  const std::size_t n = (dirs + kDirsPerPart - 1) / kDirsPerPart;
  std::vector<std::optional<err::Result<ScrubReport>>> parts(n);
  std::atomic<std::size_t> first_failed{SIZE_MAX};
  sys::share_work(n, fitted_threads(), [&](std::size_t i) {
    const auto stopped = [&] { return first_failed.load(std::memory_order_relaxed) < i; };
    if (stopped()) return;
    const std::size_t from = i * kDirsPerPart;
    const auto names = std::span<const std::string>(top->names).subspan(from, std::min(kDirsPerPart, dirs - from));
    auto part = unless_starved([&] { return scrub_part(store, *top, names, blobs, pass, rate, stopped); });
    if (!part) {
      std::size_t seen = first_failed.load(std::memory_order_relaxed);
      while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    }
    parts[i] = std::move(part);
  });
  ScrubReport report;
  for (auto& part : parts) {
    if (!part) continue;  // skipped after a failure before it, which ends the loop first
    ScrubReport r = MV_TRY(std::move(*part));
    MV_TRY(add_count(report.scanned, r.scanned));
    MV_TRY(add_count(report.sampled, r.sampled));
    MV_TRY(add_count(report.rehashed, r.rehashed));
    MV_TRY(add_count(report.corrupt_removed, r.corrupt_removed));
    MV_TRY(add_count(report.bytes_hashed, r.bytes_hashed));
    std::ranges::move(r.refused, std::back_inserter(report.refused));
  }
  return report;
}

}  // namespace

err::Result<ScrubReport> Store::scrub(std::uint64_t pass, double rate) const {
  // The parts' own connections set the journal mode as they open, which
  // writes a header and a log into a catalog that no check has passed yet
  // (an empty file becomes a catalog without tables); the check opens
  // nothing it refuses.
  MV_TRY(trust_->validate());
  return unless_starved([&] { return scrub_walk(*this, pass, rate); });
}

}  // namespace morvelin_core::store
