// `Store.materialize_source`: exact provider members made present in the
// store under a source tree root, resumably. URLs, hosts and the credential
// live for the call only; nothing of them reaches a root. Arguments are
// converted with the interpreter lock held; the download runs without it
// and takes it only to call the progress callback.
#include <memory>
#include <string>
#include <vector>

#include "core/providers/materialize.hpp"
#include "core/transport/hub.hpp"
#include "core/transport/policy.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/pull.hpp"
#include "py/store.hpp"
#include "py/store_bind.hpp"

namespace quill::store {

namespace {

namespace providers = core::providers;
namespace transport = core::transport;

// The Python binding's download settings: a durable checkpoint every 64 MiB
// of a member, 16 workers.
constexpr std::uint64_t kPartBytes = 67'108'864;
constexpr std::uint64_t kStreams = 16;

py::dict materialize_source(const PyStore& self, py::handle owner, py::handle members, py::handle allowed_hosts,
                            py::handle credential_hosts, py::handle credential, py::handle allow_local,
                            py::handle progress) {
  const std::string owner_id = convert::text(owner, "owner");
  // The rows are taken as given, not resolved again: an exact selection
  // with no source text of its own.
  providers::Resolution selection;
  for (const py::tuple& row : convert::rows(members, "members", 4)) {
    providers::ResolvedMember m;
    m.path = convert::text(row[0], "members");
    const std::string id = convert::text(row[1], "members");
    m.length = convert::integer<std::uint64_t>(row[2], "members");
    m.sha256 = obj_ref(id, m.length).sha256;
    m.url = convert::text(row[3], "members");
    m.selectable = true;
    selection.members.push_back(std::move(m));
  }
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
