// The Store methods of local repository documents, and the Operation class.
//
// A repository change is a compare-and-swap on exact bytes: the caller hands
// back the document bytes it last saw, the store refuses when they are no
// longer what is stored, and the caller carries the returned bytes into its
// next change. Readers and the catalog steps run with the interpreter lock
// held; every document change runs with it released.
//
// An Operation owns a writer registration for its whole life and is bound
// to the thread that made it, so its registration is never used from two
// threads and a method call never races its own commit.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/repository_name.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/mutation.hpp"
#include "core/repository/documents/repository.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace repo = core::repository;
namespace catalog = core::catalog;
using core::ids::ObjectRef;
using err::Code;
using repo::Mutation;
using repo::Repository;
using repo::RepositoryName;

// The org under which device-local aliases are stored. resolve_local, replace_local and
// remove_local fill it in themselves and take only a name, so the alias "x" is the repository
// local/x.
constexpr std::string_view kLocalOrg = "local";

// The exception for a call from a thread other than the one an object is
// bound to: a fault of the calling program, not a refusal of the store, so
// it derives from BaseException and slips past `except Exception`.
Once<py::object> THREAD_FAULT;

// Creates the exception class on first use. PyErr_NewExceptionWithDoc returns a new reference,
// which `steal` takes over without counting it again; a null result means a Python error is
// already set, and that error is thrown on.
py::handle thread_fault() {
  return THREAD_FAULT.get([] {
    PyObject* cls = PyErr_NewExceptionWithDoc("morvelin._quill.ThreadBoundFault",
                                              "An object bound to its creating thread was used from another thread.",
                                              PyExc_BaseException, nullptr);
    if (!cls) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
  });
}

RepositoryName name_of(std::string_view org, py::handle name) {
  return errors::or_refuse(RepositoryName::make(org, convert::text(name, "name")));
}

// Converts the org first, so when both arguments are bad it is the org that gets reported.
RepositoryName name_of(py::handle org, py::handle name) {
  const std::string o = convert::text(org, "org");
  return name_of(o, name);
}

// None means the caller has seen no document and expects to create one, which is different from an
// empty byte string. The view owns no memory, so `current` must outlive every use of it, including
// the change made without the interpreter lock.
std::optional<std::string_view> observed_or_none(py::handle current) {
  if (current.is_none()) return std::nullopt;
  return convert::bytes_in_place(current, "current");
}

// Joins the two Python arguments that name a manifest into one reference. Both are needed, since
// an ObjectRef carries the length along with the digest.
ObjectRef manifest_of(py::handle id, py::handle length) {
  return obj_ref(convert::text(id, "manifest_id"), convert::integer<std::uint64_t>(length, "manifest_length"));
}

// The stored document of `name`, parsed, with its bytes.
struct Stored {
  // The bytes as read from the store. They must not be rebuilt from `doc`, because a later change
  // compares the caller's copy with the stored bytes exactly.
  std::string bytes;
  Repository doc;
};

// Reads once and parses that same read, so `bytes` and `doc` describe one state of the repository
// even when another process changes it meanwhile.
Stored read_stored(const PyStore& self, const RepositoryName& name) {
  std::string bytes = errors::or_refuse(core::store::read_repository(self.store(), name));
  Repository doc = errors::or_refuse(Repository::parse(bytes));
  return {std::move(bytes), std::move(doc)};
}

// One mutation without the interpreter lock; the committed document's
// canonical bytes, or nothing when the document was deleted.
std::optional<std::string> change(const PyStore& self, std::optional<std::string_view> observed, const Mutation& m) {
  std::optional<Repository> doc = errors::call_without_gil(
      [&] { return core::store::apply_repository(self.store(), observed, m, core::store::Fault{}); });
  if (!doc) return std::nullopt;
  return doc->canonical_bytes();
}

// For mutations whose caller needs the new document back: the bytes returned are the `current` of
// the next change. A deleted document comes back as empty bytes, not None.
py::bytes changed(const PyStore& self, std::optional<std::string_view> observed, const Mutation& m) {
  std::optional<std::string> bytes = change(self, observed, m);
  return py::bytes(bytes.value_or(std::string()));
}

// ---- Readers ----

py::bytes repo_get(const PyStore& self, py::handle org, py::handle name) {
  // The document is parsed even though only its bytes are returned, so a stored document that does
  // not parse is refused instead of being handed out as a base for the next change.
  return py::bytes(read_stored(self, name_of(org, name)).bytes);
}

// Looks up the alias under the fixed local org and reports its one local checkpoint. A repository
// from which local_checkpoint cannot give one is refused.
py::dict resolve_local(const PyStore& self, py::handle name) {
  const std::string n = convert::text(name, "name");
  const Stored stored = read_stored(self, name_of(kLocalOrg, name));
  // Points into stored.doc, so `stored` has to stay in scope until the dict is complete.
  const repo::Checkpoint* local = errors::or_refuse(stored.doc.local_checkpoint());
  py::dict d;
  d["name"] = convert::to_str(n);
  // The selection is stored as bare digits, and the prefix is put back here so that the value can
  // be passed to replace_local as it is.
  d["source_selection"] = convert::to_str("sha256:" + local->source_selection.value_or(""));
  d["manifest_digest"] = convert::to_str(local->manifest.id());
  d["manifest_length"] = py::int_(local->manifest.length);
  return d;
}

// Finds the release by version and then the lane inside it, both by exact match. Both failures use
// RELEASE_ABSENT and differ only in their text. The returned revision is the kind of value
// update_release and yank_release take as `expected_revision`.
py::dict resolve_release(const PyStore& self, py::handle org, py::handle name, py::handle version, py::handle lane) {
  const std::string o = convert::text(org, "org");
  const std::string n = convert::text(name, "name");
  const std::string v = convert::text(version, "version");
  const std::string l = convert::text(lane, "lane");
  const Stored stored = read_stored(self, name_of(o, name));
  const repo::Release* release = nullptr;
  // Yanked releases are passed over, so a version whose entry is yanked is reported as absent,
  // just like one that was never there.
  for (const repo::Release& r : stored.doc.releases)
    if (r.version == v && !r.yanked) {
      release = &r;
      break;
    }
  // or_refuse raises for a result that holds an error, so the code below can use `release` without
  // another null test. The lane lookup ends the same way.
  if (!release)
    errors::or_refuse(err::Result<void>(
        err::refusef(Code::RELEASE_ABSENT, "repository {}/{} has no release ({},{})", o, n, v, l)));
  const repo::ReleaseLane* found = nullptr;
  for (const repo::ReleaseLane& rl : release->lanes)
    if (rl.lane == l) {
      found = &rl;
      break;
    }
  if (!found)
    errors::or_refuse(err::Result<void>(err::refusef(Code::RELEASE_ABSENT, "repository {}/{} release {} has no lane {}",
                                                     o, n, err::quote(v), err::quote(l))));
  py::dict d;
  d["org"] = convert::to_str(o);
  d["name"] = convert::to_str(n);
  d["version"] = convert::to_str(release->version);
  d["revision"] = py::int_(release->revision);
  d["lane"] = convert::to_str(found->lane);
  d["manifest_digest"] = convert::to_str(found->manifest.id());
  d["manifest_length"] = py::int_(found->manifest.length);
  return d;
}

// ---- Changes ----

py::bytes replace_local(const PyStore& self, py::handle current, py::handle name, py::handle source_selection,
                        py::handle manifest_id, py::handle manifest_length) {
  // None asks for the alias to be created; bytes ask for the document last seen to be replaced.
  const std::optional<std::string_view> observed = observed_or_none(current);
  // Stored as its 64 digits; the prefix is required here so a bare digest
  // cannot be mistaken for some other kind of identifier.
  const std::string selection = errors::or_refuse(core::ids::prefixed(
                                                      "local source selection",
                                                      convert::text(source_selection, "source_selection")))
                                    .substr(7);
  RepositoryName n = name_of(kLocalOrg, name);
  const ObjectRef manifest = manifest_of(manifest_id, manifest_length);
  // `selection` holds only the digits by now: substr(7) cut off the seven characters of "sha256:".
  // The prefix was checked before the cut, so what is removed is known to be the prefix and not
  // part of a digest.
  return changed(self, observed, Mutation{repo::ReplaceLocal{std::move(n), manifest, selection}});
}

// Unlike replace_local this takes no None, because a deletion needs a document the caller has
// seen. The mutation leaves no document behind, so the result of change is ignored and an empty
// dict is returned.
py::dict remove_local(const PyStore& self, py::handle current, py::handle name) {
  const std::string_view observed = convert::bytes_in_place(current, "current");
  change(self, observed, Mutation{repo::DeleteRepository{name_of(kLocalOrg, name)}});
  return py::dict();
}

// Each row must have three items: lane, manifest id and manifest length. For example ("stable",
// id, 512) becomes a ReleaseLane naming that manifest. Errors in any item are reported under
// "set", the name the caller used for the whole argument. The last field of ReleaseLane is left
// empty.
std::vector<repo::ReleaseLane> lanes_of(py::handle set) {
  std::vector<repo::ReleaseLane> out;
  const std::vector<py::tuple> rows = convert::rows(set, "set", 3);
  for (const py::tuple& row : rows) {
    const std::string lane = convert::text(row[0], "set");
    const std::string id = convert::text(row[1], "set");
    out.push_back(repo::ReleaseLane{lane, obj_ref(id, convert::integer<std::uint64_t>(row[2], "set")), {}});
  }
  return out;
}

// Carries the lanes to set and the lanes to remove in a single mutation, so both take effect
// together or not at all. Two checks guard the change: `current` must match the whole stored
// document, and `expected_revision` is passed along for the release itself.
py::bytes update_release(const PyStore& self, py::handle current, py::handle org, py::handle name,
                         py::handle version, py::handle expected_revision, py::handle set, py::handle remove) {
  const std::string_view observed = convert::bytes_in_place(current, "current");
  std::vector<repo::ReleaseLane> lanes = lanes_of(set);
  std::vector<std::string> removed;
  // The names are copied into owned strings here, because the mutation is applied later without
  // the interpreter lock, when Python objects must not be touched.
  for (const py::object& item : convert::sequence(remove, "remove")) removed.push_back(convert::text(item, "remove"));
  RepositoryName n = name_of(org, name);
  return changed(self, observed,
                 Mutation{repo::UpdateRelease{std::move(n), convert::text(version, "version"),
                                              convert::integer<std::uint64_t>(expected_revision, "expected_revision"),
                                              std::move(lanes), std::move(removed)}});
}

// Names only the version and the revision the caller expects; the lanes are not listed.
// resolve_release no longer finds a release once it is marked as yanked.
py::bytes yank_release(const PyStore& self, py::handle current, py::handle org, py::handle name, py::handle version,
                       py::handle expected_revision) {
  const std::string_view observed = convert::bytes_in_place(current, "current");
  RepositoryName n = name_of(org, name);
  return changed(self, observed,
                 Mutation{repo::YankRelease{std::move(n), convert::text(version, "version"),
                                            convert::integer<std::uint64_t>(expected_revision, "expected_revision")}});
}

// ---- Operations ----

class PyOperation {
 public:
  // Takes ownership of the writer registration that begin_operation obtained. The thread running
  // this constructor becomes the only one allowed to use the object.
  PyOperation(catalog::Catalog cat, std::string id, RepositoryName repository, catalog::WriterGuard guard,
              std::shared_ptr<const core::store::Store> store)
      : catalog_(std::move(cat)), id_(std::move(id)), repository_(std::move(repository)),
        store_(std::move(store)) {
    guard_.emplace(std::move(guard));
  }

  // Every call is entered in the writer's store (py/frame/confined.hpp).
  const std::filesystem::path& confined_root() const noexcept { return store_->root(); }
  // Called first in hold, commit_release and repr, before they touch guard_ or the catalog. That
  // check takes the place of a mutex, so a new method on this class must make it too.
  void check_thread() const {
    if (std::this_thread::get_id() != owner_)
      errors::raise(thread_fault()(convert::to_str("Operation is bound to the thread that created it")));
  }

  // Records under this operation's id that it needs one object of the given length. `manifest`
  // chooses between the manifest and the blob key space, so the same digest gives a different key
  // in each. It needs no open guard check of its own and runs with the interpreter lock held.
  void hold(py::handle identity, py::handle length, bool manifest) const {
    check_thread();
    const std::string text = convert::text(identity, "identity");
    const std::uint64_t len = convert::integer<std::uint64_t>(length, "length");
    // `digest` is a view into `text`, which is why the converted string is kept in a named
    // variable and not passed as a temporary.
    const std::string_view digest = strip_prefixes(text);
    const std::string key =
        errors::or_refuse(manifest ? core::storage::manifest_key(digest) : core::storage::blob_key(digest));
    errors::or_refuse(catalog_.hold(id_, key, len));
  }

  // Publishes in two document changes and then completes the operation: first the checkpoint is
  // recorded, then the release lane is pointed at it. Each change is compared with the exact bytes
  // before it. If the second is refused, the first stays stored, so the caller has to read the
  // document again before retrying.
  py::bytes commit_release(py::handle current, py::handle version, py::handle lane, py::handle manifest_id,
                           py::handle manifest_length) {
    check_thread();
    const std::optional<std::string_view> observed = observed_or_none(current);
    const std::string v = convert::text(version, "version");
    const std::string l = convert::text(lane, "lane");
    const ObjectRef manifest = manifest_of(manifest_id, manifest_length);
    std::string bytes = errors::call_without_gil([&]() -> err::Result<std::string> {
      // Nothing changes for an operation that is no longer this object's:
      // a committed one, or one another registration has taken over.
      MV_TRY(check_open());
      // A retry after both changes landed but the completion failed: the
      // stored document already says what this commit would make it say.
      if (observed) {
        // The shortcut applies only if the caller's bytes are still what is stored; otherwise the
        // normal path runs and its own comparison decides. A failed read is not an error here for
        // the same reason.
        auto stored = core::store::read_repository(*store_, repository_);
        if (stored && *stored == *observed) {
          const Repository doc = MV_TRY(Repository::parse(*stored));
          // A lane names only a published checkpoint of equal digest and
          // length, so a document already holding the lane holds it all.
          const Mutation lane{repo::UpdateRelease{repository_, v, 0, {repo::ReleaseLane{l, manifest, {}}}, {}}};
          // Returns the stored bytes without writing anything. Control then reaches
          // complete_operation below, the step that was still missing.
          if (core::store::cached_repository_satisfies(doc, lane)) return std::move(*stored);
        }
      }
      // The checkpoint goes in first because the lane added next may name only a checkpoint the
      // document already holds.
      const std::optional<Repository> recorded = MV_TRY(core::store::apply_repository(
          *store_, observed, Mutation{repo::PutCheckpoint{repository_, manifest}}, core::store::Fault{}));
      const std::string recorded_bytes = recorded->canonical_bytes();
      // The revision the second change expects. A version not in the document yet uses 0; one that
      // is there with revision 4 uses 4. It is read from the document just recorded, so it belongs
      // to the same bytes that the second change is compared with.
      std::uint64_t revision = 0;
      if (auto at = recorded->find_release(v)) revision = recorded->releases[*at].revision;
      // Compared with the bytes of the first change, not with `observed`, which that change has
      // made out of date. `recorded_bytes` is a named variable because the view passed here must
      // stay valid during the call.
      const std::optional<Repository> published = MV_TRY(core::store::apply_repository(
          *store_, std::string_view(recorded_bytes),
          Mutation{repo::UpdateRelease{repository_, v, revision, {repo::ReleaseLane{l, manifest, {}}}, {}}},
          core::store::Fault{}));
      return published->canonical_bytes();
    });
    // Runs only after the document is published. If it fails it raises with guard_ still present,
    // so check_open lets a retry through and the shortcut above can finish the job.
    errors::or_refuse(catalog_.complete_operation(id_));
    // Marks the operation as closed: check_open refuses any further commit on this object. This
    // has to come after the completion, or a failed completion could not be retried.
    guard_.reset();
    return py::bytes(bytes);
  }

  // Even printing the object from another thread raises the thread fault, which matters for
  // debuggers and loggers that format values elsewhere.
  std::string repr() const {
    check_thread();
    return fmt::format("<morvelin.Operation {} repo={}/{}>", id_, repository_.org(), repository_.name());
  }

 private:
  // Two things must hold: this object still has its guard, and the catalog's marker for the id is
  // the one belonging to that guard. A missing marker or a different one, left by a later
  // registration under the same id, gives the same refusal.
  err::Result<void> check_open() const {
    if (!guard_) return err::refuse(Code::TRANSACTION_CLOSED, "operation is not open");
    const std::optional<std::string> marker = MV_TRY(catalog_.operation_marker(id_));
    if (!marker || *marker != guard_->marker().native())
      return err::refuse(Code::TRANSACTION_CLOSED, "operation is not open");
    return {};
  }

  const catalog::Catalog catalog_;
  const std::string id_;
  const RepositoryName repository_;
  const std::shared_ptr<const core::store::Store> store_;
  // Set when the object is first constructed. Moving the object into Python, as begin_operation
  // does, copies this value and does not evaluate the initialiser again.
  const std::thread::id owner_ = std::this_thread::get_id();
  // Declared last so that it is destroyed first, while the catalog and the store are still there.
  std::optional<catalog::WriterGuard> guard_;  // present until a commit succeeds
};

// Opens a catalog for this operation alone and registers as its writer. The order matters:
// resume_operation reads the org and name from `n` before `n` is moved into the object. If a step
// fails it raises, and no Operation reaches Python.
py::object begin_operation(const PyStore& self, py::handle operation_id, py::handle org, py::handle name) {
  const std::string id = convert::text(operation_id, "operation_id");
  RepositoryName n = name_of(org, name);
  catalog::Catalog cat = errors::or_refuse(catalog::Catalog::open(self.store().root()));
  catalog::WriterGuard guard = errors::or_refuse(cat.resume_operation(id, n.org(), n.name()));
  return py::cast(PyOperation(std::move(cat), id, std::move(n), std::move(guard), self.shared_store()));
}

// Both hold methods lead to PyOperation::hold and differ only in the flag they pass, false for a
// blob and true for a manifest. Generated signatures are off because the names already spell out
// their own.
py::object make_operation_class() {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyOperation> cls = bind::new_class<PyOperation>("Operation", nullptr);
  using py::arg;
  bind::method(cls, "hold_blob($self, identity, length)",
               "",
               [](const PyOperation& self, py::handle identity, py::handle length) {
                 self.hold(identity, length, false);
               },
               arg("identity"), arg("length"));
  bind::method(cls, "hold_manifest($self, identity, length)",
               "",
               [](const PyOperation& self, py::handle identity, py::handle length) {
                 self.hold(identity, length, true);
               },
               arg("identity"), arg("length"));
  bind::method(cls, "commit_release($self, current, version, lane, manifest_id, manifest_length)",
               "",
               [](PyOperation& self, py::handle current, py::handle version, py::handle lane, py::handle id,
                  py::handle length) { return self.commit_release(current, version, lane, id, length); },
               arg("current"), arg("version"), arg("lane"), arg("manifest_id"), arg("manifest_length"));
  cls.def("__repr__", [](const PyOperation& self) { return self.repr(); });
  return cls;
}

// Created on the first call from add_operation_class, once the interpreter is running, and then
// kept for the life of the process.
Once<py::object> OPERATION_CLASS;

}  // namespace

// The signatures are written twice, in the text Python shows and in the arg list that pybind11
// matches keywords against. A renamed or reordered parameter must be changed in both, and in the
// order of the C++ function's parameters.
void add_repository_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls, "repo_get($self, org, name)", "", &repo_get, arg("org"), arg("name"));
  bind::method(cls, "resolve_local($self, name)",
               "Resolve the one-row device-local alias to its manifest. The reserved org and lane and\n"
               "the hidden source-selection version never become a remote catalog reference.",
               &resolve_local, arg("name"));
  bind::method(cls, "replace_local($self, current, name, source_selection, manifest_id, manifest_length)",
               "Atomically replace the complete local alias after its exact Manifest is resident and\n"
               "verified. `current` is the exact observed Repository bytes or None for creation. The\n"
               "optional contract is all-or-none and is checked from resident Morvelin documents.",
               &replace_local, arg("current"), arg("name"), arg("source_selection"), arg("manifest_id"),
               arg("manifest_length"));
  bind::method(cls, "remove_local($self, current, name)", "", &remove_local, arg("current"), arg("name"));
  bind::method(cls, "update_release($self, current, org, name, version, expected_revision, set, remove)", "",
               &update_release, arg("current"), arg("org"), arg("name"), arg("version"), arg("expected_revision"),
               arg("set"), arg("remove"));
  bind::method(cls, "yank_release($self, current, org, name, version, expected_revision)", "", &yank_release,
               arg("current"), arg("org"), arg("name"), arg("version"), arg("expected_revision"));
  bind::method(cls, "resolve_release($self, org, name, version, lane)",
               "Resolve one exact local repository release without exporting Repository bytes for a\n"
               "foreign parser. Package/model selection stays in the caller; Morvelin alone interprets\n"
               "its stored repository and returns the immutable Manifest reference it names.",
               &resolve_release, arg("org"), arg("name"), arg("version"), arg("lane"));
  bind::method(cls, "begin_operation($self, operation_id, org, name)", "", &begin_operation, arg("operation_id"),
               arg("org"), arg("name"));
}

// Has to run before begin_operation is used, since py::cast needs PyOperation to be registered
// with pybind11.
void add_operation_class(py::module_& module) {
  add(module, "Operation", OPERATION_CLASS.get(make_operation_class));
}

}  // namespace quill::store
