// Ensure flights: lock files, records, held-objects lists.
#include "core/collect/flight.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/base/os/owned.hpp"
#include "core/base/values/decimal.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/catalog/writers.hpp"
#include "core/format/canon.hpp"
#include "core/store/handle/meta.hpp"

namespace morvelin_core::ensure::flight {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

// A held-objects list has a line of some 80 bytes per object of a closure:
// some ten million objects.
constexpr std::size_t kHeldObjectsCap = 1'073'741'824;

std::unexpected<err::Refusal> failed(std::string_view step, const IoError& e) {
  return sys::classify_io(fmt::format("ensure {}", step), e);
}

bool is_dir_nofollow(const fs::path& path) {
  struct ::stat st{};
  return sys::path_lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `bytes` as the whole file at `path` through a temporary beside it
// named "<hex>.<stamp>.tmp", created exclusively and never through a link,
// then renamed over `path`: a reader sees the old or the new content, and a
// link planted at the temporary's or the final name is never written
// through (rename replaces the link itself).
err::Result<void> replace(const fs::path& path, std::string_view hex, std::string_view bytes,
                          std::string_view step) {
  const fs::path tmp = path.parent_path() / fmt::format("{}.{}.tmp", hex, meta::now_nanos_unique());
  sys::Fd fd = sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return failed(step, IoError::last());
  // The store owner's, as the flights folder is.
  if (auto handed = owned::hand_over(fd.get(), owned::of(path.parent_path())); !handed) {
    (void)sys::path_unlink(tmp.c_str());
    return failed(step, handed.error());
  }
  if (!sys::write_all(fd.get(), bytes) || sys::path_rename(tmp.c_str(), path.c_str()) != 0) {
    const IoError e = IoError::last();
    (void)sys::path_unlink(tmp.c_str());
    return failed(step, e);
  }
  return {};
}

err::Result<Record> parse_record(std::string_view bytes) {
  const canon::Value value = MV_TRY(canon::parse_with_depth(bytes, kRecordCap, 8));
  canon::Fields f = MV_TRY(canon::Fields::open("ensure record", value));
  Record r;
  r.bytes_done = MV_TRY(f.req_uint("bytes_done"));
  r.bytes_total = MV_TRY(f.req_uint("bytes_total"));
  r.landed_bytes = MV_TRY(f.req_uint("landed_bytes"));
  r.landed_objects = MV_TRY(f.req_uint("landed_objects"));
  r.model = std::string(MV_TRY(f.req_str("model")));
  r.step = std::string(MV_TRY(f.req_str("step")));
  r.wanted_bytes = MV_TRY(f.req_uint("wanted_bytes"));
  r.wanted_objects = MV_TRY(f.req_uint("wanted_objects"));
  return r;
}

// The file's bytes, at most `cap` + 1 of them; none when it cannot be
// opened (a link at its name among the reasons) or is not a regular file.
// Non-blocking, so a FIFO planted at the name cannot hang a reader.
std::optional<std::string> read_small(const fs::path& path, std::size_t cap) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return std::nullopt;
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  if (!sys::read_to_end(fd.get(), out, cap + 1)) return std::nullopt;
  return out;
}

// The text as a canonical string can carry it: every byte outside
// printable ASCII becomes "?". A step label holding a line feed (or a model
// name in another script) must not make the whole record unreadable to the
// processes waiting on it; the labels only tell a person what runs.
std::string record_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  std::string quoted;
  canon::emit_str(out, quoted);
  return quoted;
}

// Whether `name` is one of the temporaries `replace` makes for the flight
// `hex`: "<hex>.<digits>.tmp".
bool is_temporary_of(std::string_view name, std::string_view hex) {
  if (!name.starts_with(hex) || !name.ends_with(".tmp")) return false;
  name.remove_prefix(hex.size());
  name.remove_suffix(4);
  return name.size() > 1 && name.front() == '.' && decimal::parse_u64(name.substr(1)).has_value();
}

// Removes the temporaries a leader of `hex` left when it died between
// creating one and renaming it into place. The caller holds the flight's
// lock, and only the lock's holder writes them, so none can be another
// process's write in progress. The record and the list stay: until the
// next leader's admission replaces them they stand for its flight (other
// admissions count its debt from them). Failures are ignored: a leftover
// temporary is harmful to no reader and must not stop a flight from being
// led.
void remove_temporaries(const fs::path& d, std::string_view hex, std::span<const std::string> names) {
  for (const std::string& name : names)
    if (is_temporary_of(name, hex)) (void)sys::path_unlink((d / name).c_str());
}

std::vector<std::string> names_in(const fs::path& d) {
  auto stream = sys::DirStream::open(d, sys::Links::NoFollow);
  if (!stream) return {};
  auto names = stream->names();
  return names ? std::move(*names) : std::vector<std::string>{};
}

// The name of the flight `hex`'s lock file in the store's private lock
// folder (catalog::store_lock::lock_dir).
std::string lock_name(std::string_view hex) { return fmt::format("ensure-{}.lock", hex); }

}  // namespace

std::string Record::json() const {
  const std::string m = record_text(model);
  const std::string s = record_text(step);
  return fmt::format(
      "{{\"bytes_done\":{},\"bytes_total\":{},\"landed_bytes\":{},\"landed_objects\":{},\"model\":{},\"step\":{},"
      "\"wanted_bytes\":{},\"wanted_objects\":{}}}",
      bytes_done, bytes_total, landed_bytes, landed_objects, m, s, wanted_bytes, wanted_objects);
}

std::optional<Record> Record::read(const fs::path& path) {
  const std::optional<std::string> bytes = read_small(path, kRecordCap);
  if (!bytes || bytes->size() > kRecordCap) return std::nullopt;
  auto parsed = parse_record(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

err::Result<fs::path> dir(const store::Store& store) {
  const fs::path tmp = store.root() / "tmp";
  const fs::path path = tmp / "ensure";
  if (is_dir_nofollow(path)) return path;
  // The store's own mode, so the flights are exactly as open to other
  // users as the rest of its scratch space, and no more.
  struct ::stat st{};
  const mode_t mode = sys::path_stat(tmp.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
  const owned::Owner owner = owned::of(store.root());
  if (auto made = owned::make_dirs(tmp, owner); !made) return failed("mkdir", made.error());
  if (auto made = owned::make_dir(path, mode, owner); !made) return failed("mkdir", made.error());
  if (!is_dir_nofollow(path)) return failed("mkdir", IoError::os(EEXIST));
  (void)sys::path_chmod(path.c_str(), mode);  // the umask may have narrowed it
  return path;
}

err::Result<sys::Fd> gate(const store::Store& store) {
  MV_TRY(dir(store));
  return catalog::store_lock::lock_file(store.root(), "ensure-admission.lock", "ensure admission lock");
}

Flight::Flight(fs::path record_path, std::string hex, sys::Fd lock, bool joined)
    : record_path_(std::move(record_path)), hex_(std::move(hex)), lock_(std::move(lock)), joined_(joined) {
  objects_path_ = record_path_;
  objects_path_.replace_extension(".objects");
}

Flight::~Flight() {
  if (!lock_.valid()) return;
  // Files first, lock last: once another process can lead, nothing of this
  // flight is left for it to mistake for its own.
  (void)sys::path_unlink(record_path_.c_str());
  (void)sys::path_unlink(objects_path_.c_str());
}

err::Result<Flight> Flight::lead(const store::Store& store, std::string_view hex,
                                 const std::function<bool()>& cancelled, std::chrono::nanoseconds interval,
                                 const Waiting& waiting) {
  namespace store_lock = catalog::store_lock;
  const std::string manifest = MV_TRY(ids::hex64("flight", hex));
  const fs::path d = MV_TRY(dir(store));
  const fs::path lock_path = store_lock::lock_dir(store.root()) / lock_name(manifest);
  const uid_t owner = store_lock::owner_of(store.root()).uid;
  const auto bound = MV_TRY(catalog::lock_wait_bound());
  fs::path record_path = d / (manifest + ".json");
  bool joined = false;
  // The leader's progress, and when it last moved: a leader that is alive
  // but shows no progress for the lock wait bound is given up on.
  std::optional<Record> seen;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<sys::Fd> fd = MV_TRY(store_lock::try_lock_file(store.root(), lock_name(manifest), "ensure lock"));
    if (fd) {
      remove_temporaries(d, manifest, names_in(d));
      return Flight(std::move(record_path), manifest, std::move(*fd), joined);
    }
    joined = true;
    std::optional<Record> record = Record::read(record_path);
    if (waiting) waiting(record);
    if (cancelled && cancelled()) return err::refuse(Code::TRANSFER_FAILED, "the pull was cancelled by its caller");
    const auto now = std::chrono::steady_clock::now();
    if (record != seen) {
      seen = std::move(record);
      moved = now;
    }
    struct ::stat st{};
    if (sys::path_stat(lock_path.c_str(), &st) == 0) {
      // A holder the table shows that let go while it was read keeps the
      // wait going, or ends it as stopped as a look a moment earlier would.
      const store_lock::Holders h = store_lock::flock_holders(catalog::lock::key_of(st), owner);
      const std::string what = fmt::format("ensure lock: {}", sys::show(lock_path));
      if (store_lock::all_stopped(h)) return std::unexpected(store_lock::stopped_holders(what, h.owners));
      if (now - moved >= bound) return std::unexpected(store_lock::gave_up(what, h.owners, bound, " without progress"));
    }
    std::this_thread::sleep_for(interval);
  }
}

err::Result<void> Flight::hold(std::span<const ids::ObjectRef> objects) const {
  std::string text;
  for (const ids::ObjectRef& o : objects) fmt::format_to(std::back_inserter(text), "{} {}\n", o.sha256, o.length);
  return replace(objects_path_, hex_, text, "write held objects");
}

err::Result<void> Flight::record(const Record& record) const {
  return replace(record_path_, hex_, record.json(), "write record");
}

err::Result<std::vector<Live>> live(const store::Store& store, std::string_view except) {
  const fs::path d = MV_TRY(dir(store));
  namespace store_lock = catalog::store_lock;
  const fs::path locks = store_lock::lock_dir(store.root());
  if (!is_dir_nofollow(locks)) return std::vector<Live>{};
  auto stream = sys::DirStream::open(locks, sys::Links::NoFollow);
  if (!stream) return failed("list", stream.error());
  auto names = stream->names();
  if (!names) return failed("list", names.error());
  const std::vector<std::string> here = names_in(d);
  std::vector<Live> out;
  for (const std::string& name : *names) {
    if (!name.starts_with("ensure-") || !name.ends_with(".lock")) continue;
    const std::string_view stem = std::string_view(name).substr(7, name.size() - 12);
    if (stem == except || !ids::hex64("flight", stem)) continue;  // "ensure-admission.lock" among them
    // Closing the descriptor at the end of the turn releases the lock when
    // this call just took it. While it is held, a dead leader's
    // temporaries can go: a manifest never ensured again would otherwise
    // keep them for good.
    const std::optional<sys::Fd> fd = MV_TRY(store_lock::try_lock_file(store.root(), name, "ensure lock"));
    if (fd) {  // over, or its leader died
      remove_temporaries(d, stem, here);
      continue;
    }
    out.push_back(Live{std::string(stem), Record::read(d / (std::string(stem) + ".json"))});
  }
  return out;
}

err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store) {
  std::vector<storage::HeldKey> out;
  if (!is_dir_nofollow(store.root() / "tmp" / "ensure")) return out;
  const fs::path d = MV_TRY(dir(store));
  for (const Live& flight : MV_TRY(live(store, ""))) {
    const fs::path list = d / (flight.manifest + ".objects");
    const std::optional<std::string> text = read_small(list, kHeldObjectsCap);
    if (!text) continue;
    // Refused, not skipped: collection must not delete what a live flight
    // holds because its list is too long to read.
    if (text->size() > kHeldObjectsCap)
      return std::unexpected(err::over_cap(text->size(), kHeldObjectsCap, fmt::format("read {}", sys::show(list))));
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::size_t blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      const std::optional<std::uint64_t> length = decimal::parse_u64(line.substr(blank + 1));
      if (!length) continue;
      const std::string_view digest = line.substr(0, blank);
      if (!ids::hex64("flight object", digest)) continue;
      struct ::stat st{};
      if (sys::path_stat(store.manifest_path(digest).c_str(), &st) == 0) {
        out.push_back({MV_TRY(storage::manifest_key(digest)), "manifest", std::string(digest), *length});
      } else if (sys::path_stat(store.object_path(digest).c_str(), &st) == 0) {
        out.push_back({MV_TRY(storage::blob_key(digest)), "blob", std::string(digest), *length});
      }
    }
  }
  return out;
}

}  // namespace morvelin_core::ensure::flight
