/*
 * Checks how available memory is worked out and turned into a stream count, against text files
 * laid out like the kernel's. Each test writes those files under its own scratch directory and
 * passes their paths in, so the machine's real limits play no part. Files are rewritten between
 * checks, so later expectations build on what earlier steps left.
 */
#include "core/transport/engine/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scratch.hpp"

namespace {

namespace memory = morvelin_core::transport::memory;
namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1ull << 30;

// A fake /proc and /sys/fs/cgroup under a scratch directory.
struct FakeHost {
  mvtest::Scratch dir;
  // Built from dir, which must therefore stay declared before it.
  memory::Sources sources{dir / "self_cgroup", dir / "cg", dir / "cg/memory", dir / "meminfo"};

  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  void v2(const std::string& level, std::string max, std::uint64_t current, std::uint64_t file) {
    write("cg/" + level + "/memory.max", max + "\n");
    write("cg/" + level + "/memory.current", std::to_string(current) + "\n");
    write("cg/" + level + "/memory.stat", "anon 5\nfile " + std::to_string(file) + "\nfile_mapped 1\n");
  }
};

TEST(Memory, TheTightestSourceCounts) {
  FakeHost h;
  h.write("self_cgroup", "1:name=systemd:/x\n0::/app/worker\n");
  h.v2("app/worker", std::to_string(8 * GiB), 6 * GiB, 1 * GiB);
  // Cached file pages are taken off the usage: 8 - (6 - 1) = 3 GiB. The 1536 streams below work
  // out at 2 MiB each.
  EXPECT_EQ(memory::memory_available(h.sources), 3 * GiB);
  EXPECT_EQ(memory::transfer_streams(10000, h.sources), 1536u);
  h.v2("app", std::to_string(4 * GiB), 3 * GiB, 0);
  EXPECT_EQ(memory::memory_available(h.sources), 1 * GiB) << "a tighter parent wins";
  h.write("meminfo", "MemTotal: 1 kB\nMemAvailable:   16384 kB\n");
  EXPECT_EQ(memory::memory_available(h.sources), 16384u * 1024);
}

TEST(Memory, UnlimitedLevelsAndOddFilesDoNotCount) {
  FakeHost h;
  EXPECT_EQ(memory::memory_available(h.sources), std::nullopt);
  EXPECT_EQ(memory::transfer_streams(7, h.sources), 7u);
  EXPECT_EQ(memory::transfer_streams(0, h.sources), 1u);
  h.write("self_cgroup", "0::/a\n");
  h.v2("a", "max", 5, 0);
  h.v2("", "max", 5, 0);
  // Without the kB unit the line is not counted.
  h.write("meminfo", "MemAvailable: 16384\n");
  EXPECT_EQ(memory::memory_available(h.sources), std::nullopt);
  // total_cache is the figure used: 80 exceeds the usage of 50, so nothing is taken off the 100.
  // Using cache would give 100 - (50 - 1) = 51.
  h.write("cg/memory/memory.limit_in_bytes", "+100\n");
  h.write("cg/memory/memory.usage_in_bytes", "50\n");
  h.write("cg/memory/memory.stat", "cache 1\ntotal_cache 80\n");
  EXPECT_EQ(memory::memory_available(h.sources), 100u) << "usage below the cache counts as 0";
  // Usage above the limit must give 0, not a wrapped unsigned value, and one stream is still
  // granted.
  h.write("cg/memory/memory.usage_in_bytes", "500\n");
  h.write("cg/memory/memory.stat", "");
  EXPECT_EQ(memory::memory_available(h.sources), 0u);
  EXPECT_EQ(memory::transfer_streams(9, h.sources), 1u);
  // 2^64 is one past the largest 64-bit value and is refused, not wrapped to 0.
  h.write("n", " 18446744073709551616 ");
  EXPECT_EQ(memory::number(h.dir / "n"), std::nullopt);
  h.write("n", " +42\n");
  EXPECT_EQ(memory::number(h.dir / "n"), 42u);
}

}  // namespace
