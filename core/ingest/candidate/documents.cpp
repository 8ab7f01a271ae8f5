/*
 * Turns four kinds of ingest document from canonical value trees into typed records and back. Each
 * from_value opens the tree, reads its members one after another and closes the reader with
 * done(); the first refusal leaves through MV_TRY, so the sequence of reads decides which fault is
 * reported. Each to_value builds a new tree from the fields, using the same helpers for reference
 * lists, source rows and counters wherever they occur. Parsing judges one document alone:
 * validate() and binds() are separate calls, which need the registered encodings or the presented
 * documents from the caller. No state is kept between calls.
 */
#include "core/ingest/candidate/documents.hpp"

#include <algorithm>

#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest {

using canon::Value;
using err::Code;

namespace {

// References read in order under one label.
err::Result<std::vector<ids::ObjectRef>> refs(std::string_view ctx, std::string_view field, const Value& value,
                                              std::string_view label) {
  std::vector<ids::ObjectRef> out;
  // `ctx` and `field` name the list when it is not an array, while `label` names an element that
  // is not a reference. One bad element refuses the whole list, and an empty array gives an empty
  // vector.
  for (const Value& item : MV_TRY(canon::as_arr(ctx, field, value)))
    out.push_back(MV_TRY(ids::ObjectRef::from_value(label, item)));
  return out;
}

// Keeps order and duplicates, unlike counters_value: the position of a reference is part of the
// document, so sorting here would change the identity of a document that was just read.
Value refs_value(const std::vector<ids::ObjectRef>& items) {
  Value::Arr out;
  out.reserve(items.size());
  for (const ids::ObjectRef& r : items) out.push_back(r.to_value());
  return Value::arr(std::move(out));
}

// {"generation", "source_digest"} elements, each under `element_ctx`.
err::Result<std::vector<SourceRow>> read_sources(std::string_view ctx, const Value& value, std::string_view element_ctx,
                                            std::string_view digest_label) {
  std::vector<SourceRow> out;
  for (const Value& item : MV_TRY(canon::as_arr(ctx, "sources", value))) {
    // Every row gets its own strict reader, closed before the next row is opened. A fault in the
    // first row is therefore reported ahead of one in the second, and within a row the generation
    // is judged before the digest.
    canon::Fields f = MV_TRY(canon::Fields::open(element_ctx, item));
    const std::uint64_t generation = MV_TRY(f.req_uint("generation"));
    std::string digest = MV_TRY(ids::prefixed(digest_label, MV_TRY(f.req_str("source_digest"))));
    MV_TRY(f.done());
    out.push_back(SourceRow{std::move(digest), generation});
  }
  return out;
}

// Rows are written in the order held. Value integers are signed, so the cast needs a generation of
// at most 2^63-1 to keep its value.
Value sources_value(const std::vector<SourceRow>& rows) {
  Value::Arr out;
  out.reserve(rows.size());
  for (const SourceRow& s : rows)
    out.push_back(Value::obj({{"generation", Value::integer(static_cast<std::int64_t>(s.generation))},
                              {"source_digest", Value::str(s.source_digest)}}));
  return Value::arr(std::move(out));
}

// Counters sorted by name: callers may build them in any order, and the
// document's identity must not depend on it.
Value counters_value(const Counters& counters) {
  // Sorts a copy, so the caller's counters stay as they were. For example {"rows", 2}, {"bytes",
  // 7} is written as bytes then rows, the same as if they had been added the other way round. The
  // comparison is by byte, which puts "Z" before "a"; entries with equal names keep their relative
  // order and are both passed on.
  Counters sorted = counters;
  std::ranges::stable_sort(sorted, {}, &Counters::value_type::first);
  Value::Obj members;
  members.reserve(sorted.size());
  for (const auto& [name, v] : sorted) members.push_back({name, Value::integer(v)});
  return Value::from_members(std::move(members));
}

// An integer-valued member, refused as "{what} {name:?}: expected integer,
// got {kind}".
err::Result<std::int64_t> counter(std::string_view what, const canon::Member& m) {
  // A null pointer means the member is of another kind, so a counter of 0 is still accepted.
  // Negative values pass too, as no range is checked here.
  const std::int64_t* v = m.value.if_int();
  if (v == nullptr)
    return err::refusef(Code::WRONG_TYPE, "{} {}: expected integer, got {}", what, err::quote(m.key),
                        m.value.kind_name());
  return *v;
}

}  // namespace

// ---- Profile ----------------------------------------------------------------

namespace {

// Says only that a dialect has a known name, not that it may be ingested: "pickle" passes here for
// either class, and validate() is what refuses it for "normal". The fixed names are tried first,
// so the converter table is searched just for the others.
bool known_dialect(std::string_view dialect) {
  for (std::string_view fixed : {"gguf", "pickle", "vasktensors", "safetensors.diffusers", "safetensors.single_file"})
    if (dialect == fixed) return true;
  // A converter added to the reviewed table makes its dialect acceptable.
  return std::ranges::any_of(convert::converters(),
                             [&](const convert::Converter& c) { return c.source_dialect == dialect; });
}

}  // namespace

err::Result<IngestProfile> IngestProfile::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("IngestProfile", value));
  IngestProfile p;
  p.class_name = std::string(MV_TRY(f.req_str("class")));
  // Judged as soon as it is read, before source_dialect. A profile with class "bulk" and an
  // unknown dialect is refused for its class.
  if (p.class_name != "authorized_one_shot" && p.class_name != "normal")
    return err::refusef(Code::UNKNOWN_FIELD, "class {} is outside the closed set", err::quote(p.class_name));
  p.source_dialect = std::string(MV_TRY(f.req_str("source_dialect")));
  if (!known_dialect(p.source_dialect))
    return err::refusef(Code::UNKNOWN_FIELD, "source_dialect {} is unknown", err::quote(p.source_dialect));
  {
    // The inner reader lives in its own block and is closed before the outer one goes on, so a
    // fault inside `converter` is reported before any fault in the digest, encodings or limits
    // that follow.
    canon::Fields c = MV_TRY(canon::Fields::open("IngestProfile.converter", *MV_TRY(f.req("converter"))));
    p.converter_build = MV_TRY(ids::prefixed("converter.build", MV_TRY(c.req_str("build"))));
    p.converter_recipe = MV_TRY(ids::ObjectRef::from_value("converter.recipe", *MV_TRY(c.req("recipe"))));
    MV_TRY(c.done());
  }
  p.expected_tensor_schema_digest =
      MV_TRY(ids::prefixed("expected_tensor_schema_digest", MV_TRY(f.req_str("expected_tensor_schema_digest"))));
  // The inner MV_TRY fetches the member and the outer one unwraps the list, so a missing member
  // and a malformed list are refused separately.
  p.allowed_encodings =
      MV_TRY(refs("IngestProfile", "allowed_encodings", *MV_TRY(f.req("allowed_encodings")), "allowed_encodings"));
  {
    canon::Fields l = MV_TRY(canon::Fields::open("IngestProfile.limits", *MV_TRY(f.req("limits"))));
    p.max_source_bytes = MV_TRY(l.req_uint("max_source_bytes"));
    p.max_tensors = MV_TRY(l.req_uint("max_tensors"));
    MV_TRY(l.done());
  }
  MV_TRY(f.done());
  return p;
}

// Must write the same member names that from_value reads, including "class" for class_name and the
// nested converter and limits objects; a name changed on one side alone would stop a written
// profile from being read back.
Value IngestProfile::to_value() const {
  return Value::obj(
      {{"allowed_encodings", refs_value(allowed_encodings)},
       {"class", Value::str(class_name)},
       {"converter", Value::obj({{"build", Value::str(converter_build)}, {"recipe", converter_recipe.to_value()}})},
       {"expected_tensor_schema_digest", Value::str(expected_tensor_schema_digest)},
       {"limits", Value::obj({{"max_source_bytes", Value::integer(static_cast<std::int64_t>(max_source_bytes))},
                              {"max_tensors", Value::integer(static_cast<std::int64_t>(max_tensors))}})},
       {"source_dialect", Value::str(source_dialect)}});
}

err::Result<void> IngestProfile::validate(std::span<const std::string> registered) const {
  // Comes before the encodings, so a normal pickle profile gets this refusal whatever encodings it
  // lists. An "authorized_one_shot" profile passes this step but must still satisfy the encoding
  // check below.
  if (class_name == "normal" && source_dialect == "pickle")
    return err::refuse(Code::PICKLE_REFUSED,
                       "pickle always refuses normal ingest; only a separately authorized one-shot converter may "
                       "read it");
  // A profile with no allowed encodings passes, and an empty `registered` refuses any profile that
  // lists one. Each search is linear over `registered`, with the first unmatched encoding in
  // document order named in the refusal.
  for (const ids::ObjectRef& e : allowed_encodings)
    if (std::ranges::find(registered, e.id()) == registered.end())
      return err::refusef(Code::UNREGISTERED_ENCODING, "{}: not a platform-aliased spec digest (launch border policy)",
                          e.id());
  return {};
}

// ---- Subject ----------------------------------------------------------------

err::Result<IngestSubject> IngestSubject::from_value(const Value& value) {
  // Members are read in the order candidates, profile, proposed_header, sources, tenant. Changing
  // that order changes which refusal a document with several faults receives.
  canon::Fields f = MV_TRY(canon::Fields::open("IngestSubject", value));
  IngestSubject s;
  s.candidates = MV_TRY(refs("IngestSubject", "candidates", *MV_TRY(f.req("candidates")), "candidates"));
  s.profile = MV_TRY(ids::ObjectRef::from_value("IngestSubject.profile", *MV_TRY(f.req("profile"))));
  s.proposed_header =
      MV_TRY(ids::ObjectRef::from_value("IngestSubject.proposed_header", *MV_TRY(f.req("proposed_header"))));
  s.sources = MV_TRY(read_sources("IngestSubject", *MV_TRY(f.req("sources")), "IngestSubject.source",
                             "source.source_digest"));
  s.tenant = std::string(MV_TRY(f.req_str("tenant")));
  // The grammar check also rules out an empty tenant, since a name needs at least one byte.
  MV_TRY(ids::ascii_name("IngestSubject.tenant", s.tenant, 128));
  MV_TRY(f.done());
  // An empty list parses without complaint in read_sources, so the minimum of one row has to be
  // enforced here. Coming after done(), it is reported only when nothing else is wrong with the
  // subject.
  if (s.sources.empty()) return err::refuse(Code::MISSING_FIELD, "IngestSubject.sources is empty");
  return s;
}

Value IngestSubject::to_value() const {
  return Value::obj({{"candidates", refs_value(candidates)},
                     {"profile", profile.to_value()},
                     {"proposed_header", proposed_header.to_value()},
                     {"sources", sources_value(sources)},
                     {"tenant", Value::str(tenant)}});
}

// ---- Stamp ------------------------------------------------------------------

namespace stamp {

err::Result<Stamp> Stamp::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Stamp", value));
  Stamp s;
  // The name is checked before its value, so a badly named counter that is also not an integer is
  // refused for its name. Counters are kept in document order, and an empty object is accepted.
  for (const canon::Member& m : MV_TRY(canon::as_obj("Stamp", "accounting", *MV_TRY(f.req("accounting"))))) {
    MV_TRY(ids::ascii_name("Stamp.accounting", m.key, 128));
    s.accounting.emplace_back(m.key, MV_TRY(counter("accounting", m)));
  }
  // Both helpers read through the same reader `f`, captured by reference, so they may be used only
  // while it is open, before done(). `key` selects the member and `label` is the name used when
  // its content is refused.
  const auto id_text = [&](std::string_view key, std::string_view label) -> err::Result<std::string> {
    return ids::prefixed(label, MV_TRY(f.req_str(key)));
  };
  const auto ref = [&](std::string_view key, std::string_view label) -> err::Result<ids::ObjectRef> {
    return ids::ObjectRef::from_value(label, *MV_TRY(f.req(key)));
  };
  s.candidate_set = MV_TRY(id_text("candidate_set", "Stamp.candidate_set"));
  s.converter_build = MV_TRY(id_text("converter_build", "Stamp.converter_build"));
  s.converter_recipe = MV_TRY(ref("converter_recipe", "Stamp.converter_recipe"));
  s.golden = std::string(MV_TRY(f.req_str("golden")));
  s.header = MV_TRY(ref("header", "Stamp.header"));
  s.isolation_tier = MV_TRY(f.req_uint("isolation_tier"));
  // The profile is read before the manifest, although to_value lists the manifest first. The
  // reading order here is what fixes the refusal when both are malformed.
  s.profile = MV_TRY(ref("profile", "Stamp.profile"));
  s.manifest = MV_TRY(ref("manifest", "Stamp.manifest"));
  s.sources = MV_TRY(read_sources("Stamp", *MV_TRY(f.req("sources")), "Stamp.source", "Stamp.source_digest"));
  s.subject = MV_TRY(ref("subject", "Stamp.subject"));
  s.tensor_schema_digest = MV_TRY(id_text("tensor_schema_digest", "Stamp.tensor_schema_digest"));
  MV_TRY(f.done());
  // Unlike a profile's class, the verdict is judged only after every member has been read and the
  // reader closed. A stamp with golden "maybe" and no subject is refused for the missing subject,
  // not for the verdict.
  if (s.golden != "pass" && s.golden != "fail" && s.golden != "absent")
    return err::refusef(Code::UNKNOWN_FIELD, "golden {} is outside the closed verdict set", err::quote(s.golden));
  if (s.sources.empty()) return err::refuse(Code::MISSING_FIELD, "Stamp.sources is empty");
  return s;
}

// Counters are sorted on writing but sources are not: two stamps that differ only in the order of
// distinct accounting names yield the same document, while two that differ in the order of their
// sources do not.
Value Stamp::to_value() const {
  return Value::obj({{"accounting", counters_value(accounting)},
                     {"candidate_set", Value::str(candidate_set)},
                     {"converter_build", Value::str(converter_build)},
                     {"converter_recipe", converter_recipe.to_value()},
                     {"golden", Value::str(golden)},
                     {"header", header.to_value()},
                     {"isolation_tier", Value::integer(static_cast<std::int64_t>(isolation_tier))},
                     {"manifest", manifest.to_value()},
                     {"profile", profile.to_value()},
                     {"sources", sources_value(sources)},
                     {"subject", subject.to_value()},
                     {"tensor_schema_digest", Value::str(tensor_schema_digest)}});
}

}  // namespace stamp

// ---- Verification receipt ---------------------------------------------------

namespace {

err::Result<Evidence> evidence_from(const Value& value) {
  const std::span<const Value> arms = MV_TRY(canon::as_arr("IngestVerificationReceipt", "evidence", value));
  // The arms are an array in the document, yet neither 0 nor 2 elements is accepted. The count is
  // checked before arms[0] is touched, which would be out of bounds for an empty array.
  if (arms.size() != 1)
    return err::refusef(Code::EVIDENCE_ARM_AMBIGUOUS, "{} evidence arms: a receipt carries exactly one",
                        arms.size());
  canon::Fields f = MV_TRY(canon::Fields::open("evidence", arms[0]));
  const std::string_view t = MV_TRY(f.req_str("t"));
  // Starts out as an empty ApprovedProducer, the first alternative of the variant. That default
  // never gets out, because each known tag assigns an arm and an unknown one returns a refusal.
  Evidence out;
  if (t == "independent_numerical") {
    IndependentNumerical arm;
    arm.verifier_build = MV_TRY(ids::prefixed("evidence.verifier_build", MV_TRY(f.req_str("verifier_build"))));
    arm.report = MV_TRY(ids::ObjectRef::from_value("evidence.report", *MV_TRY(f.req("report"))));
    out = std::move(arm);
  } else if (t == "approved_producer") {
    ApprovedProducer arm;
    arm.implementation = MV_TRY(ids::prefixed("evidence.implementation", MV_TRY(f.req_str("implementation"))));
    arm.recipe = MV_TRY(ids::ObjectRef::from_value("evidence.recipe", *MV_TRY(f.req("recipe"))));
    out = std::move(arm);
  } else {
    return err::refusef(Code::UNKNOWN_FIELD, "evidence arm {} is unknown", err::quote(t));
  }
  // Closes the reader for whichever arm was taken. Each branch reads just its own members, so `t`
  // alone decides which fields the evidence must have.
  MV_TRY(f.done());
  return out;
}

Value evidence_value(const Evidence& e) {
  if (const auto* a = std::get_if<ApprovedProducer>(&e))
    return Value::obj({{"implementation", Value::str(a->implementation)},
                       {"recipe", a->recipe.to_value()},
                       {"t", Value::str("approved_producer")}});
  // Reached when the evidence is not an ApprovedProducer. With a third alternative added to
  // Evidence, std::get would throw here, so a new arm needs a branch in this function and a tag in
  // evidence_from.
  const auto& n = std::get<IndependentNumerical>(e);
  return Value::obj({{"report", n.report.to_value()},
                     {"t", Value::str("independent_numerical")},
                     {"verifier_build", Value::str(n.verifier_build)}});
}

}  // namespace

err::Result<IngestVerificationReceipt> IngestVerificationReceipt::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("IngestVerificationReceipt", value));
  IngestVerificationReceipt r;
  // Evidence comes first, so a receipt with an ambiguous or unknown arm is refused for that before
  // its references are looked at.
  r.evidence = MV_TRY(evidence_from(*MV_TRY(f.req("evidence"))));
  r.header = MV_TRY(ids::ObjectRef::from_value("receipt.header", *MV_TRY(f.req("header"))));
  // Observation names are taken as they stand, without the ASCII name check that a stamp's
  // accounting names go through; only the values are judged.
  for (const canon::Member& m : MV_TRY(canon::as_obj("receipt", "observations", *MV_TRY(f.req("observations")))))
    r.observations.emplace_back(m.key, MV_TRY(counter("observation", m)));
  r.signature = std::string(MV_TRY(f.req_str("signature")));
  r.signer = std::string(MV_TRY(f.req_str("signer")));
  r.manifest = MV_TRY(ids::ObjectRef::from_value("receipt.manifest", *MV_TRY(f.req("manifest"))));
  r.stamp = MV_TRY(ids::ObjectRef::from_value("receipt.stamp", *MV_TRY(f.req("stamp"))));
  r.subject = MV_TRY(ids::ObjectRef::from_value("receipt.subject", *MV_TRY(f.req("subject"))));
  MV_TRY(f.done());
  return r;
}

// Wraps the single evidence arm in an array of one, the only length evidence_from accepts.
Value IngestVerificationReceipt::to_value() const {
  return Value::obj({{"evidence", Value::arr({evidence_value(evidence)})},
                     {"header", header.to_value()},
                     {"manifest", manifest.to_value()},
                     {"observations", counters_value(observations)},
                     {"signature", Value::str(signature)},
                     {"signer", Value::str(signer)},
                     {"stamp", stamp.to_value()},
                     {"subject", subject.to_value()}});
}

err::Result<void> IngestVerificationReceipt::binds(const IngestSubject& presented_subject,
                                                   const manifest::Manifest& presented_manifest,
                                                   const header::Header& presented_header,
                                                   const stamp::Stamp& presented_stamp) const {
  // Computing this reference can fail, unlike the other three, so it is unwrapped before the table
  // is built.
  const ids::ObjectRef header_ref = MV_TRY(presented_header.object_ref());
  // Each row pairs a pointer to the receipt's own reference with the presented one held by value,
  // so the computed references live as long as the table. The row order is the order of
  // comparison.
  const std::pair<std::string_view, std::pair<const ids::ObjectRef*, ids::ObjectRef>> pairs[] = {
      {"subject", {&subject, presented_subject.object_ref()}},
      {"manifest", {&manifest, presented_manifest.object_ref()}},
      {"header", {&header, header_ref}},
      {"stamp", {&stamp, presented_stamp.object_ref()}},
  };
  // Stops at the first mismatch, so a receipt with a different manifest and a different stamp is
  // refused for the manifest. The message shows ids without lengths: when the lengths alone
  // differ, both ids in it read the same.
  for (const auto& [name, refs] : pairs)
    if (*refs.first != refs.second)
      return err::refusef(Code::CROSS_SUBJECT_REPLAY, "receipt {} {} != presented {}", name, refs.first->id(),
                          refs.second.id());
  return {};
}

}  // namespace morvelin_core::ingest
