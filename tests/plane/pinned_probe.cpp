// A plane serving no device, in a process of its own: it fills, evicts,
// drops and closes a weight set of a store it creates in the directory given
// as its argument, then prints "pinned ok" when every step did what it
// should, and whether the CUDA driver library was ever loaded into the
// process ("driver not loaded" / "driver loaded"). The driver load is once
// per process, so only a process of its own can show it never happened.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "core/read/lease.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "plane/plane.hpp"

namespace {

namespace store = morvelin_core::store;
namespace read = morvelin_core::read;
namespace plane = morvelin_plane::plane;

bool run(const std::string& dir) {
  auto s = store::Store::init(dir);
  if (!s) return false;
  auto opened = morvelin_core::meta::Meta::open(*s);
  if (!opened) return false;
  const auto meta = std::make_shared<const morvelin_core::meta::Meta>(std::move(*opened));
  const std::string bytes(3 << 20, 'q');
  store::BytesReader r(bytes);
  auto put = s->put_stream(r, std::nullopt, store::Fault{});
  if (!put) return false;
  const morvelin_core::ids::ObjectRef obj{put->sha256, put->length};
  auto lease = read::acquire(*s, *meta, std::string(64, 'a'), {obj});
  if (!lease) return false;
  auto plan = read::ReadPlan::from_items({read::PlanItem{"m/a#data", read::ObjectRange{obj, 0, 1 << 20}, 0, 1 << 20},
                                          read::PlanItem{"m/b#data", read::ObjectRange{obj, 1 << 20, 2 << 20},
                                                         1 << 20, 2 << 20}});
  if (!plan) return false;
  plane::OpenOptions opts;
  auto p = plane::Plane::open(opts);
  if (!p || !p->devices().empty()) return false;
  auto src = p->source(*s, meta, std::move(*lease));
  const std::vector<std::vector<std::string>> regions{{"m/a"}, {"m/b"}};
  auto w = p->register_ws("w", src, *plan, regions);
  if (!w || !p->set_pinned_budget(4 << 20)) return false;
  auto t = p->want(*w, std::nullopt, std::nullopt, 0, false);
  if (!t || !t->wait()) return false;
  if (p->stats().ready_bytes != (3u << 20)) return false;
  auto trim = p->set_pinned_budget(2 << 20);
  if (!trim || trim->evicted.size() != 1) return false;
  auto dropped = p->drop_regions(*w, std::nullopt, std::nullopt);
  if (!dropped || *dropped != (2u << 20)) return false;
  return p->close().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%s\n", run(argv[1]) ? "pinned ok" : "pinned failed");
  const bool loaded = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr;
  std::printf("driver %s\n", loaded ? "loaded" : "not loaded");
  return 0;
}
