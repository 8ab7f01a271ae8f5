// Checkout, materialisation and rendering of stored objects.
#include "core/checkpoint/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <variant>
#include <string_view>
#include <vector>

#include "core/base/os/confine.hpp"
#include "core/catalog/catalog.hpp"
#include "core/format/canon.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header_cbor.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::project {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

// Device names that a Windows tool cannot open as files, whatever follows
// the stem ("con.txt" is the console too).
constexpr std::array<std::string_view, 22> kReservedStems = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool reserved(std::string_view stem) {
  return std::find(kReservedStems.begin(), kReservedStems.end(), stem) != kReservedStems.end();
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::unexpected<err::Refusal> io_failed(std::string_view step, const IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", step, e.text());
}

err::Result<void> names_before_touching(const manifest::Manifest& manifest) {
  for (const auto& [path, entry] : manifest.entries()) {
    for (std::string_view component : split(path)) {
      const std::string stem = ascii_lower(component.substr(0, component.find('.')));
      if (reserved(stem))
        return err::refusef(Code::PATH_RESERVED, "{}: Windows reserved stem {} cannot be checked out",
                            err::quote(path), err::quote(stem));
    }
  }
  std::vector<std::string> lowered;
  lowered.reserve(manifest.entries().size());
  for (const auto& [path, entry] : manifest.entries()) lowered.push_back(ascii_lower(path));
  std::sort(lowered.begin(), lowered.end());
  for (std::size_t i = 1; i < lowered.size(); ++i)
    if (lowered[i] == lowered[i - 1])
      return err::refusef(Code::PATH_CASE_COLLISION, "two entries case-fold onto {}; one checkout directory cannot hold both",
                          err::quote(lowered[i]));
  // A file whose path is a directory of another entry ("a" beside "a/b"):
  // one name cannot be both. Compared case-folded, as a checkout onto a
  // file system that folds case would meet them.
  std::map<std::string, std::string_view> files;
  for (const auto& [path, entry] : manifest.entries()) files.emplace(ascii_lower(path), path);
  for (const auto& [path, entry] : manifest.entries()) {
    const std::string low = ascii_lower(path);
    for (std::size_t slash = low.find('/'); slash != std::string::npos; slash = low.find('/', slash + 1)) {
      auto file = files.find(low.substr(0, slash));
      if (file != files.end())
        return err::refusef(Code::PATH_ILLEGAL,
                            "{} needs {} as a directory, but the manifest places a file there; one checkout "
                            "directory cannot hold both",
                            err::quote(path), err::quote(file->second));
    }
  }
  return {};
}

// A name longer than the file system under `dir` takes, refused naming the
// entry rather than left to fail as whatever step meets it first.
err::Result<void> name_fits(int dir, std::string_view path, std::string_view name) {
  const long max = ::fpathconf(dir, _PC_NAME_MAX);
  if (max > 0 && name.size() > static_cast<std::size_t>(max))
    return err::refusef(Code::PATH_ILLEGAL,
                        "{}: component {} is {} bytes, longer than the {} bytes a name may have on the checkout's "
                        "file system",
                        err::quote(path), err::quote(name), name.size(), max);
  return {};
}

// Enters (making it when missing) the directory `name` below `dir` without
// following a symbolic link; `made` is set when this call created it.
err::Result<sys::Fd> enter_dir(int dir, std::string_view path, std::string_view name, bool& made) {
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return err::refusef(Code::NOT_CONTAINED, "{}: component {} is not a plain name inside the checkout",
                        err::quote(path), err::quote(name));
  MV_TRY(name_fits(dir, path, name));
  const std::string n(name);
  const confine::AsCaller as_caller;
  made = ::mkdirat(dir, n.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return io_failed("mkdir checkout parent", IoError::last());
  sys::Fd fd = sys::open_at(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd.valid()) return fd;
  const IoError e = IoError::last();
  struct ::stat st;
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return err::refusef(Code::NOT_CONTAINED,
                        "{}: component {} is a symbolic link; a checkout never writes through a link, which could "
                        "lead outside its directory",
                        err::quote(path), err::quote(name));
  return io_failed("mkdir checkout parent", e);
}

// The refusal of the folder `dir` that could not be opened or made for
// writing: a refusal of the output rules names the folder, as an output
// file's names the file; any other failure is "{step}: {error}".
err::Refusal folder_refusal(std::string_view step, const fs::path& dir, const IoError& e) {
  if (!sys::output_refused(e)) return sys::output_refusal(step, e);
  return sys::output_refusal(fmt::format("{} {}", step, sys::show(dir)), e);
}

// Whether the directory open at `dir` is the root of a store: it holds the
// catalog file. Checked on every directory a checkout or materialize writes
// into, so no link or copy ever lands on a store's catalog or blobs.
bool holds_a_store(int dir) {
  struct ::stat st;
  const std::string catalog(catalog::kCatalogFile);
  return ::fstatat(dir, catalog.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The longest existing prefix of `path`, made canonical, with the missing
// rest appended: where `path` will be once it is made.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path existing = fs::absolute(path, ec).lexically_normal();
  fs::path rest;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  const fs::path canonical = fs::canonical(existing, ec);
  return ((ec ? existing : canonical) / rest).lexically_normal();
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// NOT_CONTAINED when `target` (already resolved) is a store root, lies
// inside one, or holds this store: writing there would put links or copies
// over a catalog or blobs.
err::Result<void> away_from_stores(const store::Store& store, const fs::path& target, std::string_view what) {
  const fs::path root = resolved(store.root());
  if (within(target, root) || within(root, target))
    return err::refusef(Code::NOT_CONTAINED, "{} destination {} overlaps the store at {}", what, sys::show(target),
                        sys::show(root));
  for (fs::path at = target; !at.empty(); at = at.parent_path()) {
    const sys::Fd d = sys::open(at, O_RDONLY | O_DIRECTORY);
    if (d.valid() && holds_a_store(d.get()))
      return err::refusef(Code::NOT_CONTAINED, "{} destination {} is inside the store at {}", what, sys::show(target),
                          sys::show(at));
    if (at == at.parent_path()) break;
  }
  return {};
}

// Clears the name an entry is placed at. Only what a checkout itself puts
// there is replaced: a regular file, or a link into this store's blobs.
// Any other link, a FIFO, a device or a socket is refused, and a directory
// stays (placing the entry then fails on it).
err::Result<void> clear_place(int dir, const fs::path& dir_path, const fs::path& blobs, std::string_view path,
                              const std::string& name) {
  struct ::stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return {};
  bool ours = S_ISREG(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    std::string content(4096, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), content.data(), content.size());
    if (n > 0 && static_cast<std::size_t>(n) < content.size()) {
      content.resize(static_cast<std::size_t>(n));
      ours = within((dir_path / content).lexically_normal(), blobs);
    }
  }
  if (!ours)
    return err::refusef(Code::NOT_REGULAR_FILE, "{}: something the checkout did not make is at its place", err::quote(path));
  const confine::AsCaller as_caller;
  if (::unlinkat(dir, name.c_str(), 0) != 0) return io_failed("replace checkout file", IoError::last());
  return {};
}

// The link content that leads from `from_dir` to `to`; both absolute.
std::string relative_link(const fs::path& from_dir, const fs::path& to) {
  const std::vector<std::string> from = store::steps::components(from_dir);
  const std::vector<std::string> dest = store::steps::components(to);
  std::size_t common = 0;
  while (common < from.size() && common < dest.size() && from[common] == dest[common]) ++common;
  fs::path out;
  for (std::size_t i = common; i < from.size(); ++i) out /= "..";
  for (std::size_t i = common; i < dest.size(); ++i) out /= dest[i];
  return out.native();
}

// A verified, read-only copy of the blob at `name` in `dir`. A copy that
// fails part way is removed, so no partial file stands at the path.
err::Result<void> copy_out(const store::Store& store, int dir, const std::string& name, std::string_view path,
                           const ids::ObjectRef& blob) {
  // The destination is the caller's: made, changed and removed with its
  // own rights, while the store is read as whoever it reads as.
  sys::Fd out = [&] {
    const confine::AsCaller as_caller;
    return sys::open_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0444);
  }();
  if (!out.valid()) return io_failed("copy checkout file", IoError::last());
  const auto fail = [&](std::unexpected<err::Refusal> r) {
    const confine::AsCaller as_caller;
    ::unlinkat(dir, name.c_str(), 0);
    return r;
  };
  store::FileWriter writer(out.get());
  auto n = store.read_into(blob.sha256, writer);
  if (!n) return fail(std::unexpected(std::move(n).error()));
  if (*n != blob.length)
    return fail(err::refusef(Code::LENGTH_MISMATCH, "{}: sha256:{} is {} bytes, manifest promises {}", err::quote(path),
                             blob.sha256, *n, blob.length));
  struct ::stat st;
  if (::fstat(out.get(), &st) != 0) return fail(io_failed("stat checkout copy", IoError::last()));
  const confine::AsCaller as_caller;
  if (::fchmod(out.get(), 0444) != 0) return fail(io_failed("chmod checkout copy", IoError::last()));
  return {};
}

// What one checkout made, so that a refusal takes it away again: the
// destination and its parents where they were missing, and below the
// destination the directories, links and copies it created, as paths
// relative to the destination. A file that replaced an earlier checkout's
// link or copy is not counted: the name was there before, and stays.
struct Made {
  std::vector<fs::path> dest_dirs;  // outermost first
  std::vector<std::string> dirs;    // in creation order, parents first
  std::vector<std::string> files;

  // Removes the files, then the directories innermost first. A directory
  // is only ever removed empty, so nothing another writer put there since
  // goes with it; failures to remove are ignored, as the refusal being
  // returned says what went wrong.
  void undo(int top) const {
    const confine::AsCaller as_caller;
    for (auto f = files.rbegin(); f != files.rend(); ++f) remove_below(top, *f, 0);
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) remove_below(top, *d, AT_REMOVEDIR);
    // Each opened by the output rules, as it was made, and removed from
    // the folder that holds it. Not through its parent's path: the folder
    // the outermost new level was made in may be one the rules would not
    // write into (another's, on the way to the destination), and taking
    // away what this checkout made there writes nothing.
    for (auto d = dest_dirs.rbegin(); d != dest_dirs.rend(); ++d) {
      const auto dir = sys::open_output_dir(*d, sys::Parents::Existing);
      if (!dir) continue;
      const sys::Fd parent = sys::open_at(dir->get(), "..", O_PATH | O_DIRECTORY);
      if (parent.valid()) (void)::unlinkat(parent.get(), d->filename().c_str(), AT_REMOVEDIR);
    }
  }

  // Unlinks `rel` below `top`, entering its directories without following
  // a symbolic link, as they were entered to make it.
  static void remove_below(int top, const std::string& rel, int flags) {
    const std::vector<std::string_view> parts = split(rel);
    sys::Fd parent;
    int at = top;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      parent = sys::open_at(at, std::string(parts[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!parent.valid()) return;
      at = parent.get();
    }
    (void)::unlinkat(at, std::string(parts.back()).c_str(), flags);
  }
};

// The destination and those of its parents that do not exist yet, which
// making it will create; outermost first.
std::vector<fs::path> missing_dirs(const fs::path& dest) {
  std::error_code ec;
  fs::path at = fs::absolute(dest, ec).lexically_normal();
  if (ec) return {};
  if (at.filename().empty()) at = at.parent_path();
  std::vector<fs::path> out = sys::missing_dirs(at);
  std::reverse(out.begin(), out.end());
  return out;
}

// Places every entry under the destination open at `top`, recording in
// `made` what it creates.
err::Result<CheckoutReport> place_entries(const store::Store& store, const manifest::Manifest& manifest, int top,
                                          const fs::path& canonical_dest, const fs::path& root, bool copy,
                                          Made& made) {
  const fs::path blobs = root / "blobs";
  CheckoutReport report;
  std::set<std::string> seen_dirs;
  for (const auto& [path, entry] : manifest.entries()) {
    const bool is_header = std::holds_alternative<manifest::Entry::VaskTensors>(entry.v);
    if (is_header) {
      const std::vector<std::uint8_t> bytes = MV_TRY(checkpoint::read_object(store, entry.blob(), checkpoint::kDocCap));
      MV_TRY(cbor::decode_header(bytes));
    } else if (std::holds_alternative<manifest::Entry::Newer>(entry.v)) {
      MV_TRY(entry.materializable(path));
    }
    const ids::ObjectRef& blob = entry.blob();
    // A link hands out the store's file itself, so it is verified (through
    // the verification record) before anything points at it, as a copy is.
    auto verified = store.open_verified_reporting(blob.sha256);
    if (!verified) {
      if (verified.error().code == Code::OBJECT_ABSENT)
        return err::refusef(Code::OBJECT_ABSENT, "{}: sha256:{} is absent", err::quote(path), blob.sha256);
      return err::refusef(verified.error().code, "{}: {}", err::quote(path), verified.error().detail);
    }
    if (verified->length != blob.length)
      return err::refusef(Code::LENGTH_MISMATCH, "{}: sha256:{} is {} bytes, manifest promises {}", err::quote(path),
                          blob.sha256, verified->length, blob.length);

    // Every directory on the way is entered through the one above it.
    const std::vector<std::string_view> parts = split(path);
    sys::Fd parent;
    int at = top;
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      bool created = false;
      parent = MV_TRY(enter_dir(at, path, parts[i], created));
      at = parent.get();
      if (!rel.empty()) rel += '/';
      rel += parts[i];
      if (created) made.dirs.push_back(rel);
      if (holds_a_store(at))
        return err::refusef(Code::NOT_CONTAINED, "{}: component {} is the root of a store", err::quote(path),
                            err::quote(parts[i]));
      if (seen_dirs.insert(rel).second) ++report.dirs;
    }
    const std::string name(parts.back());
    MV_TRY(name_fits(at, path, name));
    const fs::path target_dir = rel.empty() ? canonical_dest : canonical_dest / rel;
    struct ::stat before;
    const bool replaces = ::fstatat(at, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    MV_TRY(clear_place(at, target_dir, blobs, path, name));

    bool linked = false;
    if (!copy) {
      const std::string content = relative_link(target_dir, store::shard(root, "blobs", blob.sha256));
      const confine::AsCaller as_caller;
      linked = ::symlinkat(content.c_str(), at, name.c_str()) == 0;
    }
    if (linked) {
      ++report.links;
    } else {
      MV_TRY(copy_out(store, at, name, path, blob));
      ++report.copies;
    }
    if (!replaces) made.files.push_back(rel.empty() ? name : rel + '/' + name);
    if (__builtin_add_overflow(report.bytes, blob.length, &report.bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "checkout byte count overflow");
    if (is_header) ++report.headers;
  }
  return report;
}

}  // namespace

err::Result<CheckoutReport> checkout(const store::Store& store, const manifest::Manifest& manifest,
                                     const fs::path& dest, bool copy) {
  MV_TRY(names_before_touching(manifest));
  MV_TRY(away_from_stores(store, resolved(dest), "checkout"));

  // From here on a refusal takes away what this checkout made, so a failed
  // checkout leaves the destination as it found it.
  Made made;
  made.dest_dirs = missing_dirs(dest);
  sys::Fd top;
  auto placed = [&]() -> err::Result<CheckoutReport> {
    // Opened and made by the output rules: a link another user planted in
    // a shared folder, as the destination or a folder on the way to it, is
    // refused rather than followed into someone else's tree. Everything
    // below is placed through this descriptor.
    auto opened = sys::open_output_dir(dest, sys::Parents::Make, {store.root()});
    if (!opened) return std::unexpected(folder_refusal("mkdir checkout", dest, opened.error()));
    top = std::move(*opened);
    std::error_code ec;
    const fs::path canonical_dest = fs::canonical(dest, ec);
    if (ec) return io_failed("canonicalize checkout", IoError::os(ec.value()));
    // Links are written relative to the object's real place, so that they
    // reach it whatever the caller's working directory.
    const fs::path root = fs::canonical(store.root(), ec);
    if (ec) return io_failed("canonicalize store root", IoError::os(ec.value()));
    return place_entries(store, manifest, top.get(), canonical_dest, root, copy, made);
  }();
  if (!placed) made.undo(top.valid() ? top.get() : -1);
  return placed;
}

err::Result<std::uint64_t> materialize(const store::Store& store, const ids::ObjectRef& ref, const fs::path& dest) {
  const fs::path dir = sys::holding_dir(dest);
  // The rename replaces whatever stands at the name, a link itself and never
  // its target (over a directory it fails by itself), so only the folder is
  // resolved when judging where the file lands.
  MV_TRY(away_from_stores(store, resolved(dir) / dest.filename(), "materialize"));
  // The folder is opened and made by the output rules (a link another user
  // planted in a shared folder on the way is refused), and the temporary
  // and the rename go through its descriptor.
  auto opened = sys::open_output_dir(dir, sys::Parents::Make, {store.root()});
  if (!opened) return std::unexpected(folder_refusal("mkdir materialize", dir, opened.error()));
  const sys::Fd d = std::move(*opened);
  const std::string name = dest.filename().native();
  const std::string temp =
      fmt::format(".materialize-{}-{}-{}", ::getpid(), ref.sha256.substr(0, 12), meta::now_nanos_unique());
  // The file is the caller's: made, renamed and removed with its own
  // rights, while the store is read as whoever it reads as.
  sys::Fd out = [&] {
    const confine::AsCaller as_caller;
    return sys::open_at(d.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  }();
  if (!out.valid()) return io_failed("create materialize", IoError::last());
  const auto fail = [&](std::unexpected<err::Refusal> r) {
    out.reset();
    const confine::AsCaller as_caller;
    (void)::unlinkat(d.get(), temp.c_str(), 0);
    return r;
  };
  store::FileWriter writer(out.get());
  auto n = store.read_into(ref.sha256, writer);
  if (!n) return fail(std::unexpected(std::move(n).error()));
  if (*n != ref.length)
    return fail(err::refusef(Code::LENGTH_MISMATCH, "sha256:{} delivered {} bytes, expected {}", ref.sha256, *n,
                             ref.length));
  if (sys::sync_file(out.get(), dir / temp) != 0) return fail(io_failed("fsync materialized file", IoError::last()));
  out.reset();
  const confine::AsCaller as_caller;
  if (::renameat(d.get(), temp.c_str(), d.get(), name.c_str()) != 0)
    return fail(io_failed("rename materialized file", IoError::last()));
  // The new name is only durable once its directory is.
  if (sys::sync_dir_fd(d.get(), dir) != 0) return io_failed("fsync materialize dir", IoError::last());
  return *n;
}

err::Result<ids::ObjectRef> ordinary_file(const manifest::Manifest& manifest, std::string_view path) {
  for (const auto& [p, entry] : manifest.entries()) {
    if (p != path) continue;
    if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v))
      return err::refuse(Code::PROJECTION_WEIGHT_PATH, "materialize selects ordinary files only");
    return entry.materializable(p);
  }
  return err::refusef(Code::NOT_CONTAINED, "manifest has no path {}", err::quote(path));
}

err::Result<std::string> render(std::span<const std::uint8_t> bytes, std::size_t max_bytes) {
  if (auto h = cbor::decode_header(bytes)) {
    const canon::Value v = MV_TRY(h->diagnostic_value());
    return canon::pretty(v, 0);
  }
  const canon::Value v =
      MV_TRY(canon::parse_canonical(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_bytes));
  return canon::pretty(v, 0);
}

}  // namespace morvelin_core::project
