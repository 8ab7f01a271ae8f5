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

#include <pybind11/pybind11.h>

#include "core/transport/ledger.hpp"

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
  void report(std::uint64_t done, std::uint64_t total);
  // Interpreter lock held, after the transfer returned: raises the kept
  // exception, if any.
  void raise_kept();

 private:
  py::object progress_;  // touched only with the interpreter lock held
  std::shared_ptr<morvelin_core::transport::ledger::PullCancellation> flag_;
  std::mutex mutex_;
  std::optional<py::error_already_set> kept_;  // guarded by mutex_
};

}  // namespace quill::store
