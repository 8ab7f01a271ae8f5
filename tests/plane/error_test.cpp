/*
 * Pins the wording and variant position of plane errors, then checks that a copied error shares no
 * state with its source. The first test walks a table of errors, built directly or through the io
 * and source helpers, and compares index and full text row by row. The second edits copies in
 * place and looks at the originals again.
 */
#include "plane/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvelin_plane {
namespace {

namespace err = morvelin_core::err;

TEST(PlaneError, DisplayTexts) {
  struct Case { Error error; std::size_t index; std::string text; };
  // Positions run from 0 to 10, so reordering the variant's alternatives fails here even when the
  // texts still match. UINT64_MAX must print unsigned. Blockers are quoted and escaped, a newline
  // becoming a backslash and an n, which keeps the message on one line; an empty list prints as
  // [].
  const Case cases[] = {
      {Error{Error::Cuda{"cuMemcpyHtoDAsync", 700, "CUDA_ERROR_ILLEGAL_ADDRESS"}}, 0,
       "cuda driver: cuMemcpyHtoDAsync failed with CUDA_ERROR_ILLEGAL_ADDRESS (700)"},
      {Error{Error::Cuda{"cuInit", -1, "?"}}, 0, "cuda driver: cuInit failed with ? (-1)"},
      {Error{Error::CudaUnavailable{"no driver"}}, 1, "cuda driver unavailable: no driver"},
      {Error{Error::BudgetExceeded{"vram", UINT64_MAX, 0}}, 2,
       "budget exceeded in vram: requested 18446744073709551615 bytes, 0 available"},
      {Error{Error::Shortfall{"pinned", 4096, 0, {}}}, 3,
       "shortfall in pinned: need 4096 bytes, 0 free; evicting lower priorities is not enough, blocked by []"},
      {Error{Error::Shortfall{"vram", 1, 2, {"a\"b#0@pinned", "c\\d\n#1@pinned (filling elsewhere)"}}}, 3,
       "shortfall in vram: need 1 bytes, 2 free; evicting lower priorities is not enough, blocked by "
       "[\"a\\\"b#0@pinned\", \"c\\\\d\\n#1@pinned (filling elsewhere)\"]"},
      {Error{Error::BelowFloor{"pinned", 3, 2}}, 4, "below floor in pinned: need 3 bytes, the whole budget is 2"},
      {Error{Error::LeaseViolation{"close cursor", 0, 3, "region 2 on device 1"}}, 5,
       "close cursor refused: 0 live and 3 pending lease(s) cover region 2 on device 1"},
      {Error{Error::Poisoned{"first"}}, 6, "poisoned: first"},
      {Error{Error::Invalid{"tier"}}, 7, "invalid: tier"},
      {Error::io("memfd_create", EMFILE), 8, "io: memfd_create: Too many open files (os error 24)"},
      {Error::source(err::Refusal{err::Code::OBJECT_ABSENT, "gone"}), 9, "source: OBJECT_ABSENT: gone"},
      {Error{Error::Closed{}}, 10, "closed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(PlaneError, CopiesAreIndependent) {
  Error first{Error::Shortfall{"vram", 1, 0, {"a#0@pinned"}}};
  Error copy = first;
  std::get<Error::Shortfall>(copy.kind).blockers.push_back("b#1@pinned");
  // Appending and overwriting both matter: the comparison below catches shared storage through the
  // length or the contents.
  std::get<Error::Shortfall>(copy.kind).blockers[0] = "changed";
  EXPECT_EQ(std::get<Error::Shortfall>(first.kind).blockers, std::vector<std::string>{"a#0@pinned"});
  // Both are Shortfall with equal numbers, so only the blockers tell them apart.
  EXPECT_NE(first, copy);
  Error source = Error::source(err::Refusal{err::Code::IO_FAILED, "x"});
  Error source_copy = source;
  std::get<Error::Source>(source_copy.kind).refusal.detail = "y";
  EXPECT_EQ(source.display(), "source: IO_FAILED: x");
}

}  // namespace
}  // namespace morvelin_plane
