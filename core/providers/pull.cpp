/*
 * Lists a source and brings its members into the store along two routes. Members with a stated
 * digest are first given a length, then go through one fetch plan that tells which objects are
 * still wanted; the rest are read into memory and get their digest from the bytes. Both routes
 * append to one result, which is sorted at the end. All network steps share one policy,
 * credential, deadline and ledger, and the first failing step returns at once.
 */
#include "core/providers/pull.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/format/ids.hpp"
#include "core/providers/api.hpp"
#include "core/providers/listing.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/transport/objects/ranged.hpp"

namespace morvelin_core::providers {

namespace {

using err::Code;
namespace api = transport::api;
namespace ledger = transport::ledger;

// Turns the fetch's running totals into the bytes that just moved for one
// member. A restarted stream reports a smaller total; that is not movement.
class MemberProgress final : public transport::pull::FetchObserver {
 public:
  MemberProgress(std::string_view path, const PullProgress& progress) : path_(path), progress_(progress) {}
  void hop(std::uint32_t, std::string_view, std::uint16_t) override {}
  // Reports only growth beyond the highest total seen: totals of 100, 40 and 120 produce calls
  // with 100 and 20, and nothing for the 40. The callback runs while the mutex is held, so calls
  // for one member never overlap, and a callback that re-enters this observer would deadlock.
  void moved(std::uint64_t total) override {
    std::lock_guard lock(mutex_);
    if (total > seen_ && progress_) progress_(path_, total - seen_);
    seen_ = std::max(seen_, total);
  }

 private:
  // The path and the callback are borrowed, so both must outlive the observer. In `pull` they do:
  // the observer lives for one loop step, while the listing and the callback last for the whole
  // call.
  std::string_view path_;
  const PullProgress& progress_;
  std::mutex mutex_;
  std::uint64_t seen_ = 0;  // guarded by mutex_
};

}  // namespace

err::Result<std::vector<Pulled>> pull(const store::Store& store, const SourceUri& source, const Endpoints& endpoints,
                                      const transport::hub::CredentialProvider& credential,
                                      const ledger::Deadline& deadline, const PullProgress& progress) {
  const transport::policy::SourcePolicy policy = endpoints.policy(source);
  const ledger::Ledger ledger = ledger::Ledger::with_resolution(ledger::Ledger::kDefaultResolution);
  const std::vector<SourceMember> listed =
      MV_TRY(list_selected_observed(source, endpoints, credential, deadline, ledger, std::nullopt));

  // Both lists point into `listed`, which must stay alive and unchanged until the end of the call.
  std::vector<std::pair<const SourceMember*, ids::ObjectRef>> identified;
  std::vector<const SourceMember*> unidentified;
  for (const SourceMember& m : listed) {
    if (!m.sha256) {
      unidentified.push_back(&m);
      continue;
    }
    // An absent size and a stated size of 0 are treated alike: the origin is probed, because an
    // object reference needs the real length.
    std::uint64_t length = m.size.value_or(0);
    if (length == 0) {
      length = MV_TRY(api::probe_length(m.url, policy, credential, deadline, ledger));
      if (length == 0) return err::refusef(Code::LENGTH_MISMATCH, "{}: origin reports a zero-length member", m.path);
    }
    identified.emplace_back(&m, ids::ObjectRef{*m.sha256, length});
  }

  std::vector<Pulled> out;
  if (!identified.empty()) {
    std::vector<ids::ObjectRef> refs;
    for (const auto& [m, ref] : identified) refs.push_back(ref);
    // One digest at two lengths cannot both be true; the plan is told each
    // object once.
    refs = MV_TRY(fetch::sorted_refs(kPullSession, std::move(refs)));
    const fetch::FetchPlan plan = MV_TRY(fetch::FetchPlan::of_objects(store, kPullSession, refs));
    const transport::pull::Road road{policy, credential, deadline, ledger};
    std::set<std::string, std::less<>> fetched;
    for (const auto& [m, ref] : identified) {
      // An object missing from the plan's wanted list is one the store already has, so its member
      // is reported as held with nothing fetched.
      const bool wanted = std::any_of(plan.wanted.begin(), plan.wanted.end(),
                                      [&](const ids::ObjectRef& w) { return w.sha256 == ref.sha256; });
      if (!wanted) {
        out.push_back({m->path, ref.sha256, ref.length, 0, true});
        continue;
      }
      // A digest listed under several paths is downloaded for the first of
      // them only; the later ones were still wanted by this pull, not held
      // before it, so they say so with nothing fetched.
      if (fetched.contains(ref.sha256)) {
        out.push_back({m->path, ref.sha256, ref.length, 0, false});
        continue;
      }
      const fetch::DeliveryGrant grant = MV_TRY(fetch::DeliveryGrant::mint(plan, ref));
      MemberProgress observer(m->path, progress);
      const transport::pull::Fetched got =
          MV_TRY(transport::ranged::fetch_ranged(store, grant, m->url, road, 1, kPullPart, &observer));
      // Recorded only after the fetch has succeeded; later paths with this digest then take the
      // branch above instead of downloading again.
      fetched.insert(ref.sha256);
      out.push_back({m->path, ref.sha256, ref.length, got.bytes, false});
    }
    MV_TRY(plan.complete(store));
  }

  for (const SourceMember* m : unidentified) {
    // The stated size, when there is one, also becomes the read limit, so a member listed at 1,000
    // bytes is requested with a cap of 1,000 rather than the full 64 MiB.
    const std::uint64_t cap = m->size.value_or(kPullPart);
    if (cap > kPullPart)
      return err::refusef(Code::SIZE_CAP, "{}: an unidentified member may not exceed {} bytes", m->path, kPullPart);
    const api::Page page = MV_TRY(api::api_get(m->url, policy, credential, cap, deadline, ledger));
    // The cap only bounds the body from above; this comparison also refuses one shorter than
    // listed.
    if (m->size && *m->size != page.body.size())
      return err::refusef(Code::LENGTH_MISMATCH, "{}: body length disagrees with the listing", m->path);
    // With no digest from the provider, the reference is computed from the bytes received, so it
    // states what arrived, not what the provider promised.
    const ids::ObjectRef ref = ids::ObjectRef::of(page.body);
    store::BytesReader reader(std::string_view(page.body));
    MV_TRY(store.put_stream_held(reader, ref, store::Fault{}, std::nullopt));
    // Reported once for the whole body, and only after the store has admitted it.
    if (progress) progress(m->path, ref.length);
    out.push_back({m->path, ref.sha256, ref.length, ref.length, false});
  }
  // The two routes append one after the other, so listing order is already lost here and the sort
  // gives callers one stable order.
  std::sort(out.begin(), out.end(), [](const Pulled& a, const Pulled& b) { return a.path < b.path; });
  return out;
}

}  // namespace morvelin_core::providers
