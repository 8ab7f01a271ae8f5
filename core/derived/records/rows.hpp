// Derived transaction records: the documents a derived transaction keeps in
// the catalog, so that it survives crashes and changes of writer process.
//
// A `TransactionRow` ("DerivedTransaction") locks the declaration text,
// records the writer sessions, the facts of the sources pinned at begin, the
// accepted configs and parts, the state and, once committed, the target
// header and manifest. Each accepted part is also one "DerivedPart"
// document. In the catalog the row document is stored with an empty part
// list and every part lives in its own row (`stored`, `accept_stored`).
//
// Pure values and functions: no I/O, no locks, safe on any thread. Every
// row a writer stores must be kept normalised (`normalize`), so that
// `from_value` accepts what `to_value` wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::derived {

// The largest session id and the caps of a committed row's inherited totals.
inline constexpr std::uint64_t kSessionMax = 9'007'199'254'740'991;
inline constexpr std::uint64_t kInheritedBytesMax = std::uint64_t{1} << 50;
inline constexpr std::uint64_t kInheritedObjectsMax = 65'536;

struct Disposition {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Adopted {
    std::string scratch_root_id;
    bool operator==(const Adopted&) const = default;
  };
  struct Released {
    bool operator==(const Released&) const = default;
  };
  std::variant<Pending, Adopted, Released> v;
  // {"kind": "pending"}, {"kind": "adopted", "scratch_root_id": name} or
  // {"kind": "released"}.
  canon::Value to_value() const;
  bool operator==(const Disposition&) const = default;
};

struct TransactionState {
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct Committed {
    Disposition disposition;
    bool operator==(const Committed&) const = default;
  };
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  std::variant<Open, Committed, Abandoned> v;

  bool open() const noexcept { return std::holds_alternative<Open>(v); }
  bool committed() const noexcept { return std::holds_alternative<Committed>(v); }
  bool abandoned() const noexcept { return std::holds_alternative<Abandoned>(v); }
  bool operator==(const TransactionState&) const = default;
};

struct SourceFact {
  std::string alias;
  ids::ObjectRef manifest;
  ids::ObjectRef header;
  std::vector<std::string> components;  // strictly increasing

  canon::Value to_value() const;
  bool operator==(const SourceFact&) const = default;
};

struct AddedPart {
  header::Part part;
  std::string component;
  std::string key;
  std::string role;

  static err::Result<AddedPart> from_value(const canon::Value& value);
  // One parts-table row: the names checked, then the part bytes read.
  static err::Result<AddedPart> stored(std::string_view component, std::string_view key, std::string_view role,
                                       std::string_view part_bytes);
  canon::Value to_value() const;
  bool operator==(const AddedPart&) const = default;
};

struct AddedConfig {
  std::string name;
  std::string canonical_json;  // RFC 8785 text of one JSON object

  static err::Result<AddedConfig> from_value(const canon::Value& value);
  canon::Value to_value() const;
  bool operator==(const AddedConfig&) const = default;
};

struct TransactionRow {
  std::string id;
  TransactionState state;
  std::uint64_t highest_session = 0;
  std::optional<std::uint64_t> current_session;
  std::optional<std::string> declaration;
  std::vector<AddedPart> added_parts;
  std::vector<AddedConfig> added_configs;
  std::uint64_t inherited_payload_bytes = 0;
  std::uint64_t inherited_payload_objects = 0;
  std::vector<SourceFact> source_facts;
  std::optional<ids::ObjectRef> header;
  std::optional<ids::ObjectRef> manifest;

  // The strict reader, with every invariant of the stored row.
  static err::Result<TransactionRow> from_value(const canon::Value& value);
  // The "DerivedTransaction" document; lists as they are (not sorted).
  canon::Value to_value() const;
  // The catalog form: the document bytes with no added parts, and the open
  // session (the current session while open, else none).
  std::pair<std::string, std::optional<std::uint64_t>> stored() const;
  // Merges parts read from the parts table; an equal part is skipped, one
  // of the same triple with other content is TRANSACTION_CONFLICT.
  err::Result<void> accept_stored(std::vector<AddedPart> parts);
  // Stable sort of parts by (component, key, role), configs by name and
  // source facts by alias.
  void normalize();

  bool operator==(const TransactionRow&) const = default;
};

// The "DerivedPart" document of one part, its canonical bytes, its reader.
canon::Value part_value(const header::Part& part);
std::string part_bytes(const header::Part& part);
err::Result<header::Part> part_from_value(const canon::Value& value);

// The declaration locked in a row; MISSING_FIELD "transaction {} has no
// declaration" without one.
err::Result<Declaration> declaration(const TransactionRow& row);

}  // namespace morvelin_core::derived
