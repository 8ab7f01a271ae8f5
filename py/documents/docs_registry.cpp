// The registry, capability and fit functions of the docs module.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding/capability.hpp"
#include "core/conformance/corpus.hpp"
#include "core/format/dtype.hpp"
#include "core/header/fit.hpp"
#include "core/header/header.hpp"
#include "core/header/machine.hpp"
#include "core/encoding/registry.hpp"
#include "py/frame/convert.hpp"
#include "py/documents/docs.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"

namespace quill::docs {

namespace canon = morvelin_core::canon;
namespace capability = morvelin_core::capability;
namespace dtype = morvelin_core::dtype;
namespace fit = morvelin_core::fit;
namespace registry = morvelin_core::registry;

using errors::or_refuse;

namespace {

// The bound a machine result is read back under.
constexpr std::size_t kMachineCap = 67'108'864;

// The names are parsed, not enumerated, so the table is exactly the set the
// core accepts.
constexpr std::array<std::string_view, dtype::Dtype::kCount> kDtypeNames = {
    "f64", "f32", "f16", "bf16", "f8_e4m3fn", "f8_e5m2", "i64", "i32", "i16", "i8", "u8", "bool"};

// None and an empty bytes object stay distinct: None gives nullopt, while b"" gives a present view
// of length zero, which the callers still parse. The view points into the Python object, so `obj`
// has to outlive it.
std::optional<std::string_view> optional_bytes(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return convert::bytes_in_place(obj, arg);
}

// A machine result's canonical JSON as a dict. The core always writes an
// object; anything else would be a defect worth a TypeError, not a crash.
py::dict machine_dict(const std::string& json) {
  py::object value = marshal(or_refuse(canon::parse_canonical(json, kMachineCap)));
  // reinterpret_borrow makes no type check of its own, so this test has to come before it.
  if (!PyDict_Check(value.ptr())) convert::type_error("result", "dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

// One census row. Its dtype name is parsed with the row, so the first
// failing row stops the conversion, whatever is wrong with it.
fit::RequirementRow census_row(const py::tuple& t) {
  // The four entries are read by position, with no check of the tuple's length here. The caller
  // gets its tuples from convert::rows with width 4, and that is what makes t[3] valid.
  fit::RequirementRow out;
  out.component = convert::text(t[0], "tensors");
  out.key = convert::text(t[1], "tensors");
  // Dimensions are unsigned 64-bit: a negative one raises OverflowError, a float TypeError, and
  // True counts as 1. Errors from these conversions name the whole argument "tensors", not the row
  // or entry.
  for (const py::object& d : convert::sequence(t[2], "tensors"))
    out.dims.push_back(convert::integer<std::uint64_t>(d, "tensors"));
  // None leaves the dtype as the row's default; a str the core does not accept raises the core's
  // refusal instead.
  if (auto name = convert::optional_text(t[3], "tensors")) out.dtype = or_refuse(dtype::Dtype::parse(*name));
  return out;
}

}  // namespace

// Builds a fresh dict on each call, in the order of the table, so a caller that changes its copy
// does not affect the next one. A name that failed to parse would raise rather than leave a
// shorter dict.
py::dict py_dtypes() {
  py::dict out;
  for (std::string_view name : kDtypeNames) {
    dtype::Dtype d = or_refuse(dtype::Dtype::parse(name));
    out[convert::to_str(d.name())] = py::int_(static_cast<unsigned long long>(d.size()));
  }
  return out;
}

// The second entry of each pair is the same object id that py_capability puts in place of an
// alias, so either entry can be given to that function as its encoding.
py::list py_seed_digests() {
  py::list out;
  for (const registry::Seed& s : registry::seeds())
    out.append(py::make_tuple(convert::to_str(s.alias), convert::to_str(s.spec.object_id())));
  return out;
}

// This is the list that py_run_doc pins when its `platform` argument is None.
py::list py_platform_digests() {
  py::list out;
  for (const std::string& id : registry::platform_digests()) out.append(convert::to_str(id));
  return out;
}

// Arguments are converted in parameter order, so the first bad one is the one reported. The core
// call then runs with the interpreter lock held, reading `data` in place.
py::dict py_run_doc(py::handle doc, py::handle data, py::handle closure, py::handle platform) {
  const std::string kind = convert::text(doc, "doc");
  const std::string_view bytes = convert::bytes_in_place(data, "data");
  const morvelin_core::header::Closure* given = optional_closure(closure, "closure");
  std::vector<std::string> pin;
  // None means the registry's own digests, whereas an empty sequence gives an empty pin list. A
  // lone str is refused by convert::sequence, so a single digest has to be wrapped in a list or
  // tuple.
  if (platform.is_none()) {
    pin = registry::platform_digests();
  } else {
    for (const py::object& item : convert::sequence(platform, "platform"))
      pin.push_back(convert::text(item, "platform"));
  }
  // Stands in when `given` is null, so run_doc receives a valid pointer either way. It is a local
  // of this function because it has to last until that call returns.
  const morvelin_core::header::Closure empty;
  morvelin_core::corpus::DocOutcome outcome =
      or_refuse(morvelin_core::corpus::run_doc(kind, as_span(bytes), given ? given : &empty, pin));
  // Both branches are converted to py::object because py::str and py::none share no common type
  // for the conditional. An absent value thus becomes None, and its key is still present in the
  // result.
  auto optional = [](const std::optional<std::string>& v) -> py::object {
    return v ? py::object(convert::to_str(*v)) : py::object(py::none());
  };
  py::dict out;
  out["id"] = convert::to_str(outcome.id);
  out["tensor_schema"] = optional(outcome.tensor_schema);
  out["manifest"] = optional(outcome.manifest);
  return out;
}

// Works in three steps: gather the records, turn the asked name into an encoding id, then ask for
// admission and write the answer as JSON. Malformed observations raise, but a pair that is merely
// not qualified comes back as a normal dict.
py::dict py_capability(py::handle encoding, py::handle device, py::handle observations) {
  const std::string asked = convert::text(encoding, "encoding");
  const std::string on = convert::text(device, "device");
  const std::optional<std::string_view> observed = optional_bytes(observations, "observations");

  // Observations are added to the compiled-in records, not used in their place. The old set is
  // moved into with_observed and the widened one assigned back, so the lookups below see both.
  capability::CapabilityRecords records = registry::capability_records();
  if (observed)
    records = capability::CapabilityRecords::with_observed(
        std::move(records), or_refuse(capability::CapabilityRecords::parse_observed(*observed)));

  // A seed alias names its encoding; any other text is taken as the
  // encoding id itself (and finds no record unless it is one).
  std::string resolved = asked;
  // The first seed whose alias matches wins. The lookups below use `resolved`, so an alias and its
  // object id lead to the same answer.
  for (const registry::Seed& s : registry::seeds())
    if (s.alias == asked) {
      resolved = s.spec.object_id();
      break;
    }

  // An unqualified pair is an answer, not an error: the refusal's message
  // becomes the reason.
  morvelin_core::err::Result<capability::CapabilityRecord> admitted = records.admit(resolved, on);
  // Asked for whether or not the pair was admitted, so a negative answer also carries the devices
  // on which this encoding is qualified.
  const std::vector<std::string> qualified = records.qualified_devices(resolved);
  // Exactly one side is filled: an admitted pair passes its record and an empty reason, a refused
  // one a null record and the refusal's detail. Both point into `admitted`, which therefore has to
  // stay alive across this call.
  const std::string json = morvelin_core::machine::capability_json(
      admitted ? &*admitted : nullptr, resolved, on, admitted ? std::string_view() : admitted.error().detail,
      qualified);
  return machine_dict(json);
}

// Python arguments are converted first and the core objects built afterwards, so a wrong type in
// `observations` is reported before a malformed header. Dtype names are the exception: census_row
// parses them during conversion, so a bad one is refused before `header` is even looked at.
py::dict py_fit(py::handle tensors, py::handle header, py::handle custody, py::handle encoded_leaves,
                py::handle device, py::handle observations) {
  std::vector<fit::RequirementRow> census;
  // rows checks the width of every item before the first census_row runs, so a short last tuple is
  // reported ahead of a bad value in the first.
  for (const py::tuple& t : convert::rows(tensors, "tensors", 4)) census.push_back(census_row(t));
  const std::string_view header_bytes = convert::bytes_in_place(header, "header");
  const std::string custody_word = convert::text(custody, "custody");
  const bool leaves = convert::boolean(encoded_leaves, "encoded_leaves");
  const std::optional<std::string> on = convert::optional_text(device, "device");
  const std::optional<std::string_view> observed = optional_bytes(observations, "observations");

  // The census is moved from here and should not be read afterwards.
  const fit::TensorRequirements requirements = or_refuse(fit::TensorRequirements::create(std::move(census)));
  const morvelin_core::header::Header h = or_refuse(morvelin_core::header::Header::parse(as_span(header_bytes)));
  const fit::Custody held = or_refuse(fit::Custody::parse(custody_word));
  std::optional<capability::CapabilityRecords> records;
  // Unlike in py_capability, the observed records are not merged with the compiled-in ones here;
  // fit gets them as they are, or nullopt when none were given.
  if (observed) records = or_refuse(capability::CapabilityRecords::parse_observed(*observed));

  // The device is passed as a view into `on`, so that string has to live through the call. A
  // refusal raises, while a verdict other than Ok is returned to the caller like any other.
  const fit::Fit verdict = or_refuse(fit::fit(
      requirements, h, held, leaves, on ? std::optional<std::string_view>(*on) : std::nullopt, records));
  py::dict out = machine_dict(morvelin_core::machine::fit_json(verdict, held));
  // Set from the verdict itself after the JSON has been read back, so it replaces an entry of the
  // same name should the JSON hold one.
  out["ok"] = py::bool_(std::holds_alternative<fit::Fit::Ok>(verdict.v));
  return out;
}

// ------------------------------------------------------------------ adders

void add_fit(py::module_& m) {
  // py::kw_only() has to sit where the `*` stands in the signature text. The text and the py::arg
  // list are written separately, so a change to one needs the same change in the other.
  def(m, "_fit(tensors, header, *, custody, encoded_leaves, device=None, observations=None)",
      "Compare a request-time meta-device census with a VaskTensors header. Requirements never\n"
      "become bytes or a digest; the result is the only value crossing this boundary.",
      &py_fit, py::arg("tensors"), py::arg("header"), py::kw_only(), py::arg("custody"),
      py::arg("encoded_leaves"), py::arg("device") = py::none(), py::arg("observations") = py::none());
}

void add_capability(py::module_& m) {
  def(m, "capability(encoding, device, observations=None)",
      "`morvelin.capability(encoding, device, observations=None)`: is this (encoding, device)\n"
      "pair qualified — the compiled-in reference records widened by what a card observed.",
      &py_capability, py::arg("encoding"), py::arg("device"), py::arg("observations") = py::none());
}

// The two None defaults select py_run_doc's fallbacks: the empty closure and the registry's
// platform digests.
void add_run_doc(py::module_& m) {
  def(m, "run_doc(doc, data, closure=None, platform=None)", "", &py_run_doc, py::arg("doc"), py::arg("data"),
      py::arg("closure") = py::none(), py::arg("platform") = py::none());
}

void add_platform_digests(py::module_& m) {
  def(m, "platform_digests()", "The platform-aliased encoding digests this build admits at the border.",
      &py_platform_digests);
}

void add_seed_digests(py::module_& m) {
  def(m, "seed_digests()", "(alias, spec digest) for every seeded encoding. Aliases are display; digests are identity.",
      &py_seed_digests);
}

void add_dtypes(py::module_& m) {
  def(m, "dtypes()",
      "The closed dtype enum and its element sizes, exported EXACTLY ONCE. A consumer that\n"
      "needs `torch.frombuffer` gets its item size from here, never from a table of its own.",
      &py_dtypes);
}

}  // namespace quill::docs
