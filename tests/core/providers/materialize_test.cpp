// Materialisation under a source tree root against a loopback origin, with
// the store on ext4 and on tmpfs: a digest selected under two paths moves
// once, a selection the store already holds moves nothing, and a child
// killed at every crash point of the resumable downloads leaves a root
// that lists the selection, which the rerun finishes while asking only for
// the bytes not yet durable; a child killed at a random moment likewise
// leaves the rerun only the rest to be served.
#include "core/providers/materialize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/store/handle/paths.hpp"
#include "tests/core/providers/world.hpp"
#include "tests/support/child.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/sizes.hpp"

namespace {

namespace fs = std::filesystem;
namespace providers = morvelin_core::providers;
namespace prefix = morvelin_core::transport::prefix;
namespace source_artifact = morvelin_core::source_artifact;
using morvelin_core::ids::ObjectRef;

using mvtest::kMiB;
using mvtest::kAnonymous;

std::string owner_of(char c) { return "sha256:" + std::string(64, c); }

// A selection of (path, target at the origin, length) members whose bytes
// are the origin's pattern of that length.
providers::Resolution selection(const mvtest::Provider& p,
                                const std::vector<std::tuple<std::string, std::string, std::uint64_t>>& rows) {
  providers::Resolution r;
  r.source = "hf://org/repo@" + mvtest::kRevision;
  for (const auto& [path, target, length] : rows) {
    providers::ResolvedMember m;
    m.path = path;
    m.sha256 = mvtest::ref_of(mvtest::pattern(length)).sha256;
    m.length = length;
    m.url = p.base() + target;
    m.selectable = true;
    r.members.push_back(std::move(m));
  }
  r.selection_digest = providers::selection_digest(r.source, r.members);
  return r;
}

morvelin_core::err::Result<providers::Materialized> materialize(const morvelin_core::store::Store& store,
                                                                const std::string& owner,
                                                                const mvtest::Provider& p,
                                                                const providers::Resolution& r,
                                                                const prefix::SourceDownload& options) {
  return providers::materialize_selected_with_options(store, owner, r, p.endpoints().policy(mvtest::hf_source()),
                                                      kAnonymous, {}, {}, options);
}

prefix::SourceDownload one_stream() {
  prefix::SourceDownload d;
  d.part_bytes = kMiB;
  d.streams = 1;
  return d;
}

// What a killed download of `ref` for `owner` left durable: the bytes its
// run documents record (their union: a run being merged into run 0 is
// recorded by both for a moment).
std::uint64_t durable_bytes(const fs::path& root, const std::string& owner, const ObjectRef& ref) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::error_code absent;
  const fs::path dir = root / "roots/source-downloads" / owner.substr(7) / ref.sha256;
  for (const auto& entry : fs::directory_iterator(dir, absent)) {
    const std::string name = entry.path().filename().string();
    if (name != "state.json" && !(name.starts_with("run-") && name.ends_with(".json"))) continue;
    auto state = prefix::State::parse(mvtest::read_all(entry.path()));
    EXPECT_TRUE(state) << name << ": " << state.error().text();
    if (state) runs.emplace_back(state->start, state->start + state->extent);
  }
  std::sort(runs.begin(), runs.end());
  std::uint64_t covered = 0, reach = 0;
  for (const auto& [from, to] : runs) {
    if (to <= reach) continue;
    covered += to - std::max(from, reach);
    reach = to;
  }
  return covered;
}

// The first of a test's random seeds: MV_KILL_SEED when set, so that a
// printed seed can be replayed, else a fresh one.
std::uint64_t first_seed() {
  if (const char* fixed = std::getenv("MV_KILL_SEED")) return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

// Every materialisation runs with its store on ext4 and on tmpfs.
class MaterializeSource : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Filesystems, MaterializeSource, ::testing::ValuesIn(mvtest::kStoreBases),
                         mvtest::filesystem_name);

TEST_P(MaterializeSource, SharedDigestsMoveOnceAndAHeldSelectionMovesNothing) {
  const std::uint64_t big = 2 * kMiB + 99;
  const std::uint64_t small = 5000;
  mvtest::Provider p;
  p.add("/f/big", fmt::format(R"({{"pattern": {}, "ranges": true}})", big));
  p.add("/f/small", fmt::format(R"({{"pattern": {}, "ranges": true}})", small));
  p.start();
  const providers::Resolution r =
      selection(p, {{"a.safetensors", "/f/big", big}, {"b.safetensors", "/f/big", big}, {"c.json", "/f/small", small}});
  const ObjectRef big_ref{r.members[0].sha256, big};
  const ObjectRef small_ref{r.members[2].sha256, small};
  mvtest::FreshStore f(GetParam());

  auto first = materialize(*f.store, owner_of('1'), p, r, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->members, (std::vector<providers::Pulled>{{"a.safetensors", big_ref.sha256, big, big, false},
                                                            {"b.safetensors", big_ref.sha256, big, 0, true},
                                                            {"c.json", small_ref.sha256, small, small, false}}));
  EXPECT_EQ(p.asked("/f/big"), 1u);
  EXPECT_EQ(p.asked("/f/small"), 1u);
  EXPECT_TRUE(first->root.complete);
  EXPECT_EQ(first->root.objects, (std::vector<ObjectRef>{std::min(big_ref, small_ref), std::max(big_ref, small_ref)}));
  EXPECT_EQ(source_artifact::read(*f.store, owner_of('1')).value(), first->root);
  EXPECT_FALSE(fs::exists(f.root() / "roots/source-downloads" / std::string(64, '1')));

  // Another owner of the same selection: everything is held, nothing asked.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto second = providers::materialize_selected_with_options(
      *f.store, owner_of('2'), r, p.endpoints().policy(mvtest::hf_source()), kAnonymous, {},
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); }, {});
  ASSERT_TRUE(second) << second.error().text();
  for (const providers::Pulled& m : second->members) {
    EXPECT_TRUE(m.held) << m.path;
    EXPECT_EQ(m.fetched, 0u) << m.path;
  }
  EXPECT_EQ(p.asked("/f/big"), 1u);
  EXPECT_EQ(p.asked("/f/small"), 1u);
  EXPECT_TRUE(second->root.complete);
  EXPECT_EQ(second->root.manifest, first->root.manifest);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(big + small, big + small));
}

TEST_P(MaterializeSource, AChildKilledAtEveryDownloadPointIsFinishedByTheRerun) {
  const std::uint64_t length = 3 * kMiB + 4321;
  const std::string target = "/f/model.safetensors";
  namespace point = morvelin_core::store::point;
  struct Case {
    std::string_view point;
    std::uint64_t durable;  // the bytes the rerun need not ask for again
    bool held;              // the object was admitted before the kill
  };
  const Case cases[] = {
      {point::kPrefixWritten, 0, false},      {point::kPrefixFsync, 0, false},
      {point::kPrefixCheckpoint, kMiB, false}, {point::kPrefixNextWritten, kMiB, false},
      {point::kPrefixVerified, length, false}, {point::kPrefixAdmitted, length, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    mvtest::Provider p;
    p.add(target, fmt::format(R"({{"pattern": {}, "ranges": true}})", length));
    p.start();
    const providers::Resolution r = selection(p, {{"model.safetensors", target, length}});
    const ObjectRef ref{r.members[0].sha256, length};
    mvtest::FreshStore f(GetParam());
    const fs::path ready = f.scratch / "ready";

    mvtest::Child child([&](mvtest::Child&) {
      prefix::SourceDownload d = one_stream();
      d.fault.armed = std::string(c.point);
      d.fault.ready = ready;
      auto got = materialize(*f.store, owner_of('c'), p, r, d);
      std::fprintf(stderr, "not parked: %s\n", got ? "done" : got.error().text().c_str());
    });
    const bool parked = mvtest::wait_for_file(ready, std::chrono::seconds(20));
    child.kill();
    ASSERT_TRUE(parked);

    // The root listed the member before its bytes landed.
    const auto killed = source_artifact::read(*f.store, owner_of('c'));
    ASSERT_TRUE(killed && *killed);
    EXPECT_FALSE((*killed)->complete);
    EXPECT_EQ((*killed)->objects, std::vector<ObjectRef>{ref});
    const std::size_t asked_before = p.log().size();

    auto rerun = materialize(*f.store, owner_of('c'), p, r, one_stream());
    ASSERT_TRUE(rerun) << rerun.error().text();
    EXPECT_EQ(rerun->members, (std::vector<providers::Pulled>{
                                  {"model.safetensors", ref.sha256, length, length - c.durable, c.held}}));
    const auto log = p.log();
    std::vector<std::string> asks;
    for (std::size_t i = asked_before; i < log.size(); ++i) asks.push_back(log[i].second);
    if (c.durable == length)
      EXPECT_TRUE(asks.empty());
    else
      EXPECT_EQ(asks, std::vector<std::string>{fmt::format("bytes={}-{}", c.durable, length - 1)});
    EXPECT_TRUE(rerun->root.complete);
    EXPECT_TRUE(f.store->record_valid(ref.sha256));
    EXPECT_FALSE(fs::exists(f.root() / "roots/source-downloads" / std::string(64, 'c')));
  }
}

// A child killed by SIGKILL at a random moment of a paced download: before
// the root lists the selection, before its first ask, mid-run, between a
// checkpoint's steps or after admission. Some rounds split the object over
// four workers, leaving runs with gaps between them. The rerun, one stream
// from another URL of the same member, is served and receives exactly the
// bytes the killed run had not made durable, and the object is whole. A
// failing round prints its seed; MV_KILL_SEED=<seed> replays its choices
// (the same delay may meet another point of the download under other load).
TEST_P(MaterializeSource, AChildKilledAtARandomMomentLeavesTheRerunOnlyTheRest) {
  const std::uint64_t length = 3 * kMiB + 4321;
  const std::string answer = fmt::format(R"({{"pattern": {}, "ranges": true, "pace": 0.005}})", length);
  const std::string owner = owner_of('e');
  const std::uint64_t seed0 = first_seed();
  for (std::uint64_t seed = seed0; seed < seed0 + 3; ++seed) {
    SCOPED_TRACE(fmt::format("MV_KILL_SEED={}", seed));
    std::mt19937_64 random(seed);
    prefix::SourceDownload killed = one_stream();
    killed.streams = random() % 2 == 0 ? 1 : 4;
    const std::chrono::milliseconds delay(random() % 1500);
    mvtest::Provider p;
    p.add("/f/killed", answer);
    p.add("/f/rerun", answer);
    p.start();
    const providers::Resolution r = selection(p, {{"model.safetensors", "/f/killed", length}});
    providers::Resolution rerun_selection = r;
    rerun_selection.members[0].url = p.base() + "/f/rerun";
    const ObjectRef ref{r.members[0].sha256, length};
    mvtest::FreshStore f(GetParam());
    {
      mvtest::Child child([&](mvtest::Child& c) {
        c.ready();
        (void)materialize(*f.store, owner, p, r, killed);
      });
      ASSERT_TRUE(child.wait_ready());
      std::this_thread::sleep_for(delay);
      child.kill();
    }
    const bool held = f.store->contains(ref.sha256);
    const std::uint64_t rest = held ? 0 : length - durable_bytes(f.root(), owner, ref);

    auto rerun = materialize(*f.store, owner, p, rerun_selection, one_stream());
    ASSERT_TRUE(rerun) << rerun.error().text();
    EXPECT_EQ(rerun->members,
              (std::vector<providers::Pulled>{{"model.safetensors", ref.sha256, length, rest, held}}));
    EXPECT_EQ(p.served("/f/rerun"), rest);
    EXPECT_TRUE(rerun->root.complete);
    std::vector<std::string> bad;
    const std::vector<std::string> blobs = mvtest::whole_blobs(f.root(), &bad);
    EXPECT_NE(std::find(blobs.begin(), blobs.end(), ref.sha256), blobs.end());
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_FALSE(fs::exists(f.root() / "roots/source-downloads" / owner.substr(7)));
  }
}

}  // namespace
