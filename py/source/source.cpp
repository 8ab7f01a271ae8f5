// `Store.resolve_source`: an immutable provider URI turned into an exact
// selection (member rows, their content manifest, the hosts a download may
// reach) by one resolution and, where the caller names no carrier, the
// provider headers. `Store.materialize_source`: exact provider members made
// present in the store under a source tree root, resumably. URLs, hosts and
// the credential live for the call only; nothing of them reaches a root.
// Arguments are converted with the interpreter lock held; provider work and
// downloads run without it, the download taking it only to call the
// progress callback.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/ingest/preparation/request.hpp"
#include "core/providers/heads.hpp"
#include "core/providers/materialize.hpp"
#include "core/providers/resolve.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/http/policy.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/transfer/pull.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace providers = core::providers;
namespace transport = core::transport;

// The Python binding's download settings: a durable checkpoint every 64 MiB
// of a member, 16 workers.
constexpr std::uint64_t kPartBytes = 67'108'864;
constexpr std::uint64_t kStreams = 16;

// The named carriers, or the members the provider headers choose for the
// named profiles (none named: the one profile they establish). A source of
// exactly one carrier and nothing named takes that carrier without reading
// a header, so `registry` is read only where headers are planned.
core::err::Result<providers::Resolution> select(const PyStore& self, const providers::Resolution& all,
                                                const std::vector<std::string>& carriers,
                                                const std::vector<std::string>& profiles,
                                                const std::optional<std::string>& registry,
                                                const core::ingest::preflight::HeadAccess& access) {
  if (!carriers.empty()) return all.select(carriers);
  if (profiles.empty() && std::ranges::count_if(all.members, &providers::ResolvedMember::selectable) == 1)
    return all.select({std::ranges::find_if(all.members, &providers::ResolvedMember::selectable)->path});
  const auto effective = MV_TRY(core::ingest::source::effective_registry(self.store(), registry));
  // The preflight removes its scratch directory on every return.
  const std::filesystem::path scratch =
      std::filesystem::path(self.store().root()) / "tmp" / fmt::format("source-select-{}", core::sys::now_nanos_unique());
  const std::vector<std::string> names = MV_TRY(core::ingest::preflight::select_members(
      effective.label, effective.bytes, all, profiles, access, scratch));
  return all.select(names);
}

py::dict resolve_source(const PyStore& self, py::handle source_uri, py::handle carriers_arg, py::handle profiles_arg,
                        py::handle files_arg, py::handle credential, py::handle huggingface, py::handle civitai,
                        py::handle allow_local, py::handle registry_arg) {
  const std::string uri = convert::text(source_uri, "source_uri");
  const std::vector<std::string> carriers = text_list(carriers_arg, "carriers");
  const std::vector<std::string> profiles = text_list(profiles_arg, "profiles");
  const std::vector<std::string> files = text_list(files_arg, "files");
  const std::string spec = convert::text(credential, "credential");
  const std::optional<std::string> hf_base = convert::optional_text(huggingface, "huggingface");
  const std::optional<std::string> civitai_base = convert::optional_text(civitai, "civitai");
  const bool local = convert::boolean(allow_local, "allow_local");
  const std::optional<std::string> registry = convert::optional_byte_copy(registry_arg, "registry");

  // Decided before the URI is even parsed: one way of naming a selection.
  if (!carriers.empty() + !profiles.empty() + !files.empty() > 1)
    errors::raise(errors::to_py(core::err::Refusal{core::err::Code::TRANSACTION_CONFLICT,
                                                   "choose carriers, reviewed profiles or exact ordinary files"}));
  const providers::SourceUri source = errors::or_refuse(providers::SourceUri::parse(uri));
  const ProviderAccess access = provider_access(source, spec, hf_base, civitai_base, local);
  const providers::Endpoints& endpoints = access.endpoints;
  const transport::hub::ScopedHeaders& scoped = access.credential;
  const transport::policy::SourcePolicy policy = endpoints.policy(source);

  const providers::Resolution chosen = errors::call_without_gil([&]() -> core::err::Result<providers::Resolution> {
    if (!files.empty()) return providers::resolve_files(source, files, endpoints, scoped, {});
    const providers::Resolution all = MV_TRY(providers::resolve(source, endpoints, scoped, {}));
    return select(self, all, carriers, profiles, registry, {source, endpoints, scoped, {}});
  });
  const core::manifest::Manifest manifest = errors::or_refuse(providers::content_manifest(chosen));
  const core::ids::ObjectRef sealed = manifest.object_ref();

  py::dict d;
  d["canonical"] = convert::to_str(source.text());
  d["selection_sha256"] = convert::to_str(chosen.selection_digest);
  d["content_manifest_digest"] = convert::to_str(sealed.id());
  d["content_manifest_length"] = py::int_(sealed.length);
  py::list members;
  for (const providers::ResolvedMember& m : chosen.members)
    members.append(py::make_tuple(convert::to_str(m.path), convert::to_str("sha256:" + m.sha256), py::int_(m.length),
                                  convert::to_str(m.url)));
  d["members"] = members;
  py::list allowed;
  for (const std::string& h : policy.allowed_hosts) allowed.append(convert::to_str(h));
  d["allowed_hosts"] = allowed;
  py::list credential_hosts;
  credential_hosts.append(convert::to_str(access.host));
  d["credential_hosts"] = credential_hosts;
  return d;
}

py::dict materialize_source(const PyStore& self, py::handle owner, py::handle members, py::handle allowed_hosts,
                            py::handle credential_hosts, py::handle credential, py::handle allow_local,
                            py::handle progress) {
  const std::string owner_id = convert::text(owner, "owner");
  // The rows are taken as given, not resolved again: an exact selection
  // with no source text of its own.
  providers::Resolution selection;
  selection.members = member_rows(members, "members", &obj_ref);
  std::vector<std::string> hosts = text_list(allowed_hosts, "allowed_hosts");
  const std::vector<std::string> scope = text_list(credential_hosts, "credential_hosts");
  const std::string spec = convert::text(credential, "credential");
  const bool local = convert::boolean(allow_local, "allow_local");

  const transport::hub::ScopedHeaders scoped = errors::or_refuse(transport::hub::credential_from_spec(spec, scope));
  transport::policy::SourcePolicy policy;
  policy.allowed_hosts = std::move(hosts);
  policy.max_hops = 5;
  policy.allow_local = local;

  transport::prefix::SourceDownload options;
  options.part_bytes = kPartBytes;
  options.streams = kStreams;
  options.cancel = std::make_shared<transport::ledger::PullCancellation>();
  ProgressRelay relay(py::reinterpret_borrow<py::object>(progress), options.cancel);
  transport::prefix::DownloadProgress report;
  if (!progress.is_none()) report = [&](std::uint64_t present, std::uint64_t total) { relay.report(present, total); };

  auto done = errors::without_gil([&] {
    return providers::materialize_selected_with_options(self.store(), owner_id, selection, policy, scoped, {}, report,
                                                        options);
  });
  // A callback's exception wins over whatever the download gave.
  relay.raise_kept();
  const providers::Materialized got = errors::or_refuse(std::move(done));
  std::uint64_t transferred = 0;
  for (const providers::Pulled& m : got.members) transferred += m.fetched;
  py::dict d;
  d["artifact"] = tree_root_dict(got.root);
  d["transferred_bytes"] = py::int_(transferred);
  return d;
}

}  // namespace

void add_source_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(
      cls,
      "resolve_source($self, source_uri, carriers=..., *, profiles=..., files=..., credential=..., huggingface=None, "
      "civitai=None, allow_local=False, registry=None)",
      "Resolve immutable provider URIs to reviewed carriers or exact ordinary files.\n"
      "With nothing named, a source of several carriers selects its reviewed profile from\n"
      "the provider headers. Deployment adapters own credentials and optional loopback\n"
      "origins; `registry` extends the built-in and Store-bound registry.",
      &resolve_source, arg("source_uri"), arg("carriers") = py::list(), py::kw_only(), arg("profiles") = py::list(),
      arg("files") = py::list(), arg("credential") = py::str(""), arg("huggingface") = py::none(),
      arg("civitai") = py::none(), arg("allow_local") = py::bool_(false), arg("registry") = py::none());
  bind::method(
      cls,
      "materialize_source($self, owner, members, *, allowed_hosts, credential_hosts=..., credential=..., "
      "allow_local=False, progress=None)",
      "Members are accepted exact (logical member, raw SHA-256, length, URL) rows.\n"
      "URLs and credentials are used for this call only and are never persisted in roots.\n"
      "\n"
      "`progress(present, total)` is called from download threads, with the GIL, as bytes\n"
      "become durable: `present` counts the selection's distinct objects already held plus\n"
      "the bytes this call has durably written, out of `total`. It drops only if retained\n"
      "bytes had to be discarded. An exception it raises stops the download (retained\n"
      "progress is kept) and is raised from this call.",
      &materialize_source, arg("owner"), arg("members"), py::kw_only(), arg("allowed_hosts"),
      arg("credential_hosts") = py::tuple(), arg("credential") = py::str(""), arg("allow_local") = py::bool_(false),
      arg("progress") = py::none());
}

}  // namespace quill::store
