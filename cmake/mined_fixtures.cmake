# The mined test-vector fixtures are compiled into the core library byte for
# byte: the registry's encoding ids are digests over them, so the bytes in the
# source tree are the one frozen copy. Editing a fixture re-runs this step.
set(MV_MINED_NAMES
  fp8-rowwise fp8-rowwise-keepdim fp8-scaled-scalar fp8-scaled-scalar-weight-only mxfp8 nvfp4-w4a4)
set(MV_MINED_SOURCE ${CMAKE_BINARY_DIR}/generated/mined_fixtures.cpp)

set(mv_arrays "")
set(mv_table "")
set(mv_index 0)
foreach(name IN LISTS MV_MINED_NAMES)
  set(file ${CMAKE_SOURCE_DIR}/vectors/mined/${name}.json)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "mined fixture ${file} is missing")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # A line break every 32 bytes keeps the generated source readable.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n  " hex "${hex}")
  string(APPEND mv_arrays "const unsigned char k${mv_index}[] = {\n  ${hex}\n};\n")
  string(APPEND mv_table "    {\"${name}\", k${mv_index}, sizeof k${mv_index}},\n")
  math(EXPR mv_index "${mv_index} + 1")
endforeach()

file(CONFIGURE OUTPUT ${MV_MINED_SOURCE} CONTENT
"// Written by cmake/mined_fixtures.cmake from vectors/mined; not edited by hand.
#include \"core/encoding/mined_fixtures.hpp\"

namespace morvelin_core::registry::detail {
namespace {
${mv_arrays}}  // namespace

const MinedFixture kMinedFixtures[] = {
${mv_table}};
const std::size_t kMinedFixtureCount = sizeof kMinedFixtures / sizeof kMinedFixtures[0];

}  // namespace morvelin_core::registry::detail
" @ONLY)
target_sources(morvelin_core PRIVATE ${MV_MINED_SOURCE})
