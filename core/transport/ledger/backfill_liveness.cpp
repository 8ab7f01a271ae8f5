/*
 * Adapts a transport ledger to the repository cache's liveness interface. The factory keeps only
 * the resolution, and each call of it builds a separate ledger, so progress credited to one never
 * hides the silence of another.
 */
#include "core/transport/ledger/backfill_liveness.hpp"

#include <memory>

namespace morvelin_core::transport::ledger {

namespace {

class LedgerLiveness final : public repo_cache::Liveness {
 public:
  explicit LedgerLiveness(Duration resolution) : ledger_(Ledger::with_resolution(resolution)) {}
  void moved(std::uint64_t bytes) override { ledger_.moved(bytes); }
  void advance() override { ledger_.advance(); }
  // The byte total that comes with the silence is dropped.
  std::chrono::nanoseconds still() const override { return ledger_.still().second; }
  std::chrono::nanoseconds stillness() const override { return ledger_.stillness(); }

 private:
  Ledger ledger_;
};

}  // namespace

repo_cache::LivenessFactory backfill_liveness(Duration resolution) {
  return [resolution] { return std::make_unique<LedgerLiveness>(resolution); };
}

}  // namespace morvelin_core::transport::ledger
