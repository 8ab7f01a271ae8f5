// The store administration words: bench-store, store admit-file, store
// prepare-readers and store complete-vasktensors.
#include "qor/store/admin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/checkpoint/checkpoint.hpp"
#include "core/format/canon.hpp"
#include "core/store/root/home.hpp"
#include "core/format/manifest.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"

namespace qor {

namespace {

namespace fs = std::filesystem;
namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
using err::Code;
using morvelin_core::store::Store;
using Clock = std::chrono::steady_clock;

// Serves as the generator's chunk size, the window of the range reads and the divisor of the
// rates. Labels and the refusal text of bench-store spell out 1 MiB, so they must change with it.
constexpr std::uint64_t kMiB = 1u << 20;
// The largest manifest document the store admits.
constexpr std::uint64_t kManifestCap = morvelin_core::store::kManifestCap;

// Takes seconds and bytes and prints MiB per second: 1 GiB in 2 s shows as 512.0.
void report_rate(std::string_view label, double secs, std::uint64_t bytes) {
  fmt::print("  {:<34} {:8.3f} s   {:9.1f} MiB/s\n", label, secs, static_cast<double>(bytes) / secs / kMiB);
}

// Writes the generated source to `path`; the step of a failure classified.
err::Result<void> synthesize(const fs::path& path, std::uint64_t size) {
  morvelin_core::sys::Fd fd = morvelin_core::sys::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd.valid()) {
    // The error is captured before the message is formatted, since formatting may call functions
    // that change errno.
    err::IoError e = err::IoError::last();
    return morvelin_core::sys::classify_io(fmt::format("create {}", morvelin_core::sys::show(path)), e);
  }
  bench::Source source(size);
  // Each chunk is a view into the source's own buffer, so it must be written out before next() is
  // called again.
  for (auto chunk = source.next(); !chunk.empty(); chunk = source.next()) {
    if (!morvelin_core::sys::write_all(fd.get(), chunk)) {
      err::IoError e = err::IoError::last();
      return morvelin_core::sys::classify_io(fmt::format("write {}", morvelin_core::sys::show(path)), e);
    }
  }
  // Some file systems report a failed write only at close, so the result counts as a write error.
  // release() gives up ownership first, which keeps the destructor from closing the descriptor a
  // second time.
  if (::close(fd.release()) != 0) {
    err::IoError e = err::IoError::last();
    return morvelin_core::sys::classify_io(fmt::format("write {}", morvelin_core::sys::show(path)), e);
  }
  return {};
}

// The status line of an admission.
void print_status(bool stored) {
  // "present" is a success too: both callers return 0 after either status.
  const auto doc = morvelin_core::canon::Value::obj({{"status", morvelin_core::canon::Value::str(stored ? "stored" : "present")}});
  fmt::print("{}\n", morvelin_core::canon::write(doc));
}

// Checks run from cheap to costly: the size from stat, then the parse, then the digest. Nothing
// reaches put_manifest unless it parses as a manifest and agrees with `ref`. The result tells
// whether the store newly admitted it.
err::Result<bool> admit_manifest(const Store& store, const ids::ObjectRef& ref, const std::string& file) {
  struct ::stat st;
  if (morvelin_core::sys::path_stat(file.c_str(), &st) != 0) return err::refusef(Code::IO_FAILED, "stat {}: {}", file, os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The second test applies even when the sizes agree: a reference longer than the cap is refused
  // before anything is read.
  if (size != ref.length || ref.length > kManifestCap)
    return err::refusef(Code::LENGTH_MISMATCH, "{} is {} bytes, expected {}", file, size, ref.length);
  // Read under the cap, not the size measured: a file that grew since, or
  // one without a size (a FIFO, a device), is read no further than a
  // manifest can be long, and its bytes then disagree with the reference.
  const std::string bytes = MV_TRY(morvelin_core::sys::read_file(file, kManifestCap));
  auto manifest = MV_TRY(morvelin_core::manifest::Manifest::parse(bytes));
  // Hashes the bytes that were read, so a file changed since the stat is refused unless it still
  // matches the reference.
  if (ids::ObjectRef::of(bytes) != ref)
    return err::refusef(Code::OBJECT_ID_MISMATCH, "{} bytes disagree with {}", file, ref.id());
  auto put = MV_TRY(store.put_manifest(manifest));
  return put.admitted;
}

}  // namespace

namespace bench {

// The seed is fixed, so every run generates the same bytes for the same size. It must not be zero:
// xorshift would stay at zero and fill the pattern with zeros.
Source::Source(std::uint64_t size) : pattern_(kMiB), left_(size) {
  std::uint64_t t = 0x243F6A8885A308D3ull;
  for (auto& b : pattern_) {
    t ^= t << 13;
    t ^= t >> 7;
    t ^= t << 17;
    b = static_cast<std::byte>(t >> 24);
  }
}

// The first byte is set from the count before it is lowered, so neighbouring full chunks differ
// though they share one buffer. For 2.5 MiB the chunks are 1, 1 and 0.5 MiB long and begin with 2,
// 1 and 0. The value wraps after 256 chunks.
std::span<const std::byte> Source::next() {
  if (left_ == 0) return {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kMiB));
  pattern_[0] = static_cast<std::byte>(left_ >> 20);
  left_ -= n;
  return std::span<const std::byte>(pattern_.data(), n);
}

}  // namespace bench

// Looks only at the text of the operands, so a caller can refuse bad ones before it opens a store.
err::Result<CacheArgs> cache_args(std::string_view kind, std::string_view sha256, std::string_view length) {
  // Left unset here because each branch below either assigns it or returns.
  CacheKind k;
  if (kind == "blob") {
    k = CacheKind::Blob;
  } else if (kind == "manifest") {
    k = CacheKind::Manifest;
  } else {
    return err::refusef(Code::WRONG_TYPE, "repo cache kind {} is not blob or manifest", err::quote(kind));
  }
  std::string digest = MV_TRY(ids::hex64("repo cache object", sha256));
  auto n = parse_u64(length);
  if (!n) return err::refusef(Code::NUMBER_RANGE, "repo cache length {} is not an unsigned integer", err::quote(length));
  return CacheArgs{k, ids::ObjectRef{std::move(digest), *n}};
}

// Runs five timed phases in order: streaming put, full read, range reads, rehash and small puts.
// The middle three read the object that the first one stored, by the digest it returned, so the
// put must come first. A refusal ends the run with the earlier lines already printed. Only the
// source file is removed at the end; the function does not delete the objects it put.
int cmd_bench_store(const std::string& root, const Flags& flags) {
  auto opened = Store::open(root);
  if (!opened) return bail(opened.error());
  const Store& store = *opened;
  const std::uint64_t size = flag_num(flags, "size", std::uint64_t{1} << 30);
  const std::uint64_t small = flag_num(flags, "small", 2000);
  // The range reads take 1 MiB windows at offsets modulo size - 1 MiB.
  if (size <= kMiB)
    return bail(err::Refusal{Code::NUMBER_RANGE,
                             fmt::format("bench-store --size {} leaves no room for its 1 MiB range reads; pass more "
                                         "than 1048576 bytes",
                                         size)});

  fmt::print("synthesizing {:.0f} MiB … ", static_cast<double>(size) / kMiB);
  // The line has no line feed yet, so without the flush it might not show until the synthesis is
  // over.
  std::fflush(stdout);
  const fs::path source = store.root() / "bench.src";
  auto start = Clock::now();
  if (auto made = synthesize(source, size); !made) {
    // Ends the unfinished progress line, so that the refusal starts on a line of its own.
    fmt::print("\n");
    std::fflush(stdout);
    return bail(made.error());
  }
  fmt::print("{:.2f} s\n", seconds_since(start));
  fmt::print("  sha256 backend: {}\n", morvelin_core::sha256::backend_name());
  std::fflush(stdout);

  start = Clock::now();
  // No expected reference is given, since the digest of the generated bytes is not known until the
  // put returns it.
  auto put = store.put_file(source, std::nullopt, morvelin_core::store::Fault{});
  if (!put) return bail(put.error());
  report_rate("streaming put (hash+fsync)", seconds_since(start), size);

  start = Clock::now();
  Counting counting;
  auto read = store.read_into(put->sha256, counting);
  if (!read) return bail(read.error());
  // The rate is taken from the bytes that the sink counted, not from the requested size.
  report_rate("verified read (record hit)", seconds_since(start), counting.count);

  start = Clock::now();
  std::uint64_t ranged = 0;
  for (std::uint64_t k = 0; k < 256; ++k) {
    // The modulus keeps every window inside the object, and the size check above keeps it from
    // being zero. With 1 GiB it is 1072693248: k = 1 reads at 7919393, and k = 136 is the first to
    // wrap, to 4344200.
    auto bytes = store.read_range(put->sha256, (k * 7'919'393) % (size - kMiB), kMiB);
    if (!bytes) return bail(bytes.error());
    ranged += bytes->size();
  }
  report_rate("range reads (256 x 1 MiB)", seconds_since(start), ranged);

  start = Clock::now();
  auto rehash = store.hash_object(put->sha256);
  if (!rehash) return bail(rehash.error());
  report_rate("rehash (scrub rate)", seconds_since(start), size);

  start = Clock::now();
  std::array<std::byte, 4096> object{};
  for (std::uint64_t i = 0; i < small; ++i) {
    // The counter goes into the first eight bytes, lowest byte first, so each put has content of
    // its own: i = 258 starts with 2, 1, 0. Without it all the puts would carry the same object.
    for (std::size_t b = 0; b < 8; ++b) object[b] = static_cast<std::byte>(i >> (8 * b));
    morvelin_core::store::BytesReader reader(object);
    auto p = store.put_stream_held(reader, std::nullopt, morvelin_core::store::Fault{}, std::nullopt);
    if (!p) return bail(p.error());
  }
  // Covers the whole loop, so the figures are averages: 2,000 puts in 4 s give 500.0 put/s and
  // 2.00 ms each.
  const double secs = seconds_since(start);
  fmt::print("  {:<34} {:8.3f} s   {:9.1f} put/s   ({:.2f} ms each)\n", fmt::format("small puts ({} x 4 KiB)", small),
             secs, static_cast<double>(small) / secs, secs * 1000.0 / static_cast<double>(small));
  // VmHWM is the Linux high-water mark of resident memory in kB, hence the division by 1024. It
  // covers the whole process so far, the synthesis included.
  fmt::print("  peak RSS {:.1f} MiB\n", static_cast<double>(rss_kb("VmHWM")) / 1024.0);
  // Reached only when every phase has passed. A bench.src left by a run that ended sooner is
  // truncated by the next synthesize.
  morvelin_core::sys::path_unlink(source.c_str());
  return 0;
}

// The operands are checked before the store is opened. A blob goes straight to put_file with its
// expected reference, while a manifest takes the path through admit_manifest, so that it is also
// parsed.
int cmd_store_admit_file(const std::string& root, const std::string& kind, const std::string& sha256,
                         const std::string& length, const std::string& file) {
  auto args = cache_args(kind, sha256, length);
  if (!args) return bail(args.error());
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  if (args->kind == CacheKind::Blob) {
    auto put = store->put_file(file, args->ref, morvelin_core::store::Fault{});
    if (!put) return bail(put.error());
    print_status(put->admitted);
    return 0;
  }
  auto stored = admit_manifest(*store, args->ref, file);
  if (!stored) return bail(stored.error());
  print_status(*stored);
  return 0;
}

int cmd_store_prepare_readers(const std::optional<std::string>& root) {
  auto path = morvelin_core::home::store_root(root);
  if (!path) return bail(path.error());
  auto store = Store::open(*path);
  if (!store) return bail(store.error());
  if (auto prepared = store->prepare_readers(); !prepared) return bail(prepared.error());
  // Prints the resolved path instead of the operand, so a run without a root shows which store was
  // prepared.
  fmt::print("root:       {}\nreaders:    prepared\n", path->string());
  return 0;
}

int cmd_store_complete_vasktensors(const std::optional<std::string>& root) {
  auto path = morvelin_core::home::store_root(root);
  if (!path) return bail(path.error());
  auto store = Store::open(*path);
  if (!store) return bail(store.error());
  auto ids = morvelin_core::checkpoint::complete_vasktensors_manifests(*store);
  if (!ids) return bail(ids.error());
  // The ids arrive as one finished list, so a refusal prints none of them. An empty list prints
  // nothing and still returns 0.
  for (const auto& id : *ids) fmt::print("{}\n", id);
  return 0;
}

// A word with an optional root has two routes, one for no operand and one for a single operand,
// which share a usage line. The first passes nullopt, which leaves the choice of root to
// home::store_root.
Routes admin_routes() {
  constexpr std::string_view kPrepare = "store prepare-readers [<root>]";
  constexpr std::string_view kComplete = "store complete-vasktensors [<root>]";
  return {
      {{"bench-store"}, 1, [](Operands w, const Flags& f) { return cmd_bench_store(w[0], f); }, "bench-store <root>"},
      {{"store", "prepare-readers"}, 0, [](Operands, const Flags&) { return cmd_store_prepare_readers(std::nullopt); },
       kPrepare},
      {{"store", "prepare-readers"}, 1, [](Operands w, const Flags&) { return cmd_store_prepare_readers(w[0]); },
       kPrepare},
      {{"store", "complete-vasktensors"}, 0,
       [](Operands, const Flags&) { return cmd_store_complete_vasktensors(std::nullopt); }, kComplete},
      {{"store", "complete-vasktensors"}, 1,
       [](Operands w, const Flags&) { return cmd_store_complete_vasktensors(w[0]); }, kComplete},
      {{"store", "admit-file"}, 5,
       [](Operands w, const Flags&) { return cmd_store_admit_file(w[0], w[1], w[2], w[3], w[4]); },
       "store admit-file <root> blob|manifest <sha256> <length> <file>"},
  };
}

}  // namespace qor
