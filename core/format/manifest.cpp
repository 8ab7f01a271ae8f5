#include "core/format/manifest.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "core/base/values/version.hpp"
#include "core/format/sink.hpp"

namespace morvelin_core::manifest {

using canon::AppendSink;
using canon::CountSink;
using canon::Extra;
using canon::MatchSink;
using canon::Member;
using canon::Value;
using err::Code;
using err::Result;

namespace {

// ---------------------------------------------------------------- writing
//
// One walk over the entries writes, measures or compares the canonical
// bytes, so sealing can check the size cap, `canonical_bytes` can reserve
// its buffer once and `parse` can compare with the stored bytes, all without
// building the value tree that `to_value` returns. The tests hold this walk
// to `canon::write(to_value())` byte for byte. The sinks are the canonical
// writer's own (core/format/sink.hpp).

// How many bytes of `s` the canonical form escapes. Branch-free, so the
// compiler vectorises it: texts of sealed manifests never need escapes, and
// one quick pass lets them be written, counted or compared whole.
std::size_t escapes(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += static_cast<std::size_t>((c == '"') | (c == '\\'));
  return n;
}

// A string in canonical form: only the quote and the backslash escaped.
template <class Sink>
void str(std::string_view s, Sink& sink) {
  sink.put('"');
  if (escapes(s) == 0) {
    sink.append(s);
    sink.put('"');
    return;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      sink.append(s.substr(run, i - run));
      sink.put('\\');
      sink.put(s[i]);
      run = i + 1;
    }
  }
  sink.append(s.substr(run));
  sink.put('"');
}

// An object of fixed members (`keys`, in key order, each written by
// `fixed(i)`) merged with kept members in key order. On equal keys the fixed
// member comes first, as `Value::obj_with` orders them.
template <class Sink, std::size_t N, class Fixed>
void merged(const std::array<std::string_view, N>& keys, std::span<const Member> kept, Sink& sink,
            Fixed&& fixed) {
  sink.put('{');
  bool first = true;
  auto open = [&](std::string_view key) {
    if (!first) sink.put(',');
    first = false;
    str(key, sink);
    sink.put(':');
  };
  std::size_t k = 0;
  for (std::size_t i = 0; i < N; ++i) {
    for (; k < kept.size() && kept[k].key < keys[i]; ++k) {
      open(kept[k].key);
      sink.value(kept[k].value);
    }
    open(keys[i]);
    fixed(i);
  }
  for (; k < kept.size(); ++k) {
    open(kept[k].key);
    sink.value(kept[k].value);
  }
  sink.put('}');
}

constexpr std::array<std::string_view, 1> kTopKeys = {"entries"};
constexpr std::array<std::string_view, 3> kEntryKeys = {"blob", "kind", "path"};
constexpr std::array<std::string_view, 2> kBlobKeys = {"length", "sha256"};

template <class Sink>
void write_manifest(const Entries& entries, const Extra* extra, std::span<const Extra> extra_by_entry,
                    Sink& sink) {
  std::span<const Member> top;
  if (extra != nullptr) top = extra->members;
  merged(kTopKeys, top, sink, [&](std::size_t) {
    sink.put('[');
    for (std::size_t i = 0; i < entries.size() && sink.ok(); ++i) {
      if (i) sink.put(',');
      const auto& [path, entry] = entries[i];
      std::span<const Member> kept;
      if (i < extra_by_entry.size()) kept = extra_by_entry[i].members;
      merged(kEntryKeys, kept, sink, [&](std::size_t field) {
        if (field == 0) {
          const ids::ObjectRef& blob = entry.blob();
          merged(kBlobKeys, {}, sink, [&](std::size_t part) {
            if (part == 0) {
              char buf[24];
              auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(blob.length));
              sink.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            } else {
              str(blob.sha256, sink);
            }
          });
        } else if (field == 1) {
          str(entry.kind(), sink);
        } else {
          str(path, sink);
        }
      });
    }
    sink.put(']');
  });
}

// The digest grammar, 64 lowercase hex digits, checked without a branch per
// byte (random digits defeat branch prediction, and sealing checks every
// entry); a failure is reported through the shared digest check.
bool lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bad |= static_cast<unsigned>(!((static_cast<unsigned>(c - '0') < 10u) | (static_cast<unsigned>(c - 'a') < 6u)));
  }
  return bad == 0;
}

// ---------------------------------------------------------------- reading

// The first member named `key`, the one the strict field reader takes.
Member* first_named(Value::Obj& members, std::string_view key) {
  for (Member& m : members)
    if (m.key == key) return &m;
  return nullptr;
}

// Moves the members of `members` that the field reader did not take (the
// first of each name in `taken`) into kept fields, in their order, the same
// list `Fields::rest` would copy.
template <std::size_t N>
Extra move_rest(Value::Obj& members, const std::array<std::string_view, N>& taken) {
  Extra extra;
  std::array<bool, N> seen{};
  for (Member& m : members) {
    bool skip = false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && m.key == taken[i]) {
        seen[i] = true;
        skip = true;
        break;
      }
    }
    if (!skip) extra.members.push_back(std::move(m));
  }
  return extra;
}

// The read shared by both forms of `from_value`. `owned` is the same value
// as `value` when the caller gave it up, so texts and kept fields may be
// moved out of it once they have been checked; null otherwise.
Result<Manifest> read(const Value& value, Value* owned, Extra& extra, std::vector<Extra>& per_entry);

}  // namespace

// ---------------------------------------------------------------- paths

namespace {
// Bytes no component may hold: they are unusable in file names on some
// systems a checkpoint may be copied to.
constexpr std::array<bool, 256> kReserved = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"*:<>?\\|")) t[c] = true;
  return t;
}();
}  // namespace

Result<void> check_path(std::string_view path) {
  if (path.empty() || path.size() > kPathCap)
    return err::refusef(Code::PATH_ILLEGAL, "path length {} out of bounds", path.size());
  if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string_view::npos)
    return err::refusef(Code::PATH_ILLEGAL, "{}: empty path component", err::quote(path));
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(start, end - start);
    if (c == "." || c == "..")
      return err::refusef(Code::PATH_ILLEGAL, "{}: dot component", err::quote(path));
    if (c.back() == '.' || c.back() == ' ' || c.front() == ' ')
      return err::refusef(Code::PATH_ILLEGAL, "{}: trailing dot or space", err::quote(path));
    for (char b : c)
      if (kReserved[static_cast<unsigned char>(b)])
        return err::refusef(Code::PATH_ILLEGAL, "{}: reserved character", err::quote(path));
    if (end == path.size()) return {};
    start = end + 1;
  }
}

// ---------------------------------------------------------------- Entry

const ids::ObjectRef& Entry::blob() const noexcept {
  return std::visit([](const auto& e) -> const ids::ObjectRef& { return e.blob; }, v);
}

std::string_view Entry::kind() const noexcept {
  if (std::holds_alternative<File>(v)) return "file";
  if (std::holds_alternative<VaskTensors>(v)) return "vasktensors";
  return std::get<Newer>(v).kind;
}

Result<ids::ObjectRef> Entry::materializable(std::string_view path) const {
  if (const File* f = std::get_if<File>(&v)) return f->blob;
  if (std::holds_alternative<VaskTensors>(v))
    return err::refusef(Code::WRONG_TYPE, "{} is the VaskTensors header, not an ordinary file",
                        err::quote(path));
  return err::refusef(Code::UNKNOWN_FIELD,
                      "{} is a {} entry written by a newer Morvelin; this {} cannot materialize it "
                      "\u2014 upgrade Morvelin",
                      err::quote(path), err::quote(std::get<Newer>(v).kind), kVersion);
}

// ---------------------------------------------------------------- Draft

std::string Draft::canonical_bytes() const { return canon::write(manifest_value(entries, canon::Extra{}, {})); }

Result<Manifest> Draft::seal() && {
  if (entries.empty()) return err::refuse(Code::MISSING_FIELD, "a manifest lists at least one entry");
  if (entries.size() > kEntryCap) return err::refuse(Code::COUNT_CAP, "manifest entry count exceeds cap");
  std::size_t headers = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [path, entry] = entries[i];
    MV_TRY(check_path(path));
    // The grammar lets any other byte through (header asset names are not
    // JSON), but a manifest written with one could never be read back.
    for (std::size_t at = 0; at < path.size(); ++at) {
      auto b = static_cast<unsigned char>(path[at]);
      if (b < 0x20 || b > 0x7E)
        return err::refusef(Code::NON_ASCII_FIELD,
                            "{}: byte 0x{:02x} at offset {} is not printable ASCII, which a manifest "
                            "path cannot carry; rename the file",
                            err::quote(path), b, at);
    }
    if (i > 0 && !(entries[i - 1].first < path))
      return err::refusef(Code::PATH_ORDER, "{} does not strictly follow {}", err::quote(path),
                          err::quote(entries[i - 1].first));
    const ids::ObjectRef& blob = entry.blob();
    if (!lower_hex64(blob.sha256)) return std::unexpected(ids::hex64("Manifest.entry.blob", blob.sha256).error());
    // Lengths the readers would refuse, so the written manifest would be lost.
    if (blob.length > static_cast<std::uint64_t>(canon::kMaxInt))
      return err::refusef(Code::NUMBER_RANGE, "{}: blob length {} is above 2^53-1, which a manifest cannot carry",
                          err::quote(path), blob.length);
    if (const Entry::Newer* n = std::get_if<Entry::Newer>(&entry.v))
      MV_TRY(ids::ascii_name("Manifest.entry.kind", n->kind, kKindCap));
    if (std::holds_alternative<Entry::VaskTensors>(entry.v)) {
      if (blob.length == 0) return err::refusef(Code::LENGTH_MISMATCH, "{}: zero-length blob", err::quote(path));
      ++headers;
    }
  }
  if (headers > 1)
    return err::refuse(Code::ATTACHMENT_CARDINALITY, "a manifest may contain at most one vasktensors entry");
  // Paths are at most 4096 bytes and entries at most 65,536, so the count
  // stays far below the range of size_t.
  CountSink count;
  write_manifest(entries, nullptr, {}, count);
  if (count.n > kByteCap) return err::refuse(Code::SIZE_CAP, "manifest canonical bytes exceed cap");
  return Manifest(std::move(entries));
}

// ---------------------------------------------------------------- Manifest

Value manifest_value(std::span<const std::pair<std::string, Entry>> entries, const Extra& extra,
                     std::span<const Extra> extra_by_entry) {
  static const Extra kNone;
  Value::Arr items;
  items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [path, entry] = entries[i];
    items.push_back(Value::obj_with({{"blob", entry.blob().to_value()},
                                     {"kind", Value::str(entry.kind())},
                                     {"path", Value::str(path)}},
                                    i < extra_by_entry.size() ? extra_by_entry[i] : kNone));
  }
  return Value::obj_with({{"entries", Value::arr(std::move(items))}}, extra);
}

namespace {

Result<Manifest> read(const Value& value, Value* owned, Extra& extra, std::vector<Extra>& per_entry) {
  canon::Fields top = MV_TRY(canon::Fields::open("Manifest", value));
  const Value* listed = MV_TRY(top.req("entries"));
  std::span<const Value> items = MV_TRY(canon::as_arr("Manifest", "entries", *listed));
  if (items.size() > kEntryCap) return err::refuse(Code::COUNT_CAP, "manifest entry count exceeds cap");

  // The owned tree's own nodes, reached the way the field reader reached
  // the borrowed ones.
  Value::Obj* owned_top = owned != nullptr ? owned->if_obj() : nullptr;
  Value::Arr* owned_items = owned_top != nullptr ? first_named(*owned_top, "entries")->value.if_arr() : nullptr;

  Entries entries;
  entries.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    canon::Fields f = MV_TRY(canon::Fields::open("Manifest.entry", items[i]));
    const Value* blob_value = MV_TRY(f.req("blob"));
    ids::ObjectRef blob = MV_TRY(ids::ObjectRef::from_value("Manifest.entry.blob", *blob_value));
    std::string_view kind = MV_TRY(f.req_str("kind"));
    std::string_view path_view = MV_TRY(f.req_str("path"));
    std::optional<Entry> entry;
    if (kind == "file") {
      entry.emplace(Entry::File{std::move(blob)});
    } else if (kind == "vasktensors") {
      entry.emplace(Entry::VaskTensors{std::move(blob)});
    } else {
      MV_TRY(ids::ascii_name("Manifest.entry.kind", kind, kKindCap));
      entry.emplace(Entry::Newer{std::string(kind), std::move(blob)});
    }

    // The views above point into the value; they are not used past here,
    // where the owned form moves their texts out.
    std::string path;
    Extra kept;
    if (owned_items != nullptr) {
      Value::Obj& members = *(*owned_items)[i].if_obj();
      path = std::move(*first_named(members, "path")->value.if_str());
      kept = move_rest(members, kEntryKeys);
    } else {
      path = std::string(path_view);
      kept = f.rest();
    }
    if (!kept.empty()) {
      // Kept fields are rare: the list is only filled out once one appears.
      per_entry.resize(i);
      per_entry.push_back(std::move(kept));
    }
    entries.emplace_back(std::move(path), std::move(*entry));
  }
  if (!per_entry.empty()) per_entry.resize(entries.size());
  extra = owned_top != nullptr ? move_rest(*owned_top, kTopKeys) : top.rest();

  return std::move(Draft{std::move(entries)}).seal();
}

}  // namespace

Result<Manifest> Manifest::from_value(const Value& value) {
  Extra extra;
  std::vector<Extra> per_entry;
  Manifest m = MV_TRY(read(value, nullptr, extra, per_entry));
  m.extra_ = std::move(extra);
  m.extra_by_entry_ = std::move(per_entry);
  return m;
}

Result<Manifest> Manifest::from_value(Value&& value) {
  Extra extra;
  std::vector<Extra> per_entry;
  Manifest m = MV_TRY(read(value, &value, extra, per_entry));
  m.extra_ = std::move(extra);
  m.extra_by_entry_ = std::move(per_entry);
  return m;
}

Result<Manifest> Manifest::parse(std::string_view bytes) {
  Value value = MV_TRY(canon::parse_canonical(bytes, kByteCap));
  Manifest m = MV_TRY(from_value(std::move(value)));
  MatchSink match{bytes};
  write_manifest(m.entries_, &m.extra_, m.extra_by_entry_, match);
  if (!match.matched())
    return err::refuse(Code::NONCANONICAL_ENCODING, "re-emitted bytes differ from stored bytes");
  return m;
}

Result<Manifest> Manifest::from_files(std::vector<std::pair<std::string, ids::ObjectRef>> files) {
  Draft draft;
  draft.entries.reserve(files.size());
  for (auto& [path, blob] : files) draft.entries.emplace_back(std::move(path), Entry::File{std::move(blob)});
  return std::move(draft).seal();
}

Value Manifest::to_value() const { return manifest_value(entries_, extra_, extra_by_entry_); }

std::string Manifest::canonical_bytes() const {
  CountSink count;
  write_manifest(entries_, &extra_, extra_by_entry_, count);
  std::string out;
  out.reserve(count.n);
  AppendSink sink{out};
  write_manifest(entries_, &extra_, extra_by_entry_, sink);
  return out;
}

std::string Manifest::object_id() const { return ids::object_id(canonical_bytes()); }

ids::ObjectRef Manifest::object_ref() const { return ids::ObjectRef::of(canonical_bytes()); }

std::optional<ids::ObjectRef> Manifest::header() const {
  for (const auto& [path, entry] : entries_)
    if (const auto* h = std::get_if<Entry::VaskTensors>(&entry.v)) return h->blob;
  return std::nullopt;
}

std::vector<ids::ObjectRef> Manifest::unread_refs() const {
  std::vector<ids::ObjectRef> refs = extra_.refs();
  for (const Extra& kept : extra_by_entry_) {
    std::vector<ids::ObjectRef> more = kept.refs();
    refs.insert(refs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return refs;
}

bool Manifest::operator==(const Manifest& other) const {
  return entries_ == other.entries_ && extra_ == other.extra_ && extra_by_entry_ == other.extra_by_entry_;
}

}  // namespace morvelin_core::manifest
