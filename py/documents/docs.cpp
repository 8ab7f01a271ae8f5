/*
 * Turns canonical document bytes into plain Python data and registers the functions that do so,
 * along with the `Closure` class, in a Python module. The parsing functions borrow the caller's
 * bytes, pass them to a core parser, let `or_refuse` raise a refusal, and build the result with
 * `marshal` or the nested `*_dict` helpers. `marshal` handles free-form canonical values, while
 * the helpers walk the typed header structures. State lives in two places: each `PyClosure` owns
 * its encodings, and `CLOSURE` keeps the one class object that `add_closure` puts into a module.
 */
#include "py/documents/docs.hpp"

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/conformance/corpus.hpp"
#include "core/header/header_cbor.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/checkpoint/project.hpp"
#include "core/encoding/spec.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"

namespace quill::docs {

namespace canon = morvelin_core::canon;
namespace err = morvelin_core::err;
namespace header = morvelin_core::header;
namespace ids = morvelin_core::ids;
namespace manifest = morvelin_core::manifest;

using errors::or_refuse;

namespace {

using convert::u64;

py::bytes to_bytes(std::string_view b) { return py::bytes(b.data(), b.size()); }
// The bytes are copied into a new Python object, so a caller may pass a local buffer that dies on
// return, as `py_recanonicalize` does with its vector.
py::bytes to_bytes(std::span<const std::uint8_t> b) {
  return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

py::list shape_list(std::span<const std::uint64_t> shape) {
  py::list out;
  for (std::uint64_t d : shape) out.append(u64(d));
  return out;
}

// {"sha256": bare hex, "length": int}
py::dict ref_dict(const ids::ObjectRef& ref) {
  py::dict out;
  out["sha256"] = convert::to_str(ref.sha256);
  out["length"] = u64(ref.length);
  return out;
}

py::list ref_list(std::span<const ids::ObjectRef> refs) {
  py::list out;
  for (const ids::ObjectRef& r : refs) out.append(ref_dict(r));
  return out;
}

// A body is taken to be either inline or segmented: when `if_inline()` gives null, `if_segments()`
// is dereferenced untested. A third body form would need its own branch here. The result has
// exactly one of the keys "inline" and "segments", so a reader can tell the forms apart by which
// key is present.
py::dict part_dict(const header::Part& part) {
  py::dict out;
  out["dtype"] = convert::to_str(part.dtype.name());
  out["shape"] = shape_list(part.shape);
  if (const header::Body::Inline* in = part.body.if_inline())
    out["inline"] = to_bytes(in->bytes);
  else
    out["segments"] = ref_list(part.body.if_segments()->refs);
  return out;
}

py::dict tensor_dict(const header::Tensor& t) {
  py::dict logical;
  logical["logical_dtype"] = convert::to_str(t.dtype.name());
  logical["shape"] = shape_list(t.shape);
  py::dict parts;
  // Roles become dict keys, so if a role came twice the later part would replace the earlier one;
  // the conversion itself does not detect repeats.
  for (const header::RolePart& rp : t.parts) parts[convert::to_str(rp.role)] = part_dict(rp.part);
  py::dict out;
  out["logical"] = logical;
  out["encoding"] = convert::to_str(t.encoding);
  out["parts"] = parts;
  return out;
}

// The header as plain Python data; keys in the fixed order readers of the
// result rely on (not bytewise).
py::dict header_dict(const header::Header& h) {
  py::dict configs;
  for (const header::Config& c : h.configs) configs[convert::to_str(c.name)] = to_bytes(c.canonical_json);

  py::dict assets;
  for (const header::NamedAsset& na : h.assets) {
    py::dict a;
    a["logical_sha256"] = convert::to_str(na.asset.logical_digest);
    a["logical_length"] = u64(na.asset.logical_length);
    a["media_type"] = convert::to_str(na.asset.media_type);
    a["segments"] = ref_list(na.asset.segments);
    assets[convert::to_str(na.name)] = a;
  }

  // Encodings go out as a list, not a dict, so their stored order is kept. The id is computed from
  // the spec by `object_id()`, and the definition goes through `marshal` because its shape depends
  // on the spec.
  py::list encodings;
  for (const morvelin_core::spec::EncodingSpec& s : h.encodings) {
    py::dict e;
    e["id"] = convert::to_str(s.object_id());
    e["definition"] = marshal(s.to_value());
    encodings.append(e);
  }

  // Tensors sit directly under the component name with no level between: for component "c" and
  // tensor key "k", the shape is at result["components"]["c"]["k"]["logical"]["shape"].
  py::dict components;
  for (const header::Component& c : h.components) {
    py::dict tensors;
    for (const header::KeyedTensor& kt : c.tensors) tensors[convert::to_str(kt.key)] = tensor_dict(kt.tensor);
    components[convert::to_str(c.name)] = tensors;
  }

  // Python dicts keep insertion order, so the order of these assignments is the key order a reader
  // sees; moving a line changes the result.
  py::dict out;
  out["format"] = convert::to_str(header::kFormat);
  out["configs"] = configs;
  out["assets"] = assets;
  out["encodings"] = encodings;
  out["components"] = components;
  return out;
}

}  // namespace

// Recurses once per nesting level, so call depth follows the depth of the value. For example,
// {"a": [1, true]} enters the Obj case, then Arr for "a", then Int and Bool, giving a dict that
// holds a list of an int and a bool.
py::object marshal(const canon::Value& value) {
  switch (value.kind()) {
    case canon::Value::Kind::Bool:
      return py::bool_(*value.if_bool());
    case canon::Value::Kind::Int:
      return py::int_(static_cast<long long>(*value.if_int()));
    case canon::Value::Kind::Str:
      return convert::to_str(*value.if_str());
    case canon::Value::Kind::Arr: {
      py::list out;
      for (const canon::Value& item : *value.if_arr()) out.append(marshal(item));
      return out;
    }
    case canon::Value::Kind::Obj: {
      py::dict out;
      for (const canon::Member& m : *value.if_obj()) out[convert::to_str(m.key)] = marshal(m.value);
      return out;
    }
  }
  // Every kind is handled above; a value of no kind cannot be built.
  PyErr_SetString(PyExc_SystemError, "canonical value of unknown kind");
  // The exception object picks up the Python error that is already set, so `PyErr_SetString` has
  // to run before this throw.
  throw py::error_already_set();
}

// --------------------------------------------------------------- Closure

std::string PyClosure::insert(py::handle data) {
  std::string_view bytes = convert::bytes_in_place(data, "data");
  // Decoding comes before any change to `closure_`, so a refusal raised here leaves the entries as
  // they were.
  morvelin_core::spec::EncodingSpec spec =
      or_refuse(morvelin_core::spec::EncodingSpec::decode_nested(as_span(bytes)));
  // The id is taken before the move in the next step; afterwards `spec` can no longer be relied on
  // to yield it.
  std::string id = spec.object_id();
  closure_.insert(std::move(spec));
  return id;
}

py::list PyClosure::digests() const {
  py::list out;
  for (const header::Closure::Entry& e : closure_.entries()) out.append(convert::to_str(e.id));
  return out;
}

// The type is tested before the cast so that a wrong argument gives a TypeError naming the
// parameter instead of pybind11's own cast error. The cast is by reference, so the returned
// pointer points into the Python object and is valid only while that object lives.
const header::Closure* optional_closure(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return nullptr;
  if (!py::isinstance<PyClosure>(obj)) convert::type_error(arg, "Closure or None", obj);
  return &obj.cast<const PyClosure&>().closure();
}

// -------------------------------------------------------------- functions

py::str py_object_id(py::handle data) {
  return convert::to_str(ids::object_id(convert::bytes_in_place(data, "data")));
}

py::dict py_parse_header(py::handle data, py::handle closure) {
  std::string_view bytes = convert::bytes_in_place(data, "data");
  const header::Closure* against = optional_closure(closure, "closure");
  header::Header h = or_refuse(header::Header::parse(as_span(bytes)));
  // Without a closure only the structure is checked: a caller that has no
  // encodings at hand can still read a header.
  if (against) or_refuse(h.validate());
  return header_dict(h);
}

py::object py_parse_manifest(py::handle data) {
  std::string_view bytes = convert::bytes_in_place(data, "data");
  manifest::Manifest m = or_refuse(manifest::Manifest::parse(bytes));
  return marshal(m.to_value());
}

// Both arguments are converted before the kind is compared, so an unknown kind with non-bytes data
// reports the data error first. With valid bytes, a kind such as "other" reaches the end and
// raises ValueError.
py::bytes py_recanonicalize(py::handle doc, py::handle data) {
  std::string kind = convert::text(doc, "doc");
  std::string_view bytes = convert::bytes_in_place(data, "data");
  if (kind == "manifest") {
    manifest::Manifest m = or_refuse(manifest::Manifest::parse(bytes));
    return to_bytes(m.canonical_bytes());
  }
  if (kind == "header") {
    header::Header h = or_refuse(header::Header::parse(as_span(bytes)));
    // Writing a header back can refuse just as parsing can, so this step needs its own
    // `or_refuse`; the manifest branch returns its bytes directly.
    std::vector<std::uint8_t> out = or_refuse(h.canonical_bytes());
    return to_bytes(out);
  }
  throw py::value_error(fmt::format("recanonicalize does not carry {}", err::quote(kind)));
}

py::str py_render(py::handle data, py::handle max_bytes) {
  std::string_view bytes = convert::bytes_in_place(data, "data");
  const auto bound = convert::integer<std::uint64_t>(max_bytes, "max_bytes");
  return convert::to_str(or_refuse(morvelin_core::project::render(as_span(bytes), static_cast<std::size_t>(bound))));
}

// This lists the core's table in table order. `py_recanonicalize` does not consult that table but
// compares against two names, so a kind added there is not accepted here automatically.
py::list py_doc_kinds() {
  py::list out;
  for (std::string_view kind : morvelin_core::corpus::kKinds) out.append(convert::to_str(kind));
  return out;
}

py::int_ py_manifest_max_bytes() { return u64(manifest::kByteCap); }

// Success returns None and a refusal is raised, so a caller learns the outcome from the absence of
// an exception. If `subject` and `stamp` are both of the wrong type, the error names `subject`.
void py_receipt_binds(py::handle receipt, py::handle subject, py::handle manifest_bytes, py::handle header,
                      py::handle stamp) {
  // Every argument is checked before anything is parsed, in signature order.
  const std::string_view r = convert::bytes_in_place(receipt, "receipt");
  const std::string_view su = convert::bytes_in_place(subject, "subject");
  const std::string_view m = convert::bytes_in_place(manifest_bytes, "manifest");
  const std::string_view h = convert::bytes_in_place(header, "header");
  const std::string_view st = convert::bytes_in_place(stamp, "stamp");
  or_refuse(morvelin_core::corpus::receipt_binds(as_span(r), as_span(su), as_span(m), as_span(h), as_span(st)));
}

// ------------------------------------------------------------------ adders

void add_object_id(py::module_& m) {
  def(m, "object_id(data)", "`sha256:<hex>` of exactly these bytes — the universal object identity.",
      &py_object_id, py::arg("data"));
}

// The default appears both in the signature text and in `py::arg`; the two are written separately
// and must be changed together. None reaches `optional_closure`, which maps it to null.
void add_parse_header(py::module_& m) {
  def(m, "parse_header(data, closure=None)",
      "Validate canonical VaskTensorsHeader bytes; return them as plain Python data.", &py_parse_header,
      py::arg("data"), py::arg("closure") = py::none());
}

void add_parse_manifest(py::module_& m) {
  def(m, "parse_manifest(data)", "Validate canonical Manifest bytes.", &py_parse_manifest, py::arg("data"));
}

void add_doc_kinds(py::module_& m) { def(m, "doc_kinds()", "", &py_doc_kinds); }

void add_manifest_max_bytes(py::module_& m) { def(m, "manifest_max_bytes()", "", &py_manifest_max_bytes); }

void add_receipt_binds(py::module_& m) {
  def(m, "receipt_binds(receipt, subject, manifest, header, stamp)", "", &py_receipt_binds, py::arg("receipt"),
      py::arg("subject"), py::arg("manifest"), py::arg("header"), py::arg("stamp"));
}

void add_render(py::module_& m) {
  def(m, "render(data, max_bytes)",
      "Bytes -> the pretty PROJECTION of a canonical document. Projection-only by construction:\n"
      "what comes back is a string, and no reader in this system accepts it.",
      &py_render, py::arg("data"), py::arg("max_bytes"));
}

void add_recanonicalize(py::module_& m) {
  def(m, "recanonicalize(doc, data)",
      "Canonical re-emission: parse and write back. `sha256(stored) == object_id` universally,\n"
      "so a document that does not survive this was never canonical.",
      &py_recanonicalize, py::arg("doc"), py::arg("data"));
}

namespace {

// The method descriptor checks that `self` is a Closure before the call.
PyClosure& self_of(PyObject* self) { return py::handle(self).cast<PyClosure&>(); }

// `data` is a borrowed reference, kept alive by the caller's arguments during the call. The
// interpreter calls this function directly, without pybind11's dispatcher, so the body runs under
// `guarded` to keep C++ exceptions from escaping into C code.
PyObject* closure_insert(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:insert", const_cast<char**>(kwlist), &data)) return nullptr;
  return guarded([&] { return py::object(convert::to_str(self_of(self).insert(data))); });
}

PyObject* closure_digests(PyObject* self, PyObject*) {
  return guarded([&] { return py::object(self_of(self).digests()); });
}

// The methods are the interpreter's own method descriptors rather than
// wrapped functions: with them `$self` in a text signature stands for the
// bound instance, so the signature shows right on the class and on an
// instance alike.
PyMethodDef kClosureMethods[] = {
    {"insert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&closure_insert)),
     METH_VARARGS | METH_KEYWORDS,
     "insert($self, data)\n--\n\nAdd one exact nested encoding value from a qualification fixture."},
    {"digests", &closure_digests, METH_NOARGS, "digests($self)\n--\n\n"},
};

}  // namespace

// The class is made once per process, on the first import: pybind11 keeps
// one type per C++ class, and a module imported afresh (after its entry in
// sys.modules was dropped) gets the same class object again.
Once<py::object> CLOSURE;

void add_closure(py::module_& m) {
  const py::object& cls = CLOSURE.get([&m] {
    // The options object acts until it goes out of scope, so it must outlive the `def` calls
    // below. It stops pybind11 from putting its own signature lines before the docstrings, which
    // would displace the text signatures built here.
    py::options options;
    options.disable_function_signatures();
    py::class_<PyClosure> made(m, "Closure",
                               "The encoding closure a header validates against: spec objects by digest.");
    const std::string init_doc =
        convert::text_signature("__init__(self, /)", "An empty closure; `insert` adds the spec objects.");
    const std::string len_doc = convert::text_signature("__len__(self, /)", "Return len(self).");
    made.def(py::init<>(), init_doc.c_str()).def("__len__", &PyClosure::size, len_doc.c_str());
    // The loop variable must be a reference: a method descriptor keeps the address of its
    // `PyMethodDef`, and a copy would be gone after the iteration. The static table lasts for the
    // whole process, and since it is walked by range it needs no terminating null entry.
    for (PyMethodDef& def : kClosureMethods) {
      PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(made.ptr()), &def);
      if (!descriptor) throw py::error_already_set();
      // `PyDescr_NewMethod` returns a new reference, which is taken over here without another
      // increment. Setting the attribute takes its own reference, so this one is released at the
      // end of the iteration, also when the set fails and throws.
      py::object owned = py::reinterpret_steal<py::object>(descriptor);
      if (PyObject_SetAttrString(made.ptr(), def.ml_name, owned.ptr()) != 0) throw py::error_already_set();
    }
    return py::object(made);
  });
  // This runs on every call, unlike the lambda above, so a freshly imported module also gets the
  // name bound to the existing class.
  add(m, "Closure", cls);
}

}  // namespace quill::docs
