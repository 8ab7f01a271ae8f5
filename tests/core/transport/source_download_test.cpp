// Resumable source downloads against a loopback origin: a download killed
// at a checkpoint resumes from its part file and asks only for the rest; a
// source that ignores ranges restarts the object as one stream; a wrong
// Content-Range, a wrong complete digest and a budget too small are
// refused, each leaving the download consistent for the next call.
#include "core/transport/source_download.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/core/providers/world.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace prefix = morvelin_core::transport::prefix;
namespace ledger = morvelin_core::transport::ledger;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;

constexpr std::uint64_t kMiB = 1024 * 1024;
const morvelin_core::transport::hub::Anonymous kAnonymous;
// The seven characters before the digest matter: `object_dir` cuts them off to get the directory
// name.
const std::string kOwner = "sha256:" + std::string(64, 'a');

// A loopback provider that serves one target. The JSON answer sets its behaviour: `pattern` is the
// body's length, `ranges` makes it honour ranges, and `total` replaces the total stated in
// Content-Range.
struct Origin {
  mvtest::Provider p;
  Origin(const std::string& target, const std::string& answer) {
    p.add(target, answer);
    p.start();
  }
  // Runs a single job, so the result holds one number: the bytes this call moved, not the object's
  // length. It is 0 when the part file was already whole.
  morvelin_core::err::Result<std::vector<std::uint64_t>> fetch(const morvelin_core::store::Store& store,
                                                               const std::string& target, const ObjectRef& object,
                                                               const prefix::SourceDownload& options = {}) const {
    const std::vector<prefix::SourceJob> jobs{
        {morvelin_core::fetch::DeliveryGrant{"source-test", object, morvelin_core::fetch::Target::Blob},
         p.base() + target}};
    const auto policy = p.endpoints().policy(mvtest::hf_source());
    const ledger::Ledger ledger = ledger::Ledger::with_resolution(std::chrono::milliseconds(50));
    return prefix::fetch_sources(store, kOwner, jobs, policy, kAnonymous, {}, ledger, options, 0, {});
  }
  // The ranges asked for `target`, in order.
  std::vector<std::string> ranges(const std::string& target) const {
    // The log keeps growing for as long as the origin lives, so after a second fetch the list
    // still begins with the requests of the first.
    std::vector<std::string> out;
    for (const auto& [t, r] : p.log())
      if (t == target) out.push_back(r);
    return out;
  }
};

// With one stream the requests come in a fixed order and each asks for all that is left of the
// object, which lets the tests compare exact range lists. `part_bytes` does not split the request.
prefix::SourceDownload one_stream(std::uint64_t part_bytes = kMiB) {
  prefix::SourceDownload d;
  d.part_bytes = part_bytes;
  d.streams = 1;
  return d;
}

// The path mirrors the on-disk layout: owner digest without its "sha256:" prefix, then object
// digest. Both `bytes.part` and `state.json` live there.
fs::path object_dir(const fs::path& root, const ObjectRef& ref) {
  return root / "roots/source-downloads" / kOwner.substr(7) / ref.sha256;
}

TEST(FetchSources, AKilledDownloadResumesAndMovesOnlyTheRest) {
  mvtest::FreshStore f;
  const std::uint64_t length = 3 * kMiB + 4321;
  const std::string bytes = mvtest::pattern(length);
  const ObjectRef ref = mvtest::ref_of(bytes);
  const std::string target = "/f/model.safetensors";
  Origin o(target, fmt::format(R"({{"pattern": {}, "ranges": true}})", length));
  // The parked child creates this file, and its appearance is the parent's only sign that the
  // checkpoint has been reached.
  const fs::path ready = f.scratch / "ready";

  // The first run parks at its first checkpoint and is killed there.
  std::fflush(nullptr);
  // A separate process is needed because SIGKILL must end the download with no destructor or
  // cleanup run. The child's request still shows up in the log the parent reads.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. If the fault did not park it, `_exit` would
  // end it without running the parent's exit handlers a second time.
  if (child == 0) {
    prefix::SourceDownload d = one_stream();
    d.fault.armed = "prefix-checkpoint";
    d.fault.ready = ready;
    (void)o.fetch(*f.store, target, ref, d);
    ::_exit(9);
  }
  // Waits up to 400 * 50 ms, or 20 s, and stops as soon as the file appears.
  for (int i = 0; i < 400 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(ready));
  ::kill(child, SIGKILL);
  // The status is not examined. Waiting matters because the child is certainly gone before the
  // second download opens the same part file.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The killed run had asked for the whole object in one request, although only its first MiB
  // reached a checkpoint.
  ASSERT_EQ(o.ranges(target), std::vector<std::string>{fmt::format("bytes=0-{}", length - 1)});

  auto got = o.fetch(*f.store, target, ref, one_stream());
  ASSERT_TRUE(got) << got.error().text();
  // Of 3150049 bytes, the 1048576 under the checkpoint are not fetched again, so 2101473 move,
  // asked for as bytes=1048576-3150048.
  EXPECT_EQ(*got, std::vector<std::uint64_t>{length - kMiB});
  EXPECT_EQ(o.ranges(target), (std::vector<std::string>{fmt::format("bytes=0-{}", length - 1),
                                                        fmt::format("bytes={}-{}", kMiB, length - 1)}));
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  // Once the object is admitted to the store, its download state and part file are removed.
  EXPECT_FALSE(fs::exists(object_dir(f.root(), ref) / "state.json"));
  EXPECT_FALSE(fs::exists(object_dir(f.root(), ref) / "bytes.part"));
}

TEST(FetchSources, ASourceThatIgnoresRangesRestartsAsOneStream) {
  mvtest::FreshStore f;
  const std::uint64_t length = 2 * kMiB + 10;
  const std::string bytes = mvtest::pattern(length);
  const ObjectRef ref = mvtest::ref_of(bytes);
  const std::string target = "/f/whole.bin";
  // Without `ranges` in the answer, the provider sends the whole body whatever range is asked for.
  Origin o(target, fmt::format(R"({{"pattern": {}}})", length));
  {
    // A retained first MiB from an earlier run.
    auto part = prefix::Part::open(f.root(), kOwner, ref, true);
    ASSERT_TRUE(part);
    prefix::Run& run = part->runs.front();
    // The file, the hasher and `verified` must describe the same prefix before the checkpoint
    // saves them. Moving one without the others would record a state that does not match the bytes
    // on disk.
    ASSERT_EQ(::pwrite(part->part.file(), bytes.data(), kMiB, 0), static_cast<ssize_t>(kMiB));
    run.hasher.update(std::string_view(bytes).substr(0, kMiB));
    run.verified = kMiB;
    ASSERT_TRUE(part->part.checkpoint(run, {}));
  }
  // The hand-made part has gone out of scope by now, so the download opens the retained MiB
  // afresh, as a later run would.
  auto got = o.fetch(*f.store, target, ref, one_stream());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(f.store->record_valid(ref.sha256));
  // The first ask is for the rest, bytes=1048576-2097161. The body that comes back starts at byte
  // 0 and cannot be appended, so the retained MiB is given up and the object is asked for again
  // from its first byte.
  EXPECT_EQ(o.ranges(target), (std::vector<std::string>{fmt::format("bytes={}-{}", kMiB, length - 1),
                                                        fmt::format("bytes=0-{}", length - 1)}));
}

TEST(FetchSources, RefusalsLeaveTheDownloadReadyForTheNextCall) {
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
  // The length equals that of the bytes served, so the extent checks pass and only the digest of
  // the complete object can tell them apart.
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
    mvtest::FreshStore f;
    std::optional<morvelin_core::store::Store> budgeted;
    if (c.budget) {
      // `bind_disk_budget` is called on an rvalue, so it is given a copy and the fixture's own
      // store stays usable. The result is kept in `budgeted`, which outlives this block.
      morvelin_core::store::Store copy = *f.store;
      auto bound = std::move(copy).bind_disk_budget(c.budget);
      ASSERT_TRUE(bound) << bound.error().text();
      budgeted.emplace(std::move(*bound));
    }
    Origin o("/f/x", c.answer);
    auto got = o.fetch(budgeted ? *budgeted : *f.store, "/f/x", c.object, one_stream());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code) << got.error().text();
    // An empty message means the row pins only the code, as the budget row does.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().detail, c.message);
    }
    // The budget row expects no ask at all: 100000 bytes cannot fit in 1000, and that is settled
    // before the origin is contacted. The other two are refused on their only answer, with no
    // retry.
    EXPECT_EQ(o.ranges("/f/x").size(), c.asks);
    if (c.code == Code::OBJECT_ID_MISMATCH) {
      // Reset to 0: the next call starts the object afresh.
      EXPECT_EQ(fs::file_size(object_dir(f.root(), c.object) / "bytes.part"), 0u);
      // The saved state has to go back to 0 together with the file. A state still claiming 100000
      // bytes over an empty file would make the next call resume past bytes it does not have.
      auto state = prefix::State::parse(mvtest::read_all(object_dir(f.root(), c.object) / "state.json"));
      ASSERT_TRUE(state);
      EXPECT_EQ(state->extent, 0u);
    }
  }
}

TEST(FetchSources, AdmitsAWholePartFileWithoutARequestButOnlyTheFileItHashed) {
  const std::string bytes = mvtest::pattern(200'000);
  const ObjectRef ref = mvtest::ref_of(bytes);
  // Both rounds begin with a complete, checkpointed part file and differ only in whether its name
  // is taken over before the object is admitted.
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "as hashed");
    mvtest::FreshStore f;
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
    // Progress may be reported at the full size more than once, so the flag keeps the swap to a
    // single time.
    bool done = false;
    // Once the open has verified the whole object, another file with the
    // same bytes takes the part file's name.
    const prefix::DownloadProgress swap = [&](std::uint64_t landed, std::uint64_t) {
      if (!swapped || done || landed != bytes.size()) return;
      done = true;
      mvtest::write_file(f.scratch / "planted", bytes);
      // The rename gives the name to a different file, while a descriptor already open still
      // refers to the one that was hashed. The contents are identical, so only a check of the
      // file's identity can notice.
      fs::rename(f.scratch / "planted", name);
    };
    // The job is built here because `Origin::fetch` passes an empty progress callback, and the
    // swap depends on one.
    const std::vector<prefix::SourceJob> jobs{
        {morvelin_core::fetch::DeliveryGrant{"source-test", ref, morvelin_core::fetch::Target::Blob},
         o.p.base() + "/f/y"}};
    const ledger::Ledger ledger = ledger::Ledger::with_resolution(std::chrono::milliseconds(50));
    auto got = prefix::fetch_sources(*f.store, kOwner, jobs, o.p.endpoints().policy(mvtest::hf_source()), kAnonymous,
                                     {}, ledger, one_stream(), 0, swap);
    EXPECT_EQ(o.ranges("/f/y").size(), 0u);
    if (swapped) {
      ASSERT_FALSE(got);
      // Equal bytes are not enough: the file under the name is not the one verified, so it is
      // refused and no record is made.
      EXPECT_EQ(got.error().code, Code::OBJECT_CORRUPT) << got.error().text();
      EXPECT_FALSE(f.store->record_valid(ref.sha256));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, std::vector<std::uint64_t>{0});
      EXPECT_TRUE(f.store->record_valid(ref.sha256));
    }
  }
}

TEST(FetchSources, WorkerCountAndIntervalAreBounded) {
  // The interval is held between 1 MiB and 1 GiB: a part size of 1 byte is raised to the floor,
  // and 4 GiB is cut to the cap.
  EXPECT_EQ(prefix::checkpoint_interval(1), kMiB);
  EXPECT_EQ(prefix::checkpoint_interval(kMiB), kMiB);
  EXPECT_EQ(prefix::checkpoint_interval(4ull << 30), 1ull << 30);
  EXPECT_EQ(prefix::worker_count(0), 1u);
  // For a request of 500 the test pins only the bounds, 1 to 128, and not an exact count.
  EXPECT_LE(prefix::worker_count(500), 128u);
  EXPECT_GE(prefix::worker_count(500), 1u);
}

}  // namespace
