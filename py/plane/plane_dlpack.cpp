// DeviceView and its DLPack export: device bytes of the plane handed to a
// tensor library without a copy, as a one-dimensional tensor of unsigned
// bytes on its CUDA device (the unversioned managed-tensor form, which every
// consumer reads).
#include <fmt/format.h>

#include <new>

#include "py/frame/convert.hpp"
#include "py/frame/module.hpp"
#include "py/plane/plane_objects.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::plane {

namespace bind = quill::store::bind;

namespace {

// The exchange ABI's records, laid out as consumers read them.
struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};
struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};
struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;
  std::uint64_t byte_offset;
};
struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

constexpr std::int32_t kDeviceCuda = 2;
constexpr std::uint8_t kUInt = 1;
constexpr const char* kCapsuleName = "dltensor";

// What a managed tensor points into; its share keeps the view live.
struct ViewContext {
  std::shared_ptr<Viewed> viewed;
  std::int64_t shape = 0;
  std::int64_t strides = 1;
};

// Runs on whatever thread the consumer is done on, without the interpreter
// lock: dropping the share may end the view, which only takes the plane's
// own lock.
void deleter(DLManagedTensor* tensor) {
  if (!tensor) return;
  delete static_cast<ViewContext*>(tensor->manager_ctx);
  delete tensor;
}

// A capsule a consumer took was renamed by it and is the consumer's to free.
void capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  auto* tensor = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  deleter(tensor);
}

std::int32_t dl_int(py::handle item) { return plane::integer<std::int32_t>(item, "dl_device"); }

py::object dlpack(const PyDeviceView& self, py::handle stream, py::handle /*max_version*/, py::handle dl_device,
                  py::handle copy) {
  // A consumer that names its stream reads on it; -1 asks for no ordering.
  std::optional<std::uint64_t> consumer;
  if (!stream.is_none()) {
    if (!PyLong_Check(stream.ptr())) convert::type_error("stream", "an int or None", stream);
    const py::int_ none_asked(-1);
    if (!stream.equal(none_asked)) consumer = plane::integer<std::uint64_t>(stream, "stream");
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> device;
  if (!dl_device.is_none()) {
    if (!PyTuple_Check(dl_device.ptr()) || PyTuple_GET_SIZE(dl_device.ptr()) != 2)
      convert::type_error("dl_device", "a tuple of two ints or None", dl_device);
    if (!PyLong_Check(PyTuple_GET_ITEM(dl_device.ptr(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(dl_device.ptr(), 1)))
      convert::type_error("dl_device", "a tuple of two ints or None", dl_device);
    device.emplace(dl_int(PyTuple_GET_ITEM(dl_device.ptr(), 0)), dl_int(PyTuple_GET_ITEM(dl_device.ptr(), 1)));
  }
  if (!copy.is_none() && !PyBool_Check(copy.ptr())) convert::type_error("copy", "a bool or None", copy);

  const Viewed& v = *self.viewed;
  if (copy.ptr() == Py_True) {
    PyErr_SetString(PyExc_BufferError, "a plane view is never copied");
    throw py::error_already_set();
  }
  if (device && (device->first != kDeviceCuda || device->second != v.ordinal)) {
    PyErr_SetString(PyExc_BufferError, fmt::format("a plane view lives on (2, {})", v.ordinal).c_str());
    throw py::error_already_set();
  }
  // The consumer's stream must not read bytes a fill is still writing: the
  // acquire ordered only the acquire's own stream.
  if (consumer) {
    const auto on = stream_of(*consumer);
    call([&]() -> Result<void> {
      return std::visit([&](const auto& view) { return view.wait_fills(on); }, self.viewed->view);
    });
  }

  auto* ctx = new ViewContext{self.viewed, static_cast<std::int64_t>(v.nbytes), 1};
  auto* tensor = new DLManagedTensor{};
  tensor->dl_tensor.data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(v.ptr));
  tensor->dl_tensor.device = DLDevice{kDeviceCuda, v.ordinal};
  tensor->dl_tensor.ndim = 1;
  tensor->dl_tensor.dtype = DLDataType{kUInt, 8, 1};
  tensor->dl_tensor.shape = &ctx->shape;
  tensor->dl_tensor.strides = &ctx->strides;
  tensor->dl_tensor.byte_offset = 0;
  tensor->manager_ctx = ctx;
  tensor->deleter = &deleter;
  PyObject* capsule = PyCapsule_New(tensor, kCapsuleName, &capsule_destructor);
  if (!capsule) {
    deleter(tensor);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

bool stale(const PyDeviceView& self) {
  return errors::without_gil([&] {
    return std::visit(
        [](const auto& view) {
          if constexpr (std::is_same_v<std::decay_t<decltype(view)>, mp::RingView>) return false;
          else return view.stale();
        },
        self.viewed->view);
  });
}

py::object make_device_view_class() {
  py::options options;
  options.disable_function_signatures();
  auto cls = bind::new_class<PyDeviceView>("DeviceView", nullptr);
  cls.attr("__module__") = convert::to_str("morvelin.plane");
  cls.def_property_readonly("stale", &stale,
                            "True if a region of the weight set was unmapped since the view was made (ring views:\n"
                            "False, the ring stays mapped for the cursor's life).");
  bind::method(cls, "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)", "", &dlpack,
               py::kw_only(), py::arg("stream") = py::none(), py::arg("max_version") = py::none(),
               py::arg("dl_device") = py::none(), py::arg("copy") = py::none());
  bind::method(cls, "__dlpack_device__($self)", "", [](const PyDeviceView& self) {
    return py::make_tuple(py::int_(kDeviceCuda), py::int_(self.viewed->ordinal));
  });
  return cls;
}

Once<py::object> DEVICE_VIEW_CLASS;

}  // namespace

py::handle device_view_class() { return DEVICE_VIEW_CLASS.get(make_device_view_class); }

py::object wrap_view(std::shared_ptr<Viewed> viewed) {
  device_view_class();
  return py::cast(std::make_unique<PyDeviceView>(PyDeviceView{std::move(viewed)}));
}

}  // namespace quill::plane
