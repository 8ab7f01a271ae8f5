// The identity of a set of candidate objects: the stamp records it, and
// whoever checks a candidate recomputes it from what the manifest reaches,
// so both sides must name the same set by the same digest however each
// lists it. Pure; safe on any thread.
#pragma once

#include <span>
#include <string>

namespace morvelin_core::ingest::stamp {

// "sha256:" + hex SHA-256 of the canonical JSON array of `ids` (object id
// texts) sorted bytewise ascending with repeats dropped: order and
// repetition of the input take no part. No ids give the digest of "[]".
std::string candidate_set_digest(std::span<const std::string> ids);

}  // namespace morvelin_core::ingest::stamp
