// The store-root words: store init/info/ensure, id, reap and scrub.
#include "qor/store/root.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fcntl.h>

#include "core/base/values/sha256.hpp"
#include "core/catalog/counts.hpp"
#include "core/format/canon.hpp"
#include "core/base/os/disk.hpp"
#include "core/header/header.hpp"
#include "core/store/root/home.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/unsynced.hpp"
#include "qor/flags.hpp"

namespace qor {

namespace {

namespace fs = std::filesystem;
using morvelin_core::store::Store;
namespace err = morvelin_core::err;
using err::Code;

// The --disk-budget or --repo-cache request of a store command: nothing,
// or a value to bind (none clears).
template <class T>
using Binding = std::optional<std::optional<T>>;

struct StoreFlags {
  Binding<fs::path> repo_cache;
  Binding<std::uint64_t> disk_budget;
};

// Reads the binding flags; an exit status for conflicting or malformed ones.
std::expected<StoreFlags, int> store_flags(const Flags& flags) {
  StoreFlags out;
  const auto cache = flag(flags, "repo-cache");
  const bool no_cache = flag_on(flags, "no-repo-cache");
  if (cache && no_cache) {
    std::fputs("--repo-cache and --no-repo-cache say opposite things; pass one\n", stderr);
    return std::unexpected(2);
  }
  const auto budget = flag(flags, "disk-budget");
  const bool no_budget = flag_on(flags, "no-disk-budget");
  if (budget && no_budget) {
    std::fputs("--disk-budget and --no-disk-budget say opposite things; pass one\n", stderr);
    return std::unexpected(2);
  }
  if (cache) out.repo_cache = std::optional<fs::path>(fs::path(*cache));
  if (no_cache) out.repo_cache = std::optional<fs::path>();
  if (budget) {
    auto n = parse_u64(*budget);
    if (!n) {
      fmt::print(stderr, "--disk-budget takes a byte count, not {}\n", morvelin_core::err::quote(*budget));
      return std::unexpected(2);
    }
    out.disk_budget = std::optional<std::uint64_t>(*n);
  }
  if (no_budget) out.disk_budget = std::optional<std::uint64_t>();
  return out;
}

// The rate of a scrub: the first --rate as a fraction from 0 to 1, 0.1
// without one. A text that is no such fraction is refused: a mistyped rate
// must not quietly scrub a tenth of the store (the dispatcher refuses it
// first, as a usage error).
err::Result<double> scrub_rate(const Flags& flags) {
  auto text = flag(flags, "rate");
  if (!text) return 0.1;
  if (const std::optional<double> rate = qor::flags::fraction_value(*text)) return *rate;
  return err::refusef(Code::NUMBER_RANGE, "--rate {} is not a fraction from 0 to 1", err::quote(*text));
}

// Shortest decimal text that reads back as the same double.
std::string shortest(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

}  // namespace

int cmd_store(const std::string& root, const std::string& verb, const Flags& flags) {
  auto wanted = store_flags(flags);
  if (!wanted) return wanted.error();
  const fs::path path(root);
  auto opened = verb == "init" ? Store::init(path) : verb == "ensure" ? Store::ensure(path) : Store::open(path);
  if (!opened)
    return bail(morvelin_core::store::with_init_advice(opened.error(),
                                                       "use `qor store ensure` or `qor store info` for an existing "
                                                       "Store"));
  Store store = std::move(*opened);
  if (wanted->repo_cache) {
    auto bound = std::move(store).bind_repo_cache(*wanted->repo_cache);
    if (!bound) return bail(bound.error());
    store = std::move(*bound);
  }
  if (wanted->disk_budget) {
    auto bound = std::move(store).bind_disk_budget(*wanted->disk_budget);
    if (!bound) return bail(bound.error());
    store = std::move(*bound);
  }
  // Counted by the catalog, which keeps a row for every admitted blob: a
  // walk of the fan-out directories grows with the store (a 100,000-object
  // store spreads over about 50,000 of them).
  auto blobs = morvelin_core::catalog::verified_count(morvelin_core::catalog::Catalog::at(store.root()).path());
  if (!blobs) return bail(blobs.error());
  std::string budget = "(none)";
  if (store.disk_budget()) {
    auto held = store.occupancy();
    if (!held) return bail(held.error());
    budget = fmt::format("{} B, holding {} B", *store.disk_budget(), *held);
  }
  fmt::print("root:       {}\n", store.root().string());
  fmt::print("blobs:      {}\n", *blobs);
  fmt::print("repo-cache: {}\n", store.repo_cache() ? store.repo_cache()->string() : std::string("(none)"));
  fmt::print("disk-budget: {}\n", budget);
  fmt::print("durability: {} ({})\n", morvelin_core::disk::as_str(store.fs_class()), store.filesystem().name);
  return 0;
}

int cmd_store_default(const std::string& verb, const Flags& flags) {
  auto root = morvelin_core::home::store_root(std::nullopt);
  if (!root) return bail(root.error());
  return cmd_store(root->string(), verb, flags);
}

int cmd_reap(const std::string& root) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  auto reaped = store->reap();
  if (!reaped) return bail(reaped.error());
  const auto [removed, kept] = *reaped;

  // Dead writers' markers go only under the exclusive recovery lock: a
  // registration in flight creates its marker before it locks it. While a
  // writer or hold keeps the store, they wait for the next reap.
  std::uint64_t writers = 0;
  bool writers_live = false;
  {
    auto rebuild = morvelin_core::catalog::WriterGuard::lock_rebuild(store->root(), &writers);
    if (!rebuild && rebuild.error().code != Code::STORE_BUSY) return bail(rebuild.error());
    writers_live = !rebuild;
  }
  // The markers only: opened for reads, which write nothing in the catalog.
  auto meta = morvelin_core::meta::Meta::for_reads(*store);
  if (!meta) return bail(meta.error());
  auto leases = meta->reap_holds();
  if (!leases) return bail(leases.error());
  auto unsynced = morvelin_core::unsynced::reap_same_boot(store->root(), morvelin_core::disk::boot_id());
  if (!unsynced) return bail(unsynced.error());
  // Printed only once every step succeeded: a reap refused part way must
  // not read as one that finished.
  fmt::print("reap: removed {} orphaned temps, kept {} with a live writer\n", removed, kept);
  fmt::print("reap: removed {} dead writer markers{}, {} dead lease markers, {} unsynced-admission markers of dead "
             "writers (what they cover synced)\n",
             writers, writers_live ? " (store held: none examined)" : "", leases->size(), *unsynced);
  return 0;
}

int cmd_scrub(const std::string& root, const Flags& flags) {
  const auto rate_flag = scrub_rate(flags);
  if (!rate_flag) return bail(rate_flag.error());
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  const double rate = *rate_flag;
  const std::uint64_t pass = flag_num(flags, "pass", 0);
  const auto start = std::chrono::steady_clock::now();
  auto report = store->scrub(pass, rate);
  if (!report) return bail(report.error());
  for (const auto& entry : report->refused) (void)bail(entry.second);
  const double secs = seconds_since(start);
  const double mib = static_cast<double>(report->bytes_hashed) / 1048576.0;
  fmt::print("scrub rate={} pass={}: scanned {} sampled {} rehashed {} corrupt-removed {} ({:.1f} MiB hashed, {:.3f} s, "
             "{:.1f} MiB/s)\n",
             shortest(rate), pass, report->scanned, report->sampled, report->rehashed, report->corrupt_removed, mib,
             secs, mib / std::max(secs, 1e-9));
  if (!report->refused.empty()) fmt::print("scrub refused {} entries\n", report->refused.size());
  return report->corrupt_removed != 0 || !report->refused.empty() ? 1 : 0;
}

int cmd_id(const std::string& path) {
  // Hashed as it streams, so a file of any size (or an endless stream)
  // costs one chunk plus the first document-cap bytes: nothing longer can
  // be a header or a manifest.
  constexpr std::size_t kDocumentCap = morvelin_core::manifest::kByteCap;
  const auto failed = [&](int error) {
    return bail(morvelin_core::sys::classify_io(fmt::format("read {}", path), err::IoError::os(error)).error());
  };
  const morvelin_core::sys::Fd fd = morvelin_core::sys::open(path.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd.valid()) return failed(errno);
  // Reserved once: address space, committed only as far as bytes arrive.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kDocumentCap + 1);
  const auto hashed = hash_stream(fd.get(), [&](std::span<const std::uint8_t> got) {
    if (bytes.size() <= kDocumentCap)
      bytes.insert(bytes.end(), got.begin(), got.begin() + std::min(got.size(), kDocumentCap + 1 - bytes.size()));
  });
  if (!hashed) return failed(hashed.error());
  fmt::print("object_id: sha256:{}\nlength:    {}\n", morvelin_core::sha256::hex(hashed->first), hashed->second);
  if (bytes.size() > kDocumentCap) {
    fmt::print("kind:      NOT a morvelin document — longer than the {}-byte document cap\n", kDocumentCap);
    return 0;
  }
  auto header = morvelin_core::header::Header::parse(bytes);
  if (header) {
    fmt::print("kind:      vasktensors/1 header\nschema:    {}\ntensors:   {}\n", header->tensor_schema_digest(),
               header->tensor_count());
    auto diag = header->diagnostic_value();
    if (!diag) {
      std::fflush(stdout);
      return bail(diag.error());
    }
    fmt::print("pretty:\n{}\n", morvelin_core::canon::pretty(*diag));
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto m = morvelin_core::manifest::Manifest::parse(text)) {
    fmt::print("kind:      manifest\nmanifest_id: {}\n", m->manifest_id());
    return 0;
  }
  fmt::print("kind:      NOT a morvelin document — {}\n", refusal_text(header.error()));
  return 0;
}

Routes local_routes() {
  Routes out = {
      {{"id"}, 1, [](Operands w, const Flags&) { return cmd_id(w[0]); }, "id <file>"},
      {{"reap"}, 1, [](Operands w, const Flags&) { return cmd_reap(w[0]); }, "reap <root>"},
      {{"scrub"}, 1, [](Operands w, const Flags& f) { return cmd_scrub(w[0], f); }, "scrub <root>"},
  };
  for (std::string_view verb : {"init", "info", "ensure"}) {
    constexpr std::string_view usage = "store init|info|ensure [<root>]";
    out.push_back({{"store", verb}, 0,
                   [verb](Operands, const Flags& f) { return cmd_store_default(std::string(verb), f); }, usage});
    out.push_back({{"store", verb}, 1,
                   [verb](Operands w, const Flags& f) { return cmd_store(w[0], std::string(verb), f); }, usage});
  }
  return out;
}

}  // namespace qor
