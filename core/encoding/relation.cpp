/*
 * Reads, writes and evaluates the small grammar that ties a stored role's shape and dtype to the
 * logical tensor's. `from_value` parses a canonical value strictly, `to_value` writes the same
 * form back, and `eval` turns a logical shape into the stored one, one `Dim` per stored axis.
 * `invert` goes the other way, but just for relations that `invertible` accepts. `Carrier` does
 * for dtypes what `Relation` does for shapes. Failures travel as `Result` refusals, which `MV_TRY`
 * hands straight to the caller.
 */
#include "core/encoding/relation.hpp"

#include <algorithm>
#include <utility>

namespace morvelin_core::relation {

using canon::Fields;
using canon::Value;
using err::Code;
using err::Result;

namespace {

// Dims hold u64 operands; the canonical value model holds signed 64-bit
// integers. An operand above 2^63 - 1 turns negative here and is refused by
// every reader, as an object reference's length is.
using canon::uint_value;

// Merges several lambdas into one overload set for `std::visit`. A variant alternative that no
// lambda accepts fails to compile, so a new dim form has to be handled at each visit.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// An axis index can be checked only once a shape is known, so the bound is tested here at
// evaluation, before the cast and the indexing: axis 2 of a rank-2 shape is refused.
Result<std::uint64_t> axis_extent(std::span<const std::uint64_t> logical, std::uint64_t axis) {
  if (axis >= logical.size())
    return err::refusef(Code::SHAPE_MISMATCH,
                        "relation names axis {} but the logical shape has rank {}", axis,
                        logical.size());
  return logical[static_cast<std::size_t>(axis)];
}

// A remainder is an error, never rounded: 128 by 64 gives 2, while 130 by 64 is refused.
Result<std::uint64_t> exact(std::uint64_t n, std::uint64_t by) {
  // `by` is positive for every dim that passed check_constants; a zero one
  // built in code divides nothing rather than trapping.
  if (by == 0 || n % by != 0)
    return err::refusef(Code::DIVISION_REMAINDER, "{} is not divisible by {}", n, by);
  return n / by;
}

// Adding the remainder test to the quotient avoids the overflow that `n + by - 1` would risk near
// the 64-bit limit. 70 by 32 gives 2 + 1 = 3, and 0 gives 0. A zero divisor yields 0 here, whereas
// `exact` refuses it.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t by) {
  if (by == 0) return 0;
  return n / by + (n % by != 0 ? 1 : 0);
}

// `name` appears only in the refusal text, telling the reader which operand was zero.
Result<void> positive(std::uint64_t n, std::string_view name) {
  if (n == 0) return err::refusef(Code::UNKNOWN_RELATION, "{} must be positive", name);
  return {};
}

// `rem` must be present even though one value is accepted. It is not kept in the dim; `to_value`
// writes it back as a constant, so a second policy would need a field to hold it.
Result<void> forbid_rem(Fields& f, std::string_view what) {
  std::string_view rem = MV_TRY(f.req_str("rem"));
  if (rem != "forbid")
    return err::refusef(Code::UNKNOWN_RELATION, "{}.rem {}: only \"forbid\" is defined", what,
                        err::quote(rem));
  return {};
}

}  // namespace

// Requiring each name to be strictly below the next catches wrong order and duplicates in one
// pass. Empty and single-element lists pass, since the loop starts at 1.
bool sorted_unique(std::span<const dtype::Dtype> dtypes) {
  for (std::size_t i = 1; i < dtypes.size(); ++i)
    if (!(dtypes[i - 1].name() < dtypes[i].name())) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Dim

Result<Dim> Dim::from_value(const Value& value) {
  // The tag decides which fields are required. Every form reads its operands first, and the shared
  // checks after the chain run once for all of them.
  Fields f = MV_TRY(Fields::open("relation.dim", value));
  std::string_view t = MV_TRY(f.req_str("t"));
  Dim dim;
  if (t == "axis") {
    dim = Axis{MV_TRY(f.req_uint("axis"))};
  } else if (t == "div") {
    Div d;
    d.axis = MV_TRY(f.req_uint("axis"));
    d.by = MV_TRY(f.req_uint("by"));
    MV_TRY(forbid_rem(f, "div"));
    dim = d;
  } else if (t == "ceil_div") {
    // No `rem` field is read here, because a remainder is rounded up rather than forbidden.
    CeilDiv d;
    d.axis = MV_TRY(f.req_uint("axis"));
    d.by = MV_TRY(f.req_uint("by"));
    dim = d;
  } else if (t == "ceil_block") {
    CeilBlock d;
    d.axis = MV_TRY(f.req_uint("axis"));
    d.block = MV_TRY(f.req_uint("block"));
    d.mul = MV_TRY(f.req_uint("mul"));
    dim = d;
  } else if (t == "elements_div") {
    ElementsDiv d;
    d.by = MV_TRY(f.req_uint("by"));
    MV_TRY(forbid_rem(f, "elements_div"));
    dim = d;
  } else if (t == "lit") {
    dim = Lit{MV_TRY(f.req_uint("value"))};
  } else {
    return err::refusef(Code::UNKNOWN_RELATION, "dim tag {} is outside the closed grammar",
                        err::quote(t));
  }
  // The reader is closed before the operands are checked, so a value failing both ways reports the
  // refusal from `done`.
  MV_TRY(f.done());
  MV_TRY(dim.check_constants());
  return dim;
}

// Covers what can be judged without a shape: divisors, block sizes, multipliers and literals must
// be non-zero. An axis number passes whatever its value, and `axis_extent` tests it later.
Result<void> Dim::check_constants() const {
  return std::visit(Overloaded{
                        [](const Axis&) -> Result<void> { return {}; },
                        [](const Div& d) { return positive(d.by, "divisor"); },
                        [](const CeilDiv& d) { return positive(d.by, "divisor"); },
                        [](const CeilBlock& d) -> Result<void> {
                          MV_TRY(positive(d.block, "block"));
                          return positive(d.mul, "mul");
                        },
                        [](const ElementsDiv& d) { return positive(d.by, "divisor"); },
                        [](const Lit& d) { return positive(d.value, "literal"); },
                    },
                    form);
}

// Must mirror `from_value` field for field, or a written dim could not be read back. Each object
// lists its keys in alphabetical order.
Value Dim::to_value() const {
  return std::visit(
      Overloaded{
          [](const Axis& d) {
            return Value::obj({{"axis", uint_value(d.axis)}, {"t", Value::str("axis")}});
          },
          [](const Div& d) {
            return Value::obj({{"axis", uint_value(d.axis)},
                               {"by", uint_value(d.by)},
                               {"rem", Value::str("forbid")},
                               {"t", Value::str("div")}});
          },
          [](const CeilDiv& d) {
            return Value::obj({{"axis", uint_value(d.axis)},
                               {"by", uint_value(d.by)},
                               {"t", Value::str("ceil_div")}});
          },
          [](const CeilBlock& d) {
            return Value::obj({{"axis", uint_value(d.axis)},
                               {"block", uint_value(d.block)},
                               {"mul", uint_value(d.mul)},
                               {"t", Value::str("ceil_block")}});
          },
          [](const ElementsDiv& d) {
            return Value::obj({{"by", uint_value(d.by)},
                               {"rem", Value::str("forbid")},
                               {"t", Value::str("elements_div")}});
          },
          [](const Lit& d) {
            return Value::obj({{"t", Value::str("lit")}, {"value", uint_value(d.value)}});
          },
      },
      form);
}

// `elements` matters to `ElementsDiv` alone and is taken as given, not compared with the product
// of `logical`. `Lit` ignores both arguments.
Result<std::uint64_t> Dim::eval(std::span<const std::uint64_t> logical,
                                std::uint64_t elements) const {
  return std::visit(
      Overloaded{
          [&](const Axis& d) { return axis_extent(logical, d.axis); },
          [&](const Div& d) -> Result<std::uint64_t> {
            std::uint64_t n = MV_TRY(axis_extent(logical, d.axis));
            return exact(n, d.by);
          },
          [&](const CeilDiv& d) -> Result<std::uint64_t> {
            std::uint64_t n = MV_TRY(axis_extent(logical, d.axis));
            return ceil_div(n, d.by);
          },
          [&](const CeilBlock& d) -> Result<std::uint64_t> {
            std::uint64_t n = MV_TRY(axis_extent(logical, d.axis));
            // Counts the blocks, a partial one included, then scales the count: extent 70 with
            // block 32 and mul 16 gives 3, then 48.
            std::uint64_t c = ceil_div(n, d.block);
            std::uint64_t out = 0;
            // `mul` has no upper limit when parsed, so the product is checked instead of being
            // allowed to wrap into a small, plausible extent.
            if (__builtin_mul_overflow(c, d.mul, &out))
              return err::refusef(Code::ARITH_OVERFLOW, "{} \u00d7 {} overflows", c, d.mul);
            return out;
          },
          [&](const ElementsDiv& d) { return exact(elements, d.by); },
          [&](const Lit& d) -> Result<std::uint64_t> { return d.value; },
      },
      form);
}

// Doubled braces in the format strings print as single ones, so axis 0 comes out as `Axis { axis:
// 0 }`.
std::string Dim::debug() const {
  return std::visit(
      Overloaded{
          [](const Axis& d) { return fmt::format("Axis {{ axis: {} }}", d.axis); },
          [](const Div& d) { return fmt::format("Div {{ axis: {}, by: {} }}", d.axis, d.by); },
          [](const CeilDiv& d) {
            return fmt::format("CeilDiv {{ axis: {}, by: {} }}", d.axis, d.by);
          },
          [](const CeilBlock& d) {
            return fmt::format("CeilBlock {{ axis: {}, block: {}, mul: {} }}", d.axis, d.block,
                               d.mul);
          },
          [](const ElementsDiv& d) { return fmt::format("ElementsDiv {{ by: {} }}", d.by); },
          [](const Lit& d) { return fmt::format("Lit {{ value: {} }}", d.value); },
      },
      form);
}

// ---------------------------------------------------------------------------
// Relation

Result<Relation> Relation::from_value(const Value& value) {
  Fields f = MV_TRY(Fields::open("relation", value));
  std::string_view t = MV_TRY(f.req_str("t"));
  Relation rel;
  if (t == "same") {
    rel = Same{};
  } else if (t == "dims") {
    const Value* v = MV_TRY(f.req("dims"));
    std::span<const Value> items = MV_TRY(canon::as_arr("relation", "dims", *v));
    // The cap is tested before `reserve` and before any item is parsed, so an oversized list costs
    // neither the allocation nor the work.
    if (items.size() > kDimCap) return err::refuse(Code::COUNT_CAP, "relation over the node cap");
    Dims dims;
    dims.dims.reserve(items.size());
    // List order is the order of the stored axes and must be kept. The first bad item ends the
    // parse with its own refusal.
    for (const Value& item : items) dims.dims.push_back(MV_TRY(Dim::from_value(item)));
    rel = std::move(dims);
  } else {
    return err::refusef(Code::UNKNOWN_RELATION, "relation tag {} is outside the closed grammar",
                        err::quote(t));
  }
  MV_TRY(f.done());
  return rel;
}

Value Relation::to_value() const {
  // Whatever is not `Dims` is written as "same". A third relation form would need its own branch
  // here, and likewise in `eval`, `invertible`, `invert` and `debug`, which treat a null `get_if`
  // the same way.
  if (const Dims* d = std::get_if<Dims>(&form)) {
    Value::Arr dims;
    dims.reserve(d->dims.size());
    for (const Dim& dim : d->dims) dims.push_back(dim.to_value());
    return Value::obj({{"dims", Value::arr(std::move(dims))}, {"t", Value::str("dims")}});
  }
  return Value::obj({{"t", Value::str("same")}});
}

Result<std::vector<std::uint64_t>> Relation::eval(std::span<const std::uint64_t> logical,
                                                  std::uint64_t elements) const {
  const Dims* d = std::get_if<Dims>(&form);
  // The same-shape relation has no operands, so it copies the logical shape at any rank and cannot
  // fail.
  if (d == nullptr) return std::vector<std::uint64_t>(logical.begin(), logical.end());
  std::vector<std::uint64_t> stored;
  stored.reserve(d->dims.size());
  // Dims are independent of each other, and the first refusal abandons the partial result. With
  // dims div(axis 0, by 128) and lit 1, a logical [256, 128] gives [2, 1].
  for (const Dim& dim : d->dims) stored.push_back(MV_TRY(dim.eval(logical, elements)));
  return stored;
}

// True when the n dims name each of the axes 0 to n - 1 exactly once, through forms whose extent
// can be recovered. Rounded-up forms lose the remainder, and literals and element counts name no
// axis. Axis 1 with div(axis 0, by 2) qualifies; axis 0 twice does not. An empty dims list also
// qualifies.
bool Relation::invertible() const {
  const Dims* d = std::get_if<Dims>(&form);
  if (d == nullptr) return true;
  const std::size_t n = d->dims.size();
  // At most 32 dims in any relation read from a document; a longer one
  // built in code is still answered correctly.
  std::vector<bool> seen(n, false);
  for (const Dim& dim : d->dims) {
    // Left unset on purpose of the branches below: the two accepted forms assign it and every
    // other form returns first.
    std::uint64_t axis;
    if (const auto* a = std::get_if<Dim::Axis>(&dim.form)) {
      axis = a->axis;
    } else if (const auto* v = std::get_if<Dim::Div>(&dim.form)) {
      axis = v->axis;
    } else {
      return false;
    }
    // The range test must come first, since it guards the index into `seen`. With n dims, n
    // distinct axes below n leave no axis uncovered.
    if (axis >= n || seen[static_cast<std::size_t>(axis)]) return false;
    seen[static_cast<std::size_t>(axis)] = true;
  }
  return true;
}

// Has three outcomes: the logical shape, an empty optional when the relation cannot be inverted or
// the rank differs, and a refusal when an extent overflows. Callers must tell the last two apart.
Result<std::optional<std::vector<std::uint64_t>>> Relation::invert(
    std::span<const std::uint64_t> stored) const {
  const Dims* d = std::get_if<Dims>(&form);
  if (d == nullptr) return std::vector<std::uint64_t>(stored.begin(), stored.end());
  if (!invertible() || stored.size() != d->dims.size()) return std::nullopt;
  // The zeros are placeholders; `invertible` guarantees that the loop writes every position once.
  std::vector<std::uint64_t> logical(stored.size(), 0);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const Dim& dim = d->dims[i];
    if (const auto* a = std::get_if<Dim::Axis>(&dim.form)) {
      logical[static_cast<std::size_t>(a->axis)] = stored[i];
    } else {
      // `invertible` has admitted nothing but `Axis` and `Div`, so this `std::get` cannot throw.
      // Admitting another form there means handling it here too.
      const auto& v = std::get<Dim::Div>(dim.form);
      std::uint64_t extent = 0;
      // Multiplying undoes the division exactly because `eval` refuses remainders. With dims axis
      // 1 and div(axis 0, by 2), a stored [3, 64] gives a logical [128, 3].
      if (__builtin_mul_overflow(stored[i], v.by, &extent))
        return err::refusef(Code::ARITH_OVERFLOW, "{} \u00d7 {} overflows", stored[i], v.by);
      logical[static_cast<std::size_t>(v.axis)] = extent;
    }
  }
  return logical;
}

// An example of the result is `Dims([Axis { axis: 0 }, Lit { value: 1 }])`; an empty list gives
// `Dims([])`.
std::string Relation::debug() const {
  const Dims* d = std::get_if<Dims>(&form);
  if (d == nullptr) return "Same";
  std::string out = "Dims([";
  for (std::size_t i = 0; i < d->dims.size(); ++i) {
    if (i) out += ", ";
    out += d->dims[i].debug();
  }
  out += "])";
  return out;
}

// ---------------------------------------------------------------------------
// Carrier

Result<Carrier> Carrier::from_value(const Value& value) {
  Fields f = MV_TRY(Fields::open("carrier", value));
  std::string_view t = MV_TRY(f.req_str("t"));
  Carrier carrier;
  if (t == "set") {
    const Value* v = MV_TRY(f.req("dtypes"));
    std::span<const Value> items = MV_TRY(canon::as_arr("carrier", "dtypes", *v));
    // An empty set would admit no stored dtype at all, so it is refused at parsing rather than
    // failing on each later use.
    if (items.empty()) return err::refuse(Code::MISSING_FIELD, "carrier.dtypes is empty");
    Set set;
    set.dtypes.reserve(items.size());
    for (const Value& item : items) {
      std::string_view name = MV_TRY(canon::as_str("carrier", "dtypes", item));
      set.dtypes.push_back(MV_TRY(dtype::Dtype::parse(name)));
    }
    // The order is checked, not repaired, so a set of dtypes has one accepted spelling. The check
    // runs on the parsed dtypes' own names.
    if (!sorted_unique(set.dtypes))
      return err::refuse(Code::SORT_ORDER, "carrier.dtypes must be sorted and unique");
    carrier = std::move(set);
  } else if (t == "same_as_logical") {
    carrier = SameAsLogical{};
  } else {
    return err::refusef(Code::UNKNOWN_RELATION, "carrier tag {} is outside the closed grammar",
                        err::quote(t));
  }
  MV_TRY(f.done());
  return carrier;
}

// Names are written in the order held. A set built in code out of order is not sorted here, and
// `from_value` would refuse the result.
Value Carrier::to_value() const {
  if (const Set* s = std::get_if<Set>(&form)) {
    Value::Arr names;
    names.reserve(s->dtypes.size());
    for (dtype::Dtype d : s->dtypes) names.push_back(Value::str(d.name()));
    return Value::obj({{"dtypes", Value::arr(std::move(names))}, {"t", Value::str("set")}});
  }
  return Value::obj({{"t", Value::str("same_as_logical")}});
}

// A set looks at the stored dtype alone and ignores the logical one. The linear search does not
// depend on the list being sorted, so sets built in code work as well.
bool Carrier::admits(dtype::Dtype stored, dtype::Dtype logical) const {
  if (const Set* s = std::get_if<Set>(&form))
    return std::find(s->dtypes.begin(), s->dtypes.end(), stored) != s->dtypes.end();
  return stored == logical;
}

}  // namespace morvelin_core::relation
