// The plane tests' handle on the stand-in CUDA driver (tests/plane/
// fake_cuda.cpp): its control entry points, found in the same library the
// plane loads by name through the tests' library path, and a scope that
// starts and ends each test with every injected failure disarmed.
#pragma once

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "plane/cuda.hpp"

extern char** environ;

namespace mvtest::fake_cuda {

struct Control {
  void (*fail)(const char* entry, unsigned long long nth, unsigned long long count, int result) = nullptr;
  void (*set)(const char* knob, long long value) = nullptr;
  unsigned long long (*calls)(const char* entry) = nullptr;
  long long (*count)(const char* what) = nullptr;
  void (*reset)() = nullptr;
  int (*swap)(unsigned long long a, unsigned long long b) = nullptr;
};

inline const Control& control() {
  static const Control c = [] {
    Control out;
    void* lib = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "the stand-in libcuda.so.1 is not on the library path: run under ctest, or set "
                           "LD_LIBRARY_PATH=<build>/fake-cuda (%s)\n", ::dlerror());
      std::abort();
    }
    out.fail = reinterpret_cast<decltype(out.fail)>(::dlsym(lib, "fake_cuda_fail"));
    out.set = reinterpret_cast<decltype(out.set)>(::dlsym(lib, "fake_cuda_set"));
    out.calls = reinterpret_cast<decltype(out.calls)>(::dlsym(lib, "fake_cuda_calls"));
    out.count = reinterpret_cast<decltype(out.count)>(::dlsym(lib, "fake_cuda_count"));
    out.reset = reinterpret_cast<decltype(out.reset)>(::dlsym(lib, "fake_cuda_reset"));
    out.swap = reinterpret_cast<decltype(out.swap)>(::dlsym(lib, "fake_cuda_swap"));
    if (!out.fail || !out.set || !out.calls || !out.count || !out.reset || !out.swap) {
      std::fprintf(stderr, "libcuda.so.1 on the library path is not the stand-in driver\n");
      std::abort();
    }
    return out;
  }();
  return c;
}

// Every test that drives the stand-in holds one: failures armed by an
// earlier test never leak into the next, and the plane's driver is loaded.
//
// Live objects are counted from the scope's start: a test that poisons a
// plane leaves its device memory mapped for good, as a plane must, and the
// tests after it, in whatever order they run, see only their own objects.
// "oom_after" likewise counts the chunk bytes made since the start.
struct Scope {
  Scope() {
    control().reset();
    auto d = morvelin_plane::cuda::driver();
    if (!d) ADD_FAILURE() << d.error().display();
    for (std::size_t i = 0; i < std::size(kLive); ++i) base_[i] = control().count(kLive[i]);
  }
  ~Scope() { control().reset(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void fail(const char* entry, unsigned long long nth, int result, unsigned long long count = 1) const {
    control().fail(entry, nth, count, result);
  }
  void set(const char* knob, long long value) const {
    control().set(knob, std::string_view(knob) == "oom_after" && value >= 0 ? value + base("chunk_bytes") : value);
  }
  unsigned long long calls(const char* entry) const { return control().calls(entry); }
  long long count(const char* what) const {
    const long long live = control().count(what);
    return live < 0 ? live : live - base(what);
  }
  int swap(unsigned long long a, unsigned long long b) const { return control().swap(a, b); }
  const morvelin_plane::cuda::Driver& driver() const { return **morvelin_plane::cuda::driver(); }

 private:
  static constexpr const char* kLive[] = {"chunks", "chunk_bytes", "mappings",   "reservations",
                                          "events", "streams",     "registered", "host_allocs"};
  long long base(std::string_view what) const {
    for (std::size_t i = 0; i < std::size(kLive); ++i)
      if (what == kLive[i]) return base_[i];
    return 0;
  }
  long long base_[std::size(kLive)] = {};
};

// Device `ordinal`'s primary context made current on the calling thread
// for the guard's life, as a consumer of the driver has one current before
// it makes a stream or copies: the stand-in refuses both without one.
inline morvelin_plane::cuda::CtxGuard current(std::int32_t ordinal = 0) {
  auto ctx = morvelin_plane::cuda::primary_context(ordinal);
  if (!ctx) ADD_FAILURE() << ctx.error().display();
  auto guard = morvelin_plane::cuda::CtxGuard::enter(ctx ? ctx->second : nullptr);
  if (!guard) {
    ADD_FAILURE() << guard.error().display();
    std::abort();
  }
  return std::move(*guard);
}

// Runs `program` with `args` and LD_LIBRARY_PATH set to `library_path` (the
// rest of the environment kept); its standard output, or "" when it could
// not run or did not exit with 0.
inline std::string run_with_library_path(const std::string& program, std::vector<std::string> args,
                                         const std::string& library_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
  env.push_back("LD_LIBRARY_PATH=" + library_path);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), program);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

}  // namespace mvtest::fake_cuda
