// The CUDA driver's C interface as the plane calls it: the handle types, the
// two records the plane hands to the driver, and the signature of each of the
// 37 entry points, in the order the plane looks them up.
//
// Only what the plane relies on is declared here, from the published driver
// interface's calling conventions: every entry point returns a 32-bit signed
// result (0 = success), handles are opaque pointers or 64-bit integers, and
// the two records have the field layout the driver reads. Nothing here calls
// anything; the binding (plane/cuda.hpp) resolves the addresses at run time.
// This header depends on nothing else of the project so that a stand-in
// driver library can be built from the same declarations.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvelin_plane::cuda::api {

using Result = std::int32_t;
using Device = std::int32_t;
using Context = struct OpaqueContext*;
using Stream = struct OpaqueStream*;
using Event = struct OpaqueEvent*;
using DevicePtr = std::uint64_t;
using AllocHandle = std::uint64_t;
using HostFn = void (*)(void*);

// Result codes the plane looks at by value.
inline constexpr Result kSuccess = 0;
inline constexpr Result kInvalidValue = 1;
inline constexpr Result kOutOfMemory = 2;
inline constexpr Result kNotReady = 600;
inline constexpr Result kHostMemoryAlreadyRegistered = 712;

// The allocation-properties record: type, requested handle types, location
// type and id, then a pointer-sized metadata field and 8 bytes of flags.
struct AllocationProp {
  std::int32_t type = 0;
  std::int32_t requested_handle_types = 0;
  std::int32_t location_type = 0;
  std::int32_t location_id = 0;
  void* handle_metadata = nullptr;
  std::uint64_t flags = 0;
};
static_assert(sizeof(AllocationProp) == 32);

// The access-descriptor record: location type and id, access flags.
struct AccessDesc {
  std::int32_t location_type = 0;
  std::int32_t location_id = 0;
  std::int32_t flags = 0;
};
static_assert(sizeof(AccessDesc) == 12);

inline constexpr std::int32_t kAllocationPinned = 1;
inline constexpr std::int32_t kHandlePosixFd = 1;
inline constexpr std::int32_t kLocationDevice = 1;
inline constexpr std::int32_t kAccessReadWrite = 3;
inline constexpr int kAttrVirtualMemory = 102;
inline constexpr int kAttrPosixFdHandles = 103;
inline constexpr unsigned kStreamNonBlocking = 1;
inline constexpr unsigned kEventDisableTiming = 2;
inline constexpr unsigned kHostPortable = 1;

// X(name as looked up, field name, signature...), in lookup order; the
// signature comes last because its commas split it into several arguments.
#define MV_CUDA_ENTRY_POINTS(X)                                                                           \
  X("cuInit", init, Result (*)(unsigned))                                                                 \
  X("cuGetErrorName", get_error_name, Result (*)(Result, const char**))                                  \
  X("cuDeviceGet", device_get, Result (*)(Device*, int))                                                  \
  X("cuDeviceGetCount", device_get_count, Result (*)(int*))                                               \
  X("cuDeviceGetAttribute", device_get_attribute, Result (*)(int*, int, Device))                          \
  X("cuDeviceGetUuid_v2", device_get_uuid, Result (*)(unsigned char*, Device))                            \
  X("cuDevicePrimaryCtxRetain", primary_ctx_retain, Result (*)(Context*, Device))                         \
  X("cuCtxGetCurrent", ctx_get_current, Result (*)(Context*))                                             \
  X("cuCtxSetCurrent", ctx_set_current, Result (*)(Context))                                              \
  X("cuStreamCreate", stream_create, Result (*)(Stream*, unsigned))                                       \
  X("cuStreamDestroy_v2", stream_destroy, Result (*)(Stream))                                             \
  X("cuStreamSynchronize", stream_synchronize, Result (*)(Stream))                                        \
  X("cuStreamWaitEvent", stream_wait_event, Result (*)(Stream, Event, unsigned))                          \
  X("cuLaunchHostFunc", launch_host_func, Result (*)(Stream, HostFn, void*))                              \
  X("cuEventCreate", event_create, Result (*)(Event*, unsigned))                                          \
  X("cuEventDestroy_v2", event_destroy, Result (*)(Event))                                                \
  X("cuEventRecord", event_record, Result (*)(Event, Stream))                                             \
  X("cuEventQuery", event_query, Result (*)(Event))                                                       \
  X("cuEventSynchronize", event_synchronize, Result (*)(Event))                                           \
  X("cuEventElapsedTime", event_elapsed_time, Result (*)(float*, Event, Event))                           \
  X("cuMemcpyHtoDAsync_v2", memcpy_htod_async, Result (*)(DevicePtr, const void*, std::size_t, Stream))   \
  X("cuMemcpyDtoHAsync_v2", memcpy_dtoh_async, Result (*)(void*, DevicePtr, std::size_t, Stream))         \
  X("cuMemcpyDtoDAsync_v2", memcpy_dtod_async, Result (*)(DevicePtr, DevicePtr, std::size_t, Stream))     \
  X("cuMemsetD8Async", memset_d8_async, Result (*)(DevicePtr, unsigned char, std::size_t, Stream))        \
  X("cuMemHostRegister_v2", mem_host_register, Result (*)(void*, std::size_t, unsigned))                  \
  X("cuMemHostUnregister", mem_host_unregister, Result (*)(void*))                                        \
  X("cuMemHostAlloc", mem_host_alloc, Result (*)(void**, std::size_t, unsigned))                          \
  X("cuMemFreeHost", mem_free_host, Result (*)(void*))                                                    \
  X("cuMemGetAllocationGranularity", mem_get_granularity,                                                 \
    Result (*)(std::size_t*, const AllocationProp*, int))                                                 \
  X("cuMemAddressReserve", mem_address_reserve,                                                           \
    Result (*)(DevicePtr*, std::size_t, std::size_t, DevicePtr, unsigned long long))                      \
  X("cuMemAddressFree", mem_address_free, Result (*)(DevicePtr, std::size_t))                             \
  X("cuMemCreate", mem_create, Result (*)(AllocHandle*, std::size_t, const AllocationProp*, unsigned long long)) \
  X("cuMemRelease", mem_release, Result (*)(AllocHandle))                                                 \
  X("cuMemMap", mem_map, Result (*)(DevicePtr, std::size_t, std::size_t, AllocHandle, unsigned long long)) \
  X("cuMemUnmap", mem_unmap, Result (*)(DevicePtr, std::size_t))                                          \
  X("cuMemSetAccess", mem_set_access, Result (*)(DevicePtr, std::size_t, const AccessDesc*, std::size_t)) \
  X("cuMemRetainAllocationHandle", mem_retain_allocation_handle, Result (*)(AllocHandle*, void*))

// The pointer type of each entry point: api::init_fn, api::mem_create_fn, …
#define MV_CUDA_FN_TYPE(name, field, ...) using field##_fn = __VA_ARGS__;
MV_CUDA_ENTRY_POINTS(MV_CUDA_FN_TYPE)
#undef MV_CUDA_FN_TYPE

inline constexpr std::size_t kEntryPoints = 37;

}  // namespace morvelin_plane::cuda::api
