// Scrubbing: re-verifying the store's blobs, a chosen sample by rehash.
// The sample is chosen from the names of the directory listing alone. A
// blob outside it costs one fstatat beside the listing, compared with its
// verification record, which is read with the rest of its batch in one
// statement; only a blob whose file no longer matches its record (or that
// has none, or is no regular file) is opened and verified, so a sampled
// scrub costs its sample, the listing and one stat per blob, and its memory
// holds one leaf directory's names and one batch of blobs whatever the
// store's size.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/sha256.hpp"
#include "core/base/sys.hpp"
#include "core/format/ids.hpp"
#include "core/base/share_work.hpp"
#include "core/store/steps.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::store {

namespace {
// Records written per scrub transaction.
constexpr std::size_t kRecordBatch = 512;
// Threads of one scrub, the caller's included, and the fewest blobs worth
// a thread of their own.
constexpr std::size_t kScrubThreads = 8;
constexpr std::size_t kScrubPerThread = 64;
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
  bool hashed = false;
  bool corrupt = false;
  std::uint64_t size = 0;
  std::optional<err::Refusal> refused;
  std::vector<VRecord> records;  // of a rehash, written afterwards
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
  auto dir = sys::DirStream::open_at(parent, name);
  if (!dir) {
    if (dir.error().os_code == ENOENT) return std::nullopt;
    return sys::classify_io(fmt::format("read_dir {}", sys::show(shown)), dir.error());
  }
  auto names = dir->names();
  if (!names) return sys::classify_io("dir entry", names.error());
  std::sort(names->begin(), names->end());
  return Listed{std::move(*dir), std::move(*names)};
}

// Marks trusted every blob of `batch` outside the sample whose file status
// matches its verification record, read for the whole batch in one
// statement. A record is only an accelerator: when the rows cannot be read,
// or one does not parse, its blob is verified in full.
void trust_matching(const Store& store, std::vector<Outcome>& batch) {
  std::unordered_map<std::string_view, Outcome*> asked;
  std::string sql = "SELECT sha256,length,dev,ino,mtime_s,mtime_ns FROM morvelin_verified_blobs WHERE sha256 IN (";
  for (Outcome& out : batch) {
    if (!out.seen) continue;
    sql += asked.empty() ? "?" : ",?";
    asked.emplace(out.id, &out);
  }
  if (asked.empty()) return;
  sql += ")";
  (void)store.trust()->with_connection([&](catalog::Connection& conn) -> err::Result<void> {
    // Finalised inside, so the kept connection holds no read snapshot.
    auto stmt = MV_TRY(conn.prepare(sql, "prepare verification read"));
    int param = 0;
    for (Outcome& out : batch)
      if (out.seen && stmt.bind(++param, std::string_view(out.id)) != SQLITE_OK)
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
      Outcome& out = *it->second;
      out.trusted = !record->disagreement(out.id, *out.seen);
    }
  });
}

}  // namespace

err::Result<ScrubReport> Store::scrub(std::uint64_t pass, double rate) const {
  ScrubReport report;
  const auto add = [](std::uint64_t& counter, std::uint64_t n) -> err::Result<void> {
    if (__builtin_add_overflow(counter, n, &counter))
      return err::refuse(err::Code::ARITH_OVERFLOW, "scrub count overflow");
    return {};
  };

  // Blobs are verified a batch at a time on several threads (each costs a
  // few system calls, a hash and a catalog lookup): the sampled ones by a
  // forced rehash, the others only when their file no longer matches their
  // record, as any read verifies them. The batch's
  // outcomes are counted in the listing's order, so the report reads the
  // same however the work was shared. The records of a batch's rehashes are
  // written in one transaction: a commit per object made a sampled scrub of
  // a large store spend most of its time committing. A record not written
  // only means a later reader hashes that blob once more.
  std::vector<Outcome> batch;
  const auto settle = [&]() -> err::Result<void> {
    if (batch.empty()) return {};
    trust_matching(*this, batch);
    const auto checked = static_cast<std::size_t>(std::ranges::count(batch, false, &Outcome::trusted));
    const std::size_t threads = std::min(checked / kScrubPerThread, kScrubThreads);
    sys::share_work(batch.size(), threads, [&](std::size_t i) {
      Outcome& out = batch[i];
      if (out.trusted) return;
      auto st = stat(object_path(out.id));
      out.size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
      auto verified = steps::verify_into(*this, out.id, out.sampled, &out.records);
      if (!verified) {
        out.refused = std::move(verified).error();
        return;
      }
      out.hashed = true;
      if (const auto* v = std::get_if<verdict::Verified>(&verified->verdict)) out.hashed = v->rehashed;
      out.corrupt = std::holds_alternative<verdict::CorruptRemoved>(verified->verdict);
    });
    std::vector<VRecord> records;
    for (Outcome& out : batch) {
      if (out.trusted) continue;
      records.insert(records.end(), out.records.begin(), out.records.end());
      if (out.refused) {
        report.refused.emplace_back(std::move(out.id), std::move(*out.refused));
        continue;
      }
      if (out.hashed) {
        MV_TRY(add(report.rehashed, 1));
        MV_TRY(add(report.bytes_hashed, out.size));
      }
      if (out.corrupt) MV_TRY(add(report.corrupt_removed, 1));
    }
    batch.clear();
    return steps::write_records(*this, records);
  };

  // blobs/<aa>/<bb>/<id>, each level in bytewise order: the ids come out
  // sorted as `objects` sorts them. Every entry of the first two levels is
  // listed as a directory, so a stray file there fails the scrub as it
  // fails the listing.
  const fs::path blobs = root_ / "blobs";
  auto top = MV_TRY(listed(AT_FDCWD, blobs.c_str(), blobs));
  if (!top) return report;
  for (const std::string& a : top->names) {
    auto level1 = MV_TRY(listed(top->dir.fd(), a.c_str(), blobs / a));
    if (!level1) continue;
    for (const std::string& b : level1->names) {
      auto leaf = MV_TRY(listed(level1->dir.fd(), b.c_str(), blobs / a / b));
      if (!leaf) continue;
      for (const std::string& name : leaf->names) {
        if (!ids::is_hex64(name)) continue;
        MV_TRY(add(report.scanned, 1));
        Outcome out{.id = name};
        // A rate of 1 means every blob: positions reach 1 itself, which a
        // strict comparison alone would leave out.
        out.sampled = rate >= 1.0 || rate > scrub_position(pass, name);
        if (out.sampled) {
          MV_TRY(add(report.sampled, 1));
        } else {
          // A blob outside the sample is looked at without opening it; one
          // whose status cannot be taken, or that is no regular file, is
          // verified in full, which reports what it is.
          struct ::stat st;
          if (::fstatat(leaf->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.seen = st;
        }
        batch.push_back(std::move(out));
        if (batch.size() >= kRecordBatch) MV_TRY(settle());
      }
    }
  }
  MV_TRY(settle());
  return report;
}

}  // namespace morvelin_core::store
