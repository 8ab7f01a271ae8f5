// The CUDA driver binding (morvelin_plane::cuda): the driver library opened
// by name on first use, its entry-point table, driver results turned into
// plane errors, primary contexts and the guard that makes one current.
//
// The plane links against no CUDA library. The first call of any operation
// here loads "libcuda.so.1" (else "libcuda.so"), resolves all 37 entry points
// and calls cuInit; the outcome, table or failure reason, is kept for the life
// of the process and never retried, so every later use reports the same
// reason. After the load the table is read-only and may be used from any
// thread without a lock. A `CtxGuard` changes the calling thread's current
// context only, and must end on the thread that entered it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plane/driver_api.hpp"
#include "plane/error.hpp"

namespace morvelin_plane::cuda {

using api::AccessDesc;
using api::AllocationProp;

// The loaded driver: the library handle (never closed) and one address per
// entry point, in lookup order.
struct Driver {
#define MV_CUDA_FIELD(name, field, ...) api::field##_fn field = nullptr;
  MV_CUDA_ENTRY_POINTS(MV_CUDA_FIELD)
#undef MV_CUDA_FIELD
  void* library = nullptr;

  // Opens and initialises the driver; the failure is the reason text that
  // CudaUnavailable carries.
  static std::expected<Driver, std::string> load();

  // The driver's own name of `code`, or "CUresult {code}" when it has none.
  std::string error_name(api::Result code) const;
};

// The process's driver, loaded on first use; CudaUnavailable with the stored
// reason when the load failed.
Result<const Driver*> driver();

// Success for 0; otherwise Cuda naming `call` (static text) and the code.
Result<void> check(std::string_view call, api::Result code);

// (CUdevice, primary context) of a CUDA ordinal; the retained context is
// never released. An ordinal the driver does not know fails in cuDeviceGet.
Result<std::pair<api::Device, api::Context>> primary_context(std::int32_t ordinal);

// "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" from the device's 16 UUID bytes.
Result<std::string> uuid(api::Device device);
std::string uuid_text(const std::array<unsigned char, 16>& bytes);

// A device attribute's value (the plane asks 102 and 103 at opening).
Result<std::int32_t> attribute(api::Device device, int attribute);

// The allocation properties every chunk of `device` is created with; chunks
// are exportable as descriptors when the device supports it.
AllocationProp allocation_prop(api::Device device, bool exportable);
// Read and write access for `device`.
AccessDesc access_desc(api::Device device);

// Makes a context current on the calling thread for the guard's life and
// restores the previous one (possibly none) when it ends. Move-only.
class CtxGuard {
 public:
  static Result<CtxGuard> enter(api::Context context);
  CtxGuard(CtxGuard&& other) noexcept : restore_(std::exchange(other.restore_, std::nullopt)) {}
  CtxGuard& operator=(CtxGuard&&) = delete;
  CtxGuard(const CtxGuard&) = delete;
  ~CtxGuard();

 private:
  explicit CtxGuard(std::optional<api::Context> restore) noexcept : restore_(restore) {}
  // The context to make current again; absent when entering changed nothing.
  std::optional<api::Context> restore_;
};

}  // namespace morvelin_plane::cuda
