/*
 * Runs providers::pull against a loopback provider and a fresh object store, checking which bytes
 * are fetched and which members are refused. Both tests register listings and file answers first,
 * call start() once, and only then pull. The success test pulls one repository twice into the same
 * store, so what the second call holds depends on what the first left there. The refusal test
 * gives each faulty listing or body its own repository and compares error code and message.
 */
#include "core/providers/pull.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "tests/core/providers/world.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sizes.hpp"

namespace {

namespace providers = morvelin_core::providers;
using morvelin_core::err::Code;

using mvtest::kAnonymous;
using mvtest::kMiB;


// Sums the bytes reported per path. The callback captures this, so the object must stay alive and
// in place for as long as a pull may call it.
struct Progress {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> moved;  // guarded by mutex
  providers::PullProgress callback() {
    return [this](std::string_view path, std::uint64_t n) {
      std::lock_guard lock(mutex);
      // The count is added as an increment: reports of 10 and then 7 leave 17. A path seen for the
      // first time starts from zero.
      moved[std::string(path)] += n;
    };
  }
};

// The provider redirects file downloads to nginx, which serves the bytes.
TEST(ProviderPull, FetchesEachDigestOnceAndNothingHeldTheSecondTime) {
  mvtest::Scratch dir;
  mvtest::Nginx nginx(dir / "nginx", 60);
  const std::string big = mvtest::pattern(3 * kMiB + 17);
  const std::string small = mvtest::pattern(77);
  mvtest::write_file(nginx.www() / "big", big);
  mvtest::write_file(nginx.www() / "small", small);
  // Doubled braces are fmt escapes for literal ones, so the result is a JSON answer with status
  // 302 and a location header naming a file on nginx.
  const auto nginx_url = [&](const std::string& name) {
    return fmt::format(R"({{"status": 302, "headers": [["location", "http://127.0.0.1:{}/{}"]]}})", nginx.port(), name);
  };
  mvtest::Provider p;
  // The rows differ in what they state: two paths share one digest and size, zero.bin has a digest
  // but size 0, config.json has only a size, and notes.txt has neither.
  p.add(mvtest::tree_target("m"), mvtest::tree_json({mvtest::lfs_row("a.safetensors", mvtest::pattern_ref(big.size()).sha256, big.size()),
                                      mvtest::lfs_row("copy.safetensors", mvtest::pattern_ref(big.size()).sha256, big.size()),
                                      mvtest::lfs_row("zero.bin", mvtest::pattern_ref(77).sha256, 0),
                                      mvtest::plain_row("config.json", 2),
                                      R"({"type": "file", "path": "notes.txt"})"}));
  p.add(mvtest::file_target("m", "a.safetensors"), nginx_url("big"));
  p.add(mvtest::file_target("m", "copy.safetensors"), nginx_url("big"));
  p.add(mvtest::file_target("m", "zero.bin"), nginx_url("small"));
  p.add(mvtest::file_target("m", "config.json"), R"({"body": "{}"})");
  p.add(mvtest::file_target("m", "notes.txt"), R"({"body": "hello"})");
  p.start();
  mvtest::FreshStore fresh;

  Progress first;
  auto pulled = providers::pull(*fresh.store, mvtest::hf_source("m"), p.endpoints(), kAnonymous, {}, first.callback());
  ASSERT_TRUE(pulled) << pulled.error().text();
  const std::string big_sha = mvtest::pattern_ref(big.size()).sha256;
  // Rows are in path order and give path, digest, length, bytes fetched and held. The length is
  // the real one: zero.bin is listed with 0 but comes back as 77.
  const std::vector<providers::Pulled> want = {
      {"a.safetensors", big_sha, big.size(), big.size(), false},
      {"config.json", mvtest::oracle_hex("{}"), 2, 2, false},
      // Same bytes as a.safetensors: fetched once, for the first path, and
      // not held, since the store lacked them when the pull began.
      {"copy.safetensors", big_sha, big.size(), 0, false},
      {"notes.txt", mvtest::oracle_hex("hello"), 5, 5, false},
      {"zero.bin", mvtest::pattern_ref(77).sha256, 77, 77, false},
  };
  EXPECT_EQ(*pulled, want);
  EXPECT_EQ(first.moved["a.safetensors"], big.size());
  // count() is used because operator[] would insert a zero entry and hide whether the path was
  // ever reported.
  EXPECT_EQ(first.moved.count("copy.safetensors"), 0u);
  EXPECT_EQ(first.moved["notes.txt"], 5u);
  for (const auto& w : want) EXPECT_TRUE(fresh.store->record_valid(w.sha256)) << w.path;
  std::size_t big_bodies = 0;
  for (const auto& line : nginx.log()) big_bodies += line.ends_with(" /big");
  // Only a lower bound is set on requests for the big body; the count itself serves as the
  // baseline for the second pull.
  EXPECT_GE(big_bodies, 1u);

  auto again = providers::pull(*fresh.store, mvtest::hf_source("m"), p.endpoints(), kAnonymous, {}, {});
  ASSERT_TRUE(again) << again.error().text();
  for (const auto& got : *again) {
    SCOPED_TRACE(got.path);
    // Members without a stated digest must be read to be known.
    const bool undigested = got.path == "config.json" || got.path == "notes.txt";
    EXPECT_EQ(got.held, !undigested);
    // config.json costs its 2 bytes again and notes.txt its 5, while members with a stated digest
    // cost none, even zero.bin with its listed size of 0.
    EXPECT_EQ(got.fetched, undigested ? got.length : 0u);
  }
  std::size_t after = 0;
  for (const auto& line : nginx.log()) after += line.ends_with(" /big");
  EXPECT_EQ(after, big_bodies);
}

TEST(ProviderPull, RefusesMembersItCannotPinOrBound) {
  mvtest::Provider p;
  p.add(mvtest::tree_target("zero"), mvtest::tree_json({mvtest::lfs_row("w.safetensors", std::string(64, 'a'), 0)}));
  p.add(mvtest::file_target("zero", "w.safetensors"), R"({"body": ""})");
  // One byte over the 67108864 limit, and no file answer is registered, since the listed size
  // alone decides.
  p.add(mvtest::tree_target("big"), mvtest::tree_json({mvtest::plain_row("w.bin", 64 * kMiB + 1)}));
  p.add(mvtest::tree_target("unsized"), mvtest::tree_json({R"({"type": "file", "path": "w.bin"})"}));
  // With no size in the listing the excess shows only during transfer, when byte 67108865 passes
  // the cap.
  p.add(mvtest::file_target("unsized", "w.bin"), R"({"pattern": 67108865})");
  p.add(mvtest::tree_target("short"), mvtest::tree_json({mvtest::plain_row("w.bin", 10)}));
  // The body has 9 bytes where the listing states 10.
  p.add(mvtest::file_target("short", "w.bin"), R"({"body": "nine byte"})");
  p.start();
  mvtest::FreshStore fresh;
  struct Case {
    std::string repo;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {"zero", Code::LENGTH_MISMATCH, "w.safetensors: origin reports a zero-length member"},
      {"big", Code::SIZE_CAP, "w.bin: an unidentified member may not exceed 67108864 bytes"},
      {"unsized", Code::SIZE_CAP, "response body passed the 67108864 B cap and was cut there"},
      {"short", Code::LENGTH_MISMATCH, "w.bin: body length disagrees with the listing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    mvtest::expect_refusal(providers::pull(*fresh.store, mvtest::hf_source(c.repo), p.endpoints(), kAnonymous, {}, {}), c.code,
                           c.message);
  }
  // Shows that the refusal came before any request for the file.
  EXPECT_EQ(p.asked(mvtest::file_target("big", "w.bin")), 0u);
}

}  // namespace
