// Pooled events over the stand-in driver.
#include "plane/events.hpp"

#include <gtest/gtest.h>

#include "tests/plane/fake.hpp"

namespace morvelin_plane::device {
namespace {

TEST(EventPool, ReusesTheNewestReturnedHandleOfTheSameKind) {
  mvtest::fake_cuda::Scope fake;
  auto ctx = cuda::primary_context(0).value().second;
  const long long live = fake.count("events");
  {
    auto pool = EventPool::create(ctx);
    api::Event first;
    {
      // Leaving this scope hands the event back to the pool; the raw handle is kept to recognise
      // it later.
      auto a = pool->get(true).value();
      first = a->handle();
    }
    EXPECT_EQ(pool->pooled(true), 1u);
    auto plain = pool->get(false).value();  // a plain event never comes from the timed list
    EXPECT_NE(plain->handle(), first);
    EXPECT_FALSE(plain->timed());
    auto reused = pool->get(true).value();
    // The timed list held one handle and the line above took it, so this call must create: with a
    // and plain that makes three driver creations.
    auto fresh = pool->get(true).value();
    EXPECT_EQ(reused->handle(), first);
    EXPECT_NE(fresh->handle(), first);
    EXPECT_EQ(fake.calls("cuEventCreate"), 3u);
    EXPECT_EQ(fake.count("events"), live + 3);
    // plain is still held, so its list is empty and the next get must reach the driver, where the
    // armed failure meets it.
    fake.fail("cuEventCreate", 1, 999);
    EXPECT_EQ(pool->get(false).error().display(), "cuda driver: cuEventCreate failed with CUDA_ERROR_UNKNOWN (999)");
  }
  // The last reference (the pool's own, after every event) destroys them all.
  EXPECT_EQ(fake.count("events"), live);
}

TEST(Ev, RecordQueryWaitAndTime) {
  mvtest::fake_cuda::Scope fake;
  const cuda::Driver& d = fake.driver();
  auto ctx = cuda::primary_context(0).value().second;
  auto pool = EventPool::create(ctx);
  auto guard = cuda::CtxGuard::enter(ctx).value();
  api::Stream stream = nullptr;
  ASSERT_EQ(d.stream_create(&stream, api::kStreamNonBlocking), 0);
  auto start = pool->get(true).value(), end = pool->get(true).value(), plain = pool->get(false).value();
  // Each copy sleeps 20 ms on the stream's worker, so the end event queued behind it is still
  // pending when queried.
  fake.set("copy_delay_us", 20000);
  static char dst[64], src[64] = "bytes";
  ASSERT_TRUE(start->record(stream));
  ASSERT_EQ(d.memcpy_htod_async(reinterpret_cast<api::DevicePtr>(dst), src, sizeof src, stream), 0);
  ASSERT_TRUE(end->record(stream));
  EXPECT_FALSE(end->done().value());  // the copy is still sleeping
  ASSERT_TRUE(end->sync());
  EXPECT_TRUE(end->done().value());
  EXPECT_STREQ(dst, "bytes");
  EXPECT_GE(end->since(*start).value(), 0.0f);
  ASSERT_TRUE(plain->record(stream));
  ASSERT_TRUE(plain->sync());
  EXPECT_EQ(end->since(*plain).error(), (Error{Error::Cuda{"cuEventElapsedTime", 400, "CUDA_ERROR_INVALID_HANDLE"}}));
  // end has already completed, so the failed query must surface as an error, not as done or
  // pending.
  fake.fail("cuEventQuery", 1, 999);
  EXPECT_EQ(end->done().error().display(), "cuda driver: cuEventQuery failed with CUDA_ERROR_UNKNOWN (999)");
  EXPECT_EQ(d.stream_destroy(stream), 0);
}

}  // namespace
}  // namespace morvelin_plane::device
