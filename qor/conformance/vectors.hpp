// `vectors gen [<dir>]` and `vectors verify [<dir>]`: the conformance corpus
// (qor/conformance/corpus.hpp) written into a reviewable vectors directory,
// and every frozen verdict of such a directory re-derived with this build's
// code.
//
// Layout under the directory: `closure/<hex12>.cbor`, one encoding spec per
// file (the name is a label; readers identify a spec by its content), and
// `cases/<group>/<name>.cbor|json` beside `<name>.verdict`, a text of
// "key: value" lines (doc, expect, then code, id, tensor_schema, manifest
// where they apply, and note). Nothing else in the directory is written,
// removed or read.
//
// Without a directory word both use the source tree's `vectors` directory
// as the build recorded it, and refuse when it is not there: a stale build
// path is never created or emptied. `gen` removes `cases` and `closure`
// without following links and stops before writing when a removal fails,
// so no stale case survives to be judged. `verify` also holds the
// directory to this build's corpus: each case or closure spec it lacks is
// one counted FAIL line, so deleting a case cannot make verify pass.
//
// Handlers keep no state; verify writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "qor/main.hpp"

namespace qor::conform {

// Key and value pairs of a verdict file, in file order.
using Verdict = std::vector<std::pair<std::string, std::string>>;

// The verdict beside a case document (its extension replaced by
// "verdict"): lines split at line feeds, a carriage return ending a line
// dropped, each line split at its first ": "; lines without one skipped.
// IO_FAILED "read {path}: ..." when it cannot be read, WRONG_TYPE when it is
// not UTF-8.
morvelin_core::err::Result<Verdict> read_verdict(const std::filesystem::path& document);
// The value of the first pair with exactly this key.
std::optional<std::string_view> verdict_value(const Verdict& verdict, std::string_view key);

// `dir` absent: the source tree's vectors directory. Exit status 0 or 1.
int cmd_gen(const std::optional<std::string>& dir);
int cmd_verify(const std::optional<std::string>& dir);

Routes vectors_routes();

}  // namespace qor::conform
