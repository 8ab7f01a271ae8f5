// Tree-root writers in real child processes: two writers for one owner, a
// release racing a live import, and a writer killed with SIGKILL at each of
// its crash points and then resumed by another process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "core/roots/source_artifact.hpp"
#include "tests/support/child.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace sa = morvelin_core::source_artifact;
namespace store = morvelin_core::store;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using mvtest::owner_id;

// A child that opens the store afresh and imports `t` for `owner`, stopping
// for good at `point` (announced through `ready`).
std::unique_ptr<mvtest::Child> importer(const fs::path& root, const mvtest::LocalTree& t, const std::string& owner,
                                        std::string_view point, const fs::path& ready) {
  return std::make_unique<mvtest::Child>([&, point = std::string(point)](mvtest::Child&) {
    auto s = store::Store::open(root);
    if (!s) ::_exit(2);
    store::Fault fault{point, ready};
    auto r = sa::import_tree(*s, owner, *t.manifest, t.files, fault);
    ::_exit(r ? 0 : 1);
  });
}

TEST(WriterProcesses, SecondWriterInAnotherProcessIsBusyAtOnce) {
  mvtest::FreshStore fresh;
  const auto t = mvtest::local_tree(fresh.scratch / "src", {{"a", "alpha"}});
  const std::string owner = owner_id(1);
  const fs::path root = fresh.root();
  mvtest::Child holder([&](mvtest::Child& c) {
    auto s = store::Store::open(root);
    if (!s) ::_exit(2);
    auto w = sa::Writer::open(*s, owner, t.manifest_ref());
    if (!w) ::_exit(3);
    c.ready();
    c.command();
  });
  ASSERT_TRUE(holder.wait_ready());
  const auto started = std::chrono::steady_clock::now();
  expect_refusal(sa::Writer::open(*fresh.store, owner, t.manifest_ref()), Code::STORE_BUSY,
                 "source owner already has a live writer" + mvtest::held_by(holder.pid()));
  expect_refusal(sa::release(*fresh.store, owner), Code::STORE_BUSY,
                 "source writer must stop before release" + mvtest::held_by(holder.pid()));
  // Refused, not queued: the holder is still waiting for its command.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  holder.send('q');
  EXPECT_EQ(holder.join(), 0);
  EXPECT_TRUE(sa::Writer::open(*fresh.store, owner, t.manifest_ref()));
}

TEST(WriterProcesses, ReleaseRacingALiveImportIsRefusedAndLaterSucceeds) {
  mvtest::FreshStore fresh;
  const auto t = mvtest::local_tree(fresh.scratch / "src", {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}});
  const std::string owner = owner_id(2);
  const fs::path ready = fresh.scratch / "ready";
  auto child = importer(fresh.root(), t, owner, sa::point::kAdmitted, ready);
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30)));
  expect_refusal(sa::release(*fresh.store, owner), Code::STORE_BUSY,
                 "source writer must stop before release" + mvtest::held_by(child->pid()));
  auto live = *sa::read(*fresh.store, owner);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->released);
  // Stopped at its first member: only that one is held so far.
  EXPECT_EQ(live->objects, t.first_refs(1));
  child->kill();
  ASSERT_TRUE(sa::release(*fresh.store, owner));
  EXPECT_TRUE((*sa::read(*fresh.store, owner))->released);
}

struct CrashPoint {
  const char* point;
  bool root_written;   // a root file exists when the writer dies
  std::size_t listed;  // how many members, in manifest order, the root holds when it dies
};

class KilledTreeWriter : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(KilledTreeWriter, LeavesAReadableRootThatTheNextWriterCompletes) {
  const CrashPoint cp = GetParam();
  mvtest::FreshStore fresh;
  const auto t = mvtest::local_tree(fresh.scratch / "src", mvtest::diffusers_members(2, 5));
  const std::string owner = owner_id(3);
  const fs::path ready = fresh.scratch / "ready";
  auto child = importer(fresh.root(), t, owner, cp.point, ready);
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30))) << cp.point;
  child->kill();

  auto left = sa::read(*fresh.store, owner);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(left->has_value(), cp.root_written);
  if (*left) {
    EXPECT_FALSE((*left)->complete);
    EXPECT_EQ((*left)->manifest, t.manifest_ref());
    EXPECT_EQ((*left)->objects, t.first_refs(cp.listed));
  }
  // Collection reads the roots whole, temporaries skipped.
  EXPECT_TRUE(sa::held_objects(*fresh.store));

  auto resumed = sa::import_tree(*fresh.store, owner, *t.manifest, t.files, {});
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->complete);
  EXPECT_EQ(resumed->objects, sa::roster(*t.manifest));
  EXPECT_EQ(**sa::read(*fresh.store, owner), *resumed);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledTreeWriter,
    ::testing::Values(CrashPoint{"tree-opening", false, 0}, CrashPoint{"tree-root-temp", false, 0},
                      CrashPoint{"tree-opened", true, 0}, CrashPoint{"tree-held", true, 1},
                      CrashPoint{"written", true, 1}, CrashPoint{"tree-admitted", true, 1},
                      CrashPoint{"tree-manifest", true, SIZE_MAX}),
    [](const auto& info) {
      std::string n = info.param.point;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
