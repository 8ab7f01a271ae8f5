// The conformance corpus: a fixed, named set of documents of every kind the
// system reads, each with a frozen expectation (accepted, refused with one
// exact code, or a one-byte mutant of an accepted one whose change must
// show), and the list of encoding specs the documents cite or the build
// ships. `vectors gen` writes it out for review; `vectors verify` holds later
// builds to what it wrote.
//
// Everything is built from literals and compiled-in data (the encoding
// registry, its vectors and capability records): no clock, file,
// environment or randomness enters, so two builds in one program give equal
// cases byte for byte. Builders are pure and safe on any thread.
//
// Invalid documents are made by encoding a changed record without
// validation or by replacing the first occurrence of an anchor in valid
// bytes. The corpus's own construction asserts what it relies on (a seed
// that must exist, an anchor that must occur): such a failure is a defect
// of this program, printed on stderr, and the process aborts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/encoding/spec.hpp"
#include "core/format/dtype.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"
#include "core/ingest/candidate/documents.hpp"

namespace qor::conform {

namespace mc = morvelin_core;
using Bytes = std::vector<std::uint8_t>;

struct Case {
  std::string name;   // unique inside its group, a path component
  Bytes doc;          // presented unchanged
  std::string note;   // one line of free text
  std::optional<std::string> code;  // the refusal code's name, exactly for "refuse"
  std::string group;  // a path component
  std::string kind;   // the document kind `run_doc` reads
  std::string expect;  // "ok", "refuse" or "mutant"

  bool operator==(const Case&) const = default;
};

struct Corpus {
  std::vector<Case> cases;
  std::vector<mc::spec::EncodingSpec> closure;
};

// The 85 cases in building order and the closure list; the first refusal of
// a header encoding or document builder ends the build with nothing kept.
mc::err::Result<Corpus> build_corpus();

Case ok_case(std::string_view group, std::string_view name, std::string_view kind, Bytes doc, std::string_view note);
Case red_case(std::string_view group, std::string_view name, std::string_view kind, Bytes doc, std::string_view code,
              std::string_view note);

// ---- Headers, specs and byte surgery

// The first n bytes of the fill pattern (31 i + 7) mod 256.
Bytes pattern(std::uint64_t n);
// A part of that dtype and shape holding fill-pattern bytes, inline up to
// 256 bytes, else cut into segments.
mc::header::Part part_of(mc::dtype::Dtype dtype, std::vector<std::uint64_t> shape);
// The spec of the first compiled-in seed of that alias.
mc::spec::EncodingSpec seed_spec(std::string_view alias);
// An encoding no seed holds, whose ceil-block relation overflows 64 bits on
// any first extent above one.
mc::spec::EncodingSpec probe_spec();
// Copies sorted by spec id, stable.
std::vector<mc::spec::EncodingSpec> encodings_of(std::span<const mc::spec::EncodingSpec> specs);
// {"hidden_size":1536}
std::string config_bytes();
// The base header (with `config` as the config "transformer") or the
// unconfigured one, and its spec closure (plain/1, then fp8-rowwise/1).
std::pair<mc::header::Header, mc::header::Closure> header_a(std::optional<std::string> config);
// The document with the first occurrence of `anchor` replaced.
Bytes binary_sub(std::span<const std::uint8_t> doc, std::span<const std::uint8_t> anchor,
                 std::span<const std::uint8_t> replacement);
// An encoding's nested CBOR bytes, whose SHA-256 is its id.
Bytes spec_bytes(const mc::spec::EncodingSpec& spec);

// ---- Manifests, ingest documents and text surgery

// "model.vasktensors" naming the header, plus "README.txt" when asked.
mc::err::Result<mc::manifest::Manifest> manifest_checkpoint(const mc::header::Header& header, bool with_sibling);
mc::ingest::IngestProfile profile_normal(std::vector<mc::ids::ObjectRef> allowed, std::string_view dialect);
mc::err::Result<mc::ingest::IngestSubject> subject(const mc::ingest::IngestProfile& profile,
                                                   const mc::header::Header& header, std::string_view tenant);
mc::err::Result<mc::ingest::stamp::Stamp> stamp_doc(const mc::ingest::IngestProfile& profile,
                                                    const mc::ingest::IngestSubject& subject,
                                                    const mc::manifest::Manifest& manifest,
                                                    const mc::header::Header& header);
mc::err::Result<mc::ingest::IngestVerificationReceipt> receipt(const mc::ingest::IngestSubject& subject,
                                                               const mc::manifest::Manifest& manifest,
                                                               const mc::header::Header& header,
                                                               const mc::ingest::stamp::Stamp& stamp);
// The UTF-8 document with the first occurrence of `anchor` replaced.
Bytes sub(std::span<const std::uint8_t> doc, std::string_view anchor, std::string_view replacement);

// The machine JSON of the capability decision for plain/1 on "cpu"
// (admitted) and on "cuda.sm89" (unqualified), in that order.
std::pair<std::string, std::string> capability_decisions();

}  // namespace qor::conform
