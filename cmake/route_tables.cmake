# The compiled-in route tables are the files of core/ingest/convert/route-tables
# byte for byte, in file-name order (which core/ingest/convert/route_tables.py keeps
# as the tables' fixed order). route_tables.py writes a table there only when
# it meets every fact known of the published table; with none there the
# list is empty and a routed converter refuses every plan.
include(${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
set(MV_ROUTES_DIR ${CMAKE_SOURCE_DIR}/core/ingest/convert/route-tables)
set(MV_ROUTES_SOURCE ${CMAKE_BINARY_DIR}/generated/route_tables.cpp)
file(GLOB mv_route_files CONFIGURE_DEPENDS ${MV_ROUTES_DIR}/*.json)
list(SORT mv_route_files)
set(mv_route_arrays "")
set(mv_route_views "")
set(mv_route_n 0)
foreach(mv_file IN LISTS mv_route_files)
  mv_embed_hex(${mv_file} mv_hex mv_len)
  string(APPEND mv_route_arrays "const unsigned char kTable${mv_route_n}[] = {\n  ${mv_hex}\n};\n")
  string(APPEND mv_route_views "    std::string_view(reinterpret_cast<const char*>(kTable${mv_route_n}), ${mv_len}),\n")
  math(EXPR mv_route_n "${mv_route_n} + 1")
endforeach()
file(CONFIGURE OUTPUT ${MV_ROUTES_SOURCE} CONTENT
"// Written by cmake/route_tables.cmake from core/ingest/convert/route-tables; not edited by hand.
#include <span>
#include <string_view>

namespace morvelin_core::ingest::routes {
namespace {
${mv_route_arrays}
const std::string_view kTexts[] = {
${mv_route_views}    std::string_view(),
};
}  // namespace

std::span<const std::string_view> compiled_texts() noexcept {
  return std::span<const std::string_view>(kTexts, ${mv_route_n});
}

}  // namespace morvelin_core::ingest::routes
" @ONLY)
target_sources(morvelin_core PRIVATE ${MV_ROUTES_SOURCE})
