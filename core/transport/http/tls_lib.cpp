#include "core/transport/http/tls_lib.hpp"

#include <dlfcn.h>

#include <optional>
#include <string>

namespace morvelin_core::transport::tls_lib {

namespace {

Api table;

// libssl's soname; dlsym on its handle also finds libcrypto's functions,
// as libcrypto is its dependency.
constexpr const char* kLibrary = "libssl.so.3";

std::optional<std::string> open_library() {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::string(why != nullptr ? why : kLibrary);
  }
  // The handle is kept for the life of the process: the table points into it.
#define MV_TLS_LIB_RESOLVE(name)                                                 \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, #name)); \
  if (table.name == nullptr) return std::string(kLibrary) + " has no " #name;
  MV_TLS_LIB_FUNCTIONS(MV_TLS_LIB_RESOLVE)
#undef MV_TLS_LIB_RESOLVE
  return std::nullopt;
}

}  // namespace

err::Result<void> load() {
  static const std::optional<std::string> failure = open_library();
  if (failure) return err::refusef(err::Code::IO_FAILED, "TLS library: {}", *failure);
  return {};
}

const Api& lib() noexcept { return table; }

}  // namespace morvelin_core::transport::tls_lib
