// Resumable source downloads against a loopback origin, each with its
// store on ext4 and on tmpfs: a download killed at a checkpoint (or by
// SIGKILL at random moments) resumes from its part file and asks only for
// the rest; a source that ignores ranges restarts the object as one
// stream; a wrong Content-Range, a wrong complete digest and a budget too
// small are refused, each leaving the download consistent for the next
// call.
#include "core/transport/engine/source_download.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/core/providers/world.hpp"
#include "tests/support/child.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sizes.hpp"

namespace {

namespace fs = std::filesystem;
namespace prefix = morvelin_core::transport::prefix;
namespace ledger = morvelin_core::transport::ledger;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;

using mvtest::kMiB;
using mvtest::kAnonymous;
const std::string kOwner = "sha256:" + std::string(64, 'a');

struct Origin {
  mvtest::Provider p;
  Origin(const std::string& target, const std::string& answer) {
    p.add(target, answer);
    p.start();
  }
  morvelin_core::err::Result<std::vector<std::uint64_t>> fetch(const morvelin_core::store::Store& store,
                                                               const std::string& target, const ObjectRef& object,
                                                               const prefix::SourceDownload& options = {},
                                                               ledger::Duration resolution = std::chrono::milliseconds(50)) const {
    const std::vector<prefix::SourceJob> jobs{
        {morvelin_core::fetch::DeliveryGrant{"source-test", object, morvelin_core::fetch::Target::Blob},
         p.base() + target}};
    const auto policy = p.endpoints().policy(mvtest::hf_source());
    const ledger::Ledger ledger = ledger::Ledger::with_resolution(resolution);
    return prefix::fetch_sources(store, kOwner, jobs, policy, kAnonymous, {}, ledger, options, 0, {});
  }
  // The ranges asked for `target`, in order.
  std::vector<std::string> ranges(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& [t, r] : p.log())
      if (t == target) out.push_back(r);
    return out;
  }
};

prefix::SourceDownload one_stream(std::uint64_t part_bytes = kMiB) {
  prefix::SourceDownload d;
  d.part_bytes = part_bytes;
  d.streams = 1;
  return d;
}

fs::path object_dir(const fs::path& root, const ObjectRef& ref) {
  return root / "roots/source-downloads" / kOwner.substr(7) / ref.sha256;
}

// Every download runs with its store on ext4 and on tmpfs.
class FetchSources : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Filesystems, FetchSources, ::testing::ValuesIn(mvtest::kStoreBases), mvtest::filesystem_name);

TEST_P(FetchSources, AKilledDownloadResumesAndMovesOnlyTheRest) {
  mvtest::FreshStore f(GetParam());
  const std::uint64_t length = 3 * kMiB + 4321;
  const std::string bytes = mvtest::pattern(length);
  const ObjectRef ref = mvtest::ref_of(bytes);
  const std::string target = "/f/model.safetensors";
  Origin o(target, fmt::format(R"({{"pattern": {}, "ranges": true}})", length));
  const fs::path ready = f.scratch / "ready";

  // Each run must ask exactly once, so neither may cut a slow answer as
  // silence and ask the same range again: at a resolution of 50 ms a busy
  // machine's loopback origin is sometimes more than the 300 ms of
  // patience late. A second is the resolution this test's answers get.
  const auto patient = std::chrono::seconds(1);
  // The first run parks at its first checkpoint and is killed there.
  mvtest::Child child([&](mvtest::Child&) {
    prefix::SourceDownload d = one_stream();
    d.fault.armed = "prefix-checkpoint";
    d.fault.ready = ready;
    (void)o.fetch(*f.store, target, ref, d, patient);
  });
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(20)));
  child.kill();
  ASSERT_EQ(o.ranges(target), std::vector<std::string>{fmt::format("bytes=0-{}", length - 1)});

  auto got = o.fetch(*f.store, target, ref, one_stream(), patient);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::uint64_t>{length - kMiB});
  EXPECT_EQ(o.ranges(target), (std::vector<std::string>{fmt::format("bytes=0-{}", length - 1),
                                                        fmt::format("bytes={}-{}", kMiB, length - 1)}));
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  EXPECT_FALSE(fs::exists(object_dir(f.root(), ref) / "state.json"));
  EXPECT_FALSE(fs::exists(object_dir(f.root(), ref) / "bytes.part"));
}

TEST_P(FetchSources, DownloadsKilledAtRandomMomentsResumeFromWhatTheyKept) {
  mvtest::FreshStore f(GetParam());
  const std::uint64_t length = 6 * kMiB + 777;
  const ObjectRef ref = mvtest::ref_of(mvtest::pattern(length));
  const std::string target = "/f/killed";
  Origin o(target, fmt::format(R"({{"pattern": {}, "ranges": true, "pace": 0.02}})", length));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 pick(seed);
  prefix::SourceDownload d = one_stream();
  d.streams = 4;
  // Three runs, each killed wherever it happens to be: inside a write, a
  // checkpoint, a split or a merge.
  for (int k = 0; k < 3; ++k) {
    mvtest::Child child([&](mvtest::Child&) { (void)o.fetch(*f.store, target, ref, d, std::chrono::seconds(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1200)(pick)));
    child.kill();
  }
  // The origin logs an ask when it reads it, which for an ask the last
  // killed child had just sent can be after the kill: the log is counted
  // once it has stopped growing, so that ask is not taken for the rerun's.
  std::size_t before = o.ranges(target).size();
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = o.ranges(target).size();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  // A run killed after linking the object into the store but before
  // dropping its document (its verification row perhaps not yet written)
  // leaves the object held, and a document for bytes that are now the
  // store's. Callers (materialisation) fetch only what the store lacks, so
  // no rerun follows; materialisation's own test kills a run at that point.
  if (f.store->contains(ref.sha256)) return;
  auto got = o.fetch(*f.store, target, ref, d, std::chrono::seconds(1));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_LE(got->front(), length);
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  // The last run asks only for what the killed runs left: no offset twice,
  // and it moves no more than lies past its first ask.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asks;
  const std::vector<std::string> all = o.ranges(target);
  for (std::size_t i = before; i < all.size(); ++i) {
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(all[i].c_str(), "bytes=%llu-%llu", &first, &last), 2) << all[i];
    asks.emplace_back(first, last);
  }
  ASSERT_FALSE(asks.empty() && got->front() > 0);
  std::sort(asks.begin(), asks.end());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    const auto [first, last] = asks[i];
    if (i > 0) {
      EXPECT_NE(first, asks[i - 1].first) << "one offset asked twice";
    }
    EXPECT_LT(last, length) << first << "-" << last;
  }
  const std::uint64_t from_first = asks.empty() ? length : asks.front().first;
  EXPECT_LE(got->front(), length - from_first);
  const fs::path dir = object_dir(f.root(), ref);
  EXPECT_FALSE(fs::exists(dir / "state.json"));
  EXPECT_FALSE(fs::exists(dir / "bytes.part"));
  if (fs::exists(dir)) {
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_FALSE(entry.path().filename().string().starts_with("run-")) << entry.path();
  }
}

TEST_P(FetchSources, ASourceThatIgnoresRangesRestartsAsOneStream) {
  mvtest::FreshStore f(GetParam());
  const std::uint64_t length = 2 * kMiB + 10;
  const std::string bytes = mvtest::pattern(length);
  const ObjectRef ref = mvtest::ref_of(bytes);
  const std::string target = "/f/whole.bin";
  Origin o(target, fmt::format(R"({{"pattern": {}}})", length));
  {
    // A retained first MiB from an earlier run.
    auto part = prefix::Part::open(f.root(), kOwner, ref, true);
    ASSERT_TRUE(part);
    prefix::Run& run = part->runs.front();
    ASSERT_EQ(::pwrite(part->part.file(), bytes.data(), kMiB, 0), static_cast<ssize_t>(kMiB));
    run.hasher.update(std::string_view(bytes).substr(0, kMiB));
    run.verified = kMiB;
    ASSERT_TRUE(part->part.checkpoint(run, {}));
  }
  auto got = o.fetch(*f.store, target, ref, one_stream());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  EXPECT_EQ(o.ranges(target), (std::vector<std::string>{fmt::format("bytes={}-{}", kMiB, length - 1),
                                                        fmt::format("bytes=0-{}", length - 1)}));
}

TEST_P(FetchSources, RefusalsLeaveTheDownloadReadyForTheNextCall) {
  const std::uint64_t length = 100'000;
  const std::string bytes = mvtest::pattern(length);
  struct Case {
    std::string name;
    std::string answer;
    ObjectRef object;
    std::optional<std::uint64_t> budget;
    Code code;
    std::string message;
    std::size_t asks;
  };
  const ObjectRef other{mvtest::oracle_hex("other bytes"), length};
  const Case cases[] = {
      {"a range with no stated total", R"({"pattern": 100000, "ranges": true, "total": "*"})",
       mvtest::ref_of(bytes), std::nullopt, Code::LENGTH_MISMATCH,
       "source range differs from requested immutable extent", 1},
      {"bytes of another digest", R"({"pattern": 100000, "ranges": true})", other, std::nullopt,
       Code::OBJECT_ID_MISMATCH, "complete source bytes do not match the pinned SHA-256", 1},
      {"a budget too small", R"({"pattern": 100000, "ranges": true})", mvtest::ref_of(bytes), 1000,
       Code::CAPACITY_EXHAUSTED, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::FreshStore f(GetParam());
    std::optional<morvelin_core::store::Store> budgeted;
    if (c.budget) {
      morvelin_core::store::Store copy = *f.store;
      auto bound = std::move(copy).bind_disk_budget(c.budget);
      ASSERT_TRUE(bound) << bound.error().text();
      budgeted.emplace(std::move(*bound));
    }
    Origin o("/f/x", c.answer);
    auto got = o.fetch(budgeted ? *budgeted : *f.store, "/f/x", c.object, one_stream());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code) << got.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().detail, c.message);
    }
    EXPECT_EQ(o.ranges("/f/x").size(), c.asks);
    if (c.code == Code::OBJECT_ID_MISMATCH) {
      // Reset to 0: the next call starts the object afresh.
      EXPECT_EQ(fs::file_size(object_dir(f.root(), c.object) / "bytes.part"), 0u);
      auto state = prefix::State::parse(mvtest::read_all(object_dir(f.root(), c.object) / "state.json"));
      ASSERT_TRUE(state);
      EXPECT_EQ(state->extent, 0u);
    }
  }
}

TEST_P(FetchSources, AdmitsAWholePartFileWithoutARequestButOnlyTheFileItHashed) {
  const std::string bytes = mvtest::pattern(200'000);
  const ObjectRef ref = mvtest::ref_of(bytes);
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "as hashed");
    mvtest::FreshStore f(GetParam());
    {
      auto part = prefix::Part::open(f.root(), kOwner, ref, true);
      ASSERT_TRUE(part);
      ASSERT_EQ(::pwrite(part->part.file(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      part->runs.front().hasher.update(bytes);
      part->runs.front().verified = bytes.size();
      ASSERT_TRUE(part->part.checkpoint(part->runs.front(), {}));
    }
    Origin o("/f/y", R"({"pattern": 200000, "ranges": true})");
    const fs::path name = object_dir(f.root(), ref) / "bytes.part";
    bool done = false;
    // Once the open has verified the whole object, another file with the
    // same bytes takes the part file's name.
    const prefix::DownloadProgress swap = [&](std::uint64_t landed, std::uint64_t) {
      if (!swapped || done || landed != bytes.size()) return;
      done = true;
      mvtest::write_file(f.scratch / "planted", bytes);
      fs::rename(f.scratch / "planted", name);
    };
    const std::vector<prefix::SourceJob> jobs{
        {morvelin_core::fetch::DeliveryGrant{"source-test", ref, morvelin_core::fetch::Target::Blob},
         o.p.base() + "/f/y"}};
    const ledger::Ledger ledger = ledger::Ledger::with_resolution(std::chrono::milliseconds(50));
    auto got = prefix::fetch_sources(*f.store, kOwner, jobs, o.p.endpoints().policy(mvtest::hf_source()), kAnonymous,
                                     {}, ledger, one_stream(), 0, swap);
    EXPECT_EQ(o.ranges("/f/y").size(), 0u);
    if (swapped) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, Code::OBJECT_CORRUPT) << got.error().text();
      EXPECT_FALSE(f.store->record_valid(ref.sha256));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, std::vector<std::uint64_t>{0});
      EXPECT_TRUE(f.store->record_valid(ref.sha256));
    }
  }
}

// A scripted origin: each ask of the member gets the next answer of the
// script. Failed asks are retried within the attempt bound, a stated wait
// is not counted, and an attempt that moved bytes starts the count afresh.
TEST_P(FetchSources, ScriptedOriginsRetryWithinTheirBounds) {
  const std::uint64_t length = 300'000;
  const ObjectRef ref = mvtest::ref_of(mvtest::pattern(length));
  const std::string whole = "bytes=0-299999";
  const std::string ranged = R"({"pattern": 300000, "ranges": true})";
  const std::string busy = R"({"status": 503, "body": "busy"})";
  const std::string stated = R"({"status": 503, "body": "busy", "headers": [["retry-after", "1"]]})";
  const std::string cut = R"({"pattern": 300000, "ranges": true, "cut": 1000})";
  const std::string empty = R"({"pattern": 300000, "ranges": true, "cut": 0})";
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::optional<Code> code;  // none: the object is admitted
    std::string message;       // checked when not empty
    std::vector<std::string> asks;
  };
  const Case cases[] = {
      {"three 503s, then 206", {busy, busy, busy, ranged}, std::nullopt, "", {whole, whole, whole, whole}},
      {"503 on every ask", {busy}, Code::TRANSFER_FAILED,
       "the source answered 503 to bytes=0-299999 on every ask", {whole, whole, whole, whole}},
      {"a stated wait twice, then 206", {stated, stated, ranged}, std::nullopt, "", {whole, whole, whole}},
      {"401 and 403, then 206", {R"({"status": 401})", R"({"status": 403})", ranged}, std::nullopt, "",
       {whole, whole, whole}},
      {"403 on every ask", {R"({"status": 403})"}, Code::TRANSFER_FAILED, "the source answered 403 to bytes=0-299999",
       {whole, whole, whole, whole}},
      {"a short body three times, each with progress", {cut, cut, cut, ranged}, std::nullopt, "",
       {whole, "bytes=1000-299999", "bytes=2000-299999", "bytes=3000-299999"}},
      {"an empty body on every ask", {empty}, Code::TRANSFER_FAILED, "", {whole, whole, whole, whole}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::FreshStore f(GetParam());
    std::string script;
    for (const std::string& a : c.script) script += (script.empty() ? "" : ", ") + a;
    Origin o("/f/s", "{\"script\": [" + script + "]}");
    auto got = o.fetch(*f.store, "/f/s", ref, one_stream());
    if (c.code) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.code) << got.error().text();
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().detail, c.message);
      }
      EXPECT_FALSE(f.store->record_valid(ref.sha256));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, std::vector<std::uint64_t>{length});
      EXPECT_TRUE(f.store->record_valid(ref.sha256));
    }
    EXPECT_EQ(o.ranges("/f/s"), c.asks);
  }
}

// The origin redirects to a mirror. The answering target is cached for the
// job, so a retry after a short body goes straight to it; a failed ask
// clears it, and the next ask starts at the origin again, which now
// redirects to nginx.
TEST_P(FetchSources, RedirectTargetsAreCachedAndClearedOnFailure) {
  const std::uint64_t length = 300'000;
  const std::string bytes = mvtest::pattern(length);
  const ObjectRef ref = mvtest::ref_of(bytes);
  mvtest::Scratch dir;
  mvtest::Nginx nginx(dir / "nginx", 60);
  mvtest::write_file(nginx.www() / "m", bytes);
  mvtest::Provider p;
  p.add("/f/m", fmt::format(R"({{"script": [{{"status": 302, "headers": [["location", "{{base}}/mirror"]]}},
                                          {{"status": 302, "headers": [["location", "http://127.0.0.1:{}/m"]]}}]}})",
                            nginx.port()));
  p.add("/mirror", R"({"script": [{"pattern": 300000, "ranges": true, "cut": 1000}, {"status": 503}]})");
  p.start();
  mvtest::FreshStore f(GetParam());
  const std::vector<prefix::SourceJob> jobs{
      {morvelin_core::fetch::DeliveryGrant{"source-test", ref, morvelin_core::fetch::Target::Blob},
       p.base() + "/f/m"}};
  const ledger::Ledger ledger = ledger::Ledger::with_resolution(std::chrono::milliseconds(50));
  auto got = prefix::fetch_sources(*f.store, kOwner, jobs, p.endpoints().policy(mvtest::hf_source()), kAnonymous, {},
                                   ledger, one_stream(), 0, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::uint64_t>{length});
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  EXPECT_EQ(p.log(), (std::vector<std::pair<std::string, std::string>>{{"/f/m", "bytes=0-299999"},
                                                                      {"/mirror", "bytes=0-299999"},
                                                                      {"/mirror", "bytes=1000-299999"},
                                                                      {"/f/m", "bytes=1000-299999"}}));
  EXPECT_EQ(nginx.log(1).size(), 1u);
}

// A slow origin that answers ranges: idle workers split the largest
// remaining range one interval past where its run has reached, each ask
// ends one byte before the next
// run's start (or at the object's end), runs that meet are merged into run
// 0, and every byte is received exactly once.
TEST_P(FetchSources, WorkersSplitASlowObjectAndReceiveEachByteOnce) {
  const std::uint64_t length = 3 * kMiB + 321;
  const ObjectRef ref = mvtest::ref_of(mvtest::pattern(length));
  Origin o("/f/slow", fmt::format(R"({{"pattern": {}, "ranges": true, "pace": 0.01}})", length));
  mvtest::FreshStore f(GetParam());
  prefix::SourceDownload d = one_stream();
  d.streams = 4;
  // The paced origin may be slow to answer under load; the ledger is given
  // the patience of a real transfer.
  auto got = o.fetch(*f.store, "/f/slow", ref, d, std::chrono::seconds(1));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::uint64_t>{length});
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asks;
  for (const std::string& r : o.ranges("/f/slow")) {
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "bytes=%llu-%llu", &first, &last), 2) << r;
    asks.emplace_back(first, last);
  }
  ASSERT_GT(asks.size(), 1u);
  EXPECT_EQ(asks.front(), std::make_pair(std::uint64_t{0}, length - 1));
  for (const auto& [first, last] : asks) {
    const bool ends_at_a_run =
        last + 1 == length || std::any_of(asks.begin(), asks.end(), [&](const auto& a) { return a.first == last + 1; });
    EXPECT_TRUE(ends_at_a_run) << first << "-" << last;
    EXPECT_GE(last + 1 - first, kMiB) << first << "-" << last;
  }
  for (const auto& entry : fs::directory_iterator(object_dir(f.root(), ref)))
    EXPECT_FALSE(entry.path().filename().string().starts_with("run-")) << entry.path();
}

TEST(SourceDownloadWorkers, CountAndIntervalAreBounded) {
  EXPECT_EQ(prefix::checkpoint_interval(1), kMiB);
  EXPECT_EQ(prefix::checkpoint_interval(kMiB), kMiB);
  EXPECT_EQ(prefix::checkpoint_interval(4ull << 30), 1ull << 30);
  EXPECT_EQ(prefix::worker_count(0), 1u);
  EXPECT_LE(prefix::worker_count(500), 128u);
  EXPECT_GE(prefix::worker_count(500), 1u);
}

}  // namespace
