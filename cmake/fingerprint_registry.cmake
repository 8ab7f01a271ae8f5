# The compiled-in fingerprint registry is core/ingest/fingerprint/registry.json
# byte for byte: the program's reviewed key sets are exactly what the source
# tree holds, and editing the file re-runs this step.
set(MV_REGISTRY_JSON ${CMAKE_SOURCE_DIR}/core/ingest/fingerprint/registry.json)
set(MV_REGISTRY_SOURCE ${CMAKE_BINARY_DIR}/generated/fingerprint_registry.cpp)
include(${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
mv_embed_hex(${MV_REGISTRY_JSON} mv_registry_hex mv_registry_len)
file(CONFIGURE OUTPUT ${MV_REGISTRY_SOURCE} CONTENT
"// Written by cmake/fingerprint_registry.cmake from core/ingest/fingerprint/registry.json; not edited by hand.
#include \"core/ingest/fingerprint/fingerprint.hpp\"

namespace morvelin_core::ingest::fingerprint {
namespace {
const unsigned char kRegistry[] = {
  ${mv_registry_hex}
};
}  // namespace

std::string_view builtin_registry() noexcept {
  return {reinterpret_cast<const char*>(kRegistry), ${mv_registry_len}};
}

}  // namespace morvelin_core::ingest::fingerprint
" @ONLY)
target_sources(morvelin_core PRIVATE ${MV_REGISTRY_SOURCE})
