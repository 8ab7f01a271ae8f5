// For core/transport only: the compiled-in root set that cmake/web_roots.cmake
// generates from the ca-certificates bundle when the build is configured.
#pragma once

#include <cstddef>

namespace morvelin_core::transport::http::detail {

struct RootDer {
  const unsigned char* der;
  std::size_t length;
};

extern const RootDer kWebRoots[];
extern const std::size_t kWebRootCount;

}  // namespace morvelin_core::transport::http::detail
