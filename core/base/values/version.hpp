// The version text of this build: what `qor version` prints, what receipts
// record as their build, and what refusals name when a document or entry
// comes from a newer writer than this one.
#pragma once

#include <string_view>

namespace morvelin_core {

inline constexpr std::string_view kVersion = "0.3.84";

}  // namespace morvelin_core
