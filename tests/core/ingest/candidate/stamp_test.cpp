// Stamping a real conversion read back from a real store: a sound
// candidate mints a receipt that binds its documents, byte for byte the
// same every time; each check refuses with its own words, in its order;
// and the byte quota is judged both on the run's counters and on the
// whole candidate, also after a resumed run whose counters name no
// converted byte.
#include "core/ingest/candidate/stamp.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "tests/support/conversion.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::ingest::stamp {
namespace {

using err::Code;
using mvtest::expect_refusal;

// Leaves out the length, so two references that differ only in length print alike.
std::string stamp_id(const ids::ObjectRef& r) { return "sha256:" + r.sha256; }

// The profile edited as a reviewer would before the subject is written.
void reprofile(StampInputs& in) {
  // Call this after the last edit to the profile: the reference is taken from its present content.
  // Both the subject and the presented reference are moved, so the profile checks pass and the row
  // reaches the check it is meant for.
  in.subject.profile = in.profile.object_ref();
  in.presented_profile = in.subject.profile;
}

struct Candidate {
  // The members build on each other in this order: the store, the plan in its scratch directory,
  // then the candidate converted from that plan into the store.
  mvtest::FreshStore st{"/dev/shm"};
  mvtest::PlannedCarrier planned{st.scratch.path(), mvtest::f32_tensors(3, 100)};
  mvtest::FinishedCandidate c{*st.store, planned, "s1"};
};

TEST(Stamp, EachCheckRefusesInItsOrderWithItsOwnWords) {
  struct Row {
    std::string_view name;
    std::function<void(StampInputs&)> edit;
    // The expected refusal, from the inputs as edited; none: minted.
    std::function<std::optional<err::Refusal>(const StampInputs&)> expected;
  };
  Candidate cand;
  const auto none = [](const StampInputs&) { return std::optional<err::Refusal>(); };
  // The run's outcome with its byte counters rewritten, as an edited
  // receipt hands them to a restamp; the header stays the real one.
  transaction::Outcome forged = *cand.c.outcome;
  // The counters are signed where a receipt holds them.
  const auto forge = [&](StampInputs& in, std::int64_t written, std::int64_t inherited) {
    // Starts from the real outcome each time, so no counter forged for an earlier row carries
    // over. The inputs keep a pointer to forged, which therefore lives outside the loop.
    forged = *cand.c.outcome;
    for (auto& [name, value] : forged.accounting) {
      // The counters are unsigned, so a negative value is stored wrapped: -5 becomes 2^64 - 5 and
      // reads as -5 again once taken as signed.
      if (name == "bytes_written") value = static_cast<std::uint64_t>(written);
      if (name == "bytes_inherited") value = static_cast<std::uint64_t>(inherited);
    }
    in.outcome = &forged;
  };
  const Row rows[] = {
      {"sound, quotas exactly met", [](StampInputs&) {}, none},
      {"profile edited after the subject named it",
       [](StampInputs& in) { in.profile.max_tensors += 1; },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::STAMP_MISMATCH,
                                           fmt::format("profile bytes: stamped {}, presented {}",
                                                       stamp_id(in.profile.object_ref()), stamp_id(in.presented_profile))});
       }},
      {"subject names another profile",
       [](StampInputs& in) { in.presented_profile.length += 1; },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::STAMP_MISMATCH,
                                           fmt::format("subject.profile: stamped {}, presented {}",
                                                       stamp_id(in.subject.profile), stamp_id(in.presented_profile))});
       }},
      {"candidate set judged before the tensor quota",
       [](StampInputs& in) {
         // The tensor quota is broken as well, so a refusal about the set proves that the set is
         // judged first.
         in.profile.max_tensors -= 1;
         reprofile(in);
         in.subject.candidates.erase(in.subject.candidates.begin());
         // Repeating the new front restores the count, so comparing sizes would notice nothing.
         // With ids a, b, c the subject claims b, c, b: three on both sides, a unclaimed, and
         // nothing claimed that the manifest does not reach.
         in.subject.candidates.push_back(in.subject.candidates.front());
       },
       [&cand](const StampInputs& in) {
         // The first reached id, in digest order, is the one left out.
         return std::optional(err::Refusal{
             Code::STAMP_MISMATCH,
             fmt::format("candidate set disagrees: the manifest reaches {} object(s), the subject claims {}. First "
                         "reached-but-unclaimed Some(\"{}\"); first claimed-but-unreached None",
                         cand.c.subject.candidates.size(), in.subject.candidates.size(),
                         stamp_id(cand.c.subject.candidates.front()))});
       }},
      {"one tensor over the quota",
       [](StampInputs& in) {
         // The limits start out exactly met, as the first row shows, so lowering one by 1 puts the
         // candidate over by one. The refusal then names the lowered limit plus 1 as the count.
         in.profile.max_tensors -= 1;
         reprofile(in);
       },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::QUOTA_EXHAUSTED,
                                           fmt::format("{} tensors over the profile's max_tensors {}",
                                                       in.profile.max_tensors + 1, in.profile.max_tensors)});
       }},
      {"one byte over the quota",
       [](StampInputs& in) {
         // The header's bytes are unchanged and the counters are the real ones; only the limit
         // moves.
         in.profile.max_source_bytes -= 1;
         reprofile(in);
       },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::QUOTA_EXHAUSTED,
                                           fmt::format("{} B moved over the profile's max_source_bytes {}",
                                                       in.profile.max_source_bytes + 1, in.profile.max_source_bytes)});
       }},
      {"counters over the quota though the header is within it",
       [&](StampInputs& in) { forge(in, 999'999'999, 1); },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::QUOTA_EXHAUSTED,
                                           fmt::format("1000000000 B moved over the profile's max_source_bytes {}",
                                                       in.profile.max_source_bytes)});
       }},
      {"counters exactly at the quota",
       [&](StampInputs& in) { forge(in, static_cast<std::int64_t>(in.profile.max_source_bytes) - 1, 1); }, none},
      {"a negative sum is over every quota",
       [&](StampInputs& in) { forge(in, -5, 0); },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{Code::QUOTA_EXHAUSTED,
                                           fmt::format("-5 B moved over the profile's max_source_bytes {}",
                                                       in.profile.max_source_bytes)});
       }},
      {"a negative counter within a positive sum", [&](StampInputs& in) { forge(in, 10, -5); }, none},
      {"counters whose sum leaves the signed range",
       [&](StampInputs& in) { forge(in, std::numeric_limits<std::int64_t>::max(), 1); },
       [](const StampInputs&) {
         return std::optional(err::Refusal{Code::ARITH_OVERFLOW, "candidate moved bytes overflow"});
       }},
      {"golden failed", [](StampInputs& in) { in.golden = "fail"; },
       [](const StampInputs&) {
         // "fail" is a known verdict and gets its own code; the next row's word is not known at
         // all and is refused as an unknown field.
         return std::optional(
             err::Refusal{Code::GOLDEN_MISMATCH, "golden suite \"fail\": only \"pass\" mints a receipt"});
       }},
      {"golden outside the closed set", [](StampInputs& in) { in.golden = "p\"ass"; },
       [](const StampInputs&) {
         // The quote inside the verdict must come out escaped in the message.
         return std::optional(err::Refusal{
             Code::UNKNOWN_FIELD,
             "golden \"p\\\"ass\" is outside the closed verdict set: an unrecognised verdict is not a lenient one"});
       }},
      {"another converter build",
       [](StampInputs& in) { std::get<ApprovedProducer>(in.evidence).implementation = "other/1"; },
       [](const StampInputs& in) {
         return std::optional(err::Refusal{
             Code::STAMP_MISMATCH,
             fmt::format("evidence.implementation: stamped other/1, presented {}", in.profile.converter_build)});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh inputs for each row, so the edits don't add up.
    StampInputs in = cand.c.inputs();
    row.edit(in);
    // Must follow the edit: the expected words are made from the edited digests and limits.
    const std::optional<err::Refusal> want = row.expected(in);
    auto minted = stamp(*cand.st.store, in);
    if (!want) {
      ASSERT_TRUE(minted) << minted.error().text();
      // The receipt must bind the same four documents that went into or came out of the stamping.
      EXPECT_TRUE(minted->receipt.binds(in.subject, cand.c.outcome->manifest, cand.c.outcome->header, minted->stamp));
      // The set digest is recomputed from the subject's references, each in its prefixed form.
      EXPECT_EQ(minted->stamp.candidate_set, [&] {
        std::vector<std::string> ids;
        for (const auto& r : in.subject.candidates) ids.push_back(stamp_id(r));
        return candidate_set_digest(ids);
      }());
      // Same inputs, second stamping: comparing canonical bytes would show a clock value or random
      // number that had slipped into either document.
      auto again = stamp(*cand.st.store, in);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->stamp.canonical_bytes(), minted->stamp.canonical_bytes());
      EXPECT_EQ(again->receipt.canonical_bytes(), minted->receipt.canonical_bytes());
    } else {
      expect_refusal(minted, want->code, want->detail);
    }
  }
}

TEST(Stamp, AnEvidenceObjectMustBeResident) {
  Candidate cand;
  StampInputs in = cand.c.inputs();
  const ids::ObjectRef absent{std::string(64, 'd'), 5};
  // The profile and the evidence name the same absent recipe, so they agree and only the residency
  // check can refuse.
  in.profile.converter_recipe = absent;
  std::get<ApprovedProducer>(in.evidence).recipe = absent;
  reprofile(in);
  auto refused = stamp(*cand.st.store, in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::EVIDENCE_NOT_RESIDENT);
  // Only the start is compared, because the text in the parentheses is not fixed by this test.
  EXPECT_TRUE(refused.error().detail.starts_with("approved-producer recipe " + stamp_id(absent) +
                                                 " is not resident in this store ("))
      << refused.error().detail;
  // An independent verifier's report is judged by residency alone.
  in = cand.c.inputs();
  // The verifier's name is free text here, while the report points at the recipe object, which the
  // store does hold.
  in.evidence = IndependentNumerical{"any verifier", cand.c.recipe};
  EXPECT_TRUE(stamp(*cand.st.store, in));
}

TEST(Stamp, TheByteQuotaCountsTheWholeCandidateAfterAResumedRun) {
  Candidate cand;
  // A second run of the same plan resumes every op and converts nothing.
  auto resumed = transaction::execute(*cand.st.store, cand.planned.plan, cand.planned.sources, cand.planned.specs, {},
                                      "s1", nullptr);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // These two checks set the scene: the run wrote nothing, yet it ends at the same header as the
  // first run.
  ASSERT_EQ(resumed->get("bytes_written"), 0u);
  ASSERT_EQ(resumed->header_ref, cand.c.outcome->header_ref);
  // The fixture's limit equals the candidate's full byte count, so it serves as the expected
  // total.
  const std::uint64_t whole = cand.c.profile.max_source_bytes;
  // At the full count the stamp is minted; one byte lower it is refused, with the full count named
  // as moved. Judging by bytes_written alone would see 0 and let both pass.
  for (const std::uint64_t limit : {whole, whole - 1}) {
    SCOPED_TRACE(limit);
    StampInputs in = cand.c.inputs();
    in.outcome = &*resumed;
    in.profile.max_source_bytes = limit;
    reprofile(in);
    auto minted = stamp(*cand.st.store, in);
    if (limit == whole) {
      ASSERT_TRUE(minted) << minted.error().text();
    } else {
      expect_refusal(minted, Code::QUOTA_EXHAUSTED,
                     fmt::format("{} B moved over the profile's max_source_bytes {}", whole, limit));
    }
  }
}

}  // namespace
}  // namespace morvelin_core::ingest::stamp
