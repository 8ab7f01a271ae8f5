// Only for core/ingest/carrier: reading a carrier onto the end of a buffer that
// already holds other identity bytes, so that a shard set's bytes are read
// once into their final place instead of each shard's being copied there.
#pragma once

#include <filesystem>
#include <string>

#include "core/ingest/carrier/carrier.hpp"

namespace morvelin_core::ingest::carrier {

// As `read_carrier`, appending the 8-byte prefix and the JSON header to
// `raw`. On a refusal `raw` is as it was.
err::Result<SourceHeader> read_carrier_into(const std::filesystem::path& path, std::string& raw);

}  // namespace morvelin_core::ingest::carrier
