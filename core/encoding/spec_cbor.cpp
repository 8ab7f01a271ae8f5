/*
 * Converts encodings between EncodingSpec and nested CBOR, a tree of arrays whose items are known
 * by position alone. An encoding holds logical dtypes, an optional rank, roles and optional
 * vectors, in that order. Carriers, relations and dims open with a variant code, and each reader
 * checks code and array length as a pair before it reads operands. Decoding fills a spec from the
 * bytes, then passes it through EncodingSpec::from_value; encode_encoding validates the same way,
 * while encode_encoding_into writes the spec as given. decode_encoding re-encodes its result and
 * compares bytes, so readers and writers must change together.
 */
#include "core/encoding/spec_cbor.hpp"

#include <algorithm>
#include <string>

namespace morvelin_core::cbor {

using err::Code;
using err::Result;
using relation::Carrier;
using relation::Dim;
using relation::Relation;
using spec::EncodingSpec;

namespace {

// The most dtypes a dtype list may hold in nested form.
constexpr std::uint64_t kDtypeListCap = 32;

Result<std::vector<dtype::Dtype>> decode_dtypes(Decoder& d, std::string_view list_label,
                                                std::string_view item_label) {
  std::uint64_t n = MV_TRY(list_len(d, list_label, kDtypeListCap, true));
  std::vector<dtype::Dtype> out;
  out.reserve(static_cast<std::size_t>(n));
  // Entries keep their input order, and repeats stay in. EncodingSpec::to_value keeps the order of
  // the logical dtypes too, so the sorted_unique check in from_value judges the order found in the
  // bytes.
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(MV_TRY(decode_dtype(d, item_label)));
  return out;
}

Result<Carrier> decode_carrier(Decoder& d, std::string_view label) {
  std::uint64_t n = MV_TRY(list_len(d, label, 2, true));
  std::uint64_t t = MV_TRY(uint(d, fmt::format("{}.tag", label)));
  // The array length counts the tag: [0] is the logical dtype, [1, dtypes] a set. A mixed pair
  // such as tag 0 with length 2 matches neither case and is refused with its second item unread.
  if (t == 0 && n == 1) return Carrier::same_as_logical();
  if (t == 1 && n == 2)
    return Carrier::set(MV_TRY(
        decode_dtypes(d, fmt::format("{}.dtypes", label), fmt::format("{}.dtype", label))));
  return err::refusef(Code::UNKNOWN_RELATION, "{}: carrier tag/arity ({},{}) is unknown", label, t,
                      n);
}

Result<Relation> decode_relation(Decoder& d, std::string_view label) {
  std::uint64_t n = MV_TRY(list_len(d, label, 2, true));
  std::uint64_t t = MV_TRY(uint(d, fmt::format("{}.tag", label)));
  if (t == 0 && n == 1) return Relation::same();
  if (t == 1 && n == 2) {
    // An empty dims list is a valid relation, a scalar stored shape, hence the different last
    // argument from the other lists here.
    std::uint64_t count =
        MV_TRY(list_len(d, fmt::format("{}.dims", label), relation::kDimCap, false));
    std::vector<Dim> dims;
    dims.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k)
      dims.push_back(MV_TRY(decode_dim(d, fmt::format("{}.dims[{}]", label, k))));
    return Relation::dims(std::move(dims));
  }
  return err::refusef(Code::UNKNOWN_RELATION, "{}: relation tag/arity ({},{}) is unknown", label,
                      t, n);
}

Result<void> put_dtypes(Bounded& sink, std::span<const dtype::Dtype> dtypes,
                        std::string_view list_label, std::string_view item_label) {
  MV_TRY(emit(list_label, Encoder(sink).array(dtypes.size())));
  for (dtype::Dtype dt : dtypes) MV_TRY(encode_dtype(sink, dt, item_label));
  return {};
}

Result<void> put_dim(Bounded& sink, const Dim& dim) {
  Encoder e(sink);
  struct Operand {
    std::string_view label;
    std::uint64_t value;
  };
  // Three slots fit the longest form, ceil_block. The operands are gathered before anything is
  // written because a CBOR array states its length ahead of its items.
  Operand ops[3];
  std::size_t n = 0;
  if (const auto* a = std::get_if<Dim::Axis>(&dim.form)) {
    ops[n++] = {"encoding.dim.axis", a->axis};
  } else if (const auto* v = std::get_if<Dim::Div>(&dim.form)) {
    ops[n++] = {"encoding.dim.axis", v->axis};
    ops[n++] = {"encoding.dim.by", v->by};
  } else if (const auto* c = std::get_if<Dim::CeilDiv>(&dim.form)) {
    ops[n++] = {"encoding.dim.axis", c->axis};
    ops[n++] = {"encoding.dim.by", c->by};
  } else if (const auto* b = std::get_if<Dim::CeilBlock>(&dim.form)) {
    ops[n++] = {"encoding.dim.axis", b->axis};
    ops[n++] = {"encoding.dim.block", b->block};
    ops[n++] = {"encoding.dim.mul", b->mul};
  } else if (const auto* el = std::get_if<Dim::ElementsDiv>(&dim.form)) {
    ops[n++] = {"encoding.dim.by", el->by};
  } else {
    ops[n++] = {"encoding.dim.value", std::get<Dim::Lit>(dim.form).value};
  }
  // The extra item is the variant code. CeilBlock with axis 1, block 32 and mul 2 gives n = 3 and
  // is written as the array [3, 1, 32, 2], which decode_dim matches against kArity[3] = 4.
  MV_TRY(emit("encoding.dim", e.array(1 + n)));
  MV_TRY(emit("encoding.dim.tag", e.uint(dim.code())));
  for (std::size_t i = 0; i < n; ++i) MV_TRY(emit(ops[i].label, e.uint(ops[i].value)));
  return {};
}

}  // namespace

// Operands are read in the order put_dim writes them. A zero by, block, mul or value is not
// refused here; for a whole encoding that check comes with from_value in decode_encoding_from.
Result<Dim> decode_dim(Decoder& d, std::string_view label) {
  std::uint64_t n = MV_TRY(list_len(d, label, 4, true));
  std::uint64_t c = MV_TRY(uint(d, fmt::format("{}.tag", label)));
  // Each code has one arity: its operand count plus the code itself.
  constexpr std::uint64_t kArity[] = {2, 3, 3, 4, 2, 2};
  // The range test must come first, since it keeps an unknown code from indexing past the table.
  if (c >= std::size(kArity) || kArity[c] != n)
    return err::refusef(Code::UNKNOWN_RELATION, "{}: dimension tag/arity ({},{}) is unknown",
                        label, c, n);
  auto operand = [&](std::string_view name) -> Result<std::uint64_t> {
    return uint(d, fmt::format("{}.{}", label, name));
  };
  switch (c) {
    case 0:
      return Dim(Dim::Axis{MV_TRY(operand("axis"))});
    case 1: {
      Dim::Div v;
      v.axis = MV_TRY(operand("axis"));
      v.by = MV_TRY(operand("by"));
      return Dim(v);
    }
    case 2: {
      Dim::CeilDiv v;
      v.axis = MV_TRY(operand("axis"));
      v.by = MV_TRY(operand("by"));
      return Dim(v);
    }
    case 3: {
      Dim::CeilBlock v;
      v.axis = MV_TRY(operand("axis"));
      v.block = MV_TRY(operand("block"));
      v.mul = MV_TRY(operand("mul"));
      return Dim(v);
    }
    case 4:
      return Dim(Dim::ElementsDiv{MV_TRY(operand("by"))});
    // Only code 5 gets here, as larger codes were refused above.
    default:
      return Dim(Dim::Lit{MV_TRY(operand("value"))});
  }
}

Result<EncodingSpec> decode_encoding_from(Decoder& d, std::string_view label) {
  MV_TRY(exact_array(d, label, 4));
  EncodingSpec spec;
  spec.logical_dtypes = MV_TRY(decode_dtypes(d, fmt::format("{}.logical_dtypes", label),
                                             fmt::format("{}.logical_dtype", label)));
  // The rank is taken as read; from_value later holds it to 1..=32 and requires it when a role
  // uses dims.
  spec.logical_rank = MV_TRY(decode_optional(d, fmt::format("{}.logical_rank", label), uint));

  std::uint64_t n = MV_TRY(list_len(d, fmt::format("{}.roles", label), spec::kRoleCap, true));
  spec.roles.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    // The index goes into the label so that a refusal can point at one role, as in
    // "encoding.roles[2].name".
    std::string r = fmt::format("{}.roles[{}]", label, i);
    MV_TRY(exact_array(d, r, 3));
    std::string name = MV_TRY(text(d, fmt::format("{}.name", r), spec::kRoleNameCap));
    spec::Role role;
    role.carrier = MV_TRY(decode_carrier(d, fmt::format("{}.carrier", r)));
    role.shape = MV_TRY(decode_relation(d, fmt::format("{}.shape", r)));
    spec.roles.emplace_back(std::move(name), std::move(role));
  }

  spec.vectors = MV_TRY(decode_optional(d, fmt::format("{}.vectors", label), decode_ref));

  // Whatever enters through CBOR passes exactly the rules of the canonical
  // reader, so the two forms admit the same encodings.
  return EncodingSpec::from_value(spec.to_value());
}

// Runs no validation and writes roles in their stored order. All the helpers append to the same
// sink, so the order of calls is the order of the bytes. After a refusal the items already written
// are not taken back here.
Result<void> encode_encoding_into(Bounded& sink, const EncodingSpec& spec) {
  Encoder e(sink);
  MV_TRY(emit("encoding", e.array(4)));
  MV_TRY(put_dtypes(sink, spec.logical_dtypes, "encoding.logical_dtypes",
                    "encoding.logical_dtype"));
  MV_TRY(encode_optional(sink, spec.logical_rank, [](Bounded& s, std::uint64_t rank) {
    return emit("encoding.logical_rank", Encoder(s).uint(rank));
  }));
  MV_TRY(emit("encoding.roles", e.array(spec.roles.size())));
  for (const auto& [name, role] : spec.roles) {
    MV_TRY(emit("encoding.role", e.array(3)));
    MV_TRY(emit("encoding.role.name", e.text(name)));
    // The literal tags 1 and 0 must stay equal to the alternative indices of Carrier::Form, and
    // those below to the indices of Relation::Form; reordering either variant would break the
    // match.
    if (const auto* set = std::get_if<Carrier::Set>(&role.carrier.form)) {
      MV_TRY(emit("encoding.carrier", e.array(2)));
      MV_TRY(emit("encoding.carrier.tag", e.uint(1)));
      MV_TRY(put_dtypes(sink, set->dtypes, "encoding.carrier.dtypes", "encoding.carrier.dtype"));
    } else {
      MV_TRY(emit("encoding.carrier", e.array(1)));
      MV_TRY(emit("encoding.carrier.tag", e.uint(0)));
    }
    if (const auto* dims = std::get_if<Relation::Dims>(&role.shape.form)) {
      MV_TRY(emit("encoding.relation", e.array(2)));
      MV_TRY(emit("encoding.relation.tag", e.uint(1)));
      MV_TRY(emit("encoding.relation.dims", e.array(dims->dims.size())));
      for (const Dim& dim : dims->dims) MV_TRY(put_dim(sink, dim));
    } else {
      MV_TRY(emit("encoding.relation", e.array(1)));
      MV_TRY(emit("encoding.relation.tag", e.uint(0)));
    }
  }
  return encode_optional(sink, spec.vectors, encode_ref);
}

Result<std::vector<std::uint8_t>> encode_encoding(const EncodingSpec& spec) {
  // The round trip does more than check: to_value sorts roles by name, so a spec holding "b"
  // before "a" is encoded with "a" first. Unsorted logical dtypes are refused instead.
  EncodingSpec checked = MV_TRY(EncodingSpec::from_value(spec.to_value()));
  Bounded sink;
  MV_TRY(encode_encoding_into(sink, checked));
  return std::move(sink).take();
}

Result<EncodingSpec> decode_encoding(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kEncodingCap)
    return err::refuse(Code::SIZE_CAP, "nested encoding exceeds its cap");
  Decoder d(bytes);
  EncodingSpec spec = MV_TRY(decode_encoding_from(d, "encoding"));
  auto noncanonical = [] {
    return err::refuse(Code::NONCANONICAL_ENCODING,
                       "encoding bytes are not the exact nested deterministic CBOR value");
  };
  // Bytes left after the encoding are refused, even if the encoding itself is valid.
  if (d.remaining() != 0) return noncanonical();
  std::vector<std::uint8_t> again = MV_TRY(encode_encoding(spec));
  // Catches what decoding normalised. Roles stored as "b", "a" come back sorted, so the second
  // encoding differs from the input and is refused. This leaves one byte string per encoding,
  // which an id hashed from those bytes relies on.
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) return noncanonical();
  return spec;
}

}  // namespace morvelin_core::cbor
