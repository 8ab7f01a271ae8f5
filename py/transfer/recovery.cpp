// Checkpoint recovery from Python: a host walks a durability journal page by
// page as soon as a link is resident, copies each object it names to an
// outside object store through one signed PUT, and on another machine
// fetches them back through the ordinary verified admission.
//
// The upload grant and the URL live only in this call's memory: they carry
// the authorisation, so they are never written to the store, a log or a
// file. No hub credential is sent with either.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/checkpoint/durability.hpp"
#include "core/derived/results/restore_derived.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"
#include "core/transport/objects/pull.hpp"
#include "core/transport/hub/push.hpp"
#include "core/transport/objects/ranged.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace durability = morvelin_core::durability;
namespace fetch = core::fetch;
namespace transport = morvelin_core::transport;
using core::ids::ObjectRef;
using err::Code;

// A range lane's part: a checkpoint object arrives whole or in 64 MiB parts.
constexpr std::uint64_t kPart = 67'108'864;

// The id must carry its "sha256:" prefix here: a recovery host keeps ids as
// the journal writes them, and a bare digest is a sign of another source.
ObjectRef prefixed_ref(std::string_view context, py::handle id, std::string_view id_arg, py::handle length,
                       std::string_view length_arg) {
  const std::string text = errors::or_refuse(core::ids::prefixed(context, convert::text(id, id_arg)));
  return ObjectRef{text.substr(7), convert::integer<std::uint64_t>(length, length_arg)};
}

// One host, the URL's own; no redirect; local answers only when asked for.
transport::policy::SourcePolicy one_host(std::string_view url, bool allow_local) {
  transport::policy::SourcePolicy policy;
  policy.allowed_hosts = {errors::or_refuse(transport::policy::base_host(url))};
  policy.max_hops = 0;
  policy.allow_local = allow_local;
  return policy;
}

// The one-object plan a transfer checks residency with.
err::Result<fetch::FetchPlan> single_plan(const core::store::Store& store, std::string_view session,
                                          const ObjectRef& object, bool manifest) {
  if (manifest) return fetch::FetchPlan::of(store, session, object, std::span(&object, 1));
  return fetch::FetchPlan::of_objects(store, session, std::span(&object, 1));
}

py::object ref_or_none(const std::optional<ObjectRef>& ref) {
  if (!ref) return py::none();
  return convert::to_str(ref->id());
}

py::dict checkpoint_page(const PyStore& self, py::handle head_id, py::handle head_length, py::handle operation_id,
                         py::handle slot, py::handle plan_digest, py::handle offset, py::handle limit) {
  const ObjectRef head = prefixed_ref("source checkpoint", head_id, "head_id", head_length, "head_length");
  const std::string operation = convert::text(operation_id, "operation_id");
  const std::string slot_text = convert::text(slot, "slot");
  const std::string plan = convert::text(plan_digest, "plan_digest");
  const auto from = convert::integer<std::uint64_t>(offset, "offset");
  const auto most = convert::integer<std::uint64_t>(limit, "limit");
  const durability::Window window =
      errors::call_without_gil([&] { return durability::local_window(self.store(), head, from, most); });
  // A page read under another operation's name must not be replayed into
  // this one, even though the link itself is sound.
  if (window.link.operation != operation + "/" + slot_text || window.link.plan != plan)
    errors::raise(errors::to_py(
        err::Refusal{Code::CROSS_SUBJECT_REPLAY, "checkpoint link differs from its operation, slot or plan"}));
  py::list objects;
  for (const auto& [ref, kind] : window.page) {
    py::dict o;
    o["kind"] = convert::to_str(kind == durability::CacheKind::Blob ? "blob" : "manifest");
    o["object_id"] = convert::to_str(ref.id());
    o["length"] = py::int_(ref.length);
    objects.append(o);
  }
  py::dict d;
  d["operation"] = convert::to_str(window.link.operation);
  d["plan_digest"] = convert::to_str(window.link.plan);
  d["index"] = py::int_(window.link.index);
  d["bytes"] = py::int_(window.link.bytes);
  d["previous"] = ref_or_none(window.link.prev);
  d["progress"] = ref_or_none(window.link.progress);
  d["next_offset"] = window.more ? py::object(py::int_(window.next)) : py::object(py::none());
  d["objects"] = objects;
  return d;
}

py::dict checkpoint_push(const PyStore& self, py::handle object_id, py::handle length, py::handle manifest,
                         py::handle grant, py::handle allow_local) {
  const ObjectRef object = prefixed_ref("checkpoint object", object_id, "object_id", length, "length");
  const bool is_manifest = convert::boolean(manifest, "manifest");
  const transport::push::UploadGrant upload =
      errors::or_refuse(transport::push::UploadGrant::parse(convert::text(grant, "grant")));
  const transport::policy::SourcePolicy policy = one_host(upload.url, convert::boolean(allow_local, "allow_local"));
  const transport::push::Pushed pushed = errors::call_without_gil([&]() -> err::Result<transport::push::Pushed> {
    // The caller's length is proven against the store before a socket
    // opens: a push of bytes the store cannot vouch for would upload
    // something other than what the journal names.
    auto plan = single_plan(self.store(), "checkpoint-upload", object, is_manifest);
    // A copy at another length is no more the object named than no copy.
    if ((!plan && plan.error().code == Code::LENGTH_MISMATCH) || (plan && !plan->wanted.empty()))
      return err::refuse(Code::OBJECT_ABSENT, "checkpoint upload object is not verified locally");
    if (!plan) return std::unexpected(std::move(plan.error()));
    const transport::ledger::Ledger ledger;
    const transport::hub::Anonymous anonymous;
    return transport::push::push_object(self.store(), object.sha256, is_manifest, upload, policy, anonymous,
                                        "application/octet-stream", transport::ledger::Deadline{}, ledger);
  });
  py::dict d;
  d["http_status"] = py::int_(pushed.http_status);
  d["transferred"] = py::int_(pushed.transferred);
  d["held"] = py::bool_(pushed.held);
  return d;
}

// The derived transaction a fetched object is restored into: None, or a
// pair (transaction id, restore writer epoch).
struct DerivedRestore {
  std::string transaction;
  std::uint64_t epoch = 0;
};

std::optional<DerivedRestore> derived_restore_of(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // A pair is a tuple, as every (id, length)-like pair of these bindings.
  if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2)
    convert::type_error("derived_restore", "None or a (transaction id, epoch) tuple", obj);
  const auto pair = py::reinterpret_borrow<py::tuple>(obj);
  return DerivedRestore{convert::text(pair[0], "derived_restore"),
                        convert::integer<std::uint64_t>(pair[1], "derived_restore")};
}

py::dict checkpoint_fetch(const PyStore& self, py::handle object_id, py::handle length, py::handle manifest,
                          py::handle url, py::handle allow_local, py::handle derived_restore) {
  const ObjectRef object = prefixed_ref("checkpoint object", object_id, "object_id", length, "length");
  const bool is_manifest = convert::boolean(manifest, "manifest");
  const std::string source = convert::text(url, "url");
  const transport::policy::SourcePolicy policy = one_host(source, convert::boolean(allow_local, "allow_local"));
  const std::optional<DerivedRestore> restore = derived_restore_of(derived_restore);
  // A transaction's progress is kept in blobs; a manifest named as one is
  // a caller's mistake, refused before the store is read.
  if (restore && is_manifest)
    errors::or_refuse(err::Result<void>(err::refuse(Code::KEY_GRAMMAR, "derived progress restores blob objects, not manifests")));
  const auto fetched = errors::call_without_gil([&]() -> err::Result<durability::Restored> {
    const auto fetch_one = [&]() -> err::Result<durability::Restored> {
      const fetch::FetchPlan plan = MV_TRY(single_plan(self.store(), "checkpoint-download", object, is_manifest));
      if (plan.wanted.empty()) return durability::Restored{0, true};
      const fetch::DeliveryGrant grant = MV_TRY(fetch::DeliveryGrant::mint(plan, object));
      const transport::ledger::Ledger ledger;
      const transport::ledger::Deadline none;
      const transport::hub::Anonymous anonymous;
      const transport::pull::Road road{policy, anonymous, none, ledger};
      const transport::pull::Fetched got =
          MV_TRY(transport::ranged::fetch_ranged(self.store(), grant, source, road, 1, kPart, nullptr));
      return durability::Restored{got.bytes, false};
    };
    if (!restore) return fetch_one();
    // The handle's metadata is opened for reads; a derived write makes the
    // catalog's derived-row upgrade first.
    MV_TRY(core::meta::Meta::ensure_part_rows(self.store()));
    return durability::restore_derived(self.store(), *self.meta(), restore->transaction, restore->epoch, object,
                                       fetch_one);
  });
  py::dict d;
  d["transferred"] = py::int_(fetched.moved);
  d["held"] = py::bool_(fetched.held);
  return d;
}

}  // namespace

void add_recovery_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls,
               "checkpoint_page($self, head_id, head_length, *, operation_id, slot, plan_digest, offset=0, "
               "limit=128)",
               "One bounded link window, usable as soon as that link alone is resident.", &checkpoint_page,
               arg("head_id"), arg("head_length"), py::kw_only(), arg("operation_id"), arg("slot"),
               arg("plan_digest"), arg("offset") = py::int_(0), arg("limit") = py::int_(128));
  bind::method(cls, "checkpoint_push($self, object_id, length, manifest, grant, *, allow_local=False)",
               "Spend one scoped PUT through the existing Morvelin transport. The caller's expected\n"
               "length is checked before a socket opens, and the grant never leaves process memory.",
               &checkpoint_push, arg("object_id"), arg("length"), arg("manifest"), arg("grant"), py::kw_only(),
               arg("allow_local") = py::bool_(false));
  bind::method(cls,
               "checkpoint_fetch($self, object_id, length, manifest, url, *, allow_local=False, "
               "derived_restore=None)",
               "Fetch one exact recovery object through ordinary digest/length admission.", &checkpoint_fetch,
               arg("object_id"), arg("length"), arg("manifest"), arg("url"), py::kw_only(),
               arg("allow_local") = py::bool_(false), arg("derived_restore") = py::none());
}

}  // namespace quill::store
