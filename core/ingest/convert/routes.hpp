// Route tables: for a converter that turns one single-file checkpoint into
// the tensors of a published multi-component model, the generated data
// that names each component's key prefix in the file and, for every target
// tensor in constructor order, its source tensor and the one byte movement
// allowed on the way (a rename, a squeeze of trailing unit axes, a split of
// stacked row blocks, a transpose).
//
// The compiled-in tables are written by core/ingest/convert/route_tables.py from
// the architectures' naming rules and ship only when they meet every fact
// known of the published table; a routed converter without a shipped table
// has no reviewed component and refuses every plan. The compiled-in list is
// parsed once per process on first use and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::routes {

inline constexpr std::size_t kTableCap = 67'108'864;
inline constexpr std::size_t kTableDepth = 8;

enum class Kind : std::uint8_t { Rename, Squeeze, Split, Transpose };

struct Route {
  Kind kind = Kind::Rename;
  std::uint64_t block = 0;   // a split's block, counted from 0
  std::uint64_t blocks = 0;  // a split's number of stacked blocks
  std::string target;
  std::string source;  // the single-file key without the component prefix
  bool operator==(const Route&) const = default;
};

struct Component {
  std::string component;
  std::string prefix;
  std::vector<std::string> drop;      // must be present, not carried
  std::vector<std::string> optional;  // may be present, not carried
  std::vector<Route> routes;          // constructor order
  bool operator==(const Component&) const = default;
};

struct Table {
  std::string converter;
  std::string reference;
  std::vector<Component> components;

  const Component* find(std::string_view component) const;
};

// Reads a table document (canonical JSON, member order free, unknown
// members refused).
err::Result<Table> parse(std::string_view bytes);
// The compiled-in tables, in their fixed order; empty when none ships.
std::span<const Table> table();
// The compiled-in table of a converter, if one ships.
const Table* table_for(std::string_view converter);
// An array of strings read as "route component.{field}".
err::Result<std::vector<std::string>> strings(std::string_view field, const canon::Value& value);

// Checks one component of a single-file carrier (full keys) against its
// table and appends one op per route, in table order. A converter without
// a table is planned with `table` null: it has no reviewed component.
// A refusal after the layout check leaves the ops of earlier routes and the
// header length in the plan; the caller discards it.
err::Result<void> plan(const convert::Converter& converter, const Table* table, std::string_view component,
                       std::uint64_t source, const carrier::SourceHeader& header, const convert::Allowed& allowed,
                       const convert::Candidate& plain, convert::Plan& plan);

}  // namespace morvelin_core::ingest::routes
