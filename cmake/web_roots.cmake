# The public Web PKI root set is compiled into the core library as DER, taken
# from Debian's ca-certificates bundle when the build is configured; the
# program never reads a certificate store at run time. Each PEM block is
# turned into DER by the openssl command, byte for byte.
set(MV_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM bundle of the compiled-in TLS roots")
set(MV_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/web_roots.cpp)
find_program(MV_OPENSSL openssl REQUIRED)
if(NOT EXISTS ${MV_ROOTS_BUNDLE})
  message(FATAL_ERROR "${MV_ROOTS_BUNDLE} is missing: install ca-certificates (make deps)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MV_ROOTS_BUNDLE})

# One openssl process per root takes a while, so a configure of a tree whose
# source was made from this very bundle and this very script (by digest: the
# script names the header the source includes) keeps it; a fresh one runs
# them all at once (one execute_process of many commands starts them
# together; none of them reads or writes the pipe between them).
file(SHA256 ${MV_ROOTS_BUNDLE} mv_bundle_sha256)
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} mv_script_sha256)
set(mv_made_from "${MV_ROOTS_BUNDLE}@${mv_bundle_sha256}@${mv_script_sha256}")
if(EXISTS ${MV_ROOTS_SOURCE} AND MV_ROOTS_MADE_FROM STREQUAL mv_made_from)
  target_sources(morvelin_core PRIVATE ${MV_ROOTS_SOURCE})
  return()
endif()

file(READ ${MV_ROOTS_BUNDLE} mv_bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" mv_blocks "${mv_bundle}")
set(mv_work ${CMAKE_BINARY_DIR}/generated/web_roots)
file(MAKE_DIRECTORY ${mv_work})
set(mv_commands "")
set(mv_index 0)
foreach(block IN LISTS mv_blocks)
  file(WRITE ${mv_work}/root${mv_index}.pem "${block}\n")
  list(APPEND mv_commands COMMAND ${MV_OPENSSL} x509 -in ${mv_work}/root${mv_index}.pem -outform DER
                                  -out ${mv_work}/root${mv_index}.der)
  math(EXPR mv_index "${mv_index} + 1")
endforeach()
if(mv_index EQUAL 0)
  message(FATAL_ERROR "${MV_ROOTS_BUNDLE} holds no certificate")
endif()
execute_process(${mv_commands} RESULTS_VARIABLE mv_results OUTPUT_QUIET ERROR_QUIET)
set(mv_arrays "")
set(mv_table "")
math(EXPR mv_last "${mv_index} - 1")
foreach(mv_index RANGE ${mv_last})
  list(GET mv_results ${mv_index} rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "certificate ${mv_index} of ${MV_ROOTS_BUNDLE} does not convert to DER")
  endif()
  file(READ ${mv_work}/root${mv_index}.der hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n  " hex "${hex}")
  string(APPEND mv_arrays "const unsigned char r${mv_index}[] = {\n  ${hex}\n};\n")
  string(APPEND mv_table "    {r${mv_index}, sizeof r${mv_index}},\n")
endforeach()
file(REMOVE_RECURSE ${mv_work})

file(CONFIGURE OUTPUT ${MV_ROOTS_SOURCE} CONTENT
"// Written by cmake/web_roots.cmake from ${MV_ROOTS_BUNDLE}; not edited by hand.
#include \"core/transport/http/web_roots.hpp\"

namespace morvelin_core::transport::http::detail {
namespace {
${mv_arrays}}  // namespace

const RootDer kWebRoots[] = {
${mv_table}};
const std::size_t kWebRootCount = sizeof kWebRoots / sizeof kWebRoots[0];

}  // namespace morvelin_core::transport::http::detail
" @ONLY)
set(MV_ROOTS_MADE_FROM "${mv_made_from}" CACHE INTERNAL "the bundle web_roots.cpp was made from")
target_sources(morvelin_core PRIVATE ${MV_ROOTS_SOURCE})
