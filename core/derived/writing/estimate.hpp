// How much native payload a derived writer still has to write, before it
// is opened or disk capacity is reserved for it.
//
// Runs every check opening the writer would run on the same inputs,
// restores the given checkpoint (refusing when it cannot, unlike opening),
// and counts the companion files and the produced parts not yet accepted.
// Writes nothing. Read-only under a "derived-write-estimate" hold; safe on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived::estimate {

struct WriteEstimate {
  std::uint64_t payload_bytes = 0;
  std::uint64_t largest_part_bytes = 0;
  std::uint64_t parts = 0;
  bool operator==(const WriteEstimate&) const = default;
};

// Refusals: the id check; NUMBER_RANGE "WriterSessionId must be positive
// and inside the canonical integer range"; the declaration's, the sources',
// the restore's, the row plan's and the header build's; WRITER_FENCED
// "writer is behind the retained restore epoch"; ARITH_OVERFLOW "remaining
// derived payload overflows".
err::Result<WriteEstimate> estimate_write(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                          std::uint64_t session, Declaration declaration,
                                          const std::optional<ids::ObjectRef>& checkpoint,
                                          const Unretained& unretained);

}  // namespace morvelin_core::derived::estimate
