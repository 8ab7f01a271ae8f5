// The compiled-in seed registry: the closed list of encodings this build
// admits, the platform namespace.
//
// Each `Seed` is an encoding built in code, the test vectors
// that pin its decoding down (absent for the four vectorless seeds) and a
// display alias such as "fp8-rowwise/1". Aliases are for display only and
// several seeds share one (variants of one family that differ in an exact
// detail); a seed's identity is its encoding id. A vectored seed's encoding cites
// its fixture by the object reference of the fixture's canonical bytes, so
// the encoding ids, and with them the platform digests, are digests over the
// compiled-in fixture bytes: those bytes are frozen data (vectors/mined in
// the source tree, embedded byte for byte at build time).
//
// Every function builds fresh values on each call (there is no process-wide
// cache; callers call once per operation); any thread may call them. Seeds
// cannot fail to build: compiled-in data that does not parse is a build
// defect and stops the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encoding/capability.hpp"
#include "core/format/dtype.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/spec.hpp"
#include "core/encoding/vectors.hpp"

namespace morvelin_core::registry {

struct Seed {
  // The encoding; its `vectors` is the reference of `vectors` below.
  spec::EncodingSpec spec;
  // The test vectors; absent for vectorless seeds.
  std::optional<vectors::EncodingVectors> vectors;
  // The family alias, static text.
  std::string_view alias;
};

// The eleven seeds in registry order, the order of every list derived from
// them: plain/1; fp8-rowwise/1 (scale [rows], then [rows, 1]);
// fp8-scaled-scalar/1 (with input_scale, then weight scale only); mxfp8/1;
// svdq-microscale/1; nvfp4-w4a4/1 (base, +input_scale, +pre_quant_scale,
// +input_scale+pre_quant_scale). Seven carry vectors: all but
// svdq-microscale/1 and the three nvfp4-w4a4/1 variants with extra roles.
std::vector<Seed> seeds();

// An encoding from its parts, without validation: the role names are
// copied and the roles sorted bytewise by name; `logical_rank` is 2 when
// `uses_dims`, absent otherwise.
spec::EncodingSpec spec(std::vector<dtype::Dtype> logical_dtypes, bool uses_dims,
                        std::vector<std::pair<std::string_view, spec::Role>> roles,
                        std::optional<ids::ObjectRef> vectors);

// The dtypes sorted bytewise by name.
std::vector<dtype::Dtype> logical(std::vector<dtype::Dtype> dtypes);

// The compiled-in mined fixture of that name, read with the fixture parser:
// "fp8-rowwise", "fp8-rowwise-keepdim", "fp8-scaled-scalar",
// "fp8-scaled-scalar-weight-only", "mxfp8" or "nvfp4-w4a4". Any other name,
// or a fixture that does not parse, is a build defect: the program stops
// with "no mined vector set {name:?}" or "mined vectors are frozen
// canonical data".
vectors::EncodingVectors mined(std::string_view name);

// The three built-in cases of plain/1: "bf16-specials-2x3", "f32-le-1x2"
// and "u8-rank0-scalar", each storing its logical bytes as role "value".
vectors::EncodingVectors plain_vectors();

// (encoding id, fixture reference) of every seed whose encoding cites vectors, in
// seed order (seven entries).
std::vector<std::pair<std::string, ids::ObjectRef>> vector_refs();

// The encoding ids of all seeds, in seed order (eleven distinct entries): the
// local pin against which serving admission decides whether a header's
// encodings execute here.
std::vector<std::string> platform_digests();

// One record per vectored seed, in seed order, for the reference decoder
// on the device "cpu" (implementation "qor-conform-reference").
capability::CapabilityRecords capability_records();

}  // namespace morvelin_core::registry
