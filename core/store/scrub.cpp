// Scrubbing: re-verifying the store's blobs, a chosen sample by rehash.
// The sample is chosen from the names of the directory listing alone: a
// blob outside it is counted as scanned but never opened, locked or
// examined (a read checks its record anyway), so a sampled scrub costs its
// sample plus the listing, and its memory holds one leaf directory's names
// and one batch of sampled blobs whatever the store's size.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <optional>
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

// What one sampled blob's verification found.
struct Outcome {
  std::string id;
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

}  // namespace

err::Result<ScrubReport> Store::scrub(std::uint64_t pass, double rate) const {
  ScrubReport report;
  const auto add = [](std::uint64_t& counter, std::uint64_t n) -> err::Result<void> {
    if (__builtin_add_overflow(counter, n, &counter))
      return err::refuse(err::Code::ARITH_OVERFLOW, "scrub count overflow");
    return {};
  };

  // Sampled blobs are verified a batch at a time on several threads (each
  // costs a few system calls, a hash and a catalog lookup), and the batch's
  // outcomes are counted in the listing's order, so the report reads the
  // same however the work was shared. The records of a batch's rehashes are
  // written in one transaction: a commit per object made a sampled scrub of
  // a large store spend most of its time committing. A record not written
  // only means a later reader hashes that blob once more.
  std::vector<Outcome> batch;
  const auto settle = [&]() -> err::Result<void> {
    if (batch.empty()) return {};
    const std::size_t threads = std::min(batch.size() / kScrubPerThread, kScrubThreads);
    sys::share_work(batch.size(), threads, [&](std::size_t i) {
      Outcome& out = batch[i];
      auto st = stat(object_path(out.id));
      out.size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
      auto verified = steps::verify_into(*this, out.id, true, &out.records);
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
        // A rate of 1 means every blob: positions reach 1 itself, which a
        // strict comparison alone would leave out.
        if (!(rate >= 1.0 || rate > scrub_position(pass, name))) continue;
        MV_TRY(add(report.sampled, 1));
        batch.push_back(Outcome{.id = name});
        if (batch.size() >= kRecordBatch) MV_TRY(settle());
      }
    }
  }
  MV_TRY(settle());
  return report;
}

}  // namespace morvelin_core::store
