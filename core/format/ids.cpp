/*
 * Builds object references and ids from SHA-256 digests, converts references to and from canonical
 * values, and checks the grammars of names and digests. The digest checks are layered: prefixed
 * tests its prefix and hands the rest to hex64, which turns a false from is_hex64 into a refusal;
 * reading a reference goes through hex64 too. Both grammar scans use 256-entry tables built at
 * compile time, so no locale affects them.
 */
#include "core/format/ids.hpp"

#include <array>

#include "core/base/values/sha256.hpp"

namespace morvelin_core::ids {

using err::Code;

ObjectRef ObjectRef::of(std::span<const std::uint8_t> bytes) {
  return ObjectRef{sha256::hex_digest(bytes), bytes.size()};
}

canon::Value ObjectRef::to_value() const {
  canon::Value::Obj members;
  members.reserve(2);
  // Members are pushed in ascending key order; this function does not sort them itself.
  members.push_back({"length", canon::Value::integer(static_cast<std::int64_t>(length))});
  members.push_back({"sha256", canon::Value::str(sha256)});
  return canon::Value::from_members(std::move(members));
}

err::Result<ObjectRef> ObjectRef::from_value(std::string_view ctx, const canon::Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open(ctx, value));
  std::uint64_t length = MV_TRY(f.req_uint("length"));
  std::string_view digest = MV_TRY(f.req_str("sha256"));
  // The digest is only a view at this point; hex64 returns an owned copy, so the finished
  // reference borrows nothing from the value.
  std::string sha = MV_TRY(hex64(ctx, digest));
  // Must follow both reads, because it refuses members that were not asked for. A malformed digest
  // is therefore reported before an unknown member.
  MV_TRY(f.done());
  return ObjectRef{std::move(sha), length};
}

namespace {
// Entries 128 to 255 stay false, so any byte of a multi-byte UTF-8 character fails the grammar.
constexpr auto kNameTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '-' || c == '.' || c == '/' || c == '_';
  return t;
}();
}  // namespace

err::Result<void> ascii_name(std::string_view ctx, std::string_view text, std::size_t max) {
  // Tested before the scan, so an over-long text costs no pass over its bytes and is reported by
  // length alone.
  if (text.empty() || text.size() > max)
    return err::refusef(Code::KEY_GRAMMAR, "{}: name length {} out of bounds", ctx, text.size());
  // Accumulated without an early exit, as is_hex64 does: planning meets
  // the grammar for every key of a model of 100,000 tensors.
  bool ok = true;
  // Iterating as unsigned char keeps the index within 0 to 255; a negative plain char would index
  // outside the table.
  for (unsigned char c : text) ok &= kNameTable[c];
  if (!ok) return err::refusef(Code::KEY_GRAMMAR, "{}: {} leaves the ASCII name grammar", ctx, err::quote(text));
  return {};
}

namespace {
constexpr auto kHexTable = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = true;
  return t;
}();
}  // namespace

bool is_hex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  // Accumulate without early exit: digests are checked by the thousand in
  // every document reader, and a branch per byte mispredicts on random hex.
  bool ok = true;
  for (char c : text) ok &= kHexTable[static_cast<unsigned char>(c)];
  return ok;
}

err::Result<std::string> hex64(std::string_view ctx, std::string_view text) {
  if (!is_hex64(text))
    return err::refusef(Code::MALFORMED_DIGEST, "{}: {} is not 64 lowercase hex", ctx, err::quote(text));
  return std::string(text);
}

err::Result<std::string> prefixed(std::string_view ctx, std::string_view text) {
  if (!text.starts_with("sha256:"))
    return err::refusef(Code::MALFORMED_DIGEST, "{}: {} lacks the lowercase `sha256:` prefix", ctx,
                        err::quote(text));
  // Skips the 7 bytes of the prefix. The copy hex64 returns is dropped, since only its refusal
  // matters here, and that message quotes the text without the prefix.
  MV_TRY(hex64(ctx, text.substr(7)));
  return std::string(text);
}

std::string object_id(std::span<const std::uint8_t> bytes) { return "sha256:" + sha256::hex_digest(bytes); }

}  // namespace morvelin_core::ids
