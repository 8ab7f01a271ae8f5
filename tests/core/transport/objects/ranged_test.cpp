// Ranged reads: the Content-Range grammar, the lane bookkeeping, and whole
// objects read by resumed streams and lane assemblies from nginx (real
// ranges, over HTTP and TLS) and from the scenario server's faulty origins.
#include "core/transport/objects/ranged.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/core/transport/object_peer.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sizes.hpp"

namespace morvelin_core::transport::ranged {
namespace {

using err::Code;
using mvtest::expect_refusal;
using mvtest::kMiB;

TEST(ContentRange, ParsesTheGrammarAndWritesItsResult) {
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  };
  const Case cases[] = {
      {"bytes 0-0/42", ContentRange{0, 0, 42}},
      {"  bytes   0 -  0 /  42  ", ContentRange{0, 0, 42}},
      {"bytes0-0/5", ContentRange{0, 0, 5}},
      {"bytes +5-+9/+10", ContentRange{5, 9, 10}},
      {"bytes 9-5/3", ContentRange{9, 5, 3}},
      {"bytes 0-0/18446744073709551615", ContentRange{0, 0, 18446744073709551615ull}},
      {"bytes 0-0/18446744073709551616", std::nullopt},
      {"bytes 0-0/42/7", std::nullopt},
      {"bytes 0-0/*", std::nullopt},
      {"BYTES 0-0/1", std::nullopt},
      {"bytes=0-0/5", std::nullopt},
      {"bytes -0/5", std::nullopt},
      {"bytes +-0/5", std::nullopt},
      {"bytes 0-0", std::nullopt},
      {"bytes 1 2-3/4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string value = c.value;
    EXPECT_EQ(content_range(&value), c.want);
  }
  EXPECT_EQ(content_range(nullptr), std::nullopt);
  EXPECT_EQ(written(std::nullopt), "None");
  EXPECT_EQ(written(ContentRange{0, 0, 42}), "Some((0, 0, 42))");
}

TEST(Wire, CutsClaimsStealsAndLandsInOrder) {
  const Wire cut(10 * kMiB, 4 * kMiB);
  auto segs = cut.segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].end, 4194303u);
  EXPECT_EQ(segs[1].start, 4194304u);
  EXPECT_EQ(segs[1].end, 8388607u);
  EXPECT_EQ(segs[2].end, 10485759u);
  // Segments are cut from the part size; stealing works on a 12 MiB object.
  Wire wire(12 * kMiB, 4 * kMiB);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(wire.claim(false), (std::pair<std::size_t, std::uint64_t>{i, i * 4 * kMiB}));
  // Without stealing, a lane with nothing fresh ends.
  EXPECT_EQ(wire.claim(false), std::nullopt);
  // Segment 0 is written whole; segment 2 up to 3 MiB short of its end (c).
  EXPECT_EQ(wire.advance(0, 4 * kMiB), std::nullopt);
  const std::uint64_t c = 12 * kMiB - 3 * kMiB;
  EXPECT_EQ(wire.advance(2, c), 12 * kMiB - 1);
  EXPECT_EQ(wire.landed_bytes(), 4 * kMiB);
  // Segment 1 has the most left (4 MiB): split in halves.
  auto stolen = wire.claim(true);
  ASSERT_TRUE(stolen);
  EXPECT_EQ(*stolen, (std::pair<std::size_t, std::uint64_t>{3, 6 * kMiB}));
  EXPECT_EQ(wire.segments()[1].end, 6 * kMiB - 1);
  // Now segment 2 has the most left (3 MiB): its half starts at c + 1.5 MiB.
  stolen = wire.claim(true);
  ASSERT_TRUE(stolen);
  EXPECT_EQ(*stolen, (std::pair<std::size_t, std::uint64_t>{4, c + 1572864}));
  EXPECT_EQ(wire.segments()[2].end, c + 1572863);
  // The reader's prefix follows segments in order of their bytes: segment
  // 2 done early adds nothing until segment 1 is written.
  wire.landed(2);
  EXPECT_EQ(wire.landed_bytes(), 4 * kMiB);
  EXPECT_EQ(wire.advance(1, 4 * kMiB + 1000), 6 * kMiB - 1);
  EXPECT_EQ(wire.landed_bytes(), 4 * kMiB + 1000);
  wire.landed(1);
  wire.landed(3);
  EXPECT_EQ(wire.landed_bytes(), c + 1572864);
}

TEST(Wire, JoinsSmallTailsAndFailsOnlyWithTheLastHolder) {
  Wire wire(kMiB / 2, kMiB);
  ASSERT_EQ(wire.claim(true), (std::pair<std::size_t, std::uint64_t>{0, 0}));
  // Under 1 MiB left: the second lane joins instead of splitting.
  ASSERT_EQ(wire.claim(true), (std::pair<std::size_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(wire.segments().size(), 1u);
  wire.leave(0, err::Refusal{Code::TRANSFER_FAILED, "first"});
  EXPECT_EQ(wire.failure(), std::nullopt);
  wire.leave(0, err::Refusal{Code::TRANSFER_FAILED, "second"});
  ASSERT_TRUE(wire.failure());
  EXPECT_EQ(wire.failure()->detail, "second");
  EXPECT_EQ(wire.claim(true), std::nullopt);
}

struct Nginx {
  mvtest::Scratch dir;
  mvtest::TestCa ca{dir / "ca"};
  mvtest::Nginx nginx{dir / "nginx", 60, ca.server_cert(), ca.server_key()};
  Nginx() {
    std::ifstream pem(ca.ca_cert(), std::ios::binary);
    const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(pem)), {});
    EXPECT_TRUE(http::trust_roots(bundle));
  }
  ids::ObjectRef put(const std::string& name, std::size_t length) {
    std::ofstream(nginx.www() / name, std::ios::binary) << mvtest::pattern(length);
    return mvtest::pattern_ref(length);
  }
  std::string url(bool tls, const std::string& name) const {
    return fmt::format("{}://127.0.0.1:{}/{}", tls ? "https" : "http", tls ? nginx.tls_port() : nginx.port(), name);
  }
  std::size_t requests(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& line : nginx.log()) n += line.ends_with(" /" + name);
    return n;
  }
};

TEST(FetchRanged, ChoosesWholeResumedOrLanesAgainstNginx) {
  Nginx n;
  const std::size_t length = 3 * kMiB + 12345;
  const ids::ObjectRef object = n.put("o", length);
  struct Case {
    std::uint64_t lanes;
    std::uint64_t part;
    std::size_t requests;  // probe included
  };
  const Case cases[] = {
      {0, kMiB, 1},       // no lanes: whole
      {4, 2 * kMiB, 1},   // under two parts: whole, no probe
      {1, kMiB, 1 + 4},   // one resumed stream, one ask per part
      {4, kMiB, 1 + 4},   // four lanes, one segment each
      {64, 0, 1 + 4},     // part 0 is 1 MiB; lanes stop at the segment count
  };
  std::size_t seen = 0;
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("tls {} lanes {} part {}", tls, c.lanes, c.part));
      mvtest::FreshStore store;
      mvtest::Road road;
      mvtest::FetchRecorder recorder;
      auto got = fetch_ranged(*store.store, mvtest::blob_grant(object), n.url(tls, "o"), road.road(), c.lanes, c.part,
                              &recorder);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->bytes, length);
      EXPECT_EQ(mvtest::read_all(store.store->object_path(object.sha256)), mvtest::pattern(length));
      EXPECT_EQ(n.requests("o") - seen, c.requests);
      seen = n.requests("o");
      EXPECT_EQ(recorder.last_moved, length);
      // No scratch file is left behind.
      for (const auto& e : std::filesystem::directory_iterator(store.root() / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("put-range-")) << e.path();
    }
  }
}

TEST(FetchRanged, ResumesAtTheExactByteAndRefusesLyingOrigins) {
  mvtest::ObjectPeer peer;
  const std::size_t length = 3 * kMiB;
  const ids::ObjectRef object = mvtest::pattern_ref(length);
  const std::string id = "sha256:" + object.sha256;
  for (const char* scenario : {"cut-second", "cutting"}) {
    // A break costs only the bytes not yet received: the next ask starts at
    // the exact byte where the stream broke, and bytes reset the ask count.
    SCOPED_TRACE(scenario);
    mvtest::FreshStore store;
    mvtest::Road road;
    auto got = fetch_ranged(*store.store, mvtest::blob_grant(object), peer.url(scenario, length), road.road(), 1,
                            kMiB, nullptr);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(mvtest::read_all(store.store->object_path(object.sha256)), mvtest::pattern(length));
  }
  EXPECT_EQ(peer.ranges("cut-second"),
            (std::vector<std::string>{"bytes=0-0", "bytes=0-1048575", "bytes=100000-1048575", "bytes=1048576-2097151",
                                      "bytes=2097152-3145727"}));
  const auto cutting = peer.ranges("cutting");
  ASSERT_GT(cutting.size(), 3u);
  EXPECT_EQ(cutting[2], "bytes=100000-1048575");
  struct Case {
    const char* scenario;
    std::uint64_t lanes;
    Code code;
    std::string detail;
  };
  const Case cases[] = {
      {"wrong-total", 1, Code::LENGTH_MISMATCH,
       id + ": the plan declares 3145728 B and the origin's Content-Range says 3145729 B \u2014 the two halves of an "
            "identity may not disagree"},
      {"forgetting", 1, Code::TRANSFER_FAILED,
       "asked for bytes=0-1048575 and the origin answered 200 \u2014 it stopped honouring ranges mid-object, which no "
       "re-ask can fix"},
      {"forgetting", 2, Code::TRANSFER_FAILED,
       "part 0: asked for bytes=0-1048575 and the origin answered 200 \u2014 it stopped honouring ranges mid-object, "
       "which is a fact about the origin and not something a re-ask can fix"},
      {"shifting", 1, Code::TRANSFER_FAILED,
       "asked for bytes=0-1048575 of 3145728 B and the origin answered Content-Range Some((1, 1048575, 3145728))"},
      {"shifting", 3, Code::TRANSFER_FAILED,
       "part 0: asked for bytes=0-1048575 of 3145728 B and the origin answered Content-Range Some((1, 1048575, "
       "3145728))"},
      {"busy", 1, Code::TRANSFER_FAILED, id + ": the object store answered 503 on every attempt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} lanes {}", c.scenario, c.lanes));
    mvtest::FreshStore store;
    mvtest::Road road;
    auto got = fetch_ranged(*store.store, mvtest::blob_grant(object), peer.url(c.scenario, length), road.road(),
                            c.lanes, kMiB, nullptr);
    if (c.lanes == 1) {
      expect_refusal(got, c.code, c.detail);
    } else {
      // Lanes race: whichever part's lane gave up first names the failure.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      bool matched = false;
      for (std::uint64_t i = 0; i < 3; ++i) {
        std::string want = c.detail;
        const std::string range = fmt::format("bytes={}-{}", i * kMiB, (i + 1) * kMiB - 1);
        want.replace(want.find("part 0"), 6, fmt::format("part {}", i));
        want.replace(want.find("bytes=0-1048575"), 15, range);
        if (const auto some = want.find("Some((1, 1048575"); some != std::string::npos)
          want.replace(some, 16, fmt::format("Some(({}, {}", i * kMiB + 1, (i + 1) * kMiB - 1));
        matched = matched || got.error().detail == want;
      }
      EXPECT_TRUE(matched) << got.error().detail;
    }
    EXPECT_FALSE(std::filesystem::exists(store.store->object_path(object.sha256)));
  }
}

}  // namespace
}  // namespace morvelin_core::transport::ranged
