// A session keeps a durability chain: every link and progress document of
// the chain becomes a candidate of the session record, next to the
// candidates it already had, and a chain that cannot be walked changes
// nothing.
#include "core/ingest/journal/retain_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/roots/ingest_session.hpp"
#include "tests/support/objects.hpp"

namespace morvelin_core::durability {
namespace {

namespace tx = ingest::transaction;
using err::Code;

// A plan id in its usual shape, the prefix "sha256:" and 64 hex digits. Both tests put it in their
// scopes; no plan object is stored under it.
const std::string kRetainedPlan = "sha256:" + std::string(64, 'a');

TEST(RetainLocalChain, NamesEveryDocumentOfTheChainBesideEarlierCandidates) {
  mvtest::FreshStore s{"/dev/shm"};
  std::vector<ObjectRef> named;
  // The count has to be large enough to spill into a second link. With 200 names the chain below
  // holds three documents: two links and one progress document.
  for (int i = 0; i < 200; ++i) named.push_back(s.put(fmt::format("object {}", i)));
  const CheckpointScope scope{"op-1/slot", std::nullopt, kRetainedPlan};
  auto ext = extend(*s.store, scope, Tip{}, "progress", named, std::nullopt);
  ASSERT_TRUE(ext) << ext.error().text();
  ASSERT_TRUE(tx::ensure_session_root(s.root(), "job", "t"));
  const ObjectRef earlier = s.put("a header named by the conversion");
  ASSERT_TRUE(tx::name_candidates(s.root(), "job", {earlier}));

  // Retention starts from the head link alone, so the older link and the progress document are
  // found by walking back from it.
  ASSERT_TRUE(retain_local_chain(*s.store, *ext->head.link, "job"));
  std::vector<ObjectRef> want = *local_documents(*s.store, *ext->head.link);
  ASSERT_EQ(want.size(), 3u) << "two links and the progress document";
  want.push_back(earlier);
  // The candidates are compared as a vector, so order counts. The earlier candidate was appended
  // last and has to be sorted into its place by digest.
  std::ranges::sort(want, {}, &ObjectRef::sha256);
  EXPECT_EQ(tx::read_session(s.root(), "job")->candidates, want);
  // Retaining again adds nothing.
  ASSERT_TRUE(retain_local_chain(*s.store, *ext->head.link, "job"));
  EXPECT_EQ(tx::read_session(s.root(), "job")->candidates, want);
}

TEST(RetainLocalChain, AChainThatCannotBeWalkedOrASessionThatIsNotThereChangesNothing) {
  mvtest::FreshStore s{"/dev/shm"};
  const CheckpointScope scope{"op-1/slot", std::nullopt, kRetainedPlan};
  auto ext = extend(*s.store, scope, Tip{}, "progress", std::vector{s.put("x")}, std::nullopt);
  ASSERT_TRUE(ext) << ext.error().text();
  ASSERT_TRUE(tx::ensure_session_root(s.root(), "job", "t"));

  // Well formed, but never put in the store, so the refusal comes from looking the object up and
  // not from the shape of the reference.
  const ObjectRef absent{std::string(64, 'e'), 10};
  EXPECT_EQ(retain_local_chain(*s.store, absent, "job").error().code, Code::OBJECT_ABSENT);
  EXPECT_TRUE(tx::read_session(s.root(), "job")->candidates.empty());
  // The chain is sound here and the session is what is missing. A failed call must not create the
  // session's record as a side effect.
  EXPECT_FALSE(retain_local_chain(*s.store, *ext->head.link, "no-such-job"));
  EXPECT_FALSE(std::filesystem::exists(s.root() / "tmp" / "ingest" / "no-such-job" / "session.json"));
}

}  // namespace
}  // namespace morvelin_core::durability
