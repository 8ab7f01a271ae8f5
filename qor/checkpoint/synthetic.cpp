/*
 * Plans a synthetic model checkpoint and generates its payload on demand from seeds. plan scales
 * two fixed tables of tensor shapes into items, and layout expands each item through the roles of
 * its encoding into parts that carry a seed string and a byte count. Noise turns such a seed into
 * a repeatable byte stream, so payload can be hashed or compared by generating it again instead of
 * keeping it. Encoding aliases are looked up in the compiled-in registry, and an unknown one
 * aborts the process.
 */
#include "qor/checkpoint/synthetic.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/relation.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/splitmix.hpp"

namespace qor::ckpt {

namespace {

// One planned tensor shape before scaling.
struct Row {
  std::string_view name;  // suffix of a block tensor, whole name of a tail tensor
  std::string_view component;
  std::vector<std::uint64_t> shape;
  Dtype dtype;
  std::string_view encoded;  // the alias in encoded mode; plain mode is always "plain/1"
};

// plan picks these rows by index, so moving, adding or removing one means updating its two index
// tables and the count of 5 per block.
const std::vector<Row>& block_rows() {
  static const std::vector<Row> rows = {
      {"attn1.to_q.weight", "unet", {2048, 2048}, Dtype::BF16, "fp8-rowwise/1"},
      {"attn1.to_out.0.weight", "unet", {2048, 2048}, Dtype::BF16, "plain/1"},
      {"ff.net.0.proj.weight", "unet", {2048, 8192}, Dtype::BF16, "nvfp4-w4a4/1"},
      {"norm1.weight", "unet", {2048}, Dtype::BF16, "plain/1"},
      {"attn1.norm_q.weight", "unet", {64}, Dtype::BF16, "plain/1"},
  };
  return rows;
}

// The last row has to stay decoder.conv_out.weight, because plan gives the final item the payload
// of decoder.conv_in.weight. The two rows agree in shape, dtype and encoding, so their parts come
// out with equal bytes.
const std::vector<Row>& tail_rows() {
  static const std::vector<Row> rows = {
      {"embeddings.weight", "text_encoder", {8192, 8192}, Dtype::BF16, "plain/1"},
      {"final_norm.weight", "text_encoder", {1024}, Dtype::F32, "plain/1"},
      {"decoder.conv_in.weight", "vae", {512, 512}, Dtype::F32, "plain/1"},
      {"decoder.conv_out.weight", "vae", {512, 512}, Dtype::F32, "plain/1"},
  };
  return rows;
}

Item item_of(const Row& row, std::string name, std::size_t scale, bool plain) {
  Item it;
  it.name = std::move(name);
  for (std::uint64_t d : row.shape) {
    const std::uint64_t q = d / scale;
    // Keeps each dimension at 2 or more. At scale 16 a dimension of 64 becomes 4; at scale 100 the
    // quotient is 0 and the result is 2. The scale must not be zero.
    it.shape.push_back(q < 3 ? 2 : q);
  }
  it.component = std::string(row.component);
  it.encoding = std::string(plain ? std::string_view("plain/1") : row.encoded);
  it.dtype = row.dtype;
  return it;
}

}  // namespace

Specs::Specs() : seeds_(morvelin_core::registry::seeds()) {}

// The reference points into seeds_ and is good only while this Specs lives. No return follows the
// loop because missing aborts.
const EncodingSpec& Specs::get(std::string_view alias) const {
  for (const auto& s : seeds_)
    if (s.alias == alias) return s.spec;
  missing(alias);
}

void Specs::missing(std::string_view alias) {
  std::fprintf(stderr, "the compiled-in registry has no seed %.*s\n", static_cast<int>(alias.size()), alias.data());
  std::abort();
}

// buf is scratch space whose size sets the chunk length. It must not be empty, since a zero-length
// read looks like the end of the stream, and a length that is a multiple of 8 keeps the bytes
// independent of chunking (see Noise::read).
std::string payload_digest(const PlannedPart& p, std::vector<std::byte>& buf) {
  Noise noise = Noise::seeded(p.seed, p.bytes);
  sha256::Sha256 sha;
  for (;;) {
    // Noise never fails.
    const std::size_t n = *noise.read(buf);
    if (n == 0) break;
    sha.update(std::span<const std::byte>(buf.data(), n));
  }
  return sha256::hex(sha.finish());
}

err::Result<std::vector<PlannedPart>> layout(const std::vector<Item>& items, const Specs& specs) {
  std::vector<PlannedPart> out;
  for (const Item& item : items) {
    std::vector<PlannedPart> parts = MV_TRY(parts_of(item, specs.get(item.encoding)));
    std::move(parts.begin(), parts.end(), std::back_inserter(out));
  }
  return out;
}

err::Result<void> within_header_caps(const std::vector<PlannedPart>& parts) {
  std::uint64_t refs = 1;  // the asset's one segment
  // Rounds up to whole segments: a part one byte longer than two segments counts 3. Parts up to
  // the inline limit need no reference.
  for (const PlannedPart& p : parts)
    if (p.bytes > checkpoint::kInlineLimit) refs += (p.bytes + checkpoint::kSegmentSize - 1) / checkpoint::kSegmentSize;
  if (refs > header::kRefCap)
    return err::refusef(Code::TOTAL_REFS_CAP,
                        "checkpoint plan: its parts need {} segment references, more than the {} one header may "
                        "carry; lower --blocks or raise --scale",
                        refs, header::kRefCap);
  return {};
}

// Returns one spec per distinct alias, ordered by object id and not by alias. The aliases are
// sorted first because std::unique drops only adjacent repeats.
std::vector<EncodingSpec> encodings_of(const std::vector<Item>& items, const Specs& specs) {
  std::vector<std::string> aliases;
  for (const Item& it : items) aliases.push_back(it.encoding);
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  std::vector<std::pair<std::string, EncodingSpec>> keyed;
  for (const std::string& a : aliases) {
    EncodingSpec s = specs.get(a);
    // Taken before the spec is moved into the pair.
    std::string id = s.object_id();
    keyed.emplace_back(std::move(id), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EncodingSpec> out;
  for (auto& [id, s] : keyed) out.push_back(std::move(s));
  return out;
}

// The stream is generated from its first byte even for a late offset. Stopping at end is enough,
// because the length passed to seeded limits the stream without changing its bytes.
bool matches_payload(std::string_view seed, std::uint64_t offset, std::span<const std::byte> fetched) {
  const std::uint64_t end = offset + fetched.size();  // within the part: its caller checked the range
  Noise noise = Noise::seeded(seed, end);
  std::vector<std::byte> buf(kChunk);
  std::uint64_t at = 0;
  while (at < end) {
    const std::size_t n = *noise.read(buf);
    const std::uint64_t lo = std::max(at, offset);
    const std::uint64_t hi = at + n;
    // Compares just the overlap of this chunk with the fetched range. With offset 10 and 4 fetched
    // bytes, a first chunk of 14 gives lo 10 and hi 14, so buf from 10 is checked against fetched
    // from 0. Chunks ending before the offset are skipped, and an empty range matches.
    if (hi > lo && std::memcmp(buf.data() + (lo - at), fetched.data() + (lo - offset), hi - lo) != 0) return false;
    at = hi;
  }
  return true;
}

// Yields 5 items per block and then the 4 tail items, so 739 blocks make 3699 tensors. Plain mode
// also changes the order, moving attn1.norm_q.weight ahead of the ff and norm1 rows.
err::Result<std::vector<Item>> plan(std::size_t blocks, std::size_t scale, bool plain) {
  if (blocks > kMaxBlocks)
    return err::refusef(Code::COUNT_CAP,
                        "checkpoint plan: {} blocks make more than the {} tensors one header carries; at most {} "
                        "blocks fit",
                        blocks, header::kTensorCap, kMaxBlocks);
  // The unet rows in plan order for each mode (indices into block_rows).
  static constexpr std::size_t kEncoded[5] = {0, 1, 2, 3, 4};
  static constexpr std::size_t kPlain[5] = {0, 1, 4, 2, 3};
  const auto& order = plain ? kPlain : kEncoded;
  std::vector<Item> out;
  out.reserve(5 * blocks + 4);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t r : order) {
      const Row& row = block_rows()[r];
      out.push_back(item_of(row, fmt::format("blocks.{}.{}", b, row.name), scale, plain));
    }
  for (const Row& row : tail_rows()) out.push_back(item_of(row, std::string(row.name), scale, plain));
  // The text must equal the component/name label parts_of builds for that tensor; then both
  // tensors get the same seeds, and so the same payload.
  out.back().payload_of = "vae/decoder.conv_in.weight";
  return out;
}

morvelin_core::registry::Seed registry_seed(std::string_view alias) {
  for (auto& seed : morvelin_core::registry::seeds())
    if (seed.alias == alias) return std::move(seed);
  Specs::missing(alias);
}

EncodingSpec spec_of(std::string_view alias) { return registry_seed(alias).spec; }

Noise Noise::seeded(std::string_view seed, std::uint64_t remaining) {
  const sha256::Digest d = sha256::digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  std::uint64_t state = 0;
  // Loads the first 8 digest bytes as a little-endian number on any host: d[0] ends up lowest, so
  // bytes 01 02 followed by zeros give 0x0201.
  for (int i = 7; i >= 0; --i) state = (state << 8) | d[static_cast<std::size_t>(i)];
  return Noise(state, remaining);
}

err::Result<std::size_t> Noise::read(std::span<std::byte> buf) noexcept {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
  // The state lives in a local while bytes are stored: the output buffer
  // may alias anything, which would force a reload per step.
  std::uint64_t state = state_;
  std::byte* out = buf.data();
  std::size_t at = 0;
  // Whole steps are stored as one little-endian word each: generating must
  // stay far cheaper than hashing what it generates.
  for (; at + 8 <= n; at += 8) {
    std::uint64_t z = morvelin_core::splitmix::next(state);
    if constexpr (std::endian::native == std::endian::big) z = __builtin_bswap64(z);
    std::memcpy(out + at, &z, 8);
  }
  if (at < n) {
    // A partial word still uses up a whole generator step. Reading 13 bytes takes one full word
    // and 5 bytes of the next, and a later read starts at the third. Two readers therefore see the
    // same stream only if their reads before the last are multiples of 8 bytes.
    std::uint64_t z = morvelin_core::splitmix::next(state);
    for (; at < n; ++at, z >>= 8) out[at] = static_cast<std::byte>(z & 0xFF);
  }
  state_ = state;
  remaining_ -= n;
  return n;
}

err::Result<void> Noise::read_exact(std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t n = *read(buf.subspan(got));
    // The subspan is never empty inside the loop, so 0 can only mean that the stream has run out.
    // The bytes read so far stay in buf.
    if (n == 0)
      return err::refusef(Code::SHORT_READ, "payload stream ended after {} of {} bytes", got, buf.size());
    got += n;
  }
  return {};
}

err::Result<std::vector<PlannedPart>> parts_of(const Item& item, const EncodingSpec& spec) {
  const std::string tensor = fmt::format("{}/{}", item.component, item.name);
  const std::uint64_t elements = MV_TRY(morvelin_core::dtype::checked_elements(tensor, item.shape));
  std::vector<PlannedPart> out;
  for (const auto& [role_name, role] : spec.roles) {
    PlannedPart p;
    p.label = fmt::format("{}#{}", tensor, role_name);
    // The role is kept in a borrowed seed, so each role draws on the matching role of the other
    // tensor.
    p.seed = item.payload_of ? fmt::format("{}#{}", *item.payload_of, role_name) : p.label;
    p.role = role_name;
    p.shape = MV_TRY(role.shape.eval(item.shape, elements));
    const auto* set = std::get_if<morvelin_core::relation::Carrier::Set>(&role.carrier.form);
    // A role whose carrier is a set of dtypes takes the first one listed; any other role keeps the
    // item's own dtype.
    p.dtype = set == nullptr ? item.dtype : set->dtypes.front();
    p.bytes = MV_TRY(morvelin_core::dtype::checked_bytes(p.label, p.shape, p.dtype));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qor::ckpt
