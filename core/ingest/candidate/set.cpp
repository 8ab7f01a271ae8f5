/*
 * Reduces a list of object ids to one digest that depends only on which ids occur in it.
 */
#include "core/ingest/candidate/set.hpp"

#include <algorithm>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::ingest::stamp {

std::string candidate_set_digest(std::span<const std::string> ids) {
  std::vector<std::string> set(ids.begin(), ids.end());
  std::sort(set.begin(), set.end());
  // `unique` drops only neighbouring repeats, so the sort must come first: b, a, b becomes a, b.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  canon::Value::Arr items;
  items.reserve(set.size());
  for (std::string& id : set) items.push_back(canon::Value::str(std::move(id)));
  return ids::object_id(canon::write(canon::Value::arr(std::move(items))));
}

}  // namespace morvelin_core::ingest::stamp
