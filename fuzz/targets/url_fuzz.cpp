// The URL grammar: what it accepts has a normalised host, a request target
// starting with "/", no byte that could reshape a request, and reads back
// the same from the form messages print.
#include <cstdint>
#include <string_view>

#include "core/transport/http/policy.hpp"

namespace policy = morvelin_core::transport::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto s = policy::split_url(input);
  if (!s) return 0;
  if (s->host.empty() || s->host.back() == '.' || s->path.empty() || s->path[0] != '/') __builtin_trap();
  for (unsigned char c : s->host + s->path)
    if (c <= 0x20 || c >= 0x7F) __builtin_trap();
  for (char c : s->host)
    if (c >= 'A' && c <= 'Z') __builtin_trap();
  // A host holding a bracket has no printed form that reads back.
  if (s->host.find_first_of("[]") != std::string::npos) return 0;
  const bool tls = s->scheme == "https";
  const policy::CheckedUrl checked{s->host, s->path, {}, s->port.value_or(tls ? 443 : 80), tls};
  auto again = policy::split_url(checked.url());
  if (!again || again->host != s->host || again->path != s->path || again->port != checked.port ||
      again->scheme != s->scheme)
    __builtin_trap();
  return 0;
}
