// The plane benchmarks' look at the stand-in CUDA driver, through the
// control entry points it exports beside the driver's own: how often an
// entry point was called, and the host memory behind a device range.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <span>
#include <vector>

namespace mvbench {

// Calls of `entry` so far; -1 under another driver.
inline long long driver_calls(const char* entry) {
  void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto* calls = lib ? reinterpret_cast<unsigned long long (*)(const char*)>(::dlsym(lib, "fake_cuda_calls")) : nullptr;
  return calls ? static_cast<long long>(calls(entry)) : -1;
}

// The stand-in's host memory behind the device range [address, address +
// n), one span per chunk in address order: where the driver's copies to the
// range write, for a reference that copies there without the driver. Empty
// under another driver or where part of the range is not mapped.
inline std::vector<std::span<std::byte>> device_memory(std::uint64_t address, std::uint64_t n) {
  void* lib = ::dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  auto* host = lib ? reinterpret_cast<void* (*)(unsigned long long, unsigned long long*)>(::dlsym(lib, "fake_cuda_host"))
                   : nullptr;
  std::vector<std::span<std::byte>> out;
  while (host && n > 0) {
    unsigned long long run = 0;
    auto* at = static_cast<std::byte*>(host(address, &run));
    if (!at) return {};
    const std::uint64_t k = run < n ? run : n;
    out.emplace_back(at, k);
    address += k;
    n -= k;
  }
  return out;
}

}  // namespace mvbench
