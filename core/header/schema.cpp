#include "core/header/schema.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string_view>
#include <vector>

#include "core/base/values/runs.hpp"
#include "core/base/values/sha256.hpp"
#include "core/format/canon.hpp"

namespace morvelin_core::header {

std::string tensor_schema_digest(std::span<const SchemaItem> items) {
  // Positions sorted by (component, key, position): the document sorts its
  // components and, stably, each component's keys, so a repeated key keeps
  // its members in input order.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto before = [&](std::size_t a, std::size_t b) {
    if (int c = items[a].component.compare(items[b].component); c != 0) return c < 0;
    if (int c = items[a].key.compare(items[b].key); c != 0) return c < 0;
    return a < b;
  };
  // A sharded source's items come shard by shard, each in key order.
  runs::stable_sort_runs(order, before);

  // The document is hashed as it is written, a piece at a time: for a
  // large checkpoint it is megabytes that are never needed whole.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  sha256::Sha256 hasher;
  std::string out = R"({"components":{)";
  out.reserve(2 * kPiece);
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (out.size() >= kPiece) {
      hasher.update(out);
      out.clear();
    }
    const SchemaItem& item = items[order[n]];
    const bool opens = n == 0 || items[order[n - 1]].component != item.component;
    if (opens) {
      if (n != 0) out += "},";
      canon::emit_str(item.component, out);
      out += ":{";
    } else {
      out += ',';
    }
    canon::emit_str(item.key, out);
    out += R"(:{"logical_dtype":)";
    canon::emit_str(item.dtype.name(), out);
    out += R"(,"shape":[)";
    for (std::size_t i = 0; i < item.shape.size(); ++i) {
      if (i != 0) out += ',';
      // Extents are written as the document's signed integers are.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(item.shape[i]));
      out.append(buf, r.ptr);
    }
    out += "]}";
  }
  if (!order.empty()) out += '}';
  out += R"(},"schema":"vasktensors.tensor-schema/1"})";
  hasher.update(out);
  return "sha256:" + sha256::hex(hasher.finish());
}

}  // namespace morvelin_core::header
