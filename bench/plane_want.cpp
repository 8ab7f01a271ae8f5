// A plane's pinned-tier `want` of a whole weight set, for bench/plane_want.sh:
// the blobs of a store made by `plane_io make`, one region per blob, filled
// into the weight set's memory file by the plane's readers. The plane serves
// no device. Prints "<bytes> <seconds>"; the clock covers the request and the
// ticket's wait only (the plane, the weight set and its memory file are made
// before it starts).
//
// usage: plane_want <dir> <readers>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/read/lease.hpp"
#include "core/store/meta.hpp"
#include "core/store/store.hpp"
#include "plane/plane.hpp"

namespace {

namespace fs = std::filesystem;
namespace read = morvelin_core::read;
namespace ids = morvelin_core::ids;
namespace mp = morvelin_plane::plane;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "plane_want: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: plane_want <dir> <readers>");
  const fs::path dir = argv[1];
  auto st = morvelin_core::store::Store::open(dir / "store");
  if (!st) die(st.error().text());
  auto md = morvelin_core::meta::Meta::open(*st);
  if (!md) die(md.error().text());
  std::vector<ids::ObjectRef> objects;
  std::ifstream list(dir / "objects");
  ids::ObjectRef ref;
  while (list >> ref.sha256 >> ref.length) objects.push_back(ref);
  std::vector<read::PlanItem> items;
  std::vector<std::vector<std::string>> regions;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    items.push_back(read::PlanItem{fmt::format("m/w{}#data", i), read::ObjectRange{objects[i], 0, objects[i].length},
                                   at, objects[i].length});
    regions.push_back({fmt::format("m/w{}", i)});
    at += objects[i].length;
  }
  auto plan = read::ReadPlan::from_items(std::move(items));
  auto lease = read::acquire(*st, *md, std::string(64, '0'), objects);
  if (!plan || !lease) die("plan or lease refused");
  mp::OpenOptions opts;
  opts.readers = std::strtoull(argv[2], nullptr, 10);
  auto p = mp::Plane::open(opts);
  if (!p) die(p.error().display());
  auto src = p->source(*st, std::move(*lease));
  if (!src) die(src.error().display());
  auto w = p->register_ws("bench", *src, *plan, regions);
  if (!w) die(w.error().display());
  if (auto b = p->set_pinned_budget(at + 2 * objects.size() * (2u << 20)); !b) die(b.error().display());
  const auto t0 = std::chrono::steady_clock::now();
  auto t = p->want(*w, std::nullopt, std::nullopt, 0, false);
  if (!t) die(t.error().display());
  if (auto r = t->wait(); !r) die(r.error().display());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(p->stats().fill_bytes), s);
  if (auto c = p->close(); !c) die(c.error().display());
  return 0;
}
