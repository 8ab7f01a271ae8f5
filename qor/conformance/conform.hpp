// qor's encoding-qualification words.
//
// `conform [<seed>]` holds the reference decoders
// (qor/conformance/decoders.hpp) to the test vectors the compiled-in
// registry carries for each seed encoding: per family the correct decoder
// must reproduce every expected byte and each deliberately wrong one must
// fail a case, which proves the vectors discriminate. It reads no file and writes nothing; 0 when every check
// held, 1 when one failed, 2 when the filter takes no seed.
//
// `capability <encoding> <device>` asks whether the compiled-in capability
// records (widened by `--records <file>` of observed ones) admit the pair,
// in human lines (0 admitted, 1 refused) or, with `--json`, as the machine
// capability document (always 0). `--alias <name>` takes the encoding from
// the seed of that alias.
//
// `vectors mine <input> <name>` (qor/conformance/mine.hpp) writes fixtures
// these words read once compiled in. Handlers keep no state between runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/conformance/decoders.hpp"
#include "qor/main.hpp"

namespace qor::conform {

// A decoder under qualification: its report name, and whether it is the
// family's correct one or a deliberately wrong one.
struct Arm {
  std::string_view name;
  Decoder decode;
  bool correct;
};

// The arms of a family id, in report order; empty for a family without any.
std::span<const Arm> arms_of(std::string_view family);

// Bytes for a mismatch line: at most the first 12 as lowercase hex, then
// "… ({length} B)" when there are more.
std::string hexish(std::span<const std::uint8_t> bytes);

// Every seed when `filter` is absent; else the seeds whose family id equals
// it or whose encoding id contains it.
int cmd_conform(const std::optional<std::string>& filter);
int cmd_capability(const std::string& encoding, const std::string& device, const Flags& flags);

// The words of this file and of qor/conformance/mine.hpp, for the routing table.
Routes routes();

}  // namespace qor::conform
