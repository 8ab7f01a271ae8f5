// The C++ side of bench/py_plane_acquire.py: the same weight set (one region
// per listed object), made resident on device 0 of the stand-in driver, then
// a cursor over every region and a loop of acquire and release on the null
// stream, region after region. Run with LD_LIBRARY_PATH=<build>/fake-cuda.
//
// usage: plane_acquire <store> <objects> <iterations>
//   <objects>  a file of "<hex> <length>" lines, one per region, in order
// prints: "<iterations> <seconds> <events>": the loop alone, after as many
// round trips of warm-up as the Python side makes, and the driver events
// created during it (-1 under another driver).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/must.hpp"
#include "bench/plane_calls.hpp"
#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "plane/plane.hpp"

namespace {

namespace read = morvelin_core::read;
namespace ids = morvelin_core::ids;
namespace mp = morvelin_plane::plane;

constexpr std::uint64_t kWarmUp = 1000;

[[noreturn]] void die(const std::string& what) { mvbench::die("plane_acquire", what); }

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  return mvbench::must("plane_acquire", std::move(r), what);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: plane_acquire <store> <objects> <iterations>");
  const std::uint64_t iterations = std::strtoull(argv[3], nullptr, 10);
  auto st = must(morvelin_core::store::Store::open(argv[1]), "open store");
  auto md = std::make_shared<const morvelin_core::meta::Meta>(must(morvelin_core::meta::Meta::open(st), "catalog"));
  std::vector<ids::ObjectRef> objects;
  std::ifstream list(argv[2]);
  ids::ObjectRef ref;
  while (list >> ref.sha256 >> ref.length) objects.push_back(ref);
  if (objects.empty()) die("no objects listed");

  std::vector<read::PlanItem> items;
  std::vector<std::vector<std::string>> regions;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    items.push_back(read::PlanItem{fmt::format("m/t{}#data", i), read::ObjectRange{objects[i], 0, objects[i].length},
                                   at, objects[i].length});
    regions.push_back({fmt::format("m/t{}", i)});
    at += objects[i].length;
  }
  const auto plan = must(read::ReadPlan::from_items(std::move(items)), "plan");

  mp::OpenOptions opts;
  opts.devices = {0};
  opts.readers = 2;
  opts.copy_streams = 1;
  opts.slab_bytes = 2 << 20;
  opts.staging_buffers = 2;
  opts.staging_bytes = 256 << 10;
  auto p = must(mp::Plane::open(opts), "open plane");
  must(p.set_pinned_budget(64 << 20), "pinned budget");
  must(p.set_vram_budget(0, 64 << 20), "device budget");
  auto lease = must(read::acquire(st, *md, std::string(64, '0'), objects), "lease");
  auto src = p.source(st, md, std::move(lease));
  const auto ws = must(p.register_ws("bench", src, plan, regions), "register");
  must(must(p.want(ws, 0, std::nullopt, 0, false), "want").wait(), "wait");
  std::vector<std::uint32_t> order(objects.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto n = static_cast<std::uint32_t>(order.size());
  auto cursor = must(p.stream(ws, 0, order, 1, 0xffffffffu, 0, "bench"), "stream");

  auto trips = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      auto l = must(cursor.acquire(static_cast<std::uint32_t>(i % n), nullptr), "acquire");
      must(l.release(nullptr), "release");
    }
  };
  trips(kWarmUp);
  const long long created = mvbench::driver_calls("cuEventCreate");
  const auto t0 = std::chrono::steady_clock::now();
  trips(iterations);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu %.6f %lld\n", static_cast<unsigned long long>(iterations), s,
              created < 0 ? -1 : mvbench::driver_calls("cuEventCreate") - created);
  must(cursor.close(), "close cursor");
  must(p.close_ws(ws), "close weight set");
  return 0;
}
