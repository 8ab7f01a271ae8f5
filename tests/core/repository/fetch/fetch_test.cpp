// Fetch plans and delivery grants between two real stores: a checkpoint in
// a source store is planned against a destination that holds part of it,
// the wanted objects are delivered through grants, and completion is
// proved from the destination alone.
#include "core/repository/fetch/fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/format/keys.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::fetch {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;

std::string stored_bytes(const store::Store& s, const ObjectRef& r, bool manifest) {
  if (manifest) return mvtest::read_all(s.manifest_path(r.sha256));
  return mvtest::read_all(s.object_path(r.sha256));
}

// Rewrites a stored file in place (same inode), as a fault on disk would.
void overwrite(const fs::path& p, std::string_view bytes) {
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  const int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct Pair {
  mvtest::FreshStore source{"/tmp"};
  mvtest::FreshStore dest{"/tmp"};
  mvtest::Built built = mvtest::build_checkpoint(*source.store, false);
  std::vector<ObjectRef> closure;  // the walk's distinct objects

  Pair() {
    auto w = checkpoint::walk(*source.store, *built.manifest);
    EXPECT_TRUE(w) << w.error().text();
    auto distinct = w->distinct();
    EXPECT_TRUE(distinct);
    if (distinct)
      for (const ObjectRef* r : *distinct) closure.push_back(*r);
  }
  // Copies one object (blob or the manifest) into the destination by hand.
  void seed(const ObjectRef& r) {
    const std::string bytes = stored_bytes(*source.store, r, false);
    store::BytesReader reader(bytes);
    ASSERT_TRUE(dest.store->put_stream(reader, r, store::Fault{}));
  }
  err::Result<Admitted> deliver(const FetchPlan& plan, const ObjectRef& r) {
    const DeliveryGrant grant = MV_TRY(DeliveryGrant::mint(plan, r));
    const std::string bytes = stored_bytes(*source.store, r, grant.target == Target::Manifest);
    store::BytesReader reader(bytes);
    return grant.admit(*dest.store, reader);
  }
};

TEST(FetchPlan, PlansDeliversAndProvesCompletionFromTheStore) {
  Pair p;
  p.seed(p.closure.front());
  auto plan = FetchPlan::of(*p.dest.store, "hub/pull-1", p.built.manifest_ref, p.closure);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->held, std::vector<ObjectRef>{p.closure.front()});
  EXPECT_EQ(plan->wanted.size(), p.closure.size());  // the rest plus the manifest
  EXPECT_TRUE(std::is_sorted(plan->wanted.begin(), plan->wanted.end()));
  for (const auto& [ref, presence] : plan->presences)
    EXPECT_EQ(name(presence), ref == p.closure.front() ? "recorded" : "absent") << ref.sha256;

  // Nothing moved yet: completion cannot read the manifest, and says so; a
  // plan of the bare objects names its first wanted object.
  expect_refusal(plan->complete(*p.dest.store), Code::OBJECT_ABSENT,
                 "manifest sha256:" + p.built.manifest_ref.sha256 + " is absent");
  const FetchPlan objects = *FetchPlan::of_objects(*p.dest.store, "hub/pull-1", p.closure);
  expect_refusal(objects.complete(*p.dest.store), Code::DURABILITY_UNPROVEN,
                 "sha256:" + objects.wanted.front().sha256 +
                     ": declared by the fetch plan and not verifiably resident — the pull is INCOMPLETE, and a "
                     "transfer's own success report is not residency");

  for (const ObjectRef& r : plan->wanted) {
    auto a = p.deliver(*plan, r);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->sha256, r.sha256);
    EXPECT_TRUE(a->admitted);
  }
  ASSERT_TRUE(plan->complete(*p.dest.store));

  // A delivery that went wrong on disk after its own success report is
  // caught: the truncated blob is removed and completion refuses.
  const ObjectRef victim = plan->wanted.back() == p.built.manifest_ref ? plan->wanted.front() : plan->wanted.back();
  overwrite(p.dest.store->object_path(victim.sha256), "x");
  expect_refusal(plan->complete(*p.dest.store), Code::DURABILITY_UNPROVEN,
                 "sha256:" + victim.sha256 +
                     ": declared by the fetch plan and not verifiably resident — the pull is INCOMPLETE, and a "
                     "transfer's own success report is not residency");
  EXPECT_FALSE(fs::exists(p.dest.store->object_path(victim.sha256)));

  // A document round trip keeps the plan; one that omits a closure object
  // fails completion even though everything it lists is resident.
  auto again = FetchPlan::parse(plan->canonical_bytes());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->held, plan->held);
  EXPECT_EQ(again->wanted, plan->wanted);
  EXPECT_TRUE(again->presences.empty());
  p.seed(victim);
  FetchPlan partial = *again;
  partial.wanted.erase(std::find(partial.wanted.begin(), partial.wanted.end(), victim));
  expect_refusal(partial.complete(*p.dest.store), Code::NOT_CONTAINED,
                 "fetch plan blob set differs from the admitted manifest closure");
  EXPECT_TRUE(again->complete(*p.dest.store));
}

TEST(FetchPlan, GrantsAdmitOnlyWhatThePlanWanted) {
  Pair p;
  p.seed(p.closure.front());
  const FetchPlan plan = *FetchPlan::of(*p.dest.store, "s", p.built.manifest_ref, p.closure);
  const ObjectRef held = p.closure.front();
  const ObjectRef wanted = p.closure.back();
  const ObjectRef stranger = mvtest::ref_of("not in the plan");
  expect_refusal(DeliveryGrant::mint(plan, {held.sha256, held.length + 1}), Code::NOT_CONTAINED,
                 "sha256:" + held.sha256 +
                     ": already HELD by this store — a pull that re-fetches a verified object is not idempotent, it "
                     "is a second download");
  expect_refusal(DeliveryGrant::mint(plan, stranger), Code::NOT_CONTAINED,
                 "sha256:" + stranger.sha256 +
                     ": not in fetch session \"s\"'s wanted set — the grant set is a subset of a plan made before a "
                     "byte moved, never a superset");
  expect_refusal(DeliveryGrant::mint(plan, {wanted.sha256, wanted.length + 1}), Code::LENGTH_MISMATCH,
                 fmt::format("sha256:{}: the plan declares {} B and the grant asks for {} B — an ObjectRef is "
                             "length-bearing and the two halves may not disagree",
                             wanted.sha256, wanted.length, wanted.length + 1));
  const DeliveryGrant m = *DeliveryGrant::mint(plan, p.built.manifest_ref);
  EXPECT_EQ(m.target, Target::Manifest);
  EXPECT_EQ(m.key(), *storage::manifest_key(p.built.manifest_ref.sha256));
  EXPECT_EQ(DeliveryGrant::mint(plan, wanted)->key(), *storage::blob_key(wanted.sha256));

  // A manifest source one byte off either way, or the right bytes that are
  // no manifest, admit nothing.
  const std::string doc = stored_bytes(*p.source.store, p.built.manifest_ref, true);
  for (const std::string& body : {doc + "\n", doc.substr(0, doc.size() - 1)}) {
    store::BytesReader r(body);
    expect_refusal(m.admit(*p.dest.store, r), Code::OBJECT_ID_MISMATCH, "fetched manifest bytes disagree with the plan");
  }
  const std::string not_manifest(doc.size(), '{');
  DeliveryGrant forged = m;
  forged.object = mvtest::ref_of(not_manifest);
  store::BytesReader nr(not_manifest);
  EXPECT_FALSE(forged.admit(*p.dest.store, nr));
  EXPECT_FALSE(fs::exists(p.dest.store->manifest_path(forged.object.sha256)));

  // A short blob source leaves no temporary and reports its bytes discarded.
  auto rec = std::make_shared<mvtest::Recorder>();
  const store::Store observed = p.dest.store->observed(rec);
  const DeliveryGrant g = *DeliveryGrant::mint(plan, wanted);
  const std::string body = stored_bytes(*p.source.store, wanted, false);
  store::BytesReader short_reader(std::string_view(body).substr(0, body.size() - 1));
  expect_refusal(g.admit(observed, short_reader), Code::LENGTH_MISMATCH,
                 fmt::format("expected {} bytes, streamed {}", wanted.length, wanted.length - 1));
  EXPECT_EQ(rec->discards, std::vector<std::uint64_t>{wanted.length - 1});
  for (const auto& e : fs::directory_iterator(p.dest.root() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("put-")) << e.path();

  // Delivered twice (another process won): the second is not admitted.
  store::BytesReader r1(body), r2(body);
  EXPECT_TRUE(g.admit(*p.dest.store, r1)->admitted);
  EXPECT_FALSE(g.admit(*p.dest.store, r2)->admitted);
}

TEST(FetchPlan, PresenceOfBlobs) {
  mvtest::FreshStore s;
  const ObjectRef a = s.put("alpha bytes");
  const ObjectRef b = s.put("bravo bytes");
  const ObjectRef c = s.put("charlie bytes");
  const ObjectRef dir_ref = mvtest::ref_of("a directory stands here");
  fs::create_directories(s.store->object_path(dir_ref.sha256));

  // b's record goes stale (its file was touched); c's bytes rot.
  const struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s.store->object_path(b.sha256).c_str(), times, 0), 0);
  overwrite(s.store->object_path(c.sha256), std::string(c.length, 'z'));

  auto plan = FetchPlan::of_objects(*s.store, "s", std::vector<ObjectRef>{c, b, a, dir_ref, a});
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::pair<std::string, std::string_view>> seen;
  for (const auto& [r, pr] : plan->presences) seen.emplace_back(r.sha256, name(pr));
  std::vector<std::pair<std::string, std::string_view>> expected = {
      {a.sha256, "recorded"}, {b.sha256, "rehashed"}, {c.sha256, "corrupt_removed"}, {dir_ref.sha256, "absent"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(fs::exists(s.store->object_path(c.sha256)));
  EXPECT_EQ(name(*presence(*s.store, b)), "recorded");  // its record was rewritten


  // A sound file whose new record cannot be written now (another writer
  // holds the catalog) is still held: the record spares a rehash, it is not
  // the proof.
  const ObjectRef d = s.put("delta bytes");
  ASSERT_EQ(::utimensat(AT_FDCWD, s.store->object_path(d.sha256).c_str(), times, 0), 0);
  {
    auto writer = catalog::connect(s.root() / "morvelin.sqlite").value();
    auto txn = catalog::Txn::begin(writer, "BEGIN IMMEDIATE", "hold").value();
    auto held = presence(*s.store, d);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(name(*held), "rehashed");
  }

  expect_refusal(FetchPlan::of_objects(*s.store, "s", std::vector<ObjectRef>{{a.sha256, a.length + 1}}), Code::LENGTH_MISMATCH,
                 "declared object length differs from verified bytes");
  expect_refusal(FetchPlan::of_objects(*s.store, "s", std::vector<ObjectRef>{a, {a.sha256, 3}}), Code::LENGTH_MISMATCH,
                 fmt::format("the declared object set name sha256:{} at 3 B and at {} B", a.sha256, a.length));
  expect_refusal(FetchPlan::of_objects(*s.store, "s", std::vector<ObjectRef>{}), Code::MISSING_FIELD,
                 "a fetch plan declares no object — a checkpoint that reaches nothing is not something a worker can "
                 "pull");
  expect_refusal(FetchPlan::of_objects(*s.store, "has space", std::vector<ObjectRef>{a}), Code::KEY_GRAMMAR,
                 "FetchPlan.session: \"has space\" leaves the ASCII name grammar");
  expect_refusal(FetchPlan::of(*s.store, "s", {a.sha256, 0}, std::vector<ObjectRef>{b}), Code::SIZE_CAP,
                 "manifest length 0 is outside 1..=67108864");
}

TEST(FetchPlan, DocumentsAndRefsInput) {
  const ObjectRef x{std::string(64, 'a'), 5}, y{std::string(64, 'b'), 6};
  const std::string ref_line = R"({"length":5,"sha256":")" + x.sha256 + R"("})";
  struct Case {
    std::string input;
    std::optional<Code> code;
  };
  for (const Case& c : std::vector<Case>{
           {ref_line + "\n\n", std::nullopt},
           {"\n\n", Code::MISSING_FIELD},
           {ref_line + "\r\n", Code::NONCANONICAL_ENCODING},
           {R"({"extra":1,"length":5,"sha256":")" + x.sha256 + R"("})", std::nullopt},
           {R"({"length":5,"sha256":")" + std::string(64, 'A') + R"("})", Code::MALFORMED_DIGEST},
       }) {
    SCOPED_TRACE(c.input);
    auto r = parse_refs_jsonl(c.input);
    if (!c.code) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, std::vector<ObjectRef>{x});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, *c.code) << r.error().text();
    }
  }

  // Unsorted, repeated entries and an unknown key are accepted and
  // normalised; empty lists are refused.
  const std::string doc = R"({"extra":true,"held":[{"length":6,"sha256":")" + y.sha256 + R"("},{"length":5,"sha256":")" +
                          x.sha256 + R"("},{"length":6,"sha256":")" + y.sha256 + R"("}],"session":"s","wanted":[]})";
  auto plan = FetchPlan::parse(doc);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->held, (std::vector<ObjectRef>{x, y}));
  EXPECT_EQ(*plan->declared_bytes(), 11u);
  expect_refusal(FetchPlan::parse(R"({"held":[],"session":"s","wanted":[]})"), Code::MISSING_FIELD,
                 "a fetch plan covers no object");

  // Lengths that a document may legally carry add up past 2^64: the sums
  // refuse rather than wrap below a budget.
  FetchPlan big;
  big.session = "s";
  for (int i = 0; i < 2049; ++i) big.wanted.push_back({fmt::format("{:064x}", i), (1ull << 53) - 1});
  auto read = FetchPlan::parse(big.canonical_bytes());
  ASSERT_TRUE(read) << read.error().text();
  expect_refusal(read->wanted_bytes(), Code::ARITH_OVERFLOW, "fetch plan bytes overflow");
  expect_refusal(read->declared_bytes(), Code::ARITH_OVERFLOW, "fetch plan bytes overflow");
  EXPECT_EQ(*read->held_bytes(), 0u);
}

}  // namespace
}  // namespace morvelin_core::fetch
