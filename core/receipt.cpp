/*
 * Builds a receipt from the caller's four texts plus a build and device the caller cannot choose,
 * and turns it into a canonical value.
 */
#include "core/receipt.hpp"

#include <utility>

#include "core/version.hpp"

namespace morvelin_core::receipt {

// Inside the parentheses each name means the parameter, not the member, so the move empties only
// the by-value argument.
Receipt::Receipt(std::string_view op, std::string_view degraded, std::string_view manifest, std::string detail)
    : op(op), degraded(degraded), manifest(manifest), detail(std::move(detail)), build(kVersion), device("host") {}

canon::Value Receipt::to_value() const {
  // A new member must be added here by hand; the defaulted equality picks it up by itself, so
  // unequal receipts could otherwise give equal values.
  return canon::Value::obj({{"build", canon::Value::str(build)},
                            {"degraded", canon::Value::str(degraded)},
                            {"detail", canon::Value::str(detail)},
                            {"device", canon::Value::str(device)},
                            {"manifest", canon::Value::str(manifest)},
                            {"op", canon::Value::str(op)}});
}

}  // namespace morvelin_core::receipt
