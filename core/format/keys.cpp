/*
 * Builds storage keys from digests and repository names, reads digests back out of keys, and
 * converts two record types to and from single lines of canonical JSON. Writing a key checks the
 * digest and then lays it out through `fanned`; reading goes through `digest_from_key`, which
 * takes the same layout apart for blobs and manifests. The record readers take their fields first
 * and then derive the digest from the key, so the digest is never stored in the line.
 */
#include "core/format/keys.hpp"

#include <vector>

#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/repository_name.hpp"

namespace morvelin_core::storage {

using err::Code;

namespace {

// Callers must have checked `hex` first, since the fan-out pieces are cut from its first four
// digits. A digest starting `abcd` gives `blobs/ab/cd/abcd...`.
std::string fanned(std::string_view ns, std::string_view hex, std::string_view suffix) {
  std::string key;
  // The 7 is three slashes plus the four repeated digits.
  key.reserve(ns.size() + 7 + hex.size() + suffix.size());
  key.append(ns).append("/").append(hex.substr(0, 2)).append("/").append(hex.substr(2, 2)).append("/");
  key.append(hex).append(suffix);
  return key;
}

// Splits at every "/", empty pieces kept.
std::vector<std::string_view> pieces(std::string_view key) {
  // The views point into `key` and live only as long as its text. Even an empty key gives one
  // piece, so the caller may index the first piece once it has tested the count.
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t cut = key.find('/', at);
    if (cut == std::string_view::npos) {
      out.push_back(key.substr(at));
      return out;
    }
    out.push_back(key.substr(at, cut - at));
    at = cut + 1;
  }
}

err::Result<std::string> digest_from_key(std::string_view key, bool manifest) {
  const std::string_view kind = manifest ? "manifest" : "blob";
  const auto p = pieces(key);
  // The count is tested before any piece is indexed. A leading, doubled or trailing slash adds an
  // empty piece, so such a key fails here or at the later checks.
  if (p.size() != 4 || p[0] != (manifest ? "manifests" : "blobs"))
    return err::refusef(Code::KEY_GRAMMAR, "invalid {} key {}", kind, err::quote(key));
  std::string_view name = p[3];
  if (manifest) {
    if (name.size() < 5 || !name.ends_with(".json"))
      return err::refuse(Code::KEY_GRAMMAR, "manifest key must end in .json");
    name.remove_suffix(5);
  }
  // Checking the name as a digest first ensures the substrings compared below exist.
  std::string hex = MV_TRY(ids::hex64(manifest ? "manifest key" : "blob key", name));
  // Both directories must repeat the digest's digits: `blobs/ab/ce/abcd...` is refused because
  // `ce` is not `cd`.
  if (p[1] != std::string_view(hex).substr(0, 2) || p[2] != std::string_view(hex).substr(2, 2))
    return err::refusef(Code::PATH_DIGEST_MISMATCH, "{} key fanout disagrees with digest", kind);
  return hex;
}

}  // namespace

err::Result<std::string> blob_key(std::string_view digest) {
  // Called only for its refusal; the digest itself is then used as given.
  MV_TRY(ids::hex64("blob key", digest));
  return fanned("blobs", digest, "");
}

err::Result<std::string> manifest_key(std::string_view digest) {
  MV_TRY(ids::hex64("manifest key", digest));
  return fanned("manifests", digest, ".json");
}

err::Result<std::string> repo_key(std::string_view org, std::string_view name) {
  // The path is built from the checked name object, not from the raw arguments.
  const auto repo = MV_TRY(repository::RepositoryName::make(org, name));
  return "repos/" + repo.org() + "/" + repo.name() + ".json";
}

err::Result<std::string> digest_from_blob_key(std::string_view key) { return digest_from_key(key, false); }
err::Result<std::string> digest_from_manifest_key(std::string_view key) { return digest_from_key(key, true); }

// Leaves `digest` out, because `parse_line` recovers it from the key.
std::string InventoryEntry::line() const {
  return canon::write(canon::Value::obj(
      {{"key", canon::Value::str(key)}, {"length", canon::Value::integer(static_cast<std::int64_t>(length))}}));
}

err::Result<InventoryEntry> InventoryEntry::parse_line(std::string_view bytes) {
  const canon::Value value = MV_TRY(canon::parse_canonical(bytes, kLineCap));
  canon::Fields f = MV_TRY(canon::Fields::open("InventoryEntry", value));
  InventoryEntry e;
  // Copied into the entry, because `value` is local and ends with this call.
  e.key = std::string(MV_TRY(f.req_str("key")));
  e.length = MV_TRY(f.req_uint("length"));
  // Must come after the fields are taken, since it refuses whatever member is left over.
  MV_TRY(f.done());
  e.digest = MV_TRY(digest_from_blob_key(e.key));
  return e;
}

std::string HeldKey::line() const {
  return canon::write(canon::Value::obj({{"key", canon::Value::str(key)},
                                         {"kind", canon::Value::str(kind)},
                                         {"length", canon::Value::integer(static_cast<std::int64_t>(length))}}));
}

err::Result<HeldKey> HeldKey::parse_line(std::string_view bytes) {
  const canon::Value value = MV_TRY(canon::parse_canonical(bytes, kLineCap));
  canon::Fields f = MV_TRY(canon::Fields::open("HeldKey", value));
  HeldKey h;
  h.key = std::string(MV_TRY(f.req_str("key")));
  h.kind = std::string(MV_TRY(f.req_str("kind")));
  h.length = MV_TRY(f.req_uint("length"));
  MV_TRY(f.done());
  // The kind picks which key grammar applies, so a blob key under kind `manifest` is refused. An
  // unknown kind is reported only after the fields have passed.
  if (h.kind == "blob") h.sha256 = MV_TRY(digest_from_blob_key(h.key));
  else if (h.kind == "manifest" || h.kind == "vasktensors") h.sha256 = MV_TRY(digest_from_manifest_key(h.key));
  else return err::refuse(Code::UNKNOWN_FIELD, "hold kind must be blob, manifest or vasktensors");
  return h;
}

}  // namespace morvelin_core::storage
