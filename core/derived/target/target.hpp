// Building the header of a derived target.
//
// `build_header` decides, for every declared tensor and part, where its
// bytes come from: carried over with a component copied from a source,
// grafted from a named source part, supplied by the producer as an accepted
// part, or, while planning, a placeholder (inline zeros, or segments named
// by the all-zero digest, which are never stored). It resolves every cited
// encoding from the sources, or else from the compiled-in registry (an
// adoption, re-checked by `admit_registry` before commit), and turns the
// companion files into header assets. In planning mode an add or derive
// config is "{}" so the final header can be validated before any byte is
// written; in commit mode every declared addition must be present.
//
// Reads no object and writes nothing; pure; safe on any thread.
#pragma once

#include <span>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/encoding/spec.hpp"
#include "core/encoding/vectors.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::derived {

// One target encoding taken from the compiled-in registry.
struct RegistryAdoption {
  spec::EncodingSpec spec;
  vectors::EncodingVectors vectors;
};

struct BuiltHeader {
  header::Header header;
  header::Closure closure;
  std::vector<RegistryAdoption> adoptions;
};

err::Result<BuiltHeader> build_header(const Declaration& declaration, std::span<const SourceData> sources,
                                      std::span<const AddedPart> added_parts,
                                      std::span<const AddedConfig> added_configs, bool planning);

// Checks each adoption's vectors against its spec; the first refusal.
err::Result<void> admit_registry(std::span<const RegistryAdoption> adoptions);

}  // namespace morvelin_core::derived
