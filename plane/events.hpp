// Pooled CUDA events (morvelin_plane::device): `EventPool`, one per served
// device, and `Ev`, one event on loan from it.
//
// Events order and time work on streams: a copy records one when it ends, a
// consumer stream waits for it, a release records one before bytes may be
// reused. They are created often and live briefly, so an event goes back to
// its pool when its last holder drops it, and the next `get` of the same kind
// hands out the most recently returned one without a driver call. A returned
// event may still be pending; recording it again simply records it anew.
//
// Threads: any thread may take, hold, record, query or wait on events. The
// pool's mutex guards only its lists and is never held over a driver call.
// A pool lives while any of its events does (each holds a reference); its
// last reference destroys every pooled handle.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "plane/cuda.hpp"
#include "plane/error.hpp"

namespace morvelin_plane::device {

namespace api = cuda::api;

class Ev;

class EventPool : public std::enable_shared_from_this<EventPool> {
 public:
  // A pool creating its events in `ctx` (the device's primary context).
  static std::shared_ptr<EventPool> create(api::Context ctx);
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;
  // Destroys every pooled handle (results ignored) without touching the
  // calling thread's context.
  ~EventPool();

  // An event with timing (`timed`) or without, reused from the matching
  // list when it has one, else created in the pool's context. Cuda
  // "cuEventCreate", or the context guard's error.
  Result<std::shared_ptr<Ev>> get(bool timed);

  // Handles waiting in the list of that kind.
  std::size_t pooled(bool timed) const;

 private:
  friend class Ev;
  explicit EventPool(api::Context ctx) noexcept : ctx_(ctx) {}
  void give_back(api::Event event, bool timed);

  api::Context ctx_;
  mutable std::mutex mu_;
  std::vector<api::Event> plain_;  // guarded by mu_
  std::vector<api::Event> timed_;  // guarded by mu_
};

// One pooled event, shared by its holders; the last one returns it.
class Ev {
 public:
  Ev(std::shared_ptr<EventPool> pool, api::Event event, bool timed) noexcept
      : pool_(std::move(pool)), event_(event), timed_(timed) {}
  Ev(const Ev&) = delete;
  Ev& operator=(const Ev&) = delete;
  ~Ev();

  // Records the event on `stream` (Cuda "cuEventRecord").
  Result<void> record(api::Stream stream) const;
  // Whether the recorded work has completed; never blocks (Cuda
  // "cuEventQuery" for results other than not-ready).
  Result<bool> done() const;
  // Blocks until the event has completed (Cuda "cuEventSynchronize").
  Result<void> sync() const;
  // Milliseconds from `earlier` to this event; both timed, this one done
  // (Cuda "cuEventElapsedTime").
  Result<float> since(const Ev& earlier) const;

  api::Event handle() const noexcept { return event_; }
  bool timed() const noexcept { return timed_; }

 private:
  std::shared_ptr<EventPool> pool_;
  api::Event event_;
  bool timed_;
};

}  // namespace morvelin_plane::device
