/*
 * Loads the CUDA driver at run time and gives the plane checked access to it. `cell()` runs
 * `Driver::load` once and `driver()` hands out a pointer to the stored table or the stored reason.
 * The helpers below fetch that table and pass driver codes through `check`, which consults the
 * table again only to name a failing code.
 */
#include "plane/cuda.hpp"

#include <dlfcn.h>

#include <variant>

namespace morvelin_plane::cuda {

namespace {

// `dlerror` returns null when no error is pending, and a string must not be built from null.
std::string dl_error() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown loader error");
}

// The load's outcome, filled once and never destroyed: threads of the
// process may still call the driver while static destructors run.
const std::expected<Driver, std::string>& cell() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the load to end.
  static const auto* loaded = new std::expected<Driver, std::string>(Driver::load());
  return *loaded;
}

}  // namespace

std::expected<Driver, std::string> Driver::load() {
  // RTLD_LOCAL keeps the driver's symbols out of the global scope, so its entries are reached
  // through the table alone.
  void* lib = ::dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    lib = ::dlopen("libcuda.so", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return std::unexpected(fmt::format("dlopen libcuda: {}", dl_error()));
  }
  Driver d;
  d.library = lib;
  // A table with a hole would fail at the first call of that entry, far
  // from the cause; a library that lacks any entry is refused whole.
#define MV_CUDA_LOOKUP(name, field, ...)                                     \
  {                                                                          \
    ::dlerror();                                                             \
    void* sym = ::dlsym(lib, name);                                          \
    if (!sym) return std::unexpected(fmt::format("{}: {}", name, dl_error())); \
    d.field = reinterpret_cast<api::field##_fn>(sym);                               \
  }
  // Expands to one lookup per entry, each clearing the old loader error first so that the reported
  // text belongs to the missing name. cuInit runs only on a full table.
  MV_CUDA_ENTRY_POINTS(MV_CUDA_LOOKUP)
#undef MV_CUDA_LOOKUP
  const api::Result r = d.init(0);
  // The raw code is formatted here because `check` would call `driver()` and re-enter `cell()`
  // while its static is still being initialised.
  if (r != api::kSuccess) return std::unexpected(fmt::format("cuInit -> {}", r));
  return d;
}

std::string Driver::error_name(api::Result code) const {
  const char* name = nullptr;
  if (get_error_name(code, &name) != api::kSuccess || name == nullptr) return fmt::format("CUresult {}", code);
  return morvelin_core::err::lossy(name);
}

Result<const Driver*> driver() {
  const auto& loaded = cell();
  if (!loaded) return fail(Error{Error::CudaUnavailable{loaded.error()}});
  return &*loaded;
}

Result<void> check(std::string_view call, api::Result code) {
  if (code == api::kSuccess) return {};
  const Driver* d = MVP_TRY(driver());
  return fail(Error{Error::Cuda{call, code, d->error_name(code)}});
}

Result<std::pair<api::Device, api::Context>> primary_context(std::int32_t ordinal) {
  const Driver* d = MVP_TRY(driver());
  api::Device device = 0;
  MVP_TRY(check("cuDeviceGet", d->device_get(&device, ordinal)));
  api::Context ctx = nullptr;
  // Retaining the primary context does not make it current on this thread; that takes a
  // `CtxGuard`.
  MVP_TRY(check("cuDevicePrimaryCtxRetain", d->primary_ctx_retain(&ctx, device)));
  return std::pair{device, ctx};
}

// Sixteen bytes give 32 hex digits, cut 8-4-4-4-12. The two-digit format keeps leading zeros:
// bytes 01 ab 00 ff start the text as "01ab00ff".
std::string uuid_text(const std::array<unsigned char, 16>& b) {
  std::string hex;
  hex.reserve(32);
  for (unsigned char c : b) hex += fmt::format("{:02x}", c);
  return fmt::format("GPU-{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

Result<std::string> uuid(api::Device device) {
  const Driver* d = MVP_TRY(driver());
  std::array<unsigned char, 16> bytes{};
  MVP_TRY(check("cuDeviceGetUuid", d->device_get_uuid(bytes.data(), device)));
  return uuid_text(bytes);
}

Result<std::int32_t> attribute(api::Device device, int attribute) {
  const Driver* d = MVP_TRY(driver());
  int value = 0;
  MVP_TRY(check("cuDeviceGetAttribute", d->device_get_attribute(&value, attribute, device)));
  return value;
}

AllocationProp allocation_prop(api::Device device, bool exportable) {
  AllocationProp p;
  p.type = api::kAllocationPinned;
  // Exportability is fixed when a chunk is created, so it has to be requested here and cannot be
  // added later.
  p.requested_handle_types = exportable ? api::kHandlePosixFd : 0;
  p.location_type = api::kLocationDevice;
  p.location_id = device;
  return p;
}

AccessDesc access_desc(api::Device device) {
  return AccessDesc{api::kLocationDevice, device, api::kAccessReadWrite};
}

Result<CtxGuard> CtxGuard::enter(api::Context context) {
  const Driver* d = MVP_TRY(driver());
  api::Context previous = nullptr;
  MVP_TRY(check("cuCtxGetCurrent", d->ctx_get_current(&previous)));
  // An empty optional means nothing to restore. This differs from a stored null context, which the
  // destructor does set again to leave the thread with none.
  if (previous == context) return CtxGuard(std::nullopt);
  MVP_TRY(check("cuCtxSetCurrent", d->ctx_set_current(context)));
  return CtxGuard(previous);
}

CtxGuard::~CtxGuard() {
  if (!restore_) return;
  // A guard exists only after a successful load.
  if (auto d = driver()) (void)(*d)->ctx_set_current(*restore_);
}

}  // namespace morvelin_plane::cuda
