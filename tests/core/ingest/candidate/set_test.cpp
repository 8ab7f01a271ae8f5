/*
 * Checks that the digest of a candidate set depends only on which ids it holds. The table spells
 * out the canonical JSON array for each input and compares its object id with the digest; the
 * second test compares digests of differing lists directly.
 */
#include "core/ingest/candidate/set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format/ids.hpp"

namespace morvelin_core::ingest::stamp {
namespace {

std::string id(char c) { return "sha256:" + std::string(64, c); }

TEST(CandidateSet, DigestOfTheSortedDistinctArray) {
  struct Row {
    const char* what;
    std::vector<std::string> ids;
    std::string array;  // the canonical JSON the digest must be taken over
  };
  const Row rows[] = {
      {"empty", {}, "[]"},
      {"one", {id('a')}, "[\"" + id('a') + "\"]"},
      {"sorted bytewise", {id('b'), id('a')}, "[\"" + id('a') + "\",\"" + id('b') + "\"]"},
      {"repeats dropped", {id('b'), id('a'), id('b'), id('a')}, "[\"" + id('a') + "\",\"" + id('b') + "\"]"},
      // Bytewise: a digit sorts before a lowercase letter.
      {"digits first", {id('f'), id('0')}, "[\"" + id('0') + "\",\"" + id('f') + "\"]"},
  };
  // The expected side hashes the literal text, so a stray space or another order in the array
  // would fail.
  for (const Row& r : rows) EXPECT_EQ(candidate_set_digest(r.ids), ids::object_id(r.array)) << r.what;
}

TEST(CandidateSet, OrderAndRepetitionTakeNoPart) {
  const std::vector<std::string> a = {id('1'), id('2'), id('3')};
  const std::vector<std::string> b = {id('3'), id('1'), id('3'), id('2')};
  EXPECT_EQ(candidate_set_digest(a), candidate_set_digest(b));
  // Dropping id 3 must change the digest, which rules out a result that ignores its input.
  EXPECT_NE(candidate_set_digest(a), candidate_set_digest(std::vector<std::string>{id('1'), id('2')}));
}

}  // namespace
}  // namespace morvelin_core::ingest::stamp
