/*
 * Builds receipts stamped with this build and the host device, and turns them into a canonical
 * object or report text; printing goes through the same formatted lines that a caller can get as a
 * string.
 */
#include "core/read/receipt.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/base/values/version.hpp"

namespace morvelin_core::receipt {

// Inside the parentheses each name is the parameter, which hides the member of the same name. The
// labels become owned strings, so the caller's views may end afterwards.
Receipt::Receipt(std::string_view op, std::string_view degraded, std::string_view manifest, std::string detail)
    : op(op), degraded(degraded), manifest(manifest), detail(std::move(detail)), build(kVersion), device("host") {}

canon::Value Receipt::to_value() const {
  return canon::Value::obj({{"build", canon::Value::str(build)},
                            {"degraded", canon::Value::str(degraded)},
                            {"detail", canon::Value::str(detail)},
                            {"device", canon::Value::str(device)},
                            {"manifest", canon::Value::str(manifest)},
                            {"op", canon::Value::str(op)}});
}

std::size_t Receipts::count(std::string_view degraded) const noexcept {
  return static_cast<std::size_t>(
      std::count_if(list_.begin(), list_.end(), [&](const Receipt& r) { return r.degraded == degraded; }));
}

std::string Receipts::lines() const {
  std::string out;
  for (const Receipt& r : list_)
    fmt::format_to(std::back_inserter(out), "  RECEIPT {} op={} {} \u2014 {}\n", r.degraded, r.op, r.device, r.detail);
  return out;
}

void Receipts::print() const {
  // Holding the whole text first allows a single write with an explicit length.
  const std::string text = lines();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace morvelin_core::receipt
