// qor's GGUF words: what the system would make of a GGUF v3 file, without
// opening a store or storing anything.
//
// `gguf plan <path>` and `gguf admit <path>` print the file's declared
// header facts, how its data region would be cut into objects, where each
// logical shape came from, a histogram of its ggml types with the encoding
// that reviews each, optionally the first tensor rows (--tensors <n>) and a
// comparison with a twin document (--twin <file>), then a digest of that
// report and the admission verdict. --probe says the file is only a leading
// part of a GGUF file. For `plan` an unreviewed type is a report line
// (status 0); for `admit` it is a refusal (status 1). Names and labels from
// the file are shown on one line, control characters escaped.
#pragma once

#include <string_view>

#include "qor/main.hpp"

namespace qor::ingest {

// Status 0, or 1 after a "REFUSED" line on standard error.
int cmd_gguf_plan(std::string_view path, bool admit, const Flags& flags);

// The words of this file, for the routing table.
Routes gguf_routes();

}  // namespace qor::ingest
