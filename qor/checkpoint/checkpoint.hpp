// The synthetic checkpoint words of qor: `checkpoint write|read|info|locate`
// against a store, and `checkpoint size|caps` in memory. The checkpoints
// they write and check come from the synthetic generator
// (qor/checkpoint/synthetic.hpp).
//
// Every handler runs on the calling thread, keeps no state between calls and
// returns the process exit status (0 success, 1 after a refusal line or a
// found defect). Everything a handler opens is closed before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/header/header.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec.hpp"
#include "core/store/handle/store.hpp"
#include "qor/checkpoint/synthetic.hpp"
#include "qor/main.hpp"

namespace qor::ckpt {

// A byte writer that adds the length of every chunk to a caller-owned
// counter (borrowed; it must outlive the sink) and drops the bytes.
class Sink {
 public:
  explicit Sink(std::uint64_t& counter) noexcept : counter_(counter) {}
  morvelin_core::err::Result<void> write(std::span<const std::byte> chunk) noexcept {
    counter_ += chunk.size();
    return {};
  }
  morvelin_core::err::Result<void> flush() noexcept { return {}; }

 private:
  std::uint64_t& counter_;
};

// "  ACCEPTED — …" for a success, "  REFUSED {code}: {message}" otherwise.
void report(const morvelin_core::err::Result<void>& result);

// The store at `root` and the reference of the header object named by
// `word`: 64 lowercase hex digits after any leading "sha256:" prefixes,
// checked before any path is formed (MALFORMED_DIGEST otherwise), its
// length the object file's size. On failure the refusal line is printed
// and the exit status 1 returned.
struct Opened {
  morvelin_core::store::Store store;
  morvelin_core::ids::ObjectRef header;
};
std::expected<Opened, int> header_ref(const std::string& root, std::string_view word);

int cmd_write(const std::string& root, const Flags& flags);
int cmd_read(const std::string& root, const std::string& header, const Flags& flags);
int cmd_info(const std::string& root, const std::string& header);
int cmd_locate(const std::string& root, const std::string& header, const std::string& component,
               const std::string& tensor, const std::string& role, std::uint64_t offset, std::uint64_t length,
               const Flags& flags);
int cmd_size(std::uint64_t n);
int cmd_caps();

// The routes of the `checkpoint` words. `checkpoint size` without a count,
// or with one that is not an unsigned decimal, builds 3699 tensors;
// `checkpoint locate` takes an offset or length that is not one as 0.
Routes routes();

}  // namespace qor::ckpt
