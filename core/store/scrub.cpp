// Scrubbing: re-verifying the store's blobs, a chosen sample by rehash.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/sha256.hpp"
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

err::Result<ScrubReport> Store::scrub(std::uint64_t pass, double rate) const {
  ScrubReport report;
  const auto add = [](std::uint64_t& counter, std::uint64_t n) -> err::Result<void> {
    if (__builtin_add_overflow(counter, n, &counter))
      return err::refuse(err::Code::ARITH_OVERFLOW, "scrub count overflow");
    return {};
  };
  const std::vector<std::string> ids = MV_TRY(objects());
  // Every blob's record is asked for: read them in one statement rather
  // than one lookup each, which all threads would wait on in turn. Without
  // them (a catalog that cannot be read) each blob is looked up, and
  // hashed again, as before.
  if (ids.size() >= kScrubPerThread) (void)trust()->remember_all();

  // What one blob's verification found; the report is made from these in
  // the listing's order, so it reads the same however the work was shared.
  struct Outcome {
    bool sampled = false;
    bool hashed = false;
    bool corrupt = false;
    std::uint64_t size = 0;
    std::optional<err::Refusal> refused;
    std::vector<VRecord> records;  // of a rehash, written afterwards
  };
  std::vector<Outcome> outcomes(ids.size());
  // The blobs are verified on several threads: each costs a few system
  // calls and a catalog lookup, and one after another a sampled scrub of a
  // large store spent seconds waiting on them. Small lists stay on the
  // caller's thread: starting threads would cost more than they share.
  sys::share_work(ids.size(), std::min(ids.size() / kScrubPerThread, kScrubThreads), [&](std::size_t i) {
    const std::string& id = ids[i];
    Outcome& out = outcomes[i];
    // A rate of 1 means every blob: positions reach 1 itself, which a
    // strict comparison alone would leave out.
    out.sampled = rate >= 1.0 || rate > scrub_position(pass, id);
    auto st = stat(object_path(id));
    out.size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    auto verified = steps::verify_into(*this, id, out.sampled, &out.records);
    if (!verified) {
      out.refused = std::move(verified).error();
      return;
    }
    out.hashed = true;
    if (const auto* v = std::get_if<verdict::Verified>(&verified->verdict)) out.hashed = v->rehashed;
    out.corrupt = std::holds_alternative<verdict::CorruptRemoved>(verified->verdict);
  });

  // The records of rehashed blobs are written a batch at a time, in one
  // transaction each: a commit per object made a sampled scrub of a large
  // store spend most of its time committing. A record not written only
  // means a later reader hashes that blob once more.
  std::vector<VRecord> later;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Outcome& out = outcomes[i];
    later.insert(later.end(), out.records.begin(), out.records.end());
    if (later.size() >= kRecordBatch) {
      MV_TRY(steps::write_records(*this, later));
      later.clear();
    }
    if (out.refused) {
      report.refused.emplace_back(ids[i], std::move(*out.refused));
    } else {
      if (out.hashed) {
        MV_TRY(add(report.rehashed, 1));
        MV_TRY(add(report.bytes_hashed, out.size));
      }
      if (out.corrupt) MV_TRY(add(report.corrupt_removed, 1));
    }
    if (out.sampled) MV_TRY(add(report.sampled, 1));
    MV_TRY(add(report.scanned, 1));
  }
  MV_TRY(steps::write_records(*this, later));
  return report;
}

}  // namespace morvelin_core::store
