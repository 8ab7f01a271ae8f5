// Restoring a derived recovery object: registered before the fetch, held
// after it, and the hold gone on every outcome.
#include "core/derived/results/restore_derived.hpp"

#include <gtest/gtest.h>

#include "core/derived/records/roots.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace dv = morvelin_core::derived;
namespace du = morvelin_core::durability;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;

// Counts on disk: only names in the lease directory that start with kRestoreHold are tallied, so a
// lease of another kind there does not disturb the numbers below.
std::size_t leases(const mvtest::DerivedStore& f) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.meta->lease_dir()))
    n += e.path().filename().string().starts_with(du::kRestoreHold);
  return n;
}

TEST(RestoreDerived, RegistersFetchesAndHolds) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  const ObjectRef object = mvtest::put_blob(*f.store, 500, 3);
  int fetches = 0;
  // The object is already in the store, so this fetch can report success without writing. Its
  // checks run inside the call because only there can the registration and the hold be seen
  // together before the fetch has returned.
  const auto fetch = [&]() -> morvelin_core::err::Result<du::Restored> {
    ++fetches;
    // The restore is registered before a byte moves.
    EXPECT_EQ((*dv::roots::read(*f.store, id))->restore_epoch, 7u);
    EXPECT_EQ(leases(f), 1u);
    return du::Restored{0, true};
  };
  const auto r = du::restore_derived(*f.store, *f.meta, id, 7, object, fetch);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (du::Restored{0, true}));
  EXPECT_EQ((*dv::roots::read(*f.store, id))->blobs, std::vector<ObjectRef>{object});

  struct Case {
    std::string name;
    std::uint64_t epoch;
    bool fetch_fails;
    Code code;
    int fetches;  // fetches run by the call
  };
  // The successful call left restore epoch 7 in the root. Epoch 5 is behind it and is refused with
  // no fetch run; epoch 7 equals it, passes registration and reaches the fetch, whose own error
  // comes back.
  const std::vector<Case> cases = {
      {"an epoch behind the restore epoch", 5, false, Code::WRITER_FENCED, 0},
      {"a failing fetch", 7, true, Code::IO_FAILED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared with the first call and between cases; without the reset the first
    // case would read 1 instead of 0.
    fetches = 0;
    const auto r2 = du::restore_derived(*f.store, *f.meta, id, c.epoch, object,
                                        [&]() -> morvelin_core::err::Result<du::Restored> {
                                          ++fetches;
                                          if (c.fetch_fails)
                                            return morvelin_core::err::refuse(Code::IO_FAILED, "fetch failed");
                                          return du::Restored{};
                                        });
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().code, c.code) << r2.error().text();
    EXPECT_EQ(fetches, c.fetches);
    // A hold left behind by the successful call above would be counted here too.
    EXPECT_EQ(leases(f), 0u);
  }
}

}  // namespace
