// One conversion of a planned source into a candidate, as the command
// line's ingest worker runs it: the session's conversion journal opened
// (resuming what it records), every op converted, then the header, the
// manifest and their counters. Run inside `durability::with`, the mirror it
// is given receives every stored object and journal snapshot, so the
// keeper can chain what the cache settles and another machine can resume.
//
// Runs on the caller's thread and takes no lock; one writer per session.
// Nothing is rolled back on a refusal: what was stored and journalled is
// what the next run of the same plan in the same session resumes from.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/encoding/spec.hpp"
#include "core/header/header.hpp"
#include "core/ingest/carrier/source_file.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/execute/bounded.hpp"
#include "core/ingest/execute/finalise.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/repository/cache/mirror.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::transaction {

// The journal of this plan over these sources in the candidate directory
// of `session`, whose record is ensured (tenant "_morvelin" when none
// exists; an existing record is kept whatever its tenant). The session
// name's refusals, the record's and the journal's.
err::Result<journal::Journal> journal_of(const std::filesystem::path& root, const convert::Plan& plan,
                                         std::span<const SourceFile> sources, std::string_view session);

// Bounded conversion without a byte budget and with an empty custody
// record: a journalled op is resumed only while its segments stand.
err::Result<Progress> convert(const store::Store& store, const convert::Plan& plan,
                              std::span<const SourceFile> sources, journal::Journal& journal,
                              std::string_view session, const SourceAvailability& availability,
                              repo_cache::Mirror* mirror);

// journal_of, convert with every source present, then finalisation with
// the conversion's elapsed milliseconds (finalisation not counted). The
// first refusal of the three.
err::Result<Outcome> execute(const store::Store& store, const convert::Plan& plan, std::span<const SourceFile> sources,
                             std::span<const spec::EncodingSpec> specs, std::span<const header::Config> configs,
                             std::string_view session, repo_cache::Mirror* mirror);

// Whole milliseconds of an elapsed time: seconds × 1000 plus the
// nanoseconds ÷ 1,000,000, rounded down.
std::uint64_t elapsed_ms(std::uint64_t seconds, std::uint32_t nanos);

}  // namespace morvelin_core::ingest::transaction
