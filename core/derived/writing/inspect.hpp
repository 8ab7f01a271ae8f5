// A preview of one source before a derived transaction is opened: the
// components and configs a source manifest offers, checked and loaded
// exactly as a transaction over it would, without creating a row, root or
// object. Runs under a "derived-source-inspect" hold; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

struct InspectedConfig {
  std::string name;
  std::string bytes;
  bool operator==(const InspectedConfig&) const = default;
};

struct SourceInspection {
  SourceFact fact;
  header::Header header;
  std::vector<InspectedConfig> configs;  // in the order asked
};

// Refusals: the declaration rules over the asked names, the root
// requirement, source loading, ROOT_ABSENT "source inspection resolved no
// source", MISSING_FIELD "source has no component {}" / "source has no
// config {}" (quoted), the hold's.
err::Result<SourceInspection> inspect_source(const store::Store& store, const meta::Meta& meta,
                                             const ids::ObjectRef& manifest, std::span<const std::string> components,
                                             std::span<const std::string> configs, const Unretained& unretained);

}  // namespace morvelin_core::derived
