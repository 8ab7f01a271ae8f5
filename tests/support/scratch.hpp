// Test helpers: scratch directories on a chosen filesystem, whole-file
// reads and writes, and running a check in a forked child whose
// process-wide changes (limits, user ids) must not leak into the test binary.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace mvtest {

// A fresh directory under `base` (default /tmp, an ext4 path here; /dev/shm
// is tmpfs), removed with everything in it when the value goes.
class Scratch {
 public:
  explicit Scratch(const std::filesystem::path& base = "/tmp") {
    std::string tmpl = (base / "mvtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The bases of the two filesystems a store test runs on, ext4 and tmpfs,
// whose syncs, allocation and file sizes differ; and the test-name suffix
// of each, for INSTANTIATE_TEST_SUITE_P's name generator.
inline constexpr const char* kStoreBases[] = {"/tmp", "/dev/shm"};
inline constexpr auto filesystem_name = [](const auto& info) {
  return std::string(std::string_view(info.param) == "/tmp" ? "ext4" : "tmpfs");
};

// The whole content of `p`; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `bytes` as the whole content of `p`, making its missing parents.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `body` in a forked child and returns its result (0 = success; any
// other value names the check that failed), or -1 when the child died.
inline int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mvtest
