/*
 * Tests the readers and writers of the ingest documents: profile, subject, stamp and verification
 * receipt. Each has a canonical sample text; a test parses it, checks chosen fields and expects
 * canonical_bytes to return the same bytes. Refusals come from editing such a text with replaced,
 * or from putting chosen evidence into a receipt, and expect_refusals compares code and detail.
 * Cases with two faults at once fix which check comes first, so reordering checks in a parser
 * fails here even if each check still works.
 */
#include "core/ingest/candidate/documents.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace morvelin_core::ingest {
namespace {

using err::Code;

// The character must be a lowercase hex digit for the result to pass as a digest.
std::string hex(char c) { return std::string(64, c); }
std::string id(char c) { return "sha256:" + hex(c); }
// Keys are written in sorted order without spaces, so the text can sit inside a document that must
// be canonical. The default length of 7 is what the receipt tests expect when they read a
// reference back.
std::string ref_text(char c, int n = 7) { return R"({"length":)" + std::to_string(n) + R"(,"sha256":")" + hex(c) + "\"}"; }

// Changes the first occurrence only, so the pattern must be specific enough to hit the intended
// field. A pattern that is not found fails the test; without that check the unedited, valid text
// would go on to the parser.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// An empty detail leaves the message unchecked; the code is compared in each case.
struct Case {
  std::string name;
  std::string bytes;
  Code code;
  std::string detail;
};

// D needs only a static parse that returns a value or an error. The ASSERT leaves this helper and
// not the calling test: one accepted document ends the remaining cases of its list.
template <class D>
void expect_refusals(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto r = D::parse(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
  }
}

// The text is compared byte for byte with canonical_bytes, so its keys must stay sorted and free
// of spaces. Each digest repeats a character of its own, which lets an edit pick out one field and
// exposes two swapped fields.
const std::string kProfile = R"({"allowed_encodings":[)" + ref_text('a', 10) + "," + ref_text('b', 10) +
                             R"(],"class":"normal","converter":{"build":")" + id('1') + R"(","recipe":)" + ref_text('2') +
                             R"(},"expected_tensor_schema_digest":")" + id('3') +
                             R"(","limits":{"max_source_bytes":100,"max_tensors":9},"source_dialect":"safetensors"})";

TEST(IngestProfile, ReadsValidatesAndWritesBack) {
  auto p = IngestProfile::parse(kProfile);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->canonical_bytes(), kProfile);
  EXPECT_EQ(p->max_source_bytes, 100u);
  // Given in the reverse of the document's order, so validate must look for membership and not
  // compare positions.
  const std::vector<std::string> both{id('b'), id('a')};
  EXPECT_TRUE(p->validate(both).has_value());
  // The first unregistered encoding in document order is named.
  auto r = p->validate(std::vector<std::string>{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, id('a') + ": not a platform-aliased spec digest (launch border policy)");
  // With "a" registered the first entry passes, and the message moves on to "b".
  r = p->validate(std::vector<std::string>{id('a')});
  EXPECT_EQ(r.error().detail, id('b') + ": not a platform-aliased spec digest (launch border policy)");
  // Reordering the allowed encodings is another profile.
  IngestProfile swapped = *p;
  // The order of the list is part of the profile's identity and must survive writing; sorting it
  // there would make the two references equal.
  std::swap(swapped.allowed_encodings[0], swapped.allowed_encodings[1]);
  EXPECT_NE(swapped.object_ref(), p->object_ref());

  // Pickle only under an authorised one-shot conversion, judged before any
  // encoding is looked up.
  auto pickle = IngestProfile::parse(replaced(kProfile, "\"safetensors\"", "\"pickle\""));
  // Reading accepts "pickle" as a dialect; the refusal belongs to validate.
  ASSERT_TRUE(pickle.has_value());
  // The empty list would also refuse the encodings, so getting PICKLE_REFUSED shows which check
  // runs first.
  r = pickle->validate(std::vector<std::string>{});
  EXPECT_EQ(r.error().code, Code::PICKLE_REFUSED);
  // Only the class changes here; the dialect is still pickle.
  pickle->class_name = "authorized_one_shot";
  EXPECT_TRUE(pickle->validate(both).has_value());
  for (std::string_view dialect : {"gguf", "vasktensors", "safetensors.h3_lora", "safetensors.h3_native",
                                   "safetensors.diffusers", "safetensors.single_file"})
    EXPECT_TRUE(IngestProfile::parse(replaced(kProfile, "\"safetensors\"", fmt::format("\"{}\"", dialect))))
        << dialect;
}

TEST(IngestProfile, RefusesInReadingOrder) {
  // The build digest case drops the "sha256:" prefix and keeps the 64 digits. The last case pads
  // the profile with spaces to 65,537 bytes, one more than 64 KiB; trailing spaces are not
  // canonical either, so SIZE_CAP shows that the length is judged first.
  expect_refusals<IngestProfile>({
      {"class", replaced(kProfile, "\"normal\"", "\"Normal\""), Code::UNKNOWN_FIELD,
       R"(class "Normal" is outside the closed set)"},
      {"dialect in capitals", replaced(kProfile, "\"safetensors\"", "\"SafeTensors\""), Code::UNKNOWN_FIELD,
       R"(source_dialect "SafeTensors" is unknown)"},
      {"third converter key", replaced(kProfile, R"("recipe":)" + ref_text('2') + "}", R"("recipe":)" + ref_text('2') +
                                                                                  R"(,"x":1})"),
       Code::UNKNOWN_FIELD, R"(IngestProfile.converter: unknown field "x")"},
      {"build digest", replaced(kProfile, id('1'), hex('1')), Code::MALFORMED_DIGEST, ""},
      {"limits key", replaced(kProfile, R"("max_tensors":9})", R"("max_tensors":9,"more":0})"), Code::UNKNOWN_FIELD,
       R"(IngestProfile.limits: unknown field "more")"},
      {"too long", kProfile + std::string(65'537 - kProfile.size(), ' '), Code::SIZE_CAP, ""},
  });
}

// Kept apart from the documents that embed it so that tests can cut out the whole row and leave an
// empty "sources" array.
const std::string kSource = R"({"generation":3,"source_digest":")" + id('5') + "\"}";

// The candidates stand as "b" before "a" on purpose: a reader or writer that sorted them would
// change the bytes.
const std::string kSubject = R"({"candidates":[)" + ref_text('b') + "," + ref_text('a') + R"(],"profile":)" + ref_text('c') +
                             R"(,"proposed_header":)" + ref_text('d') + R"(,"sources":[)" + kSource +
                             R"(],"tenant":"acme")" + "}";

TEST(IngestSubject, ReadsAndWritesBackItsCanonicalBytes) {
  auto s = IngestSubject::parse(kSubject);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->candidates.size(), 2u);
  EXPECT_EQ(s->candidates[0].sha256, hex('b'));  // order kept
  // SourceRow takes the digest first and the generation second, the reverse of the key order in
  // the text.
  EXPECT_EQ(s->sources, (std::vector<SourceRow>{{id('5'), 3}}));
  EXPECT_EQ(s->canonical_bytes(), kSubject);
  // The same candidates in another order are another subject.
  IngestSubject swapped = *s;
  std::swap(swapped.candidates[0], swapped.candidates[1]);
  EXPECT_NE(swapped.object_ref(), s->object_ref());
  // No candidates at all is a subject too.
  EXPECT_TRUE(IngestSubject::parse(replaced(kSubject, ref_text('b') + "," + ref_text('a'), "")).has_value());
  // 128 bytes is the longest tenant name; the refusal test below tries 129.
  EXPECT_TRUE(IngestSubject::parse(replaced(kSubject, "\"acme\"", "\"" + std::string(128, 't') + "\"")));
}

TEST(IngestSubject, RefusesInReadingOrder) {
  // The key stays and its array becomes empty, which is still reported as MISSING_FIELD.
  const std::string no_sources = replaced(kSubject, kSource, "");
  // The source digest case loses only its prefix, as in the profile. The last case adds one space
  // after the opening brace: the content is unchanged, yet the bytes are no longer canonical.
  expect_refusals<IngestSubject>({
      {"candidates not an array", replaced(kSubject, "[" + ref_text('b') + "," + ref_text('a') + "]", "\"x\""),
       Code::WRONG_TYPE, "IngestSubject.candidates: expected array, got string"},
      {"source with a third key", replaced(kSubject, R"({"generation":3,)", R"({"extra":1,"generation":3,)"),
       Code::UNKNOWN_FIELD, R"(IngestSubject.source: unknown field "extra")"},
      {"source digest", replaced(kSubject, id('5'), hex('5')), Code::MALFORMED_DIGEST, ""},
      {"tenant of 129 bytes", replaced(kSubject, "\"acme\"", "\"" + std::string(129, 't') + "\""),
       Code::KEY_GRAMMAR, "IngestSubject.tenant: name length 129 out of bounds"},
      // The emptiness of the sources is judged last.
      {"no sources and a bad tenant", replaced(no_sources, "\"acme\"", "\"a b\""), Code::KEY_GRAMMAR,
       R"(IngestSubject.tenant: "a b" leaves the ASCII name grammar)"},
      {"no sources", no_sources, Code::MISSING_FIELD, "IngestSubject.sources is empty"},
      {"not canonical", replaced(kSubject, "{\"candidates\"", "{ \"candidates\""), Code::NONCANONICAL_ENCODING,
       ""},
  });
}

// The digest characters 1 to 9 are each used once, with 5 inside kSource, so a value written under
// the wrong key changes the bytes. The negative counter shows that accounting values are signed.
const std::string kStamp = R"({"accounting":{"ops":4,"tensors/f16":-2},"candidate_set":")" + id('1') +
                           R"(","converter_build":")" + id('2') + R"(","converter_recipe":)" + ref_text('3') +
                           R"(,"golden":"pass","header":)" + ref_text('4') + R"(,"isolation_tier":2,"manifest":)" +
                           ref_text('6') + R"(,"profile":)" + ref_text('7') + R"(,"sources":[)" + kSource +
                           R"(],"subject":)" + ref_text('8') + R"(,"tensor_schema_digest":")" + id('9') + "\"}";

TEST(Stamp, ReadsAndWritesBackItsCanonicalBytes) {
  auto s = stamp::Stamp::parse(kStamp);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->canonical_bytes(), kStamp);
  EXPECT_EQ(s->isolation_tier, 2u);
  // Counters built in any order are written sorted.
  stamp::Stamp unsorted = *s;
  // The reverse of the sorted order, so bytes equal to kStamp can only come from sorting on write.
  unsorted.accounting = {{"tensors/f16", -2}, {"ops", 4}};
  EXPECT_EQ(unsorted.canonical_bytes(), kStamp);
  // Reading accepts these verdicts as well as "pass"; parse records the outcome and does not
  // demand a good one.
  for (std::string_view golden : {"fail", "absent"})
    EXPECT_TRUE(stamp::Stamp::parse(replaced(kStamp, "\"pass\"", fmt::format("\"{}\"", golden)))) << golden;
  // Accounting may be empty, unlike the sources.
  EXPECT_TRUE(stamp::Stamp::parse(replaced(kStamp, R"({"ops":4,"tensors/f16":-2})", "{}")));
}

TEST(Stamp, RefusesInReadingOrder) {
  const std::string no_sources = replaced(kStamp, kSource, "");
  // Accounting names follow the same ASCII grammar as tenants, and a bad value is reported by its
  // counter's name. In the last case the misspelt key leaves the document with one key missing and
  // one unknown; the missing one is reported.
  expect_refusals<stamp::Stamp>({
      {"accounting name with a space", replaced(kStamp, "\"ops\"", "\"o s\""), Code::KEY_GRAMMAR,
       R"(Stamp.accounting: "o s" leaves the ASCII name grammar)"},
      {"empty accounting name", replaced(kStamp, "\"ops\"", "\"\""), Code::KEY_GRAMMAR,
       "Stamp.accounting: name length 0 out of bounds"},
      {"accounting value", replaced(kStamp, "\"ops\":4", "\"ops\":\"4\""), Code::WRONG_TYPE,
       R"(accounting "ops": expected integer, got string)"},
      {"accounting not an object", replaced(kStamp, R"({"ops":4,"tensors/f16":-2})", "[]"), Code::WRONG_TYPE,
       "Stamp.accounting: expected object, got array"},
      {"verdict in capitals", replaced(kStamp, "\"pass\"", "\"Pass\""), Code::UNKNOWN_FIELD,
       R"(golden "Pass" is outside the closed verdict set)"},
      // The verdict is judged before the sources.
      {"bad verdict and no sources", replaced(no_sources, "\"pass\"", "\"ok\""), Code::UNKNOWN_FIELD,
       R"(golden "ok" is outside the closed verdict set)"},
      {"no sources", no_sources, Code::MISSING_FIELD, "Stamp.sources is empty"},
      {"unknown key", replaced(kStamp, "\"subject\"", "\"subjekt\""), Code::MISSING_FIELD,
       R"(Stamp: missing "subject")"},
  });
}

// The "t" key names the arm and so decides which other keys are required.
const std::string kProducer =
    R"({"implementation":")" + id('e') + R"(","recipe":)" + ref_text('f') + R"(,"t":"approved_producer"})";

// The evidence is inserted as raw JSON, brackets included, so a caller can also pass an empty
// array, two arms or a bare object.
std::string receipt_with(const std::string& evidence) {
  return R"({"evidence":)" + evidence + R"(,"header":)" + ref_text('4') + R"(,"manifest":)" + ref_text('6') +
         R"(,"observations":{"a":1,"b":-5},"signature":"sig","signer":"me","stamp":)" + ref_text('1') +
         R"(,"subject":)" + ref_text('8') + "}";
}

TEST(IngestVerificationReceipt, ReadsBothArms) {
  const std::string producer = receipt_with("[" + kProducer + "]");
  auto r = IngestVerificationReceipt::parse(producer);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The arm is held as a variant, and std::get throws if the reader chose the other one. Both
  // samples carry the same digests, so only the arm's type and key names tell them apart.
  EXPECT_EQ(std::get<ApprovedProducer>(r->evidence), (ApprovedProducer{id('e'), {hex('f'), 7}}));
  EXPECT_EQ(r->canonical_bytes(), producer);
  const std::string numerical = receipt_with(R"([{"report":)" + ref_text('f') + R"(,"t":"independent_numerical",)" +
                                             R"("verifier_build":")" + id('e') + "\"}]");
  r = IngestVerificationReceipt::parse(numerical);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(std::get<IndependentNumerical>(r->evidence), (IndependentNumerical{id('e'), {hex('f'), 7}}));
  EXPECT_EQ(r->canonical_bytes(), numerical);
  // Like the stamp's counters, observations are sorted by name when written, whatever order they
  // were added in.
  r->observations = {{"b", -5}, {"a", 1}};
  EXPECT_EQ(r->canonical_bytes(), numerical);
}

TEST(IngestVerificationReceipt, RefusesInReadingOrder) {
  // A complete producer arm with the other arm's "verifier_build" added, so nothing is missing and
  // the extra key is the sole cause of refusal.
  const std::string both = R"({"implementation":")" + id('e') + R"(","recipe":)" + ref_text('f') +
                           R"(,"t":"approved_producer","verifier_build":")" + id('e') + "\"}";
  // The number of arms is judged before their content can matter: none and two give the same code,
  // with the count in the message. The producer case without "implementation" also has a foreign
  // "verifier_build", and the missing key is the one reported. In the last case true is not taken
  // as the integer 1.
  expect_refusals<IngestVerificationReceipt>({
      {"no arm", receipt_with("[]"), Code::EVIDENCE_ARM_AMBIGUOUS, "0 evidence arms: a receipt carries exactly one"},
      {"two arms", receipt_with("[" + kProducer + "," + kProducer + "]"), Code::EVIDENCE_ARM_AMBIGUOUS,
       "2 evidence arms: a receipt carries exactly one"},
      {"arm as an object", receipt_with(kProducer), Code::WRONG_TYPE,
       "IngestVerificationReceipt.evidence: expected array, got object"},
      {"unknown arm", receipt_with("[" + replaced(kProducer, "approved_producer", "trusted") + "]"),
       Code::UNKNOWN_FIELD, R"(evidence arm "trusted" is unknown)"},
      {"producer naming a verifier",
       receipt_with(R"([{"recipe":)" + ref_text('f') + R"(,"t":"approved_producer","verifier_build":")" + id('e') +
                    "\"}]"),
       Code::MISSING_FIELD, R"(evidence: missing "implementation")"},
      {"both names", receipt_with("[" + both + "]"),
       Code::UNKNOWN_FIELD, R"(evidence: unknown field "verifier_build")"},
      {"observation value", replaced(receipt_with("[" + kProducer + "]"), "\"b\":-5", "\"b\":true"),
       Code::WRONG_TYPE, R"(observation "b": expected integer, got bool)"},
  });
}

}  // namespace
}  // namespace morvelin_core::ingest
