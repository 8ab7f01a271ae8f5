/*
 * Keeps one canonical JSON document per derived transaction in the store, and beside it a journal
 * of object references that grows by one line per batch. Documents are replaced whole through a
 * temporary and a rename, while the journal is appended in place, so its reader has to tolerate a
 * torn line. Changes to a root go through read, a conflict check and write, and read accepts a
 * document only if encoding it again gives the same bytes. File names come from the transaction
 * id, which must pass path before any other name is built from it.
 */
#include "core/derived/records/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/base/values/version.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/doc_files.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::derived::roots {

namespace fs = std::filesystem;

namespace {

using err::Code;
using err::IoError;

// Bounds a root document both when written and when read, and also a single line of the parts
// journal.
constexpr std::size_t kRootCap = 67'108'864;
// A parts journal holds a line per batch of a writer's parts, about a
// hundred bytes per part: some ten million parts.
constexpr std::size_t kPartsJournalCap = 1'073'741'824;

constexpr std::string_view kLabel = "private derived root";

std::unexpected<err::Refusal> io(const IoError& e) { return doc_files::io(kLabel, e); }

std::unexpected<err::Refusal> io_last() { return doc_files::io_last(kLabel); }

std::unexpected<err::Refusal> not_regular(const fs::path& p) {
  return err::refusef(Code::IO_FAILED, "{}: {} is not a regular file", kLabel, sys::show(p));
}

fs::path directory(const fs::path& store_root) { return store_root / "roots" / "derived"; }

bool ephemeral(const store::Store& store) { return store.fs_class() == disk::FsClass::Ephemeral; }

// The parts journal follows the store's sync rule: no sync on an ephemeral
// class nor while a deferred-sync epoch is bound to the handle.
bool journal_syncs(const store::Store& store) { return store.sync_action() == store::SyncAction::Sync; }

// Creates `roots/derived`; true when this call made it.
err::Result<bool> make_derived_dir(const fs::path& store_root) {
  const fs::path dir = directory(store_root);
  struct ::stat st;
  // Must be looked up before make_dirs, which would hide whether the directory was there. A failed
  // stat counts as absent, which at worst costs two more directory syncs.
  const bool existed = sys::path_stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (auto made = owned::make_dirs(dir, owned::of(store_root)); !made) return io(made.error());
  return !existed;
}

// Syncs `roots/derived`, and when it was just created also `roots` and the
// store root, so that the new directory entries outlive a crash.
err::Result<void> sync_directories(const fs::path& store_root, bool created) {
  const auto sync_one = [](const fs::path& dir) { return doc_files::sync_dir(kLabel, dir); };
  MV_TRY(sync_one(directory(store_root)));
  if (created) {
    MV_TRY(sync_one(store_root / "roots"));
    MV_TRY(sync_one(store_root));
  }
  return {};
}

// Drops the seven characters of "sha256:". The id must already have passed ids::prefixed, since
// nothing is checked here.
std::string hex_of(std::string_view id) { return std::string(id.substr(7)); }

fs::path journal_path(const fs::path& store_root, std::string_view id) {
  return directory(store_root) / (hex_of(id) + ".parts");
}

// One batch becomes one array on one line, so two references give "[{...},{...}]" and a newline.
// The reader splits at newlines, so the canonical text itself must not contain one.
std::string parts_line(const std::vector<ids::ObjectRef>& refs) {
  canon::Value::Arr arr;
  for (const auto& r : refs) arr.push_back(r.to_value());
  return canon::write(canon::Value::arr(std::move(arr))) + "\n";
}

// An absent key gives an empty list, matching to_value, which leaves empty lists out. A document
// that spells out "blobs":[] decodes here but then fails the comparison in read.
err::Result<std::vector<ids::ObjectRef>> ref_list(canon::Fields& f, std::string_view key) {
  std::vector<ids::ObjectRef> out;
  const canon::Value* v = f.opt(key);
  if (!v) return out;
  for (const auto& e : MV_TRY(canon::as_arr("PrivateDerivedRoot", key, *v))) {
    out.push_back(MV_TRY(ids::ObjectRef::from_value(key, e)));
  }
  return out;
}

// Checks the fields one by one but not the form of the text; read does that by encoding the result
// again. A new field has to be added both here and in to_value, or read will refuse documents that
// carry it.
err::Result<Root> decode(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("PrivateDerivedRoot", value));
  Root r;
  r.transaction_id = MV_TRY(ids::prefixed("ArtifactTransactionId", MV_TRY(f.req_str("transaction_id"))));
  if (const auto* v = f.opt("manifest")) r.manifest = MV_TRY(ids::ObjectRef::from_value("private root manifest", *v));
  if (const auto* v = f.opt("checkpoint")) {
    r.checkpoint = MV_TRY(ids::ObjectRef::from_value("private root checkpoint", *v));
  }
  if (const auto* v = f.opt("restore_epoch")) {
    std::uint64_t epoch = MV_TRY(canon::as_uint("PrivateDerivedRoot", "restore_epoch", *v));
    // Zero is refused because an absent epoch is expressed by leaving the field out. The upper
    // bound lets to_value cast the number to a signed integer without changing it.
    if (epoch == 0 || epoch > static_cast<std::uint64_t>(canon::kMaxInt)) {
      return err::refuse(Code::NUMBER_RANGE, "restore epoch is outside the canonical range");
    }
    r.restore_epoch = epoch;
  }
  r.blobs = MV_TRY(ref_list(f, "blobs"));
  r.sources = MV_TRY(ref_list(f, "sources"));
  if (const auto* v = f.opt("scratch_root_id")) {
    std::string name(MV_TRY(canon::as_str("PrivateDerivedRoot", "scratch_root_id", *v)));
    MV_TRY(ids::ascii_name("private scratch root", name, kNameMax));
    r.scratch_root_id = std::move(name);
  }
  if (const auto* v = f.opt("morvelin")) r.morvelin = std::string(MV_TRY(canon::as_str("Root", "morvelin", *v)));
  // Comes last, because it needs the writer's version read just above and every known field must
  // have been asked for by then.
  MV_TRY(f.done_written_by(r.morvelin));
  return r;
}

}  // namespace

// Unset fields and empty lists are left out rather than written as null or [], so each Root has a
// single text. The comparison in read depends on this.
canon::Value Root::to_value() const {
  auto refs = [](const std::vector<ids::ObjectRef>& list) {
    canon::Value::Arr arr;
    for (const auto& r : list) arr.push_back(r.to_value());
    return canon::Value::arr(std::move(arr));
  };
  std::vector<canon::Pair> m;
  m.push_back({"transaction_id", canon::Value::str(transaction_id)});
  if (manifest) m.push_back({"manifest", manifest->to_value()});
  if (checkpoint) m.push_back({"checkpoint", checkpoint->to_value()});
  if (!blobs.empty()) m.push_back({"blobs", refs(blobs)});
  if (!sources.empty()) m.push_back({"sources", refs(sources)});
  if (scratch_root_id) m.push_back({"scratch_root_id", canon::Value::str(*scratch_root_id)});
  if (restore_epoch) m.push_back({"restore_epoch", canon::Value::integer(static_cast<std::int64_t>(*restore_epoch))});
  if (morvelin) m.push_back({"morvelin", canon::Value::str(*morvelin)});
  return canon::Value::obj(std::move(m));
}

// Checks the id before hex_of cuts it, so "sha256:ab..." becomes "ab....json". Functions that
// build only the journal's name call this first for the check alone.
err::Result<fs::path> path(const fs::path& store_root, std::string_view id) {
  MV_TRY(ids::prefixed("ArtifactTransactionId", id));
  return directory(store_root) / (hex_of(id) + ".json");
}

err::Result<std::optional<Root>> read(const store::Store& store, std::string_view id) {
  const fs::path p = MV_TRY(path(store.root(), id));
  auto fd = MV_TRY(doc_files::open_regular(kLabel, p));
  if (!fd) return std::optional<Root>();
  std::string bytes;
  // Reads one byte past the cap, so that a file over the cap is seen as too long instead of being
  // cut to a length that would pass.
  if (!sys::read_to_end(fd->get(), bytes, kRootCap + 1)) return io_last();
  auto value = MV_TRY(canon::parse_canonical(bytes, kRootCap));
  Root root = MV_TRY(decode(value));
  if (canon::write(root.to_value()) != bytes) {
    return err::refuse(Code::NONCANONICAL_ENCODING, "plain value is not canonical");
  }
  // The document repeats its own id, so a file copied or renamed to another transaction's name is
  // refused.
  if (root.transaction_id != id) {
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "private root path names another transaction");
  }
  return std::optional<Root>(std::move(root));
}

// One unreadable document fails the whole listing, so a caller never works from a partial set.
// Temporaries such as "ab....tmp-5" do not end in ".json" and are passed over, and a document that
// vanishes between the listing and its read is skipped.
err::Result<std::vector<Root>> all(const store::Store& store) {
  std::vector<Root> out;
  for (const auto& name : MV_TRY(doc_files::entries(kLabel, directory(store.root())))) {
    const std::string text = err::lossy(name);
    if (!text.ends_with(".json")) continue;
    auto root = MV_TRY(read(store, "sha256:" + text.substr(0, text.size() - 5)));
    if (root) out.push_back(std::move(*root));
  }
  return out;
}

err::Result<void> write(const store::Store& store, const Root& root) {
  Root copy = root;
  copy.morvelin = std::string(kVersion);
  const std::string bytes = canon::write(copy.to_value());
  // Tested before anything touches the disk, so write does not replace a readable document with
  // one that read would refuse for its size.
  if (bytes.size() > kRootCap) return err::refuse(Code::COUNT_CAP, "private derived root exceeds its byte cap");
  const fs::path target = MV_TRY(path(store.root(), copy.transaction_id));
  const bool created = MV_TRY(make_derived_dir(store.root()));
  // The temporary sits in the target's own directory because a rename cannot cross file systems.
  // The unique suffix keeps the exclusive create from meeting a leftover of an earlier failed
  // write.
  const fs::path temp = directory(store.root()) / fmt::format("{}.tmp-{}", hex_of(copy.transaction_id),
                                                              meta::now_nanos_unique());
  // Depends on the file system class alone, so unlike the parts journal a root document is synced
  // even while a deferred-sync epoch is bound.
  const bool sync = !ephemeral(store);
  MV_TRY(doc_files::replace_file(kLabel, temp, target, bytes, sync, owned::of(store.root())));
  if (sync) MV_TRY(sync_directories(store.root(), created));
  return {};
}

// Sets the manifest and keeps the other fields of an existing root, such as its blobs and sources.
// Without a root it starts one that holds only the id.
err::Result<void> pending(const store::Store& store, std::string_view id, const ids::ObjectRef& manifest) {
  auto root = MV_TRY(read(store, id));
  Root next = root ? std::move(*root) : Root{std::string(id), {}, {}, {}, {}, {}, {}, {}};
  if (next.scratch_root_id) {
    return err::refuse(Code::DISPOSITION_CONFLICT, "a named private root cannot become a pending candidate");
  }
  next.manifest = manifest;
  return write(store, next);
}

err::Result<void> adopt(const store::Store& store, std::string_view id, const ids::ObjectRef& manifest,
                        std::string_view name) {
  if (auto root = MV_TRY(read(store, id))) {
    // Adopting again with the same manifest and name passes, so an interrupted caller can repeat
    // the call. A root that has no manifest yet compares unequal and is a conflict.
    if (root->manifest != manifest || (root->scratch_root_id && *root->scratch_root_id != name)) {
      return err::refuse(Code::DISPOSITION_CONFLICT, "private root already binds different output or name");
    }
  }
  // Keeps a scratch name bound to at most one transaction. The check reads every root, so its cost
  // grows with their number.
  for (const auto& other : MV_TRY(all(store))) {
    if (other.transaction_id != id && other.scratch_root_id == name) {
      return err::refuse(Code::DISPOSITION_CONFLICT, "private scratch root already names another transaction");
    }
  }
  // Built afresh, not from the root read above: a checkpoint, blobs, sources or restore epoch
  // recorded there are dropped.
  Root next{std::string(id), manifest, {}, {}, {}, std::string(name), {}, {}};
  return write(store, next);
}

err::Result<void> remove(const store::Store& store, std::string_view id) {
  const fs::path doc = MV_TRY(path(store.root(), id));
  // The journal goes first. If the call stops between the two unlinks, the document still lists
  // the transaction and remove can be run again; the other order could leave a journal whose
  // references journaled keeps returning.
  if (sys::path_unlink(journal_path(store.root(), id).c_str()) != 0 && errno != ENOENT) return io_last();
  if (sys::path_unlink(doc.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return io_last();
  }
  if (!ephemeral(store)) MV_TRY(sync_directories(store.root(), false));
  return {};
}

err::Result<void> append_parts(const store::Store& store, std::string_view id, const std::vector<ids::ObjectRef>& refs) {
  if (refs.empty()) return {};
  MV_TRY(path(store.root(), id));
  const fs::path journal = journal_path(store.root(), id);
  const bool created = MV_TRY(make_derived_dir(store.root()));
  // Never through a link: a link planted at the journal's name would send
  // the lines that keep objects alive somewhere collection never reads.
  sys::Fd fd = sys::open(journal, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
  // The first open leaves out O_CREAT so that this flag can tell a new journal from an old one.
  // Only a new one is handed to the store's owner and has its directory entry synced.
  bool existed = fd.valid();
  if (!existed) {
    const IoError e = IoError::last();
    if (e.os_code == ELOOP) return not_regular(journal);
    if (e.os_code != ENOENT) return io(e);
    fd = sys::open(journal, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!fd.valid()) {
      const IoError e2 = IoError::last();
      return e2.os_code == ELOOP ? not_regular(journal) : io(e2);
    }
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return io_last();
  if (!S_ISREG(st.st_mode)) return not_regular(journal);
  if (!existed)
    if (auto handed = owned::hand_over(fd.get(), owned::of(store.root())); !handed) return io(handed.error());
  std::string data;
  if (st.st_size > 0) {
    std::byte last{};
    // With a size of 120 this reads the byte at offset 119, which is why the journal is opened for
    // reading as well as appending.
    if (sys::pread_full(fd.get(), std::span<std::byte>(&last, 1), static_cast<std::uint64_t>(st.st_size - 1)) != 1) {
      return io_last();
    }
    // A torn earlier append: start on a fresh line.
    if (last != std::byte{'\n'}) data = "\n";
  }
  data += parts_line(refs);
  if (!sys::write_all(fd.get(), data)) return io_last();
  if (journal_syncs(store)) {
    if (sys::datasync_file(fd.get(), journal) != 0) return io_last();
    // Syncing the file does not cover its name, so a journal created by this call also needs its
    // directory synced.
    if (!existed) MV_TRY(sync_directories(store.root(), created));
  }
  return {};
}

// Replaces all earlier lines with a single one; an empty list leaves an empty file, which
// journaled reads as no references. The temporary's extension starts with ".parts-tmp-", so
// journaled ignores one left by a failure.
err::Result<void> rewrite_parts(const store::Store& store, std::string_view id, const std::vector<ids::ObjectRef>& refs) {
  MV_TRY(path(store.root(), id));
  const bool created = MV_TRY(make_derived_dir(store.root()));
  const fs::path temp = directory(store.root()) / fmt::format("{}.parts-tmp-{}", hex_of(id), meta::now_nanos_unique());
  const bool sync = journal_syncs(store);
  MV_TRY(doc_files::replace_file(kLabel, temp, journal_path(store.root(), id),
                                 refs.empty() ? std::string() : parts_line(refs), sync, owned::of(store.root())));
  if (sync) MV_TRY(sync_directories(store.root(), created));
  return {};
}

// Gathers the references of all journals into one list, repeats included, without saying which
// transaction each belongs to.
err::Result<std::vector<ids::ObjectRef>> journaled(const store::Store& store) {
  std::vector<ids::ObjectRef> out;
  const fs::path dir = directory(store.root());
  for (const auto& name : MV_TRY(doc_files::entries(kLabel, dir))) {
    if (fs::path(name).extension() != ".parts") continue;
    auto fd = MV_TRY(doc_files::open_regular(kLabel, dir / name));
    if (!fd) continue;
    auto content = sys::read_capped(fd->get(), kPartsJournalCap);
    if (!content && !content.error().too_large()) return io(content.error().error);
    if (!content) return std::unexpected(content.error().refusal(fmt::format("{}: read {}", kLabel, sys::show(dir / name))));
    std::string_view rest = *content;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      // Without a newline the piece runs to the end. For "[a]", a newline and "[b", the pieces are
      // "[a]" and "[b"; the second does not parse and is skipped. A last line that lacks only its
      // newline still counts.
      std::string_view piece = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (piece.empty()) continue;
      auto value = canon::parse_canonical(piece, kRootCap);
      if (!value) continue;  // a torn append
      // Only text that fails to parse is forgiven. A line that parses but is not an array of
      // references fails the whole call, so its objects are not silently left out.
      for (const auto& e : MV_TRY(canon::as_arr("PrivateDerivedParts", "objects", *value))) {
        out.push_back(MV_TRY(ids::ObjectRef::from_value("private parts journal", e)));
      }
    }
  }
  return out;
}

}  // namespace morvelin_core::derived::roots
