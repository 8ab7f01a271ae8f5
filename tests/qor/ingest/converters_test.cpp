// The golden suite of `ingest golden` against transforms broken on purpose:
// a reordering that leaves the bytes where they were must fail the suite
// even though it trivially reassembles its input.
#include "qor/ingest/converters.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/scratch.hpp"

namespace {

namespace convert = morvelin_core::ingest::convert;
namespace fill = morvelin_core::fill;

struct ConverterRan {
  int status;
  std::string out;
};

// Runs the suite with standard output sent to a file.
ConverterRan golden(const qor::ingest::CasesOf& cases_of) {
  mvtest::Scratch dir;
  const std::string path = (dir / "out").string();
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDOUT_FILENO);
  const int status = qor::ingest::run_golden(cases_of);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(f);
  return {status, mvtest::read_all(path)};
}

TEST(IngestGolden, TheReviewedCasesHold) {
  const ConverterRan r = golden([](const convert::Converter& c) { return convert::golden_cases(c); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  8 golden cases reassembled, 3 wrong-order arms fired\n"), std::string::npos) << r.out;
}

TEST(IngestGolden, ATransformThatMovesNothingFailsTheSuite) {
  struct Case {
    fill::Xform xform;
    std::string line;
  };
  const std::vector<Case> cases = {
      {fill::Xform::SwapHalves{0}, "  MISS broken: unchanged fused halves were accepted\n"},
      // Every block of every group kept in place: the grouped and the flat
      // reading agree, so skipping the reorder would go unnoticed.
      {fill::Xform::Split{0, 4, {1, 0, 0}, 8}, "  MISS broken: the wrong split produced the same bytes\n"},
  };
  for (const Case& c : cases) {
    const ConverterRan r = golden([&](const convert::Converter& conv) {
      std::vector<convert::GoldenCase> out = convert::golden_cases(conv);
      if (conv.name == "h3.native/2") out.push_back({"broken", c.xform});
      return out;
    });
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.line), std::string::npos);
  }
}

}  // namespace
