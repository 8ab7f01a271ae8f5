// qor's restamp word: a candidate's stamp and receipt recomputed from the
// documents it left, optionally with one planted defect that the stamp must
// refuse. Nothing is written anywhere.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/registry.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "core/ingest/candidate/stamp.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/store.hpp"
#include "qor/convert/candidates.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace mi = morvelin_core::ingest;
namespace transaction = morvelin_core::ingest::transaction;

// The documents a plant may alter, all in memory.
struct Planted {
  mi::IngestProfile profile;
  mi::IngestSubject subject;
  mi::Evidence evidence;
  transaction::Outcome outcome;
  ids::ObjectRef presented_profile;
  std::string golden;
};

struct Plant {
  std::string_view name;
  // Whether the subject is re-pointed at the altered profile, so that the
  // planted defect stays the only disagreement.
  bool repoint;
  std::function<void(Planted&)> apply;
};

const std::vector<Plant>& plants() {
  static const std::vector<Plant>* const table = new std::vector<Plant>{
      {"candidate", false,
       [](Planted& p) {
         if (!p.subject.candidates.empty()) p.subject.candidates.pop_back();
       }},
      {"candidate-surplus", false,
       [](Planted& p) { p.subject.candidates.push_back(ids::ObjectRef::of("an object nothing reaches")); }},
      {"converter", false,
       [](Planted& p) {
         p.evidence =
             mi::ApprovedProducer{p.profile.converter_build, ids::ObjectRef::of("a recipe this store never admitted")};
       }},
      {"evidence-metadata", false,
       [](Planted& p) {
         p.evidence = mi::IndependentNumerical{ids::object_id("verifier"),
                                               ids::ObjectRef::of(R"({"quantized_by":"trust me","method":"fp8"})")};
       }},
      {"structure", false,
       [](Planted& p) {
         auto& components = p.outcome.header.components;
         if (!components.empty() && !components[0].tensors.empty())
           components[0].tensors[0].tensor.shape.push_back(1);
       }},
      {"encoding", true, [](Planted& p) { p.profile.allowed_encodings.clear(); }},
      {"quota-bytes", true, [](Planted& p) { p.profile.max_source_bytes = 1; }},
      {"quota-tensors", true, [](Planted& p) { p.profile.max_tensors = 1; }},
      {"profile-bytes", false, [](Planted& p) { ++p.profile.max_tensors; }},
      {"tensor-schema", true, [](Planted& p) { p.profile.expected_tensor_schema_digest = ids::object_id("other"); }},
      {"golden-absent", false, [](Planted& p) { p.golden = "absent"; }},
  };
  return *table;
}

// The tier the candidate's own run observed: a worker records at most what
// it saw, so stamping any other tier would change the receipt. A receipt
// without the observation (or with a negative one) was stamped for tier 1.
std::uint64_t observed_tier(const mi::Counters& observations) {
  for (const auto& [name, value] : observations)
    if (name == "isolation_tier" && value >= 0) return static_cast<std::uint64_t>(value);
  return 1;
}

}  // namespace

int cmd_restamp(const std::string& root, const std::string& session, const Flags& flags) {
  auto store = morvelin_core::store::Store::open(root);
  if (!store) return bail(store.error());
  if (auto named = transaction::check_name(session); !named) return bail(named.error());

  std::optional<std::string> texts[3];
  const std::string_view files[3] = {"profile.json", "subject.json", "receipt.json"};
  bool missing = false;
  for (std::size_t i = 0; i < 3; ++i) {
    texts[i] = read_candidate_document(root, session, files[i]);
    if (!texts[i]) {
      (void)bail({err::Code::ROOT_ABSENT,
                  fmt::format("no candidate {} document {}", err::quote(session), err::quote(files[i]))});
      missing = true;
    }
  }
  if (missing) return 1;
  auto profile = mi::IngestProfile::parse(*texts[0]);
  if (!profile) return bail(profile.error());
  auto subject = mi::IngestSubject::parse(*texts[1]);
  if (!subject) return bail(subject.error());
  auto receipt = mi::IngestVerificationReceipt::parse(*texts[2]);
  if (!receipt) return bail(receipt.error());

  auto header = morvelin_core::checkpoint::load_header(*store, subject->proposed_header);
  if (!header) return bail(header.error());
  auto manifest = morvelin_core::checkpoint::load_manifest(*store, receipt->manifest);
  if (!manifest) return bail(manifest.error());

  // The outcome as the stamp sees a finished run: what the candidate names,
  // read back from the store, with the receipt's observations as counters.
  morvelin_core::header::Closure closure = morvelin_core::checkpoint::load_closure(*header);
  transaction::Outcome outcome{std::move(*header),     std::move(closure), std::move(*manifest),
                               subject->proposed_header, receipt->manifest,  {}};
  for (const auto& [name, value] : receipt->observations)
    outcome.accounting.emplace_back(name, static_cast<std::uint64_t>(value));
  Planted p{*profile,           *subject,
            receipt->evidence,  std::move(outcome),
            ids::ObjectRef::of(*texts[0]), flag(flags, "golden").value_or("pass")};

  if (const std::string name = flag(flags, "plant").value_or(""); !name.empty()) {
    const auto& table = plants();
    const auto plant = std::find_if(table.begin(), table.end(), [&](const Plant& x) { return x.name == name; });
    if (plant == table.end())
      return bail({err::Code::UNKNOWN_FIELD, fmt::format("no plant {}", err::quote(name))});
    plant->apply(p);
    if (plant->repoint) p.subject.profile = p.presented_profile = p.profile.object_ref();
    fmt::print("plant        {}\n", name);
  }

  const std::vector<std::string> registered = morvelin_core::registry::platform_digests();
  mi::stamp::StampInputs in;
  in.evidence = std::move(p.evidence);
  in.subject = std::move(p.subject);
  in.profile = std::move(p.profile);
  in.presented_profile = p.presented_profile;
  in.outcome = &p.outcome;
  in.golden = std::move(p.golden);
  in.signer = receipt->signer;
  in.signature = receipt->signature;
  in.registered = registered;
  in.isolation_tier = observed_tier(receipt->observations);
  auto minted = mi::stamp::stamp(*store, std::move(in));
  if (!minted) {
    // The plant line goes first: with both streams in one place the
    // refusal must read as the answer to it.
    std::fflush(stdout);
    return bail(minted.error());
  }
  const std::string receipt_id = minted->receipt.object_id();
  fmt::print("restamped    {}\n", minted->stamp.object_id());
  fmt::print("  tensor schema {}\n", minted->stamp.tensor_schema_digest);
  fmt::print("  candidates {}\n", minted->stamp.candidate_set);
  fmt::print("receipt      {}\n", receipt_id);
  if (receipt_id == receipt->object_id()) fmt::print("             IDENTICAL to the receipt the border minted\n");
  return 0;
}

}  // namespace qor::ingest
