#include "core/base/stats.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.hpp"

extern char** environ;

namespace morvelin_core::stats {
namespace {

// Set in the environment of the re-executed test binary: the file it writes
// its snapshot to.
constexpr const char* kOutVar = "MV_STATS_FRESH_OUT";
constexpr const char* kSelf = "StatsFreshProcess.SnapshotIsAllZeros";

std::string render(const Snapshot& s) {
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", s.catalog_opens, s.presence_passes,
                     s.repo_cache_verified_reads, s.admission_batches, s.admitted_objects, s.admission_nanos,
                     s.syncs, s.sync_nanos, s.recovery_rehashed, s.recovery_removed, s.recovery_nanos);
}

// The counters of this binary have been moved by whatever tests ran before,
// and a forked child would inherit them; so the binary starts itself again
// with only this test selected, and the fresh process reports its snapshot.
TEST(StatsFreshProcess, SnapshotIsAllZeros) {
  if (const char* out = std::getenv(kOutVar)) {
    std::ofstream(out) << render(snapshot());
    return;
  }
  mvtest::Scratch dir;
  const std::string out = (dir / "snapshot").string();
  std::string filter = std::string("--gtest_filter=") + kSelf;
  std::string env_out = std::string(kOutVar) + "=" + out;
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  std::vector<char*> envp;
  // The child runs this one test whatever shard the parent belongs to.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) envp.push_back(*e);
  envp.push_back(env_out.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0), 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "0 0 0 0 0 0 0 0 0 0 0");
}

}  // namespace
}  // namespace morvelin_core::stats
