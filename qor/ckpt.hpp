// The synthetic checkpoint words of qor: `checkpoint write|read|info|locate`
// against a store, and `checkpoint size|caps` in memory.
//
// A synthetic checkpoint is a fixed vocabulary of components and tensors
// shaped like a small diffusion model (the plan), whose every stored byte is
// regenerated from a name: each part's bytes are a SplitMix64 stream seeded
// by the SHA-256 of its seed text. The writer therefore never holds a part in
// memory, and the reader checks what it reads back without a copy of it.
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
#include "core/base/err.hpp"
#include "core/header/header.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec.hpp"
#include "core/store/store.hpp"
#include "qor/main.hpp"

namespace qor::ckpt {

// One planned tensor.
struct Item {
  std::string name;                    // the tensor's key inside its component
  std::vector<std::uint64_t> shape;    // logical shape, after scaling
  // "component/tensor" of another planned tensor whose payload this one
  // repeats byte for byte.
  std::optional<std::string> payload_of;
  std::string component;               // "unet", "text_encoder" or "vae"
  std::string encoding;                // seed alias: "plain/1", "fp8-rowwise/1", "nvfp4-w4a4/1"
  morvelin_core::dtype::Dtype dtype;   // the logical dtype

  bool operator==(const Item&) const = default;
};

// The plan of `blocks` unet blocks (five tensors each) followed by the four
// tail tensors, every extent divided by `scale` (a quotient below 3 becomes
// 2). `scale` must be at least 1; callers turn 0 into 1. Plain mode encodes
// everything as "plain/1" and orders each block's tensors differently.
// COUNT_CAP before anything is allocated when the plan would pass the
// header's whole-document tensor cap (no header could ever carry it).
morvelin_core::err::Result<std::vector<Item>> plan(std::size_t blocks, std::size_t scale, bool plain);

// The largest --blocks whose plan stays within the header's tensor cap.
inline constexpr std::uint64_t kMaxBlocks = (morvelin_core::header::kTensorCap - 4) / 5;

// The first compiled-in seed with exactly this alias. Every alias the
// checkpoint words pass is a constant present in the registry; a missing one
// is a broken build and stops the process.
morvelin_core::registry::Seed registry_seed(std::string_view alias);
// The encoding of registry_seed(alias).
morvelin_core::spec::EncodingSpec spec_of(std::string_view alias);

// A deterministic payload stream: SplitMix64 output, 8 bytes per step, least
// significant byte first, for exactly `remaining` bytes. Every read starts
// on a fresh step (a read of n bytes consumes ceil(n / 8) steps), so callers
// that want one continuous payload read in multiples of 8 until the last
// read. Never allocates; never fails.
class Noise {
 public:
  Noise(std::uint64_t state, std::uint64_t remaining) noexcept : state_(state), remaining_(remaining) {}
  // state = the first 8 bytes of SHA-256(seed), little-endian.
  static Noise seeded(std::string_view seed, std::uint64_t remaining);

  // Fills min(buf.size(), remaining) bytes; 0 at the end of the stream.
  morvelin_core::err::Result<std::size_t> read(std::span<std::byte> buf) noexcept;
  // Fills the whole buffer through repeated reads; SHORT_READ when the
  // stream ends first (the bytes already read stay in the buffer).
  morvelin_core::err::Result<void> read_exact(std::span<std::byte> buf);

  std::uint64_t state() const noexcept { return state_; }
  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::uint64_t state_;
  std::uint64_t remaining_;
};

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

// One stored part of a planned tensor, as the writer stores it and the
// reader regenerates it.
struct PlannedPart {
  std::string label;  // "{component}/{tensor}#{role}"
  std::string seed;   // the label, or "{payload_of}#{role}" for a repeated payload
  std::string role;
  morvelin_core::dtype::Dtype dtype;  // the role's carrier dtype
  std::vector<std::uint64_t> shape;   // the role's stored shape
  std::uint64_t bytes = 0;
};

// The stored parts of one planned tensor in the order of its encoding's roles:
// element count, role shapes, carrier dtypes and byte counts, with the
// refusals of checked_elements, Relation::eval and checked_bytes.
morvelin_core::err::Result<std::vector<PlannedPart>> parts_of(const Item& item,
                                                              const morvelin_core::spec::EncodingSpec& spec);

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

}  // namespace qor::ckpt
