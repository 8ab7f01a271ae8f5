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

}  // namespace
}  // namespace morvelin_plane::cuda
