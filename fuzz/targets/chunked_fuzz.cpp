// Chunked framing from a peer: the body reader decodes it or refuses, never
// delivers more bytes than arrived, and never reads past the end.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/transport/http/http.hpp"

namespace http = morvelin_core::transport::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ::close(fds[1]);  // the peer has said everything it will say
  std::vector<std::byte> start(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  http::Framing framing;
  framing.mode = http::Framing::Mode::Chunked;
  http::BodyReader reader(http::Wire(morvelin_core::sys::Fd(fds[0])), std::move(start), framing,
                          morvelin_core::transport::ledger::Ledger(), {}, http::CallKind::Api,
                          morvelin_core::err::Code::TRANSFER_FAILED, std::nullopt);
  std::byte buf[777];
  std::size_t total = 0;
  for (;;) {
    auto n = reader.read_refusing(buf);
    if (!n || *n == 0) break;
    total += *n;
    if (total > size) __builtin_trap();
  }
  return 0;
}
