// Fetch plans from Python: a caller that moves bytes by its own means plans
// what a store lacks, delivers each wanted object from any reader under a
// delivery grant, and proves completion against the store. The plan's
// canonical document is the only state carried between the calls.
//
// Planning runs with the interpreter lock held; admission and the proofs
// give it up for the core work (a reader's `read` retakes it per call).
#include <string>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace fetch = core::fetch;
using core::ids::ObjectRef;

py::list refs_list(const std::vector<ObjectRef>& refs) {
  py::list out;
  for (const ObjectRef& r : refs) out.append(py::make_tuple(convert::to_str(r.id()), py::int_(r.length)));
  return out;
}

fetch::FetchPlan parsed(py::handle plan) {
  return errors::or_refuse(fetch::FetchPlan::parse(convert::bytes_in_place(plan, "plan")));
}

py::dict fetch_plan(const PyStore& store, py::handle session, py::handle manifest, py::handle manifest_length,
                    py::handle declared) {
  const std::string s = convert::text(session, "session");
  const ObjectRef m = obj_ref(convert::text(manifest, "manifest"),
                              convert::integer<std::uint64_t>(manifest_length, "manifest_length"));
  std::vector<ObjectRef> refs;
  for (const py::tuple& row : convert::rows(declared, "declared", 2))
    refs.push_back(obj_ref(convert::text(row[0], "declared"), convert::integer<std::uint64_t>(row[1], "declared")));
  const fetch::FetchPlan plan = errors::or_refuse(fetch::FetchPlan::of(store.store(), s, m, refs));
  py::dict presence;
  for (const auto& [ref, found] : plan.presences) presence[convert::to_str(ref.id())] = convert::to_str(fetch::name(found));
  py::dict d;
  d["session"] = convert::to_str(plan.session);
  d["manifest"] = convert::to_str(m.id());
  d["held"] = refs_list(plan.held);
  d["wanted"] = refs_list(plan.wanted);
  d["wanted_bytes"] = py::int_(errors::or_refuse(plan.wanted_bytes()));
  d["held_bytes"] = py::int_(errors::or_refuse(plan.held_bytes()));
  d["presence"] = presence;
  d["document"] = py::bytes(plan.canonical_bytes());
  return d;
}

py::dict fetch_admit(const PyStore& store, py::handle plan, py::handle object_id, py::handle reader) {
  const fetch::FetchPlan p = parsed(plan);
  const std::string text = convert::text(object_id, "object_id");
  const std::string_view digest = strip_prefixes(text);
  // The length always comes from the plan, so a grant can never disagree
  // with the plan about it; an object the plan does not name gets 0 and is
  // refused by the minting.
  std::uint64_t length = 0;
  bool found = false;
  for (const auto* list : {&p.wanted, &p.held})
    for (const ObjectRef& r : *list)
      if (!found && r.sha256 == digest) {
        length = r.length;
        found = true;
      }
  const fetch::DeliveryGrant grant = errors::or_refuse(fetch::DeliveryGrant::mint(p, obj_ref(digest, length)));
  Readable readable(py::reinterpret_borrow<py::object>(reader));
  auto admitted = errors::without_gil([&] { return grant.admit(store.store(), readable); });
  if (!admitted && readable.has_error()) readable.raise_error();
  readable.discard_error();
  const fetch::Admitted a = errors::or_refuse(std::move(admitted));
  py::dict d;
  d["id"] = convert::to_str("sha256:" + a.sha256);
  d["length"] = py::int_(a.length);
  d["admitted"] = py::bool_(a.admitted);
  d["key"] = convert::to_str(grant.key());
  return d;
}

py::int_ fetch_complete(const PyStore& store, py::handle plan, bool vasktensors) {
  const fetch::FetchPlan p = parsed(plan);
  errors::call_without_gil([&] {
    if (!vasktensors) return p.complete(store.store());
    return p.complete_with(store.store(), [](const core::store::Store& s, const core::manifest::Manifest& m) {
      return core::checkpoint::walk_vasktensors(s, m);
    });
  });
  return py::int_(errors::or_refuse(p.declared_bytes()));
}

void prepare_readers(const PyStore& self) { errors::or_refuse(self.store().prepare_readers()); }

}  // namespace

void add_fetch(py::module_& m) {
  using py::arg;
  def(m, "fetch_plan(store, session, manifest, manifest_length, declared)",
      "Split one typed Manifest plus its declared blob closure into held and wanted keys.\n"
      "`fetch_admit` routes the root to `manifests/` and every other grant to `blobs/`.",
      &fetch_plan, arg("store"), arg("session"), arg("manifest"), arg("manifest_length"), arg("declared"));
  def(m, "fetch_admit(store, plan, object_id, reader)", "", &fetch_admit, arg("store"), arg("plan"),
      arg("object_id"), arg("reader"));
  def(m, "fetch_complete(store, plan)", "",
      [](const PyStore& store, py::handle plan) { return fetch_complete(store, plan, false); }, arg("store"),
      arg("plan"));
  def(m, "fetch_complete_vasktensors(store, plan)",
      "Prove the unchanged FetchPlan against the manifest and only the selected VaskTensors\n"
      "objects that are read at run time.",
      [](const PyStore& store, py::handle plan) { return fetch_complete(store, plan, true); }, arg("store"),
      arg("plan"));
}

void add_prepare_readers(py::class_<PyStore>& cls) {
  bind::method(cls, "prepare_readers($self)", "", &prepare_readers);
}

}  // namespace quill::store
