// The pull: closure, plan, checks, parallel fetch, proof, local record.
#include "core/transport/engine/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/mutation.hpp"
#include "core/store/root/census.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::transport::pull {

namespace {

using err::Code;
using repository::Repository;
using repository::RepositoryName;

// Deferred syncs run in batches of this many admitted bytes.
constexpr std::uint64_t kEpochEvery = 8'589'934'592;

// A missing, unreadable or unparsable document all end as nullopt, so callers see only "not
// recorded". record_locally reads the document itself because it has to pass those errors on.
std::optional<Repository> local_document(const store::Store& store, const RepositoryName& name) {
  auto bytes = store::read_document(store.repository_path(name), "read pull repository");
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = Repository::parse(**bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Splits at the first slash: "acme/tiny" gives "acme" and "tiny". Any later slash stays in the
// second part for RepositoryName::make to judge.
std::optional<RepositoryName> split_model(std::string_view model) {
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto name = RepositoryName::make(model.substr(0, slash), model.substr(slash + 1));
  if (!name) return std::nullopt;
  return std::move(*name);
}

// The lookup goes by digest alone, so the whole reference is compared afterwards: an entry with
// the same digest but another length does not count.
bool has_checkpoint(const Repository& doc, const ids::ObjectRef& manifest) {
  const auto at = doc.find_checkpoint(manifest.sha256);
  return at && doc.checkpoints[*at].manifest == manifest;
}

// The closure's scope picks the walk for both check_closure and complete_with, so the declared set
// and the final proof are measured the same way. pinned_local_closure sets "runtime" and lists its
// objects with that same walk.
fetch::WalkFn walk_for(const hub::Closure& closure) {
  if (closure.scope == "runtime") return checkpoint::walk_vasktensors;
  return checkpoint::walk;
}

}  // namespace

Ledger pull_ledger(std::shared_ptr<ledger::PullCancellation> cancellation, double seconds) {
  // The test is negated because every comparison with NaN is false: `seconds < 0.001` would let
  // NaN through to the duration_cast.
  if (!(seconds >= 0.001)) seconds = 0.001;  // NaN too
  // Infinity becomes 3600 here, which also keeps the cast below in range.
  seconds = std::min(seconds, 3600.0);
  Ledger ledger = Ledger::with_resolution(
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  if (cancellation) ledger.attach_cancellation(std::move(cancellation));
  return ledger;
}

policy::SourcePolicy pull_policy(const PullRequest& request) { return pull_policy_for(request.policy, request.hub); }

// Copies the caller's settings field by field instead of the whole policy, so state not listed
// here starts fresh for each pull.
policy::SourcePolicy pull_policy_for(const policy::SourcePolicy& caller, std::string_view hub) {
  policy::SourcePolicy p;
  p.allowed_hosts = caller.allowed_hosts;
  p.max_hops = caller.max_hops;
  p.allow_local = caller.allow_local;
  p.local_hosts = caller.local_hosts;
  p.resolver = caller.resolver;
  auto host = policy::base_host(hub);
  // A hub whose host cannot be read adds nothing: the result then allows only what the caller's
  // policy already allowed.
  if (!host) return p;
  if (!p.allows_host(*host)) p.allowed_hosts.push_back(*host);
  // A hub on loopback is a local deployment for its own host only, and
  // only while that host's answers are loopback addresses: the policy
  // decides it from the addresses each call is about to connect to, so a
  // presigned URL naming any other host is judged as strictly as ever.
  p.local_hosts.push_back(*host);
  return p;
}

// Rebuilds a closure from the local repository document and the objects in the store. Each miss
// returns nullopt, not an error, because the callers can still ask the hub.
std::optional<hub::Closure> pinned_local_closure(const PullRequest& request) {
  const std::string_view ref = request.refspec;
  if (std::count(ref.begin(), ref.end(), '@') != 2 || request.lane.empty()) return std::nullopt;
  const std::size_t a = ref.find('@');
  const std::size_t b = ref.find('@', a + 1);
  const std::string_view model = ref.substr(0, a);
  const std::string_view version = ref.substr(a + 1, b - a - 1);
  const std::string_view pin = ref.substr(b + 1);
  if (version.empty() || !pin.starts_with("sha256:")) return std::nullopt;
  // Seven is the length of "sha256:". The digest's form is not checked here, since a malformed one
  // simply equals no recorded lane below.
  const std::string_view hex = pin.substr(7);
  const auto name = split_model(model);
  if (!name) return std::nullopt;
  const auto doc = local_document(request.store, *name);
  if (!doc) return std::nullopt;
  const repository::Release* release = nullptr;
  // Yanked releases are passed over, so a pin to one finds no release here and the question goes
  // to the hub.
  for (const auto& r : doc->releases)
    if (!r.yanked && r.version == version) {
      release = &r;
      break;
    }
  if (!release) return std::nullopt;
  const repository::ReleaseLane* lane = nullptr;
  for (const auto& l : release->lanes)
    if (l.lane == request.lane && l.manifest.sha256 == hex) lane = &l;
  if (!lane || !has_checkpoint(*doc, lane->manifest)) return std::nullopt;
  auto manifest = request.store.read_manifest(lane->manifest);
  if (!manifest) return std::nullopt;
  // The walk lists the objects from the store's own copies; if it fails, the local answer is given
  // up as a whole.
  auto walked = checkpoint::walk_vasktensors(request.store, *manifest);
  if (!walked) return std::nullopt;
  auto distinct = walked->distinct();
  if (!distinct) return std::nullopt;
  hub::Closure c;
  c.model = std::string(model);
  c.release = std::string(version);
  c.lane = request.lane;
  c.scope = "runtime";
  c.manifest = lane->manifest;
  // The manifest already travels in c.manifest and is kept out of the object list, because
  // planning receives the two separately.
  for (const ids::ObjectRef* o : *distinct)
    if (o->sha256 != lane->manifest.sha256) c.objects.push_back(*o);
  // Zero marks a closure that cannot be used to obtain URLs. `pull` tests for it and asks the hub
  // again when something has to move.
  c.presign_max_digests = 0;
  c.complete = true;
  return c;
}

// Produces the plan and the part of the report known before any transfer. The fetched, cached and
// moved counters stay zero until `pull` adds to them.
err::Result<std::pair<fetch::FetchPlan, PullReport>> plan_against_store(const PullRequest& request,
                                                                         const hub::Closure& closure) {
  // The default name uses the first 12 digits of the manifest digest, so repeated pulls of one
  // manifest get the same session name.
  const std::string session = request.session.empty()
                                  ? "pull-" + closure.manifest.sha256.substr(0, 12)
                                  : request.session;
  fetch::FetchPlan plan = MV_TRY(fetch::FetchPlan::plan(request.store, session, closure.manifest, closure.objects));
  PullReport r;
  r.ref = request.refspec;
  r.model = closure.model;
  r.release = closure.release;
  r.lane = closure.lane;
  r.scope = closure.scope;
  r.manifest = closure.manifest.id();
  r.session = session;
  for (const auto& [object, presence] : plan.presences)
    r.presence.emplace_back(object.id(), std::string(fetch::name(presence)));
  r.durability.fs_class = request.store.fs_class();
  r.durability.filesystem = std::string(request.store.filesystem().name);
  // Zero counts as one for both limits, and the start never exceeds the cap: streams 4 with
  // streams_start 16 reports 4.
  const std::uint64_t cap = request.streams == 0 ? 1 : request.streams;
  r.streams = request.streams_start == 0 ? 1 : std::min(request.streams_start, cap);
  r.held = plan.held.size();
  r.declared = plan.held.size() + plan.wanted.size();
  r.bytes_held = MV_TRY(plan.held_bytes());
  r.bytes_total = MV_TRY(plan.declared_bytes());
  return std::make_pair(std::move(plan), std::move(r));
}

// A closure without a lane has nothing to look up and counts as held. Otherwise a release that is
// not yanked must carry the lane with the identical manifest reference, length included.
bool holds_lane(const std::vector<repository::Release>& releases, const hub::Closure& closure) {
  if (closure.lane.empty()) return true;
  for (const auto& r : releases) {
    if (r.yanked || r.version != closure.release) continue;
    for (const auto& l : r.lanes)
      if (l.lane == closure.lane && l.manifest == closure.manifest) return true;
  }
  return false;
}

// Reads the document anew on each call, so it sees what other processes have committed. A failed
// read counts as not recorded, which makes `pull` do the work instead of skipping it.
bool records_checkpoint(const store::Store& store, const hub::Closure& closure) {
  const auto name = split_model(closure.model);
  if (!name) return false;
  const auto doc = local_document(store, *name);
  return doc && has_checkpoint(*doc, closure.manifest) && holds_lane(doc->releases, closure);
}

err::Result<void> record_locally(const store::Store& store, const hub::Closure& closure) {
  // The slash is looked for here and not through split_model, because a bad model has to end in a
  // refusal that names it.
  const std::size_t slash = closure.model.find('/');
  if (slash == std::string::npos)
    return err::refusef(Code::HUB_REFUSED, "closure model {} is not org/name", err::quote(closure.model));
  const RepositoryName name =
      MV_TRY(RepositoryName::make(std::string_view(closure.model).substr(0, slash),
                                  std::string_view(closure.model).substr(slash + 1)));
  // The raw bytes are kept beside the parsed document: they are handed to apply_cached_repository
  // below as the state these mutations were derived from.
  const std::optional<std::string> bytes =
      MV_TRY(store::read_document(store.repository_path(name), "read pull repository"));
  std::optional<Repository> doc;
  if (bytes) doc = MV_TRY(Repository::parse_stored(*bytes, name));
  // Already recorded means no write at all, so repeating a pull leaves the document untouched.
  if (doc && has_checkpoint(*doc, closure.manifest) && holds_lane(doc->releases, closure)) return {};
  std::vector<repository::Mutation> mutations;
  mutations.push_back(repository::Mutation{repository::PutCheckpoint{name, closure.manifest}});
  if (!closure.lane.empty()) {
    // The update names the revision it was based on: 0 when the release is not in the document,
    // otherwise the recorded one, so a release at revision 3 sends 3.
    std::uint64_t expected = 0;
    if (doc)
      if (const auto at = doc->find_release(closure.release)) expected = doc->releases[*at].revision;
    repository::ReleaseLane lane;
    lane.lane = closure.lane;
    lane.manifest = closure.manifest;
    mutations.push_back(repository::Mutation{
        repository::UpdateRelease{name, closure.release, expected, {std::move(lane)}, {}}});
  }
  // This view points into `bytes`, which must stay alive and unchanged until the apply call
  // returns. Nullopt says that no document was found.
  const std::optional<std::string_view> observed = bytes ? std::optional<std::string_view>(*bytes) : std::nullopt;
  auto applied = store::apply_cached_repository(store, observed, mutations, {});
  // Another pull of the same reference may have committed the very same
  // record meanwhile, and its commit can make this one fail; what counts is
  // that the document, read again, now records it.
  if (!applied && !records_checkpoint(store, closure)) return std::unexpected(std::move(applied).error());
  return {};
}

err::Result<hub::Closure> resolve_closure(const PullRequest& request) {
  const Ledger ledger = pull_ledger(request.cancellation, request.sample_seconds);
  MV_TRY(ledger.check_running());
  if (auto pinned = pinned_local_closure(request)) {
    auto planned = plan_against_store(request, *pinned);
    // The local answer counts only if the plan wants nothing. With even one object absent, or
    // planning refused, the hub is asked, since a local closure cannot supply URLs.
    if (planned && planned->first.wanted.empty()) return std::move(*pinned);
  }
  const policy::SourcePolicy policy = pull_policy(request);
  return hub::closure_all(shared_client(), request.hub, request.refspec, request.lane, request.credential, policy,
                          request.deadline.value_or(Deadline{}), ledger);
}

err::Result<PullReport> pull(const PullRequest& request) {
  const Ledger ledger = pull_ledger(request.cancellation, request.sample_seconds);
  MV_TRY(ledger.check_running());
  // Taken before planning and held until return, so the registration spans the plan, the transfer,
  // the proof and the local record.
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(request.store.root()));
  const policy::SourcePolicy policy = pull_policy(request);
  const Deadline deadline = request.deadline.value_or(Deadline{});

  // Nothing to move: answered from the store, with no network call.
  std::optional<hub::Closure> candidate = request.closure;
  // A closure given by the caller takes precedence; the pinned reference is tried only without
  // one.
  if (!candidate) candidate = pinned_local_closure(request);
  if (candidate) {
    auto planned = plan_against_store(request, *candidate);
    // Both conditions are needed. If all objects are held but the document does not record the
    // checkpoint, control falls through, so that the proof and record_locally still run.
    if (planned && planned->first.wanted.empty() && records_checkpoint(request.store, *candidate)) {
      if (request.on_plan) request.on_plan(planned->first);
      // Checked again because the callback may have run for long or cancelled the pull itself.
      MV_TRY(ledger.check_running());
      return std::move(planned->second);
    }
  }

  hub::Closure closure;
  // The caller's closure is reused only if it can obtain URLs. One built by pinned_local_closure
  // has a zero limit here and is replaced by the hub's answer.
  if (request.closure && request.closure->presign_max_digests != 0) {
    closure = *request.closure;
  } else {
    closure = MV_TRY(hub::closure_all(shared_client(), request.hub, request.refspec, request.lane,
                                      request.credential, policy, deadline, ledger));
  }
  auto [plan, report] = MV_TRY(plan_against_store(request, closure));
  const std::uint64_t wanted_bytes = MV_TRY(plan.wanted_bytes());
  if (request.allowance) {
    // The pair is bytes first, then objects. An exact fit passes: an allowance of 100 bytes and 2
    // objects admits a plan for just that.
    const auto [bytes, objects] = *request.allowance;
    if (plan.wanted.size() > objects || wanted_bytes > bytes)
      return err::refusef(Code::CAPACITY_EXHAUSTED,
                          "download needs {} new bytes and {} new objects; host allowance is {} bytes and {} objects",
                          wanted_bytes, plan.wanted.size(), bytes, objects);
  }
  // Runs before the disk check, so a caller may see a plan whose pull is then refused for space.
  if (request.on_plan) request.on_plan(plan);
  MV_TRY(ledger.check_running());
  MV_TRY(store::admits(request.store, wanted_bytes));
  ledger.advance();

  if (!plan.wanted.empty()) {
    const std::shared_ptr<unsynced::Epoch> epoch = MV_TRY(unsynced::Epoch::begin_every(request.store, kEpochEvery));
    // Only the fetches write through this handle, which shares the epoch. Reads and checks below
    // go on using request.store.
    const store::Store syncing = request.store.syncing(epoch);
    // Fetches the wanted objects of `part` (in the plan's order) as a fetch
    // of their own; what is left for later stays in `rest`.
    std::vector<ids::ObjectRef> rest = plan.wanted;
    const auto fetch_part = [&](std::vector<ids::ObjectRef> part) -> err::Result<void> {
      if (part.empty()) return {};
      // Must precede the move of `part` below, or the search would run over an emptied vector. In
      // the last call `part` was itself moved out of `rest`, so nothing is left to erase.
      std::erase_if(rest, [&](const ids::ObjectRef& o) { return std::find(part.begin(), part.end(), o) != part.end(); });
      // Works on a copy because plan.wanted must keep the full list: the `wanted` helper and the
      // test after the transfer both read it.
      fetch::FetchPlan subset = plan;
      subset.wanted = std::move(part);
      Leases leases(deadline, shared_client(), request.hub, request.credential, policy, ledger, subset.wanted,
                    closure.presign_max_digests);
      const FetchOutcome out =
          MV_TRY(fetch_wanted_bounded(syncing, subset, leases, policy, request.credential, deadline, ledger,
                                      request.streams_start, request.streams, request.on_object, report.backfill));
      // Levels and stream count are overwritten, so they describe the last part that ran, while
      // the counters add up. Backoffs of 1, 0 and 2 over three parts report 3.
      report.pace_levels = out.pace.levels;
      report.backoffs += out.pace.backoffs;
      report.streams = out.pace.level;
      report.fetched += out.fetched;
      report.bytes_moved += out.bytes_moved;
      report.cached += out.cached;
      report.bytes_cached += out.bytes_cached;
      return {};
    };
    // Gives a list of one if the object still has to be fetched, else an empty list, which
    // fetch_part accepts as nothing to do.
    const auto wanted = [&](const std::optional<ids::ObjectRef>& object) {
      std::vector<ids::ObjectRef> out;
      if (object && std::find(plan.wanted.begin(), plan.wanted.end(), *object) != plan.wanted.end())
        out.push_back(*object);
      return out;
    };
    // The hub's object list is held to the manifest before any object the
    // manifest does not name could move: the manifest and the header it
    // names come first, alone, and the declared set must be exactly their
    // walk's closure before the rest is fetched.
    if (plan.manifest) {
      MV_TRY(fetch_part(wanted(plan.manifest)));
      // The header is known only from the manifest's content, so the manifest must have landed
      // before this read.
      const manifest::Manifest doc = MV_TRY(request.store.read_manifest(*plan.manifest));
      MV_TRY(fetch_part(wanted(doc.header())));
      MV_TRY(plan.check_closure(request.store, walk_for(closure)));
    }
    // With M, H, A and B wanted, where M is the manifest and H its header, `rest` is down to A and
    // B here.
    MV_TRY(fetch_part(std::move(rest)));
    // The epoch is finished before the repository document is written, so that the document does
    // not name objects whose deferred syncs are still pending.
    if (epoch) {
      const unsynced::Durability d = MV_TRY(epoch->finish());
      report.durability.syncs = d.syncs;
      report.durability.sync_seconds = d.seconds;
    }
  }
  MV_TRY(ledger.check_running());
  // Nothing was wanted and the record exists, so proof and record are skipped. After a transfer
  // plan.wanted is still non-empty and both run.
  if (plan.wanted.empty() && records_checkpoint(request.store, closure)) return report;
  // The proof comes before the record: the local document may name a checkpoint only after the
  // walk over the store has succeeded.
  MV_TRY(plan.complete_with(request.store, walk_for(closure)));
  MV_TRY(record_locally(request.store, closure));
  return report;
}

}  // namespace morvelin_core::transport::pull
