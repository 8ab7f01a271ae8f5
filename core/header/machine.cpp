/*
 * Renders a capability decision or a fit verdict as one canonical JSON object, and checks the keys
 * of such an object when it is read back. Both writers build a fixed set of members and fill those
 * that don't apply with empty values, so the shape doesn't depend on the outcome. check_surface
 * parses through document_keys and compares with kCapabilityKeys, so the members in
 * capability_json and that list must change together.
 */
#include "core/header/machine.hpp"

#include <variant>

#include "core/format/canon.hpp"

namespace morvelin_core::machine {

using canon::Value;
using err::Code;
using err::Result;

namespace {

Value strings(std::span<const std::string> items) {
  Value::Arr out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(Value::str(s));
  return Value::arr(std::move(out));
}

// The JSON value holds signed integers, hence the cast; counts up to 2^63 - 1 pass through
// unchanged.
Value count(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); }

// The text, component, key, device and encoding a verdict names.
struct Named {
  // Fields left unset stay empty and are written as "". Their order matters, because named() fills
  // them by position.
  std::string component, key, device, encoding;
};

// Tries the verdict's alternatives in turn and copies out the names that one carries. An
// alternative without a branch here yields four empty texts.
Named named(const fit::Fit& f) {
  using F = fit::Fit;
  Named n;
  if (const auto* ok = std::get_if<F::Ok>(&f.v)) {
    if (ok->device) n.device = *ok->device;
  } else if (const auto* m = std::get_if<F::ComponentMissing>(&f.v)) {
    n.component = m->component;
  } else if (const auto* m = std::get_if<F::TensorMissing>(&f.v)) {
    n = {m->component, m->key, {}, {}};
  } else if (const auto* m = std::get_if<F::ShapeMismatch>(&f.v)) {
    n = {m->component, m->key, {}, {}};
  } else if (const auto* m = std::get_if<F::DtypeMismatch>(&f.v)) {
    n = {m->component, m->key, {}, {}};
  } else if (const auto* m = std::get_if<F::ExtraTensor>(&f.v)) {
    n = {m->component, m->key, {}, {}};
  } else if (const auto* m = std::get_if<F::EncodingUnsupported>(&f.v)) {
    n = {m->component, m->key, {}, m->encoding};
  } else if (const auto* m = std::get_if<F::EncodingUnqualified>(&f.v)) {
    // This verdict concerns a device and an encoding, so component and key stay empty.
    n.device = m->device;
    n.encoding = m->encoding;
  }
  return n;
}

std::vector<std::string_view> capability_keys() {
  return {std::begin(kCapabilityKeys), std::end(kCapabilityKeys)};
}

}  // namespace

std::string capability_json(const capability::CapabilityRecord* record, std::string_view encoding,
                            std::string_view device, std::string_view reason,
                            std::span<const std::string> qualified_devices) {
  // A null record means not admitted. The conditionals below read `record` in their admitted
  // branch alone, so null is not dereferenced.
  const bool admitted = record != nullptr;
  return canon::write(Value::obj({
      {"admitted", Value::boolean(admitted)},
      {"code", Value::str(admitted ? "" : err::as_str(Code::CAPABILITY_UNQUALIFIED))},
      {"device", Value::str(device)},
      {"encoding", Value::str(encoding)},
      {"implementation", Value::str(admitted ? std::string_view(record->implementation) : "")},
      {"note", Value::str(admitted ? std::string_view(record->note) : "")},
      {"qualified_devices", strings(qualified_devices)},
      {"reason", Value::str(admitted ? "" : reason)},
      {"vectors", Value::str(admitted ? record->vectors.id() : std::string())},
  }));
}

std::string fit_json(const fit::Fit& f, fit::Custody custody) {
  // Holds copies, so its strings can be moved into the result without touching `f`.
  Named n = named(f);
  // Null for a verdict other than Ok; `ignored` is then empty and the three route counts are 0.
  const auto* ok = std::get_if<fit::Fit::Ok>(&f.v);
  std::vector<std::string> ignored = ok ? ok->ignored : std::vector<std::string>{};
  return canon::write(Value::obj({
      {"code", Value::str(f.code())},
      {"component", Value::str(std::move(n.component))},
      {"custody", Value::str(custody.word())},
      {"detail", Value::str(f.text())},
      {"device", Value::str(std::move(n.device))},
      {"encoding", Value::str(std::move(n.encoding))},
      {"ignored", strings(ignored)},
      {"key", Value::str(std::move(n.key))},
      {"routes", Value::obj({
                     {"decoded_float", count(ok ? ok->decoded_float : 0)},
                     {"encoded_gemm", count(ok ? ok->encoded_gemm : 0)},
                     {"verbatim", count(ok ? ok->verbatim : 0)},
                 })},
  }));
}

// The whole document is parsed, so a fault deep inside a value is refused even though just the
// top-level keys are returned.
Result<std::vector<std::string>> document_keys(std::string_view bytes) {
  Value value = MV_TRY(canon::parse_canonical(bytes, kByteCap));
  const Value::Obj* members = value.if_obj();
  if (!members)
    return err::refusef(Code::UNKNOWN_FORMAT, "a machine result is a JSON object, got {}",
                        value.kind_name());
  std::vector<std::string> keys;
  keys.reserve(members->size());
  // Keys are copied because `members` points into `value`, which ends with this call.
  for (const canon::Member& m : *members) keys.push_back(m.key);
  return keys;
}

Result<void> check_surface(std::string_view kind, std::string_view bytes) {
  const std::vector<std::string_view> expected = capability_keys();
  // Results of fit_json have no surface of their own here, so a kind naming them is refused too.
  if (kind != kCapabilitySurface)
    return err::refusef(Code::UNKNOWN_FORMAT, "{} is not a machine result: [({}, {})]",
                        err::quote(kind), err::quote(kCapabilitySurface),
                        err::debug_list(expected));
  std::vector<std::string> keys = MV_TRY(document_keys(bytes));
  // Compares count and order as well as names: a result without "note" has 8 keys against 9 and is
  // refused, as is one with an extra key.
  if (!std::equal(keys.begin(), keys.end(), expected.begin(), expected.end()))
    return err::refusef(Code::UNKNOWN_FIELD, "{} keys {} differ from {}", kind,
                        err::debug_list(keys), err::debug_list(expected));
  return {};
}

}  // namespace morvelin_core::machine
