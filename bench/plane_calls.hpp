// The plane benchmarks' look at the stand-in CUDA driver: how often an entry
// point was called, read through the control entry point the stand-in
// exports beside the driver's own.
#pragma once

#include <dlfcn.h>

namespace mvbench {

// Calls of `entry` so far; -1 under another driver.
inline long long driver_calls(const char* entry) {
  void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto* calls = lib ? reinterpret_cast<unsigned long long (*)(const char*)>(::dlsym(lib, "fake_cuda_calls")) : nullptr;
  return calls ? static_cast<long long>(calls(entry)) : -1;
}

}  // namespace mvbench
