// Shard indexes: one source spread over several carrier files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "core/base/sys.hpp"
#include "core/ingest/carrier.hpp"
#include "core/providers/member.hpp"

namespace morvelin_core::ingest::carrier {

using err::Code;
using err::Result;
using jcs::Json;

namespace {

// Reads a JSON shard index and the files its weight_map names, and presents them as one source:
// one tensor list, one virtual data region and one run of identity bytes. The index is parsed
// first, then every shard's path is resolved, then every shard is read, and only then are the
// headers merged. The shard names are sorted once, and names, files and shards share that order by
// position. The merge demands agreement both ways: a tensor without a weight_map key and a key
// without a tensor are both refused.
void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

Result<Read> read_sharded(const std::filesystem::path& index, const std::optional<MemberContext>& context) {
  std::string bytes;
  {
    // Capped like a carrier header: a staged index member is a file of the
    // member's full length, and an index past the cap is never read whole.
    sys::Fd fd = sys::open(index, O_RDONLY);
    struct ::stat st {};
    // A failed fstat is not refused here but left to the read. The size test only spares reading a
    // file already known to be too long; the test after the read still decides.
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kHeaderCap)
      return err::refusef(Code::SIZE_CAP, "{}: shard index over the {} B carrier header cap", sys::show(index),
                          kHeaderCap);
    // Asks for one byte more than the cap, so that a file of exactly the cap passes and a longer
    // one shows itself by its size.
    if (!fd.valid() || !sys::read_to_end(fd.get(), bytes, static_cast<std::size_t>(kHeaderCap) + 1))
      return std::unexpected(io(fmt::format("read {}", sys::show(index)), err::IoError::last()));
    if (bytes.size() > kHeaderCap)
      return err::refusef(Code::SIZE_CAP, "{}: shard index over the {} B carrier header cap", sys::show(index),
                          kHeaderCap);
  }
  Json root = MV_TRY(jcs::parse(bytes, kHeaderCap));
  const jcs::Object* top = root.as_object();
  if (!top) return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "shard index", json_kind(root));
  std::vector<std::pair<std::string, std::string>> index_metadata;
  const jcs::Object* weight_map = nullptr;
  for (const auto& [key, value] : *top) {
    // Metadata is optional: a value that is not an object, or an entry that metadata() gives no
    // text for, is dropped without a refusal. A weight_map of the wrong type is refused.
    if (key == "metadata") {
      if (const jcs::Object* md = value.as_object())
        for (const auto& [mk, mv] : *md)
          if (auto text = metadata(mv)) index_metadata.emplace_back(mk, std::move(*text));
    } else if (key == "weight_map") {
      weight_map = value.as_object();
      if (!weight_map)
        return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "shard index weight_map", json_kind(value));
    }
  }
  if (!weight_map || weight_map->empty())
    return err::refuse(Code::MISSING_FIELD, "shard index: empty or missing weight_map");

  // Keys and names here, in `names` and in `carried` are views into strings that `root` owns, so
  // `root` must stay alive and unchanged until the merge is done.
  std::unordered_map<std::string_view, std::string_view> shard_of;
  shard_of.reserve(weight_map->size());
  std::vector<std::string_view> names;
  for (const auto& [key, value] : *weight_map) {
    const std::string* name = value.as_string();
    if (!name)
      return err::refusef(Code::WRONG_TYPE, "{}: expected string, got {}", "shard index weight_map value",
                          json_kind(value));
    if (name->empty())
      return err::refusef(Code::KEY_GRAMMAR, "shard index: weight_map key {} names no shard", err::quote(key));
    // Without a context the name is appended to the index's own directory, so "sub/a" is refused,
    // and so is "a..b", since the test looks for ".." anywhere. With a context, join_member judges
    // the name instead.
    if (!context && (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
                     name->find("..") != std::string::npos))
      return err::refusef(Code::KEY_GRAMMAR, "shard index: shard name {} is not a bare sibling filename",
                          err::quote(*name));
    shard_of.emplace(key, *name);
    if (std::find(names.begin(), names.end(), std::string_view(*name)) == names.end()) names.push_back(*name);
  }
  // Fixes the order of identity bytes, tensors and windows by name alone, whatever order the
  // weight_map lists its keys in.
  std::sort(names.begin(), names.end());

  // Every shard's file is found before any shard is read, so a set with a
  // missing member is refused without touching the others.
  std::vector<std::filesystem::path> files;
  files.reserve(names.size());
  for (std::string_view name : names) {
    if (context) {
      auto joined = providers::join_member(context->member, name);
      if (!joined)
        return err::refusef(Code::KEY_GRAMMAR, "{}: weight_map names {}, which leaves the source", context->member,
                            err::quote(name));
      // Points into the context's map and is copied below. A context without a map and a map
      // without the member end in the same refusal.
      const std::filesystem::path* file = nullptr;
      if (context->carriers)
        if (auto it = context->carriers->find(*joined); it != context->carriers->end()) file = &it->second;
      if (!file)
        return err::refusef(Code::MISSING_FIELD, "{}: weight_map names shard {}, which this carrier set does not contain",
                            context->member, err::quote(*joined));
      files.push_back(*file);
    } else {
      std::filesystem::path dir = index.parent_path();
      files.push_back(dir.empty() ? std::filesystem::path(name) : dir / name);
    }
  }

  // Every shard is read before the identity bytes are joined, so that they
  // are joined into one allocation of their final size: growing the joined
  // bytes shard by shard copies them over and over, which for a large
  // model's 64 headers costs more than reading them. The identity takes the
  // very bytes that were checked: a second read could see a file replaced
  // in between and name a header nobody checked.
  std::vector<Read> shards;
  shards.reserve(names.size());
  // 8 for the length prefix: an index of 100 bytes with shard headers of 40 and 60 reserves 208.
  std::size_t joined = 8 + bytes.size();
  for (const std::filesystem::path& file : files) {
    shards.push_back(MV_TRY(read_carrier(file)));
    joined += shards.back().raw.size();
  }
  Read out;
  out.raw.reserve(joined);
  // The length marks where the index ends and the first shard's bytes begin, so the same joined
  // text split at another place gives other identity bytes.
  append_le64(out.raw, bytes.size());
  out.raw += bytes;
  SourceHeader& h = out.header;
  std::unordered_map<std::string_view, std::string_view> carried;  // key -> shard that carried it
  carried.reserve(shard_of.size());
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Read shard = std::move(shards[i]);
    out.raw += shard.raw;
    for (SourceTensor& t : shard.header.tensors) {
      auto named = shard_of.find(t.key);
      if (named == shard_of.end())
        return err::refusef(Code::CARRIER_GEOMETRY, "{}: carried by shard {} but claimed by no weight_map key", t.key,
                            err::quote(names[i]));
      if (named->second != names[i])
        return err::refusef(Code::CARRIER_GEOMETRY, "{}: carried by shard {} but the weight_map names {}", t.key,
                            err::quote(names[i]), err::quote(named->second));
      // Stores the key as shard_of holds it, not t.key, whose string is moved away below.
      if (!carried.emplace(named->first, names[i]).second)
        return err::refusef(Code::CARRIER_GEOMETRY, "{}: appears in more than one shard", t.key);
      // Shifts the shard's offsets behind all earlier shards: after a first shard with 100 data
      // bytes, a tensor at 0 to 40 in the second becomes 100 to 140.
      if (__builtin_add_overflow(t.begin, window, &t.begin) || __builtin_add_overflow(t.end, window, &t.end))
        return err::refusef(Code::ARITH_OVERFLOW, "{}: virtual offset overflow", t.key);
      h.tensors.push_back(std::move(t));
    }
    // Only equal pairs are merged. Two shards that give one key different values both keep their
    // entry.
    for (auto& pair : shard.header.metadata)
      if (std::find(h.metadata.begin(), h.metadata.end(), pair) == h.metadata.end())
        h.metadata.push_back(std::move(pair));
    if (__builtin_add_overflow(h.header_len, shard.header.header_len, &h.header_len))
      return err::refusef(Code::ARITH_OVERFLOW, "shard header length overflow");
    // Unsigned, so it relies on read_carrier returning a data_end no lower than data_start.
    std::uint64_t len = shard.header.data_end - shard.header.data_start;
    // Records the window before it advances, so that it is this shard's start and not the next
    // one's.
    h.shards.push_back(Shard{files[i], shard.header.data_start, window, len});
    if (__builtin_add_overflow(window, len, &window))
      return err::refusef(Code::ARITH_OVERFLOW, "virtual data region overflow");
  }
  std::vector<std::pair<std::string_view, std::string_view>> missing;
  for (const auto& [key, name] : shard_of)
    if (!carried.contains(key)) missing.emplace_back(key, name);
  if (!missing.empty()) {
    // shard_of has no fixed iteration order; taking the smallest missing key makes the refusal
    // name the same tensor on each run.
    auto first = *std::min_element(missing.begin(), missing.end());
    return err::refusef(Code::CARRIER_GEOMETRY, "{}: named by the weight_map in shard {} but carried by no shard",
                        first.first, err::quote(first.second));
  }
  for (auto& pair : index_metadata) {
    // Compares keys only, so a value from a shard wins over the index's value for the same key.
    bool present = std::any_of(h.metadata.begin(), h.metadata.end(),
                               [&](const auto& m) { return m.first == pair.first; });
    if (!present) h.metadata.push_back(std::move(pair));
  }
  h.data_start = 0;
  h.data_end = window;
  h.unclaimed = 0;
  return out;
}

}  // namespace morvelin_core::ingest::carrier
