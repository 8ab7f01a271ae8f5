// Derived writers as separate processes: two begins of one id that
// interleave (one must lose), and a writer killed mid-segment or right after
// an acceptance, then reopened by a greater session.
#include "core/derived/writing/begin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/catalog/catalog.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/writing/stream.hpp"
#include "tests/support/child.hpp"
#include "tests/support/derived.hpp"

namespace {

namespace fs = std::filesystem;
namespace dv = morvelin_core::derived;
namespace meta = morvelin_core::meta;
using morvelin_core::err::Code;
using morvelin_core::store::Store;

// Whether the process sleeps in nanosleep/clock_nanosleep: in a derived
// begin that is only the catalog's busy handler waiting for the write lock.
bool waits_for_catalog(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == 35 || nr == 230;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DerivedProcesses, InterleavedBeginsOfOneIdLeaveOneWinner) {
  std::optional<mvtest::DerivedStore> setup(std::in_place);
  const fs::path root = setup->root();
  const mvtest::Built built = setup->built;
  // The children open their own handles: no catalog connection crosses fork.
  setup->meta.reset();
  setup->store.reset();
  const std::string id = mvtest::txn_id(1);
  auto body = [&](mvtest::Child& c, std::uint64_t session) {
    auto store = Store::open(root);
    auto m = meta::Meta::open(*store);
    if (!store || !m) ::_exit(9);
    c.ready();
    if (c.command() != 'g') ::_exit(8);
    auto b = dv::begin(*store, *m, id, session, mvtest::declaration_over(built), mvtest::unretained());
    if (b) {
      dv::release_guards(*m, std::move(b->hold), std::move(b->leases));
      ::_exit(0);
    }
    const bool lost = b.error().code == Code::TRANSACTION_CONFLICT &&
                      b.error().detail == "derived work changed while beginning; retry with current writer epoch";
    ::_exit(lost ? 1 : 2);
  };
  mvtest::Child a([&](mvtest::Child& c) { body(c, 1); });
  mvtest::Child b([&](mvtest::Child& c) { body(c, 2); });
  ASSERT_TRUE(a.wait_ready());
  ASSERT_TRUE(b.wait_ready());
  {
    // Holding the write lock lets both take their snapshot (no row yet) and
    // then wait for the lock; whoever commits first makes the other's
    // snapshot stale.
    auto conn = morvelin_core::catalog::connect(root / "morvelin.sqlite");
    ASSERT_TRUE(conn);
    auto lock = morvelin_core::catalog::Txn::begin(*conn, "BEGIN IMMEDIATE", "hold the write lock");
    ASSERT_TRUE(lock);
    a.send('g');
    b.send('g');
    // Once seen waiting, a child stays in that wait until the lock goes
    // (it only wakes to retry). The time bound is for a loaded machine only.
    bool a_waits = false, b_waits = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(a_waits && b_waits) && std::chrono::steady_clock::now() < limit) {
      a_waits = a_waits || waits_for_catalog(a.pid());
      b_waits = b_waits || waits_for_catalog(b.pid());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(a_waits && b_waits);
  }
  std::vector<int> codes = {a.join(), b.join()};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  auto store = Store::open(root);
  auto m = meta::Meta::open(*store);
  auto row = meta::derived_row(*m, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->highest_session, (*row)->current_session.value_or(0));
}

class DerivedCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(DerivedCrash, KilledWriterIsReopenedKeepingWhatStands) {
  const std::string stage = GetParam();
  std::optional<mvtest::DerivedStore> setup(std::in_place);
  const fs::path root = setup->root();
  const mvtest::Built built = setup->built;
  setup->meta.reset();
  setup->store.reset();
  const std::string id = mvtest::txn_id(1);
  const std::uint64_t bytes = 3u << 20;
  const std::string part = mvtest::payload(bytes, 5);

  // Gives half of the part, then tells the parent and waits to be killed.
  struct Stalling {
    mvtest::Child& child;
    const std::string& bytes;
    std::size_t at = 0;
    morvelin_core::err::Result<std::size_t> read(std::span<std::byte> buf) {
      if (at >= bytes.size() / 2) {
        child.ready();
        child.command();
        ::_exit(7);
      }
      const std::size_t n = std::min(buf.size(), bytes.size() / 2 - at);
      std::memcpy(buf.data(), bytes.data() + at, n);
      at += n;
      return n;
    }
  };
  mvtest::Child writer([&](mvtest::Child& c) {
    auto store = Store::open(root);
    auto m = meta::Meta::open(*store);
    auto b = dv::begin(*store, *m, id, 1, mvtest::declaration_over(built, bytes), mvtest::unretained());
    auto w = dv::writer_store(*store);
    if (!b || !w) ::_exit(9);
    if (stage == "accepted") {
      mvtest::PartReader r(part);
      if (!dv::add_indexed_part(*w, *m, id, 1, b->additions, "unet", "new", "data", r)) ::_exit(8);
      c.ready();
      c.command();
      ::_exit(7);
    }
    Stalling r{c, part};
    (void)dv::add_indexed_part(*w, *m, id, 1, b->additions, "unet", "new", "data", r);
    ::_exit(6);
  });
  ASSERT_TRUE(writer.wait_ready());
  writer.kill();

  auto store = Store::open(root);
  ASSERT_TRUE(store);
  auto m = meta::Meta::open(*store);
  ASSERT_TRUE(m);
  // The dead writer's hold and lease markers are reaped.
  auto reaped = m->reap_holds();
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->size(), 2u);  // its derived-writer hold and its source lease
  EXPECT_EQ(names_in(root / "tmp/leases"), std::vector<std::string>{});
  auto b = dv::begin(*store, *m, id, 2, mvtest::declaration_over(built, bytes), mvtest::unretained());
  ASSERT_TRUE(b) << b.error().text();
  auto row = meta::derived_row(*m, id);
  ASSERT_TRUE(row && *row);
  const fs::path journal = root / "roots/derived" / (id.substr(7) + ".parts");
  if (stage == "accepted") {
    ASSERT_EQ((*row)->added_parts.size(), 1u);
    EXPECT_EQ(mvtest::read_all(journal), morvelin_core::canon::write(morvelin_core::canon::Value::arr(
                                             {mvtest::ref_of(part).to_value()})) +
                                             "\n");
  } else {
    EXPECT_TRUE((*row)->added_parts.empty());
    EXPECT_EQ(fs::file_size(journal), 0u);
  }
  // The new writer's epoch adopts the dead writer's marker when it finishes.
  auto w = dv::writer_store(*store);
  ASSERT_TRUE(w);
  dv::release_guards(*m, std::move(b->hold), std::move(b->leases));
  ASSERT_TRUE(dv::finish_writer(*w));
  EXPECT_EQ(names_in(root / "tmp/unsynced"), std::vector<std::string>{});
  ASSERT_TRUE(store->reap());
  EXPECT_EQ(mvtest::tmp_files(root), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stages, DerivedCrash, ::testing::Values("mid-segment", "accepted"));

}  // namespace
