// Whatever a peer sends as a response head, the parser either refuses it or
// gives a status, lower-cased trimmed header names, and a framing that the
// reuse rule agrees with.
#include <cstdint>
#include <string_view>

#include "core/transport/http/http.hpp"

namespace http = morvelin_core::transport::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto head = http::detail::parse_head(input, morvelin_core::err::Code::TRANSFER_FAILED);
  if (!head) return 0;
  for (const auto& [name, value] : head->headers) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    if (!name.empty() && (name.front() == ' ' || name.back() == ' ')) __builtin_trap();
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) __builtin_trap();
  }
  auto framing = http::detail::framing_of(*head, morvelin_core::err::Code::TRANSFER_FAILED);
  if (!framing) return 0;
  if (http::detail::reusable(*head, *framing) &&
      (framing->mode != http::Framing::Mode::Length || head->status < 200 || !head->http11))
    __builtin_trap();
  if ((head->status == 204 || head->status == 304 || (head->status >= 100 && head->status < 200)) &&
      (framing->mode != http::Framing::Mode::Length || framing->remaining != 0))
    __builtin_trap();
  return 0;
}
