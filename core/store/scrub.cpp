// Scrubbing: re-verifying the store's blobs, a chosen sample by rehash.
#include <sys/stat.h>

#include "core/base/sha256.hpp"
#include "core/store/steps.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::store {

namespace {
// Records written per scrub transaction.
constexpr std::size_t kRecordBatch = 512;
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
  // The records of rehashed blobs are written a batch at a time, in one
  // transaction each: a commit per object made a sampled scrub of a large
  // store spend most of its time committing. A record not yet written only
  // means a later reader hashes that blob once more.
  std::vector<VRecord> later;
  const auto flush = [&]() -> err::Result<void> {
    MV_TRY(steps::write_records(*this, later));
    later.clear();
    return {};
  };
  for (const std::string& id : MV_TRY(objects())) {
    if (later.size() >= kRecordBatch) MV_TRY(flush());
    // A rate of 1 means every blob: positions reach 1 itself, which a strict
    // comparison alone would leave out.
    const bool sampled = rate >= 1.0 || rate > scrub_position(pass, id);
    auto st = stat(object_path(id));
    const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    auto verified = steps::verify_into(*this, id, sampled, &later);
    if (!verified) {
      report.refused.emplace_back(id, std::move(verified).error());
      if (sampled) MV_TRY(add(report.sampled, 1));
      MV_TRY(add(report.scanned, 1));
      continue;
    }
    const Pinned pinned = std::move(*verified);
    bool hashed = true;
    if (const auto* v = std::get_if<verdict::Verified>(&pinned.verdict)) hashed = v->rehashed;
    if (hashed) {
      MV_TRY(add(report.rehashed, 1));
      MV_TRY(add(report.bytes_hashed, size));
    }
    if (std::holds_alternative<verdict::CorruptRemoved>(pinned.verdict)) MV_TRY(add(report.corrupt_removed, 1));
    if (sampled) MV_TRY(add(report.sampled, 1));
    MV_TRY(add(report.scanned, 1));
  }
  MV_TRY(flush());
  return report;
}

}  // namespace morvelin_core::store
