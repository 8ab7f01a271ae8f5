// Test helper program: `stamp_candidate <root> <session> [<tier>]` stamps
// the candidate a reingest left in that session (its record naming the new
// header and manifest) and writes receipt.json, stamp.json, subject.json
// and profile.json into its directory, so that the command-line tests can
// install, restamp and cut the power under install without an ingest
// worker. The profile admits the candidate exactly (its quotas at the
// candidate's own tensors and part bytes); the receipt observes `tier`
// (default 1) as its isolation tier. Prints the receipt's id; on a refusal
// prints it and exits 1.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/base/values/decimal.hpp"
#include "core/base/values/version.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/ingest/candidate/stamp.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/store.hpp"

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace mi = morvelin_core::ingest;
namespace checkpoint = morvelin_core::checkpoint;

// Loads the session's header and manifest, builds a profile and subject around them, mints the
// stamp and writes the documents. MV_TRY hands the first refusal back to main, so this function
// writes no document before stamping has succeeded, though the recipe may already be in the store.
err::Result<std::string> stamp_candidate(const std::string& root, const std::string& session, std::uint64_t tier) {
  const morvelin_core::store::Store store = MV_TRY(morvelin_core::store::Store::open(root));
  const auto record = MV_TRY(mi::transaction::read_session(root, session));
  // Exactly two entries are required because the code below reads the header from index 0 and the
  // manifest from index 1.
  if (record.candidates.size() != 2)
    return err::refuse(err::Code::MISSING_FIELD, "the session names no header and manifest pair");
  morvelin_core::header::Header header = MV_TRY(checkpoint::load_header(store, record.candidates[0]));
  // The closure is taken while header is still whole; the next statement moves both into outcome,
  // so later code must read outcome.header.
  morvelin_core::header::Closure closure = checkpoint::load_closure(header);
  mi::transaction::Outcome outcome{std::move(header),    std::move(closure),
                                   MV_TRY(checkpoint::load_manifest(store, record.candidates[1])),
                                   record.candidates[0], record.candidates[1], {}};
  std::uint64_t tensors = 0;
  // The count is reused as the profile's max_tensors, so accounting and quota agree.
  for ([[maybe_unused]] const auto& t : outcome.header.tensors()) ++tensors;
  outcome.accounting = {{"isolation_tier", tier}, {"tensors", tensors}};

  const std::string recipe_bytes = "recipe of the inherit converter";
  morvelin_core::store::BytesReader reader(recipe_bytes);
  // Storing the recipe text yields the digest and length for a reference that goes into both the
  // profile and the producer evidence.
  const auto put = MV_TRY(store.put_stream(reader, std::nullopt, morvelin_core::store::Fault{}));
  const ids::ObjectRef recipe{put.sha256, put.length};

  mi::IngestProfile profile;
  profile.class_name = "normal";
  profile.source_dialect = "safetensors.diffusers";
  profile.converter_build = ids::object_id(fmt::format("vasktensors.inherit/1|{}", morvelin_core::kVersion));
  profile.converter_recipe = recipe;
  profile.expected_tensor_schema_digest = outcome.header.tensor_schema_digest();
  for (const auto& e : outcome.header.encodings) {
    morvelin_core::cbor::Bounded sink;
    MV_TRY(morvelin_core::cbor::encode_encoding_into(sink, e));
    profile.allowed_encodings.push_back(ids::ObjectRef::of(sink.bytes()));
  }
  profile.max_tensors = tensors;
  // Adds up the bytes of the parts across the tensors: parts of 100 and 28 bytes add 128.
  for (const auto& t : outcome.header.tensors())
    for (const auto& p : t.tensor.parts) profile.max_source_bytes += MV_TRY(p.part.nbytes("part"));

  mi::IngestSubject subject;
  // The reference is taken once the profile is complete; a profile field set after this point
  // would not be covered by it.
  subject.profile = profile.object_ref();
  subject.proposed_header = outcome.header_ref;
  subject.tenant = record.tenant;
  subject.sources = {{"sha256:" + std::string(64, 'c'), 1}};
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, outcome.manifest));
  for (const ids::ObjectRef* c : MV_TRY(walk.distinct())) subject.candidates.push_back(*c);

  const std::vector<std::string> registered = morvelin_core::registry::platform_digests();
  mi::stamp::StampInputs in;
  in.evidence = mi::ApprovedProducer{profile.converter_build, recipe};
  in.subject = subject;
  in.profile = profile;
  in.presented_profile = subject.profile;
  // Passed by address, so outcome must outlive the call to stamp.
  in.outcome = &outcome;
  in.golden = "pass";
  in.signer = "unsigned:dev";
  in.signature = "unsigned";
  in.registered = registered;
  in.isolation_tier = tier;
  // Only in is moved from; subject and profile stay usable and are serialized below.
  const mi::stamp::Minted minted = MV_TRY(mi::stamp::stamp(store, std::move(in)));

  const auto dir = mi::transaction::candidate_dir(root, session);
  const std::pair<const char*, std::string> documents[] = {{"receipt.json", minted.receipt.canonical_bytes()},
                                                           {"stamp.json", minted.stamp.canonical_bytes()},
                                                           {"subject.json", subject.canonical_bytes()},
                                                           {"profile.json", profile.canonical_bytes()}};
  for (const auto& [name, bytes] : documents) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wbe");
    const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is part of the check because buffered bytes may fail only when flushed. The null test
    // comes first so a failed open is not closed, and written comes last so a short write still
    // closes the file. A failure here leaves the earlier documents in place.
    if (!f || std::fclose(f) != 0 || !written) return err::refusef(err::Code::IO_FAILED, "write {}", name);
  }
  return minted.receipt.object_id();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: stamp_candidate <root> <session> [<tier>]\n");
    return 2;
  }
  // A missing tier means 1; one that does not parse exits 2, like wrong usage, but without a
  // message.
  const auto tier = argc == 4 ? morvelin_core::decimal::parse_u64(argv[3]) : std::optional<std::uint64_t>(1);
  if (!tier) return 2;
  auto id = stamp_candidate(argv[1], argv[2], *tier);
  if (!id) {
    std::fprintf(stderr, "REFUSED %s\n", id.error().text().c_str());
    return 1;
  }
  // Standard output carries only the id, since refusals go to standard error, so a caller can
  // capture it directly.
  fmt::print("{}\n", *id);
  return 0;
}
