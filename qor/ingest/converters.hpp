// qor's ingest words that describe and exercise the reviewed converters
// without touching a store.
//
// `ingest converters` lists every reviewed converter: name, movement class,
// source dialect, whether its geometry was validated on real bytes, its
// description, the H3 native fused-attention seam, and the input and output
// sizes of each golden case. Always 0.
//
// `ingest golden` runs every converter's golden cases over deterministic
// bytes, checks that each byte reordering reassembles its input exactly,
// and runs a wrong-order arm beside each case that has one (a reading in
// the wrong order whose bytes must differ), so that a converter that
// skipped the reordering is caught. One line per check and a summary on
// standard output; 0 when the suite held, 1 otherwise. Handlers keep no
// state between runs.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/ingest/convert/convert.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "qor/main.hpp"

namespace qor::ingest {

int cmd_converters();
int cmd_golden();

// The golden suite over the cases `cases_of` gives for each converter, in
// table order; `cmd_golden` passes the reviewed cases. Tests pass others.
using CasesOf = std::function<std::vector<morvelin_core::ingest::convert::GoldenCase>(
    const morvelin_core::ingest::convert::Converter&)>;
int run_golden(const CasesOf& cases_of);

// The fingerprint registry a word plans against: the bytes of the file the
// first --registry flag names, labelled by its canonical path, else the
// compiled-in registry under its own label. A file that cannot be read, or
// is larger than a registry may be, prints its refusal: status 1.
struct RegistryText {
  std::string label;
  std::string bytes;
};
std::variant<RegistryText, int> registry_bytes(const Flags& flags);

// The registry of registry_bytes, parsed; a refusal prints, status 1.
std::variant<morvelin_core::ingest::fingerprint::FingerprintRegistry, int> load_registry(const Flags& flags);

// The words of this file, for the routing table.
Routes routes();

}  // namespace qor::ingest
