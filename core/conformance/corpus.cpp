/*
 * Gives a verdict on corpus documents by handing their bytes to the reader for the named kind.
 * run_doc hashes the raw bytes, picks one branch by the kind string, and fills a second identity
 * only for headers and manifests. receipt_binds parses five documents and leaves the comparison to
 * the receipt itself. The calls share no state.
 */
#include "core/conformance/corpus.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/encoding/vectors.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/header/machine.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::corpus {

using err::Code;
using err::Result;

namespace {

// The view borrows the caller's bytes without copying, so it must not outlive the span.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The fixture is parsed before the registry is searched, so a malformed one is refused by its
// reader first.
Result<void> check_plain_vectors(std::string_view bytes) {
  vectors::EncodingVectors v = MV_TRY(vectors::EncodingVectors::parse_fixture(bytes));
  for (const registry::Seed& s : registry::seeds())
    if (s.alias == "plain/1") {
      MV_TRY(v.check(s.spec));
      return {};
    }
  // The registry always holds plain/1; reaching here is a build defect.
  std::fprintf(stderr, "the seed registry holds no plain/1 seed\n");
  // A refusal here would read as a verdict on the document, though the document is not at fault.
  std::abort();
}

}  // namespace

Result<DocOutcome> run_doc(std::string_view kind, std::span<const std::uint8_t> bytes,
                           const header::Closure* /*closure*/,
                           std::span<const std::string> platform) {
  // The id covers the bytes as given, before any parsing; if a branch below refuses, the whole
  // outcome is dropped with it.
  DocOutcome out{ids::object_id(bytes), std::nullopt, std::nullopt};

  if (kind == "header" || kind == "header-serving") {
    header::Header h = MV_TRY(header::Header::parse(bytes));
    if (kind == "header") {
      MV_TRY(h.validate());
    } else {
      MV_TRY(h.admit_for_serving(platform));
    }
    // Reached only once validate or admit_for_serving has passed, so a refused header never yields
    // a digest.
    out.tensor_schema = h.tensor_schema_digest();
  } else if (kind == "encoding") {
    MV_TRY(cbor::decode_encoding(bytes));
  } else if (kind == "vectors") {
    MV_TRY(check_plain_vectors(text_of(bytes)));
  } else if (kind == "manifest") {
    manifest::Manifest m = MV_TRY(manifest::Manifest::parse(text_of(bytes)));
    out.manifest = m.manifest_id();
  } else if (kind == "profile") {
    const auto profile = MV_TRY(ingest::IngestProfile::parse(text_of(bytes)));
    MV_TRY(profile.validate(platform));
  } else if (kind == "subject") {
    MV_TRY(ingest::IngestSubject::parse(text_of(bytes)));
  } else if (kind == "session") {
    MV_TRY(ingest::transaction::IngestSession::parse(text_of(bytes)));
  } else if (kind == "receipt") {
    MV_TRY(ingest::IngestVerificationReceipt::parse(text_of(bytes)));
  } else if (kind == "stamp") {
    MV_TRY(ingest::stamp::Stamp::parse(text_of(bytes)));
  } else if (kind == "machine_capability") {
    MV_TRY(machine::check_surface(kind, text_of(bytes)));
  } else {
    // The branches above and kKinds must change together: a kind listed without a branch would be
    // refused by a message that names it as known.
    return err::refusef(Code::UNKNOWN_FORMAT, "{} is not one of the corpus's document kinds: {}",
                        err::quote(kind), err::debug_list(kKinds));
  }
  return out;
}

// With both a malformed manifest and a malformed stamp, the caller sees the manifest's refusal,
// and binds is not reached.
Result<void> receipt_binds(std::span<const std::uint8_t> receipt, std::span<const std::uint8_t> subject,
                           std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> header,
                           std::span<const std::uint8_t> stamp) {
  const auto r = MV_TRY(ingest::IngestVerificationReceipt::parse(text_of(receipt)));
  const auto s = MV_TRY(ingest::IngestSubject::parse(text_of(subject)));
  const auto m = MV_TRY(manifest::Manifest::parse(text_of(manifest)));
  const auto h = MV_TRY(header::Header::parse(header));
  const auto st = MV_TRY(ingest::stamp::Stamp::parse(text_of(stamp)));
  return r.binds(s, m, h, st);
}

}  // namespace morvelin_core::corpus
