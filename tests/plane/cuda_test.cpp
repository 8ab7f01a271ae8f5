// The driver binding against the stand-in driver: loading by name in child
// processes under different library paths, result names, UUID text,
// primary contexts and the context guard.
#include "plane/cuda.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/plane/fake.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_plane::cuda {
namespace {

using mvtest::fake_cuda::run_with_library_path;

const std::string kBuild = MV_BUILD_DIR;

TEST(CudaLoad, ByNameOnceWithTheSameOutcomeOnEveryUse) {
  mvtest::Scratch empty;
  const std::string none = "cuda driver unavailable: dlopen libcuda: libcuda.so: cannot open shared object file: "
                           "No such file or directory";
  struct Case {
    const char* what;
    std::string library_path;
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {"the versioned name", kBuild + "/fake-cuda", {}, "1: loaded\n2: loaded\ncuInit calls: 1\n"},
      {"only the unversioned name", kBuild + "/fake-cuda-unversioned", {}, "1: loaded\n2: loaded\n"},
      // The library appears between the two uses: a retried load would find it.
      {"no library", empty.path().string(),
       {"place=" + kBuild + "/fake-cuda/libcuda.so.1:" + empty.path().string()},
       "1: " + none + "\n2: " + none + "\n"},
      {"cuInit fails", kBuild + "/fake-cuda", {"init=100"},
       "1: cuda driver unavailable: cuInit -> 100\n2: cuda driver unavailable: cuInit -> 100\ncuInit calls: 1\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_with_library_path(MV_PLANE_PROBE, c.args, c.library_path), c.expected) << c.what;
}

TEST(CudaLoad, ALibraryWithoutTheLastEntryPointIsRefusedNamingIt) {
  const std::string dir = kBuild + "/fake-cuda-short";
  const std::string reason = "cuda driver unavailable: cuMemRetainAllocationHandle: " + dir +
                             "/libcuda.so.1: undefined symbol: cuMemRetainAllocationHandle";
  // Nothing after the lookups ran: cuInit was never called.
  EXPECT_EQ(run_with_library_path(MV_PLANE_PROBE, {}, dir),
            "1: " + reason + "\n2: " + reason + "\ncuInit calls: 0\n");
}

TEST(Cuda, ResultsBecomeErrorsNamedByTheDriver) {
  mvtest::fake_cuda::Scope fake;
  EXPECT_TRUE(check("cuMemCreate", 0));
  EXPECT_EQ(check("cuMemCreate", 2).error(), (Error{Error::Cuda{"cuMemCreate", 2, "CUDA_ERROR_OUT_OF_MEMORY"}}));
  EXPECT_EQ(check("cuMemMap", 12345).error().display(), "cuda driver: cuMemMap failed with CUresult 12345 (12345)");
  EXPECT_EQ(fake.driver().error_name(-7), "CUresult -7");
}

TEST(Cuda, UuidText) {
  EXPECT_EQ(uuid_text({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
            "GPU-00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(uuid_text({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10}),
            "GPU-01020304-0506-0708-090a-0b0c0d0e0f10");
  mvtest::fake_cuda::Scope fake;
  EXPECT_EQ(uuid(0).value(), "GPU-00112233-4455-6677-8899-aabbccddeeff");
  fake.fail("cuDeviceGetUuid_v2", 1, 101);
  EXPECT_EQ(uuid(0).error().display(), "cuda driver: cuDeviceGetUuid failed with CUDA_ERROR_INVALID_DEVICE (101)");
}

TEST(Cuda, PrimaryContextsAndAttributesOfListedOrdinalsOnly) {
  mvtest::fake_cuda::Scope fake;
  fake.set("devices", 2);
  auto zero = primary_context(0), one = primary_context(1);
  ASSERT_TRUE(zero && one);
  EXPECT_EQ(zero->first, 0);
  EXPECT_NE(zero->second, one->second);
  EXPECT_EQ(primary_context(2).error(), (Error{Error::Cuda{"cuDeviceGet", 101, "CUDA_ERROR_INVALID_DEVICE"}}));
  EXPECT_EQ(fake.calls("cuDeviceGetCount"), 0u);
  EXPECT_EQ(attribute(0, api::kAttrVirtualMemory).value(), 1);
  fake.set("posix_fd", 0);
  EXPECT_EQ(attribute(0, api::kAttrPosixFdHandles).value(), 0);
  const AllocationProp exportable = allocation_prop(1, true), plain = allocation_prop(1, false);
  EXPECT_EQ(exportable.requested_handle_types, 1);
  EXPECT_EQ(plain.requested_handle_types, 0);
  EXPECT_EQ(plain.location_id, 1);
}

TEST(Cuda, GuardRestoresWhatWasCurrent) {
  mvtest::fake_cuda::Scope fake;
  const Driver& d = fake.driver();
  auto [dev, ctx] = primary_context(0).value();
  std::thread([&] {
    api::Context now = reinterpret_cast<api::Context>(1);
    {
      auto guard = CtxGuard::enter(ctx);
      ASSERT_TRUE(guard);
      d.ctx_get_current(&now);
      EXPECT_EQ(now, ctx);
      const auto sets = fake.calls("cuCtxSetCurrent");
      {
        auto inner = CtxGuard::enter(ctx);  // already current: changes nothing
        ASSERT_TRUE(inner);
      }
      EXPECT_EQ(fake.calls("cuCtxSetCurrent"), sets);
      d.ctx_get_current(&now);
      EXPECT_EQ(now, ctx);
    }
    d.ctx_get_current(&now);
    EXPECT_EQ(now, nullptr);  // the thread had no context and has none again
    fake.fail("cuCtxSetCurrent", 1, 999);
    EXPECT_EQ(CtxGuard::enter(ctx).error().display(),
              "cuda driver: cuCtxSetCurrent failed with CUDA_ERROR_UNKNOWN (999)");
    d.ctx_get_current(&now);
    EXPECT_EQ(now, nullptr);
  }).join();
  (void)dev;
}

// The stand-in refuses what the driver refuses, so a plane call made
// without a context current, or on a handle that is gone, fails here as
// on a GPU; and it takes the handles of the current context's default
// streams (null, 1 the legacy one, 2 the calling thread's own) that a
// tensor library passes for its stream.
TEST(CudaStandIn, RefusesWhatTheDriverRefusesAndTakesTheDefaultStreams) {
  mvtest::fake_cuda::Scope fake;
  const Driver& d = fake.driver();
  constexpr api::Result kInvalidContext = 201, kInvalidHandle = 400;
  const auto handle = [](std::uintptr_t v) { return reinterpret_cast<api::Stream>(v); };
  // A thread of its own, so that no context is current at first.
  std::thread([&] {
    std::string src = "bytes to copy", dst(src.size(), '.');
    const auto to = static_cast<api::DevicePtr>(reinterpret_cast<std::uintptr_t>(dst.data()));
    api::Stream s = nullptr;
    api::Event e = nullptr;
    void* host = nullptr;
    EXPECT_EQ(d.stream_create(&s, api::kStreamNonBlocking), kInvalidContext);
    EXPECT_EQ(d.event_create(&e, 0), kInvalidContext);
    EXPECT_EQ(d.mem_host_alloc(&host, 64, 0), kInvalidContext);
    EXPECT_EQ(d.mem_host_register(src.data(), src.size(), 0), kInvalidContext);
    for (std::uintptr_t v : {0u, 1u, 2u}) {
      EXPECT_EQ(d.memcpy_htod_async(to, src.data(), src.size(), handle(v)), kInvalidContext) << v;
      EXPECT_EQ(d.stream_synchronize(handle(v)), kInvalidContext) << v;
    }
    EXPECT_EQ(dst, std::string(src.size(), '.'));
    EXPECT_EQ(d.error_name(kInvalidContext), "CUDA_ERROR_INVALID_CONTEXT");

    auto guard = mvtest::fake_cuda::current();
    ASSERT_EQ(d.stream_create(&s, api::kStreamNonBlocking), 0);
    ASSERT_EQ(d.event_create(&e, 0), 0);
    for (std::uintptr_t v : {0u, 1u, 2u}) {
      SCOPED_TRACE(v);
      dst.assign(src.size(), '.');
      EXPECT_EQ(d.memcpy_htod_async(to, src.data(), src.size(), handle(v)), 0);
      EXPECT_EQ(d.event_record(e, handle(v)), 0);
      EXPECT_EQ(d.stream_wait_event(handle(v), e, 0), 0);
      EXPECT_EQ(d.stream_synchronize(handle(v)), 0);
      EXPECT_EQ(d.event_query(e), 0);
      EXPECT_EQ(dst, src);
      // A default stream belongs to the context and is never destroyed.
      EXPECT_EQ(d.stream_destroy(handle(v)), kInvalidHandle);
    }
    // A handle never made, or destroyed, is refused and never touched.
    const auto never = handle(reinterpret_cast<std::uintptr_t>(&src));
    EXPECT_EQ(d.stream_synchronize(never), kInvalidHandle);
    EXPECT_EQ(d.event_query(reinterpret_cast<api::Event>(&src)), kInvalidHandle);
    ASSERT_EQ(d.event_destroy(e), 0);
    ASSERT_EQ(d.stream_destroy(s), 0);
    EXPECT_EQ(d.stream_synchronize(s), kInvalidHandle);
    EXPECT_EQ(d.stream_destroy(s), kInvalidHandle);
    EXPECT_EQ(d.memcpy_htod_async(to, src.data(), src.size(), s), kInvalidHandle);
    EXPECT_EQ(d.launch_host_func(s, [](void*) {}, nullptr), kInvalidHandle);
    EXPECT_EQ(d.event_record(e, nullptr), kInvalidHandle);
    EXPECT_EQ(d.event_query(e), kInvalidHandle);
    EXPECT_EQ(d.event_synchronize(e), kInvalidHandle);
    EXPECT_EQ(d.stream_wait_event(nullptr, e, 0), kInvalidHandle);
    float ms = 0;
    EXPECT_EQ(d.event_elapsed_time(&ms, e, e), kInvalidHandle);
    EXPECT_EQ(d.event_destroy(e), kInvalidHandle);
  }).join();
  EXPECT_EQ(fake.count("streams"), 0);
  EXPECT_EQ(fake.count("events"), 0);
}

}  // namespace
}  // namespace morvelin_plane::cuda
