// The synthetic checkpoint generator behind qor's `checkpoint` words: the
// plan of tensors, the stored parts of each, and the payload bytes of every
// part.
//
// A synthetic checkpoint is a fixed vocabulary of components and tensors
// shaped like a small diffusion model (the plan), whose every stored byte is
// regenerated from a name: each part's bytes are a SplitMix64 stream seeded
// by the SHA-256 of its seed text. The writer therefore never holds a part in
// memory, and the reader checks what it reads back without a copy of it.
//
// Everything here is a pure function of its arguments (the registry is
// compiled in); nothing keeps state between calls, and any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/base/values/sha256.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec.hpp"

namespace qor::ckpt {

// The core's names as the generator and the checkpoint words spell them.
namespace err = morvelin_core::err;
namespace header = morvelin_core::header;
namespace checkpoint = morvelin_core::checkpoint;
namespace sha256 = morvelin_core::sha256;
using err::Code;
using morvelin_core::dtype::Dtype;
using morvelin_core::spec::EncodingSpec;

// Payload is generated, hashed and compared in chunks of this size; a
// multiple of 8, so chunked reads give the same bytes as one long read.
constexpr std::size_t kChunk = 1 << 20;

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

// The encodings of the plan's aliases, looked up in one copy of the registry
// (building the seeds parses their vectors; once per command is enough). An
// alias missing from the registry is a broken build: get prints it and
// stops the process.
class Specs {
 public:
  Specs();
  const morvelin_core::spec::EncodingSpec& get(std::string_view alias) const;
  [[noreturn]] static void missing(std::string_view alias);

 private:
  std::vector<morvelin_core::registry::Seed> seeds_;
};

// The SHA-256 of a part's payload, generated in chunks through one buffer.
std::string payload_digest(const PlannedPart& p, std::vector<std::byte>& buf);

// Every stored part of a plan, in plan order and role order.
morvelin_core::err::Result<std::vector<PlannedPart>> layout(const std::vector<Item>& items, const Specs& specs);

// The header's cap on segment references, checked on the plan before any
// payload is generated: otherwise a plan too large for one header is found
// out only after every part has been written. (Its byte cap cannot bind: a
// plan within the tensor cap declares at most 100,000 parts of 128 MiB.)
morvelin_core::err::Result<void> within_header_caps(const std::vector<PlannedPart>& parts);

// Keeps the first of equal digests: the encodings list a header embeds.
std::vector<morvelin_core::spec::EncodingSpec> encodings_of(const std::vector<Item>& items, const Specs& specs);

// Whether bytes [offset, offset + fetched.size()) of the payload of `seed`
// equal `fetched`; the caller has checked that the range lies within the
// part. The payload prefix is generated in chunks of kChunk (a multiple of
// 8), which gives exactly the bytes of one read of the whole prefix without
// holding it.
bool matches_payload(std::string_view seed, std::uint64_t offset, std::span<const std::byte> fetched);

}  // namespace qor::ckpt
