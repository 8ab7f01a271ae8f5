// The other process of the pinned memory file tests: it receives a memory
// file's descriptor over the Unix socket on its standard input, adopts it
// the way a plane in another process would, and then fills, reads, punches
// and tries to shrink it on command. One command per line in, one reply
// line out, on the same socket; it ends when the socket closes.
//
// The first message carries the descriptor (SCM_RIGHTS) with one byte.
// Commands:
//   adopt <digest> <span>...  adopt the descriptor for a layout of those
//                             region spans; "ok" or the error's text. The
//                             received descriptor is closed afterwards.
//   fill <r> <byte>           the fill protocol: region r's shared lock,
//                             waiting; "adopted" (and unlock) when the slot
//                             says filled, else "locked", then on the next
//                             line "go" the region is written with <byte>,
//                             marked filled and unlocked: "filled"
//   read <r>                  "<bit 0 of the slot> <first byte> <1 when every
//                             byte of the region equals it, else 0>"
//   punch <r>                 "true", "false" or the error's text
//   hold <r>                  region r's exclusive lock, as a punch takes it
//                             (never waiting): "held" or "busy"; kept until
//                             "release <r>": "released"
//   shrink                    ftruncate to 4096 bytes less: "shrunk" or
//                             "refused: <os error>"
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "plane/host.hpp"
#include "tests/plane/fd_passing.hpp"

namespace {

using morvelin_plane::host::HostMem;
using morvelin_plane::host::Lock;

std::string pending;

bool read_line(std::string& line) {
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void reply(const std::string& text) {
  const std::string line = text + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(3);
}

}  // namespace

int main() {
  const int received = mvtest::plane::receive_fd(0);
  if (received < 0) return 2;
  morvelin_plane::layout::Layout layout;
  std::shared_ptr<HostMem> mem;
  std::string line;
  while (read_line(line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "adopt") {
      in >> layout.digest;
      std::uint64_t span = 0;
      while (in >> span) {
        layout.regions.push_back(morvelin_plane::layout::Region{{}, layout.nbytes, span, span});
        layout.nbytes += span;
      }
      auto adopted = HostMem::adopt(received, layout);
      ::close(received);
      if (!adopted) {
        reply(adopted.error().display());
        continue;
      }
      mem = std::move(*adopted);
      reply("ok");
    } else if (!mem) {
      reply("not adopted");
    } else if (word == "fill") {
      std::uint32_t r = 0;
      int byte = 0;
      in >> r >> byte;
      if (auto l = mem->lock(r, Lock::shared, true); !l) {
        reply(l.error().display());
        continue;
      }
      if (mem->filled(r)) {
        (void)mem->lock(r, Lock::unlock, false);
        reply("adopted");
        continue;
      }
      reply("locked");
      if (!read_line(line) || line != "go") return 4;
      const auto& region = layout.regions[r];
      std::memset(mem->data() + region.offset, byte, region.span);
      mem->set_filled(r);
      (void)mem->lock(r, Lock::unlock, false);
      reply("filled");
    } else if (word == "read") {
      std::uint32_t r = 0;
      in >> r;
      const auto& region = layout.regions[r];
      const std::byte* at = mem->data() + region.offset;
      bool uniform = true;
      for (std::uint64_t i = 1; i < region.span; ++i) uniform = uniform && at[i] == at[0];
      reply(fmt::format("{} {} {}", mem->filled(r) ? 1 : 0, static_cast<int>(at[0]), uniform ? 1 : 0));
    } else if (word == "punch") {
      std::uint32_t r = 0;
      in >> r;
      auto p = mem->punch(r, layout.regions[r].offset, layout.regions[r].span);
      reply(!p ? p.error().display() : *p ? "true" : "false");
    } else if (word == "hold" || word == "release") {
      std::uint32_t r = 0;
      in >> r;
      auto l = mem->lock(r, word == "hold" ? Lock::exclusive : Lock::unlock, false);
      reply(!l ? l.error().display() : word == "release" ? "released" : *l ? "held" : "busy");
    } else if (word == "shrink") {
      if (::ftruncate(mem->fd(), static_cast<off_t>(mem->len() - 4096)) == 0) reply("shrunk");
      else reply("refused: " + morvelin_core::err::IoError::os(errno).text());
    } else {
      reply("unknown command");
    }
  }
  return 0;
}
