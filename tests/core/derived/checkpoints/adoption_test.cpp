// Adopting a stopped transaction's checkpoint into a new transaction, its
// recovery after a crash between the recipient's root and row, two
// processes adopting into one recipient, and the write estimate.
#include "core/derived/checkpoints/adoption.hpp"

#include <gtest/gtest.h>

#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/results/commit.hpp"
#include "core/derived/writing/estimate.hpp"
#include "core/derived/records/roots.hpp"
#include "tests/support/child.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace dv = morvelin_core::derived;
namespace meta = morvelin_core::meta;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

const std::string kPart = mvtest::payload(300, 7);

struct Source {
  std::string id = mvtest::txn_id(1);
  std::string declaration;
  dv::Checkpointed checkpoint;
};

// A source with its part and config accepted and checkpointed; its writer
// is still current unless `stop`.
Source checkpointed(const mvtest::DerivedStore& f, bool stop) {
  Source s;
  auto d = mvtest::declaration_over(f.built);
  s.declaration = *d.canonical_work_bytes();
  auto w = mvtest::open(f, s.id, 1);
  EXPECT_TRUE(w);
  EXPECT_TRUE(mvtest::add(f, *w, s.id, 1, kPart));
  EXPECT_TRUE(mvtest::add_extra(f, s.id, 1, R"({"a":1})"));
  s.checkpoint = *dv::checkpoint_progress(w->store, *f.meta, s.id, 1, "op", "s", std::nullopt);
  mvtest::close(f, *w);
  if (stop) {
    EXPECT_TRUE(*dv::fence(*f.meta, s.id, 1));
  }
  return s;
}

morvelin_core::err::Result<dv::Checkpointed> adopt(const mvtest::DerivedStore& f, const Source& s,
                                                   const std::string& recipient) {
  return dv::adoption::adopt_checkpoint(*f.store, *f.meta, recipient, s.id, s.declaration, *s.checkpoint.head.link,
                                        "adopt", "r", mvtest::unretained());
}

TEST(DerivedAdoption, AdoptsOnceIntoANewTransaction) {
  mvtest::DerivedStore f;
  Source s = checkpointed(f, false);
  const std::string recipient = mvtest::txn_id(2);
  expect_refusal(adopt(f, s, s.id), Code::TRANSACTION_CONFLICT, "partial adoption requires a new transaction");
  expect_refusal(adopt(f, s, recipient), Code::WRITER_FENCED, "partial source writer must be stopped before adoption");
  Source changed = s;
  changed.declaration += " ";
  expect_refusal(adopt(f, changed, recipient), Code::TRANSACTION_CONFLICT, "partial adoption changed its declaration");
  ASSERT_TRUE(*dv::fence(*f.meta, s.id, 1));
  auto first = adopt(f, s, recipient);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_NE(first->plan, s.checkpoint.plan);  // the recipient's own work
  auto row = *meta::derived_row(*f.meta, recipient);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->added_parts.size(), 1u);
  EXPECT_EQ(row->added_configs.size(), 1u);
  EXPECT_FALSE(row->current_session);
  EXPECT_EQ((*dv::roots::read(*f.store, recipient))->checkpoint, first->head.link);
  // Again: the same result, no second chain.
  const auto before = *f.store->objects();
  EXPECT_EQ(*adopt(f, s, recipient), *first);
  EXPECT_EQ(*f.store->objects(), before);
  // The recipient is an ordinary transaction: a writer commits it.
  auto w = mvtest::open(f, recipient, 1);
  ASSERT_TRUE(w);
  EXPECT_TRUE(dv::commit(w->store, *f.meta, recipient, 1));
  mvtest::close(f, *w);
}

// Killed after the recipient's root named its chain, before its row: the
// next adoption finds the root and completes the adoption from it.
TEST(DerivedAdoption, RecoversARootWithoutARow) {
  mvtest::DerivedStore f;
  Source s = checkpointed(f, true);
  const std::string recipient = mvtest::txn_id(2);
  auto restored = dv::progress::read(*f.store, *s.checkpoint.head.link, s.id, s.declaration,
                                     (*meta::derived_row(*f.meta, s.id))->source_facts);
  ASSERT_TRUE(restored);
  dv::TransactionRow row = *restored;
  row.id = recipient;
  auto exported = dv::adoption::export_row(*f.store, row, "adopt", "r");
  ASSERT_TRUE(exported) << exported.error().text();
  ASSERT_TRUE(dv::retain_progress(*f.store, row, exported->head.link));
  EXPECT_FALSE(*meta::derived_row(*f.meta, recipient));
  auto done = adopt(f, s, recipient);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, *exported);
  EXPECT_EQ((*meta::derived_row(*f.meta, recipient))->added_parts.size(), 1u);
  // A recipient bound under another operation slot is someone else's.
  auto other = dv::adoption::adopt_checkpoint(*f.store, *f.meta, recipient, s.id, s.declaration,
                                              *s.checkpoint.head.link, "adopt", "other", mvtest::unretained());
  expect_refusal(other, Code::TRANSACTION_CONFLICT, "adopted checkpoint changed its recipient binding");
}

// Two processes adopting into one recipient: both end with the same result
// and one row exists.
TEST(DerivedAdoption, TwoProcessesAdoptOneRecipient) {
  std::optional<mvtest::DerivedStore> f(std::in_place);
  Source s = checkpointed(*f, true);
  const std::string recipient = mvtest::txn_id(2);
  const auto root = f->root();
  auto body = [&](mvtest::Child& c) {
    auto store = morvelin_core::store::Store::open(root);
    auto m = meta::Meta::open(*store);
    if (!store || !m) ::_exit(9);
    c.ready();
    if (c.command() != 'g') ::_exit(8);
    auto r = dv::adoption::adopt_checkpoint(*store, *m, recipient, s.id, s.declaration, *s.checkpoint.head.link,
                                            "adopt", "r", mvtest::unretained());
    // The loser of the final decision refuses; a retry then recovers.
    if (!r && r.error().code == Code::TRANSACTION_CONFLICT) ::_exit(1);
    ::_exit(r ? 0 : 2);
  };
  mvtest::Child a(body), b(body);
  ASSERT_TRUE(a.wait_ready() && b.wait_ready());
  a.send('g');
  b.send('g');
  const int ra = a.join(), rb = b.join();
  EXPECT_TRUE((ra == 0 || ra == 1) && (rb == 0 || rb == 1)) << ra << " " << rb;
  EXPECT_TRUE(ra == 0 || rb == 0);
  auto again = adopt(*f, s, recipient);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*dv::roots::read(*f->store, recipient))->checkpoint, again->head.link);
  EXPECT_EQ((*meta::derived_row(*f->meta, recipient))->added_parts.size(), 1u);
}

TEST(DerivedEstimate, CountsWhatIsLeftToWrite) {
  mvtest::DerivedStore f;
  const std::string id = mvtest::txn_id(1);
  const auto estimate = [&](std::uint64_t session, std::optional<ObjectRef> head = std::nullopt) {
    return dv::estimate::estimate_write(*f.store, *f.meta, id, session, mvtest::declaration_over(f.built), head,
                                        mvtest::unretained());
  };
  EXPECT_EQ(*estimate(1), (dv::estimate::WriteEstimate{300, 300, 1}));
  for (std::uint64_t bad : {std::uint64_t{0}, dv::kSessionMax + 1})
    expect_refusal(estimate(bad), Code::NUMBER_RANGE,
                   "WriterSessionId must be positive and inside the canonical integer range");
  EXPECT_TRUE(estimate(dv::kSessionMax));
  Source s = checkpointed(f, false);
  EXPECT_EQ(*estimate(2), (dv::estimate::WriteEstimate{0, 0, 0}));
  EXPECT_EQ(*estimate(2, s.checkpoint.head.link), (dv::estimate::WriteEstimate{0, 0, 0}));
  // A restore epoch above the session fences it; equal passes.
  ASSERT_TRUE(*dv::fence(*f.meta, id, 1));
  auto root = *dv::roots::read(*f.store, id);
  root->restore_epoch = 5;
  ASSERT_TRUE(dv::roots::write(*f.store, *root));
  expect_refusal(estimate(4), Code::WRITER_FENCED, "writer is behind the retained restore epoch");
  EXPECT_TRUE(estimate(5));
}

}  // namespace
