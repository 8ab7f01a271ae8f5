// Component preparation: one source, given as carriers assigned to
// components, becomes a prepared conversion. Every carrier is read, each
// component's key set is identified in the reviewed registry, the one
// converter the whole source uses is settled, the encodings the target
// names are collected and the conversion plan is built.
//
// Runs on the caller's thread; it reads the carrier files and writes
// nothing. The result is a plain value owned by the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/encoding/registry.hpp"
#include "core/ingest/carrier/source_file.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/source/source.hpp"

namespace morvelin_core::ingest::source {

// A prepared conversion: the plan and everything it was made from.
struct Prepared {
  convert::Plan plan;
  // The encodings the conversion may select, "plain/1" first.
  std::vector<std::pair<std::string, registry::Seed>> specs;
  // One per (component, carrier) given to `prepare`, in that order: the
  // carrier's path and the component's header (the carrier's own, or the
  // component's part cut out of a multi-component file).
  std::vector<transaction::SourceFile> files;
  // The whole carrier's raw bounded header, in the order of `files`.
  std::vector<std::string> raw_headers;
  // With a registry: the entry that authorised each file and its
  // fingerprint, in the order of `files`; empty without one.
  std::vector<fingerprint::Banked> banked;
  std::vector<fingerprint::Fingerprint> fingerprints;
  convert::Target target;
  const convert::Converter* converter = nullptr;  // a row of the static table
};

// Reads and plans `carriers` (component, carrier) in order. Without a
// registry every source plans under "identity/1". `variant` picks the k-th
// spec of every target alias; absent takes all.
err::Result<Prepared> prepare(std::string_view target,
                              std::span<const std::pair<std::string, CarrierInput>> carriers,
                              const CarrierSet& set, const fingerprint::FingerprintRegistry* registry,
                              std::optional<std::size_t> variant);

// The compiled-in seeds of family `alias`, or only its `variant`-th;
// UNKNOWN_ENCODING when there is none.
err::Result<std::vector<registry::Seed>> specs_of(std::string_view alias, std::optional<std::size_t> variant);
// Every "plain/1" seed, then the seeds of each further target alias in
// target order, each alias once.
err::Result<std::vector<std::pair<std::string, registry::Seed>>> specs_for(const convert::Target& target,
                                                                           std::optional<std::size_t> variant);

// (alias, encoding spec) pairs of seeds, in order, without test vectors.
std::vector<convert::Encoding> plain_specs(std::span<const std::pair<std::string, registry::Seed>> specs);

}  // namespace morvelin_core::ingest::source
