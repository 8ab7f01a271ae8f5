// What the Python movers that take a stop signal and a progress callback
// share: the `PullCancellation` class and the relay that calls a Python
// progress callback from the transfer's own threads.
//
// The relay is made and destroyed with the interpreter lock held, on the
// calling thread; `report` may run on any thread without it (it takes the
// lock for the Python call alone). `cancel` on a `PullCancellation` never
// takes a lock, so a thread that holds the interpreter lock can always stop
// a transfer that is waiting for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/format/ids.hpp"
#include "core/providers/resolve.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"

namespace quill::store {

namespace py = pybind11;

// The Python object behind `PullCancellation`: a handle on one flag that
// every transfer it is passed to shares.
struct PyPullCancellation {
  std::shared_ptr<morvelin_core::transport::ledger::PullCancellation> flag =
      std::make_shared<morvelin_core::transport::ledger::PullCancellation>();
};

// The caller's flag (shared, not copied) for a `PullCancellation`, a fresh
// unset one for None; TypeError naming `arg` for anything else.
std::shared_ptr<morvelin_core::transport::ledger::PullCancellation> cancellation_of(py::handle obj,
                                                                                    std::string_view arg);

// None, or a number as float seconds (NaN counts as None); TypeError
// naming `arg` otherwise.
std::optional<double> optional_seconds(py::handle obj, std::string_view arg);
// A sequence of str (a str itself is refused), TypeError naming `arg`.
std::vector<std::string> text_list(py::handle obj, std::string_view arg);

// How a mover reaches a hub: the credential scoped to the hub's host and
// the URL policy (no redirects followed).
struct HubAccess {
  morvelin_core::transport::hub::ScopedHeaders credential;
  morvelin_core::transport::policy::SourcePolicy policy;
};
// Refusals of `base_host` and `credential_from_spec` are raised, before
// anything is contacted.
HubAccess hub_access(const std::string& hub, const std::string& spec, std::vector<std::string> allowed_hosts,
                     bool allow_local);

// How a call reaches a model provider: the default endpoints with any base
// URL the caller names in their place, and the credential scoped to the one
// host that serves `source`, whatever host a member URL or a redirect names.
// Refusals of `base_host` and `credential_from_spec` are raised, before
// anything is contacted.
struct ProviderAccess {
  morvelin_core::providers::Endpoints endpoints;
  std::string host;  // the one host the credential is sent to
  morvelin_core::transport::hub::ScopedHeaders credential;
};
ProviderAccess provider_access(const morvelin_core::providers::SourceUri& source, const std::string& spec,
                               std::optional<std::string> huggingface, std::optional<std::string> civitai,
                               bool allow_local);

// Member rows `(member path, object id, length, URL)` as selectable resolved
// members, in order, each id read with its row's length by `ref` (which
// raises for a malformed id); TypeError naming `arg` for a malformed row.
std::vector<morvelin_core::providers::ResolvedMember> member_rows(
    py::handle rows, std::string_view arg, morvelin_core::ids::ObjectRef (*ref)(std::string_view, std::uint64_t));

// Calls `progress(done, total)`. The first exception the callback raises is
// kept, and the flag is set so the transfer stops at its next check; later
// exceptions are dropped. Two reports never run at once: both hold the
// interpreter lock for their Python call.
class ProgressRelay {
 public:
  ProgressRelay(py::object progress, std::shared_ptr<morvelin_core::transport::ledger::PullCancellation> flag)
      : progress_(std::move(progress)), flag_(std::move(flag)) {}
  ProgressRelay(const ProgressRelay&) = delete;
  ProgressRelay& operator=(const ProgressRelay&) = delete;

  // Any thread, interpreter lock not held.
  void report(std::uint64_t done, std::uint64_t total) {
    relay([&](const py::object& progress) { progress(py::int_(done), py::int_(total)); });
  }
  // Any thread, interpreter lock not held: `call(progress)` runs with the
  // lock taken, and whatever it raises, building its arguments included,
  // is kept as a callback's own exception.
  template <class F>
  void relay(F&& call) {
    py::gil_scoped_acquire locked;
    try {
      call(progress_);
    } catch (py::error_already_set& e) {
      keep(std::move(e));
    }
  }
  // Interpreter lock held, after the transfer returned: raises the kept
  // exception, if any.
  void raise_kept();

 private:
  void keep(py::error_already_set&& e);
  py::object progress_;  // touched only with the interpreter lock held
  std::shared_ptr<morvelin_core::transport::ledger::PullCancellation> flag_;
  std::mutex mutex_;
  std::optional<py::error_already_set> kept_;  // guarded by mutex_
};

}  // namespace quill::store
