/*
 * Reads, checks and writes the declaration of a derived artifact: its sources, target components,
 * configs, companion files and construction order. from_value turns a parsed document into a
 * Declaration with structural checks, normalize_and_validate then sorts it and applies the rules
 * that span fields, and to_value writes it back. parse_text and canonical_work_bytes chain these
 * steps, the first to accept just text that is already in normal form, the second to produce such
 * text. planned_additions adds up the new bytes and objects, which validation holds against the
 * declared grant and the object cap.
 */
#include "core/derived/records/declaration.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/format/b64.hpp"
#include "core/format/manifest.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using err::quote;

constexpr std::size_t kFilesMax = 16;
constexpr std::size_t kFileBytesMax = 65'536;
// This is a bound of its own: sixteen files of 65,536 bytes would come to 1,048,576, while eight
// full files already reach this total.
constexpr std::size_t kFilesTotalMax = 524'288;
// Base64 of 65,536 bytes is 87,384 characters: anything longer decodes to
// more than a file may hold, so it is refused before decoding.
constexpr std::size_t kFileTextMax = 87'384;
constexpr std::size_t kComponentsMax = 256;
// Counted per added tensor, not per component.
constexpr std::size_t kPartsMax = 16;
constexpr std::uint64_t kObjectsMax = 65'536;
// Equals 2^53 - 1, the top of the range in which a double represents every integer exactly. It
// also lies well inside int64, so the cast of max_new_bytes in to_value keeps the value.
constexpr std::uint64_t kCanonMax = 9'007'199'254'740'991;

// Presence is reported apart from the text so that a field holding an empty string is not mistaken
// for a missing one.
err::Result<std::string> opt_str(canon::Fields& f, std::string_view ctx, std::string_view key,
                                 bool& present) {
  const canon::Value* v = f.opt(key);
  present = v != nullptr;
  if (!v) return std::string();
  return std::string(MV_TRY(canon::as_str(ctx, key, *v)));
}

err::Result<std::optional<std::string>> opt_text(canon::Fields& f, std::string_view ctx, std::string_view key) {
  bool present = false;
  auto text = MV_TRY(opt_str(f, ctx, key, present));
  if (!present) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

err::Result<PartDeclaration> read_part(std::string_view role, const canon::Value& v) {
  auto f = MV_TRY(canon::Fields::open("DerivedDeclaration.part", v));
  PartDeclaration p;
  p.role = std::string(role);
  p.dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(f.req_str("dtype"))));
  p.shape = MV_TRY(shape(*MV_TRY(f.req("shape")), "DerivedDeclaration.part"));
  // Without a source the part is new data and counts towards planned_additions. With one it is
  // grafted from a tensor part of a declared source and costs nothing there.
  if (const canon::Value* s = f.opt("source")) {
    auto sf = MV_TRY(canon::Fields::open("DerivedDeclaration.part.source", *s));
    PartSource src;
    src.source = std::string(MV_TRY(sf.req_str("source")));
    src.component = std::string(MV_TRY(sf.req_str("component")));
    src.tensor = std::string(MV_TRY(sf.req_str("tensor")));
    src.role = std::string(MV_TRY(sf.req_str("role")));
    MV_TRY(sf.done());
    p.source = std::move(src);
  }
  MV_TRY(f.done());
  return p;
}

err::Result<TensorDeclaration> read_tensor(std::string_view key_text, const canon::Value& v) {
  auto f = MV_TRY(canon::Fields::open("DerivedDeclaration.tensor", v));
  TensorDeclaration t;
  t.key = std::string(key_text);
  t.encoding = MV_TRY(ids::prefixed("tensor encoding", MV_TRY(f.req_str("encoding"))));
  {
    auto lf = MV_TRY(canon::Fields::open("DerivedDeclaration.logical", *MV_TRY(f.req("logical"))));
    t.dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(lf.req_str("dtype"))));
    t.shape = MV_TRY(shape(*MV_TRY(lf.req("shape")), "DerivedDeclaration.logical"));
    MV_TRY(lf.done());
  }
  // The member name is the part's role, so the role is handed to read_part and is not a field of
  // the part itself. Tensor keys, component names and config names are read the same way.
  for (const auto& m : MV_TRY(canon::as_obj("tensor", "parts", *MV_TRY(f.req("parts"))))) {
    t.parts.push_back(MV_TRY(read_part(m.key, m.value)));
  }
  MV_TRY(f.done());
  return t;
}

err::Result<ComponentDeclaration> read_component(std::string_view name, const canon::Value& v) {
  auto f = MV_TRY(canon::Fields::open("DerivedDeclaration.component", v));
  ComponentDeclaration c;
  c.name = std::string(name);
  // The two source fields are read independently; validate_component refuses one without the
  // other.
  c.source = MV_TRY(opt_text(f, "component", "source"));
  c.source_component = MV_TRY(opt_text(f, "component", "source_component"));
  for (const auto& d : MV_TRY(canon::as_arr("component", "drop", *MV_TRY(f.req("drop"))))) {
    c.drop.emplace_back(MV_TRY(canon::as_str("component", "drop", d)));
  }
  for (const auto& m : MV_TRY(canon::as_obj("component", "add", *MV_TRY(f.req("add"))))) {
    c.add.push_back(MV_TRY(read_tensor(m.key, m.value)));
  }
  MV_TRY(f.done());
  return c;
}

err::Result<ConfigDeclaration> read_config(std::string_view name, const canon::Value& v) {
  auto f = MV_TRY(canon::Fields::open("DerivedDeclaration.config", v));
  ConfigDeclaration c;
  c.name = std::string(name);
  std::string kind(MV_TRY(f.req_str("kind")));
  c.source = MV_TRY(opt_text(f, "config", "source"));
  c.source_config = MV_TRY(opt_text(f, "config", "source_config"));
  // A config with just one of the two source fields is neither sourced nor bare, so it is refused
  // whatever its kind. A copy without any source and an add with one fail in the same way.
  bool sourced = c.source && c.source_config;
  bool bare = !c.source && !c.source_config;
  if (kind == "copy" && sourced) {
    c.kind = ConfigDeclaration::Kind::Copy;
  } else if (kind == "derive" && sourced) {
    c.kind = ConfigDeclaration::Kind::Derive;
  } else if (kind == "add" && bare) {
    c.kind = ConfigDeclaration::Kind::Add;
  } else {
    return err::refusef(Code::MISSING_FIELD, "config {} has an invalid kind/source combination", quote(name));
  }
  MV_TRY(f.done());
  return c;
}

// Inverse of the kind test in read_config. The texts must stay equal to the ones accepted there,
// or a written declaration could not be read back.
std::string_view kind_text(ConfigDeclaration::Kind k) {
  switch (k) {
    case ConfigDeclaration::Kind::Copy:
      return "copy";
    case ConfigDeclaration::Kind::Derive:
      return "derive";
    case ConfigDeclaration::Kind::Add:
      break;
  }
  return "add";
}

// The byte count of one part, with the label "{component}/{key}#{role}".
err::Result<std::uint64_t> part_bytes_of(std::string_view component, std::string_view key_text,
                                         const PartDeclaration& p) {
  return dtype::checked_bytes(fmt::format("{}/{}#{}", component, key_text, p.role), p.shape, p.dtype);
}

err::Result<void> validate_component(ComponentDeclaration& c, const std::unordered_set<std::string_view>& aliases) {
  MV_TRY(ids::ascii_name("target component", c.name, kNameMax));
  // Neither field means a target created from nothing: it has no keys to drop and needs at least
  // one tensor. One field without the other is refused. With both, the target starts from a source
  // component, and drop and add may both be empty.
  if (!c.source && !c.source_component) {
    if (!c.drop.empty()) {
      return err::refusef(Code::MISSING_COMPONENT, "created target {} has drop keys but no source component",
                          quote(c.name));
    }
    if (c.add.empty()) {
      return err::refusef(Code::EMPTY_COMPONENTS, "created target {} declares no tensors", quote(c.name));
    }
  } else if (!c.source || !c.source_component) {
    return err::refusef(Code::MISSING_FIELD, "target {} must declare source and source_component together",
                        quote(c.name));
  } else {
    if (!aliases.contains(*c.source)) {
      return err::refusef(Code::ROOT_ABSENT, "target {} selects undeclared source alias {}", quote(c.name),
                          quote(*c.source));
    }
    MV_TRY(ids::ascii_name("source component", *c.source_component, kNameMax));
    for (const auto& d : c.drop) MV_TRY(key("drop", d));
  }
  // Sorting puts repeated keys next to each other for the check below. It also makes the written
  // array independent of the order in which the drops were given.
  std::sort(c.drop.begin(), c.drop.end());
  for (std::size_t i = 1; i < c.drop.size(); ++i) {
    if (c.drop[i] == c.drop[i - 1]) {
      return err::refusef(Code::DUPLICATE_KEY, "target {} drops {} twice", quote(c.name), quote(c.drop[i]));
    }
  }
  for (auto& t : c.add) {
    MV_TRY(key("addition", t.key));
    MV_TRY(ids::prefixed("addition encoding", t.encoding));
    // The byte count is discarded; the call is made for its refusal of a shape and dtype that have
    // no valid size.
    MV_TRY(dtype::checked_bytes(fmt::format("{}/{}", c.name, t.key), t.shape, t.dtype));
    // A tensor needs between 1 and 16 parts, so an empty parts object is refused here.
    if (t.parts.empty() || t.parts.size() > kPartsMax) {
      return err::refusef(Code::COUNT_CAP, "{}/{} declares {} parts out of bounds", c.name, t.key, t.parts.size());
    }
    for (const auto& p : t.parts) {
      MV_TRY(ids::ascii_name("addition role", p.role, kNameMax));
      if (p.source) {
        MV_TRY(ids::ascii_name("part source alias", p.source->source, kNameMax));
        MV_TRY(ids::ascii_name("part source component", p.source->component, kNameMax));
        MV_TRY(ids::ascii_name("part source role", p.source->role, kNameMax));
        MV_TRY(key("part source tensor", p.source->tensor));
        if (!aliases.contains(p.source->source)) {
          return err::refuse(Code::ROOT_ABSENT, "part selects undeclared source alias");
        }
        // Grafting may move a part to another component or tensor key, but not to another role.
        if (p.source->role != p.role) {
          return err::refuse(Code::TRANSACTION_CONFLICT, "grafted part must preserve its encoding role");
        }
      }
      // Grafted parts are sized as well, although planned_additions later leaves them out of the
      // total.
      MV_TRY(part_bytes_of(c.name, t.key, p));
    }
    // Roles must be unique within a tensor, and after sorting a repeated role shows up as two
    // equal neighbours.
    std::stable_sort(t.parts.begin(), t.parts.end(),
                     [](const PartDeclaration& a, const PartDeclaration& b) { return a.role < b.role; });
    for (std::size_t i = 1; i < t.parts.size(); ++i) {
      if (t.parts[i].role == t.parts[i - 1].role) {
        return err::refusef(Code::DUPLICATE_KEY, "{}/{} declares role {} twice", c.name, t.key,
                            quote(t.parts[i].role));
      }
    }
  }
  // Duplicates are looked for in a sorted list of views, so c.add keeps its given order. The views
  // point into the keys of c.add, which must not be changed while the list is in use.
  std::vector<std::string_view> keys;
  keys.reserve(c.add.size());
  for (const auto& t : c.add) keys.push_back(t.key);
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] == keys[i - 1]) {
      return err::refusef(Code::DUPLICATE_KEY, "target {} adds key {} twice", quote(c.name), quote(keys[i]));
    }
  }
  return {};
}

}  // namespace

err::Result<std::vector<std::uint8_t>> decode_file(std::string_view text) {
  // Bounds the decoding work by the length of the text before any of it is decoded.
  if (text.size() > kFileTextMax) return err::refuse(Code::SIZE_CAP, "companion file exceeds 64 KiB");
  auto data = MV_TRY(b64::decode(text));
  // Still needed after the text check: 87,384 characters are 21,846 groups of four, which hold up
  // to 65,538 bytes when there is no padding, two more than a file may have.
  if (data.size() > kFileBytesMax) return err::refuse(Code::SIZE_CAP, "companion file exceeds 64 KiB");
  return data;
}

err::Result<std::vector<std::uint64_t>> shape(const canon::Value& value, std::string_view ctx) {
  const auto* arr = value.if_arr();
  if (!arr) return err::refusef(Code::WRONG_TYPE, "{}.shape: expected array, got {}", ctx, value.kind_name());
  // The rank is checked before the elements are copied. An empty array passes and gives a shape of
  // rank 0.
  if (arr->size() > dtype::kRankCap) return err::refusef(Code::RANK_CAP, "{}: rank {} over cap", ctx, arr->size());
  std::vector<std::uint64_t> out;
  out.reserve(arr->size());
  for (const auto& v : *arr) out.push_back(MV_TRY(canon::as_uint(ctx, "shape", v)));
  return out;
}

canon::Value shape_value(const std::vector<std::uint64_t>& dims) {
  canon::Value::Arr out;
  out.reserve(dims.size());
  for (auto d : dims) out.push_back(canon::Value::integer(static_cast<std::int64_t>(d)));
  return canon::Value::arr(std::move(out));
}

err::Result<void> key(std::string_view field, std::string_view text) {
  if (text.empty() || text.size() > canon::kKeyCap) {
    return err::refusef(Code::KEY_GRAMMAR, "{}: key length out of bounds", field);
  }
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 upwards are negative and fail the first comparison;
    // where it is unsigned, they fail the second. The space, 0x20, is allowed.
    if (ch < 0x20 || ch > 0x7e) return err::refusef(Code::KEY_GRAMMAR, "{}: key is not printable ASCII", field);
  }
  return {};
}

err::Result<void> validate_companion_paths(std::vector<std::string>& paths) {
  // Sorts the caller's list in place. Both the neighbour comparison and the binary search below
  // depend on that order.
  std::sort(paths.begin(), paths.end());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (paths[i] == paths[i - 1]) {
      return err::refuse(Code::PATH_ILLEGAL, "companion paths collide with checkpoint or other files");
    }
  }
  for (const auto& p : paths) {
    // Tests each parent of a path: for a/b/c it looks up a and then a/b. The search starts at
    // position 1 so that a leading slash does not produce an empty parent. Comparing neighbours
    // would not be enough, because among a, a-b and a/b the middle one sorts between the file and
    // the path that runs through it.
    for (std::size_t at = p.find('/', 1); at != std::string::npos; at = p.find('/', at + 1)) {
      if (std::binary_search(paths.begin(), paths.end(), std::string_view(p).substr(0, at))) {
        return err::refuse(Code::PATH_ILLEGAL, "companion path traverses another file");
      }
    }
  }
  return {};
}

namespace {
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  // std::unique removes just adjacent repeats, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
}  // namespace

std::vector<std::string> selected_components(const Declaration& declaration, std::string_view alias) {
  std::vector<std::string> out;
  for (const auto& c : declaration.components) {
    // An empty optional compares unequal to any alias, so created targets are passed over here.
    // Their grafted parts are still looked at in the loop below, since a component can be needed
    // for a single part alone.
    if (c.source == alias && c.source_component) out.push_back(*c.source_component);
    for (const auto& t : c.add) {
      for (const auto& p : t.parts) {
        if (p.source && p.source->source == alias) out.push_back(p.source->component);
      }
    }
  }
  return sorted_unique(std::move(out));
}

std::vector<std::string> selected_configs(const Declaration& declaration, std::string_view alias) {
  std::vector<std::string> out;
  for (const auto& c : declaration.configs) {
    // Both copied and derived configs need the source config; an added one has none to select.
    if (c.kind != ConfigDeclaration::Kind::Add && c.source == alias && c.source_config) {
      out.push_back(*c.source_config);
    }
  }
  return sorted_unique(std::move(out));
}

canon::Value PartDeclaration::to_value() const {
  std::vector<canon::Pair> m;
  m.push_back({"dtype", canon::Value::str(dtype.name())});
  m.push_back({"shape", shape_value(shape)});
  // The field is left out when there is no source, matching the optional read in read_part. The
  // role is not written here because the caller uses it as the member name.
  if (source) {
    m.push_back({"source", canon::Value::obj({{"component", canon::Value::str(source->component)},
                                               {"role", canon::Value::str(source->role)},
                                               {"source", canon::Value::str(source->source)},
                                               {"tensor", canon::Value::str(source->tensor)}})});
  }
  return canon::Value::obj(std::move(m));
}

// Counterpart of from_value. The fixed field names are pushed in alphabetical order at each level,
// from components to work_fingerprint at the top.
canon::Value Declaration::to_value() const {
  std::vector<canon::Pair> comps;
  for (const auto& c : components) {
    std::vector<canon::Pair> adds;
    for (const auto& t : c.add) {
      std::vector<canon::Pair> parts;
      for (const auto& p : t.parts) parts.push_back({p.role, p.to_value()});
      adds.push_back({t.key, canon::Value::obj({{"encoding", canon::Value::str(t.encoding)},
                                                {"logical", canon::Value::obj({{"dtype", canon::Value::str(t.dtype.name())},
                                                                               {"shape", shape_value(t.shape)}})},
                                                {"parts", canon::Value::obj(std::move(parts))}})});
    }
    canon::Value::Arr drops;
    for (const auto& d : c.drop) drops.push_back(canon::Value::str(d));
    std::vector<canon::Pair> m;
    m.push_back({"add", canon::Value::obj(std::move(adds))});
    m.push_back({"drop", canon::Value::arr(std::move(drops))});
    if (c.source) m.push_back({"source", canon::Value::str(*c.source)});
    if (c.source_component) m.push_back({"source_component", canon::Value::str(*c.source_component)});
    comps.push_back({c.name, canon::Value::obj(std::move(m))});
  }
  std::vector<canon::Pair> confs;
  for (const auto& c : configs) {
    std::vector<canon::Pair> m;
    m.push_back({"kind", canon::Value::str(kind_text(c.kind))});
    if (c.source) m.push_back({"source", canon::Value::str(*c.source)});
    if (c.source_config) m.push_back({"source_config", canon::Value::str(*c.source_config)});
    confs.push_back({c.name, canon::Value::obj(std::move(m))});
  }
  std::vector<canon::Pair> srcs;
  for (const auto& s : sources) srcs.push_back({s.alias, canon::Value::obj({{"manifest", s.manifest.to_value()}})});
  canon::Value::Arr rows;
  // The sequence of these pairs is content: normalization does not sort it, so two declarations
  // that differ just in construction order are written differently.
  for (const auto& [component, k] : order) {
    rows.push_back(canon::Value::arr({canon::Value::str(component), canon::Value::str(k)}));
  }
  std::vector<canon::Pair> top;
  top.push_back({"components", canon::Value::obj(std::move(comps))});
  top.push_back({"configs", canon::Value::obj(std::move(confs))});
  // An empty list is omitted, and objects below follow the same rule. A document that spells out
  // an empty files object therefore does not come back unchanged and is refused by parse_text.
  if (!files.empty()) {
    std::vector<canon::Pair> fs;
    for (const auto& [path, data] : files) fs.push_back({path, canon::Value::str(b64::encode(data))});
    top.push_back({"files", canon::Value::obj(std::move(fs))});
  }
  top.push_back({"max_new_bytes", canon::Value::integer(static_cast<std::int64_t>(max_new_bytes))});
  if (!objects.empty()) {
    std::vector<canon::Pair> os;
    for (const auto& [path, ref] : objects) os.push_back({path, ref.to_value()});
    top.push_back({"objects", canon::Value::obj(std::move(os))});
  }
  top.push_back({"order", canon::Value::arr(std::move(rows))});
  top.push_back({"sources", canon::Value::obj(std::move(srcs))});
  if (work_fingerprint) top.push_back({"work_fingerprint", canon::Value::str(*work_fingerprint)});
  return canon::Value::obj(std::move(top));
}

// Checks structure and field types but leaves most limits, name rules and cross references to
// normalize_and_validate. A Declaration returned from here is not yet known to be consistent or
// sorted.
err::Result<Declaration> Declaration::from_value(const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("DerivedDeclaration", value));
  Declaration d;
  d.max_new_bytes = MV_TRY(f.req_uint("max_new_bytes"));
  if (const canon::Value* v = f.opt("files")) {
    for (const auto& m : MV_TRY(canon::as_obj("DerivedDeclaration", "files", *v))) {
      // The size limit of a single file applies during decoding already; the limits on count and
      // total follow in normalize_and_validate.
      d.files.emplace_back(m.key, MV_TRY(decode_file(MV_TRY(canon::as_str("companion", "data", m.value)))));
    }
  }
  if (const canon::Value* v = f.opt("objects")) {
    for (const auto& m : MV_TRY(canon::as_obj("DerivedDeclaration", "objects", *v))) {
      d.objects.emplace_back(m.key, MV_TRY(ids::ObjectRef::from_value("companion object", m.value)));
    }
  }
  d.work_fingerprint = MV_TRY(opt_text(f, "DerivedDeclaration", "work_fingerprint"));
  for (const auto& m : MV_TRY(canon::as_obj("DerivedDeclaration", "sources", *MV_TRY(f.req("sources"))))) {
    auto sf = MV_TRY(canon::Fields::open("DerivedDeclaration.source", m.value));
    Source s{m.key, MV_TRY(ids::ObjectRef::from_value("DerivedDeclaration.source.manifest", *MV_TRY(sf.req("manifest"))))};
    MV_TRY(sf.done());
    d.sources.push_back(std::move(s));
  }
  for (const auto& m : MV_TRY(canon::as_obj("DerivedDeclaration", "components", *MV_TRY(f.req("components"))))) {
    d.components.push_back(MV_TRY(read_component(m.key, m.value)));
  }
  for (const auto& m : MV_TRY(canon::as_obj("DerivedDeclaration", "configs", *MV_TRY(f.req("configs"))))) {
    d.configs.push_back(MV_TRY(read_config(m.key, m.value)));
  }
  // The field is required but may be an empty array. canonical_work_bytes is the place that
  // insists on at least one entry.
  auto rows = MV_TRY(canon::as_arr("DerivedDeclaration", "order", *MV_TRY(f.req("order"))));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = MV_TRY(canon::as_arr("DerivedDeclaration.order", "row", rows[i]));
    if (row.size() != 2) {
      return err::refusef(Code::WRONG_TYPE, "DerivedDeclaration.order[{}] arity {}, expected 2", i, row.size());
    }
    d.order.emplace_back(MV_TRY(canon::as_str("DerivedDeclaration.order", "component", row[0])),
                         MV_TRY(canon::as_str("DerivedDeclaration.order", "key", row[1])));
  }
  MV_TRY(f.done());
  return d;
}

// Sorting and checking are interleaved, so a refusal can leave the declaration partly sorted. The
// order of the sections matters: source aliases must be settled before components and configs
// refer to them, and the totals come last, when each part has passed its own size check.
err::Result<void> Declaration::normalize_and_validate() {
  if (work_fingerprint) MV_TRY(ids::prefixed("producer work fingerprint", *work_fingerprint));
  if (components.empty() || components.size() > kComponentsMax) {
    return err::refusef(Code::EMPTY_COMPONENTS, "target components count {} out of bounds", components.size());
  }
  if (max_new_bytes > kCanonMax) {
    return err::refuse(Code::NUMBER_RANGE, "max_new_bytes is outside the canonical integer range");
  }
  // Companion files.
  if (files.size() > kFilesMax) return err::refuse(Code::COUNT_CAP, "at most 16 companion files may be declared");
  std::uint64_t total = 0;
  // A total of exactly 524,288 bytes passes.
  for (const auto& f : files) total += f.second.size();
  if (total > kFilesTotalMax) return err::refuse(Code::SIZE_CAP, "companion files exceed 512 KiB in total");
  auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(files.begin(), files.end(), by_path);
  std::vector<std::string> paths;
  for (const auto& [path, data] : files) {
    MV_TRY(manifest::check_path(path));
    if (data.size() > kFileBytesMax) return err::refuse(Code::SIZE_CAP, "companion file exceeds 64 KiB");
    paths.push_back(path);
  }
  // The header path joins the list as if it were a declared file, so a companion can neither take
  // its name nor lie beneath it. Two files with the same path also surface in this call, as equal
  // neighbours.
  paths.emplace_back(kHeaderPath);
  MV_TRY(validate_companion_paths(paths));
  // Companion objects.
  std::stable_sort(objects.begin(), objects.end(), by_path);
  for (const auto& [path, ref] : objects) {
    MV_TRY(manifest::check_path(path));
    MV_TRY(ids::hex64("companion object", ref.sha256));
    paths.push_back(path);
  }
  // The list now holds files, header and objects together, so this second pass catches an object
  // that collides with a file or runs through one.
  MV_TRY(validate_companion_paths(paths));
  // Sources.
  for (const auto& s : sources) {
    MV_TRY(ids::ascii_name("source alias", s.alias, kNameMax));
    if (s.manifest.length == 0) return err::refuse(Code::ZERO_ELEMENT, "source manifest length is zero");
    MV_TRY(ids::hex64("source manifest", s.manifest.sha256));
  }
  // Must happen before the alias set is built. The set holds views into these strings, and moving
  // a Source could leave a view pointing at the wrong text.
  std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.alias < b.alias; });
  for (std::size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].alias == sources[i - 1].alias) {
      return err::refusef(Code::DUPLICATE_KEY, "source alias {} appears twice", quote(sources[i].alias));
    }
  }
  std::unordered_set<std::string_view> aliases;
  for (const auto& s : sources) aliases.insert(s.alias);
  // Components.
  for (auto& c : components) MV_TRY(validate_component(c, aliases));
  // Components are not reordered, unlike sources and configs; just this list of views is sorted to
  // find repeated names.
  std::vector<std::string_view> names;
  for (const auto& c : components) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == names[i - 1]) {
      return err::refusef(Code::DUPLICATE_KEY, "target component {} appears twice", quote(names[i]));
    }
  }
  // Configs.
  for (const auto& c : configs) {
    MV_TRY(ids::ascii_name("target config", c.name, kNameMax));
    // An added config brings its own content, so there is no alias or source name to check for it.
    if (c.kind != ConfigDeclaration::Kind::Add) {
      // read_config already ties the kind to its sources, but a Declaration filled in without it
      // has not been through that test, so a missing source is caught here too.
      if (!c.source || !aliases.contains(*c.source)) {
        return err::refusef(Code::ROOT_ABSENT, "config selects undeclared source alias {}",
                            quote(c.source.value_or("")));
      }
      MV_TRY(ids::ascii_name("source config", c.source_config.value_or(""), kNameMax));
    }
  }
  std::stable_sort(configs.begin(), configs.end(),
                   [](const ConfigDeclaration& a, const ConfigDeclaration& b) { return a.name < b.name; });
  for (std::size_t i = 1; i < configs.size(); ++i) {
    if (configs[i].name == configs[i - 1].name) {
      return err::refusef(Code::DUPLICATE_KEY, "target config {} appears twice", quote(configs[i].name));
    }
  }
  // The source set is closed and minimal: every declared alias is used.
  std::unordered_set<std::string_view> used;
  for (const auto& c : components) {
    if (c.source) used.insert(*c.source);
    for (const auto& t : c.add) {
      for (const auto& p : t.parts) {
        if (p.source) used.insert(p.source->source);
      }
    }
  }
  for (const auto& c : configs) {
    if (c.source) used.insert(*c.source);
  }
  for (const auto& s : sources) {
    if (!used.contains(s.alias)) {
      return err::refusef(Code::UNKNOWN_FIELD, "source alias {} is unused; the exact source set is closed and minimal",
                          quote(s.alias));
    }
  }
  auto planned = MV_TRY(planned_additions());
  // The grant is inclusive: additions of 100 bytes pass with max_new_bytes at 100 and are refused
  // at 99.
  if (planned.bytes > max_new_bytes) {
    return err::refusef(Code::QUOTA_EXHAUSTED, "closed additions require {} bytes, output grant admits {}",
                        planned.bytes, max_new_bytes);
  }
  if (planned.objects > kObjectsMax) {
    return err::refusef(Code::TOTAL_REFS_CAP, "closed additions require {} objects, Morvelin admits at most {}",
                        planned.objects, kObjectsMax);
  }
  return {};
}

// Adds up what the declaration would newly store: the bytes of files and of parts without a
// source, and the objects needed to hold them. Grafted parts and declared companion objects add
// nothing to either total. Each sum is checked for overflow, since a wrapped total could slip
// under the limits in normalize_and_validate.
err::Result<Planned> Declaration::planned_additions() const {
  Planned out;
  for (const auto& f : files) {
    if (__builtin_add_overflow(out.bytes, f.second.size(), &out.bytes)) {
      return err::refuse(Code::ARITH_OVERFLOW, "addition byte total overflows");
    }
  }
  // Each companion file counts as one object, whatever its size.
  out.objects = files.size();
  for (const auto& c : components) {
    for (const auto& t : c.add) {
      for (const auto& p : t.parts) {
        if (p.source) continue;
        std::uint64_t n = MV_TRY(part_bytes_of(c.name, t.key, p));
        if (__builtin_add_overflow(out.bytes, n, &out.bytes)) {
          return err::refuse(Code::ARITH_OVERFLOW, "addition byte total overflows");
        }
        // A part of up to kInlineMax bytes counts towards the byte total but needs no object of
        // its own.
        if (n <= kInlineMax) continue;
        // Keeps the rounding below from wrapping: n + kSegmentBytes - 1 fits in 64 bits exactly
        // when n is at most this bound.
        if (n > UINT64_MAX - kSegmentBytes + 1) {
          return err::refuse(Code::ARITH_OVERFLOW, "addition segment count overflows");
        }
        // Division rounded up, so a partly filled last segment counts as a whole one. With
        // segments of 10 bytes, 21 bytes would give 30 / 10 = 3 and 20 bytes 29 / 10 = 2.
        std::uint64_t segments = (n + kSegmentBytes - 1) / kSegmentBytes;
        if (__builtin_add_overflow(out.objects, segments, &out.objects)) {
          return err::refuse(Code::ARITH_OVERFLOW, "addition object count overflows");
        }
      }
    }
  }
  return out;
}

err::Result<std::string> Declaration::canonical_work_bytes() {
  // Normalizing first, which is why the method is not const, gives the same bytes for declarations
  // that differ just in the order of their files, sources or drops.
  MV_TRY(normalize_and_validate());
  if (!work_fingerprint) {
    return err::refuse(Code::MISSING_FIELD, "derived work requires an explicit producer fingerprint");
  }
  if (order.empty()) {
    return err::refuse(Code::CONSTRUCTION_ORDER_REQUIRED, "derived artifact declaration has no construction traversal");
  }
  // Each pair may occur once. Joined without a separator, the pairs ab, c and a, bc would both
  // read abc and be taken for a repeat.
  std::unordered_set<std::string> seen;
  for (const auto& [component, k] : order) {
    MV_TRY(ids::ascii_name("construction-order component", component, kNameMax));
    MV_TRY(key("construction-order tensor", k));
    // A separator that no component name holds keeps the pair unambiguous.
    if (!seen.insert(component + '\n' + k).second) {
      return err::refusef(Code::DUPLICATE_KEY, "construction order repeats {}/{}", component, k);
    }
  }
  std::string bytes = canon::write(to_value());
  // The cap applies to the written text, in which companion files appear as base64 and so take
  // about a third more room than their data.
  if (bytes.size() > kWorkCap) return err::refuse(Code::SIZE_CAP, "derived declaration is over its metadata budget");
  return bytes;
}

err::Result<Declaration> Declaration::parse_text(std::string_view bytes) {
  auto value = MV_TRY(canon::parse_canonical(bytes, kDocumentCap));
  auto d = MV_TRY(from_value(value));
  // Must run before the comparison below, which measures the input against its sorted form.
  MV_TRY(d.normalize_and_validate());
  // Canonical syntax alone is not enough. A drop list of b, a parses, but normalization turns it
  // into a, b, so the rewritten text differs and the input is refused. Accepted text is thus the
  // one written form of its declaration.
  if (canon::write(d.to_value()) != bytes) {
    return err::refuse(Code::NONCANONICAL_ENCODING, "derived declaration is not in normalized canonical order");
  }
  return d;
}

}  // namespace morvelin_core::derived
