// Only for py/plane/: the native objects of the plane submodule's
// classes, the calls that run plane operations without the interpreter lock,
// and the conversions of plane results into plain Python values.
//
// Ownership. A `Plane` object and every `WeightSet` it registered share one
// `Box` around the core plane handle; the plane closes itself when the last
// of them goes. Tickets, leases, cursors and views hold shares of the plane's
// interior of their own, so they outlive both. A `DeviceView` and every
// DLPack tensor made from it share one `Viewed`, which keeps its view counted
// as live by the plane until the last of them lets go.
//
// The interpreter lock is held for everything here except inside
// `call`'s callable, which must touch no Python object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "plane/plane.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/plane/plane.hpp"

namespace quill::plane {

namespace mp = morvelin_plane::plane;

// An int argument of a plane call: an int out of a 64-bit range raises the
// interpreter's own OverflowError, unchanged.
template <std::integral T>
T integer(py::handle obj, std::string_view arg) {
  return quill::convert::integer<T, quill::convert::Overflow::interpreter>(obj, arg);
}
using morvelin_plane::Result;

// Runs a plane operation without the interpreter lock; its value, or its
// error raised as the plane's exception.
template <class F>
auto call(F&& f) {
  auto result = errors::without_gil(std::forward<F>(f));
  if (!result) errors::raise(err(std::move(result).error()));
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

struct Box {
  mp::Plane plane;
};

struct PySource {
  std::shared_ptr<morvelin_plane::io::Source> source;
};

struct PyWeightSet {
  std::string name;
  std::shared_ptr<Box> box;  // the registering plane's; identity decides belonging
  mp::WsId id = 0;
  std::shared_ptr<const morvelin_plane::layout::Layout> layout;
};

struct PyTicket {
  mp::Ticket ticket;
};

struct PyPlaneLease {
  explicit PyPlaneLease(mp::Lease l, std::uint64_t acquired_on)
      : lease(std::move(l)), ptr(lease.ptr()), nbytes(lease.nbytes()), region(lease.region()),
        ring_offset(lease.ring_offset()), stream(acquired_on) {}
  mp::Lease lease;  // dropped unreleased, it poisons the plane
  const std::uint64_t ptr;
  const std::uint64_t nbytes;
  const std::uint32_t region;
  const std::optional<std::uint64_t> ring_offset;
  const std::uint64_t stream;  // the acquire-time stream
  std::atomic<bool> released{false};
};

struct PyCursor {
  mp::Cursor cursor;
  std::uint32_t window = 0;
};

// What a DeviceView exports: one of the plane's views with the pointer,
// length and CUDA ordinal of its bytes.
struct Viewed {
  std::variant<mp::View, mp::RingView, mp::LeaseView> view;
  std::uint64_t ptr = 0;
  std::uint64_t nbytes = 0;
  std::int32_t ordinal = 0;
};

struct PyDeviceView {
  std::shared_ptr<Viewed> viewed;
};

// The stream handle a Python int names; the plane's streams are opaque.
inline morvelin_plane::cuda::api::Stream stream_of(std::uint64_t handle) {
  return reinterpret_cast<morvelin_plane::cuda::api::Stream>(static_cast<std::uintptr_t>(handle));
}

// ---- Plain values ----
py::dict stats(const mp::PlaneStats& s);
py::list events(const std::vector<mp::Event>& events);
py::dict trim(mp::Trim t);

// ---- Tier arguments ----
// An ordinal (any integer the interpreter reads as a signed 32-bit one, bool
// included) or a name.
using TierArg = std::variant<std::int32_t, std::string>;
// TypeError naming `arg` and TierArg when `obj` is neither.
TierArg tier_arg(py::handle obj, std::string_view arg);
// The plane's tier (nothing: the pinned tier); Invalid for a name other
// than "pinned".
Result<std::optional<std::int32_t>> tier(const TierArg& arg);

// ---- Classes (each made once per process) ----
py::handle source_class();
py::handle weight_set_class();
py::handle ticket_class();
py::handle lease_class();
py::handle cursor_class();
py::handle device_view_class();
py::handle plane_class();

// Python objects around new native values.
py::object wrap_lease(mp::Lease lease, std::uint64_t stream);
py::object wrap_view(std::shared_ptr<Viewed> viewed);
py::object wrap_ticket(mp::Ticket ticket);

// Adds the classes to the submodule, in the order the submodule lists them.
void add_classes(py::module_& sub);

}  // namespace quill::plane
