// Read receipts: one degradation a read took on its caller's behalf (for
// example an object whose verification record was found invalid and was
// hashed again while a lease was taken). Receipts are plain values collected
// per lease and handed to the caller, who may show them or store their
// canonical values; nothing is logged.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/canon.hpp"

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

// The receipts of one read, in the order they were emitted: what a lease's
// acquisition recorded, plus what the caller adds (a direct read served
// buffered). A plain value owned by the caller; not shared between threads.
class Receipts {
 public:
  Receipts() = default;
  explicit Receipts(std::span<const Receipt> receipts) : list_(receipts.begin(), receipts.end()) {}

  // Appends at the end.
  void emit(Receipt receipt) { list_.push_back(std::move(receipt)); }
  // How many receipts carry exactly this degraded label.
  std::size_t count(std::string_view degraded) const noexcept;
  // One line per receipt, in order: "  RECEIPT {degraded} op={op} {device}
  // — {detail}" and a line feed; empty for no receipt.
  std::string lines() const;
  // Writes `lines` to standard output (through stdio, so it interleaves
  // with the caller's other report lines in order).
  void print() const;

  std::span<const Receipt> items() const noexcept { return list_; }

 private:
  std::vector<Receipt> list_;
};

}  // namespace morvelin_core::receipt
