// Read receipts: one degradation a read took on its caller's behalf (for
// example an object whose verification record was found invalid and was
// hashed again while a lease was taken). Receipts are plain values collected
// per lease and handed to the caller, who may show them or store their
// canonical values; nothing is logged.
#pragma once

#include <string>
#include <string_view>

#include "core/canon.hpp"

namespace morvelin_core::receipt {

struct Receipt {
  std::string op;        // the degraded operation, e.g. "acquire"
  std::string degraded;  // a fixed label, e.g. "record-invalidated-rehash"
  std::string manifest;  // digest of the manifest being read, 64 lowercase hex, no prefix
  std::string detail;    // a sentence for people
  std::string build;     // this library's version text
  std::string device;    // where the read happened: always "host"

  // Copies the three labels, takes the detail, and records this build and
  // the host device.
  Receipt(std::string_view op, std::string_view degraded, std::string_view manifest, std::string detail);

  // {"build","degraded","detail","device","manifest","op"}, all strings.
  canon::Value to_value() const;

  bool operator==(const Receipt&) const = default;
};

}  // namespace morvelin_core::receipt
