// Test helper: a safetensors carrier written into a directory and planned
// under the identity converter to plain tensors, as the command line's
// ingest plans a source: the source files, the plan (which points into
// them, so the helper neither moves nor copies) and the encodings it uses.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/candidate/stamp.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/carrier/source_file.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/execute/execute.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace mvtest {

// A store on tmpfs bound to a repository object cache beside it in its
// scratch directory.
struct CacheBoundStore {
  FreshStore fresh{"/dev/shm"};
  std::filesystem::path cache = fresh.scratch / "cache";
  morvelin_core::store::Store store = *fresh.store;
  CacheBoundStore() {
    std::filesystem::create_directories(cache);
    store = *morvelin_core::store::Store(*fresh.store).bind_repo_cache(cache);
  }
};

struct PlannedCarrier {
  // `tensors` in the plan's order.
  PlannedCarrier(const std::filesystem::path& dir, std::vector<CarrierTensor> tensors) {
    namespace ingest = morvelin_core::ingest;
    std::vector<ingest::convert::Encoding> platform;
    for (auto& s : morvelin_core::registry::seeds()) {
      platform.push_back({std::string(s.alias), s.spec});
      specs.push_back(s.spec);
    }
    const std::filesystem::path file = dir / "m.safetensors";
    std::vector<std::string> order;
    for (const CarrierTensor& t : tensors) order.push_back(t.key);
    write_file(file, carrier(std::move(tensors)));
    auto h = ingest::carrier::read_header(file);
    EXPECT_TRUE(h) << h.error().text();
    sources.reserve(1);
    sources.push_back(ingest::transaction::SourceFile{file, *h});
    const std::vector<ingest::convert::Source> in{ingest::convert::CarrierSource{"unet", &sources[0].header, 0}};
    auto p = ingest::convert::plan(**ingest::convert::converter("diffusers.identity/1"), in,
                                   *ingest::convert::Target::parse("unet=plain/1"), platform, {});
    EXPECT_TRUE(p) << p.error().text();
    plan = std::move(*p);
    std::vector<ingest::convert::Step> steps;
    for (const std::string& k : order) steps.emplace_back("unet", k);
    EXPECT_TRUE(plan.apply_order(steps));
  }
  PlannedCarrier(const PlannedCarrier&) = delete;
  PlannedCarrier& operator=(const PlannedCarrier&) = delete;

  std::vector<morvelin_core::ingest::transaction::SourceFile> sources;
  morvelin_core::ingest::convert::Plan plan;
  std::vector<morvelin_core::spec::EncodingSpec> specs;
};

// `n` F32 tensors "t00", "t01", ... of `elements` elements each: with more
// than 64 elements every one is a segment of its own.
inline std::vector<CarrierTensor> f32_tensors(int n, std::uint64_t elements) {
  std::vector<CarrierTensor> out;
  for (int i = 0; i < n; ++i) out.push_back({fmt::format("t{:02}", i), "F32", {elements}, ""});
  return out;
}

// A finished ingest candidate in `store`: the conversion of `planned` in
// session `session` (its candidate root opened under `tenant` and left when
// the fixture is made), a profile that admits it exactly (its quotas at
// the candidate's own tensors and part bytes), the subject claiming what
// the manifest reaches, and an approved-producer arm whose recipe is
// resident. `inputs` hands them to the stamp.
struct FinishedCandidate {
  FinishedCandidate(const morvelin_core::store::Store& store, const PlannedCarrier& planned, std::string_view session,
                    std::string_view tenant = "acme")
      : store(store) {
    namespace ingest = morvelin_core::ingest;
    namespace ids = morvelin_core::ids;
    {
      auto root = ingest::transaction::open_root(store, session, tenant);
      EXPECT_TRUE(root) << root.error().text();
    }
    auto o = ingest::transaction::execute(store, planned.plan, planned.sources, planned.specs, {}, session, nullptr);
    EXPECT_TRUE(o) << o.error().text();
    outcome.emplace(std::move(*o));
    const std::string recipe_bytes = "recipe of the identity converter";
    morvelin_core::store::BytesReader r(recipe_bytes);
    auto put = store.put_stream(r, std::nullopt, morvelin_core::store::Fault{});
    EXPECT_TRUE(put) << put.error().text();
    recipe = ids::ObjectRef{put->sha256, put->length};

    profile.class_name = "normal";
    profile.source_dialect = "safetensors.diffusers";
    profile.converter_build = "diffusers.identity/1";
    profile.converter_recipe = recipe;
    profile.expected_tensor_schema_digest = outcome->header.tensor_schema_digest();
    for (const auto& e : outcome->header.encodings) {
      morvelin_core::cbor::Bounded sink;
      EXPECT_TRUE(morvelin_core::cbor::encode_encoding_into(sink, e));
      profile.allowed_encodings.push_back(ids::ObjectRef::of(sink.bytes()));
      registered.push_back(e.object_id());
    }
    profile.max_tensors = outcome->get("tensors");
    for (const auto& t : outcome->header.tensors())
      for (const auto& p : t.tensor.parts) profile.max_source_bytes += *p.part.nbytes("part");

    subject.profile = profile.object_ref();
    subject.proposed_header = outcome->header_ref;
    subject.tenant = std::string(tenant);
    subject.sources = {{"sha256:" + std::string(64, 'c'), 1}};
    auto walk = morvelin_core::checkpoint::walk(store, outcome->manifest);
    EXPECT_TRUE(walk) << walk.error().text();
    auto reached = walk->distinct();
    EXPECT_TRUE(reached) << reached.error().text();
    for (const ids::ObjectRef* c : *reached) subject.candidates.push_back(*c);
  }

  // The stamp's inputs for the documents as they now stand.
  morvelin_core::ingest::stamp::StampInputs inputs() const {
    morvelin_core::ingest::stamp::StampInputs in;
    in.evidence = morvelin_core::ingest::ApprovedProducer{profile.converter_build, recipe};
    in.subject = subject;
    in.profile = profile;
    in.presented_profile = subject.profile;
    in.outcome = &*outcome;
    in.golden = "pass";
    in.signer = "tests";
    in.signature = "unsigned";
    in.registered = registered;
    in.isolation_tier = 1;
    return in;
  }

  const morvelin_core::store::Store& store;
  std::optional<morvelin_core::ingest::transaction::Outcome> outcome;
  morvelin_core::ids::ObjectRef recipe;
  morvelin_core::ingest::IngestProfile profile;
  morvelin_core::ingest::IngestSubject subject;
  std::vector<std::string> registered;
};

}  // namespace mvtest
