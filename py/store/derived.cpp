// Derived declarations and previews, the derived transaction lifecycle by
// id, and model asset updates, as Store methods. Declarations are walked
// with the interpreter lock held; every core call runs without it.
#include "py/store/derived.hpp"

#include <Python.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/collect/gc.hpp"
#include "core/derived/checkpoints/adoption.hpp"
#include "core/derived/results/asset_update.hpp"
#include "core/derived/results/commit.hpp"
#include "core/derived/writing/estimate.hpp"
#include "core/derived/writing/inspect.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/results/retention.hpp"
#include "core/format/dtype.hpp"
#include "core/header/header_cbor.hpp"
#include "py/frame/convert.hpp"
#include "py/documents/docs.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace dv = core::derived;
using core::ids::ObjectRef;
using err::Code;

// Counts only files given inline as base64 text. Companions given as object references go to a
// separate list and don't use up this allowance, so 16 inline files plus 5 references pass the
// check and 17 inline files are refused.
constexpr std::size_t kInlineFilesMax = 16;

// Turns a core refusal into a Python exception and throws it, so the interpreter lock must be held
// here. Callers rely on noreturn: dtype dereferences its parsed value straight after the call, and
// config would otherwise return without a kind set.
[[noreturn]] void refuse(err::Refusal refusal) { errors::raise(errors::to_py(refusal)); }

// PyDict_Check also accepts subclasses of dict, so an OrderedDict passes while other mapping types
// don't.
bool is_dict(py::handle h) { return PyDict_Check(h.ptr()) != 0; }

// Gate for each nested dict in a declaration. The type is checked first because reinterpret_borrow
// does no check of its own; it only takes a new reference, so the result stays valid after a
// temporary argument is gone.
py::dict dict_arg(py::handle h, std::string_view arg) {
  if (!is_dict(h)) convert::type_error(arg, "dict", h);
  return py::reinterpret_borrow<py::dict>(h);
}

// The value under `key` of a declaration dict, or nothing when absent.
std::optional<py::object> get(const py::dict& d, std::string_view key) {
  // Absence means that the key isn't there. A key present with the value None comes back as a None
  // object, not as nullopt, so optional fields such as "source" must be left out of the dict
  // instead of being set to None.
  py::str k = convert::to_str(key);
  if (!d.contains(k)) return std::nullopt;
  return py::reinterpret_borrow<py::object>(d[k]);
}

// Required counterpart of get. The dereference below relies on missing() never returning; if it
// did, an empty optional would be read. `what` names the enclosing object for the error, `key` the
// absent field.
py::object need(const py::dict& d, std::string_view what, std::string_view key) {
  auto v = get(d, key);
  if (!v) missing(what, key);
  return std::move(*v);
}

// Keeps order and duplicates as given, and an empty sequence gives an empty vector. Each item is
// converted under the same argument name, so an error points at the argument and not at the
// position within it.
std::vector<std::string> texts(py::handle seq, std::string_view arg) {
  std::vector<std::string> out;
  for (const py::object& item : convert::sequence(seq, arg)) out.push_back(convert::text(item, arg));
  return out;
}

// An empty sequence is accepted and gives a shape with no dimensions. Nothing here multiplies the
// dimensions or compares them with a dtype or encoding; this only converts them.
std::vector<std::uint64_t> shape(py::handle seq, std::string_view arg) {
  std::vector<std::uint64_t> out;
  for (const py::object& item : convert::sequence(seq, arg)) out.push_back(convert::integer<std::uint64_t>(item, arg));
  return out;
}

// Used for both the logical dtype of a tensor and the stored dtype of its parts. A value that
// isn't text fails in convert::text under the argument's name, while text that isn't a known name
// is refused with DTYPE_UNKNOWN.
core::dtype::Dtype dtype(py::handle h, std::string_view arg) {
  const std::string name = convert::text(h, arg);
  auto parsed = core::dtype::Dtype::parse(name);
  if (!parsed) refuse(err::Refusal{Code::DTYPE_UNKNOWN, fmt::format("{} is outside the closed dtype enum", err::quote(name))});
  return *parsed;
}

// A (str, int) tuple as an object reference.
ObjectRef ref_pair(py::handle value, std::string_view arg) {
  // The order of the two tests matters: PyTuple_GET_SIZE is an unchecked macro and may only be
  // applied once PyTuple_Check has passed. A two-item list is rejected too, which lets
  // parse_declaration tell references from other values by type.
  if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2)
    convert::type_error(arg, "tuple of (str, int)", value);
  auto t = py::reinterpret_borrow<py::tuple>(value);
  const std::string id = convert::text(t[0], arg);
  return obj_ref(id, convert::integer<std::uint64_t>(t[1], arg));
}

// Describes where an existing part comes from. All four keys are required, so a reference to a
// source part is either complete or an error; nothing is filled in from the surrounding tensor.
dv::PartSource part_source(py::handle value) {
  const py::dict d = dict_arg(value, "source");
  constexpr std::string_view kKeys[] = {"source", "component", "tensor", "role"};
  only_keys(d, "part source", kKeys);
  dv::PartSource s;
  s.source = convert::text(need(d, "part source", "source"), "source");
  s.component = convert::text(need(d, "part source", "component"), "component");
  s.tensor = convert::text(need(d, "part source", "tensor"), "tensor");
  s.role = convert::text(need(d, "part source", "role"), "role");
  return s;
}

// Builds one added tensor from its dict. `component` is used for error text only; the tensor's
// place is decided by the component whose `add` list receives it.
dv::TensorDeclaration tensor(std::string_view component, std::string key, py::handle value) {
  const py::dict d = dict_arg(value, "add");
  // Built before `key` is moved into the declaration below, as the text needs it. For component
  // "model" and key "w" it reads "addition model/w", and a part with role "data" extends it to
  // "addition model/w#data".
  const std::string ctx = fmt::format("addition {}/{}", component, key);
  constexpr std::string_view kKeys[] = {"logical_dtype", "shape", "encoding", "parts"};
  only_keys(d, ctx, kKeys);
  dv::TensorDeclaration t;
  t.key = std::move(key);
  t.dtype = dtype(need(d, "addition", "logical_dtype"), "logical_dtype");
  t.shape = shape(need(d, "addition", "shape"), "shape");
  t.encoding = convert::text(need(d, "addition", "encoding"), "encoding");
  const py::dict parts = dict_arg(need(d, "addition", "parts"), "parts");
  // The dict key is the part's role, so two parts of one tensor can't share a role. Parts are
  // appended in the dict's iteration order, which is insertion order in Python.
  for (auto [k, v] : parts) {
    dv::PartDeclaration p;
    p.role = convert::text(k, "parts");
    const py::dict pd = dict_arg(v, "parts");
    constexpr std::string_view kPartKeys[] = {"dtype", "shape", "source"};
    only_keys(pd, fmt::format("{}#{}", ctx, p.role), kPartKeys);
    p.dtype = dtype(need(pd, "part", "dtype"), "dtype");
    p.shape = shape(need(pd, "part", "shape"), "shape");
    // The source is the one optional field of a part. Without it p.source keeps its default, which
    // marks a part that names no existing source tensor to take its data from.
    if (auto s = get(pd, "source")) p.source = part_source(*s);
    t.parts.push_back(std::move(p));
  }
  return t;
}

// Builds one target component. `drop` and `add` must be present even when empty, whereas `source`
// and `source_component` may each be left out. Unlike config, this function doesn't check that the
// two source fields come as a pair.
dv::ComponentDeclaration component(std::string name, py::handle value) {
  const py::dict d = dict_arg(value, "targets");
  const std::string ctx = "target " + err::quote(name);
  constexpr std::string_view kKeys[] = {"source", "source_component", "drop", "add"};
  only_keys(d, ctx, kKeys);
  dv::ComponentDeclaration c;
  if (auto s = get(d, "source")) c.source = convert::text(*s, "source");
  if (auto s = get(d, "source_component")) c.source_component = convert::text(*s, "source_component");
  c.drop = texts(need(d, "target", "drop"), "drop");
  const py::dict add = dict_arg(need(d, "target", "add"), "add");
  // Each addition gets its own copy of the component name, because the name is needed again for
  // the next tensor. Moving it into the declaration therefore has to wait until this loop has
  // ended.
  for (auto [k, v] : add) c.add.push_back(tensor(name, convert::text(k, "add"), v));
  c.name = std::move(name);
  return c;
}

// Accepts a config only when its kind agrees with its source fields: "copy" and "derive" need both
// `source` and `source_config`, and "add" needs neither.
dv::ConfigDeclaration config(std::string name, py::handle value) {
  const py::dict d = dict_arg(value, "configs");
  constexpr std::string_view kKeys[] = {"kind", "source", "source_config"};
  only_keys(d, "config " + err::quote(name), kKeys);
  const std::string kind = convert::text(need(d, "config", "kind"), "kind");
  dv::ConfigDeclaration c;
  if (auto s = get(d, "source")) c.source = convert::text(*s, "source");
  if (auto s = get(d, "source_config")) c.source_config = convert::text(*s, "source_config");
  // Two flags are needed because a half-filled pair makes both false. With kind "copy" and only
  // `source` given, both and neither are false, no branch matches and the config is refused. The
  // same holds for "add" with a single source field.
  const bool both = c.source && c.source_config;
  const bool neither = !c.source && !c.source_config;
  if (kind == "copy" && both) {
    c.kind = dv::ConfigDeclaration::Kind::Copy;
  } else if (kind == "derive" && both) {
    c.kind = dv::ConfigDeclaration::Kind::Derive;
  } else if (kind == "add" && neither) {
    c.kind = dv::ConfigDeclaration::Kind::Add;
  } else {
    // Also the exit for an unknown kind, so a misspelt kind and a wrong set of source fields give
    // the same MISSING_FIELD refusal.
    refuse(err::Refusal{Code::MISSING_FIELD,
                        fmt::format("config {} has an invalid kind/source combination", err::quote(name))});
  }
  c.name = std::move(name);
  return c;
}

// A tensor without dimensions gives an empty list, not None, so Python callers can iterate over
// the result without a special case.
py::list shape_list(const std::vector<std::uint64_t>& dims) {
  py::list out;
  for (std::uint64_t d : dims) out.append(py::int_(d));
  return out;
}

// Shared by the transaction methods so that a bad id is reported under the same argument name in
// each of them.
std::string transaction_arg(py::handle h) { return convert::text(h, "transaction_id"); }

// ---- Declarations and previews ----

py::bytes derived_declaration(const PyStore&, py::handle sources, py::handle targets, py::handle configs,
                              py::handle order, py::handle max_new_bytes, py::handle files,
                              py::handle work_fingerprint) {
  // The store parameter is unnamed because the result depends on the arguments alone: the
  // declaration is parsed, normalized and encoded without looking at stored data. Calling this
  // neither needs nor creates a transaction.
  dv::Declaration d = declaration_args(sources, targets, configs, order, max_new_bytes, files, work_fingerprint);
  return py::bytes(errors::or_refuse(d.canonical_work_bytes()));
}

py::dict derived_write_estimate(const PyStore& self, py::handle transaction_id, py::handle writer_session_id,
                                py::handle sources, py::handle targets, py::handle configs, py::handle order,
                                py::handle max_new_bytes, py::handle files, py::handle work_fingerprint,
                                py::handle checkpoint) {
  // Everything that comes from Python is turned into C++ values before the lock is released. The
  // lambda below may then use only those values; touching a py:: object inside it would run
  // without the interpreter lock and could corrupt reference counts.
  const std::string id = transaction_arg(transaction_id);
  const auto session = convert::integer<std::uint64_t>(writer_session_id, "writer_session_id");
  dv::Declaration d = declaration_args(sources, targets, configs, order, max_new_bytes, files, work_fingerprint);
  // None means that there is no checkpoint to count from. Any other value must be an (id, length)
  // tuple.
  const std::optional<ObjectRef> head = optional_ref(checkpoint, "checkpoint");
  const core::meta::Meta& meta = self.derived_meta();
  const auto e = errors::call_without_gil([&] {
    // The declaration is moved into the call, so `d` must not be read after this point. The result
    // dict is built afterwards because creating Python objects needs the lock again.
    return dv::estimate::estimate_write(self.store(), meta, id, session, std::move(d), head, unretained());
  });
  py::dict out;
  out["payload_bytes"] = py::int_(e.payload_bytes);
  out["largest_part_bytes"] = py::int_(e.largest_part_bytes);
  out["parts"] = py::int_(e.parts);
  return out;
}

// Copies only descriptive fields into the dict: for each part the role, dtype and shape, and no
// reference to the stored object. A caller can use it to plan a declaration but not to locate the
// bytes.
py::dict tensor_preview(const core::header::KeyedTensor& kt) {
  py::dict t;
  t["key"] = convert::to_str(kt.key);
  t["logical_dtype"] = convert::to_str(kt.tensor.dtype.name());
  t["shape"] = shape_list(kt.tensor.shape);
  t["encoding"] = convert::to_str(kt.tensor.encoding);
  // The identity is computed from the tensor's encoded form instead of being read from a field,
  // and that computation can refuse. In that case the whole preview fails; no dict with a missing
  // identity is returned.
  t["identity"] = convert::to_str(errors::or_refuse(core::cbor::encoded_tensor_identity(kt.tensor)));
  py::list parts;
  for (const auto& rp : kt.tensor.parts) {
    py::dict p;
    p["role"] = convert::to_str(rp.role);
    p["dtype"] = convert::to_str(rp.part.dtype.name());
    p["shape"] = shape_list(rp.part.shape);
    parts.append(std::move(p));
  }
  t["parts"] = std::move(parts);
  return t;
}

// Previews one source manifest. The requested component and config names go to core, which returns
// the source fact, a header and the config bytes; the rest of the function turns these into Python
// objects with the lock held.
py::dict inspect_derived_source(const PyStore& self, py::handle manifest, py::handle manifest_length,
                                py::handle components, py::handle configs) {
  const std::string id = convert::text(manifest, "manifest");
  const ObjectRef ref = obj_ref(id, convert::integer<std::uint64_t>(manifest_length, "manifest_length"));
  const std::vector<std::string> wanted = texts(components, "components");
  const std::vector<std::string> config_names = texts(configs, "configs");
  const core::meta::Meta& meta = self.derived_meta();
  const dv::SourceInspection seen = errors::call_without_gil(
      [&] { return dv::inspect_source(self.store(), meta, ref, wanted, config_names, unretained()); });
  py::dict out;
  // Wraps the single fact in a one-element span to reuse source_facts, so this entry has the same
  // keys as the entries that function produces for longer lists. Index 0 always exists because the
  // span has exactly one element.
  out["source"] = source_facts(std::span(&seen.fact, 1))[0];
  py::list comps;
  for (const auto& c : seen.header.components) {
    // The header can hold components that weren't asked for, so they are filtered here. Output
    // follows header order, not request order: asking for ["b", "a"] from a header with a, b, c
    // yields a, then b. A name repeated in the request still yields one entry.
    if (std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    py::list tensors;
    for (const auto& kt : c.tensors) tensors.append(tensor_preview(kt));
    py::dict cd;
    cd["name"] = convert::to_str(c.name);
    cd["tensors"] = std::move(tensors);
    comps.append(std::move(cd));
  }
  out["components"] = std::move(comps);
  py::list cfgs;
  for (const auto& c : seen.configs) {
    py::dict cd;
    cd["name"] = convert::to_str(c.name);
    cd["data"] = py::bytes(c.bytes);
    cfgs.append(std::move(cd));
  }
  out["configs"] = std::move(cfgs);
  return out;
}

// ---- Lifecycle ----

py::object disposition_result(const dv::DispositionResult& r) { return docs::marshal(r.to_value()); }

py::object derived_adopt(const PyStore& self, py::handle transaction_id, py::handle scratch_root_id) {
  const std::string id = transaction_arg(transaction_id);
  const std::string scratch = convert::text(scratch_root_id, "scratch_root_id");
  const core::meta::Meta& meta = self.derived_meta();
  // The call without the lock finishes before disposition_result runs, since it is that function's
  // argument. The marshalling into Python objects therefore happens with the lock held.
  return disposition_result(
      errors::call_without_gil([&] { return dv::adopt(self.store(), meta, id, scratch); }));
}

// Takes the session id as well as the transaction id, so the request is aimed at one writer
// session. It works on metadata alone, without the store, and core's bool is handed to Python
// unchanged.
bool derived_fence(const PyStore& self, py::handle transaction_id, py::handle writer_session_id) {
  const std::string id = transaction_arg(transaction_id);
  const auto session = convert::integer<std::uint64_t>(writer_session_id, "writer_session_id");
  const core::meta::Meta& meta = self.derived_meta();
  return errors::call_without_gil([&] { return dv::fence(meta, id, session); });
}

py::dict derived_abandon(const PyStore& self, py::handle transaction_id) {
  const std::string id = transaction_arg(transaction_id);
  const core::meta::Meta& meta = self.derived_meta();
  const auto receipt = errors::call_without_gil([&] { return dv::abandon(self.store(), meta, id); });
  py::dict out;
  // A receipt here means that the transaction had already committed, so it was not abandoned. That
  // outcome is returned as state "committed" with the receipt instead of raising; callers must
  // look at `state` before they treat the work as discarded.
  if (receipt) {
    out["state"] = convert::to_str("committed");
    out["receipt"] = docs::marshal(receipt->to_value());
  } else {
    out["state"] = convert::to_str("abandoned");
  }
  return out;
}

py::object derived_dispose(const PyStore& self, py::handle transaction_id) {
  const std::string id = transaction_arg(transaction_id);
  const core::meta::Meta& meta = self.derived_meta();
  return disposition_result(errors::call_without_gil([&] { return dv::dispose(self.store(), meta, id); }));
}

// Maps each possible outcome to a `state` string plus the fields that exist in that state. A
// transaction that isn't known is reported as "absent" and doesn't raise.
py::dict derived_lookup(const PyStore& self, py::handle transaction_id) {
  const std::string id = transaction_arg(transaction_id);
  const core::meta::Meta& meta = self.derived_meta();
  const dv::Lookup found = errors::call_without_gil([&] { return dv::lookup(self.store(), meta, id); });
  py::dict out;
  if (std::holds_alternative<dv::Lookup::Absent>(found.v)) {
    out["state"] = convert::to_str("absent");
  } else if (const auto* open = std::get_if<dv::Lookup::Open>(&found.v)) {
    out["state"] = convert::to_str("open");
    // An open transaction may have no session. The key is then left out rather than set to None,
    // so callers should test for its presence.
    if (open->session) out["writer_session_id"] = py::int_(*open->session);
  } else if (const auto* done = std::get_if<dv::DispositionResult>(&found.v)) {
    out["state"] = convert::to_str("committed");
    out["receipt"] = docs::marshal(done->receipt.to_value());
    out["disposition"] = docs::marshal(done->disposition_value());
  } else {
    // This branch takes every alternative not tested above. If Lookup gains another outcome, it
    // needs its own branch before this one, or it will be reported as abandoned.
    out["state"] = convert::to_str("abandoned");
  }
  return out;
}

using RetentionCall = err::Result<dv::retention::RetainedResult> (*)(const core::store::Store&,
                                                                      const core::meta::Meta&, std::string_view,
                                                                      std::string_view, std::string_view);

// Common body of retain_derived_result and release_derived_retention, which differ only in the
// core function passed as `call`. Its last three parameters are all string views, so the compiler
// won't notice a swap: the order must stay transaction id, receipt digest, retention id.
py::object retention(RetentionCall call, const PyStore& self, py::handle transaction_id,
                     py::handle expected_receipt_digest, py::handle retention_id) {
  const std::string id = transaction_arg(transaction_id);
  const std::string digest = convert::text(expected_receipt_digest, "expected_receipt_digest");
  const std::string owner = convert::text(retention_id, "retention_id");
  const core::meta::Meta& meta = self.derived_meta();
  return docs::marshal(
      errors::call_without_gil([&] { return call(self.store(), meta, id, digest, owner); }).to_value());
}

// Takes the declaration as bytes, not as the separate dicts that derived_declaration accepts. The
// result has the form made by head_dict: the plan digest and the position of the recipient's
// checkpoint head.
py::dict adopt_derived_checkpoint(const PyStore& self, py::handle transaction_id, py::handle source_transaction_id,
                                  py::handle declaration, py::handle head_id, py::handle head_length,
                                  py::handle operation_id, py::handle slot) {
  const std::string id = transaction_arg(transaction_id);
  const std::string source = convert::text(source_transaction_id, "source_transaction_id");
  // This is a view into the Python object and not a copy. It stays valid while the lock is
  // released because the caller's argument keeps that object alive for the length of the call; it
  // must not be stored beyond that.
  const std::string_view text = convert::bytes_in_place(declaration, "declaration");
  const std::string head_text = convert::text(head_id, "head_id");
  const auto length = convert::integer<std::uint64_t>(head_length, "head_length");
  const std::string op = convert::text(operation_id, "operation_id");
  const std::string s = convert::text(slot, "slot");
  const ObjectRef head = obj_ref(head_text, length);
  const core::meta::Meta& meta = self.derived_meta();
  // `id` is the transaction that receives the progress and `source` the one it comes from. Both
  // are plain text, so exchanging them would still compile and reverse the direction of the
  // adoption.
  const dv::Checkpointed done = errors::call_without_gil([&] {
    return dv::adoption::adopt_checkpoint(self.store(), meta, id, source, text, head, op, s, unretained());
  });
  return head_dict(done.plan, done.head);
}

// Takes the same declaration, head, operation and slot as adoption, plus the plan digest the
// caller expects. It returns nothing on success; a refusal from core reaches Python as an
// exception.
void validate_derived_checkpoint(const PyStore& self, py::handle transaction_id, py::handle declaration,
                                 py::handle head_id, py::handle head_length, py::handle operation_id, py::handle slot,
                                 py::handle plan_digest) {
  const std::string id = transaction_arg(transaction_id);
  // As in adoption, the declaration is viewed in place, so the Python argument has to outlive the
  // call below.
  const std::string_view text = convert::bytes_in_place(declaration, "declaration");
  const std::string head_text = convert::text(head_id, "head_id");
  const auto length = convert::integer<std::uint64_t>(head_length, "head_length");
  const std::string op = convert::text(operation_id, "operation_id");
  const std::string s = convert::text(slot, "slot");
  const std::string plan = convert::text(plan_digest, "plan_digest");
  const ObjectRef head = obj_ref(head_text, length);
  const core::meta::Meta& meta = self.derived_meta();
  errors::call_without_gil([&] {
    return dv::validate_checkpoint(self.store(), meta, id, text, head, op, s, plan, unretained());
  });
}

// ---- Model asset updates ----

py::dict snapshot_dict(const core::asset_update::ResultSnapshot& r) {
  py::dict out;
  out["header_id"] = convert::to_str(r.header.id());
  out["header_length"] = py::int_(r.header.length);
  out["manifest_id"] = convert::to_str(r.manifest.id());
  out["manifest_length"] = py::int_(r.manifest.length);
  return out;
}

py::dict update_model_assets(const PyStore& self, py::handle manifest_id, py::handle manifest_length,
                             py::handle copies, py::handle inherits, py::handle drops) {
  namespace au = core::asset_update;
  const std::string id = convert::text(manifest_id, "manifest_id");
  const auto length = convert::integer<std::uint64_t>(manifest_length, "manifest_length");
  // The three arguments are flattened into one list in a fixed order: copies, then inherits, then
  // drops, whatever order the caller used for keywords. Two copies, one inherit and one drop take
  // positions 0 and 1, 2, and 3. Nothing here compares names between the three groups.
  std::vector<au::Edit> edits;
  for (const py::tuple& row : convert::rows(copies, "copies", 3))
    edits.emplace_back(au::Copy{convert::text(row[0], "copies"), convert::text(row[1], "copies"),
                                convert::text(row[2], "copies")});
  for (const py::tuple& row : convert::rows(inherits, "inherits", 2))
    edits.emplace_back(au::Inherit{convert::text(row[0], "inherits"), convert::text(row[1], "inherits")});
  // The vector returned by texts lives until the loop ends, so its strings can be moved out one by
  // one instead of copied.
  for (std::string& name : texts(drops, "drops")) edits.emplace_back(au::Drop{std::move(name)});
  const ObjectRef ref = obj_ref(id, length);
  return snapshot_dict(errors::call_without_gil([&] { return au::update(self.store(), ref, edits); }));
}

// Works on two manifests: the target is the one to be rewritten, the source supplies the assets.
// The target reference comes first in the core call, as it does in the Python signature.
py::dict inherit_model_assets(const PyStore& self, py::handle target_manifest_id, py::handle target_manifest_length,
                              py::handle source_manifest_id, py::handle source_manifest_length, py::handle names) {
  const std::string target_id = convert::text(target_manifest_id, "target_manifest_id");
  const auto target_length = convert::integer<std::uint64_t>(target_manifest_length, "target_manifest_length");
  const std::string source_id = convert::text(source_manifest_id, "source_manifest_id");
  const auto source_length = convert::integer<std::uint64_t>(source_manifest_length, "source_manifest_length");
  // The names default to an empty tuple, in which case an empty list goes to core unchanged. It
  // isn't expanded here to mean every asset.
  const std::vector<std::string> wanted = texts(names, "names");
  const ObjectRef target = obj_ref(target_id, target_length);
  const ObjectRef source = obj_ref(source_id, source_length);
  return snapshot_dict(
      errors::call_without_gil([&] { return core::asset_update::inherit(self.store(), target, source, wanted); }));
}

}  // namespace

// ---- Shared ----

dv::Declaration parse_declaration(py::handle sources, py::handle targets, py::handle configs, py::handle order,
                                  std::uint64_t max_new_bytes, py::handle files) {
  // The dicts are borrowed below without a type check, so the caller must already have made sure
  // that sources, targets and configs are dicts and that files is a dict or None. declaration_args
  // does this; any other caller has to do the same.
  dv::Declaration d;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(sources)) {
    std::string alias = convert::text(k, "sources");
    d.sources.push_back(dv::Source{std::move(alias), ref_pair(v, "sources")});
  }
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(targets))
    d.components.push_back(component(convert::text(k, "targets"), v));
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(configs))
    d.configs.push_back(config(convert::text(k, "configs"), v));
  // None and an empty dict have the same effect: no companion files and no companion objects.
  if (!files.is_none()) {
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(files)) {
      std::string path = convert::text(k, "files");
      // A two-item tuple is taken as a reference to an object already stored, anything else as
      // base64 text. A tuple of three therefore isn't reported as a malformed reference but fails
      // in convert::text.
      if (PyTuple_Check(v.ptr()) && PyTuple_GET_SIZE(v.ptr()) == 2) {
        d.objects.emplace_back(std::move(path), ref_pair(v, "files"));
      } else {
        const std::string b64 = convert::text(v, "files");
        // Inline content is decoded at once, so the declaration holds raw bytes and malformed text
        // is refused during parsing, before any transaction work starts.
        d.files.emplace_back(std::move(path), errors::or_refuse(dv::decode_file(b64)));
      }
    }
    if (d.files.size() > kInlineFilesMax)
      refuse(err::Refusal{Code::COUNT_CAP, "at most 16 companion files may be declared"});
  }
  for (const py::tuple& row : convert::rows(order, "order", 2))
    d.order.emplace_back(convert::text(row[0], "order"), convert::text(row[1], "order"));
  d.max_new_bytes = max_new_bytes;
  // Must stay last, since it works on the whole declaration and may change it. A field filled in
  // after this call is neither normalized nor validated by it.
  errors::or_refuse(d.normalize_and_validate());
  return d;
}

dv::Declaration declaration_args(py::handle sources, py::handle targets, py::handle configs, py::handle order,
                                 py::handle max_new_bytes, py::handle files, py::handle work_fingerprint) {
  // The outer types are checked in signature order before any content is walked, and the results
  // are dropped on purpose. A configs argument that isn't a dict is thus reported before a
  // malformed reference deep inside sources. These checks also meet the precondition of the
  // unchecked borrows in parse_declaration.
  dict_arg(sources, "sources");
  dict_arg(targets, "targets");
  dict_arg(configs, "configs");
  convert::rows(order, "order", 2);
  const auto grant = convert::integer<std::uint64_t>(max_new_bytes, "max_new_bytes");
  if (!files.is_none()) dict_arg(files, "files");
  std::string fingerprint = convert::text(work_fingerprint, "work_fingerprint");
  dv::Declaration d = parse_declaration(sources, targets, configs, order, grant, files);
  // Set after parse_declaration has returned, so the fingerprint isn't part of what
  // normalize_and_validate sees.
  d.work_fingerprint = std::move(fingerprint);
  return d;
}

// Gives one dict per fact in the order of the span, and an empty span gives an empty list. Ids are
// paired with lengths so that a caller can pass them back as references.
py::list source_facts(std::span<const dv::SourceFact> facts) {
  py::list out;
  for (const dv::SourceFact& f : facts) {
    py::dict d;
    d["alias"] = convert::to_str(f.alias);
    d["manifest_id"] = convert::to_str(f.manifest.id());
    d["manifest_length"] = py::int_(f.manifest.length);
    d["header_id"] = convert::to_str(f.header.id());
    d["header_length"] = py::int_(f.header.length);
    py::list comps;
    for (const std::string& c : f.components) comps.append(convert::to_str(c));
    d["components"] = std::move(comps);
    out.append(std::move(d));
  }
  return out;
}

py::dict head_dict(std::string_view plan, const core::durability::Head& head) {
  py::dict d;
  d["plan_digest"] = convert::to_str(plan);
  // Both arms are wrapped in py::object because a conditional expression needs one common type,
  // and a str and None have different ones.
  d["head"] = head.link ? py::object(convert::to_str(head.link->id())) : py::object(py::none());
  d["head_length"] = py::int_(head.link ? head.link->length : 0);
  // `links` is a count and `index` is zero-based: three links give index 2. The guard on `links`
  // keeps 0 - 1 from being computed. An index of 0 stands for the first link as well as for no
  // head at all, so callers must check whether `head` is None to tell them apart.
  d["index"] = py::int_(head.link && head.links > 0 ? head.links - 1 : 0);
  d["bytes"] = py::int_(head.bytes);
  return d;
}

std::optional<ObjectRef> optional_ref(py::handle pair, std::string_view arg) {
  // Only None counts as absent. An empty tuple or an empty string goes on to ref_pair and is
  // rejected there as a type error.
  if (pair.is_none()) return std::nullopt;
  return ref_pair(pair, arg);
}

const dv::Unretained& unretained() {
  // One shared callback that lets the derived code ask the collector which manifests are
  // unretained. It captures nothing and touches no Python object, so it can be called without the
  // interpreter lock. Being a function-local static, it is initialized once even with several
  // threads, and the returned reference stays valid after the call.
  static const dv::Unretained check = [](const core::store::Store& s, std::span<const ObjectRef> manifests) {
    return core::gc::unretained_manifests(s, manifests);
  };
  return check;
}

// Each signature string is written by hand beside the py::arg list that really binds the
// arguments. The two must be changed together, including defaults and the position of the
// keyword-only marker, or the help text will differ from what a call accepts.
void add_derived_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls,
               "derived_declaration($self, sources, targets, configs, order, max_new_bytes, files=None, *, "
               "work_fingerprint)",
               "Canonical Morvelin declaration bytes for the current producer intent.", &derived_declaration,
               arg("sources"), arg("targets"), arg("configs"), arg("order"), arg("max_new_bytes"),
               arg("files") = py::none(), py::kw_only(), arg("work_fingerprint"));
  bind::method(cls,
               "derived_write_estimate($self, transaction_id, writer_session_id, sources, targets, configs, order, "
               "max_new_bytes, files=None, *, work_fingerprint, checkpoint=None)",
               "Remaining native additions before opening a writer or reserving capacity.", &derived_write_estimate,
               arg("transaction_id"), arg("writer_session_id"), arg("sources"), arg("targets"), arg("configs"),
               arg("order"), arg("max_new_bytes"), arg("files") = py::none(), py::kw_only(), arg("work_fingerprint"),
               arg("checkpoint") = py::none());
  bind::method(cls, "inspect_derived_source($self, manifest, manifest_length, components, configs)",
               "Exact pre-transaction preview for a granted source manifest. Selected tensor\n"
               "declarations contain no ObjectRefs; selected config bytes cross one verified lease.",
               &inspect_derived_source, arg("manifest"), arg("manifest_length"), arg("components"), arg("configs"));
  bind::method(cls, "derived_adopt($self, transaction_id, scratch_root_id)",
               "Name a private retained root without creating a model repository or changing receipt bytes.",
               &derived_adopt, arg("transaction_id"), arg("scratch_root_id"));
  bind::method(cls, "derived_fence($self, transaction_id, writer_session_id)",
               "Fence one executor session. Its live process holds remain until it explicitly\n"
               "closes or dies; therefore GC cannot race a stale stream already in progress.",
               &derived_fence, arg("transaction_id"), arg("writer_session_id"));
  bind::method(cls, "derived_abandon($self, transaction_id)",
               "Receipt-free abandonment. The same metadata lock arbitrates it against commit.", &derived_abandon,
               arg("transaction_id"));
  bind::method(cls, "derived_dispose($self, transaction_id)",
               "Release the committed transaction after its manifest has been published or rejected.",
               &derived_dispose, arg("transaction_id"));
  bind::method(cls, "derived_lookup($self, transaction_id)",
               "The state of a derived transaction, for recovery after a crash between the store's\n"
               "commit and the caller's own journal.",
               &derived_lookup, arg("transaction_id"));
  // A small lambda picks the core function here, because the shared helper takes it as its first
  // parameter and so can't be bound directly. The release method below does the same with its own
  // function.
  bind::method(cls, "retain_derived_result($self, transaction_id, expected_receipt_digest, retention_id)",
               "Retain an immutable committed result for another owner without changing its receipt.",
               [](const PyStore& self, py::handle t, py::handle d, py::handle r) {
                 return retention(&dv::retention::retain_result, self, t, d, r);
               },
               arg("transaction_id"), arg("expected_receipt_digest"), arg("retention_id"));
  bind::method(cls, "release_derived_retention($self, transaction_id, expected_receipt_digest, retention_id)",
               "Permanently release only the named retention owner, including before acquisition.",
               [](const PyStore& self, py::handle t, py::handle d, py::handle r) {
                 return retention(&dv::retention::release_retention, self, t, d, r);
               },
               arg("transaction_id"), arg("expected_receipt_digest"), arg("retention_id"));
  bind::method(cls,
               "adopt_derived_checkpoint($self, transaction_id, source_transaction_id, declaration, head_id, "
               "head_length, *, operation_id, slot)",
               "Adopt exact checkpointed parts into independently owned recipient progress.",
               &adopt_derived_checkpoint, arg("transaction_id"), arg("source_transaction_id"), arg("declaration"),
               arg("head_id"), arg("head_length"), py::kw_only(), arg("operation_id"), arg("slot"));
  bind::method(cls,
               "validate_derived_checkpoint($self, transaction_id, declaration, head_id, head_length, *, "
               "operation_id, slot, plan_digest)",
               "", &validate_derived_checkpoint, arg("transaction_id"), arg("declaration"), arg("head_id"),
               arg("head_length"), py::kw_only(), arg("operation_id"), arg("slot"), arg("plan_digest"));
  // The empty tuples as defaults let a caller name just the kinds of edit that are wanted. They
  // are immutable, so sharing one default object between calls is harmless.
  bind::method(cls, "update_model_assets($self, manifest_id, manifest_length, copies=..., inherits=..., drops=...)",
               "Rewrite only a VaskTensors header/manifest to add, replace, or drop model assets.\n"
               "`copies` are `(name, source_path, media_type)` rows selected from the exact source\n"
               "manifest; `inherits` are `(name, source_name)` rows copied from the source header.",
               &update_model_assets, arg("manifest_id"), arg("manifest_length"), arg("copies") = py::tuple(),
               arg("inherits") = py::tuple(), arg("drops") = py::tuple());
  bind::method(cls,
               "inherit_model_assets($self, target_manifest_id, target_manifest_length, source_manifest_id, "
               "source_manifest_length, names=...)",
               "Inherit selected verified model assets from one checkpoint into another,\n"
               "rewriting only the target header and manifest.",
               &inherit_model_assets, arg("target_manifest_id"), arg("target_manifest_length"),
               arg("source_manifest_id"), arg("source_manifest_length"), arg("names") = py::tuple());
  add_begin_derived(cls);
}

}  // namespace quill::store
