#include "core/base/values/sha256.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

// GCC says AddressSanitizer is on by a macro, clang by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define MV_SHA256_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_SHA256_ASAN 1
#endif
#endif
#if defined(MV_SHA256_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace morvelin_core::sha256 {

namespace {

// Under AddressSanitizer, an instrumented read of the first byte of
// [p, p + n) that is not the caller's (freed, past an allocation's end), so
// the report names it as any checked read would; elsewhere nothing.
inline const std::uint8_t* checked(const std::uint8_t* p, std::size_t n) {
#if defined(MV_SHA256_ASAN)
  if (n != 0)
    if (void* bad = __asan_region_is_poisoned(const_cast<std::uint8_t*>(p), n))
      (void)*static_cast<const volatile std::uint8_t*>(bad);
#else
  (void)n;
#endif
  return p;
}

constexpr std::uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(64) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The rounds are arithmetic on one 64-byte block and a local schedule. The
// sanitizers' check of every load, shift and add there made a hash in the
// instrumented build a tenth of its speed (12 MiB/s: a qor that hashed
// its own executable took ten seconds), so the rounds and what they inline
// run unchecked, and the whole range they read is checked once before them
// (`checked`, at both callers).
[[gnu::no_sanitize("address", "undefined"), gnu::always_inline]] inline std::uint32_t rotr(std::uint32_t x,
                                                                                            int n) {
  return (x >> n) | (x << (32 - n));
}
[[gnu::no_sanitize("address", "undefined"), gnu::always_inline]] inline std::uint32_t load_be32(
    const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

[[gnu::no_sanitize("address", "undefined")]] void compress_portable(std::uint32_t st[8], const std::uint8_t* p,
                                                                   std::size_t len) {
  for (std::size_t off = 0; off + 64 <= len; off += 64, p += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + S1 + ch + K[i] + w[i];
      std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = S0 + maj;
      h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    st[0] += a; st[1] += b; st[2] += c; st[3] += d; st[4] += e; st[5] += f; st[6] += g; st[7] += h;
  }
}

// The SHA-NI rounds work on the state split into ABEF and CDGH halves; four
// rounds per sha256rnds2 pair, message schedule by sha256msg1/msg2.
[[gnu::target("sha,sse4.1,ssse3"), gnu::no_sanitize("address", "undefined")]] void compress_shani(
    std::uint32_t st[8], const std::uint8_t* p, std::size_t len) {
  const __m128i kShuf = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[0]));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          // CDAB
  s1 = _mm_shuffle_epi32(s1, 0x1B);            // EFGH
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);    // ABEF
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);         // CDGH

  for (std::size_t off = 0; off + 64 <= len; off += 64, p += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), kShuf);
    for (int r = 0; r < 16; ++r) {
      __m128i msg = _mm_add_epi32(m[r & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&K[4 * r])));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
      // Finish the schedule words of the next group (W[t-7] and sigma1
      // terms) before msg1 overwrites the older group they read from.
      if (r >= 3 && r <= 14) {
        __m128i& next = m[(r + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[r & 3], m[(r - 1) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[r & 3]);
      }
      if (r >= 1 && r <= 12) m[(r - 1) & 3] = _mm_sha256msg1_epu32(m[(r - 1) & 3], m[r & 3]);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }

  tmp = _mm_shuffle_epi32(s0, 0x1B);           // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);            // DCHG
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);         // DCBA
  s1 = _mm_alignr_epi8(s1, tmp, 8);            // ABEF -> HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&st[0]), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&st[4]), s1);
}

bool cpu_has_shani() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  bool sha = b & bit_SHA;
  return ssse3 && sse41 && sha;
}

BlockFn fn_for(Backend b) { return b == Backend::ShaNi ? compress_shani : compress_portable; }

}  // namespace

bool backend_available(Backend b) {
  static const bool shani = cpu_has_shani();
  return b == Backend::Portable || shani;
}

Backend backend() {
  static const Backend chosen = backend_available(Backend::ShaNi) ? Backend::ShaNi : Backend::Portable;
  return chosen;
}

std::string_view backend_name() {
  return backend() == Backend::ShaNi ? "x86-64 sha extensions" : "scalar";
}

void compress_blocks(Backend b, std::uint32_t state[8], const std::uint8_t* blocks, std::size_t len) {
  len &= ~std::size_t{63};
  fn_for(b)(state, checked(blocks, len), len);
}

Sha256::Sha256() : Sha256(backend()) {}

Sha256::Sha256(Backend b) : fn_(fn_for(b)) { std::memcpy(state_, kInit, sizeof state_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (n == 0) return;
  total_ += n;
  if (buffered_ != 0) {
    std::size_t take = std::min(n, 64 - buffered_);
    std::memcpy(block_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < 64) return;
    fn_(state_, block_, 64);
    buffered_ = 0;
  }
  std::size_t whole = n & ~std::size_t{63};
  if (whole) fn_(state_, checked(p, whole), whole);
  p += whole;
  n -= whole;
  if (n) std::memcpy(block_, p, n);
  buffered_ = n;
}

Digest Sha256::finish() {
  block_[buffered_] = 0x80;
  std::memset(block_ + buffered_ + 1, 0, 63 - buffered_);
  if (buffered_ >= 56) {
    fn_(state_, block_, 64);
    std::memset(block_, 0, 64);
  }
  std::uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  fn_(state_, block_, 64);
  Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

Digest digest(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hex_digest(std::span<const std::uint8_t> bytes) { return hex(digest(bytes)); }

}  // namespace morvelin_core::sha256

#undef MV_SHA256_ASAN
