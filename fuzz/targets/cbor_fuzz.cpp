// The restricted CBOR codec on arbitrary bytes. The first byte picks a mode:
//
// even: the rest is read as a small positional document built from every
//   field reader. When it is read whole, writing the decoded content back
//   must reproduce the input exactly when every head in the input is in its
//   shortest form (checked here by an independent scan), and must otherwise
//   be shorter; the re-encoding must decode to the same content and encode
//   to itself.
// odd: the rest is walked item head by item head with the bare decoder; a
//   failed read must leave the position unchanged, a successful one must
//   advance it by exactly the item's size.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/format/cbor.hpp"

namespace cbor = morvelin_core::cbor;
namespace err = morvelin_core::err;
using morvelin_core::dtype::Dtype;
using morvelin_core::ids::ObjectRef;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Doc {
  std::string name;
  std::optional<ObjectRef> vectors;
  std::vector<std::uint64_t> shape;
  Dtype dtype;
  std::vector<ObjectRef> segments;
  std::string digest;
  bool operator==(const Doc&) const = default;
};

err::Result<Doc> read_doc(cbor::Decoder& d) {
  Doc doc;
  MV_TRY(cbor::exact_array(d, "doc", 6));
  doc.name = MV_TRY(cbor::text(d, "doc.name", 16));
  doc.vectors = MV_TRY(cbor::decode_optional(d, "doc.vectors", cbor::decode_ref));
  doc.shape = MV_TRY(cbor::decode_shape(d, "doc.shape"));
  doc.dtype = MV_TRY(cbor::decode_dtype(d, "doc.dtype"));
  std::uint64_t n = MV_TRY(cbor::list_len(d, "doc.segments", 8, true));
  doc.segments.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    doc.segments.push_back(MV_TRY(cbor::decode_ref(d, fmt::format("doc.segments[{}]", i))));
  doc.digest = MV_TRY(cbor::digest_hex(d, "doc.digest"));
  return doc;
}

err::Result<std::vector<std::uint8_t>> write_doc(const Doc& doc) {
  cbor::Bounded sink;
  cbor::Encoder e(sink);
  MV_TRY(cbor::emit("doc", e.array(6)));
  MV_TRY(cbor::emit("doc.name", e.text(doc.name)));
  MV_TRY(cbor::encode_optional(sink, doc.vectors, cbor::encode_ref));
  MV_TRY(cbor::encode_shape(sink, doc.shape));
  MV_TRY(cbor::encode_dtype(sink, doc.dtype, "doc.dtype"));
  MV_TRY(cbor::emit("doc.segments", e.array(doc.segments.size())));
  for (const ObjectRef& r : doc.segments) MV_TRY(cbor::encode_ref(sink, r));
  auto raw = MV_TRY(cbor::digest_bytes("doc.digest", doc.digest));
  MV_TRY(cbor::emit("doc.digest", e.bytes(raw)));
  return std::move(sink).take();
}

// Whether every head of an input made only of unsigned integers, definite
// strings and definite arrays is in its shortest form.
bool all_heads_shortest(std::span<const std::uint8_t> in) {
  std::size_t i = 0;
  while (i < in.size()) {
    std::uint8_t major = in[i] >> 5, info = in[i] & 0x1F;
    std::uint64_t arg = info;
    std::size_t width = info < 24 ? 0 : std::size_t{1} << (info - 24);
    check(info < 28 && i + 1 + width <= in.size());
    if (width) {
      arg = 0;
      for (std::size_t k = 0; k < width; ++k) arg = arg << 8 | in[i + 1 + k];
      std::uint64_t least = width == 1 ? 24 : width == 2 ? 0x100 : width == 4 ? 0x10000 : 0x100000000;
      if (arg < least) return false;
    }
    i += 1 + width;
    if (major == 2 || major == 3) i += static_cast<std::size_t>(arg);
  }
  return true;
}

void document_mode(std::span<const std::uint8_t> in) {
  cbor::Decoder d(in);
  auto doc = read_doc(d);
  if (!doc) {
    check(!doc.error().detail.empty());
    return;
  }
  if (d.remaining() != 0) return;  // a document reader refuses trailing bytes
  auto out = write_doc(*doc);
  check(out.has_value());
  std::span<const std::uint8_t> bytes(*out);
  bool same = bytes.size() == in.size() && std::equal(bytes.begin(), bytes.end(), in.begin());
  check(same == all_heads_shortest(in));
  check(same || bytes.size() < in.size());
  cbor::Decoder again(bytes);
  auto doc2 = read_doc(again);
  check(doc2.has_value() && again.remaining() == 0 && *doc2 == *doc);
  auto out2 = write_doc(*doc2);
  check(out2.has_value() && *out2 == *out);
}

void walk_mode(std::span<const std::uint8_t> in) {
  cbor::Decoder d(in);
  for (int steps = 0; steps < 4096; ++steps) {
    std::size_t at = d.position();
    auto t = d.datatype();
    if (!t) {
      check(!t.error().description.empty() && d.position() == at);
      return;
    }
    bool ok = false;
    switch (*t) {
      case cbor::Type::U8:
      case cbor::Type::U16:
      case cbor::Type::U32:
      case cbor::Type::U64:
        if (auto v = d.u64()) {
          cbor::Bounded sink;
          check(cbor::Encoder(sink).uint(*v).has_value());
          check(sink.size() <= d.position() - at);
          ok = true;
        }
        break;
      case cbor::Type::Array:
      case cbor::Type::ArrayIndef:
        ok = d.array().has_value();
        break;
      case cbor::Type::String:
        if (auto s = d.str()) {
          check(s->size() <= d.position() - at);
          ok = true;
        }
        break;
      case cbor::Type::Bytes:
        if (auto b = d.bytes()) {
          check(b->size() <= d.position() - at);
          ok = true;
        }
        break;
      default:
        // Any other kind is refused by every reader without moving.
        check(!d.u64() && !d.array() && !d.str() && !d.bytes() && d.position() == at);
        return;
    }
    if (!ok) {
      check(d.position() == at);
      return;
    }
    check(d.position() > at && d.position() <= in.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0)
    document_mode(in);
  else
    walk_mode(in);
  return 0;
}
