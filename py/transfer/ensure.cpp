// `ensure` and `relieve`: a serving host's residency policy from Python.
// Both run the compiled operation with the interpreter lock given up; the
// progress callback gets one fresh event dict per sample, on whichever of
// the operation's threads took it, with the lock taken for the call alone.
#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/collect/admission.hpp"
#include "core/transport/engine/ensure.hpp"
#include "core/transport/http/http.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/transfer/pull.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace core_ensure = morvelin_core::ensure;
namespace transport = morvelin_core::transport;

namespace {

// Trust roots are process-wide: the certificates stay trusted for every
// later HTTPS connection, not only this call's.
void trust_ca_file(const std::string& path) {
  const std::string pem = errors::or_refuse(morvelin_core::sys::read_file(path, transport::http::kTrustRootsCap));
  // The span points into `pem` without copying, so `pem` has to stay a named local until
  // trust_roots returns.
  errors::or_refuse(
      transport::http::trust_roots(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())));
}

// Each line makes Python objects, so the caller must hold the interpreter lock; `ensure` therefore
// calls this inside the relayed callable. A new dict per event means a callback may keep or change
// one without touching the next.
py::dict event_dict(const core_ensure::Event& e) {
  py::dict d;
  d["model"] = convert::to_str(e.model);
  d["step"] = convert::to_str(e.step);
  d["phase"] = convert::to_str(core_ensure::as_str(e.phase));
  d["bytes_done"] = py::int_(e.bytes_done);
  d["bytes_total"] = py::int_(e.bytes_total);
  d["rate"] = py::float_(e.rate);
  d["attempt"] = py::int_(e.attempt);
  return d;
}

py::dict ensured_dict(const core_ensure::Ensured& r) {
  py::dict d;
  d["model"] = convert::to_str(r.model);
  d["release"] = convert::to_str(r.release);
  d["lane"] = convert::to_str(r.lane);
  d["scope"] = convert::to_str(r.scope);
  // The prefix is added here, so `r.manifest` is expected bare: "ab12" comes out as "sha256:ab12",
  // and a value already carrying the prefix would have it twice.
  d["manifest"] = convert::to_str("sha256:" + r.manifest);
  d["manifest_length"] = py::int_(r.manifest_length);
  d["bytes_total"] = py::int_(r.bytes_total);
  d["bytes_held"] = py::int_(r.bytes_held);
  d["bytes_fetched"] = py::int_(r.bytes_fetched);
  d["bytes_cached"] = py::int_(r.bytes_cached);
  d["cache_written_bytes"] = py::int_(r.cache_written_bytes);
  d["collected_bytes"] = py::int_(r.collected_bytes);
  d["attempts"] = py::int_(r.attempts);
  d["joined"] = py::bool_(r.joined);
  d["seconds"] = py::float_(r.seconds);
  return d;
}

// Arguments arrive as raw handles and are turned into C++ values first, each converter being given
// the Python name of its argument. The compiled operation then runs without the lock on those
// values, and goes back to Python only through the relay.
py::dict ensure(const PyStore& store, py::handle refspec, py::handle hub, py::handle lane, py::handle step,
                py::handle credential, py::handle ca_file, py::handle allowed_hosts, py::handle allow_local,
                py::handle keep, py::handle streams, py::handle streams_start, py::handle sample_seconds,
                py::handle cancellation, py::handle progress) {
  const std::string ref = convert::text(refspec, "ref");
  const std::string hub_url = convert::text(hub, "hub");
  const std::string lane_text = convert::text(lane, "lane");
  const std::string step_text = convert::text(step, "step");
  const std::string spec = convert::text(credential, "credential");
  const std::optional<std::string> ca = convert::optional_path(ca_file, "ca_file");
  std::vector<std::string> hosts = text_list(allowed_hosts, "allowed_hosts");
  const bool local = convert::boolean(allow_local, "allow_local");
  std::vector<std::string> kept = text_list(keep, "keep");
  const auto most = convert::integer<std::uint64_t>(streams, "streams");
  const auto start = convert::integer<std::uint64_t>(streams_start, "streams_start");
  const std::optional<double> resolution = optional_seconds(sample_seconds, "sample_seconds");
  // The relay and the request share this one flag, which is how a raising callback can stop a pull
  // running on other threads.
  std::shared_ptr<transport::ledger::PullCancellation> flag = cancellation_of(cancellation, "cancellation");

  // Runs after every argument has been converted, so a badly typed one leaves the process-wide
  // roots unchanged, and before the operation starts, so its connections can use the new roots. A
  // failure further down does not take the roots back out.
  if (ca) trust_ca_file(*ca);
  HubAccess access = hub_access(hub_url, spec, std::move(hosts), local);
  // Borrowing takes a reference of the relay's own to the callback. The relay is declared before
  // `request` because the progress lambda holds it by reference and must not outlive it.
  ProgressRelay relay(py::reinterpret_borrow<py::object>(progress), flag);
  core_ensure::EnsureRequest request{
      .store = store.store(),
      .hub = hub_url,
      .refspec = ref,
      .lane = lane_text,
      .step = step_text,
      .credential = access.credential,
      .policy = std::move(access.policy),
      .keep = std::move(kept),
      .cancellation = flag,
      .streams = most,
      .streams_start = start,
      .sample_seconds = resolution.value_or(5.0),
      .progress = {},
  };
  // With None the request's progress stays empty, so no sample has to take the interpreter lock.
  if (!progress.is_none())
    request.progress = [&relay](const core_ensure::Event& e) {
      // The dict is built inside the callable, not before it, because the sampling thread holds no
      // interpreter lock until the relay takes it.
      relay.relay([&](const py::object& callback) { callback(event_dict(e)); });
    };
  // The lock has to be released here: sampling threads need it to run the callback, and waiting
  // for them while holding it could deadlock. The result is kept wrapped, since turning a refusal
  // into a Python exception needs the lock back.
  auto ensured = errors::without_gil([&] { return core_ensure::ensure(request); });
  // Must come before or_refuse. A raising callback cancels the operation, so `ensured` may hold
  // just the resulting refusal, which would hide the caller's own exception.
  relay.raise_kept();
  return ensured_dict(errors::or_refuse(std::move(ensured)));
}

py::dict relieve(const PyStore& store, py::handle keep) {
  const std::vector<std::string> kept = text_list(keep, "keep");
  // `kept` is already a list of C++ strings, so nothing Python-owned is read while the lock is
  // released.
  const core_ensure::admission::Relief r =
      errors::call_without_gil([&] { return core_ensure::admission::relieve(store.store(), kept); });
  py::dict d;
  d["pressure"] = py::bool_(r.pressure);
  d["collected_bytes"] = py::int_(r.collected_bytes);
  d["capacity_bytes"] = py::int_(r.capacity_bytes);
  d["available_bytes"] = py::int_(r.available_bytes);
  // Both branches are wrapped as py::object because the conditional needs one common type. A
  // reason in `unable` is returned as data, not raised, so callers have to look at this key.
  d["unable"] = r.unable ? py::object(convert::to_str(*r.unable)) : py::object(py::none());
  return d;
}

}  // namespace

void add_ensure(py::module_& m) {
  using py::arg;
  // pybind11 pairs the arg entries with the parameters of `ensure` by position, so the signature
  // text, the parameter list and the arg list must change together. Real defaults live in the arg
  // entries, such as 128 for `streams` and 16 for `streams_start`; the text shows them as "...".
  def(m,
      "ensure(store, ref, *, hub, lane=..., step=..., credential=..., ca_file=None, allowed_hosts=..., "
      "allow_local=False, keep=..., streams=..., streams_start=..., sample_seconds=None, cancellation=None, "
      "progress=None)",
      "Make one model resident: resolve `ref` at `hub`, share one flight per manifest with\n"
      "every other process on this Store, admit it against the disk (GC when short), and pull\n"
      "with retries earned by measured progress. `progress(event)` sees samples; a raising\n"
      "callback cancels and its exception is re-raised. Refusals raise typed `errors.*`.",
      &ensure, arg("store"), arg("ref"), py::kw_only(), arg("hub"), arg("lane") = py::str(""),
      arg("step") = py::str(""), arg("credential") = py::str(""), arg("ca_file") = py::none(),
      arg("allowed_hosts") = py::tuple(), arg("allow_local") = py::bool_(false), arg("keep") = py::tuple(),
      arg("streams") = py::int_(128), arg("streams_start") = py::int_(16), arg("sample_seconds") = py::none(),
      arg("cancellation") = py::none(), arg("progress") = py::none());
  def(m, "relieve(store, *, keep=...)",
      "One pressure pass on `store`: at most 1/10 of its filesystem free (or under the\n"
      "reserve), run the GC policy until more than 1/5 is free; `keep` is never evicted.",
      &relieve, arg("store"), py::kw_only(), arg("keep") = py::tuple());
}

}  // namespace quill::store
