#include "core/providers/materialize.hpp"

#include <algorithm>
#include <set>

#include "core/providers/heads.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/roots/prefix.hpp"

namespace morvelin_core::providers {

namespace prefix = transport::prefix;
namespace ledger = transport::ledger;

err::Result<Materialized> materialize_selected_with_options(
    const store::Store& store, std::string_view owner, const Resolution& selection,
    const transport::policy::SourcePolicy& policy, const transport::hub::CredentialProvider& credential,
    const ledger::Deadline& deadline, const prefix::DownloadProgress& progress,
    const prefix::SourceDownload& options) {
  const manifest::Manifest manifest = MV_TRY(content_manifest(selection));
  MV_TRY(source_artifact::check_roster(owner, manifest));
  source_artifact::Writer writer =
      MV_TRY(source_artifact::Writer::open(store, owner, manifest.object_ref(), options.fault));
  const std::vector<ids::ObjectRef> objects = selection.objects();
  // The distinct objects' sum is checked once; every partial sum below
  // stays under it.
  MV_TRY(selection.object_bytes());
  const fetch::FetchPlan plan = MV_TRY(fetch::FetchPlan::of_objects(store, kSelectedSession, objects));
  ledger::Ledger ledger = ledger::Ledger::with_resolution(ledger::Ledger::kDefaultResolution);
  if (options.cancel) ledger.attach_cancellation(options.cancel);

  // The whole selection is listed in the root in one write before any byte
  // lands, so collection never takes an object that is still arriving.
  std::vector<ids::ObjectRef> expected;
  for (const ResolvedMember& m : selection.members) expected.push_back({m.sha256, m.length});
  MV_TRY(writer.hold_expected(expected));

  // An object the plan found held was verified by it (a current record or
  // a fresh hash); the rest are wanted and get a grant each. A digest is
  // looked at for its first member only.
  std::vector<prefix::SourceJob> jobs;
  std::vector<std::optional<std::size_t>> job_of(selection.members.size());
  std::set<std::string, std::less<>> seen;
  std::uint64_t present = 0;
  for (std::size_t i = 0; i < selection.members.size(); ++i) {
    const ResolvedMember& m = selection.members[i];
    if (!seen.insert(m.sha256).second) continue;
    const ids::ObjectRef ref{m.sha256, m.length};
    const bool held = std::any_of(plan.held.begin(), plan.held.end(),
                                  [&](const ids::ObjectRef& h) { return h.sha256 == ref.sha256; });
    if (held) {
      present += ref.length;  // within the distinct objects' sum, checked above
      continue;
    }
    job_of[i] = jobs.size();
    jobs.push_back({MV_TRY(fetch::DeliveryGrant::mint(plan, ref)), m.url});
  }

  const std::vector<std::uint64_t> fetched = MV_TRY(
      prefix::fetch_sources(store, owner, jobs, policy, credential, deadline, ledger, options, present, progress));

  Materialized out;
  for (std::size_t i = 0; i < selection.members.size(); ++i) {
    const ResolvedMember& m = selection.members[i];
    MV_TRY(writer.landed(expected[i]));
    if (job_of[i])
      out.members.push_back({m.path, m.sha256, m.length, fetched[*job_of[i]], false});
    else
      out.members.push_back({m.path, m.sha256, m.length, 0, true});
  }
  MV_TRY(plan.complete(store));
  MV_TRY(prefix::discard_owner(store, owner));
  out.root = MV_TRY(std::move(writer).finish(manifest));
  return out;
}

}  // namespace morvelin_core::providers
