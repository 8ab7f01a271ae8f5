/*
 * Stores keyed roots, small documents at `roots/keyed/<space>/<hex>.json` that each name one
 * manifest, and reports those manifests as held objects. A put imports the member files, then
 * stores the manifest, and writes the root last, so a root is not written before what it names.
 * Changes run under the store's writer registration, and a put also takes a lock for its space;
 * reads take neither. Reading a root goes through get, which checks the document against its path,
 * and both list and held_objects build on it, so one bad root fails them as a whole.
 */
#include "core/roots/keyed_roots.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/base/values/version.hpp"
#include "core/catalog/catalog.hpp"
#include "core/roots/file.hpp"

namespace morvelin_core::keyed_roots {

namespace fs = std::filesystem;
using canon::Value;
using err::Code;
using err::IoError;
using ids::ObjectRef;

namespace {

constexpr std::string_view kPrefix = "keyed root: ";

bool space_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Punctuation is barred from the first place, which keeps ".", ".." and hidden names from
  // becoming a space and so a directory.
  return !first && (c == '.' || c == '_' || c == '-');
}

bool valid_space(std::string_view space) {
  if (space.empty() || space.size() > 64) return false;
  for (std::size_t i = 0; i < space.size(); ++i)
    if (!space_char(space[i], i == 0)) return false;
  return true;
}

fs::path keyed_dir(const fs::path& root) { return root / "roots" / "keyed"; }

}  // namespace

// The grammar of space and key is not checked here. On the way through get, path has checked the
// requested names and the document must then equal them.
err::Result<KeyedRoot> KeyedRoot::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("KeyedRoot", value));
  KeyedRoot r;
  r.space = std::string(MV_TRY(f.req_str("space")));
  r.key = std::string(MV_TRY(f.req_str("key")));
  r.manifest = MV_TRY(ObjectRef::from_value("keyed root manifest", *MV_TRY(f.req("manifest"))));
  r.bytes = MV_TRY(f.req_uint("bytes"));
  r.created_unix_ms = MV_TRY(f.req_uint("created_unix_ms"));
  if (const Value* v = f.opt("morvelin")) r.morvelin = std::string(MV_TRY(canon::as_str("KeyedRoot", "morvelin", *v)));
  MV_TRY(f.done_written_by(r.morvelin));
  return r;
}

Value KeyedRoot::to_value() const {
  std::vector<canon::Pair> pairs;
  pairs.push_back({"bytes", Value::integer(static_cast<std::int64_t>(bytes))});
  pairs.push_back({"created_unix_ms", Value::integer(static_cast<std::int64_t>(created_unix_ms))});
  pairs.push_back({"key", Value::str(key)});
  pairs.push_back({"manifest", manifest.to_value()});
  if (morvelin) pairs.push_back({"morvelin", Value::str(*morvelin)});
  pairs.push_back({"space", Value::str(space)});
  return Value::obj(std::move(pairs));
}

err::Result<fs::path> space_dir(const fs::path& store_root, std::string_view space) {
  if (!valid_space(space))
    return err::refusef(Code::KEY_GRAMMAR, "keyed root space {} must match [a-z0-9][a-z0-9._-]{{0,63}}",
                        err::quote(space));
  return keyed_dir(store_root) / std::string(space);
}

err::Result<fs::path> path(const fs::path& store_root, std::string_view space, std::string_view key) {
  // Both names are checked before a path is returned, so callers touch no file for a malformed
  // one. The file name has 64 hex digits and `.json`, 69 characters, the shape list looks for.
  const std::string hex = MV_TRY(ids::hex64("keyed root key", key));
  return MV_TRY(space_dir(store_root, space)) / (hex + ".json");
}

err::Result<std::optional<KeyedRoot>> get(const store::Store& store, std::string_view space, std::string_view key) {
  const fs::path file = MV_TRY(path(store.root(), space, key));
  std::optional<std::string> bytes = MV_TRY(root_file::read(file, kRootCap, kPrefix));
  if (!bytes) return std::optional<KeyedRoot>{};
  KeyedRoot r = MV_TRY(KeyedRoot::parse(*bytes));
  // A document copied or renamed to another key's place would otherwise pass as that key's root.
  if (r.space != space || r.key != key)
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "keyed root path names another key");
  return std::optional<KeyedRoot>(std::move(r));
}

err::Result<KeyedRoot> put(const store::Store& store, std::string_view space, std::string_view key,
                           const manifest::Manifest& manifest, const source_artifact::ImportFiles& files) {
  const fs::path file = MV_TRY(path(store.root(), space, key));
  // Resolved before the registration and the lock, so that input refused here holds up no other
  // writer.
  const auto locals = MV_TRY(source_artifact::import_paths(manifest, files));
  const ObjectRef ref = manifest.object_ref();
  // Taken before the space lock and held until return; the objects imported below have no root
  // from this put until its last write.
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));

  const fs::path dir = file.parent_path();
  MV_TRY(root_file::make_dir(store.root(), dir, kPrefix));
  // One put per space at a time, through a file of the store's private
  // lock folder: the space's folder may be read, and so flock'ed, by anyone.
  const sys::Fd space_lock =
      MV_TRY(root_file::lock(store.root(), fmt::format("keyed-{}.lock", dir.filename().native()), kPrefix));

  // Looked up under the space lock, so two puts of one key cannot both find it free. Repeating a
  // put with the same manifest returns the stored root, with its first creation time, and imports
  // nothing.
  if (std::optional<KeyedRoot> present = MV_TRY(get(store, space, key))) {
    if (present->manifest == ref) return std::move(*present);
    return err::refuse(Code::TRANSACTION_CONFLICT, "keyed root already names another tree");
  }
  // A blob used by several paths is imported for each path but counted once. A 300-byte manifest
  // with two paths sharing a 1000-byte blob and a third of 500 bytes gives 300 + 1000 + 500 =
  // 1800.
  std::set<ObjectRef> distinct;
  for (const auto& [p, entry] : manifest.entries()) {
    MV_TRY(source_artifact::import_member(store, entry.blob(), locals.at(p), source_artifact::Writer::kUnarmed));
    distinct.insert(entry.blob());
  }
  // A failure up to this point leaves no root, and a repeated put starts again from the first
  // member.
  MV_TRY(store.put_manifest_held(manifest, std::nullopt));
  KeyedRoot r;
  r.space = std::string(space);
  r.key = std::string(key);
  r.manifest = ref;
  r.bytes = ref.length;
  for (const ObjectRef& o : distinct)
    if (__builtin_add_overflow(r.bytes, o.length, &r.bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "keyed root bytes overflow");
  // Nanoseconds are cut down to whole milliseconds: 5,999,999 becomes 5. Roots made close together
  // can therefore share a value, which list allows for when sorting.
  r.created_unix_ms = static_cast<std::uint64_t>(meta::now_nanos_unique() / 1'000'000);
  r.morvelin = std::string(kVersion);
  MV_TRY(root_file::write(store.root(), file, r.canonical_bytes(), kPrefix, root_file::Temp::Remove));
  return r;
}

err::Result<std::vector<KeyedRoot>> list(const store::Store& store, std::string_view space) {
  const fs::path dir = MV_TRY(space_dir(store.root(), space));
  std::optional<std::vector<std::string>> names = MV_TRY(root_file::names(dir, kPrefix));
  std::vector<KeyedRoot> out;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    // Leftover temporaries and foreign files are passed over here, where get would refuse a name
    // that is not a key.
    if (name.size() != 69 || !name.ends_with(".json") || !ids::is_hex64(std::string_view(name).substr(0, 64)))
      continue;
    std::optional<KeyedRoot> r = MV_TRY(get(store, space, name.substr(0, 64)));
    // A root removed between the listing and its read comes back as none and is left out; other
    // refusals end the whole list.
    if (r) out.push_back(std::move(*r));
  }
  // The key breaks ties between equal times, so the result does not depend on directory order.
  std::sort(out.begin(), out.end(), [](const KeyedRoot& a, const KeyedRoot& b) {
    if (a.created_unix_ms != b.created_unix_ms) return a.created_unix_ms < b.created_unix_ms;
    return a.key < b.key;
  });
  return out;
}

err::Result<bool> remove(const store::Store& store, std::string_view space, std::string_view key) {
  const fs::path file = MV_TRY(path(store.root(), space, key));
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  if (sys::path_unlink(file.c_str()) != 0) {
    const IoError e = IoError::last();
    // A missing space directory ends here as well: nothing was removed, so there is nothing to
    // sync.
    if (e.os_code == ENOENT) return false;
    return root_file::io(kPrefix, e);
  }
  // Without this sync a removed root could reappear after a power loss. If the sync itself fails
  // the name is already gone, and a second call returns false.
  MV_TRY(store::fsync_entry_dir(store.root(), file.parent_path()));
  return true;
}

err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store) {
  std::optional<std::vector<std::string>> spaces = MV_TRY(root_file::names(keyed_dir(store.root()), kPrefix));
  std::vector<storage::HeldKey> out;
  for (const std::string& space : spaces.value_or(std::vector<std::string>{})) {
    // space_dir would refuse such a name and fail the whole call; put cannot have made it, since
    // it goes through the same check.
    if (!valid_space(space)) continue;
    // Only the manifest is reported, not its blobs, and once per root: two keys naming one
    // manifest give two equal entries.
    for (const KeyedRoot& r : MV_TRY(list(store, space)))
      out.push_back({.key = MV_TRY(storage::manifest_key(r.manifest.sha256)),
                     .kind = "manifest",
                     .sha256 = r.manifest.sha256,
                     .length = r.manifest.length});
  }
  return out;
}

}  // namespace morvelin_core::keyed_roots
