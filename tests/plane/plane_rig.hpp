// A real store holding three objects and the read plan of a three-region
// weight set over them ("m/a" 1 MiB + 5 bytes, "m/b" 3 MiB, "m/c" 100 KiB:
// spans of 2, 4 and 2 MiB), and a plane over the stand-in driver's devices.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "plane/plane.hpp"
#include "tests/plane/fake.hpp"
#include "tests/plane/store_fixture.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/sizes.hpp"

namespace mvtest::plane {

namespace mp = morvelin_plane::plane;
namespace api = morvelin_plane::cuda::api;
using Grouping = std::vector<std::vector<std::string>>;

inline constexpr std::uint64_t kUnit = 2 * kMiB;

struct ThreeRegions {
  StoreFixture store;
  std::array<std::string, 3> bytes{mvtest::payload(kMiB + 5, 1), mvtest::payload(3 * kMiB, 2),
                                   mvtest::payload(100 * 1024, 3)};
  std::vector<ids::ObjectRef> objects;
  read::ReadPlan plan;
  Grouping regions{{"m/a"}, {"m/b"}, {"m/c"}};
  // Region spans and offsets in the layout.
  static constexpr std::array<std::uint64_t, 3> span{kUnit, 2 * kUnit, kUnit};
  static constexpr std::array<std::uint64_t, 3> offset{0, kUnit, 3 * kUnit};

  ThreeRegions() {
    std::vector<read::PlanItem> items;
    const char* names[] = {"m/a#data", "m/b#data", "m/c#data"};
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      objects.push_back(store.put(bytes[i]));
      items.push_back(read::PlanItem{names[i], read::ObjectRange{objects[i], 0, bytes[i].size()}, at, bytes[i].size()});
      at += bytes[i].size();
    }
    plan = read::ReadPlan::from_items(std::move(items)).value();
  }
  // Registers the weight set `name` over a new lease of the three objects.
  mp::WsId add(const mp::Plane& p, const std::string& name, std::optional<int> host_fd = {}) {
    auto src = p.source(*store.store, store.meta, store.lease(objects));
    auto id = p.register_ws(name, src, plan, regions, host_fd);
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or(0);
  }
};

inline mp::OpenOptions options(std::vector<std::int32_t> devices) {
  mp::OpenOptions o;
  o.devices = std::move(devices);
  o.readers = 3;
  o.copy_streams = 2;
  o.slab_bytes = kUnit;
  o.staging_buffers = 2;
  o.staging_bytes = 256 * 1024;
  return o;
}

// Two devices of the stand-in driver, a plane serving both, and a consumer
// stream.
struct DeviceRig : ThreeRegions {
  fake_cuda::Scope fake;
  std::optional<mp::Plane> plane;
  api::Stream stream = nullptr;

  explicit DeviceRig(std::vector<std::int32_t> devices = {0, 1}) {
    fake.set("devices", 2);
    auto p = mp::Plane::open(options(std::move(devices)));
    EXPECT_TRUE(p) << p.error().display();
    plane.emplace(std::move(*p));
    auto guard = fake_cuda::current();
    EXPECT_EQ(fake.driver().stream_create(&stream, api::kStreamNonBlocking), 0);
  }
  ~DeviceRig() {
    if (plane) {
      auto c = plane->close();
      EXPECT_TRUE(c) << c.error().display();
      plane.reset();
    }
    (void)fake.driver().stream_synchronize(stream);
    (void)fake.driver().stream_destroy(stream);
  }
  // The weight set "w", with device 0's budget set to hold all of it.
  mp::WsId budgeted() {
    const mp::WsId w = add(*plane, "w");
    auto t = plane->set_vram_budget(0, 8 * kMiB);
    EXPECT_TRUE(t) << t.error().display();
    return w;
  }
  // The device bytes [ptr, ptr + n), copied out at once.
  std::string device(api::DevicePtr ptr, std::uint64_t n) const {
    std::string out(n, '\0');
    auto guard = fake_cuda::current();
    EXPECT_EQ(fake.driver().memcpy_dtoh_async(out.data(), ptr, n, nullptr), 0);
    return out;
  }
};

}  // namespace mvtest::plane
