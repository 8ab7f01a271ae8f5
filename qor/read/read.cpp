// The read words of qor and the projection words (render, checkout,
// materialize).
#include "qor/read/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/fill.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/checkpoint/project.hpp"
#include "core/read/receipt.hpp"
#include "core/read/ring.hpp"
#include "core/read/slots.hpp"
#include "core/base/values/sha256.hpp"

namespace qor::rd {

namespace {

using morvelin_core::meta::Meta;
using morvelin_core::store::Store;

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultWindow = 16'777'216;
constexpr std::uint64_t kDefaultSlotBytes = 16'777'216;
constexpr std::uint64_t kDefaultRing = 268'435'456;
// The largest document `render` reads.
constexpr std::uint64_t kRenderCap = 67'108'864;
// `read prove` reads a segment through the lease in pieces of at most this
// many bytes, so a segment of any length costs one bounded buffer.
constexpr std::uint64_t kProveChunk = 67'108'864;

std::uint64_t ns_since(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t whole_ms(std::uint64_t ns) { return ns / 1'000'000; }

// A number with `decimals` fixed decimals; "inf" and "NaN" for the values
// a division by a zero duration gives.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

// The two digest lines of a ring word: the time hashing took, kept off the
// read clock, and the fill digest.
void print_digest(std::uint64_t digest_ns, morvelin_core::sha256::Sha256& sha) {
  fmt::print("digest:     {} ms OUTSIDE the read clock (our sha256, not the read)\n", whole_ms(digest_ns));
  fmt::print("fill sha256:{}\n", morvelin_core::sha256::hex(sha.finish()));
}

// A read failed after the lease was taken: the lease is released first (a
// failure of that release changes nothing), then the read's refusal shown.
int release_and_bail(ReadLease&& lease, const Refusal& refusal) {
  (void)std::move(lease).release();
  return bail(refusal);
}

// Feeds every chunk into a running SHA-256 and counts it.
struct HashingCounter {
  morvelin_core::sha256::Sha256& sha;
  std::uint64_t& total;
  err::Result<void> write(std::span<const std::byte> chunk) {
    sha.update(chunk);
    total += chunk.size();
    return {};
  }
};

// Hashes the batches a fill hands it, in the order handed, on a thread of
// its own, so that hashing one batch overlaps reading the next. The caller
// posts a batch's bytes and leaves them untouched until `wait_hashed` says
// the batch is done. If its thread cannot start, `post` hashes on the
// caller's thread.
class Beside {
 public:
  explicit Beside(morvelin_core::sha256::Sha256& sha) : sha_(sha) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      // No thread: hashed inline by `post`.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void post(std::span<const std::byte> bytes) {
    if (!thread_.joinable()) {
      const auto t = Clock::now();
      sha_.update(bytes);
      ns_ += ns_since(t);
      ++hashed_;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(bytes);
    }
    cv_.notify_all();
  }
  // Waits until the first `count` posted batches are hashed.
  void wait_hashed(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return hashed_ >= count; });
  }
  // Waits for every posted batch; the nanoseconds spent hashing.
  std::uint64_t finish() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    return ns_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      const std::span<const std::byte> bytes = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const auto t = Clock::now();
      sha_.update(bytes);
      const std::uint64_t took = ns_since(t);
      lock.lock();
      ns_ += took;
      busy_ = false;
      ++hashed_;
      cv_.notify_all();
    }
  }

  morvelin_core::sha256::Sha256& sha_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::span<const std::byte>> queue_;  // guarded by mu_
  bool busy_ = false;                              // guarded by mu_
  std::size_t hashed_ = 0;                         // guarded by mu_
  std::uint64_t ns_ = 0;                           // guarded by mu_
  std::jthread thread_;                            // last: joined before the state above goes
};

// The header's tensor (first match by names), or none.
const hdr::Tensor* find_tensor(const hdr::Header& header, std::string_view component, std::string_view tensor) {
  for (const hdr::Component& c : header.components) {
    if (c.name != component) continue;
    for (const hdr::KeyedTensor& kt : c.tensors)
      if (kt.key == tensor) return &kt.tensor;
    return nullptr;
  }
  return nullptr;
}

// Opens the store and reads the manifest the word names; the manifest's
// length is the size of its file (0 when that cannot be read, so the read
// refuses).
err::Result<std::pair<Store, morvelin_core::manifest::Manifest>> open_manifest(std::string_view root,
                                                                                std::string_view word) {
  Store store = MV_TRY(Store::open(fs::path(root)));
  std::string digest = MV_TRY(manifest_digest(word));
  const auto st = store.manifest_status(digest);
  const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
  auto manifest =
      MV_TRY(morvelin_core::checkpoint::load_manifest(store, morvelin_core::ids::ObjectRef{digest, size}));
  return std::pair{std::move(store), std::move(manifest)};
}

}  // namespace

// Never 0 for a read that moved bytes, which would claim the bytes came
// for free (and an infinite rate).
std::uint64_t read_clock_ms(std::uint64_t read_ns, std::uint64_t bytes) {
  const std::uint64_t ms = read_ns / 1'000'000 + (read_ns % 1'000'000 >= 500'000 ? 1 : 0);
  return ms == 0 && bytes != 0 ? 1 : ms;
}

// From the figure the "filled:" line prints, so that rate x time gives
// back the bytes.
std::string throughput_line(std::uint64_t io_bytes, std::uint64_t read_ms) {
  const double io = static_cast<double>(io_bytes);
  const double seconds = static_cast<double>(read_ms) / 1000.0;
  return fmt::format("throughput: {} GB/s ({} MiB/s) over the disk leg\n", fixed(io / 1e9 / seconds, 3),
                     fixed(io / 1048576.0 / seconds, 0));
}

err::Result<std::string> manifest_digest(std::string_view word) {
  while (word.starts_with("sha256:")) word.remove_prefix(7);
  return morvelin_core::ids::hex64("manifest", word);
}

err::Result<Loaded> load(std::string_view root, std::string_view manifest) {
  auto [store, m] = MV_TRY(open_manifest(root, manifest));
  std::optional<morvelin_core::ids::ObjectRef> head = m.header();
  if (!head)
    return err::refusef(Code::ATTACHMENT_CARDINALITY,
                        "{} has no vasktensors entry: the read words read a checkpoint's tensors, and a manifest "
                        "of plain files carries none",
                        m.manifest_id());
  morvelin_core::checkpoint::LoadedHeader header =
      MV_TRY(morvelin_core::checkpoint::load_header_reporting(store, *head));
  morvelin_core::read::Rehashed rehashed;
  if (header.rehashed) rehashed.insert(head->sha256);
  return Loaded{std::move(store), std::move(m), std::move(header.header), std::move(rehashed)};
}

err::Result<ReadLease> lease_of(const Loaded& loaded) {
  // A read never writes the catalog (a full filesystem would refuse it).
  const Meta meta = MV_TRY(Meta::for_reads(loaded.store));
  return read::acquire_vasktensors(loaded.store, meta, loaded.manifest, loaded.rehashed);
}

std::vector<read::TensorName> construction_order(const hdr::Header& header) {
  std::vector<read::TensorName> out;
  for (const hdr::TensorEntry e : header.tensors()) out.emplace_back(e.component, e.key);
  return out;
}

std::vector<std::string> all_components(const hdr::Header& header) {
  std::vector<std::string> out;
  out.reserve(header.components.size());
  for (const hdr::Component& c : header.components) out.push_back(c.name);
  return out;
}

err::Result<ReadPlan> plan_of(const Loaded& loaded, const Flags& flags) {
  const std::uint64_t window = flag_num(flags, "window", kDefaultWindow);
  const auto order = construction_order(loaded.header);
  const auto scope = all_components(loaded.header);
  return read::plan_for_traversal(loaded.header, order, scope, window);
}

// ---- read plan -----------------------------------------------------------------

int cmd_plan(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  const hdr::Header& header = loaded->header;
  const std::uint64_t window = flag_num(flags, "window", kDefaultWindow);
  const auto scope = all_components(header);
  auto order = construction_order(header);
  auto a = read::plan_for_traversal(header, order, scope, window);
  if (!a) return bail(a.error());

  fmt::print("items:      {} covering {} B ({} B disk leg)\n", a->items().size(), a->bytes(), a->io_bytes());
  fmt::print("inline:     {} parts, {} B out of the header \u2014 zero I/O, still in the plan and in order\n",
             a->inline_parts(), a->bytes() - a->io_bytes());
  fmt::print("order:      construction\n");

  // A planner that quietly used its own order would start the reversed
  // traversal with the first tensor again.
  std::reverse(order.begin(), order.end());
  auto b = read::plan_for_traversal(header, order, scope, window);
  const bool honoured = b && !order.empty() && !b->items().empty() &&
                        b->items().front().what.starts_with(fmt::format("{}/{}#", order[0].first, order[0].second));
  fmt::print("contract:   reversed caller traversal plans in its own order: {}\n",
             honoured ? "YES" : "NO \u2014 DEFECT");

  const auto items = a->items();
  for (std::size_t i = 0; i < std::min<std::size_t>(items.size(), 6); ++i)
    fmt::print("  dest[{}] {} +{} {} B\n", i, items[i].what, items[i].destination, items[i].length);
  // A defect in the planner is a failed check, whatever else was printed.
  return honoured ? 0 : 1;
}

// ---- read stream ---------------------------------------------------------------

int cmd_stream(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  auto plan = plan_of(*loaded, flags);
  if (!plan) return bail(plan.error());
  const std::uint64_t workers = flag_num(flags, "workers", 4);
  const std::uint64_t slots = flag_num(flags, "slots", 4);
  const std::uint64_t slot_bytes = flag_num(flags, "slot-bytes", kDefaultSlotBytes);

  auto lease = lease_of(*loaded);
  if (!lease) return bail(lease.error());
  morvelin_core::receipt::Receipts(lease->receipts()).print();

  auto ring = read::make_ring(slots, slot_bytes, *plan);
  if (!ring) return release_and_bail(std::move(*lease), ring.error());

  const bool digest = !flag_on(flags, "no-digest");
  morvelin_core::sha256::Sha256 sha;
  std::uint64_t batches = 0;
  std::uint64_t digest_ns = 0;
  const read::Consumer consumer = [&](std::size_t, const ReadPlan&, std::size_t, std::span<std::byte> filled,
                                      const std::shared_ptr<read::Slot>& handle, read::Millis) -> err::Result<void> {
    ++batches;
    if (digest) {
      const auto t = Clock::now();
      sha.update(std::span<const std::byte>(filled));
      digest_ns += ns_since(t);
    }
    handle->release();
    return {};
  };
  auto stats = read::pump(*lease, *plan, ring->slots, static_cast<std::size_t>(std::min<std::uint64_t>(workers, SIZE_MAX)),
                          consumer);
  if (!stats) return release_and_bail(std::move(*lease), stats.error());
  if (auto released = std::move(*lease).release(); !released) return bail(released.error());

  fmt::print("order:      construction\n");
  fmt::print("ring:       {} slots x {} B, {} readers, {} batches\n", slots, slot_bytes, workers, batches);
  // The readers' own time, from their start to the end of the last batch's
  // read. Wall time less the digest would be wrong both ways: readers fill
  // later slots while a batch is hashed, so that subtraction can leave
  // almost nothing.
  const std::uint64_t read_ms = read_clock_ms(stats->filled_ns, stats->bytes);
  fmt::print("filled:     {} items, {} B ({} B disk leg) in {} ms\n", stats->items, stats->bytes, stats->io_bytes,
             read_ms);
  fmt::print("{}", throughput_line(stats->io_bytes, read_ms));
  fmt::print("peak buf:   {} B (caller-owned ring)\n", slots * slot_bytes);
  if (digest) print_digest(digest_ns, sha);
  return 0;
}

// ---- read fill and verify-fill ---------------------------------------------------

int cmd_fill(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  auto plan = plan_of(*loaded, flags);
  if (!plan) return bail(plan.error());
  const std::uint64_t workers = flag_num(flags, "workers", 4);
  const std::uint64_t window = flag_num(flags, "window", kDefaultWindow);
  const std::uint64_t ring_bytes = flag_num(flags, "ring", kDefaultRing);

  auto lease = lease_of(*loaded);
  if (!lease) return bail(lease.error());
  morvelin_core::receipt::Receipts receipts(lease->receipts());
  if (flag_on(flags, "direct"))
    receipts.emit(morvelin_core::receipt::Receipt(
        "read_fill", "buffered-instead-of-direct", manifest,
        "O_DIRECT requested; the v1 buffered baselines are unbeaten and the page cache is what makes warm reloads "
        "nearly free \u2014 served buffered"));
  receipts.print();

  const bool digest = !flag_on(flags, "no-digest");
  // A batch longer than the buffer cannot be filled into it.
  if (auto fits = read::items_fit(*plan, ring_bytes); !fits) return release_and_bail(std::move(*lease), fits.error());
  // With the digest on, the buffer is used as two halves: one is hashed
  // while the next batch is read into the other, so a digested fill costs
  // about the larger of reading and hashing rather than their sum. A plan
  // with an item longer than half the buffer is read whole-buffer, hashed
  // after each batch.
  const std::uint64_t half = ring_bytes / 2;
  const bool halves = digest && half != 0 && read::items_fit(*plan, half).has_value();
  auto batches = plan->batches(halves ? half : ring_bytes);
  if (!batches) return release_and_bail(std::move(*lease), batches.error());
  // The report counts the plan's batches of the whole buffer, however the
  // reads were split to overlap the hashing.
  std::size_t batch_count = batches->size();
  if (halves) {
    auto whole = plan->batches(ring_bytes);
    if (!whole) return release_and_bail(std::move(*lease), whole.error());
    batch_count = whole->size();
  }
  // The page faults of the part the plan fills are paid before the read
  // clock starts.
  auto buffer = read::make_fill_buffer(ring_bytes, plan->bytes());
  if (!buffer) return release_and_bail(std::move(*lease), buffer.error());

  morvelin_core::sha256::Sha256 sha;
  // Declared after the buffer: it stops hashing before the buffer goes.
  std::optional<Beside> beside;
  if (halves) beside.emplace(sha);
  const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(workers, SIZE_MAX));
  // Its readers serve every batch: started once, not once per batch.
  morvelin_core::store::workers::Crew crew(threads);
  std::uint64_t items = 0, bytes = 0, io_bytes = 0;
  // Summed in nanoseconds: many short batches would each round down to
  // 0 ms and the total would claim the read took no time.
  std::uint64_t read_ns = 0, digest_ns = 0;
  for (std::size_t i = 0; i < batches->size(); ++i) {
    const ReadPlan& batch = (*batches)[i];
    std::span<std::byte> region = buffer->span();
    if (halves) {
      region = region.subspan(static_cast<std::size_t>((i % 2) * half), static_cast<std::size_t>(half));
      // The half is free again once the batch before the previous one is hashed.
      if (i >= 2) beside->wait_hashed(i - 1);
    }
    const std::span<std::byte> dest = region.first(static_cast<std::size_t>(batch.bytes()));
    const auto t = Clock::now();
    auto stats = read::execute_on(*lease, batch, dest, crew);
    if (!stats) return release_and_bail(std::move(*lease), stats.error());
    read_ns += ns_since(t);
    items += stats->items;
    bytes += stats->bytes;
    io_bytes += stats->io_bytes;
    if (beside) {
      beside->post(dest);
    } else if (digest) {
      const auto h = Clock::now();
      sha.update(std::span<const std::byte>(dest));
      digest_ns += ns_since(h);
    }
  }
  if (beside) digest_ns = beside->finish();
  if (auto released = std::move(*lease).release(); !released) return bail(released.error());

  fmt::print("order:      construction\n");
  fmt::print("workers:    {}   window {} B   ring {} B\n", workers, window, ring_bytes);
  fmt::print("batches:    {}\n", batch_count);
  const std::uint64_t read_ms = read_clock_ms(read_ns, bytes);
  fmt::print("filled:     {} items, {} B ({} B disk leg) in {} ms\n", items, bytes, io_bytes, read_ms);
  fmt::print("{}", throughput_line(io_bytes, read_ms));
  fmt::print("peak buf:   {} B (caller-owned ring \u2014 Morvelin allocated no destination)\n", ring_bytes);
  if (digest) print_digest(digest_ns, sha);
  return 0;
}

int cmd_verify_fill(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  // The construction order, each tensor taken where it stands in the header.
  struct Visit {
    const std::string* component;
    const std::string* key;
    const hdr::Tensor* tensor;
  };
  std::vector<Visit> order;
  for (const hdr::TensorEntry e : loaded->header.tensors()) order.push_back({&e.component, &e.key, &e.tensor});
  if (flag(flags, "order") == "reverse") std::reverse(order.begin(), order.end());

  morvelin_core::sha256::Sha256 sha;
  std::uint64_t total = 0;
  const auto start = Clock::now();
  for (const Visit& v : order) {
    for (const hdr::RolePart& rp : v.tensor->parts) {
      // The part's bytes go straight into the fill digest as they are
      // rebuilt; no part is held whole.
      HashingCounter sink{sha, total};
      auto part = morvelin_core::checkpoint::materialize(
          loaded->store, fmt::format("{}/{}#{}", *v.component, *v.key, rp.role), rp.part, sink);
      if (!part) return bail(part.error());
    }
  }
  fmt::print("sequential: {} B in {} ms\n", total, whole_ms(ns_since(start)));
  fmt::print("fill sha256:{}\n", morvelin_core::sha256::hex(sha.finish()));
  return 0;
}

// ---- read lease and prove ----------------------------------------------------------

int cmd_lease(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  const auto start = Clock::now();
  auto lease = lease_of(*loaded);
  if (!lease) return bail(lease.error());
  const std::uint64_t verify_ms = whole_ms(ns_since(start));
  const morvelin_core::receipt::Receipts receipts(lease->receipts());

  fmt::print("manifest:   sha256:{}\n", *manifest_digest(manifest));
  fmt::print("hold:       {}\n", lease->hold_id());
  fmt::print("verified:   {} objects, {} B in {} ms\n", lease->objects().size(), lease->bytes(), verify_ms);
  fmt::print("rehashed:   {}\n", receipts.count("record-invalidated-rehash"));
  receipts.print();

  const std::uint64_t hold_secs = flag_num(flags, "hold-secs", 0);
  if (hold_secs != 0) {
    if (auto ready = flag(flags, "ready")) {
      // A ready file the shared-folder rules refuse ends the command, the
      // lease released; another failure is left to whoever waits for it.
      auto written = morvelin_core::sys::write_output(*ready, lease->hold_id() + "\n", {loaded->store.root()});
      if (!written && morvelin_core::sys::output_refused(written.error())) {
        (void)std::move(*lease).release();
        return bail(output_refusal(fmt::format("write {}", morvelin_core::sys::show(*ready)), written.error()));
      }
    }
    fmt::print("HOLDING {} for {}s pid={}\n", lease->hold_id(), hold_secs, ::getpid());
    // Whoever waits for the ready file reads these lines while we sleep.
    std::fflush(stdout);
    for (std::uint64_t left = hold_secs; left > 0;) {
      const std::uint64_t now = std::min<std::uint64_t>(left, 3600);
      std::this_thread::sleep_for(std::chrono::seconds(now));
      left -= now;
    }
  }
  if (flag_on(flags, "drop-unreleased")) {
    {
      // Dropped: the descriptors close (the marker's lock goes with them)
      // and the marker stays for the reaper.
      ReadLease dropped = std::move(*lease);
    }
    fmt::print("dropped without release \u2014 the row is kept, the lock is not\n");
    return 0;
  }
  if (auto released = std::move(*lease).release(); !released) return bail(released.error());
  fmt::print("released:   explicitly\n");
  return 0;
}

int cmd_prove(const std::string& root, const std::string& manifest, const Flags& flags) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  const std::uint64_t sample = flag_num(flags, "sample", 64);
  auto lease = lease_of(*loaded);
  if (!lease) return bail(lease.error());

  struct Named {
    std::string name;
    const hdr::Part* part;
  };
  std::vector<Named> parts;
  for (const hdr::TensorEntry e : loaded->header.tensors())
    for (const hdr::RolePart& rp : e.tensor.parts)
      parts.push_back({fmt::format("{}/{}#{}", e.component, e.key, rp.role), &rp.part});
  const std::uint64_t count = parts.size();
  const std::uint64_t step = std::max<std::uint64_t>(count / std::max<std::uint64_t>(sample, 1), 1);

  std::uint64_t visited = 0, segments = 0, rehashed = 0, mismatches = 0;
  std::vector<std::byte> buffer;
  for (std::uint64_t i = 0; i < count; i += step) {
    ++visited;
    const auto* segs = parts[i].part->body.if_segments();
    if (segs == nullptr) continue;
    for (const morvelin_core::ids::ObjectRef& seg : segs->refs) {
      morvelin_core::sha256::Sha256 sha;
      for (std::uint64_t at = 0; at < seg.length;) {
        const std::uint64_t n = std::min(seg.length - at, kProveChunk);
        try {
          buffer.assign(static_cast<std::size_t>(n), std::byte{0});
        } catch (const std::bad_alloc&) {
          return release_and_bail(std::move(*lease),
                                  Refusal{Code::SIZE_CAP, fmt::format("a read buffer of {} B cannot be allocated", n)});
        }
        auto r = read::read_into(*lease, read::ObjectRange{seg, at, n}, buffer);
        if (!r) return release_and_bail(std::move(*lease), r.error());
        sha.update(std::span<const std::byte>(buffer));
        at += n;
      }
      const std::string got = morvelin_core::sha256::hex(sha.finish());
      ++segments;
      rehashed += seg.length;
      if (got != seg.sha256) {
        fmt::print("  MISMATCH {}: delivered sha256:{}, header declares {}\n", parts[i].name, got, seg.id());
        ++mismatches;
      }
    }
  }
  if (auto released = std::move(*lease).release(); !released) return bail(released.error());

  fmt::print("sampled:    {} of {} parts (every {}th)\n", visited, count, step);
  fmt::print("segments:   {}, {} B rehashed from the DELIVERED buffers\n", segments, rehashed);
  fmt::print("identity:   {} \u2014 reconstructed bytes hash to the digest the header declares\n",
             mismatches == 0 ? "0 mismatches" : "MISMATCHES");
  return mismatches == 0 ? 0 : 1;
}

// ---- read span -------------------------------------------------------------------------

int cmd_span(const std::string& root, const std::string& manifest, const std::string& component,
             const std::string& tensor, const std::string& role, std::uint64_t offset, std::uint64_t length) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  const hdr::Tensor* t = find_tensor(loaded->header, component, tensor);
  if (t == nullptr) return bail({err::Code::MISSING_TENSOR, fmt::format("no {}/{}", component, tensor)});
  auto rp = std::find_if(t->parts.begin(), t->parts.end(), [&](const hdr::RolePart& p) { return p.role == role; });
  if (rp == t->parts.end()) return bail({err::Code::ROLE_SET_MISMATCH, fmt::format("no role {}", role)});
  auto lease = lease_of(*loaded);
  if (!lease) return bail(lease.error());
  const std::string name = fmt::format("{}/{}#{}", component, tensor, role);

  // The range is held against the part before a buffer of its length is
  // made, so a length from the command line cannot ask for memory the part
  // could never fill.
  err::Result<void> outcome;
  if (auto located = rp->part.locate(name, offset, length); !located) outcome = std::unexpected(located.error());
  std::vector<std::uint8_t> buffer;
  if (outcome) {
    try {
      buffer.assign(static_cast<std::size_t>(length), 0);
      outcome = read::read_part_into(*lease, name, rp->part, offset, length, std::as_writable_bytes(std::span(buffer)));
    } catch (const std::bad_alloc&) {
      outcome = err::refusef(Code::SIZE_CAP, "{}: a buffer of {} B cannot be allocated", name, length);
    } catch (const std::length_error&) {
      outcome = err::refusef(Code::SIZE_CAP, "{}: a buffer of {} B cannot be allocated", name, length);
    }
  }
  if (auto released = std::move(*lease).release(); !released) return bail(released.error());
  if (!outcome) return bail(outcome.error());
  fmt::print("{} [{}, {}) -> {} B\n", name, offset, offset + length, length);
  fmt::print("sha256:     {}\n", morvelin_core::sha256::hex_digest(buffer));
  return 0;
}

// ---- read transform ------------------------------------------------------------------------

int cmd_transform() {
  struct Layout {
    std::string_view label;
    std::uint64_t rows;
    std::array<std::uint64_t, 3> widths;
    std::uint64_t unit;
    std::uint8_t block;
  };
  static constexpr std::array<Layout, 3> kLayouts{{
      {"h3 fused qkv, 56 head-major groups, [21504, 5376] bf16", 56, {1, 1, 1}, 1376256, 0},
      {"contiguous 1x1-conv to_qkv (groups=1)", 1, {1, 1, 1}, 1048576, 2},
      {"per-element gather class (unit 2 B)", 8192, {1, 1, 2}, 2, 1},
  }};
  fmt::print("the ONE fill-transform implementation \u2014 decomposition is arithmetic, not a walk\n\n");
  for (const Layout& l : kLayouts) {
    const morvelin_core::fill::Xform x(morvelin_core::fill::Xform::Split{l.block, l.rows, l.widths, l.unit});
    const morvelin_core::fill::RunList runs = x.runs();
    const std::uint64_t n = runs.runs.size();
    const std::uint64_t mean = n == 0 ? 0 : runs.bytes / n;
    fmt::print("{}\n", l.label);
    fmt::print("  runs {:>6}  bytes {:>9}  mean run {:>8} B  class {}\n", n, runs.bytes, mean,
               runs.gather ? "gather" : "long-run");
    if (runs.gather) fmt::print("     gather-class: planned as real work (v1 measured 0.12 GiB/s), never free\n");
  }
  fmt::print("\nblock-granularity boundary rule:\n");
  constexpr std::uint64_t kBlock = 32;
  for (std::uint64_t unit : {32u, 64u, 16u}) {
    auto verdict = morvelin_core::fill::guard_block_granular("permute", unit, kBlock);
    if (verdict)
      fmt::print("  unit {:>3} el over {}-el blocks: fill-applicable\n", unit, kBlock);
    else
      fmt::print("  unit {:>3} el over {}-el blocks: REFUSED {}\n", unit, kBlock, verdict.error().code);
  }
  return 0;
}

// ---- render, checkout, materialize ----------------------------------------------------------

int cmd_render(const std::string& root, const std::string& object) {
  auto store = Store::open(fs::path(root));
  if (!store) return bail(store.error());
  auto digest = morvelin_core::ids::hex64("object", object);
  if (!digest) return bail(digest.error());
  // From the store's root with no link followed, as every object read;
  // non-blocking, so a FIFO in the blob's place cannot hang the read.
  const morvelin_core::sys::Fd fd = morvelin_core::sys::open_below(
      store->root(), morvelin_core::store::object_path(fs::path(), *digest).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.valid()) return bail(Refusal{Code::OBJECT_ABSENT, os_error(errno)});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return bail(Refusal{Code::OBJECT_ABSENT, os_error(errno)});
  // Measured before a byte is read: nothing above the cap is worth reading.
  // Refused naming the object, as a capped read names its file.
  const std::string step = fmt::format("read object sha256:{}", *digest);
  if (static_cast<std::uint64_t>(st.st_size) > kRenderCap)
    return bail(morvelin_core::err::over_cap(static_cast<std::uint64_t>(st.st_size), kRenderCap, step));
  // A file that grows past the cap while it is read is refused all the same.
  auto bytes = morvelin_core::sys::read_capped<std::vector<std::uint8_t>>(fd.get(), kRenderCap);
  if (!bytes && bytes.error().over_cap())
    return bail(morvelin_core::err::over_cap(bytes.error().size, kRenderCap, step));
  if (!bytes) return bail(Refusal{Code::OBJECT_ABSENT, bytes.error().error.text()});
  auto text = morvelin_core::project::render(*bytes, kRenderCap);
  if (!text) return bail(text.error());
  fmt::print("{}\n--- projection only ---\n", *text);
  fmt::print("canonical:  sha256:{} ({} B)\n", morvelin_core::sha256::hex_digest(*bytes), bytes->size());
  fmt::print("pretty:     sha256:{} ({} B) \u2014 a different object, and no decoder admits it\n",
             morvelin_core::sha256::hex_digest(*text), text->size());
  return 0;
}

int cmd_checkout(const std::string& root, const std::string& manifest, const std::string& dest,
                 const Flags& flags) {
  auto opened = open_manifest(root, manifest);
  if (!opened) return bail(opened.error());
  const auto& [store, m] = *opened;
  // A checkpoint's header must decode before anything is laid out; a
  // manifest of plain files is checked out from the manifest alone.
  if (auto head = m.header()) {
    if (auto header = morvelin_core::checkpoint::load_header(store, *head); !header) return bail(header.error());
  }
  const bool copies = flag_on(flags, "no-symlink");
  auto report = morvelin_core::project::checkout(store, m, fs::path(dest), copies);
  if (!report) return bail(report.error());
  fmt::print("dest:       {}\n", dest);
  fmt::print("checkout:   {} dirs, {} symlinks, {} copies, {} B\n", report->dirs, report->links, report->copies,
             report->bytes);
  fmt::print("vasktensors: {} validated header{}; payload segments remain CAS-only\n", report->headers,
             report->headers == 1 ? "" : "s");
  for (const auto& [path, entry] : m.entries())
    if (std::holds_alternative<morvelin_core::manifest::Entry::VaskTensors>(entry.v)) {
      fmt::print("inspect:    qor cbor check {}\n", (fs::path(dest) / path).string());
      break;
    }
  return 0;
}

int cmd_materialize(const std::string& root, const std::string& manifest, const std::string& entry,
                    const std::string& dest) {
  auto store = Store::open(fs::path(root));
  if (!store) return bail(store.error());
  auto digest = manifest_digest(manifest);
  if (!digest) return bail(digest.error());
  const auto st = store->manifest_status(*digest);
  if (!st && st.error().os_code == ENOENT)
    return bail(Refusal{Code::OBJECT_ABSENT, fmt::format("manifest sha256:{} is absent: {}", *digest, st.error().text())});
  // Any other failure to look is the read's to refuse, by the file's name.
  auto m = store->read_manifest(
      morvelin_core::ids::ObjectRef{*digest, st ? static_cast<std::uint64_t>(st->st_size) : std::uint64_t{0}});
  if (!m) return bail(m.error());
  auto ref = morvelin_core::project::ordinary_file(*m, entry);
  if (!ref) return bail(ref.error());
  const auto start = Clock::now();
  auto written = morvelin_core::project::materialize(*store, *ref, fs::path(dest));
  if (!written) return bail(written.error());
  fmt::print("materialized {} B to {} in {} ms (O(one segment) resident, atomic)\n", *written, dest,
             whole_ms(ns_since(start)));
  return 0;
}

Routes routes() {
  return {
      {{"read", "plan"}, 2, [](Operands w, const Flags& f) { return cmd_plan(w[0], w[1], f); },
       "read plan <root> <manifest>"},
      {{"read", "stream"}, 2, [](Operands w, const Flags& f) { return cmd_stream(w[0], w[1], f); },
       "read stream <root> <manifest>"},
      {{"read", "fill"}, 2, [](Operands w, const Flags& f) { return cmd_fill(w[0], w[1], f); },
       "read fill <root> <manifest>"},
      {{"read", "verify-fill"}, 2, [](Operands w, const Flags& f) { return cmd_verify_fill(w[0], w[1], f); },
       "read verify-fill <root> <manifest>"},
      {{"read", "lease"}, 2, [](Operands w, const Flags& f) { return cmd_lease(w[0], w[1], f); },
       "read lease <root> <manifest>"},
      {{"read", "prove"}, 2, [](Operands w, const Flags& f) { return cmd_prove(w[0], w[1], f); },
       "read prove <root> <manifest>"},
      {{"read", "span"}, 7,
       [](Operands w, const Flags&) {
         const auto offset = number("offset", w[5]);
         if (!offset) return bail(offset.error());
         const auto length = number("length", w[6]);
         if (!length) return bail(length.error());
         return cmd_span(w[0], w[1], w[2], w[3], w[4], *offset, *length);
       },
       "read span <root> <manifest> <component> <tensor> <role> <offset> <length>"},
      {{"read", "transform"}, 0, [](Operands, const Flags&) { return cmd_transform(); }, "read transform"},
      {{"render"}, 2, [](Operands w, const Flags&) { return cmd_render(w[0], w[1]); }, "render <root> <sha256>"},
      {{"checkout"}, 3, [](Operands w, const Flags& f) { return cmd_checkout(w[0], w[1], w[2], f); },
       "checkout <root> <manifest> <dest>"},
      {{"materialize"}, 4, [](Operands w, const Flags&) { return cmd_materialize(w[0], w[1], w[2], w[3]); },
       "materialize <root> <manifest> <entry> <dest>"},
  };
}

}  // namespace qor::rd
