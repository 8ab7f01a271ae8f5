/*
 * Keeps presigned URLs in a map keyed by digest and fills it from the hub in batches. A request is
 * answered from the map when it can be; otherwise it waits for the minting role, looks in the map
 * again, presigns a batch and reads its own URL back. One mutex covers the map and another the
 * role flag, so lookups go on while a mint is in flight.
 */
#include <utility>

#include <fmt/format.h>

#include "core/transport/objects/pull.hpp"

namespace morvelin_core::transport::pull {

namespace {

using err::Code;

// Hands the minting role back on every way out, waking the waiters.
class MintOwner {
 public:
  MintOwner(std::mutex& mutex, std::condition_variable& cv, bool& minting) : mutex_(mutex), cv_(cv), minting_(minting) {}
  MintOwner(const MintOwner&) = delete;
  MintOwner& operator=(const MintOwner&) = delete;
  ~MintOwner() {
    {
      // Cleared under the mutex, so a thread that has just read the flag as true is already
      // waiting when the notification comes.
      std::lock_guard lock(mutex_);
      minting_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex& mutex_;
  std::condition_variable& cv_;
  bool& minting_;
};

std::string lifetime_text(const std::optional<Duration>& life) {
  if (!life) return "none (the answer did not cover it)";
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(*life).count());
}

}  // namespace

Leases::Leases(Deadline deadline, http::Client& client, std::string hub, const hub::CredentialProvider& credential,
               policy::SourcePolicy policy, Ledger ledger, std::vector<ids::ObjectRef> wanted, std::uint64_t batch)
    : deadline_(deadline),
      client_(client),
      hub_(std::move(hub)),
      credential_(credential),
      policy_(std::move(policy)),
      ledger_(std::move(ledger)),
      wanted_(std::move(wanted)),
      batch_(batch) {}

std::optional<std::string> Leases::fresh(const std::string& digest) const {
  const Instant now = ledger::Clock::now();
  std::lock_guard lock(leases_mutex_);
  const auto it = leases_.find(digest);
  // With a declared life of 3600 s a URL is handed out until just before 1800 s; a life of zero is
  // never fresh.
  if (it == leases_.end() || !it->second.fresh_at(now)) return std::nullopt;
  return it->second.url;
}

std::optional<Duration> Leases::declared_lifetime(const std::string& digest) const {
  std::lock_guard lock(leases_mutex_);
  const auto it = leases_.find(digest);
  if (it == leases_.end()) return std::nullopt;
  return it->second.life;
}

err::Result<void> Leases::mint_from(std::size_t index, const Ledger& ledger) {
  std::vector<std::string> digests;
  const std::size_t n = wanted_.size();
  for (std::size_t k = 0; k < n && digests.size() < batch_; ++k) {
    // Starting at index puts the caller's object first, and the modulo wraps: with five wanted,
    // index 3 and a batch of three, positions 3, 4 and 0 are taken if none is fresh. An empty list
    // skips the loop, so the modulo never divides by zero.
    const std::string& digest = wanted_[(index + k) % n].sha256;
    if (!fresh(digest)) digests.push_back(digest);
  }
  if (digests.empty()) return {};
  hub::Presigned answer = MV_TRY(hub::presign(client_, hub_, digests, credential_, policy_, deadline_, ledger));
  const Instant now = ledger::Clock::now();
  const Duration life = std::chrono::duration_cast<Duration>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(answer.lifetime_seconds, 1ull << 40))));
  // Locked only after the loop and the hub call, because fresh takes this same non-recursive
  // mutex.
  std::lock_guard lock(leases_mutex_);
  for (auto& [digest, url] : answer.urls) leases_[digest] = Lease{std::move(url), now, life};
  return {};
}

err::Result<std::string> Leases::url_for_while(std::size_t index, const ids::ObjectRef& object, bool fresh_asked,
                                               const Ledger& ledger) {
  MV_TRY(ledger.check_running());
  const std::string& digest = object.sha256;
  if (fresh_asked) {
    std::optional<Lease> refused;
    {
      std::lock_guard lock(leases_mutex_);
      if (auto it = leases_.find(digest); it != leases_.end()) {
        // Taken out under the lock, so later lookups no longer find the refused URL.
        refused = std::move(it->second);
        leases_.erase(it);
      }
    }
    // With a life of 3600 s, a refusal after 600 s ends here, while one after 2000 s goes on to a
    // new mint.
    if (refused && refused->fresh_at(ledger::Clock::now()))
      return err::refusef(Code::TRANSFER_FAILED,
                          "sha256:{}: the object store refused a URL minted moments ago, with most of the life the "
                          "hub declared for it still to run \u2014 that is a fact about the object, not about time, "
                          "and re-minting would ask the same question",
                          digest);
  }
  if (auto url = fresh(digest)) return *url;
  {
    std::unique_lock lock(minting_mutex_);
    for (;;) {
      MV_TRY(ledger.check_running());
      const Instant now = ledger::Clock::now();
      if (deadline_.passed(now)) return std::unexpected(ledger::deadline_refusal());
      if (!minting_) break;
      // Each sleep is capped, so a stop or a passed deadline is noticed even when no notification
      // comes.
      Duration wait = ledger.resolution();
      if (deadline_.at) wait = std::min(wait, *deadline_.at - now);
      minting_cv_.wait_for(lock, wait);
    }
    // Set under the same lock as the check, so two waiters cannot both take the role.
    minting_ = true;
  }
  MintOwner owner(minting_mutex_, minting_cv_, minting_);
  MV_TRY(ledger.check_running());
  // The previous holder's batch may have covered this digest, which saves a hub call.
  if (auto url = fresh(digest)) return *url;
  MV_TRY(mint_from(index, ledger));
  if (auto url = fresh(digest)) return *url;
  return err::refusef(Code::HUB_REFUSED,
                      "sha256:{}: the mint answered but the URL was unusable on arrival; the hub declared a life of "
                      "{} for it, and a URL whose declared life is already spent when it is granted authorizes "
                      "nothing",
                      digest, lifetime_text(declared_lifetime(digest)));
}

}  // namespace morvelin_core::transport::pull
