// The Store methods of retention roots: tree, keyed and checkpoint roots as
// plain dicts. Arguments are converted and manifest bytes parsed with the
// interpreter lock held; every core call runs with it released.
#include <fmt/format.h>

#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/roots/checkpoint_root.hpp"
#include "core/roots/keyed_roots.hpp"
#include "core/roots/source_artifact.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace sa = core::source_artifact;
namespace kr = core::keyed_roots;
namespace cr = core::checkpoint_root;
using core::ids::ObjectRef;

}  // namespace

// Builds a fresh dict for one tree root, so the interpreter lock must be held. It stands outside
// the unnamed namespaces, which gives it external linkage; the helpers below are local to these
// bindings.
py::dict tree_root_dict(const sa::TreeRoot& root) {
  py::dict d;
  d["owner"] = convert::to_str(root.owner);
  d["producer"] = convert::to_str(root.producer);
  // An incomplete root gets neither receipt key: they are absent, not None, so a caller should
  // look at `complete` before indexing them. Building the receipt can itself be refused, and that
  // refusal is raised instead of returning a partial dict.
  if (root.complete) {
    const std::string receipt = errors::or_refuse(root.receipt());
    // The digest is taken over the very bytes handed out under `receipt`, so a caller can hash
    // those bytes and compare.
    d["receipt_digest"] = convert::to_str(core::ids::object_id(receipt));
    d["receipt"] = py::bytes(receipt);
  }
  d["manifest_digest"] = convert::to_str(root.manifest.id());
  d["manifest_length"] = py::int_(root.manifest.length);
  d["complete"] = py::bool_(root.complete);
  d["released"] = py::bool_(root.released);
  return d;
}

namespace {

// The manifest is given as an id and a length together, the pair that makes up an ObjectRef.
// `bytes` is the root's own figure and is separate from `manifest_length`.
py::dict keyed_root_dict(const kr::KeyedRoot& root) {
  py::dict d;
  d["space"] = convert::to_str(root.space);
  d["key"] = convert::to_str(root.key);
  d["manifest_digest"] = convert::to_str(root.manifest.id());
  d["manifest_length"] = py::int_(root.manifest.length);
  d["bytes"] = py::int_(root.bytes);
  d["created_unix_ms"] = py::int_(root.created_unix_ms);
  return d;
}

// Serves both the read of a checkpoint root and the result of a retain or release, so the three
// return the same keys. The repository is shown through display(), not as the text the caller
// passed in.
py::dict checkpoint_root_dict(const cr::CheckpointRoot& root) {
  py::dict d;
  d["owner"] = convert::to_str(root.owner);
  d["repository"] = convert::to_str(root.repository.display());
  d["manifest_digest"] = convert::to_str(root.manifest.id());
  d["manifest_length"] = py::int_(root.manifest.length);
  d["released"] = py::bool_(root.released);
  return d;
}

// Turns "no such root" into None. A failed read does not get this far, because the core call has
// already raised it, so None means that the read worked and found nothing.
template <class T, class F>
py::object dict_or_none(const std::optional<T>& root, F&& to_dict) {
  if (!root) return py::none();
  return to_dict(*root);
}

// The manifest of `manifest_bytes` and the (member, local path) pairs of
// `files`, converted before the store is touched.
struct Import {
  core::manifest::Manifest manifest;
  sa::ImportFiles files;
};

// The manifest is parsed before any row of `files` is looked at, so when both are bad the caller
// hears of the manifest. `bytes` is a view into the Python object, which is why it is used up here
// while the caller's argument keeps that object alive; the returned Import is what the core call
// works from.
Import import_args(py::handle manifest_bytes, py::handle files) {
  const std::string_view bytes = convert::bytes_in_place(manifest_bytes, "manifest_bytes");
  Import out{errors::or_refuse(core::manifest::Manifest::parse(bytes)), {}};
  // Each row must have exactly two items, member then local path. Rows are appended in the order
  // given and nothing is merged here, so a member named twice reaches the core call twice.
  for (const py::tuple& row : convert::rows(files, "files", 2))
    out.files.emplace_back(convert::text(row[0], "files"), convert::path(row[1], "files"));
  return out;
}

// The id may come with or without its "sha256:" prefix, since obj_ref strips it and checks the
// digest. The length has to fit 64 unsigned bits.
ObjectRef manifest_arg(py::handle id, py::handle length) {
  return obj_ref(convert::text(id, "manifest_id"), convert::integer<std::uint64_t>(length, "manifest_length"));
}

// ---- Tree roots ----

py::object tree_root(const PyStore& self, py::handle owner) {
  // The text is copied into a std::string because the lambda runs without the interpreter lock and
  // must not touch a Python object. The other methods here convert their arguments first for the
  // same reason.
  const std::string o = convert::text(owner, "owner");
  return dict_or_none(errors::call_without_gil([&] { return sa::read(self.store(), o); }), tree_root_dict);
}

// Takes a reference instead of manifest bytes, so the manifest must already be readable from the
// store. The read and the creation share one stretch without the lock, and a failed read returns
// before sa::create is called.
py::dict create_tree_root(const PyStore& self, py::handle owner, py::handle manifest_id, py::handle manifest_length) {
  const std::string o = convert::text(owner, "owner");
  const ObjectRef ref = manifest_arg(manifest_id, manifest_length);
  return tree_root_dict(errors::call_without_gil([&]() -> err::Result<sa::TreeRoot> {
    const core::manifest::Manifest m = MV_TRY(self.store().read_manifest(ref));
    return sa::create(self.store(), o, m);
  }));
}

// Differs from create_tree_root in that the manifest comes as bytes along with the local files for
// its members. A malformed manifest or row is therefore raised before sa::import_tree starts.
py::dict import_tree(const PyStore& self, py::handle owner, py::handle manifest_bytes, py::handle files) {
  const std::string o = convert::text(owner, "owner");
  const Import in = import_args(manifest_bytes, files);
  return tree_root_dict(
      errors::call_without_gil([&] { return sa::import_tree(self.store(), o, in.manifest, in.files, {}); }));
}

// Both owners are plain strings, so swapping them would still compile: the source goes first here
// and in sa::retain. The dict returned describes the root that sa::retain hands back.
py::dict retain_tree_root(const PyStore& self, py::handle source_owner, py::handle owner) {
  const std::string source = convert::text(source_owner, "source_owner");
  const std::string o = convert::text(owner, "owner");
  return tree_root_dict(errors::call_without_gil([&] { return sa::retain(self.store(), source, o); }));
}

// Returns None on success; a refusal from the core is raised by call_without_gil, so there is no
// status for the caller to check.
void deliver_tree_root(const PyStore& self, py::handle owner) {
  const std::string o = convert::text(owner, "owner");
  errors::call_without_gil([&] { return sa::deliver(self.store(), o); });
}

void release_tree_root(const PyStore& self, py::handle owner) {
  const std::string o = convert::text(owner, "owner");
  errors::call_without_gil([&] { return sa::release(self.store(), o); });
}

// The digest is passed on as written: unlike a manifest id, it does not go through obj_ref, so no
// prefix is stripped here. All three arguments are strings, and their order must match that of
// sa::release_retention.
void release_tree_retention(const PyStore& self, py::handle source_owner, py::handle receipt_digest, py::handle owner) {
  const std::string source = convert::text(source_owner, "source_owner");
  const std::string digest = convert::text(receipt_digest, "receipt_digest");
  const std::string o = convert::text(owner, "owner");
  errors::call_without_gil([&] { return sa::release_retention(self.store(), source, digest, o); });
}

// ---- Keyed roots ----

py::object keyed_root(const PyStore& self, py::handle space, py::handle key) {
  const std::string s = convert::text(space, "space");
  const std::string k = convert::text(key, "key");
  return dict_or_none(errors::call_without_gil([&] { return kr::get(self.store(), s, k); }), keyed_root_dict);
}

// The core returns the whole list before the first dict is built, so the loop body runs with the
// lock held again. A space without roots gives an empty list, not None, and the order is the one
// kr::list returned.
py::list keyed_roots(const PyStore& self, py::handle space) {
  const std::string s = convert::text(space, "space");
  py::list out;
  for (const kr::KeyedRoot& r : errors::call_without_gil([&] { return kr::list(self.store(), s); }))
    out.append(keyed_root_dict(r));
  return out;
}

// The same conversion as import_tree, but the root is named by a pair. Space and key stay separate
// strings all the way down, so they are not joined and need no separator.
py::dict put_keyed_root(const PyStore& self, py::handle space, py::handle key, py::handle manifest_bytes,
                        py::handle files) {
  const std::string s = convert::text(space, "space");
  const std::string k = convert::text(key, "key");
  const Import in = import_args(manifest_bytes, files);
  return keyed_root_dict(errors::call_without_gil([&] { return kr::put(self.store(), s, k, in.manifest, in.files); }));
}

// Dropping a key that is not there is an ordinary False; an exception means that the removal
// itself was refused.
bool drop_keyed_root(const PyStore& self, py::handle space, py::handle key) {
  const std::string s = convert::text(space, "space");
  const std::string k = convert::text(key, "key");
  return errors::call_without_gil([&] { return kr::remove(self.store(), s, k); });
}

// ---- Checkpoint roots ----

py::object checkpoint_root(const PyStore& self, py::handle owner) {
  const std::string o = convert::text(owner, "owner");
  return dict_or_none(errors::call_without_gil([&] { return cr::read(self.store(), o); }), checkpoint_root_dict);
}

using CheckpointChange = err::Result<cr::CheckpointRoot> (*)(const core::store::Store&, std::string_view,
                                                             std::string_view, const ObjectRef&);

// The shared body of retain and release, which differ only in the core function passed as
// `change`. That function must have exactly the CheckpointChange signature, because a plain
// function pointer allows no conversion of parameters.
py::dict change_checkpoint_root(CheckpointChange change, const PyStore& self, py::handle owner, py::handle repository,
                                py::handle manifest_id, py::handle manifest_length) {
  const std::string o = convert::text(owner, "owner");
  const std::string repo = convert::text(repository, "repository");
  const ObjectRef ref = manifest_arg(manifest_id, manifest_length);
  return checkpoint_root_dict(errors::call_without_gil([&] { return change(self.store(), o, repo, ref); }));
}

// The answer is in whether it raises: None means the source passed the check, and there is no
// boolean that a caller could forget to test.
void verify_checkpoint_source(const PyStore& self, py::handle repository, py::handle manifest_id,
                              py::handle manifest_length) {
  const std::string repo = convert::text(repository, "repository");
  const ObjectRef ref = manifest_arg(manifest_id, manifest_length);
  errors::call_without_gil([&] { return cr::check_source(self.store(), repo, ref); });
}

}  // namespace

// Called from make_store_class while the Store class is being built. Each signature string is
// written by hand beside its arg() list, so a renamed or reordered parameter must be changed in
// both, and the arg() order must follow the C++ parameters after `self`.
void add_root_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls, "tree_root($self, owner)", "",
               &tree_root, arg("owner"));
  bind::method(cls, "create_tree_root($self, owner, manifest_id, manifest_length)",
               "Retain a complete ordinary-file manifest under an independent producer root.", &create_tree_root,
               arg("owner"), arg("manifest_id"), arg("manifest_length"));
  bind::method(cls, "import_tree($self, owner, manifest_bytes, files)",
               "Import exact manifest members, retaining each member before byte admission.", &import_tree,
               arg("owner"), arg("manifest_bytes"), arg("files"));
  bind::method(cls, "retain_tree_root($self, source_owner, owner)",
               "", &retain_tree_root,
               arg("source_owner"), arg("owner"));
  bind::method(cls, "deliver_tree_root($self, owner)",
               "Mark a retained product tree delivered: disk pressure may now evict it, oldest\n"
               "delivery first. Undelivered trees are never evicted.",
               &deliver_tree_root, arg("owner"));
  bind::method(cls, "release_tree_root($self, owner)",
               "", &release_tree_root,
               arg("owner"));
  bind::method(cls, "release_tree_retention($self, source_owner, receipt_digest, owner)",
               "",
               &release_tree_retention, arg("source_owner"), arg("receipt_digest"), arg("owner"));
  bind::method(cls, "keyed_root($self, space, key)", "", &keyed_root,
               arg("space"), arg("key"));
  bind::method(cls, "keyed_roots($self, space)", "Every keyed root in `space`, oldest created first.", &keyed_roots,
               arg("space"));
  bind::method(cls, "put_keyed_root($self, space, key, manifest_bytes, files)",
               "Import an exact ordinary-file tree under a droppable root named by (space, key).", &put_keyed_root,
               arg("space"), arg("key"), arg("manifest_bytes"), arg("files"));
  bind::method(cls, "drop_keyed_root($self, space, key)",
               "Remove a keyed root, leaving nothing behind; true when one existed.", &drop_keyed_root, arg("space"),
               arg("key"));
  bind::method(cls, "checkpoint_root($self, owner)", "",
               &checkpoint_root, arg("owner"));
  // A lambda is bound because change_checkpoint_root takes the core function as an extra first
  // parameter that Python must not see. The release binding below differs only in that function.
  bind::method(cls, "retain_checkpoint_root($self, owner, repository, manifest_id, manifest_length)",
               "",
               [](const PyStore& self, py::handle o, py::handle r, py::handle id, py::handle len) {
                 return change_checkpoint_root(&cr::retain, self, o, r, id, len);
               },
               arg("owner"), arg("repository"), arg("manifest_id"), arg("manifest_length"));
  bind::method(cls, "release_checkpoint_root($self, owner, repository, manifest_id, manifest_length)",
               "",
               [](const PyStore& self, py::handle o, py::handle r, py::handle id, py::handle len) {
                 return change_checkpoint_root(&cr::release, self, o, r, id, len);
               },
               arg("owner"), arg("repository"), arg("manifest_id"), arg("manifest_length"));
  bind::method(cls, "verify_checkpoint_source($self, repository, manifest_id, manifest_length)",
               "",
               &verify_checkpoint_source, arg("repository"), arg("manifest_id"), arg("manifest_length"));
}

}  // namespace quill::store
