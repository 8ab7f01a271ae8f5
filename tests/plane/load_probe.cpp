// Loads the CUDA driver the way the plane does, twice, in a process of its
// own (the load is once per process), and prints one line per use: "loaded"
// or the error's display text, then the number of cuInit calls the stand-in
// driver saw when one was loaded.
//
// Arguments, all optional:
//   init=N            before the first use, open the stand-in driver by its
//                     name and make its cuInit return N
//   place=FILE:DIR    between the two uses, copy FILE into DIR (a directory
//                     of the library path), so a retried load would find it
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "plane/cuda.hpp"

namespace {

void use(int n) {
  auto d = morvelin_plane::cuda::driver();
  std::printf("%d: %s\n", n, d ? "loaded" : d.error().display().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string place;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("init=")) {
      void* lib = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
      if (!lib) return 3;
      auto set = reinterpret_cast<void (*)(const char*, long long)>(::dlsym(lib, "fake_cuda_set"));
      if (!set) return 3;
      set("init_result", std::atoll(argv[i] + 5));
    } else if (arg.starts_with("place=")) {
      place = std::string(arg.substr(6));
    }
  }
  use(1);
  if (!place.empty()) {
    const auto colon = place.find(':');
    const std::filesystem::path file = place.substr(0, colon), dir = place.substr(colon + 1);
    std::filesystem::copy_file(file, dir / file.filename());
  }
  use(2);
  if (void* lib = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
    if (auto calls = reinterpret_cast<unsigned long long (*)(const char*)>(::dlsym(lib, "fake_cuda_calls")))
      std::printf("cuInit calls: %llu\n", calls("cuInit"));
  }
  return 0;
}
