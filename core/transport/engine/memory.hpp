// Memory headroom of this process: how much memory it may still use before
// it meets a limit, counting page cache the kernel can reclaim as free. The
// tightest of three sources counts: the cgroup v2 memory controller of the
// process's cgroup and every ancestor, the cgroup v1 controller, and the
// kernel's MemAvailable estimate. A source that cannot be read is not
// counted; when none can, the memory is unknown and nothing is capped.
// Nothing here fails, writes or caches; every call reads the files afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morvelin_core::transport::memory {

// Memory per transfer stream.
inline constexpr std::uint64_t kStreamBytes = 2u << 20;

// Where the accounting files live; the real locations unless a test points
// elsewhere.
struct Sources {
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  std::filesystem::path v1_memory = "/sys/fs/cgroup/memory";
  std::filesystem::path meminfo = "/proc/meminfo";
};

// Bytes still available to this process; none when unknown.
std::optional<std::uint64_t> memory_available(const Sources& sources = {});
// min(requested, available / 2 MiB) when known, else requested; at least 1.
std::uint64_t transfer_streams(std::uint64_t requested, const Sources& sources = {});
// One controller: limit − (usage − reclaimable cache under `cache_key`),
// each difference floored at 0; none when limit or usage is unreadable.
std::optional<std::uint64_t> headroom(const std::filesystem::path& dir, const std::string& limit,
                                      const std::string& usage, const std::string& cache_key);
// A file holding one unsigned decimal ("+" allowed, white space trimmed).
std::optional<std::uint64_t> number(const std::filesystem::path& path);

}  // namespace morvelin_core::transport::memory
