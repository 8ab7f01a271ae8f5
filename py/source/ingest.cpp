// The model-source module functions. Each converts its arguments with the
// interpreter lock held (the first bad row raises before any core work),
// runs its core call with the lock released, and builds its result after
// taking the lock back. Nothing is kept in the module between calls.
#include "py/source/ingest.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/ingest/preparation/custody.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/ingest/preparation/preparation.hpp"
#include "core/ingest/preparation/request.hpp"
#include "core/providers/heads.hpp"
#include "core/providers/source.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/transfer/pull.hpp"
#include "py/store/store.hpp"

namespace quill::ingest {

namespace {

// Reads the headers of a model source, chooses a profile from them, advances a conversion, and
// records or reports who holds its journalled objects. The steps are linked by the store and by
// values the caller carries: headers returned by one function come back as arguments to the next
// ones. Profile choice, converter listing and preparation each resolve the registry anew through
// `effective_registry`, so a caller that supplies its own must pass the same one to each. Object
// ids enter through `object`, which accepts them with or without their prefix. Core work runs in
// lambdas without the interpreter lock, on native values converted beforehand.
constexpr std::string_view kPrefix = "sha256:";

namespace core = morvelin_core;
namespace providers = core::providers;
namespace src = core::ingest::source;
using core::err::Result;
using store::PyStore;

// The pairs returned hold path and bytes only. `select_source_profile` wants `(member, length,
// header)`, so the caller adds each length from its own member rows.
py::list read_source_heads(py::handle source_uri, py::handle members, py::handle credential, py::handle huggingface,
                           py::handle civitai, py::handle allow_local) {
  const std::string uri = convert::text(source_uri, "source_uri");
  providers::Resolution resolution;
  // Handing over `object` makes the shared row reader parse ids by the same rule as the functions
  // below.
  resolution.members = store::member_rows(members, "members", &object);
  const std::string spec = convert::text(credential, "credential");
  std::optional<std::string> hf = convert::optional_text(huggingface, "huggingface");
  std::optional<std::string> cv = convert::optional_text(civitai, "civitai");
  const bool local = convert::boolean(allow_local, "allow_local");

  // Parsed before the access is worked out, which depends on the source. A malformed URI therefore
  // raises before any header is read.
  const providers::SourceUri source = errors::or_refuse(providers::SourceUri::parse(uri));
  // Stores the parsed URI's own text and not the caller's string, so the resolution and `source`
  // agree.
  resolution.source = source.text();
  const store::ProviderAccess access = store::provider_access(source, spec, std::move(hf), std::move(cv), local);
  // This and the next line are references into `access`, which has to stay alive until the read
  // below is done.
  const providers::Endpoints& endpoints = access.endpoints;
  const auto& scoped = access.credential;

  // A refusal returned from the lambda is raised as a Python exception once the lock is back. If
  // one of three members is unread, the call fails naming that member, and the two headers that
  // were read are dropped.
  const providers::HeadRead read = errors::call_without_gil([&]() -> Result<providers::HeadRead> {
    providers::HeadRead got = MV_TRY(providers::read_heads(resolution, source, endpoints, scoped, {}));
    // Every member must answer: a partial set of heads would plan as a
    // different model.
    if (!got.unread.empty())
      return core::err::refusef(core::err::Code::DURABILITY_UNPROVEN, "{}: header unreadable: {}",
                                got.unread.front().path, got.unread.front().reason);
    return got;
  });
  py::list out;
  for (const providers::MemberHead& h : read.heads)
    out.append(py::make_tuple(convert::to_str(h.path), py::bytes(h.bytes)));
  return out;
}

py::str select_source_profile(const PyStore& self, py::handle heads, py::handle registry) {
  std::vector<providers::MemberHead> rows;
  for (const py::tuple& row : convert::rows(heads, "heads", 3)) {
    providers::MemberHead h;
    h.path = convert::text(row[0], "heads");
    // Taken as stated and not compared with the header's size: a header may be just the front of a
    // member, so the two can differ.
    h.length = convert::integer<std::uint64_t>(row[1], "heads");
    const auto header = convert::byte_copy(row[2], "heads");
    h.bytes.assign(header.begin(), header.end());
    rows.push_back(std::move(h));
  }
  // None leaves this empty and the choice to `effective_registry`. Bytes are copied out now
  // because the lambda may not touch a Python object.
  const std::optional<std::string> supplied = convert::optional_byte_copy(registry, "registry");
  // The argument is evaluated in full before `to_str` runs, so the lock is held again when the str
  // is made.
  return convert::to_str(errors::call_without_gil([&]() -> Result<std::string> {
    const auto effective = MV_TRY(src::effective_registry(self.store(), supplied));
    // A scratch directory of this call alone; select_profile removes it on
    // every return.
    const auto scratch = self.store().root() / "tmp" / fmt::format("select-profile-{}", core::sys::now_nanos_unique());
    return core::ingest::preflight::select_profile(effective.label, effective.bytes, rows, scratch);
  }));
}

py::list source_profile_converters(const PyStore& self, py::handle profiles, py::handle registry) {
  std::vector<std::string> names;
  for (const py::object& p : convert::sequence(profiles, "profiles")) names.push_back(convert::text(p, "profiles"));
  const std::optional<std::string> supplied = convert::optional_byte_copy(registry, "registry");
  // std::nullopt orders before every text: a converter without a reference
  // sorts first.
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // One set collects the pairs of all the named profiles. If one profile binds (a, none) and (b,
  // r1) and another binds (b, r1) and (b, r2), three rows come back: (a, None), (b, r1), (b, r2).
  const std::set<Pair> pairs = errors::call_without_gil([&]() -> Result<std::set<Pair>> {
    const auto effective = MV_TRY(src::effective_registry(self.store(), supplied));
    std::set<Pair> out;
    for (const std::string& name : names)
      for (const auto* c : MV_TRY(src::profile_converters(effective.bytes, name))) {
        // Stays empty both when the converter has no normalization and when its normalization
        // names no reference. Either case shows as None in the result.
        std::optional<std::string> reference;
        if (c->normalization && c->normalization->reference) reference = std::string(*c->normalization->reference);
        // Stores copies, since the set leaves the lambda while `effective` ends with it.
        out.emplace(std::string(c->name), std::move(reference));
      }
    return out;
  });
  py::list out;
  for (const auto& [converter, reference] : pairs)
    out.append(py::make_tuple(convert::to_str(converter),
                              reference ? py::object(convert::to_str(*reference)) : py::object(py::none())));
  return out;
}

py::list str_list(const std::vector<std::string>& texts) {
  py::list out;
  for (const auto& t : texts) out.append(convert::to_str(t));
  return out;
}

// `landed` comes from the outer struct and everything else from the inner `prepared`, so reading a
// field from the wrong level is the mistake to watch for.
py::dict selected_dict(const src::SelectedPreparation& s) {
  const src::PreparedModelSources& r = s.prepared;
  py::dict d;
  d["replayed"] = py::bool_(r.replayed);
  d["complete"] = py::bool_(r.complete);
  d["spent"] = str_list(r.spent);
  d["landed"] = str_list(s.landed);
  add_counts(d, r);
  py::list sources;
  for (const auto& p : r.sources) {
    py::dict one;
    one["slot"] = convert::to_str(p.slot);
    one["profile"] = convert::to_str(p.profile);
    one["manifest_digest"] = convert::to_str(p.manifest_digest);
    one["manifest_length"] = py::int_(p.manifest_length);
    sources.append(one);
  }
  d["sources"] = sources;
  return d;
}

py::dict prepare_selected_source(const PyStore& self, py::handle operation_id, py::handle selection,
                                 py::handle profiles, py::handle members, py::handle registry,
                                 py::handle write_budget_bytes) {
  const std::string operation = convert::text(operation_id, "operation_id");
  // Errors use the Python keyword, `source_selection_digest`, and not this parameter's shorter
  // name, so that the message matches what the caller wrote.
  const std::string digest = convert::text(selection, "source_selection_digest");
  std::vector<src::ModelSourceProfile> slots;
  for (const py::tuple& row : convert::rows(profiles, "profiles", 2))
    slots.push_back({convert::text(row[0], "profiles"), convert::text(row[1], "profiles")});
  std::vector<src::SelectedSourceMember> selected;
  for (const py::tuple& row : convert::rows(members, "members", 4)) {
    src::SelectedSourceMember m;
    m.member = convert::text(row[0], "members");
    const std::string id = convert::text(row[1], "members");
    // Two columns make one reference. A malformed id raises here, while the rows are still being
    // read.
    m.object = object(id, convert::integer<std::uint64_t>(row[2], "members"));
    const auto header = convert::byte_copy(row[3], "members");
    m.header.assign(header.begin(), header.end());
    selected.push_back(std::move(m));
  }
  const std::optional<std::string> supplied = convert::optional_byte_copy(registry, "registry");
  // None and 0 stay distinct: None leaves the budget empty, while 0 is passed on as a budget of
  // zero.
  std::optional<std::uint64_t> budget;
  if (!write_budget_bytes.is_none()) budget = convert::integer<std::uint64_t>(write_budget_bytes, "write_budget_bytes");
  return selected_dict(errors::call_without_gil([&]() -> Result<src::SelectedPreparation> {
    const auto effective = MV_TRY(src::effective_registry(self.store(), supplied));
    // Moving `slots` relies on the lambda running once and on nothing reading it afterwards.
    return src::prepare_selected_source(self.store(), operation, digest, std::move(slots), selected, effective.label,
                                        effective.bytes, budget);
  }));
}

// The single `evidence` text covers every object in the call, so objects held under different
// evidence need separate calls.
void record_model_source_custody(const PyStore& self, py::handle operation_id, py::handle objects,
                                 py::handle evidence) {
  const std::string operation = convert::text(operation_id, "operation_id");
  std::vector<core::ids::ObjectRef> refs;
  for (const py::tuple& row : convert::rows(objects, "objects", 2)) refs.push_back(object_row(row, "objects"));
  const std::string text = convert::text(evidence, "evidence");
  errors::call_without_gil(
      [&] { return core::ingest::custody::record(self.store(), operation, refs, text); });
}

// Joins two records of one operation. The journal decides which rows appear and in what order, and
// the custody record only adds evidence to them. An object found in the custody record alone gets
// no row.
py::list model_source_objects(const PyStore& self, py::handle operation_id) {
  const std::string operation = convert::text(operation_id, "operation_id");
  struct Row {
    core::ids::ObjectRef ref;
    bool resident = false;
  };
  // Carries both reads out of one stretch without the lock, so the Python rows can be built
  // afterwards.
  struct Found {
    std::vector<Row> rows;
    core::ingest::custody::Custody custody;
  };
  Found found = errors::call_without_gil([&]() -> Result<Found> {
    Found out;
    for (auto& ref : MV_TRY(core::ingest::custody::journalled(self.store().root(), operation))) {
      // Asked before the next line moves `ref` away with its digest. The answer is a snapshot, and
      // the body may arrive or go once this has returned.
      const bool resident = self.store().contains(ref.sha256);
      out.rows.push_back({std::move(ref), resident});
    }
    out.custody = MV_TRY(core::ingest::custody::read(self.store().root(), operation));
    return out;
  });
  // Evidence belongs to the object recorded, digest and length: a journal
  // naming the digest at another length names another claim, which the
  // record never vouched for (recording refuses such a pair).
  std::map<std::pair<std::string, std::uint64_t>, std::string, std::less<>> evidence;
  // The digests and texts are moved out, so `found.custody` must not be read after this loop.
  // `found.rows` is untouched and serves the loop below. If a digest and length occur twice, the
  // later text wins.
  for (auto& [ref, text] : found.custody.rows())
    evidence.insert_or_assign({std::move(ref.sha256), ref.length}, std::move(text));
  py::list out;
  for (const Row& r : found.rows) {
    py::dict d;
    d["object_id"] = convert::to_str(r.ref.id());
    d["length"] = py::int_(r.ref.length);
    d["resident"] = py::bool_(r.resident);
    // Both parts of the key must match: evidence for a digest at length 12 is not found for the
    // same digest journalled at length 10, and that row gets None.
    const auto it = evidence.find(std::pair{r.ref.sha256, r.ref.length});
    d["custody"] = it == evidence.end() ? py::object(py::none()) : py::object(convert::to_str(it->second));
    out.append(d);
  }
  return out;
}

}  // namespace

// The prefix is 7 characters long. An id of 71, prefix and 64 digits, is cut to the 64; a bare id
// of 64 digits fails the prefix test and goes on whole. Either way the reference holds the digits
// alone, so equal objects compare equal however they were written.
morvelin_core::ids::ObjectRef object(std::string_view id, std::uint64_t length) {
  // "sha256:" alone loses its prefix too and leaves no digits: refused.
  if (id.size() > kPrefix.size() - 1 && id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  // An id that `hex64` refuses raises here, so no reference is made from it. The length is stored
  // as given.
  std::string hex = errors::or_refuse(morvelin_core::ids::hex64("ObjectRef", id));
  return morvelin_core::ids::ObjectRef{std::move(hex), length};
}

// Indexes two columns without checking the row's size, so callers must pass rows already read as
// pairs, as `record_model_source_custody` does. An error in either column names the whole argument
// `arg`.
morvelin_core::ids::ObjectRef object_row(const py::tuple& row, std::string_view arg) {
  const std::string id = convert::text(row[0], arg);
  return object(id, convert::integer<std::uint64_t>(row[1], arg));
}

// Kept apart from `selected_dict` and visible outside this file, so another result built from the
// same struct can carry the same six keys. It writes into the caller's dict, at the point where it
// is called.
void add_counts(py::dict& d, const morvelin_core::ingest::source::PreparedModelSources& r) {
  d["converted_roles"] = py::int_(r.converted_roles);
  d["resumed_roles"] = py::int_(r.resumed_roles);
  d["deferred_ops"] = py::int_(r.deferred_ops);
  d["converted_bytes"] = py::int_(r.converted_bytes);
  d["largest_op_bytes"] = py::int_(r.largest_op_bytes);
  d["required_write_bytes"] = py::int_(r.required_write_bytes);
}

// Each entry states its parameters twice: the signature text is for the reader, while the `arg`
// list decides how Python arguments bind. A changed name or default has to be changed in both, and
// `py::kw_only()` must sit where the text has its star.
void add_source_functions(py::module_& m) {
  using py::arg;
  def(m, "read_source_heads(source_uri, members, *, credential=..., huggingface=None, civitai=None, allow_local=False)",
      "Ranged header reads for exact pinned members: index documents whole, tensor carriers up\n"
      "to their declared header. No body moves. Every member must answer.",
      &read_source_heads, arg("source_uri"), arg("members"), py::kw_only(), arg("credential") = py::str(""),
      arg("huggingface") = py::none(), arg("civitai") = py::none(), arg("allow_local") = py::bool_(false));
  def(m, "select_source_profile(store, heads, *, registry=None)",
      "The one reviewed profile these `(member, length, header)` heads plan under. A caller\n"
      "that names no profile converts with this one.",
      &select_source_profile, arg("store"), arg("heads"), py::kw_only(), arg("registry") = py::none());
  def(m, "source_profile_converters(store, profiles, *, registry=None)",
      "`(converter, reference)` for every converter the named profiles bind, sorted and unique.\n"
      "A reference is the pinned repository whose configs and tokenizers the output needs.",
      &source_profile_converters, arg("store"), arg("profiles"), py::kw_only(), arg("registry") = py::none());
  // The `arg` names attach to the C++ parameters by position, so `source_selection_digest` is the
  // function's `selection`. Reordering one list without the other would bind values to the wrong
  // parameters.
  def(m,
      "prepare_selected_source(store, operation_id, source_selection_digest, profiles, members, *, registry=None, "
      "write_budget_bytes=None)",
      "Advance one exact selection against whatever bodies the Store holds now. `members` are\n"
      "`(member, object id, length, header)`; the result is `prepare_model_source`'s plus the\n"
      "members counted as landed.",
      &prepare_selected_source, arg("store"), arg("operation_id"), arg("source_selection_digest"), arg("profiles"),
      arg("members"), py::kw_only(), arg("registry") = py::none(), arg("write_budget_bytes") = py::none());
  def(m, "record_model_source_custody(store, operation_id, objects, evidence)",
      "Record that the custodian named by `evidence` holds these journalled objects. GC may\n"
      "drop their local copies from then on; conversion and derivation still count them.",
      &record_model_source_custody, arg("store"), arg("operation_id"), arg("objects"), arg("evidence"));
  def(m, "model_source_objects(store, operation_id)",
      "Every object this operation's conversion journal names: whether its body is resident\n"
      "and, once recorded, the custody evidence.",
      &model_source_objects, arg("store"), arg("operation_id"));
}

}  // namespace quill::ingest
