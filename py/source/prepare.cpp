// The Store methods of model-source preparation: budgeted, resumable
// preparation of a verified roster or of a retained source tree, its
// checkpoint listing and release, the operations roster, moving partial
// download progress between tree owners, and binding a reviewed fingerprint
// registry. Arguments are converted with the interpreter lock held; every
// core call runs with it released.
#include "core/catalog/catalog.hpp"
#include "core/ingest/preparation/preparation.hpp"
#include "core/ingest/preparation/request.hpp"
#include "core/roots/source_artifact.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/source/ingest.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace src = core::ingest::source;
using core::ids::ObjectRef;

// Turns one checkpoint into a dict with a fixed set of keys. A checkpoint without a head still
// gets both head keys, as an empty string and length 0, so a caller tests for the empty string and
// not for a missing key.
py::dict checkpoint_dict(const src::SourceCheckpoint& c) {
  py::dict d;
  d["slot"] = convert::to_str(c.slot);
  d["plan_digest"] = convert::to_str(c.plan_digest);
  d["head"] = convert::to_str(c.head ? c.head->id() : std::string());
  d["head_length"] = py::int_(c.head ? c.head->length : 0);
  // The link count becomes a zero-based index: 3 links give 2, 1 link gives 0. No links also give
  // 0, where a plain subtraction would fall below zero, so index 0 alone does not tell one link
  // from none; the empty head does.
  d["index"] = py::int_(c.links == 0 ? 0 : c.links - 1);
  d["bytes"] = py::int_(c.bytes);
  return d;
}

py::list checkpoint_list(const std::vector<src::SourceCheckpoint>& listed) {
  py::list out;
  for (const auto& c : listed) out.append(checkpoint_dict(c));
  return out;
}

// Makes Python objects throughout, so it must run with the interpreter lock held. Both
// preparations call it on what call_without_gil returned, never inside the lambda.
py::dict result_dict(const src::PreparedModelSources& r) {
  py::dict d;
  d["replayed"] = py::bool_(r.replayed);
  d["complete"] = py::bool_(r.complete);
  py::list spent;
  for (const auto& m : r.spent) spent.append(convert::to_str(m));
  d["spent"] = spent;
  ingest::add_counts(d, r);
  d["write_interval_bytes"] = py::int_(src::kCheckpointInterval);
  py::list sources;
  for (const auto& s : r.sources) {
    py::dict one;
    one["slot"] = convert::to_str(s.slot);
    one["profile"] = convert::to_str(s.profile);
    // A view into the source's own digest, so trimming the prefix copies and changes nothing:
    // "sha256:" plus 64 digits is 71 characters, and the view then covers the last 64. A digest
    // without the prefix passes through as it is.
    std::string_view hex = s.manifest_digest;
    if (hex.starts_with("sha256:")) hex.remove_prefix(7);
    one["manifest_digest"] = convert::to_str(hex);
    one["manifest_length"] = py::int_(s.manifest_length);
    sources.append(one);
  }
  d["sources"] = sources;
  d["checkpoints"] = checkpoint_list(r.checkpoints);
  return d;
}

// The checkpoint triples, the adoption source and the supplied registry:
// what both preparations take from Python alike.
struct Extras {
  // Pairs of the text in a row's first column and the reference built from its other two, in the
  // order the caller gave them.
  std::vector<std::pair<std::string, ObjectRef>> checkpoints;
  std::optional<std::string> adopt_from;
  std::optional<std::string> registry;
};

// Converts everything into owned C++ values while the lock is held, so the result can be used
// after the lock is released. The first bad row or argument raises and nothing is returned.
Extras extras(py::handle checkpoints, py::handle adopt_from, py::handle registry) {
  Extras out;
  for (const py::tuple& row : convert::rows(checkpoints, "checkpoints", 3)) {
    const std::string head = convert::text(row[1], "checkpoints");
    // The head id is checked first, and a refusal is raised here as a Python exception. The seven
    // characters of "sha256:" are then cut off, because ObjectRef is built from the digits alone.
    const std::string hex = errors::or_refuse(core::ids::prefixed("source checkpoint", head)).substr(7);
    out.checkpoints.emplace_back(convert::text(row[0], "checkpoints"),
                                 ObjectRef{hex, convert::integer<std::uint64_t>(row[2], "checkpoints")});
  }
  out.adopt_from = convert::optional_text(adopt_from, "adopt_from_operation_id");
  out.registry = convert::optional_byte_copy(registry, "registry");
  return out;
}

// Columns are taken by position, and a bad value in either one is reported under the same label,
// "profiles".
std::vector<src::ModelSourceProfile> profile_pairs(py::handle profiles) {
  std::vector<src::ModelSourceProfile> out;
  for (const py::tuple& row : convert::rows(profiles, "profiles", 2))
    out.push_back({convert::text(row[0], "profiles"), convert::text(row[1], "profiles")});
  return out;
}

// Without the interpreter lock.
core::err::Result<src::PreparedModelSources> run_preparation(const PyStore& self, src::PrepareModelSource request,
                                                              const std::optional<std::string>& registry,
                                                              std::optional<std::uint64_t> budget) {
  // The registry is settled before any preparation work, so a refusal here returns early and
  // leaves the request unused. The local also keeps the label and bytes alive for the whole call
  // below.
  const auto effective = MV_TRY(src::effective_registry(self.store(), registry));
  return src::prepare_model_source_with_registry_budget(self.store(), std::move(request), effective.label,
                                                        effective.bytes, budget);
}

// Every argument is converted before the core call, so a malformed one raises before the
// preparation has started. The lambda at the end may then use only C++ values, since it runs
// without the lock.
py::dict prepare_model_source(const PyStore& self, py::handle operation_id, py::handle selection, py::handle profiles,
                              py::handle roster, py::handle landed, py::handle checkpoints, py::handle adopt_from,
                              py::handle registry, py::handle write_budget_bytes) {
  Extras more = extras(checkpoints, adopt_from, registry);
  src::PrepareModelSource request;
  request.checkpoints = std::move(more.checkpoints);
  request.operation_id = convert::text(operation_id, "operation_id");
  request.source_selection_digest = convert::text(selection, "source_selection_digest");
  request.profiles = profile_pairs(profiles);
  for (const py::tuple& row : convert::rows(roster, "roster", 5)) {
    // The header is copied out as bytes and later built into a string from its two iterators, so
    // zero bytes inside it are kept; building from a C string would stop at the first one.
    const auto header = convert::byte_copy(row[4], "roster");
    request.roster.push_back({convert::text(row[0], "roster"), convert::text(row[1], "roster"),
                              convert::integer<std::uint64_t>(row[2], "roster"), convert::path(row[3], "roster"),
                              std::string(header.begin(), header.end())});
  }
  for (const py::object& m : convert::sequence(landed, "landed")) request.landed.push_back(convert::text(m, "landed"));
  request.adopt_from_operation_id = std::move(more.adopt_from);
  // None leaves the budget unset, while 0 is passed on as a budget of zero; the two must stay
  // distinct.
  std::optional<std::uint64_t> budget;
  if (!write_budget_bytes.is_none()) budget = convert::integer<std::uint64_t>(write_budget_bytes, "write_budget_bytes");
  // The lambda captures locals by reference, which holds because its result is back before this
  // function returns. It moves the request away, so it may run only once and the request must not
  // be read afterwards.
  return result_dict(
      errors::call_without_gil([&] { return run_preparation(self, std::move(request), more.registry, budget); }));
}

// Builds the same request as prepare_model_source, but the roster, landed members and selection
// digest come from the retained tree of the source owner and not from Python. They are filled in
// inside the lambda because reading the store is core work done without the lock.
py::dict prepare_source_artifact(const PyStore& self, py::handle source_owner, py::handle operation_id,
                                 py::handle profiles, py::handle checkpoints, py::handle adopt_from,
                                 py::handle registry) {
  const std::string owner = convert::text(source_owner, "source_owner");
  src::PrepareModelSource request;
  request.operation_id = convert::text(operation_id, "operation_id");
  request.profiles = profile_pairs(profiles);
  Extras more = extras(checkpoints, adopt_from, registry);
  request.checkpoints = std::move(more.checkpoints);
  request.adopt_from_operation_id = std::move(more.adopt_from);
  return result_dict(errors::call_without_gil([&]() -> core::err::Result<src::PreparedModelSources> {
    // Registered before the roster is read, so the tree cannot be released
    // or changed until the preparation has ended.
    const core::catalog::WriterGuard guard = MV_TRY(core::catalog::WriterGuard::acquire(self.store().root()));
    // A refusal from reading the tree returns from the lambda at once; the guard is released on
    // the way out and no preparation starts.
    core::source_artifact::ConversionRoster tree =
        MV_TRY(core::source_artifact::conversion_roster(self.store(), owner));
    // The tree's manifest id stands in for the digest that prepare_model_source takes from its
    // caller.
    request.source_selection_digest = tree.manifest.id();
    // The carrier paths are the store's own blob files; they never reach
    // the caller.
    for (core::source_artifact::VerifiedModelSourceFile& f : tree.files)
      request.roster.push_back({std::move(f.member), std::move(f.object), f.length, std::move(f.path),
                                std::string(f.head.begin(), f.head.end())});
    // By now the strings of the tree's files have been moved out as well, so the tree must not be
    // read after this line.
    request.landed = std::move(tree.members);
    // This runs while the guard is still in scope, so the registration lasts until the preparation
    // has returned. No budget is set, as this method takes none from Python.
    return run_preparation(self, std::move(request), more.registry, std::nullopt);
  }));
}

// Both owners are plain texts, so the compiler cannot catch a swap: progress moves from the first
// to the second, and the core call takes them in that order.
py::dict adopt_source_progress(const PyStore& self, py::handle source_owner, py::handle owner) {
  const std::string from = convert::text(source_owner, "source_owner");
  const std::string to = convert::text(owner, "owner");
  return tree_root_dict(
      errors::call_without_gil([&] { return core::source_artifact::adopt_partial(self.store(), from, to); }));
}

void release_model_source(const PyStore& self, py::handle operation_id) {
  const std::string id = convert::text(operation_id, "operation_id");
  errors::call_without_gil([&] { return src::release_model_source(self.store(), id); });
}

py::list model_source_operations(const PyStore& self) {
  py::list out;
  // Only the core call in the loop header runs without the lock. It is evaluated once, its result
  // lives until the loop ends, and the appends run with the lock held again.
  for (const auto& id : errors::call_without_gil([&] { return src::model_source_operations(self.store()); }))
    out.append(convert::to_str(id));
  return out;
}

// Gives the same dicts as the "checkpoints" entry of a preparation's result, since both go through
// checkpoint_list.
py::list source_checkpoints(const PyStore& self, py::handle operation_id) {
  const std::string id = convert::text(operation_id, "operation_id");
  return checkpoint_list(errors::call_without_gil([&] { return src::source_checkpoints(self.store(), id); }));
}

void bind_fingerprint_registry(const PyStore& self, py::handle data) {
  // The bytes are copied while the lock is held, so the core call does not read Python memory
  // after the lock is released.
  const std::optional<std::string> bytes = convert::optional_byte_copy(data, "data");
  errors::call_without_gil([&] { return src::bind_registry(self.store(), bytes); });
}

}  // namespace

// The arg entries must follow the C++ parameters after self in number and order, and those after
// kw_only can be passed by name only. Each default is one object made at registration and shared
// by later calls, so the functions must not change the default checkpoints list; they only read
// it.
void add_prepare_methods(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls,
               "prepare_model_source($self, operation_id, source_selection_digest, profiles, roster, landed, *, "
               "checkpoints=..., adopt_from_operation_id=None, registry=None, write_budget_bytes=None)",
               "Advance the exact source plan over verified physical carriers. Checkpoint heads are\n"
               "local progress until the caller's record system acknowledges their complete upload.",
               &prepare_model_source, arg("operation_id"), arg("source_selection_digest"), arg("profiles"),
               arg("roster"), arg("landed"), py::kw_only(), arg("checkpoints") = py::list(),
               arg("adopt_from_operation_id") = py::none(), arg("registry") = py::none(),
               arg("write_budget_bytes") = py::none());
  bind::method(cls,
               "prepare_source_artifact($self, source_owner, operation_id, profiles, *, checkpoints=..., "
               "adopt_from_operation_id=None, registry=None)",
               "Convert a retained source tree without exposing native carrier paths to authors.",
               &prepare_source_artifact, arg("source_owner"), arg("operation_id"), arg("profiles"), py::kw_only(),
               arg("checkpoints") = py::list(), arg("adopt_from_operation_id") = py::none(),
               arg("registry") = py::none());
  bind::method(cls, "adopt_source_progress($self, source_owner, owner)", "", &adopt_source_progress,
               arg("source_owner"), arg("owner"));
  bind::method(cls, "release_model_source($self, operation_id)",
               "Drop this operation's exact CAS holds after its prepared refs were adopted or rejected.",
               &release_model_source, arg("operation_id"));
  bind::method(cls, "model_source_operations($self)", "", &model_source_operations);
  bind::method(cls, "source_checkpoints($self, operation_id)",
               "Source-operation cleanup roster; the caller quiesces the owned Store lifecycle.\n"
               "Does not scan roots or recover coordination lost with a deleted catalog.",
               &source_checkpoints, arg("operation_id"));
  bind::method(cls, "bind_fingerprint_registry($self, data)",
               "Bind a reviewed fingerprint registry newer than the built-in one (a pinned file or the\n"
               "Hub's), or clear it with `None`. It extends the built-in registry for every ingest.",
               &bind_fingerprint_registry, arg("data"));
}

}  // namespace quill::store
