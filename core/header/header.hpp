// The VaskTensors header: the one document of a checkpoint that names its
// config files, its other files (assets), the tensor encodings it uses and
// every tensor with the objects holding its bytes.
//
// A `Header` is a plain value that owns everything it reaches; copying it is
// a deep copy. Nothing here keeps state between calls: every operation is a
// pure function of its arguments and may run on any number of threads at
// once, except `Closure::insert`, which needs exclusive access to its closure.
//
// Validation comes in two layers. `validate_structure` checks the header on
// its own (order, grammar, caps, body sizes); every header passes it before
// it is encoded, hashed, rendered or served. `validate` also checks each
// tensor against the encoding it cites. `admit_for_serving`
// further requires that this runtime can execute every embedded encoding.
//
// A header is stored only as restricted deterministic CBOR (core/header_cbor
// holds the codec); its identity is the object reference of those bytes. The
// diagnostic form is a canonical JSON rendering that reads back into an
// equal header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/spec.hpp"

namespace morvelin_core::header {

using dtype::Dtype;
using ids::ObjectRef;

// The format tag the CBOR form opens with and the diagnostic form carries.
inline constexpr std::string_view kFormat = "vasktensors/1";
// A part of at most this many bytes is inline; a larger one is segmented.
inline constexpr std::uint64_t kInlineCap = 256;
// The length writers cut part bytes into (the last segment may be shorter).
inline constexpr std::uint64_t kSegmentSize = 67'108'864;
// Whole-header limits.
inline constexpr std::size_t kComponentCap = 256;
inline constexpr std::size_t kTensorCap = 100'000;
inline constexpr std::size_t kPartCap = 16;
inline constexpr std::uint64_t kRefCap = 65'536;
inline constexpr std::uint64_t kByteCap = std::uint64_t{1} << 50;
// Name caps: config names, component names and roles; tensor keys.
inline constexpr std::size_t kNameCap = 128;
inline constexpr std::size_t kKeyCap = 4096;
inline constexpr std::size_t kMediaTypeCap = 128;
// The largest config text `canonical_config` reads.
inline constexpr std::size_t kConfigTextCap = 67'108'864;

// A non-tensor file of the model, stored as segment objects.
struct Asset {
  std::string logical_digest;  // SHA-256 of the whole file, 64 lowercase hex
  std::uint64_t logical_length = 0;
  std::string media_type;  // 1..128 printable ASCII bytes
  std::vector<ObjectRef> segments;  // concatenated in order, they are the file

  bool operator==(const Asset&) const = default;
};

// Where a part's bytes are. Inline exactly when the part's byte size is at
// most 256; segmented otherwise. The part's dtype and shape alone decide the
// byte size; the body must agree with it (`Part::check_bytes`).
struct Body {
  struct Inline {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Inline&) const = default;
  };
  struct Segments {
    std::vector<ObjectRef> refs;  // concatenated in order, they are the bytes
    bool operator==(const Segments&) const = default;
  };
  std::variant<Inline, Segments> v;

  // The variant's payload, or null when the body is the other kind.
  const Inline* if_inline() const noexcept { return std::get_if<Inline>(&v); }
  const Segments* if_segments() const noexcept { return std::get_if<Segments>(&v); }

  bool operator==(const Body&) const = default;
};

// One window of a segmented part (see `Part::locate`).
struct Span {
  ObjectRef segment;
  std::size_t index = 0;      // position in the part's segment list
  std::uint64_t offset = 0;   // where the read starts inside the segment
  std::uint64_t length = 0;

  bool operator==(const Span&) const = default;
};

// Where a byte range of a part lies.
struct Located {
  // The range lies in the inline bytes.
  struct Inline {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const Inline&) const = default;
  };
  // Segment windows in ascending part order; their lengths add up to the
  // requested length (none for a zero-length request).
  struct Spans {
    std::vector<Span> spans;
    bool operator==(const Spans&) const = default;
  };
  std::variant<Inline, Spans> v;

  bool operator==(const Located&) const = default;
};

// One stored part of a tensor: its carrier dtype, its stored shape, its bytes.
struct Part {
  Dtype dtype;
  std::vector<std::uint64_t> shape;
  Body body;

  // A part of `dtype` and `shape` holding `bytes`: inline (copied) at most
  // 256 bytes, else cut into 64 MiB segments (the last shorter) each named
  // by its SHA-256 and length. Neither compares the byte count with dtype
  // and shape nor stores anything: the caller puts the segment objects and
  // validates the header.
  static Part plan(Dtype dtype, std::vector<std::uint64_t> shape,
                   std::span<const std::uint8_t> bytes);

  // The declared byte size: element count of the shape (refusals of
  // `dtype::checked_elements` under `label`) times the element size.
  err::Result<std::uint64_t> nbytes(std::string_view label) const;

  // Whether the body agrees with dtype and shape. `label` opens every
  // message; the header passes "{component}/{key}#{role}". Refusals:
  // DTYPE_MISMATCH (bool inline byte other than 0 or 1),
  // BYTE_LENGTH_MISMATCH (length or segment sum differs from the size),
  // INLINE_THRESHOLD (wrong representation for the size), ZERO_ELEMENT
  // (empty segment), MALFORMED_DIGEST, ARITH_OVERFLOW, and those of
  // `checked_elements`.
  err::Result<void> check_bytes(std::string_view label) const;

  // Maps [offset, offset + length) of the part onto its body: RANGE_BOUNDS
  // when the end overflows or passes the declared size. Meant for parts
  // that pass `check_bytes`; for any other part it never reads outside the
  // segment list and refuses (RANGE_BOUNDS) a range its stored bytes do not
  // cover.
  err::Result<Located> locate(std::string_view label, std::uint64_t offset,
                              std::uint64_t length) const;

  bool operator==(const Part&) const = default;
};

struct RolePart {
  std::string role;
  Part part;
  bool operator==(const RolePart&) const = default;
};

struct Tensor {
  Dtype dtype;                         // the logical element type
  std::vector<std::uint64_t> shape;    // the logical shape
  std::string encoding;                // encoding id of an entry of `Header::encodings`
  std::vector<RolePart> parts;         // one per role, in the encoding's role order

  bool operator==(const Tensor&) const = default;
};

struct KeyedTensor {
  std::string key;
  Tensor tensor;
  bool operator==(const KeyedTensor&) const = default;
};

struct Component {
  std::string name;
  std::vector<KeyedTensor> tensors;
  bool operator==(const Component&) const = default;
};

struct Config {
  std::string name;
  std::string canonical_json;  // the RFC 8785 canonical bytes of one JSON object
  bool operator==(const Config&) const = default;
};

struct NamedAsset {
  std::string name;  // a manifest path
  Asset asset;
  bool operator==(const NamedAsset&) const = default;
};

// One tensor seen through `Header::tensors`; borrows from the header.
struct TensorEntry {
  const std::string& component;
  const std::string& key;
  const Tensor& tensor;
};

// The tensors of a header, components in list order and tensors in list
// order within each. Borrows the header, which must outlive it and must not
// change while it is walked.
class TensorRange {
 public:
  class iterator {
   public:
    using value_type = TensorEntry;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;
    TensorEntry operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class TensorRange;
    iterator(const std::vector<Component>* components, std::size_t c, std::size_t t)
        : components_(components), c_(c), t_(t) {}
    // Moves past components without tensors.
    void settle();
    const std::vector<Component>* components_ = nullptr;
    std::size_t c_ = 0;
    std::size_t t_ = 0;
  };

  explicit TensorRange(const std::vector<Component>& components) : components_(&components) {}
  iterator begin() const;
  iterator end() const { return iterator(components_, components_->size(), 0); }

 private:
  const std::vector<Component>* components_;
};

struct Header {
  std::vector<Config> configs;           // names strictly increasing bytewise
  std::vector<NamedAsset> assets;        // names strictly increasing bytewise
  std::vector<spec::EncodingSpec> encodings;  // encoding ids strictly increasing
  std::vector<Component> components;     // 1..256, names unique, any order

  // The structural rules, in a fixed order; the first one broken is the
  // refusal. Reads only.
  err::Result<void> validate_structure() const;
  // `validate_structure`, then every tensor against the encoding it cites:
  // logical dtype and rank, exact role order, carriers, stored shapes.
  err::Result<void> validate() const;
  // `validate`, then UNKNOWN_TO_LOCAL_CAPABILITY for the first embedded encoding
  // whose id is not in `pin` (the encoding ids this runtime can execute).
  err::Result<void> admit_for_serving(std::span<const std::string> pin) const;

  TensorRange tensors() const { return TensorRange(components); }
  // Tensors over all components.
  std::size_t tensor_count() const noexcept;

  // The stored form: structural validation, then the CBOR encoder.
  err::Result<std::vector<std::uint8_t>> canonical_bytes() const;
  // SHA-256 and length of `canonical_bytes`: the header's identity.
  err::Result<ObjectRef> object_ref() const;
  // The encoder's bytes without validation, for building headers that
  // readers must refuse. Nothing that stores headers uses it.
  err::Result<std::vector<std::uint8_t>> conformance_bytes() const;
  // Decodes stored bytes (cbor::decode_header): caps, structure, and the
  // refusal of bytes that are not the re-encoding of their content.
  static err::Result<Header> parse(std::span<const std::uint8_t> bytes);

  // The diagnostic form (canonical JSON), after structural validation.
  // Config texts holding characters outside printable ASCII are written
  // with those characters as JSON \u escapes, so the value stays within
  // canonical JSON; `from_diagnostic_value` restores the exact bytes.
  err::Result<canon::Value> diagnostic_value() const;
  // Reads a diagnostic form back. Does not validate the header it builds.
  static err::Result<Header> from_diagnostic_value(const canon::Value& value);

  // The "vasktensors.tensor-schema/1" document of the header's tensors and
  // its digest ("sha256:" + hex). Callers pass structurally valid headers.
  canon::Value tensor_schema() const;
  std::string tensor_schema_digest() const;

  bool operator==(const Header&) const = default;
};

// The RFC 8785 canonical bytes of the JSON object in `text`: the outside
// JSON reader's refusals with "{label}: " before their message, WRONG_TYPE
// "{label} is not a JSON object" for any other JSON value.
err::Result<std::string> canonical_config(std::string_view label, std::string_view text);
// canonical_config of the file at `path`, read whole under kConfigTextCap
// (a FIFO or a pipe read to its end), with "config" as its label and the
// file named before every refusal: "read {path}: {message}", e.g.
// MALFORMED_JSON "read {path}: config: unexpected byte at offset 0".
err::Result<std::string> read_config(const std::filesystem::path& path);

// Segment geometry of a non-empty segment list.
struct SegIndex {
  // Every segment but the last has the first one's length, and the last
  // is no longer than the first.
  bool uniform = false;
  std::uint64_t seg_len = 0;          // the first segment's length
  std::vector<std::uint64_t> starts;  // part offset of each segment (saturating)
  std::size_t count = 0;

  static SegIndex of(std::span<const ObjectRef> segments);
};

// The encodings a header embeds, keyed by encoding id, in first
// insertion order. Mutated only by `insert`; a closure that is only read
// may be shared between threads.
class Closure {
 public:
  struct Entry {
    std::string id;
    spec::EncodingSpec spec;
  };

  Closure() = default;

  // Adds an encoding under its id; one already present is replaced in place.
  void insert(spec::EncodingSpec spec);
  // The encoding with this id, or null. The pointer lives until the next insert.
  const spec::EncodingSpec* get(std::string_view id) const;

  std::span<const Entry> entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// One tensor description for the tensor schema; borrows its texts and shape.
struct SchemaItem {
  std::string_view component;
  std::string_view key;
  Dtype dtype;  // the logical dtype
  std::span<const std::uint64_t> shape;  // the logical shape
};

// The "vasktensors.tensor-schema/1" document of `items`: components and keys
// as sorted objects, so the input order never matters. An item repeating a
// (component, key) pair gives a second member under that key. Never fails.
canon::Value tensor_schema_value(std::span<const SchemaItem> items);
// "sha256:" + hex SHA-256 of the document's canonical bytes.
std::string tensor_schema_digest_of(const canon::Value& document);

}  // namespace morvelin_core::header
