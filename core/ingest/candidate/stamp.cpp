/*
 * Judges a finished conversion and, if nothing disagrees, builds its stamp and receipt in memory.
 * The profile and subject are checked first, then the header and manifest reloaded from the store,
 * the set of objects the manifest reaches, the quotas, the golden verdict and the evidence. A
 * failed check returns at once, so later steps may rely on earlier ones. The schema, encoding and
 * part-size checks use the reloaded header, not the run's copy. The outcome is borrowed through a
 * pointer that must be non-null and stay valid for the whole call.
 */
#include "core/ingest/candidate/stamp.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"

namespace morvelin_core::ingest::stamp {

using err::Code;

namespace {

constexpr std::uint64_t kEvidenceCap = 67'108'864;

std::string id_of(const ids::ObjectRef& ref) { return "sha256:" + ref.sha256; }

// Compares these four members only; object ids are computed later, just for the refusal text.
bool same_contents(const header::Header& a, const header::Header& b) {
  return a.configs == b.configs && a.assets == b.assets && a.encodings == b.encodings && a.components == b.components;
}

// What the stamp checks the byte quota against beside the run's counters:
// every part of the header, which a resumed run's counters do not name.
err::Result<std::uint64_t> part_bytes(const header::Header& header) {
  std::uint64_t total = 0;
  for (const header::Component& c : header.components)
    for (const header::KeyedTensor& t : c.tensors)
      for (const header::RolePart& p : t.tensor.parts) {
        // The label locates the part in a refusal: component `model`, key `w` and role `data` give
        // `model/w#data`.
        const std::uint64_t n = MV_TRY(p.part.nbytes(fmt::format("{}/{}#{}", c.name, t.key, p.role)));
        if (__builtin_add_overflow(total, n, &total))
          return err::refuse(Code::ARITH_OVERFLOW, "candidate part bytes overflow");
      }
  return total;
}

// Searches in the order of `ids`, so the caller's ordering decides which one is reported: ids a, b
// against the set {a} give Some("b"), and ids that are all in the set give None.
std::string first_or_none(const std::vector<std::string>& ids, const std::set<std::string, std::less<>>& other) {
  for (const std::string& id : ids)
    if (!other.contains(id)) return fmt::format("Some(\"{}\")", id);
  return "None";
}

// A numerical report only has to be resident. An approved producer must also match the profile's
// converter build and recipe, and both are compared before the store is read.
err::Result<void> check_evidence(const store::Store& store, const Evidence& evidence, const IngestProfile& profile) {
  if (const auto* numerical = std::get_if<IndependentNumerical>(&evidence))
    return require_resident(store, numerical->report, "independent-numerical report");
  const auto& producer = std::get<ApprovedProducer>(evidence);
  if (producer.implementation != profile.converter_build)
    return std::unexpected(disagree("evidence.implementation", producer.implementation, profile.converter_build));
  if (producer.recipe != profile.converter_recipe)
    return std::unexpected(disagree("evidence.recipe", id_of(producer.recipe), id_of(profile.converter_recipe)));
  return require_resident(store, producer.recipe, "approved-producer recipe");
}

}  // namespace

// Returns a bare refusal rather than a result, so callers wrap it in `std::unexpected`.
err::Refusal disagree(std::string_view field, std::string_view stamped, std::string_view presented) {
  return err::Refusal{Code::STAMP_MISMATCH, fmt::format("{}: stamped {}, presented {}", field, stamped, presented)};
}

err::Result<void> require_resident(const store::Store& store, const ids::ObjectRef& ref, std::string_view label) {
  // The bytes are read only to prove that they can be. A read failure of whatever cause becomes
  // EVIDENCE_NOT_RESIDENT, with the original code kept in the text.
  auto read = checkpoint::read_object(store, ref, kEvidenceCap);
  if (read) return {};
  return err::refusef(Code::EVIDENCE_NOT_RESIDENT,
                      "{} {} is not resident in this store ({}) \u2014 an evidence arm names bytes, never a restated "
                      "source claim",
                      label, id_of(ref), read.error().code);
}

err::Result<Minted> stamp(const store::Store& store, StampInputs in) {
  const transaction::Outcome& outcome = *in.outcome;
  if (in.subject.profile != in.presented_profile)
    return std::unexpected(disagree("subject.profile", id_of(in.subject.profile), id_of(in.presented_profile)));
  // The check above compares references only. This one ties the parsed profile to the same
  // reference, so the limits and allowed encodings used below belong to the profile that was
  // named.
  if (const ids::ObjectRef own = in.profile.object_ref(); own != in.presented_profile)
    return std::unexpected(disagree("profile bytes", id_of(own), id_of(in.presented_profile)));
  MV_TRY(in.profile.validate(in.registered));
  if (in.subject.proposed_header != outcome.header_ref)
    return std::unexpected(
        disagree("subject.proposed_header", id_of(in.subject.proposed_header), id_of(outcome.header_ref)));

  const header::Header loaded = MV_TRY(checkpoint::load_header(store, outcome.header_ref));
  if (!same_contents(loaded, outcome.header)) {
    const ids::ObjectRef loaded_ref = MV_TRY(loaded.object_ref());
    const ids::ObjectRef outcome_ref = MV_TRY(outcome.header.object_ref());
    return std::unexpected(disagree("header", id_of(loaded_ref), id_of(outcome_ref)));
  }
  MV_TRY(loaded.validate());
  const std::string schema = loaded.tensor_schema_digest();
  if (schema != in.profile.expected_tensor_schema_digest)
    return err::refusef(Code::TENSOR_SCHEMA_MISMATCH, "computed tensor schema {} != the profile's expected {}", schema,
                        in.profile.expected_tensor_schema_digest);
  std::set<std::string, std::less<>> allowed;
  for (const ids::ObjectRef& e : in.profile.allowed_encodings) allowed.insert(id_of(e));
  for (const spec::EncodingSpec& e : loaded.encodings)
    if (const std::string id = e.object_id(); !allowed.contains(id))
      return err::refusef(Code::UNREGISTERED_ENCODING,
                          "{}: cited by the candidate header but outside the profile's allowed set", id);

  const manifest::Manifest read = MV_TRY(store.read_manifest(outcome.manifest_ref));
  if (!(read == outcome.manifest))
    return std::unexpected(disagree("manifest", read.object_id(), outcome.manifest.object_id()));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, read));
  std::vector<std::string> reached;
  // `distinct` gives each object once, while `claimed` keeps the subject's repeats. The digests
  // ignore repeats, so a claim of a, a, b still matches a reach of a, b.
  for (const ids::ObjectRef* r : MV_TRY(walk.distinct())) reached.push_back(id_of(*r));
  std::vector<std::string> claimed;
  for (const ids::ObjectRef& c : in.subject.candidates) claimed.push_back(id_of(c));
  const std::string candidate_set = candidate_set_digest(reached);
  if (candidate_set != candidate_set_digest(claimed)) {
    // Sorted for the message alone: the unclaimed object reported is then the lowest id, not the
    // first the walk met. `claimed` is searched in the subject's own order.
    std::sort(reached.begin(), reached.end());
    const std::set<std::string, std::less<>> reached_set(reached.begin(), reached.end());
    const std::set<std::string, std::less<>> claimed_set(claimed.begin(), claimed.end());
    return err::refusef(Code::STAMP_MISMATCH,
                        "candidate set disagrees: the manifest reaches {} object(s), the subject claims {}. First "
                        "reached-but-unclaimed {}; first claimed-but-unreached {}",
                        reached.size(), claimed.size(), first_or_none(reached, claimed_set),
                        first_or_none(claimed, reached_set));
  }

  // Compared as unsigned but printed as signed: a counter of -1 is tested as 18446744073709551615
  // and shown as -1.
  const std::uint64_t tensors = outcome.get("tensors");
  if (tensors > in.profile.max_tensors)
    return err::refusef(Code::QUOTA_EXHAUSTED, "{} tensors over the profile's max_tensors {}",
                        static_cast<std::int64_t>(tensors), in.profile.max_tensors);
  // The counters are what the run says it moved (a restamp takes them from
  // the receipt, where they are signed): their signed sum, taken as an
  // unsigned number, so a negative sum is over every quota while a negative
  // counter within a positive sum is not. A sum past the signed range the
  // counters are kept in names no real run.
  std::int64_t moved = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(outcome.get("bytes_written")),
                             static_cast<std::int64_t>(outcome.get("bytes_inherited")), &moved))
    return err::refuse(Code::ARITH_OVERFLOW, "candidate moved bytes overflow");
  // Written 10 and inherited -3 are judged as 7; written 3 and inherited -5 give -2, which is
  // judged as 18446744073709551614.
  if (static_cast<std::uint64_t>(moved) > in.profile.max_source_bytes)
    return err::refusef(Code::QUOTA_EXHAUSTED, "{} B moved over the profile's max_source_bytes {}", moved,
                        in.profile.max_source_bytes);
  // Judged apart from `moved`, not added to it: either figure over the quota refuses alone.
  const std::uint64_t bytes = MV_TRY(part_bytes(loaded));
  if (bytes > in.profile.max_source_bytes)
    return err::refusef(Code::QUOTA_EXHAUSTED, "{} B moved over the profile's max_source_bytes {}", bytes,
                        in.profile.max_source_bytes);

  if (in.golden != "pass" && in.golden != "fail" && in.golden != "absent")
    return err::refusef(Code::UNKNOWN_FIELD,
                        "golden {} is outside the closed verdict set: an unrecognised verdict is not a lenient one",
                        err::quote(in.golden));
  // An unknown word such as "passed" was refused above as UNKNOWN_FIELD; the known "fail" and
  // "absent" end here.
  if (in.golden != "pass")
    return err::refusef(Code::GOLDEN_MISMATCH, "golden suite \"{}\": only \"pass\" mints a receipt", in.golden);
  // Must run before `in.evidence` is moved into the receipt below.
  MV_TRY(check_evidence(store, in.evidence, in.profile));

  Counters counters;
  // Turns the unsigned values back into the signed ones they stand for, so a negative counter is
  // recorded as negative.
  for (const auto& [name, value] : outcome.accounting) counters.emplace_back(name, static_cast<std::int64_t>(value));
  Minted out;
  out.stamp.subject = in.subject.object_ref();
  out.stamp.profile = in.presented_profile;
  out.stamp.header = outcome.header_ref;
  out.stamp.manifest = outcome.manifest_ref;
  out.stamp.tensor_schema_digest = schema;
  out.stamp.converter_build = in.profile.converter_build;
  out.stamp.converter_recipe = in.profile.converter_recipe;
  out.stamp.candidate_set = candidate_set;
  out.stamp.golden = in.golden;
  out.stamp.sources = in.subject.sources;
  out.stamp.accounting = counters;
  out.stamp.isolation_tier = in.isolation_tier;
  out.receipt.evidence = std::move(in.evidence);
  out.receipt.subject = out.stamp.subject;
  out.receipt.manifest = outcome.manifest_ref;
  out.receipt.header = outcome.header_ref;
  // The reference is derived from the stamp's contents, so it is taken after the last stamp field
  // is set; a later change would leave the receipt naming a different stamp.
  out.receipt.stamp = out.stamp.object_ref();
  out.receipt.signer = std::move(in.signer);
  out.receipt.signature = std::move(in.signature);
  // The stamp already holds its own copy, so both documents carry the same counters.
  out.receipt.observations = std::move(counters);
  return out;
}

}  // namespace morvelin_core::ingest::stamp
