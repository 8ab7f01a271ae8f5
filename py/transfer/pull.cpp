// `pull` and `PullCancellation`: a published model brought from the hub
// into a store by the compiled pull engine, with the interpreter lock given
// up for the whole transfer. Python sees the bytes only as two ints per
// progress call.
#include "py/transfer/pull.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/base/os/disk.hpp"
#include "core/base/os/sys.hpp"
#include "core/transport/engine/engine.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/http/policy.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace ledger = morvelin_core::transport::ledger;
namespace transport = morvelin_core::transport;

// None becomes a real, unset flag rather than a null pointer, so callers can use the result
// without a test. That matters even when nobody can cancel from outside: ProgressRelay::keep needs
// a flag to stop the transfer when a callback raises.
std::shared_ptr<ledger::PullCancellation> cancellation_of(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::make_shared<ledger::PullCancellation>();
  if (!py::isinstance<PyPullCancellation>(obj)) convert::type_error(arg, "PullCancellation or None", obj);
  // Copying the shared_ptr keeps the flag alive should the Python object be dropped mid-transfer,
  // while cancel() on that object still reaches the same flag.
  return obj.cast<const PyPullCancellation&>().flag;
}

// Called from relay's catch block, with the interpreter lock already held and mutex_ taken second.
// raise_kept takes them in the same order, so the two cannot deadlock.
void ProgressRelay::keep(py::error_already_set&& e) {
  {
    std::lock_guard lock(mutex_);
    // The first exception wins. Setting the flag doesn't silence the callback: workers still
    // finishing an object may call it again, and whatever it raises then is dropped.
    if (!kept_) kept_.emplace(std::move(e));
  }
  // Set after the exception is stored, so a transfer stopped by this call finds it in raise_kept.
  // The flag may be the caller's own, in which case it stays set and stops other transfers sharing
  // it.
  flag_->cancel();
}

// The exception is swapped out under the mutex and thrown after it is released. The swap leaves
// kept_ empty, so a second call raises nothing.
void ProgressRelay::raise_kept() {
  std::optional<py::error_already_set> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
  if (kept) throw std::move(*kept);
}

std::optional<double> optional_seconds(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  const double seconds = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both the error marker of PyFloat_AsDouble and a legal value, so only a pending Python
  // error tells them apart: a caller's -1.0 passes through.
  if (seconds == -1.0 && PyErr_Occurred()) {
    // The pending error must go before another is raised. An int too large for a double also ends
    // here, so its OverflowError is reported as a TypeError naming the argument.
    PyErr_Clear();
    convert::type_error(arg, "a number or None", obj);
  }
  // NaN names no instant and no resolution, so it counts as absent.
  if (std::isnan(seconds)) return std::nullopt;
  // No range is checked: negative and infinite values are returned as they are.
  return seconds;
}

std::vector<std::string> text_list(py::handle obj, std::string_view arg) {
  std::vector<std::string> out;
  // A bad item raises under the argument's name, without its position. An empty sequence gives an
  // empty list.
  for (const py::object& item : convert::sequence(obj, arg)) out.push_back(convert::text(item, arg));
  return out;
}

HubAccess hub_access(const std::string& hub, const std::string& spec, std::vector<std::string> allowed_hosts,
                     bool allow_local) {
  // The credential is scoped to the hub's host before anything is
  // contacted, so a redirect or an object URL elsewhere never sees it.
  const std::string host = errors::or_refuse(transport::policy::base_host(hub));
  // The credential is bound to the hub's host alone. The caller's allowed_hosts go only into the
  // policy below, so allowing another host for URLs does not widen where the credential goes.
  HubAccess out{errors::or_refuse(transport::hub::credential_from_spec(spec, {host})), {}};
  out.policy.allowed_hosts = std::move(allowed_hosts);
  out.policy.max_hops = 0;
  out.policy.allow_local = allow_local;
  return out;
}

ProviderAccess provider_access(const core::providers::SourceUri& source, const std::string& spec,
                               std::optional<std::string> huggingface, std::optional<std::string> civitai,
                               bool allow_local) {
  core::providers::Endpoints endpoints;
  // Overrides must be in place before base(source) is read below, because the credential's host is
  // derived from that result. Applied later, they would leave the credential scoped to the default
  // host.
  if (huggingface) endpoints.huggingface = std::move(*huggingface);
  if (civitai) endpoints.civitai = std::move(*civitai);
  endpoints.allow_local = allow_local;
  std::string host = errors::or_refuse(transport::policy::base_host(endpoints.base(source)));
  // The braces copy host into the list, so it is still intact when the return statement moves it.
  transport::hub::ScopedHeaders credential = errors::or_refuse(transport::hub::credential_from_spec(spec, {host}));
  return ProviderAccess{std::move(endpoints), std::move(host), std::move(credential)};
}

// Rows are not compared with each other, so a repeated path yields two members. One malformed row
// raises and discards the whole list.
std::vector<core::providers::ResolvedMember> member_rows(py::handle rows, std::string_view arg,
                                                         core::ids::ObjectRef (*ref)(std::string_view, std::uint64_t)) {
  std::vector<core::providers::ResolvedMember> out;
  for (const py::tuple& row : convert::rows(rows, arg, 4)) {
    core::providers::ResolvedMember m;
    m.path = convert::text(row[0], arg);
    const std::string id = convert::text(row[1], arg);
    m.length = convert::integer<std::uint64_t>(row[2], arg);
    // The length has to be read first because ref takes it. Only the digest is kept from the
    // result; m.length stays as the row gave it.
    m.sha256 = ref(id, m.length).sha256;
    m.url = convert::text(row[3], arg);
    m.selectable = true;
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

// Builds Python objects throughout, so it needs the interpreter lock and runs only after the
// transfer has returned.
py::dict report_dict(const transport::pull::PullReport& r, const PyStore& store) {
  py::dict durability;
  durability["class"] = convert::to_str(morvelin_core::disk::as_str(r.durability.fs_class));
  durability["filesystem"] = convert::to_str(r.durability.filesystem);
  durability["syncs"] = py::int_(r.durability.syncs);
  durability["sync_seconds"] = py::float_(r.durability.sync_seconds);
  py::dict presence;
  for (const auto& [id, found] : r.presence) presence[convert::to_str(id)] = convert::to_str(found);
  py::dict d;
  d["ref"] = convert::to_str(r.ref);
  d["model"] = convert::to_str(r.model);
  d["release"] = convert::to_str(r.release);
  d["lane"] = convert::to_str(r.lane);
  d["manifest"] = convert::to_str(r.manifest);
  d["session"] = convert::to_str(r.session);
  d["store"] = convert::to_str(morvelin_core::sys::show(store.store().root()));
  d["streams"] = py::int_(r.streams);
  d["declared"] = py::int_(r.declared);
  d["held"] = py::int_(r.held);
  d["fetched"] = py::int_(r.fetched);
  d["bytes_moved"] = py::int_(r.bytes_moved);
  d["bytes_held"] = py::int_(r.bytes_held);
  d["bytes_total"] = py::int_(r.bytes_total);
  d["durability"] = durability;
  d["presence"] = presence;
  return d;
}

// Every argument is turned into a C++ value while the interpreter lock is held, so the transfer
// itself works without touching Python objects. A bad argument therefore raises before the pull
// starts.
py::dict pull(const PyStore& store, py::handle hub, py::handle refspec, py::handle lane, py::handle credential,
              py::handle timeout, py::handle session, py::handle streams, py::handle streams_start,
              py::handle allowed_hosts, py::handle allow_local, py::handle sample_seconds, py::handle cancellation,
              py::handle progress) {
  const std::string hub_url = convert::text(hub, "hub");
  const std::string ref = convert::text(refspec, "refspec");
  const std::string lane_text = convert::text(lane, "lane");
  const std::string spec = convert::text(credential, "credential");
  const std::optional<double> timeout_seconds = optional_seconds(timeout, "timeout");
  const std::string session_name = convert::text(session, "session");
  const auto most = convert::integer<std::uint64_t>(streams, "streams");
  const auto start = convert::integer<std::uint64_t>(streams_start, "streams_start");
  std::vector<std::string> hosts = text_list(allowed_hosts, "allowed_hosts");
  const bool local = convert::boolean(allow_local, "allow_local");
  const std::optional<double> resolution = optional_seconds(sample_seconds, "sample_seconds");
  std::shared_ptr<ledger::PullCancellation> flag = cancellation_of(cancellation, "cancellation");

  HubAccess access = hub_access(hub_url, spec, std::move(hosts), local);

  // The deadline is made here, after the arguments are converted; a timeout of None or NaN leaves
  // it empty. An absent sample_seconds becomes 5.0. The hooks start empty and are filled below
  // only if there is a callback.
  transport::pull::PullRequest request{
      .store = store.store(),
      .hub = hub_url,
      .refspec = ref,
      .lane = lane_text,
      .credential = access.credential,
      .policy = std::move(access.policy),
      .session = session_name,
      .allowance = std::nullopt,
      .deadline = timeout_seconds ? std::optional(ledger::Deadline::after_seconds(timeout_seconds)) : std::nullopt,
      .cancellation = flag,
      .streams = most,
      .streams_start = start,
      .sample_seconds = resolution.value_or(5.0),
      .on_plan = {},
      .on_object = {},
      .closure = std::nullopt,
  };
  // Shares its flag with the request, which is how a raising callback stops this pull. With
  // progress None it is never called, and raise_kept does nothing.
  ProgressRelay relay(py::reinterpret_borrow<py::object>(progress), flag);
  // Objects land on several workers at once: the running sum is advanced
  // and reported under the interpreter lock the report takes anyway, so
  // the callback sees it rise in order.
  std::uint64_t done = 0;   // guarded by the interpreter lock
  // The hooks capture both sums and the relay by reference, which holds because pull() runs to its
  // end within this frame.
  std::uint64_t total = 0;  // guarded by the interpreter lock
  if (!progress.is_none()) {
    request.on_plan = [&](const core::fetch::FetchPlan& plan) {
      // A sum past 64 bits cannot come from a plan that was admitted; the
      // saturated value still keeps done <= total.
      const std::uint64_t declared = plan.declared_bytes().value_or(~std::uint64_t{0});
      // A held sum that overflows falls back to declared, which reports the plan as fully held
      // rather than past its total.
      const std::uint64_t held = plan.held_bytes().value_or(declared);
      relay.relay([&](const py::object& callback) {
        // A plan declaring 1000 bytes with 400 held makes the first call progress(400, 1000).
        total = declared;
        done = held;
        callback(py::int_(done), py::int_(total));
      });
    };
    request.on_object = [&](const core::ids::ObjectRef& object, std::uint64_t, transport::pull::ObjectSource) {
      relay.relay([&](const py::object& callback) {
        // Adds the object's full length and ignores the other two arguments, so progress moves by
        // whole objects: from 400 of 1000, a 250-byte object reports 650.
        done += object.length;
        callback(py::int_(done), py::int_(total));
      });
    };
  }
  // The interpreter lock must be released here: workers take it in relay, and a pull waiting on
  // them while holding it would hang. The result comes back unraised so that the next line can go
  // first.
  auto pulled = errors::without_gil([&] { return transport::pull::pull(request); });
  // Comes before the result is examined, so the caller sees the callback's own exception instead
  // of the refusal its cancellation caused. It also raises when the pull succeeded but a late
  // callback failed.
  relay.raise_kept();
  return report_dict(errors::or_refuse(std::move(pulled)), store);
}

py::object make_cancellation_class() {
  py::options options;
  // Lasts as long as options is in scope. The signatures come from the text_signature strings
  // instead.
  options.disable_function_signatures();
  const std::string doc = convert::text_signature(
      "PullCancellation()", "A thread-safe native stop signal; cancel never waits for a Python callback.");
  auto cls = bind::new_class<PyPullCancellation>("PullCancellation", doc.c_str());
  const std::string init_doc = convert::text_signature("__init__(self, /)", "A new signal, not set.");
  cls.def(py::init<>(), init_doc.c_str());
  bind::method(cls, "cancel($self)", "Set the signal, for good; every transfer it was passed to stops.",
               [](const PyPullCancellation& self) { self.flag->cancel(); });
  // Also reads true after a progress callback raised, since the relay sets this same flag.
  cls.def_property_readonly(
      "cancelled", py::cpp_function([](const PyPullCancellation& self) { return self.flag->is_cancelled(); }),
      "Whether the signal is set.");
  return cls;
}

Once<py::object> CANCELLATION_CLASS;

}  // namespace

void add_pull(py::module_& m) {
  // The class must be registered for cancellation_of to recognise its instances; pybind11's
  // isinstance is false for an unregistered type.
  add(m, "PullCancellation", CANCELLATION_CLASS.get(make_cancellation_class));
  using py::arg;
  // Arguments bind to pull's parameters by position, and nearly all of those are py::handle, so a
  // swapped pair would still compile. Keep this list, the signature text and the parameters in the
  // same order. Defaults are Python objects because pull does its own conversion.
  def(m,
      "pull(store, hub, refspec, *, lane=..., credential=..., timeout=None, session=..., streams=..., "
      "streams_start=..., allowed_hosts=..., allow_local=False, sample_seconds=None, cancellation=None, "
      "progress=None)",
      "The one transport from Python: ask for a repository, get a store that has it. The closure,\n"
      "the plan against the real store, the 16-way walk that presigns the wanted objects as it\n"
      "reaches them, and the completion proof all run in the compiled core, without the\n"
      "interpreter lock.\n"
      "\n"
      "`credential` takes one form: \"bearer <token>\", \"worker <id> <token>\" (a machine's worker\n"
      "capability, which reads its owner's unpublished checkpoints) or empty for anonymous access\n"
      "to published models only; it is sent to the hub's host alone. `timeout` is the caller's\n"
      "deadline in seconds, or None for none: nothing below invents a number of seconds.\n"
      "`sample_seconds` is the liveness ledger's resolution, configuration and never a verdict;\n"
      "leave it at its default outside tests. `progress(done, total)` is called with byte counts\n"
      "from the pull's own threads; if it raises, the pull stops and the exception is raised here.",
      &pull, arg("store"), arg("hub"), arg("refspec"), py::kw_only(), arg("lane") = py::str(""),
      arg("credential") = py::str(""), arg("timeout") = py::none(), arg("session") = py::str(""),
      arg("streams") = py::int_(128), arg("streams_start") = py::int_(16), arg("allowed_hosts") = py::tuple(),
      arg("allow_local") = py::bool_(false), arg("sample_seconds") = py::none(), arg("cancellation") = py::none(),
      arg("progress") = py::none());
}

}  // namespace quill::store
