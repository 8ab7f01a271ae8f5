/*
 * Turns stored header bytes into a Header and back, and also measures, prices and hashes that
 * form. Decoding runs one pass over a shared Decoder and field Path, validates the result, then
 * writes it out again to compare with the input. Writing goes through encode_header_into, whose
 * sink either holds the bytes or just counts them. The size functions restate the writer's layout
 * as arithmetic, and encoded_tensor_identity hashes a tensor whose parts come from the same
 * encode_part. A layout change therefore has to reach reader, writer and size functions together.
 */
#include "core/header/header_cbor.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/encoding/spec_cbor.hpp"

namespace morvelin_core::cbor {

using err::Code;
using header::Body;
using header::Header;

namespace {

// The field path of the item being read, grown and shrunk while the reader
// descends. Labels are views into one buffer, so reading a field costs no
// allocation; a refusal copies the label it was given.
class Path {
 public:
  // len_ is initialised from buf_, which works because buf_ is declared first. The reserve spares
  // paths of ordinary length a reallocation while labels are appended.
  explicit Path(std::string_view root) : buf_(root), len_(buf_.size()) { buf_.reserve(256); }

  // Restores the path's length when the reader leaves a list element.
  class Scope {
   public:
    Scope(Path& path, std::size_t saved) : path_(path), saved_(saved) {}
    // Resets the length alone; stale text stays in buf_ until the next call on the Path cuts it
    // off. This also runs when a refusal returns early from inside a loop.
    ~Scope() { path_.len_ = saved_; }
    // A copy would reset the length a second time, perhaps after the reader has entered another
    // element.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Path& path_;
    std::size_t saved_;
  };

  // Descends into "{path}.{field}[{index}]" until the scope ends.
  [[nodiscard]] Scope enter(std::string_view field, std::size_t index) {
    // From "header", enter("configs", 2) saves 6, writes "header.configs[2]" and sets len_ to 17.
    // Scopes must close innermost first, and the caller must name the result, since a discarded
    // Scope would undo the step at once.
    std::size_t saved = len_;
    buf_.resize(len_);
    fmt::format_int digits(index);
    buf_.append(".").append(field).append("[").append(digits.data(), digits.size()).append("]");
    len_ = buf_.size();
    return Scope(*this, saved);
  }
  // The current path; valid until the next call on this Path.
  std::string_view here() {
    buf_.resize(len_);
    return buf_;
  }
  // "{path}.{field}"; valid until the next call on this Path.
  std::string_view with(std::string_view field) {
    // Text left by an earlier with() is dropped first. len_ stays put, so a plain field needs no
    // scope. Two labels from one Path can't be held together, because the second call rewrites the
    // buffer under the first.
    buf_.resize(len_);
    buf_.append(".").append(field);
    return buf_;
  }

 private:
  std::string buf_;
  // Length of the real path within buf_; characters beyond it are a leftover field name. It
  // doesn't exceed buf_.size(), so the resize calls cut and don't pad.
  std::size_t len_;
};

// The dtype reader of the layout: an unsigned code of at most 11.
err::Result<dtype::Dtype> read_dtype(Decoder& d, std::string_view label) {
  return decode_dtype(d, label);
}

// Chooses the body form from the CBOR type of the next item: a byte string is inline content, an
// array is a list of segment refs. The path is still the part's own here, so the two refusals
// formatted below add ".body" themselves.
err::Result<Body> read_body(Decoder& d, Path& path) {
  auto type = d.datatype();
  if (!type) return malformed(path.here(), type.error());
  if (*type == Type::Bytes) {
    auto bytes = d.bytes();
    if (!bytes) return malformed(path.here(), bytes.error());
    // A body of exactly kInlineCap bytes passes. The test comes before the copy into Body::Inline.
    if (bytes->size() > header::kInlineCap)
      return err::refusef(Code::INLINE_THRESHOLD, "{}.body: {} inline bytes exceeds {}",
                          path.here(), bytes->size(), header::kInlineCap);
    return Body{Body::Inline{{bytes->begin(), bytes->end()}}};
  }
  if (*type == Type::Array) {
    // The count is whatever the input claims, so it has to be held to kRefCap before it reaches
    // reserve; a few bytes could otherwise ask for a huge allocation.
    std::uint64_t n = MV_TRY(list_len(d, path.with("segments"), header::kRefCap, true));
    Body::Segments seg;
    seg.refs.reserve(static_cast<std::size_t>(n));
    for (std::size_t s = 0; s < n; ++s) {
      auto scope = path.enter("segments", s);
      seg.refs.push_back(MV_TRY(decode_ref(d, path.here())));
    }
    return Body{std::move(seg)};
  }
  return err::refusef(Code::WRONG_TYPE, "{}.body: expected bytes or array, got {}", path.here(),
                      type_name(*type));
}

// Reads the five positions in stored order, with `path` already at this tensor. `spec_ids` must
// hold the ids of the whole encodings list, because the stored index is resolved here.
err::Result<header::KeyedTensor> read_tensor(Decoder& d, Path& path,
                                             std::span<const std::string> spec_ids) {
  header::KeyedTensor kt;
  header::Tensor& t = kt.tensor;
  MV_TRY(exact_array(d, path.here(), 5));
  kt.key = MV_TRY(text(d, path.with("key"), header::kKeyCap));
  t.dtype = MV_TRY(read_dtype(d, path.with("dtype")));
  t.shape = MV_TRY(decode_shape(d, path.with("shape")));
  std::uint64_t k = MV_TRY(uint(d, path.with("encoding")));
  // With three encodings, indices 0 to 2 pass and 3 is refused. The comparison is made on the
  // 64-bit value, before the cast to size_t.
  if (k >= spec_ids.size())
    return err::refusef(Code::ENCODING_MISMATCH, "{}: encoding index {} outside {} entries",
                        path.here(), k, spec_ids.size());
  // The tensor keeps the id text rather than the index, so its meaning doesn't hang on the order
  // of the list. The writer looks the position up again.
  t.encoding = spec_ids[static_cast<std::size_t>(k)];
  std::uint64_t n = MV_TRY(list_len(d, path.with("parts"), header::kPartCap, true));
  t.parts.reserve(static_cast<std::size_t>(n));
  for (std::size_t m = 0; m < n; ++m) {
    auto scope = path.enter("parts", m);
    header::RolePart rp;
    MV_TRY(exact_array(d, path.here(), 4));
    rp.role = MV_TRY(text(d, path.with("role"), header::kNameCap));
    rp.part.dtype = MV_TRY(read_dtype(d, path.with("dtype")));
    rp.part.shape = MV_TRY(decode_shape(d, path.with("shape")));
    rp.part.body = MV_TRY(read_body(d, path));
    t.parts.push_back(std::move(rp));
  }
  return kt;
}

// Reads the top-level items in their stored order. Encodings must come before components, since
// read_tensor needs their ids.
err::Result<Header> read_header(Decoder& d) {
  Header h;
  Path path("header");
  MV_TRY(exact_array(d, path.here(), 5));
  std::string format = MV_TRY(text(d, path.with("format"), 64));
  // Tested before the lists, so a document of another format isn't read by this layout.
  if (format != header::kFormat)
    return err::refusef(Code::UNKNOWN_FORMAT, "Header: format {} != {}", err::quote(format),
                        err::quote(header::kFormat));

  // `n` is reused for the count of each top-level list. The last argument is false for lists the
  // layout lets be empty and true for those with a minimum of one.
  std::uint64_t n = MV_TRY(list_len(d, path.with("configs"), 256, false));
  h.configs.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    auto scope = path.enter("configs", i);
    header::Config c;
    MV_TRY(exact_array(d, path.here(), 2));
    c.name = MV_TRY(text(d, path.with("name"), header::kNameCap));
    auto bytes = d.bytes();
    if (!bytes) return malformed(path.with("canonical_json"), bytes.error());
    // The explicit length keeps any zero bytes in the text. The JSON is not parsed at this point.
    c.canonical_json.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    h.configs.push_back(std::move(c));
  }

  n = MV_TRY(list_len(d, path.with("assets"), 65536, false));
  h.assets.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    auto scope = path.enter("assets", i);
    header::NamedAsset na;
    MV_TRY(exact_array(d, path.here(), 5));
    na.name = MV_TRY(text(d, path.with("name"), 4096));
    na.asset.logical_digest = MV_TRY(digest_hex(d, path.with("logical_digest")));
    na.asset.logical_length = MV_TRY(uint(d, path.with("logical_length")));
    na.asset.media_type = MV_TRY(text(d, path.with("media_type"), header::kMediaTypeCap));
    std::uint64_t segments = MV_TRY(list_len(d, path.with("segments"), 65536, true));
    na.asset.segments.reserve(static_cast<std::size_t>(segments));
    for (std::size_t j = 0; j < segments; ++j) {
      // Nests inside the asset's scope, giving for example "header.assets[0].segments[3]", and
      // puts the path back to the asset at the end of each round.
      auto inner = path.enter("segments", j);
      na.asset.segments.push_back(MV_TRY(decode_ref(d, path.here())));
    }
    h.assets.push_back(std::move(na));
  }

  n = MV_TRY(list_len(d, path.with("encodings"), 65536, true));
  h.encodings.reserve(static_cast<std::size_t>(n));
  // Runs parallel to h.encodings: entry i is the id of encoding i. Each id is computed once here
  // instead of once per tensor.
  std::vector<std::string> spec_ids;
  spec_ids.reserve(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    auto scope = path.enter("encodings", i);
    h.encodings.push_back(MV_TRY(decode_encoding_from(d, path.here())));
    spec_ids.push_back(h.encodings.back().object_id());
  }

  n = MV_TRY(list_len(d, path.with("components"), header::kComponentCap, false));
  h.components.reserve(static_cast<std::size_t>(n));
  // Sums the claimed counts across components. With a cap of 100,000, components of 60,000 and
  // 50,000 tensors each pass their own check, but the second brings the total to 110,000 and is
  // refused.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto scope = path.enter("components", i);
    header::Component comp;
    MV_TRY(exact_array(d, path.here(), 2));
    comp.name = MV_TRY(text(d, path.with("name"), header::kNameCap));
    std::uint64_t count = MV_TRY(list_len(d, path.with("tensors"), header::kTensorCap, true));
    // The whole-header cap is held before a tensor of this component is
    // read or stored.
    total += count;
    if (total > header::kTensorCap)
      return err::refuse(Code::COUNT_CAP, "whole-header tensor count over cap");
    comp.tensors.reserve(static_cast<std::size_t>(count));
    for (std::size_t j = 0; j < count; ++j) {
      auto inner = path.enter("tensors", j);
      comp.tensors.push_back(MV_TRY(read_tensor(d, path, spec_ids)));
    }
    h.components.push_back(std::move(comp));
  }
  return h;
}

}  // namespace

err::Result<Header> decode_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kHeaderCap)
    return err::refusef(Code::SIZE_CAP, "header is {} bytes, cap is {}", bytes.size(), kHeaderCap);
  Decoder d(bytes);
  Header h = MV_TRY(read_header(d));
  // read_header stops after one document, so anything left over is reported here with its offset
  // rather than as a failed comparison below.
  if (d.remaining() != 0)
    return err::refusef(Code::TRAILING_BYTES, "header: trailing bytes at offset {}",
                        d.position());
  MV_TRY(h.validate_structure());
  // The input size is passed as the hint because a canonical input re-encodes to exactly that many
  // bytes.
  std::vector<std::uint8_t> again = MV_TRY(encode_header_unvalidated(h, bytes.size()));
  // The four-iterator form also compares lengths. If a reader accepted the integer 5 in its
  // two-byte form 18 05, the writer would give 05 and the header would be refused here.
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    return err::refuse(Code::NONCANONICAL_ENCODING,
                       "stored header bytes are not the restricted deterministic CBOR encoding "
                       "of their content");
  return h;
}

// The encoder and the encode_* helpers append to the same sink, so the call order is the stored
// order, and four items must follow the array head. Tensor identities are built from these bytes
// too, so changing them changes those identities.
err::Result<void> encode_part(Bounded& sink, std::string_view role, const header::Part& part) {
  Encoder e(sink);
  MV_TRY(emit("part", e.array(4)));
  MV_TRY(emit("part.role", e.text(role)));
  MV_TRY(encode_dtype(sink, part.dtype, "part.dtype"));
  MV_TRY(encode_shape(sink, part.shape));
  if (const Body::Inline* in = part.body.if_inline()) return emit("part.inline", e.bytes(in->bytes));
  const auto& refs = std::get<Body::Segments>(part.body.v).refs;
  MV_TRY(emit("part.segments", e.array(refs.size())));
  for (const ids::ObjectRef& r : refs) MV_TRY(encode_ref(sink, r));
  return {};
}

namespace {

// The header into `sink`: the one writer of both the stored bytes and their
// measured size.
err::Result<void> encode_header_into(Bounded& sink, const Header& h) {
  // When one encoding id is listed twice the later position wins.
  std::unordered_map<std::string, std::size_t> position;
  // With ids A, B, A the map holds A at 2. A tensor stored with index 0 would be written back with
  // 2, so decode_header wouldn't accept those bytes.
  position.reserve(h.encodings.size());
  for (std::size_t i = 0; i < h.encodings.size(); ++i)
    position.insert_or_assign(h.encodings[i].object_id(), i);

  Encoder e(sink);
  MV_TRY(emit("header", e.array(5)));
  MV_TRY(emit("header.format", e.text(header::kFormat)));

  MV_TRY(emit("header.configs", e.array(h.configs.size())));
  for (const header::Config& c : h.configs) {
    MV_TRY(emit("config", e.array(2)));
    MV_TRY(emit("config.name", e.text(c.name)));
    MV_TRY(emit("config.canonical_json",
                e.bytes({reinterpret_cast<const std::uint8_t*>(c.canonical_json.data()),
                         c.canonical_json.size()})));
  }

  MV_TRY(emit("header.assets", e.array(h.assets.size())));
  for (const header::NamedAsset& na : h.assets) {
    MV_TRY(emit("asset", e.array(5)));
    MV_TRY(emit("asset.name", e.text(na.name)));
    // The model holds the digest as hex text while the document stores raw bytes, so 64 characters
    // become 32 bytes.
    auto digest = MV_TRY(digest_bytes("asset logical digest", na.asset.logical_digest));
    MV_TRY(emit("asset.logical_digest", e.bytes(digest)));
    MV_TRY(emit("asset.logical_length", e.uint(na.asset.logical_length)));
    MV_TRY(emit("asset.media_type", e.text(na.asset.media_type)));
    MV_TRY(emit("asset.segments", e.array(na.asset.segments.size())));
    for (const ids::ObjectRef& r : na.asset.segments) MV_TRY(encode_ref(sink, r));
  }

  MV_TRY(emit("header.encodings", e.array(h.encodings.size())));
  for (const spec::EncodingSpec& s : h.encodings) MV_TRY(encode_encoding_into(sink, s));

  MV_TRY(emit("header.components", e.array(h.components.size())));
  for (const header::Component& comp : h.components) {
    MV_TRY(emit("component", e.array(2)));
    MV_TRY(emit("component.name", e.text(comp.name)));
    MV_TRY(emit("component.tensors", e.array(comp.tensors.size())));
    for (const header::KeyedTensor& kt : comp.tensors) {
      const header::Tensor& t = kt.tensor;
      MV_TRY(emit("tensor", e.array(5)));
      MV_TRY(emit("tensor.key", e.text(kt.key)));
      MV_TRY(encode_dtype(sink, t.dtype, "tensor.dtype"));
      MV_TRY(encode_shape(sink, t.shape));
      auto pos = position.find(t.encoding);
      // Reached when a tensor names an encoding the header doesn't list. The sink already holds
      // part of the document by then, and the callers drop it with the error.
      if (pos == position.end())
        return err::refusef(Code::ENCODING_MISMATCH, "{}: encoding {} is not listed", kt.key,
                            t.encoding);
      MV_TRY(emit("tensor.encoding", e.uint(pos->second)));
      MV_TRY(emit("tensor.parts", e.array(t.parts.size())));
      for (const header::RolePart& rp : t.parts) MV_TRY(encode_part(sink, rp.role, rp.part));
    }
  }
  return {};
}

}  // namespace

err::Result<std::vector<std::uint8_t>> encode_header_unvalidated(const Header& h, std::size_t size_hint) {
  Bounded sink(size_hint);
  MV_TRY(encode_header_into(sink, h));
  return std::move(sink).take();
}

err::Result<std::size_t> encoded_header_size(const Header& h) {
  // The same writer runs against a sink that counts, so lookups and digest conversion happen here
  // as well and fail in the same way.
  Bounded sink = Bounded::counting();
  MV_TRY(encode_header_into(sink, h));
  return sink.size();
}

namespace {

// Serves byte strings as well as texts, since CBOR gives both the same length head. Ten bytes take
// 1 + 10 = 11; 24 bytes need a two-byte head and take 26.
std::uint64_t text_size(std::uint64_t bytes) noexcept { return head_size(bytes) + bytes; }

std::uint64_t shape_size(std::span<const std::uint64_t> dims) noexcept {
  std::uint64_t n = head_size(dims.size());
  for (std::uint64_t extent : dims) n += head_size(extent);
  return n;
}

}  // namespace

std::uint64_t component_size(std::string_view name, std::uint64_t tensors) noexcept {
  return head_size(2) + text_size(name.size()) + head_size(tensors);
}

// A 5-character key, dtype code 1, shape [4, 300], encoding 0 and one part give 1 + 6 + 1 + (1 + 1
// + 3) + 1 + 1 = 15. The parts' own bytes must be added by the caller.
std::uint64_t tensor_size(std::string_view key, dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                          std::uint64_t encoding, std::uint64_t parts) noexcept {
  return head_size(5) + text_size(key.size()) + head_size(dtype.code()) + shape_size(shape) + head_size(encoding) +
         head_size(parts);
}

std::uint64_t part_size(std::string_view role, dtype::Dtype dtype, std::span<const std::uint64_t> shape) noexcept {
  return head_size(4) + text_size(role.size()) + head_size(dtype.code()) + shape_size(shape);
}

std::uint64_t inline_body_size(std::uint64_t bytes) noexcept { return text_size(bytes); }

std::uint64_t segments_head_size(std::uint64_t segments) noexcept { return head_size(segments); }

// With a 32-byte digest and a length of 1000 this is 1 + (2 + 32) + 3 = 38.
std::uint64_t ref_size(std::uint64_t length) noexcept {
  return head_size(2) + text_size(kDigestSize) + head_size(length);
}

// Follows the body branch of encode_part. Two refs of length 1000 give 1 + 2 * 38 = 77.
std::uint64_t body_size(const header::Body& body) noexcept {
  if (const Body::Inline* in = body.if_inline()) return inline_body_size(in->bytes.size());
  const auto& refs = std::get<Body::Segments>(body.v).refs;
  std::uint64_t n = segments_head_size(refs.size());
  for (const ids::ObjectRef& r : refs) n += ref_size(r.length);
  return n;
}

err::Result<std::string> encoded_tensor_identity(const header::Tensor& tensor) {
  Bounded sink;
  Encoder e(sink);
  MV_TRY(emit("tensor identity", e.array(5)));
  MV_TRY(emit("tensor identity domain", e.text("morvelin.encoded-tensor/1")));
  MV_TRY(encode_dtype(sink, tensor.dtype, "tensor identity dtype"));
  MV_TRY(encode_shape(sink, tensor.shape));
  // Written as id text, not as an index: an index would change with the encodings list of
  // whichever header holds the tensor.
  MV_TRY(emit("tensor identity encoding", e.text(tensor.encoding)));
  MV_TRY(emit("tensor identity parts", e.array(tensor.parts.size())));
  // Bodies are hashed in their stored form, so the same content held inline and in segments gives
  // two different identities.
  for (const auto& rp : tensor.parts) MV_TRY(encode_part(sink, rp.role, rp.part));
  return ids::object_id(sink.bytes());
}

}  // namespace morvelin_core::cbor
