// qor's catalog rebuild (see rebuild.hpp).
#include "qor/store/rebuild.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/counts.hpp"
#include "core/repository/census/census.hpp"
#include "core/store/handle/store.hpp"

namespace qor::repo {

namespace mc = morvelin_core;
namespace fs = std::filesystem;

namespace {

// The catalog file's directory, or nothing when the last component of the
// value is not exactly "morvelin.sqlite" (a trailing slash ignored).
std::optional<fs::path> catalog_dir(const std::string& value) {
  fs::path p(value);
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  const std::string last = p.filename().string();
  if (last != "morvelin.sqlite" || !mc::utf8::valid(last)) return std::nullopt;
  return mc::sys::holding_dir(p);
}

bool same_directory(const fs::path& a, const fs::path& b) {
  struct ::stat sa{}, sb{};
  return morvelin_core::sys::path_stat(a.c_str(), &sa) == 0 && morvelin_core::sys::path_stat(b.c_str(), &sb) == 0 && mc::sys::same_file(sa, sb);
}

// Without --sqlite or --rows the word writes nothing. Over a catalog that
// every other word refuses, its counts alone would read as the repair the
// refusal asks for, so it refuses in their place and names the run that
// writes one. The rows come from the repository files and never from the
// catalog, and they are what a user reaches for when the catalog is broken,
// so a run that writes them goes ahead whatever the catalog is.
int refuse_unusable_catalog(const std::string& root) {
  const fs::path catalog = fs::path(root) / mc::catalog::kCatalogFile;
  auto usable = mc::catalog::validated(catalog, mc::catalog::Need::Reading);
  if (usable) return 0;
  return bail(mc::err::Refusal{
      usable.error().code,
      fmt::format("{}; without --sqlite this rebuild only counts: `qor store rebuild {} --sqlite {}` writes the catalog",
                  usable.error().detail, mc::sys::show(root), mc::sys::show(catalog))});
}

}  // namespace

int cmd_rebuild(const std::string& root, const Flags& flags) {
  // Taking the lock makes its folder: a root that is no store is refused first.
  if (auto store = mc::store::validate_store_root(root); !store) return bail(store.error());
  auto lock = mc::catalog::WriterGuard::lock_rebuild(root);
  if (!lock) return bail(lock.error());
  if (!flag(flags, "sqlite") && !flag(flags, "rows"))
    if (const int refused = refuse_unusable_catalog(root); refused != 0) return refused;
  auto census = mc::storage::Census::open(root);
  if (!census) return bail(census.error());
  auto projection = census->projection();
  if (!projection) return bail(projection.error());
  if (const auto rows = flag(flags, "rows")) {
    if (auto w = mc::storage::write_json_lines(*rows, projection->json_lines(), {root}); !w) return bail(w.error());
  }
  if (const auto sqlite = flag(flags, "sqlite")) {
    const auto dir = catalog_dir(*sqlite);
    if (!dir) {
      std::fputs("--sqlite path must end in morvelin.sqlite\n", stderr);
      return 2;
    }
    if (!same_directory(*dir, root))
      return bail(mc::err::Refusal{
          mc::err::Code::NOT_CONTAINED,
          fmt::format("--sqlite {} is not the catalog of {}; the rebuild holds only that store's recovery lock, so "
                      "another catalog's writers could commit while its table is replaced",
                      mc::err::quote(*sqlite), mc::sys::show(root))});
    // What no word takes cannot be opened to be written, yet its bytes may
    // still be read by hand: it is moved aside under a name printed here,
    // and the catalog is written in its place as for an absent one.
    auto aside = mc::catalog::Catalog::set_aside_unusable(*dir);
    if (!aside) return bail(aside.error());
    if (*aside) {
      const fs::path catalog = *dir / mc::catalog::kCatalogFile;
      for (std::string_view suffix : (*aside)->suffixes)
        fmt::print("set aside {}{} as {}{}\n", mc::sys::show(catalog), suffix, mc::sys::show((*aside)->aside), suffix);
    }
    auto catalog = mc::catalog::Catalog::initialize(*dir);
    if (!catalog) return bail(catalog.error());
    std::vector<mc::catalog::Catalog::Released> released;
    for (const auto& c : projection->checkpoints)
      if (c.published) released.push_back({c.org, c.name, c.manifest_sha256});
    if (auto done = catalog->replace_all(released); !done) return bail(done.error());
    if (auto counted = mc::catalog::recount_verified(catalog->path()); !counted) return bail(counted.error());
  }
  fmt::print("rebuilt {} repos, {} releases, {} checkpoint objects\n", projection->repos.size(),
             projection->releases.size(), projection->objects.size());
  return 0;
}

Routes rebuild_routes() {
  return {
      {{"store", "rebuild"}, 1, [](Operands w, const Flags& f) { return cmd_rebuild(w[0], f); },
       "store rebuild <root>"},
  };
}

}  // namespace qor::repo
