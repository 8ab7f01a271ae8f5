// Companion files and inherited payload of a derived target.
//
// `companion_files` decides which non-tensor files the target carries: the
// ordinary files of the sources' manifests that are not tensor payload,
// merged across sources (two sources must agree on a path), then overridden
// by the files and objects the declaration names. `inherit_observation`
// measures how much tensor payload the target reuses instead of writing.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::derived {

// Path -> manifest entry, ordered bytewise by path.
using Companions = std::map<std::string, manifest::Entry, std::less<>>;

// TRANSACTION_CONFLICT "sources disagree on companion {}; explicitly declare
// replacement bytes"; the companion path rule's PATH_ILLEGAL.
err::Result<Companions> companion_files(const Declaration& declaration, std::span<const SourceData> sources);

// (distinct objects, bytes) of the segments of `components` that
// `additions` did not write; ARITH_OVERFLOW "inherited payload byte total
// overflows".
err::Result<std::pair<std::uint64_t, std::uint64_t>> inherit_observation(
    std::span<const header::Component> components, const TransactionRow& additions);

}  // namespace morvelin_core::derived
