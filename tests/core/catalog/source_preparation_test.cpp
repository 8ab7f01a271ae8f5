// Model-source preparation rows on a real catalog: begin, resume, commit,
// repeat, conflicts, listing and release.
#include <gtest/gtest.h>

#include "core/catalog/source_preparation.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace catalog = morvelin_core::catalog;
using morvelin_core::err::Code;

const std::string kRequest = "sha256:" + std::string(64, 'a');
const std::string kOther = "sha256:" + std::string(64, 'b');

TEST(SourcePreparationRows, Lifecycle) {
  mvtest::Scratch dir;
  const auto st = *morvelin_core::store::Store::init(dir / "s");
  const auto cat = catalog::Catalog::at(st.root());
  // With the last argument false, an unknown operation is refused instead of begun. The same call
  // closes the test, where it shows that a released operation counts as unknown again.
  mvtest::expect_refusal(catalog::begin_source_preparation(cat, "op", kRequest, false), Code::ROOT_ABSENT,
                         "predecessor operation is no longer retained");
  {
    // The inner block sets how long the writer lives: while `begun` holds its SourceOpen, a second
    // begin is busy even with the same request. Once the block ends, the next begin gets past that
    // check and is judged by its request.
    auto begun = catalog::begin_source_preparation(cat, "op", kRequest, true);
    ASSERT_TRUE(begun) << begun.error().text();
    ASSERT_TRUE(std::holds_alternative<catalog::SourceOpen>(*begun));
    // A second writer of the same id while the first lives.
    mvtest::expect_refusal(catalog::begin_source_preparation(cat, "op", kRequest, true), Code::STORE_BUSY,
                           "operation already has a live writer");
  }
  mvtest::expect_refusal(catalog::begin_source_preparation(cat, "op", kOther, true), Code::TRANSACTION_CONFLICT,
                         "same model-source operation id binds a different request");
  // The row outlives its writer: the operation is still listed after the block, which is what lets
  // a later begin find the bound request.
  EXPECT_EQ(*catalog::model_source_operations(cat), std::vector<std::string>{"op"});

  const std::vector<catalog::SourcePreparationResult> results = {{"a", "as-is/1", std::string(64, 'c'), 10},
                                                                 {"b", "as-is/1", std::string(64, 'd'), 20}};
  struct Case {
    std::string name;
    std::vector<catalog::SourcePreparationResult> results;
    std::string request;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no results", {}, kRequest, Code::MISSING_FIELD, "source preparation produced no profiles"},
      {"unsorted", {results[1], results[0]}, kRequest, Code::SORT_ORDER,
       "source preparation results must be sorted uniquely by slot"},
      {"zero length", {{"a", "as-is/1", std::string(64, 'c'), 0}}, kRequest, Code::LENGTH_MISMATCH,
       "source preparation Manifest has zero length"},
      {"another request", results, kOther, Code::TRANSACTION_CONFLICT,
       "source preparation changed before result commit"},
  };
  // These run before the good commit and must leave the row as it was, or the commit after the
  // loop would be refused. Each case breaks one rule: the unsorted one swaps slots a and b, and
  // the last one offers valid results under the wrong request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::expect_refusal(catalog::commit_source_preparation(cat, "op", c.request, c.results), c.code, c.detail);
  }
  ASSERT_TRUE(catalog::commit_source_preparation(cat, "op", kRequest, results));
  // Results are committed once; even identical ones are refused the second time. A caller that
  // repeats its work learns of them from begin, which now returns SourcePrepared with the stored
  // list instead of an open writer.
  mvtest::expect_refusal(catalog::commit_source_preparation(cat, "op", kRequest, results), Code::TRANSACTION_CONFLICT,
                         "source preparation changed before result commit");
  auto again = catalog::begin_source_preparation(cat, "op", kRequest, true);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<catalog::SourcePrepared>(*again));
  EXPECT_EQ(std::get<catalog::SourcePrepared>(*again).results, results);

  // A failing removal keeps everything; a working one ends the operation.
  auto refused = catalog::release_source_preparation(
      cat, "op", [] { return morvelin_core::err::Result<void>(morvelin_core::err::refuse(Code::IO_FAILED, "no")); });
  EXPECT_FALSE(refused);
  EXPECT_EQ(*catalog::model_source_operations(cat), std::vector<std::string>{"op"});
  // Counts the removals that ran: one for the release that finds the row, and none for the repeat,
  // which succeeds without calling its callback.
  int removed = 0;
  ASSERT_TRUE(catalog::release_source_preparation(cat, "op", [&] {
    ++removed;
    return morvelin_core::err::Result<void>();
  }));
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(catalog::model_source_operations(cat)->empty());
  EXPECT_TRUE(catalog::release_source_preparation(cat, "op", [&] {
    ++removed;
    return morvelin_core::err::Result<void>();
  }));
  EXPECT_EQ(removed, 1);
  mvtest::expect_refusal(catalog::begin_source_preparation(cat, "op", kRequest, false), Code::ROOT_ABSENT,
                         "predecessor operation is no longer retained");
}

TEST(SourcePreparationRows, OperationIds) {
  struct Case {
    std::string id;
    std::optional<std::string> detail;  // none: accepted
  };
  // The bound is inclusive: 128 characters pass and 129 do not. All refusals share the code
  // KEY_GRAMMAR, so the sentence is what shows which rule spoke: length, character set, or being a
  // single path segment, which `a/b` and `..` fail.
  const std::vector<Case> cases = {
      {"op-1.x_Y", std::nullopt},
      {std::string(128, 'o'), std::nullopt},
      {std::string(129, 'o'), "model-source operation: name length 129 out of bounds"},
      {"", "model-source operation: name length 0 out of bounds"},
      {"a b", "model-source operation: \"a b\" leaves the ASCII name grammar"},
      {"a/b", "model-source operation is one ordinary path segment"},
      {"..", "model-source operation is one ordinary path segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = catalog::source_operation_id(c.id);
    if (!c.detail) EXPECT_TRUE(r);
    else mvtest::expect_refusal(r, Code::KEY_GRAMMAR, *c.detail);
  }
}

}  // namespace
