// Tree roots: the document, its files and the writer.
#include "core/roots/source_artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/values/version.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/format/member.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/roots/file.hpp"
#include "core/roots/prefix.hpp"

namespace morvelin_core::source_artifact {

namespace fs = std::filesystem;
using canon::Value;
using err::Code;
using err::IoError;
using ids::ObjectRef;

namespace {

// The file helpers in root_file get this prefix, so their I/O errors say which kind of root
// failed.
constexpr std::string_view kPrefix = "source artifact: ";

fs::path trees_dir(const fs::path& root) { return root / "roots" / "trees"; }

// How roots keep their objects: by digest text, then length.
bool before(const ObjectRef& a, const ObjectRef& b) {
  // The order is by digest text first and by length only between equal digests, so one digest with
  // two lengths counts as two objects. The binary search, the sorts and the merge below must all
  // use this same order.
  if (a.sha256 != b.sha256) return a.sha256 < b.sha256;
  return a.length < b.length;
}

// Accepts a real boolean only. A number or a string such as "true" is refused rather than
// converted.
err::Result<bool> state_flag(canon::Fields& f, std::string_view key) {
  const Value* v = MV_TRY(f.req(key));
  if (const bool* b = v->if_bool()) return *b;
  return err::refuse(Code::WRONG_TYPE, "tree state must be boolean");
}

// An absent field is a valid state and gives an empty optional, but a field that is present must
// be a string.
err::Result<std::optional<std::string>> writer_version(std::string_view ctx, canon::Fields& f) {
  const Value* v = f.opt("morvelin");
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(MV_TRY(canon::as_str(ctx, "morvelin", *v))));
}

// Drops the seven characters of "sha256:". The caller must pass an id that ids::prefixed has
// already accepted, because substr throws on text shorter than seven characters.
std::string hex_of(std::string_view owner) { return std::string(owner.substr(7)); }

// Builds every per-owner name from the checked id, so the file name holds only the digest's hex
// and the extension. The root uses ".json", the delivery marker ".delivered", and owner_lock
// passes an empty extension to get the bare hex.
err::Result<fs::path> owner_file(const fs::path& root, std::string_view owner, std::string_view ext) {
  const std::string id = MV_TRY(ids::prefixed("tree owner", owner));
  return trees_dir(root) / (hex_of(id) + std::string(ext));
}

err::Result<void> write_with(const fs::path& root, const TreeRoot& tree, const store::Fault& fault) {
  // The version is stamped on a copy, so the caller's tree keeps its old value. Callers that go on
  // using their tree in memory set the same version themselves to stay equal to the file.
  TreeRoot stamped = tree;
  stamped.morvelin = std::string(kVersion);
  const std::string bytes = stamped.canonical_bytes();
  // The size is measured on the stamped bytes, before any file is touched. A refusal therefore
  // leaves the previous root file as it was.
  if (bytes.size() > kRootCap) return err::refuse(Code::SIZE_CAP, "retained tree root exceeds metadata bound");
  const fs::path file = MV_TRY(path(root, tree.owner));
  return root_file::write(root, file, bytes, kPrefix, root_file::Temp::Keep, fault, point::kRootTemp);
}

// The objects of `add` that `listed` lacks, sorted, each once.
std::vector<ObjectRef> missing_from(const std::vector<ObjectRef>& listed, std::span<const ObjectRef> add) {
  std::vector<ObjectRef> out;
  // The binary search needs `listed` to be sorted by `before`. Duplicates inside `add` pass this
  // loop and are dropped below. With A and C listed, a request for D, B, C, B collects D, B, B,
  // which the sort and unique turn into B, D.
  for (const ObjectRef& o : add)
    if (!std::binary_search(listed.begin(), listed.end(), o, before)) out.push_back(o);
  std::sort(out.begin(), out.end(), before);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The owner lock without waiting; STORE_BUSY with `busy` when held.
err::Result<sys::Fd> owner_lock(const fs::path& root, std::string_view owner, std::string_view busy) {
  // The lock name is "tree-", the owner's hex and ".lock". Going through owner_file means a
  // malformed owner is refused before any lock is tried.
  const std::string name = fmt::format("tree-{}.lock", MV_TRY(owner_file(root, owner, "")).filename().native());
  std::optional<sys::Fd> fd = MV_TRY(root_file::try_lock(root, name, kPrefix));
  if (!fd)
    return err::refusef(Code::STORE_BUSY, "{}{}", busy,
                        catalog::store_lock::held_by(catalog::store_lock::lock_dir(root) / name,
                                                     catalog::store_lock::owner_of(root).uid));
  // The lock lasts as long as the returned descriptor, so the caller must keep it in a named
  // variable until its work on this owner is done.
  return std::move(*fd);
}

// Writes the released form of `tree`: no objects, every other field kept.
err::Result<void> write_released(const fs::path& root, TreeRoot tree) {
  tree.released = true;
  // An empty list ends the hold on the members. `complete`, `manifest` and `producer` stay, so
  // receipt() still works on a released root and release_retention can still check against it.
  tree.objects.clear();
  return write(root, tree);
}

}  // namespace

// ---- The document ----

err::Result<TreeRoot> TreeRoot::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("TreeRoot", value));
  TreeRoot t;
  t.owner = MV_TRY(ids::prefixed("tree owner", MV_TRY(f.req_str("owner"))));
  t.producer = MV_TRY(ids::prefixed("tree producer", MV_TRY(f.req_str("producer"))));
  t.manifest = MV_TRY(ObjectRef::from_value("tree manifest", *MV_TRY(f.req("manifest"))));
  // The objects keep the order they have in the document. The sorted order that missing_from
  // relies on comes from the write side, where hold_expected merges new objects into place.
  for (const Value& o : MV_TRY(canon::as_arr("TreeRoot", "objects", *MV_TRY(f.req("objects")))))
    t.objects.push_back(MV_TRY(ObjectRef::from_value("tree object", o)));
  t.complete = MV_TRY(state_flag(f, "complete"));
  t.released = MV_TRY(state_flag(f, "released"));
  // The writer version is read before the closing check because done_written_by takes it as its
  // argument.
  t.morvelin = MV_TRY(writer_version("TreeRoot", f));
  MV_TRY(f.done_written_by(t.morvelin));
  return t;
}

Value TreeRoot::to_value() const {
  Value::Arr objs;
  objs.reserve(objects.size());
  for (const ObjectRef& o : objects) objs.push_back(o.to_value());
  // The pairs are pushed in ascending key order, which a new field should keep. "morvelin" is left
  // out when unset rather than written as null, matching the optional read in writer_version.
  std::vector<canon::Pair> pairs;
  pairs.push_back({"complete", Value::boolean(complete)});
  pairs.push_back({"manifest", manifest.to_value()});
  if (morvelin) pairs.push_back({"morvelin", Value::str(*morvelin)});
  pairs.push_back({"objects", Value::arr(std::move(objs))});
  pairs.push_back({"owner", Value::str(owner)});
  pairs.push_back({"producer", Value::str(producer)});
  pairs.push_back({"released", Value::boolean(released)});
  return Value::obj(std::move(pairs));
}

// The receipt names the producer and the manifest but not the owner, so a recipient's copy yields
// the same bytes as the producer's root. Only `complete` is tested, so a released root that was
// once complete still has one.
err::Result<std::string> TreeRoot::receipt() const {
  if (!complete) return err::refuse(Code::TRANSACTION_CLOSED, "incomplete source has no receipt");
  return canon::write(Value::obj({{"format", Value::str("morvelin.source-result/1")},
                                  {"manifest", manifest.to_value()},
                                  {"producer", Value::str(producer)}}));
}

// ---- Files ----

err::Result<fs::path> path(const fs::path& store_root, std::string_view owner) {
  return owner_file(store_root, owner, ".json");
}

err::Result<std::optional<TreeRoot>> read(const store::Store& store, std::string_view owner) {
  const fs::path file = MV_TRY(path(store.root(), owner));
  // Unlike the other root kinds, a tree root is read through a link at its
  // name; every write renames a regular file over the name, and no lock,
  // marker or temporary is reached through a link.
  std::optional<std::string> bytes = MV_TRY(root_file::read(file, kRootCap, kPrefix, root_file::Link::Follow));
  // A missing file is an ordinary answer, not an error. Each caller decides whether absence means
  // a new root, a refusal or a skip.
  if (!bytes) return std::optional<TreeRoot>{};
  TreeRoot tree = MV_TRY(TreeRoot::parse(*bytes));
  // The owner inside the document must match the name it was found under, so a root file copied to
  // another owner's name is refused instead of acting for that owner.
  if (tree.owner != owner) return err::refuse(Code::CROSS_SUBJECT_REPLAY, "tree root names another owner");
  return std::optional<TreeRoot>(std::move(tree));
}

err::Result<void> write(const fs::path& store_root, const TreeRoot& root) {
  return write_with(store_root, root, Writer::kUnarmed);
}

err::Result<sys::Fd> lock(const fs::path& store_root) {
  // The trees directory is prepared before the lock is taken, so a caller holding the tree lock
  // can create roots and markers in it without a step of its own.
  MV_TRY(root_file::make_dir(store_root, trees_dir(store_root), kPrefix));
  return root_file::lock(store_root, "trees.lock", kPrefix);
}

// ---- The writer ----

const store::Fault Writer::kUnarmed{};

err::Result<Writer> Writer::open(const store::Store& store, std::string_view owner, ObjectRef manifest,
                                 const store::Fault& fault) {
  // The registration, the tree lock and the owner lock are taken in this order. The registration
  // and the owner lock move into the Writer. The tree lock is a local that ends with this call,
  // which lets other owners change their roots while this writer lives.
  catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  sys::Fd mine = MV_TRY(owner_lock(store.root(), owner, "source owner already has a live writer"));
  fault.hit(point::kOpening);
  // The root is read only once the owner lock is held, so no other live writer of this owner can
  // change it between this read and the decision below.
  std::optional<TreeRoot> stored = MV_TRY(read(store, owner));
  if (!stored) {
    TreeRoot fresh;
    // An owner that opens a new root is also its producer. The two differ only in the copies
    // retain and release_retention make for a recipient.
    fresh.owner = std::string(owner);
    fresh.producer = std::string(owner);
    fresh.manifest = std::move(manifest);
    // This writes directly instead of through commit, which takes the tree lock itself while this
    // function already holds it.
    MV_TRY(write_with(store.root(), fresh, fault));
    fresh.morvelin = std::string(kVersion);
    fault.hit(point::kOpened);
    return Writer(store, std::move(guard), std::move(mine), std::move(fresh), fault);
  }
  if (stored->released) return err::refuse(Code::TRANSACTION_CLOSED, "source owner was released");
  // An owner is bound to one manifest for good. Resuming with the same manifest keeps the objects
  // already listed, and a root that is already complete is resumed as well, so callers must look
  // at root().complete.
  if (stored->manifest != manifest)
    return err::refuse(Code::TRANSACTION_CONFLICT, "source owner names a different member roster");
  return Writer(store, std::move(guard), std::move(mine), std::move(*stored), fault);
}

err::Result<void> Writer::commit(TreeRoot next) {
  {
    // The inner scope drops the tree lock as soon as the file is written. Updating the copy in
    // memory needs no lock.
    const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store_->root()));
    MV_TRY(write_with(store_->root(), next, *fault_));
  }
  next.morvelin = std::string(kVersion);
  // The root in memory changes only after the write succeeded. After a failed write the writer
  // still holds its earlier list, and a repeated hold_expected finds the same objects missing and
  // tries again.
  root_ = std::move(next);
  return {};
}

err::Result<void> Writer::hold_expected(std::span<const ObjectRef> objects) {
  std::vector<ObjectRef> add = missing_from(root_.objects, objects);
  if (add.empty()) return {};
  TreeRoot next = root_;
  // `mid` marks where the old sorted list ends and the new sorted one begins. With A, C listed and
  // B, D new, mid is 2, the joined list is A, C, B, D and the merge gives A, B, C, D. The two runs
  // share no object, so the result has no duplicates.
  const std::size_t mid = next.objects.size();
  next.objects.insert(next.objects.end(), std::make_move_iterator(add.begin()), std::make_move_iterator(add.end()));
  std::inplace_merge(next.objects.begin(), next.objects.begin() + static_cast<std::ptrdiff_t>(mid),
                     next.objects.end(), before);
  MV_TRY(commit(std::move(next)));
  fault_->hit(point::kHeld);
  return {};
}

err::Result<void> Writer::landed(std::span<const ObjectRef> objects) {
  std::size_t sound = 0;
  // Counts the leading objects that have a valid record of the right length and stops at the first
  // that does not. If the second of three fails, `sound` is 1: the first is listed, the call is
  // refused, and the third is not looked at even if it is stored.
  for (; sound < objects.size(); ++sound) {
    const auto record = store_->record_valid(objects[sound].sha256);
    if (!record || record->length != objects[sound].length) break;
  }
  // The sound objects are listed before the refusal is returned. If this write fails, its error is
  // returned instead of the admission refusal.
  MV_TRY(hold_expected(objects.first(sound)));
  if (sound < objects.size()) return err::refuse(Code::DURABILITY_UNPROVEN, "source member is not admitted");
  return {};
}

err::Result<TreeRoot> Writer::finish(const manifest::Manifest& manifest) && {
  Writer self = std::move(*this);  // closed on every return
  // The manifest is compared with the one accepted at open before anything is stored, so a
  // different tree cannot be finished under this owner.
  if (manifest.object_ref() != self.root_.manifest)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "source manifest differs from accepted roster");
  MV_TRY(self.store_->put_manifest_held(manifest, std::nullopt));
  self.fault_->hit(point::kManifest);
  // The order matters: the manifest is stored, then read back and checked together with every
  // member, and only then is the root marked complete. An interruption before the last write
  // leaves an incomplete root that a later writer can resume.
  MV_TRY(verify(*self.store_, self.root_.manifest));
  TreeRoot next = self.root_;
  next.complete = true;
  MV_TRY(self.commit(std::move(next)));
  return self.root_;
}

// ---- Whole trees ----

err::Result<manifest::Manifest> verify(const store::Store& store, const ObjectRef& ref) {
  manifest::Manifest m = MV_TRY(store.read_manifest(ref));
  // The first pass checks the kind of every entry, so a tree with one unsuitable entry is refused
  // before any blob is opened. The second pass can then call blob() on each entry.
  for (const auto& [p, entry] : m.entries())
    if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v))
      return err::refuse(Code::WRONG_TYPE, "source artifact must be an ordinary-file tree");
  for (const auto& [p, entry] : m.entries()) {
    const store::VerifiedFile file = MV_TRY(store.open_verified_reporting(entry.blob().sha256));
    if (file.length != entry.blob().length)
      return err::refuse(Code::LENGTH_MISMATCH, "tree member length differs from its manifest");
  }
  return m;
}

std::vector<ObjectRef> roster(const manifest::Manifest& manifest) {
  std::vector<ObjectRef> refs;
  refs.reserve(manifest.entries().size());
  for (const auto& [p, entry] : manifest.entries()) refs.push_back(entry.blob());
  std::sort(refs.begin(), refs.end(), before);
  // Two paths with the same content share one reference, so the roster can be shorter than the
  // manifest's entry list. Sorting first puts equal references next to each other, which unique
  // requires.
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

err::Result<void> check_roster(std::string_view owner, const manifest::Manifest& manifest) {
  // Builds in memory the root that finishing this tree would write, version included, and measures
  // its canonical bytes. An oversized tree is refused here before an owner root exists or any
  // content is moved.
  TreeRoot finished;
  finished.owner = MV_TRY(ids::prefixed("source owner", owner));
  finished.producer = finished.owner;
  finished.manifest = manifest.object_ref();
  finished.objects = roster(manifest);
  finished.complete = true;
  finished.morvelin = std::string(kVersion);
  if (finished.canonical_bytes().size() > kRootCap)
    return err::refuse(Code::SIZE_CAP, "selected source root exceeds metadata bound before transfer");
  return {};
}

err::Result<std::map<std::string, fs::path>> import_paths(const manifest::Manifest& manifest,
                                                          const ImportFiles& files) {
  for (const auto& [p, entry] : manifest.entries())
    if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v))
      return err::refuse(Code::WRONG_TYPE, "import requires an ordinary-file tree");
  std::map<std::string, fs::path> map(files.begin(), files.end());
  // The map collapses repeated paths, so the first comparison catches them: files for a, a and b
  // give sizes 3 and 2. Once the counts agree, finding each manifest path in the map proves that
  // the two sets are equal.
  bool exact = files.size() == map.size() && map.size() == manifest.entries().size();
  for (const auto& [p, entry] : manifest.entries()) exact = exact && map.contains(p);
  if (!exact) return err::refuse(Code::TRANSACTION_CONFLICT, "import paths differ from the exact manifest roster");
  return map;
}

err::Result<void> import_member(const store::Store& store, const ObjectRef& object, const fs::path& local,
                                const store::Fault& fault) {
  // A matching record ends the call before the local path is touched, so a resumed import does not
  // need the local file of a member that is already stored.
  if (const auto record = store.record_valid(object.sha256); record && record->length == object.length) return {};
  struct ::stat st{};
  // Looking at the path before opening it keeps a FIFO found there from blocking the open.
  if (sys::path_lstat(local.c_str(), &st) != 0) return root_file::io(kPrefix, IoError::last());
  if (!S_ISREG(st.st_mode)) return err::refuse(Code::WRONG_TYPE, "import member must be a regular file");
  const sys::Fd fd = sys::open(local, O_RDONLY | O_NOFOLLOW);
  if (!fd.valid()) return root_file::io(kPrefix, IoError::last());
  // The path may have been replaced since the first check, so the type is tested again on the open
  // descriptor, which is the file that is then read.
  if (::fstat(fd.get(), &st) != 0) return root_file::io(kPrefix, IoError::last());
  if (!S_ISREG(st.st_mode)) return err::refuse(Code::WRONG_TYPE, "import member must be a regular file");
  store::FdReader reader(fd.get());
  MV_TRY(store.put_stream(reader, object, fault));
  return {};
}

err::Result<TreeRoot> import_tree(const store::Store& store, std::string_view owner,
                                  const manifest::Manifest& manifest, const ImportFiles& files,
                                  const store::Fault& fault) {
  // Both checks come before the writer is opened, so an oversized roster or a wrong set of paths
  // leaves no root behind.
  MV_TRY(check_roster(owner, manifest));
  const std::map<std::string, fs::path> locals = MV_TRY(import_paths(manifest, files));
  Writer writer = MV_TRY(Writer::open(store, owner, manifest.object_ref(), fault));
  // Repeating a finished import reads no local files, though their paths must still match the
  // manifest. The tree is verified before finish as well, so a damaged member stops the call
  // before the manifest is stored again.
  if (writer.root().complete) {
    MV_TRY(verify(store, writer.root().manifest));
    return std::move(writer).finish(manifest);
  }
  // Each member is listed just before its bytes are admitted, so
  // collection never takes a member this import has begun to bring in,
  // and a refusal leaves held only the members the import took up, not
  // those it never tried.
  for (const auto& [p, entry] : manifest.entries()) {
    MV_TRY(writer.hold_expected(entry.blob()));
    MV_TRY(import_member(store, entry.blob(), locals.at(p), fault));
    fault.hit(point::kAdmitted);
    // The member was listed before its bytes came in, so this call normally writes nothing and
    // only confirms its record. A new import of three distinct members writes the root five times:
    // at open, once per member and at finish. A second path to the same content adds no write.
    MV_TRY(writer.landed(entry.blob()));
  }
  return std::move(writer).finish(manifest);
}

err::Result<TreeRoot> create(const store::Store& store, std::string_view owner, const manifest::Manifest& manifest) {
  MV_TRY(check_roster(owner, manifest));
  Writer writer = MV_TRY(Writer::open(store, owner, manifest.object_ref()));
  std::vector<ObjectRef> members;
  members.reserve(manifest.entries().size());
  for (const auto& [p, entry] : manifest.entries()) members.push_back(entry.blob());
  // All members go in as one batch, so the root is written once for the whole list, and repeated
  // references are removed there. If one is not stored, the root stays incomplete with the members
  // before it listed.
  MV_TRY(writer.landed(members));
  return std::move(writer).finish(manifest);
}

// ---- Recipients, releases, delivery ----

err::Result<TreeRoot> retain(const store::Store& store, std::string_view source_owner, std::string_view owner) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  std::optional<TreeRoot> source = MV_TRY(read(store, source_owner));
  if (!source) return err::refuse(Code::ROOT_ABSENT, "source tree root is absent");
  std::optional<TreeRoot> mine = MV_TRY(read(store, owner));
  // Only a first retain needs the source to be complete and unreleased. Once the recipient has its
  // own root, a repeated call succeeds even after the source was released, because that root lists
  // the objects itself.
  if (!mine) {
    if (!source->complete || source->released)
      return err::refuse(Code::TRANSACTION_CLOSED, "source tree has no complete retained owner");
    MV_TRY(verify(store, source->manifest));
    // Everything but the owner is copied. Keeping the producer gives both roots the same receipt
    // and lets a later call recognise the recipient as belonging to this tree.
    TreeRoot recipient = *source;
    recipient.owner = MV_TRY(ids::prefixed("recipient owner", owner));
    MV_TRY(write(store.root(), recipient));
    recipient.morvelin = std::string(kVersion);
    return recipient;
  }
  if (mine->manifest != source->manifest || mine->producer != source->producer)
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "recipient root names another tree");
  // A released recipient is not revived, so an owner id can retain a tree only until its release.
  if (mine->released) return err::refuse(Code::TRANSACTION_CLOSED, "recipient tree owner was released");
  if (!mine->complete) return err::refuse(Code::TRANSACTION_CONFLICT, "recipient has an incomplete producer");
  MV_TRY(verify(store, mine->manifest));
  return std::move(*mine);
}

err::Result<TreeRoot> adopt_partial(const store::Store& store, std::string_view source_owner,
                                    std::string_view owner) {
  // With equal owners the second open below would find the owner lock held by the first and report
  // a busy store. This check names the real conflict instead.
  if (source_owner == owner)
    return err::refuse(Code::TRANSACTION_CONFLICT, "partial adoption needs independent owners");
  // This read comes before the open because Writer::open would create a root for an absent owner.
  // It also supplies the manifest, which open compares again under the locks.
  std::optional<TreeRoot> source = MV_TRY(read(store, source_owner));
  if (!source) return err::refuse(Code::ROOT_ABSENT, "partial source root is absent");
  // The source's writer keeps its own download out for the whole call.
  const Writer from = MV_TRY(Writer::open(store, source_owner, source->manifest));
  if (from.root().complete)
    return err::refuse(Code::TRANSACTION_CLOSED, "complete source should use retained-result adoption");
  Writer mine = MV_TRY(Writer::open(store, owner, source->manifest));
  if (mine.root().complete) return err::refuse(Code::TRANSACTION_CONFLICT, "recipient source is already complete");
  if (!from.root().objects.empty()) {
    const fetch::FetchPlan plan =
        MV_TRY(fetch::FetchPlan::of_objects(store, "source-progress-adoption", from.root().objects));
    // Only the objects the plan reports as held are passed on, and landed checks their records
    // again before listing them for the new owner.
    MV_TRY(mine.landed(plan.held));
  }
  MV_TRY(transport::prefix::adopt_owner(store, source_owner, owner,
                                        [&](const ObjectRef& object) { return mine.landed(object); }));
  // The root is copied out here, before both writers close and give up their owner locks.
  return mine.root();
}

err::Result<void> release(const store::Store& store, std::string_view owner) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  std::optional<TreeRoot> tree = MV_TRY(read(store, owner));
  if (!tree) return err::refuse(Code::ROOT_ABSENT, "tree owner is absent");
  // A live writer holds this lock for its whole life, so release cannot clear a root while its
  // members are still arriving.
  const sys::Fd mine = MV_TRY(owner_lock(store.root(), owner, "source writer must stop before release"));
  // The released root is written first, then the marker is removed and the partial downloads are
  // discarded. If a later step fails the release still stands, and the call can be repeated
  // because it does not refuse an already released root.
  MV_TRY(write_released(store.root(), std::move(*tree)));
  const fs::path marker = MV_TRY(owner_file(store.root(), owner, ".delivered"));
  if (sys::path_unlink(marker.c_str()) != 0) {
    const IoError e = IoError::last();
    // An absent marker is fine: the tree was never delivered, or an earlier release already
    // removed it.
    if (e.os_code != ENOENT) return root_file::io(kPrefix, e);
  }
  return transport::prefix::discard_owner(store, owner);
}

err::Result<void> release_retention(const store::Store& store, std::string_view source_owner,
                                    std::string_view receipt_digest, std::string_view owner) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  // The source may itself be released by now, since its receipt needs only `complete`, which a
  // release keeps.
  std::optional<TreeRoot> source = MV_TRY(read(store, source_owner));
  if (!source) return err::refuse(Code::ROOT_ABSENT, "source receipt root is absent");
  const std::string digest = MV_TRY(ids::prefixed("source receipt", receipt_digest));
  // The caller must present the digest of the source's receipt. It is recomputed from the stored
  // root, so a digest of another tree or producer is refused before anything is written.
  if (ids::object_id(MV_TRY(source->receipt())) != digest)
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "tree release differs from original native receipt");
  std::optional<TreeRoot> mine = MV_TRY(read(store, owner));
  TreeRoot target;
  if (!mine) {
    // A recipient that has no root yet still gets a released one. A later retain for that owner
    // then finds it and is refused, so a release that arrives before its retain is not lost.
    target = *source;
    target.owner = MV_TRY(ids::prefixed("tree recipient", owner));
  } else {
    if (mine->producer != source->producer || mine->manifest != source->manifest)
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "tree release names another recipient receipt");
    target = std::move(*mine);
  }
  const sys::Fd lock_file = MV_TRY(owner_lock(store.root(), owner, "source writer must stop before recipient release"));
  MV_TRY(write_released(store.root(), std::move(target)));
  return transport::prefix::discard_owner(store, owner);
}

err::Result<void> deliver(const store::Store& store, std::string_view owner) {
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  std::optional<TreeRoot> tree = MV_TRY(read(store, owner));
  if (!tree || tree->released) return err::refuse(Code::ROOT_ABSENT, "tree owner is absent or released");
  const fs::path marker = MV_TRY(owner_file(store.root(), owner, ".delivered"));
  // O_EXCL makes the first delivery the only one that creates the marker. Its modification time is
  // what delivered() sorts by, so later calls must not recreate or touch it.
  const sys::Fd fd = sys::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == EEXIST) {
      // The first delivery's time stands, but only a real marker counts as
      // one: a link or other file planted at its name is refused.
      struct ::stat st{};
      if (sys::path_lstat(marker.c_str(), &st) != 0) return root_file::io(kPrefix, IoError::last());
      if (S_ISREG(st.st_mode)) return {};
      return root_file::io(kPrefix, IoError::os(EEXIST));
    }
    return root_file::io(kPrefix, e);
  }
  if (auto handed = owned::hand_over(fd.get(), owned::of(store.root())); !handed)
    return root_file::io(kPrefix, handed.error());
  return {};
}

err::Result<std::vector<std::string>> delivered(const store::Store& store) {
  const fs::path dir = trees_dir(store.root());
  std::optional<std::vector<std::string>> names = MV_TRY(root_file::names(dir, kPrefix));
  std::vector<std::pair<sys::Stamp, std::string>> found;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const fs::path p(name);
    if (p.extension() != ".delivered") continue;
    const std::string owner = "sha256:" + err::lossy(p.stem().native());
    // The marker's own time: a link planted at its name is never followed.
    struct ::stat st{};
    if (sys::path_lstat((dir / name).c_str(), &st) != 0) return root_file::io(kPrefix, IoError::last());
    std::optional<TreeRoot> tree = MV_TRY(read(store, owner));
    // A marker can outlast its root's release, because release unlinks it only after writing the
    // released root. Such a marker is skipped, not treated as an error.
    if (!tree || tree->released) continue;
    found.emplace_back(sys::detail::nanos_since_epoch(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), owner);
  }
  // Pairs compare by time first and then by owner text, which gives oldest first and a fixed order
  // for equal times.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [t, owner] : found) out.push_back(std::move(owner));
  return out;
}

// ---- Read side ----

namespace {

bool is_index(std::string_view member) {
  return member.size() >= 23 && member.ends_with(".safetensors.index.json");
}

bool is_carrier(std::string_view member) {
  // The index test matters only for the provider check, because a name ending in ".json" cannot
  // also end in ".safetensors".
  return !is_index(member) && ((member.size() >= 12 && member.ends_with(".safetensors")) || providers::is_civitai_member(member));
}

err::Result<std::vector<std::uint8_t>> read_exact_or_short(int fd, std::uint64_t offset, std::uint64_t n) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  const ssize_t got = sys::pread_full(fd, std::as_writable_bytes(std::span(out)), offset);
  if (got < 0) return root_file::io(kPrefix, IoError::last());
  // The buffer shrinks to the bytes actually read, so a short read shows up as a smaller vector
  // and not as trailing zeros.
  out.resize(static_cast<std::size_t>(got));
  return out;
}

}  // namespace

err::Result<ConversionRoster> conversion_roster(const store::Store& store, std::string_view source_owner) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  // release takes this lock too, so the tree cannot be released while its members are being read.
  const sys::Fd tree_lock = MV_TRY(source_artifact::lock(store.root()));
  std::optional<TreeRoot> tree = MV_TRY(read(store, source_owner));
  if (!tree) return err::refuse(Code::ROOT_ABSENT, "source tree root is absent");
  if (!tree->complete || tree->released)
    return err::refuse(Code::TRANSACTION_CLOSED, "conversion requires a complete retained source tree");
  const manifest::Manifest m = MV_TRY(verify(store, tree->manifest));
  ConversionRoster out;
  out.manifest = tree->manifest;
  for (const auto& [member, entry] : m.entries()) {
    const ObjectRef& ref = entry.blob();
    const sys::Fd blob = MV_TRY(store.open_nofollow(ref.sha256));
    std::vector<std::uint8_t> head;
    if (is_index(member)) {
      // The length is checked before the read allocates a buffer of that size. An index is read
      // whole, and one of exactly kIndexCap bytes is accepted.
      if (ref.length > kIndexCap) return err::refuse(Code::SIZE_CAP, "source index exceeds converter header bound");
      head = MV_TRY(read_exact_or_short(blob.get(), 0, ref.length));
    } else if (is_carrier(member)) {
      head = MV_TRY(read_exact_or_short(blob.get(), 0, 8));
      if (head.size() < 8) return root_file::io(kPrefix, IoError::os(ENODATA));
      std::uint64_t n = 0;
      // The first eight bytes hold the header length, lowest byte first, so the loop starts at the
      // highest. Bytes 2C 01 followed by six zeros give 1, then 1 * 256 + 44 = 300.
      for (int i = 7; i >= 0; --i) n = (n << 8) | head[static_cast<std::size_t>(i)];
      // The cap is tested first, so n + 8 cannot overflow. A header of 300 bytes needs a blob of
      // at least 308, and `head` then carries the length bytes and the header together.
      if (n > kHeaderCap || n + 8 > ref.length) return err::refuse(Code::SIZE_CAP, "source tensor header exceeds bound");
      const std::vector<std::uint8_t> rest = MV_TRY(read_exact_or_short(blob.get(), 8, n));
      head.insert(head.end(), rest.begin(), rest.end());
    } else {
      continue;
    }
    out.members.push_back(member);
    // `files` and `members` grow together, so equal indexes mean the same member. The root is made
    // absolute so that the blob path stays valid if the working directory changes.
    out.files.push_back({member, ref.id(), store::Store::shard(fs::absolute(store.root()), "blobs", ref.sha256),
                         std::move(head), ref.length});
  }
  return out;
}

err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store) {
  std::optional<std::vector<std::string>> names = MV_TRY(root_file::names(trees_dir(store.root()), kPrefix));
  std::vector<storage::HeldKey> out;
  auto held = [&](std::string key, std::string_view kind, std::uint64_t length) -> err::Result<void> {
    // The key is written as a canonical line and parsed back, so each entry passes the checks of
    // the HeldKey parser.
    const std::string line = canon::write(Value::obj({{"key", Value::str(std::move(key))},
                                                      {"kind", Value::str(kind)},
                                                      {"length", Value::integer(static_cast<std::int64_t>(length))}}));
    out.push_back(MV_TRY(storage::HeldKey::parse_line(line)));
    return {};
  };
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const fs::path p(name);
    if (p.extension() != ".json") continue;
    // The owner is rebuilt from the file name and checked again by read. A ".json" file whose stem
    // is not a digest therefore fails the whole census instead of being passed over.
    const std::string owner = "sha256:" + err::lossy(p.stem().native());
    std::optional<TreeRoot> tree = MV_TRY(read(store, owner));
    // Tree roots are never deleted by this system; one that vanished was
    // removed from outside, and collecting on without it could delete what
    // another root still needs to be re-created from.
    if (!tree) return err::refuse(Code::ROOT_ABSENT, "tree root disappeared during census");
    if (tree->released) continue;
    for (const ObjectRef& o : tree->objects) MV_TRY(held(MV_TRY(storage::blob_key(o.sha256)), "blob", o.length));
    // The manifest is held only for a complete root. finish stores it before writing `complete`,
    // so a complete root never names a manifest that was not stored first.
    if (tree->complete)
      MV_TRY(held(MV_TRY(storage::manifest_key(tree->manifest.sha256)), "manifest", tree->manifest.length));
  }
  return out;
}

}  // namespace morvelin_core::source_artifact
