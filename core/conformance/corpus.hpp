// Conformance corpus documents: one function that runs a single corpus
// document of a named kind through the system's own readers and validators,
// so that every front end (the command line's corpus verifier, the Python
// module) gives the same answer for the same bytes.
//
// An accepted document yields its object id and, for headers and manifests,
// the identity a corpus freezes beside it; a refused one yields the reader's
// refusal unchanged. Nothing is written, cached or retried. Pure; safe on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::corpus {

// The document kinds, in the order the unknown-kind refusal lists them.
inline constexpr std::string_view kKinds[] = {
    "header",  "header-serving", "encoding", "vectors", "manifest",          "profile",
    "subject", "session",        "receipt",  "stamp",   "machine_capability"};

struct DocOutcome {
  // "sha256:" + hex SHA-256 of the document bytes, whatever the kind.
  std::string id;
  // The header's tensor schema digest, for "header" and "header-serving".
  std::optional<std::string> tensor_schema;
  // The manifest id, for "manifest".
  std::optional<std::string> manifest;

  bool operator==(const DocOutcome&) const = default;
};

// Runs `bytes` as a document of `kind`:
//   "header"             header CBOR, decoded and validated
//   "header-serving"     header CBOR, decoded and admitted for serving
//                        against `platform` (the encoding ids this runtime
//                        executes)
//   "encoding"           a stand-alone nested encoding
//   "vectors"            a test-vector fixture, checked against plain/1
//                        whatever encoding it was made for
//   "manifest"           a manifest document
//   "machine_capability" a capability machine result's key set
//   "profile"            an ingest profile, parsed and validated against
//                        `platform`
//   "subject", "session", "receipt", "stamp"
//                        the other ingest documents, parsed (canonical
//                        bytes of a value the reader writes back unchanged)
// Any other kind is refused with
// UNKNOWN_FORMAT "{kind:?} is not one of the corpus's document kinds:
// [..]" listing the eleven kinds. `closure` is carried for front ends that
// pass one; no kind reads it.
err::Result<DocOutcome> run_doc(std::string_view kind, std::span<const std::uint8_t> bytes,
                                const header::Closure* closure,
                                std::span<const std::string> platform);

// Whether an ingest verification receipt binds the four documents
// presented with it: receipt, subject, manifest, header (decoded, not
// validated) and stamp are parsed in that order, the first refusal
// returned, then the receipt's references are compared with theirs
// (CROSS_SUBJECT_REPLAY naming the first that differs).
err::Result<void> receipt_binds(std::span<const std::uint8_t> receipt, std::span<const std::uint8_t> subject,
                                std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> header,
                                std::span<const std::uint8_t> stamp);

}  // namespace morvelin_core::corpus
