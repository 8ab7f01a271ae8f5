// The durability journal on a real store: extending a chain in pages,
// walking and folding it back, paging one link, and the documents a reader
// must refuse.
#include "core/checkpoint/durability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::durability {
namespace {

using err::Code;
using mvtest::expect_refusal;

// Builds journal chains in a temporary store and checks them from both ends: extend pages named
// objects into links, local_chain walks back from the head and folds them into one set, and
// local_window reads a slice of a single link. In the first test each result feeds the next call,
// so the order matters: the head from extend goes to local_chain, and the folded set becomes the
// tip of a second extend. The second test starts from one valid link and changes it, first for the
// rules Link::parse checks alone, then for those that show only between stored links.
const std::string kPlan = "sha256:" + std::string(64, 'a');
const std::string kOtherPlan = "sha256:" + std::string(64, 'b');

// Stores the bytes without passing them through Link::parse, so a test can put links in the store
// that do not fit their predecessors.
ObjectRef store_link(const mvtest::FreshStore& s, const Link& link) { return s.put(link.canonical_bytes()); }

// Position and byte total come from the head, the digests from the folded set. Objects are
// remembered by digest alone, which is how a later extend knows what is already named.
Tip tip_of(const Set& set, const Head& head) {
  Tip tip{head.link, head.links, head.bytes, {}};
  for (const ObjectRef& r : set.blobs) tip.seen.insert(r.sha256);
  return tip;
}

TEST(Durability, ExtendsInPagesAndFoldsBack) {
  mvtest::FreshStore s{"/dev/shm"};
  std::vector<ObjectRef> named;
  std::uint64_t total = 0;
  // Each text differs, so the 300 digests differ too and none is dropped as a repeat.
  for (int i = 0; i < 300; ++i) {
    named.push_back(s.put(fmt::format("object {}", i)));
    total += named.back().length;
  }
  const CheckpointScope scope{"op-1/slot", std::nullopt, kPlan};
  auto ext = extend(*s.store, scope, Tip{}, "progress one", named, std::nullopt);
  ASSERT_TRUE(ext) << ext.error().text();
  ASSERT_EQ(ext->links.size(), 3u);
  // The progress document counts as an object of its own: 300 named plus 1.
  EXPECT_EQ(ext->objects.size(), 301u);
  EXPECT_EQ(ext->head.links, 3u);
  EXPECT_EQ(ext->head.bytes, total + ext->progress.length);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3; ++i) {
    const Link l = *local_link(*s.store, ext->links[i]);
    sizes.push_back(l.blobs.size());
    EXPECT_EQ(l.index, i);
    // Only the newest link of the extension carries the progress ref, and only the root has no
    // predecessor.
    EXPECT_EQ(l.progress.has_value(), i == 2);
    EXPECT_EQ(l.prev, i == 0 ? std::nullopt : std::optional(ext->links[i - 1]));
  }
  // A page holds at most 128 refs, so 301 objects leave 301 - 2 * 128 = 45 for the last link.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 45}));

  auto set = local_chain(*s.store, *ext->head.link, kPlan);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->blobs, ext->objects);
  EXPECT_EQ(set->progress, std::vector<ObjectRef>{ext->progress});
  EXPECT_EQ(set->bytes, ext->head.bytes);
  // Three links and the one progress document.
  EXPECT_EQ(local_documents(*s.store, *ext->head.link)->size(), 4u);

  // Everything named already: no link, the head stays.
  auto again = extend(*s.store, scope, tip_of(*set, ext->head), "progress one", named, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->links.empty());
  EXPECT_EQ(again->head, ext->head);

  // Paging one link.
  auto w = local_window(*s.store, ext->links[0], 0, 128);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->more);
  EXPECT_EQ(w->page.size(), 128u);
  // The refs travel in the page; the link returned beside it has its own list emptied.
  EXPECT_TRUE(w->link.blobs.empty());
  // Offset 40 in a link of 45 leaves 5, although 10 were asked for. Offset 45 is still legal and
  // gives an empty page; 46 is the first one refused.
  auto w2 = local_window(*s.store, ext->links[2], 40, 10);
  EXPECT_EQ(w2->page.size(), 5u);
  EXPECT_EQ(local_window(*s.store, ext->links[2], 45, 10)->page.size(), 0u);
  expect_refusal(local_window(*s.store, ext->links[2], 46, 10), Code::COUNT_CAP,
                 "checkpoint page offset exceeds its object count");
  for (std::uint64_t limit : {0u, 129u})
    expect_refusal(local_window(*s.store, ext->links[0], 0, limit), Code::COUNT_CAP,
                   "checkpoint page limit is outside 1..=128");

  // Another plan or another operation: not continuable, no refusal.
  EXPECT_TRUE(*continuable(*s.store, *ext->head.link, kPlan, "op-1/slot"));
  // The answer false sits inside a successful result, whereas local_chain below turns the same
  // plan mismatch into a refusal.
  EXPECT_FALSE(*continuable(*s.store, *ext->head.link, kOtherPlan, "op-1/slot"));
  EXPECT_FALSE(*continuable(*s.store, *ext->head.link, kPlan, "op-2/slot"));
  expect_refusal(local_chain(*s.store, *ext->head.link, kOtherPlan), Code::JOURNAL_STALE,
                 fmt::format("journal link 0 was written under plan {}, and the plan re-derived from these sources "
                             "is {}; the whole journal is discarded",
                             kPlan, kOtherPlan));

  // Named objects must be resident at their length.
  const ObjectRef missing = mvtest::ref_of("never stored");
  EXPECT_EQ(extend(*s.store, scope, Tip{}, "p", std::vector{missing}, std::nullopt).error().code, Code::OBJECT_ABSENT);
  // The digest is in the store, but "object 0" has 8 bytes, so the claimed length of 1 is what
  // fails.
  expect_refusal(extend(*s.store, scope, Tip{}, "p", std::vector{ObjectRef{named[0].sha256, 1}}, std::nullopt),
                 Code::LENGTH_MISMATCH, "checkpoint journal names the wrong object length");
}

TEST(Durability, RefusesBrokenLinksAndChains) {
  mvtest::FreshStore s{"/dev/shm"};
  // The digests ascend as a link requires, and the lengths add up to the 11 bytes the root
  // reports.
  const ObjectRef a{std::string(64, '1'), 5}, b{std::string(64, '2'), 6};
  Link root;
  root.operation = "op";
  root.plan = kPlan;
  root.blobs = {a, b};
  root.bytes = 11;
  const std::string good = root.canonical_bytes();
  ASSERT_TRUE(Link::parse(good));

  // Each case edits its own copy of root, so no change leaks into the next one.
  const auto with = [&](auto change) {
    Link l = root;
    change(l);
    return l.canonical_bytes();
  };
  struct Case {
    std::string what, bytes;
    Code code;
    std::string detail;
  };
  // A space after the opening brace is still valid JSON, but no longer the canonical bytes.
  std::string spaced = good;
  spaced.insert(1, " ");
  std::string extra = good;
  extra.insert(extra.size() - 1, R"(,"zzz":1)");
  for (const Case& c : std::vector<Case>{
           {"root with prev", with([&](Link& l) { l.prev = a; }), Code::MISSING_FIELD,
            "the root link of a journal names no predecessor"},
           {"later link without prev", with([](Link& l) { l.index = 3; }), Code::MISSING_FIELD,
            "journal link 3 names no predecessor; only the root may"},
           {"one digest twice", with([&](Link& l) { l.blobs = {a, {a.sha256, 9}}; }), Code::SORT_ORDER,
            "Link.blobs: refs must be strictly sorted and unique by digest"},
           {"out of order", with([&](Link& l) { l.blobs = {b, a}; }), Code::SORT_ORDER,
            "Link.blobs: refs must be strictly sorted and unique by digest"},
           {"extra key", extra, Code::UNKNOWN_FIELD, "Link: unknown field \"zzz\""},
       }) {
    SCOPED_TRACE(c.what);
    expect_refusal(Link::parse(c.bytes), c.code, c.detail);
  }
  EXPECT_FALSE(Link::parse(spaced));

  // 65,536 refs are a document; one more is not.
  Link big = root;
  big.blobs.clear();
  // Padding to 64 hex digits makes text order equal number order, so the list meets the sorting
  // rule and only its size is at fault.
  for (std::size_t i = 0; i < kRefsCap + 1; ++i) big.blobs.push_back({fmt::format("{:064x}", i), 1});
  expect_refusal(Link::parse(big.canonical_bytes()), Code::TOTAL_REFS_CAP, "Link.blobs: 65537 refs exceeds the document cap");
  big.blobs.pop_back();
  EXPECT_TRUE(Link::parse(big.canonical_bytes()));

  // A chain that skips an index, and one whose watermark falls.
  const ObjectRef root_ref = store_link(s, root);
  Link skip = root;
  skip.index = 5;
  skip.prev = root_ref;
  Link three = root;
  three.index = 3;
  three.prev = root_ref;
  const ObjectRef three_ref = store_link(s, three);
  // The head now has index 5 over a predecessor with index 3, a step of two.
  skip.prev = three_ref;
  expect_refusal(local_chain(*s.store, store_link(s, skip), kPlan), Code::SORT_ORDER,
                 "checkpoint predecessor index does not decrease by one");
  Link fall = root;
  fall.index = 1;
  fall.prev = root_ref;
  fall.bytes = 4;
  expect_refusal(local_chain(*s.store, store_link(s, fall), kPlan), Code::SORT_ORDER,
                 "journal link 1 reports 4 durable bytes, fewer than the 11 its predecessor already proved; the "
                 "watermark only moves forward");
  // Raising 4 to 20 clears the watermark of 11, which leaves the operation as the only mismatch.
  Link other = fall;
  other.bytes = 20;
  other.operation = "op2";
  expect_refusal(local_chain(*s.store, store_link(s, other), kPlan), Code::CROSS_SUBJECT_REPLAY,
                 "journal link 1 belongs to operation \"op2\", the root to \"op\"");
  expect_refusal(read_document(*s.store, {root_ref.sha256, root_ref.length + 1}, kDocCap), Code::LENGTH_MISMATCH,
                 "checkpoint document differs from its ObjectRef length");
  expect_refusal(read_document(*s.store, root_ref, 3), Code::COUNT_CAP, "checkpoint document exceeds its byte cap");
}

}  // namespace
}  // namespace morvelin_core::durability
