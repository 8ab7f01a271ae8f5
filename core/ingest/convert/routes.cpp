// Route tables: the document reader, the compiled-in list and the planner.
#include "core/ingest/convert/routes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace morvelin_core::ingest::routes {

// The compiled-in table texts, written at build time from
// core/ingest/convert/route-tables (generated source).
std::span<const std::string_view> compiled_texts() noexcept;

namespace {

using dtype::Dtype;
using err::Code;

// One row element shown with its kind around its value.
std::string element_debug(const canon::Value& v) {
  switch (v.kind()) {
    case canon::Value::Kind::Bool:
      return fmt::format("Bool({})", *v.if_bool());
    case canon::Value::Kind::Int:
      return fmt::format("Int({})", *v.if_int());
    case canon::Value::Kind::Str:
      return fmt::format("Str({})", err::quote(*v.if_str()));
    case canon::Value::Kind::Arr:
      return fmt::format("Arr({})", canon::write(v));
    case canon::Value::Kind::Obj:
      return fmt::format("Obj({})", canon::write(v));
  }
  // A kind outside the five cases above shows as empty text.
  return {};
}

// Reads one route row: [target, source] is a rename, and a third element names another movement.
// For example ["a", "b", "split", 1, 3] takes the second of three stacked blocks of b as a. The
// operation is settled before target and source are read, so an unknown operation is the refusal
// reported even when those are wrong too.
err::Result<Route> row(std::string_view converter, const canon::Value& value) {
  auto items = MV_TRY(canon::as_arr("route", "row", value));
  auto unknown = [&]() {
    std::vector<std::string> shown;
    for (const canon::Value& v : items) shown.push_back(element_debug(v));
    return err::refusef(Code::UNKNOWN_FIELD, "{}: route [{}] is an operation no converter implements", converter,
                        fmt::join(shown, ", "));
  };
  // With exactly two elements the branch below is skipped and the route keeps its default kind,
  // Rename.
  if (items.size() < 2) return unknown();
  Route r;
  if (items.size() > 2) {
    const std::string_view op = MV_TRY(canon::as_str("route", "op", items[2]));
    // The element count is part of each match, so a squeeze with a stray fourth element is refused
    // as unknown rather than read with the extra ignored.
    if (op == "squeeze" && items.size() == 3) {
      r.kind = Kind::Squeeze;
    } else if (op == "transpose" && items.size() == 3) {
      r.kind = Kind::Transpose;
    } else if (op == "split" && items.size() == 5) {
      r.kind = Kind::Split;
      // Only the form of the two numbers is checked here. Whether block lies below blocks is
      // checked in plan, together with the tensor's row count.
      r.block = MV_TRY(canon::as_uint("route", "block", items[3]));
      r.blocks = MV_TRY(canon::as_uint("route", "blocks", items[4]));
    } else {
      return unknown();
    }
  }
  r.target = std::string(MV_TRY(canon::as_str("route", "target", items[0])));
  r.source = std::string(MV_TRY(canon::as_str("route", "source", items[1])));
  return r;
}

err::Result<Component> component(std::string_view converter, const canon::Value& value) {
  auto f = MV_TRY(canon::Fields::open("route component", value));
  Component c;
  c.component = std::string(MV_TRY(f.req_str("component")));
  c.prefix = std::string(MV_TRY(f.req_str("prefix")));
  c.drop = MV_TRY(strings("drop", *MV_TRY(f.req("drop"))));
  c.optional = MV_TRY(strings("optional", *MV_TRY(f.req("optional"))));
  for (const canon::Value& v : MV_TRY(canon::as_arr("route component", "routes", *MV_TRY(f.req("routes")))))
    c.routes.push_back(MV_TRY(row(converter, v)));
  // Must follow the last read: a member not taken by then counts as unknown and is refused.
  MV_TRY(f.done());
  return c;
}

std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The first four of a sorted list.
std::string first_four(std::vector<std::string_view> keys) {
  // The min keeps a shorter list as it is; a bare resize to 4 would pad it with empty names.
  keys.resize(std::min<std::size_t>(keys.size(), 4));
  return err::debug_list(keys);
}

}  // namespace

// The first component of that name wins. The pointer aims into this table's own vector, so it
// holds only while the table lives and its components are not changed.
const Component* Table::find(std::string_view name) const {
  for (const Component& c : components)
    if (c.component == name) return &c;
  return nullptr;
}

err::Result<std::vector<std::string>> strings(std::string_view field, const canon::Value& value) {
  std::vector<std::string> out;
  for (const canon::Value& v : MV_TRY(canon::as_arr("route component", field, value)))
    out.emplace_back(MV_TRY(canon::as_str("route component", field, v)));
  return out;
}

err::Result<Table> parse(std::string_view bytes) {
  // A valid table nests five containers deep (document, components, component, routes, row), which
  // fits within kTableDepth.
  const canon::Value doc = MV_TRY(canon::parse_with_depth(bytes, kTableCap, kTableDepth));
  auto f = MV_TRY(canon::Fields::open("route table", doc));
  Table t;
  t.converter = std::string(MV_TRY(f.req_str("converter")));
  t.reference = std::string(MV_TRY(f.req_str("reference")));
  for (const canon::Value& v : MV_TRY(canon::as_arr("route table", "components", *MV_TRY(f.req("components")))))
    t.components.push_back(MV_TRY(component(t.converter, v)));
  MV_TRY(f.done());
  return t;
}

std::span<const Table> table() {
  // The language runs this initializer once even when threads race to the first call. The vector
  // is never freed, so spans and pointers handed out stay valid until the process ends, even
  // during static destruction.
  static const std::vector<Table>* const tables = [] {
    auto* out = new std::vector<Table>;
    for (std::string_view text : compiled_texts()) {
      auto t = parse(text);
      // The function returns a bare span with no way to report an error, so a compiled-in text
      // that does not parse ends the process.
      if (!t) {
        std::fprintf(stderr, "a route table is frozen generated data: %s\n", t.error().text().c_str());
        std::abort();
      }
      out->push_back(std::move(*t));
    }
    return out;
  }();
  return *tables;
}

const Table* table_for(std::string_view converter) {
  for (const Table& t : table())
    if (t.converter == converter) return &t;
  return nullptr;
}

// The checks run from the general to the particular: lane, encoding, component, the whole key set,
// then each tensor's dtype and shape. Nothing is written to the plan until the key set matches
// exactly.
err::Result<void> plan(const convert::Converter& conv, const Table* table, std::string_view name, std::uint64_t source,
                       const carrier::SourceHeader& header, const convert::Allowed& allowed,
                       const convert::Candidate& plain, convert::Plan& plan) {
  if (!conv.stored_dtype) return err::refusef(Code::DTYPE_UNKNOWN, "{}: a routed converter declares its lane", conv.name);
  const Dtype lane = *conv.stored_dtype;
  if (!allowed.only_plain())
    return err::refusef(Code::UNKNOWN_ENCODING, "{}: the canonical checkpoint is plain/1, not {}", conv.name,
                        err::debug_list(allowed.aliases));
  // A null table and a table without this component end in the same refusal.
  const Component* comp = table ? table->find(name) : nullptr;
  if (!comp) return err::refusef(Code::MISSING_TENSOR, "{} has no reviewed component {}", conv.name, err::quote(name));

  // Keys are views into the header's own key strings and values point at its tensors, so the
  // header must stay unchanged while this map is used.
  std::unordered_map<std::string_view, const carrier::SourceTensor*> by_stripped;
  by_stripped.reserve(header.tensors.size());
  for (const carrier::SourceTensor& t : header.tensors) {
    if (!t.key.starts_with(comp->prefix))
      return err::refusef(Code::KEY_GRAMMAR, "{}: outside the {} prefix {}", t.key, err::quote(name),
                          err::quote(comp->prefix));
    by_stripped.emplace(std::string_view(t.key).substr(comp->prefix.size()), &t);
  }
  std::unordered_map<std::string_view, bool> known;  // stripped key -> required
  // emplace keeps the first entry for a key. The several split routes of one source therefore
  // share a single entry, and a key listed both here and as optional stays required.
  for (const Route& r : comp->routes) known.emplace(r.source, true);
  for (const std::string& d : comp->drop) known.emplace(d, true);
  for (const std::string& o : comp->optional) known.emplace(o, false);
  std::vector<std::string_view> unexpected, missing;
  for (const auto& [key, t] : by_stripped)
    if (!known.contains(key)) unexpected.push_back(key);
  for (const auto& [key, required] : known)
    if (required && !by_stripped.contains(key)) missing.push_back(key);
  // A tensor stored under a different name shows up twice, once as unexpected and once as missing.
  // Hash map order is unspecified, so both lists are sorted to keep the message the same from run
  // to run.
  if (!unexpected.empty() || !missing.empty()) {
    std::sort(unexpected.begin(), unexpected.end());
    std::sort(missing.begin(), missing.end());
    return err::refusef(Code::MISSING_TENSOR, "{}: not the reviewed {} layout: {} unexpected {}, {} missing {}", name,
                        conv.name, unexpected.size(), first_four(unexpected), missing.size(), first_four(missing));
  }
  // The builtin stores the wrapped sum even when it reports overflow, so header_bytes is
  // meaningless after this refusal.
  if (__builtin_add_overflow(plan.header_bytes, header.header_len, &plan.header_bytes))
    return err::refuse(Code::ARITH_OVERFLOW, "planned header bytes overflow");

  for (const Route& r : comp->routes) {
    // at cannot throw here: every route source was entered as required, and a missing one was
    // refused above.
    const carrier::SourceTensor& t = *by_stripped.at(r.source);
    // A dtype equal to the lane passes for any lane; the only conversions let through are F32 and
    // BF16 to F16.
    const bool narrows = lane == Dtype::F16 && (t.dtype == Dtype::F32 || t.dtype == Dtype::BF16);
    if (t.dtype != lane && !narrows)
      return err::refusef(Code::DTYPE_MISMATCH, "{}: no reviewed narrowing from {} to the {} lane", t.key, t.dtype, lane);
    auto bad_shape = [&](std::string_view reason) {
      return err::refusef(Code::SHAPE_MISMATCH, "{}: shape {} {}", t.key, shape_text(t.shape), reason);
    };
    std::vector<std::uint64_t> shape = t.shape;
    // These defaults serve rename and squeeze. Dropping unit axes changes neither the number nor
    // the order of elements, so the bytes can be streamed as stored.
    convert::Bytes bytes = convert::Stream{t.key, source};
    convert::OpKind kind = convert::OpKind::Rekey;
    switch (r.kind) {
      case Kind::Rename:
        break;
      case Kind::Squeeze:
        // Shape [8, 4, 1, 1] becomes [8, 4], and [1, 1] becomes the empty shape of a scalar. Unit
        // axes before the last longer one stay.
        if (shape.empty() || shape.back() != 1) return bad_shape("has no trailing unit axis");
        while (!shape.empty() && shape.back() == 1) shape.pop_back();
        break;
      case Kind::Split: {
        if (shape.empty()) return bad_shape("has no row axis");
        // The first test also catches blocks equal to 0, since no unsigned block is below it, and
        // so keeps the remainder from dividing by zero.
        if (r.block >= r.blocks || shape.front() % r.blocks != 0)
          return bad_shape(fmt::format("does not hold row block {} of {}", r.block, r.blocks));
        MV_TRY(convert::check_permute_size(t.key, t.end - t.begin));
        shape.front() /= r.blocks;
        // The cut is made on the source bytes before any narrowing, so the
        // block's bytes are counted in the source dtype, not the lane's.
        const std::uint64_t part = MV_TRY(dtype::checked_bytes(t.key, shape, t.dtype));
        // The middle list counts the blocks before, the one kept and those after: block 1 of 3
        // gives {1, 1, 1}, block 0 gives {0, 1, 2}. The subtraction cannot wrap because block is
        // below blocks. An F32 source of shape [12, 4] in 3 blocks gives shape [4, 4] and a part
        // of 64 bytes.
        bytes = convert::Permute{t.key, fill::Xform::Split{1, 1, {r.block, 1, r.blocks - r.block - 1}, part}, source};
        kind = convert::OpKind::Permute;
        break;
      }
      case Kind::Transpose:
        if (shape.size() != 2) return bad_shape("is not a matrix");
        MV_TRY(convert::check_permute_size(t.key, t.end - t.begin));
        std::swap(shape[0], shape[1]);
        // Elements move whole before narrowing: their width is the source's.
        bytes = convert::Permute{t.key, fill::Xform::Transpose{t.shape[0], t.shape[1], t.dtype.size()}, source};
        kind = convert::OpKind::Permute;
        break;
    }
    // The op takes a copy of shape and the role plan below then moves it out, so this order
    // matters. Both carry the lane as their dtype, whatever the source holds.
    convert::Op op{std::string(name), r.target, "plain/1", plain.id, shape, {}, kind, lane};
    op.roles.push_back(convert::RolePlan{"value", std::move(shape), std::move(bytes), lane});
    plan.ops.push_back(std::move(op));
  }
  return {};
}

}  // namespace morvelin_core::ingest::routes
