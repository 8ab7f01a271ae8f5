// The group commit of plain admissions: batching, per-object failures,
// publication and the process counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/catalog/admission.hpp"
#include "core/base/values/stats.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::catalog {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::payload;
using mvtest::ref_of;
using store::Store;

// Holds the catalog's write lock from a connection of this test until
// released, so that admissions pile up behind it.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& root) {
    auto conn = connect(root / kCatalogFile);
    EXPECT_TRUE(conn);
    conn_ = std::move(*conn);
    // BEGIN IMMEDIATE takes the write lock at once; a deferred begin would take it only at the
    // first write, and admissions could slip past.
    EXPECT_TRUE(conn_.exec("BEGIN IMMEDIATE", "test lock"));
  }
  void release() { EXPECT_TRUE(conn_.exec("COMMIT", "test unlock")); }

 private:
  Connection conn_;
};

// Counts the admissions queued behind the current leader, read under the group's mutex; the one
// that is leading is not among them.
std::size_t pending(const fs::path& root) {
  auto group = admission_group(root / kCatalogFile);
  std::lock_guard lock(group->mutex);
  return group->pending.size();
}

// Polls up to 2000 times, 5 ms apart, so it gives up after 10 s or a little more. It holds no lock
// itself, so cond may take the group's mutex.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Sixteen admissions must make two batches: the first object alone, stuck behind the lock, then
// the 15 that queued meanwhile.
TEST(GroupCommit, ArrivalsDuringABatchShareTheNextOne) {
  mvtest::FreshStore fresh;
  auto& s = fresh.store;
  const fs::path root = s->root();
  constexpr int kThreads = 16;
  // The counters run on for the whole process, so only differences from this snapshot tell of this
  // test.
  const auto before = stats::snapshot();

  WriteLock lock(root);
  std::atomic<int> admitted{0};
  std::vector<std::jthread> threads;
  // The first admission leads a batch that waits for the write lock; every
  // other one arrives meanwhile and waits in the group.
  threads.emplace_back([&] {
    auto put = s->put_stream(*std::make_unique<store::BytesReader>("first"), std::nullopt, store::Fault{});
    admitted += put && put->admitted;
  });
  // The lock is let go whatever is found: a thread of this process waiting
  // on it is never refused, and would wait on for ever.
  const bool led = wait_for([&] {
    auto group = admission_group(root / kCatalogFile);
    std::lock_guard l(group->mutex);
    return group->leading;
  });
  // threads is declared after lock and so is joined first when the test returns; the lock must be
  // released before the ASSERT can leave.
  if (!led) lock.release();
  ASSERT_TRUE(led);
  std::vector<std::string> bodies;
  // All bodies are in place before the threads that read them start, since those refer to the
  // elements and a later push_back could move them.
  for (int i = 1; i < kThreads; ++i) bodies.push_back(payload(100 + i, 500 + i));
  for (int i = 1; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      store::BytesReader r(bodies[i - 1]);
      auto put = s->put_stream(r, ref_of(bodies[i - 1]), store::Fault{});
      admitted += put && put->admitted;
    });
  std::size_t waiting = 0;
  // The predicate stores each count in waiting, so a time-out can report how many of the 15 had
  // queued.
  const bool grouped = wait_for([&] { return (waiting = pending(root)) == kThreads - 1; });
  lock.release();
  threads.clear();
  ASSERT_TRUE(grouped) << waiting << " of " << kThreads - 1 << " waited in the group";

  const auto after = stats::snapshot();
  EXPECT_EQ(admitted.load(), kThreads);
  EXPECT_EQ(after.admission_batches - before.admission_batches, 2u);
  EXPECT_EQ(after.admitted_objects - before.admitted_objects, static_cast<std::uint64_t>(kThreads));
  EXPECT_GT(after.admission_nanos, before.admission_nanos);
  std::vector<std::string> bad;
  EXPECT_EQ(mvtest::whole_blobs(root, &bad), mvtest::verification_rows(root));
  EXPECT_EQ(mvtest::verification_rows(root).size(), static_cast<std::size_t>(kThreads));
}

TEST(GroupCommit, FreeRunningThreadsGetTheirOwnResults) {
  mvtest::FreshStore fresh;
  auto& s = fresh.store;
  constexpr int kThreads = 12, kEach = 25;
  const auto before = stats::snapshot();
  std::atomic<int> admitted{0}, present{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Every fifth object is shared by all threads: present for most.
          const std::string bytes = i % 5 == 0 ? payload(64, i) : payload(64 + t, 1000 * t + i);
          store::BytesReader r(bytes);
          auto put = s->put_stream(r, ref_of(bytes), store::Fault{});
          // Inside a thread's lambda ASSERT returns from the lambda alone: this thread stops and
          // the others go on.
          ASSERT_TRUE(put) << put.error().text();
          (put->admitted ? admitted : present)++;
        }
      });
  }
  const auto after = stats::snapshot();
  const std::uint64_t objects = after.admitted_objects - before.admitted_objects;
  // The counter takes in all 12 * 25 = 300 requests, those that found their object present
  // included.
  EXPECT_EQ(objects, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_LE(after.admission_batches - before.admission_batches, objects);
  // Strictly fewer opens than batches means that at least one batch ran on a connection opened for
  // an earlier one.
  EXPECT_LT(after.catalog_opens - before.catalog_opens, after.admission_batches - before.admission_batches)
      << "leaders hand their connection on while admissions keep coming: " << after.catalog_opens - before.catalog_opens
      << " opens";
  {
    const auto group = admission_group(s->root() / kCatalogFile);
    std::lock_guard l(group->mutex);
    EXPECT_FALSE(group->idle) << "no connection outlives the stream";
  }
  // With kEach 25, i = 0, 5, 10, 15 and 20 are shared and each is admitted once, while the other
  // 20 belong to one thread: 12 * 20 + 5 = 245 admitted, leaving 55 present.
  EXPECT_EQ(admitted.load(), kThreads * (kEach - kEach / 5) + kEach / 5);
  std::vector<std::string> bad;
  EXPECT_EQ(mvtest::whole_blobs(s->root(), &bad), mvtest::verification_rows(s->root()));
  EXPECT_TRUE(bad.empty());
}

TEST(GroupCommit, OneBadRecordFailsAloneAndCountersCountTheBatch) {
  mvtest::FreshStore fresh;
  auto& s = fresh.store;
  const fs::path catalog = s->root() / kCatalogFile;
  auto group = admission_group(catalog);
  const store::VRecord good{std::string(64, 'a'), 10, 1, 2, 3, 4};
  // 1ull << 63 is one more than the largest signed 64-bit integer, the most an SQLite INTEGER can
  // hold, so this record's write must fail.
  const store::VRecord bad{std::string(64, 'b'), 1ull << 63, 1, 2, 3, 4};
  // The third ticket carries no record; it must succeed without adding a row.
  const std::vector<std::pair<std::uint64_t, Recording>> batch = {
      {1001, Recording{good}}, {1002, Recording{bad}}, {1003, Recording{}}};
  const auto before = stats::snapshot();
  {
    // The test leads the batch itself, with ticket numbers of its own, so what the batch holds
    // does not depend on thread timing. The block ends the lead before the results are read.
    Lead lead(group, {1001, 1002, 1003});
    std::optional<Connection> conn;
    record_batch(catalog, conn, batch, lead);
    EXPECT_TRUE(conn) << "a batch that committed keeps its connection for the next";
  }
  const auto after = stats::snapshot();
  EXPECT_EQ(after.admission_batches - before.admission_batches, 1u);
  EXPECT_EQ(after.admitted_objects - before.admitted_objects, 3u);
  std::lock_guard l(group->mutex);
  ASSERT_EQ(group->results.size(), 3u);
  EXPECT_TRUE(group->results.at(1001));
  ASSERT_FALSE(group->results.at(1002));
  EXPECT_EQ(group->results.at(1002).error().code, Code::IO_FAILED);
  EXPECT_TRUE(group->results.at(1002).error().detail.starts_with("write blob verification")) << group->results.at(1002).error().detail;
  EXPECT_TRUE(group->results.at(1003));
  group->results.clear();
  EXPECT_EQ(mvtest::verification_rows(s->root()), std::vector<std::string>{good.sha256});
  EXPECT_EQ(s->trust()->get(good.sha256), good) << "the live Trust learns committed records";
}

// Only ticket 7 is given a result here; the end of Lead must answer 8 with a failure and clear
// leading. The path merely names the group, and the test opens nothing there.
TEST(GroupCommit, ABatchThatEndsEarlyStillAnswersEveryTicket) {
  auto group = admission_group("/nonexistent/for-publication-test/morvelin.sqlite");
  {
    Lead lead(group, {7, 8});
    lead.produce(7, {});
  }
  std::lock_guard l(group->mutex);
  EXPECT_FALSE(group->leading);
  EXPECT_TRUE(group->results.at(7));
  ASSERT_FALSE(group->results.at(8));
  EXPECT_EQ(group->results.at(8).error().detail, "the admission batch holding this object did not finish");
  group->results.clear();
}

TEST(GroupCommit, AFailedConnectRefusesTheWholeBatch) {
  mvtest::Scratch scratch;
  const fs::path catalog = scratch / "missing-dir/morvelin.sqlite";
  auto r = Catalog::record_grouped(Catalog::at(catalog.parent_path()), Recording{});
  ASSERT_FALSE(r);
  auto direct = connect(catalog);
  ASSERT_FALSE(direct);
  // Connecting directly gives the error to expect, so the group must pass the connect failure on
  // unchanged.
  EXPECT_EQ(r.error(), direct.error());
}

TEST(GroupCommit, DifferentRootsNeverShareABatch) {
  mvtest::Scratch scratch;
  auto a = Store::init(scratch / "a");
  auto b = Store::init(scratch / "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(admission_group(a->root() / kCatalogFile), admission_group(b->root() / kCatalogFile));
  WriteLock lock(a->root());
  std::atomic<bool> a_done{false};
  std::jthread t([&] {
    auto put = a->put_stream(*std::make_unique<store::BytesReader>("into a"), std::nullopt, store::Fault{});
    EXPECT_TRUE(put);
    a_done = true;
  });
  // b commits while a's batch is stuck behind its catalog's write lock.
  auto put = b->put_stream(*std::make_unique<store::BytesReader>("into b"), std::nullopt, store::Fault{});
  ASSERT_TRUE(put);
  EXPECT_TRUE(put->admitted);
  // The put into a cannot commit while the test holds that catalog's lock, so b was admitted
  // without waiting for it.
  EXPECT_FALSE(a_done.load());
  lock.release();
  t.join();
  EXPECT_TRUE(a_done.load());
}

}  // namespace
}  // namespace morvelin_core::catalog
