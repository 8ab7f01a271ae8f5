// The single-object words: get, put, fill, contains and verify.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/read/lease.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"
#include "qor/store/root.hpp"

namespace qor {

namespace {

namespace fs = std::filesystem;
using morvelin_core::err::Code;
using morvelin_core::err::Refusal;
using morvelin_core::store::Store;
namespace ids = morvelin_core::ids;
namespace err = morvelin_core::err;
namespace verdict = morvelin_core::store::verdict;

// A fill list holds a line of digest, length and path per blob: 256 MiB is
// well over a million lines.
constexpr std::size_t kFillListCap = 268'435'456;

// The store at `root` and the checked object id, or the exit status of the
// refusal already printed. The store is opened first, so a missing store is
// what a user hears about even when the id is wrong too.
struct Opened {
  Store store;
  std::string id;
};
std::expected<Opened, int> open_with_object(const std::string& root, const std::string& object) {
  auto store = Store::open(root);
  if (!store) return std::unexpected(bail(store.error()));
  auto id = ids::hex64("object", object);
  if (!id) return std::unexpected(bail(id.error()));
  return Opened{std::move(*store), std::move(*id)};
}

// "<off>:<len>" or "<off>:" inside an object of `length` bytes, as the
// streaming get takes it: (offset, length).
std::optional<std::pair<std::uint64_t, std::uint64_t>> stream_range(std::string_view text, std::uint64_t length) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view off_text = text.substr(0, colon);
  const std::string_view len_text = text.substr(colon + 1);
  if (off_text.empty()) return std::nullopt;
  auto off = parse_u64(off_text);
  if (!off || *off > length) return std::nullopt;
  if (len_text.empty()) return std::pair{*off, length - *off};
  auto len = parse_u64(len_text);
  std::uint64_t end;
  if (!len || __builtin_add_overflow(*off, *len, &end) || end > length) return std::nullopt;
  return std::pair{*off, *len};
}

// `get --out -`: only the object's bytes on standard output, read through a
// lease so that collection cannot take the object away mid-stream. The
// object is verified once, by the lease's open, which also measures it;
// the bytes leave with the kernel's copy where standard output allows it,
// the file's size checked once before they move.
int get_streaming(const Store& store, const std::string& id, const Flags& flags) {
  // A reader that goes away must end the stream with a refusal, not a
  // signal: the lease has to be released either way.
  std::signal(SIGPIPE, SIG_IGN);
  auto meta = morvelin_core::meta::Meta::for_reads(store);
  if (!meta) return bail(meta.error());
  auto lease = morvelin_core::read::acquire_object(store, *meta, id, id);
  if (!lease) return bail(lease.error());
  const ids::ObjectRef object = lease->objects().front();
  std::uint64_t offset = 0, count = object.length;
  err::Result<void> streamed;
  if (auto text = flag(flags, "range")) {
    if (auto range = stream_range(*text, object.length))
      std::tie(offset, count) = *range;
    else
      streamed = err::refusef(Code::RANGE_BOUNDS, "--range {} is not <off>:<len> or <off>: inside {} B",
                              err::quote(*text), object.length);
  }
  if (streamed) streamed = morvelin_core::read::send_range(*lease, {object, offset, count}, STDOUT_FILENO, "write stdout");
  auto released = std::move(*lease).release();
  if (!released) return bail(released.error());
  if (!streamed) return bail(streamed.error());
  return 0;
}

// The file `get --out` writes (sys::open_output: created or truncated in
// place), opened only when the store hands over the first chunk: by then
// the object was found and proven, so an absent or corrupt object leaves
// whatever the path held as it was, instead of emptying it before the
// refusal. A failed write is refused under "write <path>", so the user
// hears which file, and leaves the file holding what was written before
// it. Never in or below the root of the store read from.
class DeferredOutput {
 public:
  DeferredOutput(std::string path, const fs::path& store_root)
      : path_(std::move(path)), step_(fmt::format("write {}", morvelin_core::sys::show(path_))),
        stores_{store_root} {}
  err::Result<void> write(std::span<const std::byte> chunk) {
    MV_TRY(opened());
    return morvelin_core::store::FileWriter(out_.get(), step_).write(chunk);
  }
  // After the whole copy: creates the file of an empty object, which gave
  // no chunk, and closes it (a network filesystem may report a failed
  // write only there).
  err::Result<void> finish() {
    MV_TRY(opened());
    if (auto done = out_.close(); !done) return morvelin_core::sys::classify_io(step_, done.error());
    return {};
  }
  // Whether the file is standard output's (`--out /dev/stdout`): then it
  // holds the bytes alone, as with `--out -`, and the summary is left out.
  bool to_stdout() const { return out_.is_stdout(); }
  // Why the file could not be created, once that failed.
  const std::optional<err::IoError>& open_error() const { return open_error_; }

 private:
  err::Result<void> opened() {
    if (out_.get() >= 0) return {};
    auto out = morvelin_core::sys::open_output(path_, stores_);
    if (out) {
      out_ = std::move(*out);
      return {};
    }
    open_error_ = std::move(out).error();
    return morvelin_core::sys::classify_io(path_, *open_error_);
  }

  std::string path_;
  std::string step_;
  morvelin_core::sys::StoreRoots stores_;
  morvelin_core::sys::Output out_;
  std::optional<err::IoError> open_error_;
};

// Leading repetitions of "sha256:" removed.
std::string_view bare_digest(std::string_view text) {
  while (text.starts_with("sha256:")) text.remove_prefix(7);
  return text;
}

// Whitespace-separated fields of a trimmed line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  for (std::size_t i = line.find_first_not_of(kSpace); i != std::string_view::npos;
       i = line.find_first_not_of(kSpace, i)) {
    const std::size_t end = line.find_first_of(kSpace, i);
    out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? line.size() : end;
  }
  return out;
}

}  // namespace

int cmd_get(const std::string& root, const std::string& object, const Flags& flags) {
  auto opened = open_with_object(root, object);
  if (!opened) return opened.error();
  const Store& store = opened->store;
  const std::string& id = opened->id;
  const auto out = flag(flags, "out");
  if (out == "-") return get_streaming(store, id, flags);

  const auto start = std::chrono::steady_clock::now();
  if (auto range = flag(flags, "range")) {
    // "<off>:<len>", or "<off>" for one byte; a part that does not parse is
    // refused rather than read as 0 or 1, which would hash other bytes.
    const std::string_view text = *range;
    const std::size_t colon = text.find(':');
    const auto offset = parse_u64(text.substr(0, colon));
    const auto length = colon == std::string_view::npos ? std::optional<std::uint64_t>(1) : parse_u64(text.substr(colon + 1));
    if (!offset || !length)
      return bail(Refusal{Code::RANGE_BOUNDS, fmt::format("--range {} is not <off>:<len> or <off>", err::quote(text))});
    auto bytes = store.read_range(id, *offset, *length);
    if (!bytes) return bail(bytes.error());
    // The range into the file, as `--out -` sends it to standard output.
    if (out) {
      DeferredOutput file(*out, store.root());
      auto written = file.write(*bytes);
      if (written) written = file.finish();
      if (const auto& failed = file.open_error()) return output_failed(*out, *failed);
      if (!written) return bail(written.error());
      if (file.to_stdout()) return 0;
    }
    morvelin_core::sha256::Sha256 h;
    h.update(std::span<const std::byte>(*bytes));
    fmt::print("range {} bytes in {:.3f} s, sha256:{}\n", bytes->size(), seconds_since(start),
               morvelin_core::sha256::hex(h.finish()));
    return 0;
  }

  err::Result<std::uint64_t> read;
  bool to_stdout = false;
  if (out) {
    DeferredOutput file(*out, store.root());
    read = store.read_into(id, file);
    if (read) {
      if (auto closed = file.finish(); !closed) read = std::unexpected(closed.error());
    }
    if (const auto& failed = file.open_error()) return output_failed(*out, *failed);
    to_stdout = file.to_stdout();
  } else {
    Counting counting;
    read = store.read_into(id, counting);
  }
  if (!read) return bail(read.error());
  if (to_stdout) return 0;
  const double secs = seconds_since(start);
  fmt::print("read {} verified bytes in {:.3f} s ({:.1f} MiB/s)\n", *read, secs,
             static_cast<double>(*read) / secs / 1048576.0);
  return 0;
}

int cmd_put(const std::string& root, const std::string& file, const Flags& flags) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  std::optional<ids::ObjectRef> expected;
  if (auto expect = flag(flags, "expect")) {
    auto length_text = flag(flags, "expect-length");
    if (!length_text) {
      std::fputs("--expect requires --expect-length: an ObjectRef is length-bearing\n", stderr);
      return 2;
    }
    // A digest that cannot name an object would only be found out after
    // the whole file was streamed.
    auto digest = ids::hex64("--expect", bare_digest(*expect));
    if (!digest) return bail(digest.error());
    expected = ids::ObjectRef{std::move(*digest), parse_u64(*length_text).value_or(UINT64_MAX)};
  }
  const morvelin_core::store::Fault fault = fault_of(flags);
  if (fault.armed && std::ranges::find(kPutStages, std::string_view(*fault.armed)) == std::end(kPutStages)) {
    fmt::print(stderr, "--fault {}: stages are {}\n", *fault.armed,
               err::debug_list(std::span<const std::string_view>(kPutStages)));
    return 2;
  }
  auto put = store->put_file(file, expected, fault);
  if (!put) return bail(put.error());
  fmt::print("{} sha256:{} length={}\n",
             put->admitted ? "admitted" : "present (lost the admission race; this process claims nothing about its bytes)",
             put->sha256, put->length);
  return 0;
}

int cmd_fill(const std::string& root, const std::string& list, const Flags& flags) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  auto bytes = morvelin_core::sys::read_capped(list, kFillListCap);
  if (!bytes) return bail(bytes.error().classified(fmt::format("read {}", list)));
  const std::uint64_t slow_ms = flag_num(flags, "slow-ms", 0);
  const morvelin_core::store::Fault fault = fault_of(flags);
  std::uint64_t puts = 0, skipped = 0, refused = 0;
  const auto refuse_entry = [&](std::string_view what, const Refusal& r) {
    fmt::print("REFUSE {} {}\n", what, refusal_text(r));
    ++refused;
  };

  std::string_view text = *bytes;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = fields_of(line);
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      // A line far longer than any entry is shown by its start: quoting
      // all of it would take several times the list's size in memory.
      constexpr std::size_t kShown = 256;
      refuse_entry(line.size() <= kShown
                       ? err::quote(line)
                       : fmt::format("{}... ({} B)", err::quote(line.substr(0, kShown)), line.size()),
                   Refusal{Code::KEY_GRAMMAR, fmt::format("fill entry has {} fields; it needs a digest, a length and "
                                                          "the path of the file that holds the bytes",
                                                          fields.size())});
      continue;
    }
    const std::string_view d = fields[0];
    const std::string shown = fmt::format("sha256:{}", d);
    if (auto hex = ids::hex64("fill entry", d); !hex) {
      refuse_entry(shown, hex.error());
      continue;
    }
    const std::uint64_t length = parse_u64(fields[1]).value_or(0);
    const fs::path path(fields[2]);

    auto record = store->record_valid(d);
    if (record) {
      fmt::print("skip   {} (valid verification record)\n", shown);
      ++skipped;
      continue;
    }
    if (store->contains(d)) {
      auto v = store->verify(d);
      if (!v) {
        std::fflush(stdout);
        return bail(v.error());
      }
      if (!std::holds_alternative<verdict::CorruptRemoved>(*v)) {
        fmt::print("skip   {} ({}; rehash agreed, record refreshed)\n", shown, record.error());
        ++skipped;
        continue;
      }
      fmt::print("requeue {} ({}; corrupt bytes removed)\n", shown, record.error());
    }
    auto put = store->put_file(path, ids::ObjectRef{std::string(d), length}, fault);
    if (put) {
      fmt::print("put    {}\n", shown);
      ++puts;
    } else {
      refuse_entry(shown, put.error());
    }
    if (slow_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
  fmt::print("fill: put {}, skipped {}, refused {}\n", puts, skipped, refused);
  return refused != 0 ? 1 : 0;
}

int cmd_contains(const std::string& root, const std::string& object) {
  auto opened = open_with_object(root, object);
  if (!opened) return opened.error();
  fmt::print("contains:  {}   (presence HINT only)\n", opened->store.contains(opened->id));
  auto record = opened->store.record_valid(opened->id);
  if (record)
    fmt::print("record:    valid (dev:ino {}:{}, {} bytes)\n", record->device, record->inode, record->length);
  else
    fmt::print("record:    INVALID — {}\n", record.error());
  return 0;
}

int cmd_verify_object(const std::string& root, const std::string& object, const Flags& flags) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  if (flag_on(flags, "paranoid"))
    return bail({err::Code::UNKNOWN_FIELD,
                 "--paranoid is DELETED (owner ruling 2026-08-25). A read rehashes exactly when its verification "
                 "record is missing or stale, which is correctness and is not optional; the deliberate full-rehash "
                 "door is `qor scrub <root> --rate 1.0`."});
  auto id = ids::hex64("object", object);
  if (!id) return bail(id.error());
  auto v = store->verify(*id);
  if (!v) return bail(v.error());
  if (const auto* ok = std::get_if<verdict::Verified>(&*v)) {
    fmt::print("VERIFIED sha256:{} (rehashed: {})\n", object, ok->rehashed);
    return 0;
  }
  if (const auto* inv = std::get_if<verdict::Invalidated>(&*v)) {
    fmt::print("RECORD INVALIDATED ({}) — rehashed, bytes are good, record refreshed\n", inv->why);
    return 0;
  }
  fmt::print(stderr, "CORRUPT REMOVED sha256:{} ({})\n", object, std::get<verdict::CorruptRemoved>(*v).why);
  return 1;
}

Routes object_routes() {
  return {
      {{"get"}, 2, [](Operands w, const Flags& f) { return cmd_get(w[0], w[1], f); }, "get <root> <sha256>"},
      {{"put"}, 2, [](Operands w, const Flags& f) { return cmd_put(w[0], w[1], f); }, "put <root> <file>"},
      {{"fill"}, 2, [](Operands w, const Flags& f) { return cmd_fill(w[0], w[1], f); }, "fill <root> <list>"},
      {{"contains"}, 2, [](Operands w, const Flags&) { return cmd_contains(w[0], w[1]); }, "contains <root> <sha256>"},
      {{"verify"}, 2, [](Operands w, const Flags& f) { return cmd_verify_object(w[0], w[1], f); },
       "verify <root> <sha256>"},
  };
}

}  // namespace qor
