// Shard indexes: one source spread over several carrier files.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/os/sys.hpp"
#include "core/base/work/pages.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/carrier/plain_json.hpp"
#include "core/ingest/carrier/read_into.hpp"
#include "core/providers/member.hpp"

namespace morvelin_core::ingest::carrier {

using err::Code;
using err::Result;
using jcs::Json;

namespace {

void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An index as the shard reader uses it: the usable metadata in key order,
// and each weight_map member (tensor key, shard name) in key order. The
// texts are views of the index bytes or of the parsed tree.
struct Index {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::pair<std::string_view, std::string_view>> weight_map;
};

// A weight_map member's shard name; `bare` when shards must lie beside the
// index.
Result<void> check_name(std::string_view key, std::string_view name, bool bare) {
  if (name.empty())
    return err::refusef(Code::KEY_GRAMMAR, "shard index: weight_map key {} names no shard", err::quote(key));
  if (bare && (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
               name.find("..") != std::string::npos))
    return err::refusef(Code::KEY_GRAMMAR, "shard index: shard name {} is not a bare sibling filename",
                        err::quote(name));
  return {};
}

// The index read straight from its bytes when it has the plain shape every
// publisher writes: an object of "metadata" (texts and integers) and a
// "weight_map" of texts. Nothing for anything else, and the general parser
// decides.
std::optional<Index> quick_index(std::string_view bytes) {
  PlainJson in(bytes);
  Index out;
  bool md_seen = false, map_seen = false;
  std::vector<std::pair<std::string_view, std::string>> md;
  in.ws();
  if (!in.eat('{')) return std::nullopt;
  while (true) {
    in.ws();
    const auto key = in.text();
    if (!key) return std::nullopt;
    in.ws();
    if (!in.eat(':')) return std::nullopt;
    in.ws();
    if (*key == "metadata" && !md_seen) {
      if (!in.metadata_object(md)) return std::nullopt;
      md_seen = true;
    } else if (*key == "weight_map" && !map_seen) {
      if (!in.eat('{')) return std::nullopt;
      map_seen = true;
      in.ws();
      if (in.eat('}')) return std::nullopt;
      // A text of printable ASCII averages well over 64 bytes a member.
      out.weight_map.reserve(bytes.size() / 64);
      while (true) {
        in.ws();
        const auto tensor = in.text();
        if (!tensor) return std::nullopt;
        in.ws();
        if (!in.eat(':')) return std::nullopt;
        in.ws();
        const auto shard = in.text();
        if (!shard) return std::nullopt;
        out.weight_map.emplace_back(*tensor, *shard);
        in.ws();
        if (in.eat(',')) continue;
        if (in.eat('}')) break;
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    in.ws();
    if (in.eat(',')) continue;
    if (in.eat('}')) break;
    return std::nullopt;
  }
  in.ws();
  if (!in.at_end() || !map_seen) return std::nullopt;
  if (!PlainJson::sort_unique(md) || !PlainJson::sort_unique(out.weight_map)) return std::nullopt;
  for (auto& [k, v] : md) out.metadata.emplace_back(std::string(k), std::move(v));
  return out;
}

// The index from the general parser's tree, which must outlive the result;
// each member is checked in key order as it is taken.
Result<Index> tree_index(const Json& root, bool bare) {
  const jcs::Object* top = root.as_object();
  if (!top) return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "shard index", json_kind(root));
  Index out;
  for (const auto& [key, value] : *top) {
    if (key == "metadata") {
      if (const jcs::Object* md = value.as_object())
        for (const auto& [mk, mv] : *md)
          if (auto text = metadata(mv)) out.metadata.emplace_back(mk, std::move(*text));
    } else if (key == "weight_map") {
      const jcs::Object* weight_map = value.as_object();
      if (!weight_map)
        return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "shard index weight_map", json_kind(value));
      for (const auto& [tensor, shard] : *weight_map) {
        const std::string* name = shard.as_string();
        if (!name)
          return err::refusef(Code::WRONG_TYPE, "{}: expected string, got {}", "shard index weight_map value",
                              json_kind(shard));
        MV_TRY(check_name(tensor, *name, bare));
        out.weight_map.emplace_back(tensor, *name);
      }
    }
  }
  return out;
}

// The length prefix a shard declares, read ahead only to size the joined
// identity bytes; the shard's own read checks everything.
// A length the file cannot hold counts nothing, so the buffer is never
// sized past the files themselves.
std::uint64_t declared_length(const std::filesystem::path& file) {
  sys::Fd fd = sys::open(file, O_RDONLY);
  struct ::stat st {};
  std::array<std::uint8_t, 8> prefix{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 ||
      sys::read_full(fd.get(), std::as_writable_bytes(std::span(prefix))) != 8)
    return 0;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[static_cast<std::size_t>(i)];
  return n <= kHeaderCap && n + 8 <= static_cast<std::uint64_t>(st.st_size) ? n + 8 : 0;
}

// Reads an index of `size` bytes (its length when opened) whole into `out`:
// one read into a buffer of that size and a byte more, never zeroed first,
// then on to the end should the file have grown meanwhile, never past one
// byte over the cap.
bool read_index(int fd, std::uint64_t size, std::string& out) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderCap)) + 1;
  ssize_t got = 0;
  // The callback's length may be the grown capacity, past the byte over the
  // index this read means to take; only `want` bytes are read.
  out.resize_and_overwrite(want, [&](char* p, std::size_t) {
    pages::advise_huge(p, want);
    got = sys::read_full(fd, std::as_writable_bytes(std::span(p, want)));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  });
  if (got < 0) return false;
  if (out.size() < want || out.size() > kHeaderCap) return true;
  return sys::read_to_end(fd, out, static_cast<std::size_t>(kHeaderCap) + 1 - out.size());
}

}  // namespace

Result<Read> read_sharded(const std::filesystem::path& index, const std::optional<MemberContext>& context) {
  std::string bytes;
  {
    // Capped like a carrier header: a staged index member is a file of the
    // member's full length, and an index past the cap is never read whole.
    sys::Fd fd = sys::open(index, O_RDONLY);
    struct ::stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kHeaderCap)
      return std::unexpected(over_header_cap(index, static_cast<std::uint64_t>(st.st_size)));
    if (!fd.valid() || !read_index(fd.get(), static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)), bytes))
      return std::unexpected(io(fmt::format("read {}", sys::show(index)), err::IoError::last()));
    if (bytes.size() > kHeaderCap) return std::unexpected(over_header_cap(index, bytes.size()));
  }
  // The plain shape is read without building a tree of 100,000 members;
  // anything else goes through the general parser and its refusals.
  Json root;
  std::optional<Index> quick = quick_index(bytes);
  if (!quick) {
    root = MV_TRY(jcs::parse(bytes, kHeaderCap));
    quick = MV_TRY(tree_index(root, !context));
  } else {
    for (const auto& [key, name] : quick->weight_map) MV_TRY(check_name(key, name, !context));
  }
  Index& parsed = *quick;
  if (parsed.weight_map.empty()) return err::refuse(Code::MISSING_FIELD, "shard index: empty or missing weight_map");
  // Key order from here on is bytewise, the order of every shard's own
  // tensors, so that each shard is matched against its members in one walk.
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::vector<std::pair<std::string_view, std::string_view>>& members = parsed.weight_map;
  if (!std::is_sorted(members.begin(), members.end(), by_key))
    std::sort(members.begin(), members.end(), by_key);

  std::vector<std::string_view> names;
  // Members next to each other in key order mostly share a shard.
  for (std::string_view last; const auto& [key, name] : members) {
    if (name != last && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    last = name;
  }
  std::sort(names.begin(), names.end());
  // Each shard's members, in key order, as positions in `members`.
  std::vector<std::uint32_t> shard_of(members.size());
  std::vector<std::size_t> first(names.size() + 1, 0);
  for (std::size_t m = 0, at = 0; m < members.size(); ++m) {
    if (m == 0 || members[m].second != members[m - 1].second)
      at = static_cast<std::size_t>(std::lower_bound(names.begin(), names.end(), members[m].second) - names.begin());
    shard_of[m] = static_cast<std::uint32_t>(at);
    ++first[at + 1];
  }
  for (std::size_t i = 0; i < names.size(); ++i) first[i + 1] += first[i];
  std::vector<std::uint32_t> of_shard(members.size());
  {
    std::vector<std::size_t> next(first.begin(), first.end() - 1);
    for (std::size_t m = 0; m < members.size(); ++m) of_shard[next[shard_of[m]]++] = static_cast<std::uint32_t>(m);
  }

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

  // Each shard is matched against the weight_map as soon as it is read, so
  // the first fault in shard order is the one reported. The identity takes
  // the very bytes that were checked, read once into their place: a second
  // read could see a file replaced in between and name a header nobody
  // checked. The shards' declared lengths size the buffer first, since
  // regrowing it shard by shard copies megabytes over and over; a length
  // that changes meanwhile only costs a regrowth.
  Read out;
  {
    std::size_t joined = 8 + bytes.size();
    for (const std::filesystem::path& file : files) joined += declared_length(file);
    out.raw.reserve(joined);
    pages::advise_huge(out.raw.data(), out.raw.capacity());
  }
  append_le64(out.raw, bytes.size());
  out.raw += bytes;
  SourceHeader& h = out.header;
  h.tensors.reserve(members.size());
  pages::advise_huge(h.tensors.data(), h.tensors.capacity() * sizeof(SourceTensor));
  std::vector<bool> carried(members.size());
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SourceHeader shard = MV_TRY(read_carrier_into(files[i], out.raw));
    // Both lists are in key order: a tensor is its shard's next member or
    // is named for no shard or for another.
    std::size_t next = first[i];
    for (SourceTensor& t : shard.tensors) {
      while (next < first[i + 1] && members[of_shard[next]].first < t.key) ++next;
      if (next < first[i + 1] && members[of_shard[next]].first == t.key) {
        carried[of_shard[next++]] = true;
      } else {
        const std::pair<std::string_view, std::string_view> probe(t.key, {});
        auto named = std::lower_bound(members.begin(), members.end(), probe, by_key);
        if (named == members.end() || named->first != t.key)
          return err::refusef(Code::CARRIER_GEOMETRY, "{}: carried by shard {} but claimed by no weight_map key", t.key,
                              err::quote(names[i]));
        return err::refusef(Code::CARRIER_GEOMETRY, "{}: carried by shard {} but the weight_map names {}", t.key,
                            err::quote(names[i]), err::quote(named->second));
      }
      if (__builtin_add_overflow(t.begin, window, &t.begin) || __builtin_add_overflow(t.end, window, &t.end))
        return err::refusef(Code::ARITH_OVERFLOW, "{}: virtual offset overflow", t.key);
      h.tensors.push_back(std::move(t));
    }
    for (auto& pair : shard.metadata)
      if (std::find(h.metadata.begin(), h.metadata.end(), pair) == h.metadata.end())
        h.metadata.push_back(std::move(pair));
    if (__builtin_add_overflow(h.header_len, shard.header_len, &h.header_len))
      return err::refusef(Code::ARITH_OVERFLOW, "shard header length overflow");
    std::uint64_t len = shard.data_end - shard.data_start;
    h.shards.push_back(Shard{files[i], shard.data_start, window, len});
    if (__builtin_add_overflow(window, len, &window))
      return err::refusef(Code::ARITH_OVERFLOW, "virtual data region overflow");
  }
  // The first member in key order that no shard carried.
  for (std::size_t m = 0; m < members.size(); ++m)
    if (!carried[m])
      return err::refusef(Code::CARRIER_GEOMETRY, "{}: named by the weight_map in shard {} but carried by no shard",
                          members[m].first, err::quote(members[m].second));
  for (auto& pair : parsed.metadata) {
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
