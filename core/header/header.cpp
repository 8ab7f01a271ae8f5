/*
 * Validates, measures and converts a checkpoint header and the part bodies it describes.
 * Structural validation is the base: canonical bytes, the object reference and the diagnostic form
 * refuse a header that fails it, and the full validation runs it first, then holds each tensor
 * against its embedded encoding spec. A refusal travels up through MV_TRY, so the first failed
 * check ends the work and the order of checks decides which error a caller sees. Reading the
 * diagnostic form rebuilds a header without validating it, so its result still has to go through
 * validation.
 */
#include "core/header/header.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/header/header_cbor.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/header/schema.hpp"
#include "core/format/jcs.hpp"
#include "core/format/manifest.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/utf8.hpp"

namespace morvelin_core::header {

using err::Code;

namespace {

// The transparent hash, paired with std::equal_to<>, lets a map keyed by std::string be searched
// with a string_view without building a temporary string.
struct SvHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using IdMap = std::unordered_map<std::string, std::size_t, SvHash, std::equal_to<>>;

// Extents are joined with a comma and a space, as "[16, 32]"; rank 0 gives "[]".
std::string shape_text(std::span<const std::uint64_t> dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Bytes of 0x80 and above fail on either kind of platform: where char is signed they are negative
// and miss the lower bound, where it is unsigned they miss the upper one. An empty text passes.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Whether `names` strictly increase bytewise: sorted with no name twice,
// which is what comparing them with their sorted, deduplicated copy tests.
template <class T, class Name>
bool strictly_increasing(const std::vector<T>& items, Name name) {
  // Starting at 1 compares each item with the one before it, so lists of no or one item pass.
  // Equal neighbours fail too, which makes this a test for duplicates as well as for order.
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!(name(items[i - 1]) < name(items[i]))) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tensor walk

TensorEntry TensorRange::iterator::operator*() const {
  // The iterator must rest on a real tensor, which settle() arranges; dereferencing the end
  // position would index past the components.
  const Component& c = (*components_)[c_];
  const KeyedTensor& t = c.tensors[t_];
  return TensorEntry{c.name, t.key, t.tensor};
}

TensorRange::iterator& TensorRange::iterator::operator++() {
  ++t_;
  settle();
  return *this;
}

// Moves on from components whose tensors are used up, empty ones included. With 2, 0 and 1
// tensors, stepping past the second gives (0,2), which settles through (1,0) to (2,0). Past the
// last tensor it rests at the component count with t_ at 0.
void TensorRange::iterator::settle() {
  while (c_ < components_->size() && t_ >= (*components_)[c_].tensors.size()) {
    ++c_;
    t_ = 0;
  }
}

// The first component may be empty, so the start position has to settle before anyone reads from
// it.
TensorRange::iterator TensorRange::begin() const {
  iterator it(components_, 0, 0);
  it.settle();
  return it;
}

std::size_t Header::tensor_count() const noexcept {
  std::size_t n = 0;
  for (const Component& c : components) n += c.tensors.size();
  return n;
}

// ---------------------------------------------------------------------------
// Configs

err::Result<std::string> canonical_config(std::string_view label, std::string_view text) {
  // Parsing and writing again gives one spelling per JSON value, so spacing and member order in
  // the input do not matter: {"b":1, "a":2} becomes {"a":2,"b":1}. A parse refusal keeps its code
  // and gains the label in front. Arrays, strings and other non-object values are refused even
  // when they are valid JSON.
  auto parsed = jcs::parse(text, kConfigTextCap);
  if (!parsed)
    return err::refusef(parsed.error().code, "{}: {}", label, parsed.error().detail);
  if (parsed->kind() != jcs::Json::Kind::Object)
    return err::refusef(Code::WRONG_TYPE, "{} is not a JSON object", label);
  std::string out;
  jcs::emit(*parsed, out);
  return out;
}

// A refusal from reading the file is returned as it is, while one from parsing is given the path
// here, because canonical_config knows just the label "config".
err::Result<std::string> read_config(const std::filesystem::path& path) {
  const std::string step = fmt::format("read {}", sys::show(path));
  const std::string text = MV_TRY(sys::read_file(path, kConfigTextCap));
  auto canonical = canonical_config("config", text);
  if (!canonical) return err::refusef(canonical.error().code, "{}: {}", step, canonical.error().detail);
  return canonical;
}

// ---------------------------------------------------------------------------
// Part bodies

err::Result<std::uint64_t> Part::nbytes(std::string_view label) const {
  // The element count is refused before the multiplication, so the product stays at or below 2^51
  // and cannot wrap.
  std::uint64_t elements = MV_TRY(dtype::checked_elements(label, shape));
  // At most 2^48 elements of at most 8 bytes.
  return elements * dtype.size();
}

// Holds a body to two rules: its length equals element count times element size, and its form
// follows from that size, inline up to kInlineCap and segmented above it. No size admits both
// forms, so a part cannot be written in two valid ways.
err::Result<void> Part::check_bytes(std::string_view label) const {
  std::uint64_t size = MV_TRY(nbytes(label));
  if (const Body::Inline* in = body.if_inline()) {
    // This comes before the length check, so a bool body that is wrong in both ways reports the
    // dtype error. A segmented body carries digests and lengths but no contents, so no such test
    // is made for it.
    if (dtype == Dtype::Bool &&
        std::any_of(in->bytes.begin(), in->bytes.end(), [](std::uint8_t b) { return b > 1; }))
      return err::refusef(Code::DTYPE_MISMATCH,
                          "{}: bool inline body contains a byte outside {{0,1}}", label);
    if (in->bytes.size() != size)
      return err::refusef(Code::BYTE_LENGTH_MISMATCH,
                          "{}: inline decodes to {} B, anchor equation wants {} B", label,
                          in->bytes.size(), size);
    if (size > kInlineCap)
      return err::refusef(Code::INLINE_THRESHOLD,
                          "{}: {} B is above the {} B inline cap \u2014 must be segmented", label,
                          size, kInlineCap);
    return {};
  }
  const Body::Segments& seg = std::get<Body::Segments>(body.v);
  // An empty segment list sums to 0 and cannot pass: either the total differs from the size, or a
  // size of 0 falls under the inline cap below.
  std::uint64_t sum = 0;
  for (const ObjectRef& ref : seg.refs) {
    MV_TRY(ids::hex64("part segment", ref.sha256));
    if (ref.length == 0)
      return err::refusef(Code::ZERO_ELEMENT, "{}: zero-length segment", label);
    // A wrapped sum could happen to equal the declared size, so overflow is refused at the
    // addition and not left to the comparison.
    if (__builtin_add_overflow(sum, ref.length, &sum))
      return err::refusef(Code::ARITH_OVERFLOW, "{}: segment length sum overflows", label);
  }
  if (sum != size)
    return err::refusef(Code::BYTE_LENGTH_MISMATCH,
                        "{}: segments total {} B, anchor equation wants {} B", label, sum, size);
  // The cap itself belongs to the inline form: a body of exactly kInlineCap bytes must be inline.
  // Part::plan splits at the same boundary, and the two must change together.
  if (size <= kInlineCap)
    return err::refusef(Code::INLINE_THRESHOLD,
                        "{}: {} B is at or under the inline cap \u2014 must be inline", label,
                        size);
  return {};
}

// ---------------------------------------------------------------------------
// Geometry

Part Part::plan(Dtype dtype, std::vector<std::uint64_t> shape,
                std::span<const std::uint8_t> bytes) {
  // Picks the body form from the number of bytes given. The bytes are not compared with the shape
  // and dtype; check_bytes does that later. For a segmented body the part keeps references and not
  // the bytes, so the caller still has to store the same chunks.
  Part part{dtype, std::move(shape), {}};
  if (bytes.size() <= kInlineCap) {
    part.body.v = Body::Inline{{bytes.begin(), bytes.end()}};
    return part;
  }
  Body::Segments seg;
  // Rounds up, so a short last chunk is counted: 2 * kSegmentSize + 1 bytes need 3 references.
  seg.refs.reserve((bytes.size() + kSegmentSize - 1) / kSegmentSize);
  for (std::size_t at = 0; at < bytes.size(); at += kSegmentSize) {
    std::size_t n = std::min<std::size_t>(kSegmentSize, bytes.size() - at);
    seg.refs.push_back(ObjectRef::of(bytes.subspan(at, n)));
  }
  part.body.v = std::move(seg);
  return part;
}

// Builds the running start offset of each segment and notes whether a lookup can use division.
// Lengths 4, 4, 2 give starts 0, 4, 8 with seg_len 4 and uniform true; lengths 4, 2, 4 give starts
// 0, 4, 6 and uniform false. An empty list returns with a count of 0 and no starts.
SegIndex SegIndex::of(std::span<const ObjectRef> segments) {
  SegIndex idx;
  idx.count = segments.size();
  if (segments.empty()) return idx;
  idx.starts.reserve(segments.size());
  std::uint64_t at = 0;
  for (const ObjectRef& s : segments) {
    idx.starts.push_back(at);
    // Saturating keeps the starts from ever decreasing, which the binary search in locate depends
    // on; a wrapped offset would break their order.
    if (__builtin_add_overflow(at, s.length, &at)) at = UINT64_MAX;
  }
  idx.seg_len = segments.front().length;
  // The last segment may be shorter than the rest but not longer, or division would yield an index
  // past the list. The loop then checks the ones before it and stops at the first odd length.
  idx.uniform = segments.back().length <= idx.seg_len;
  for (std::size_t i = 0; idx.uniform && i + 1 < segments.size(); ++i)
    idx.uniform = segments[i].length == idx.seg_len;
  return idx;
}

err::Result<Located> Part::locate(std::string_view label, std::uint64_t offset,
                                  std::uint64_t length) const {
  // Turns the byte range [offset, offset + length) of the part into an inline range or a list of
  // per-segment spans. The range is checked first against the size the shape declares, then
  // against what the body really holds.
  std::uint64_t size = MV_TRY(nbytes(label));
  std::uint64_t end;
  // Overflow is tested before the bounds, because a wrapped end would be small and pass them. The
  // end is exclusive, so a zero-length range at exactly the declared size is allowed.
  if (__builtin_add_overflow(offset, length, &end))
    return err::refusef(Code::RANGE_BOUNDS, "{}: offset {} + length {} overflows", label, offset,
                        length);
  if (end > size)
    return err::refusef(Code::RANGE_BOUNDS,
                        "{}: range [{}, {}) leaves the part's {} declared bytes", label, offset,
                        end, size);
  // A part that breaks the body rule may hold fewer bytes than it declares;
  // the range is held to what is stored so no caller reads past it.
  auto short_body = [&](std::uint64_t stored) {
    return err::refusef(Code::RANGE_BOUNDS,
                        "{}: range [{}, {}) leaves the part's {} stored bytes", label, offset,
                        end, stored);
  };
  if (const Body::Inline* in = body.if_inline()) {
    if (end > in->bytes.size()) return short_body(in->bytes.size());
    return Located{Located::Inline{offset, length}};
  }
  const std::vector<ObjectRef>& refs = std::get<Body::Segments>(body.v).refs;
  Located::Spans out;
  // An empty range needs no segment and succeeds even when the list is empty. Returning here also
  // means that from now on offset is below end, so the walk has at least one byte to place.
  if (length == 0) return Located{std::move(out)};
  if (refs.empty()) return short_body(0);
  SegIndex idx = SegIndex::of(refs);
  // The last start plus the last length is the total stored, saturated in the same way as the
  // starts.
  std::uint64_t stored = idx.starts.back();
  if (__builtin_add_overflow(stored, refs.back().length, &stored)) stored = UINT64_MAX;
  if (end > stored) return short_body(stored);

  std::size_t i;
  // With equal segments the index is a plain division; the seg_len test keeps a zero length from
  // becoming the divisor, and the minimum keeps the index inside the list. For lengths 4, 4, 2 and
  // offset 5 the index is 1.
  if (idx.uniform && idx.seg_len > 0) {
    i = static_cast<std::size_t>(std::min<std::uint64_t>(idx.count - 1, offset / idx.seg_len));
  } else {
    // The last segment whose start is at most the offset.
    auto it = std::upper_bound(idx.starts.begin(), idx.starts.end(), offset);
    // The first start is 0, so upper_bound lands at least one past the beginning and the
    // subtraction cannot wrap. With starts 0, 4, 6 and offset 5 it finds index 2, giving 1. Where
    // a zero-length segment shares a start with the next one, the later of the two is taken.
    i = static_cast<std::size_t>(it - idx.starts.begin()) - 1;
  }
  // The walk cuts the range at segment ends. For lengths 4, 4, 2 and the range [5, 9) the first
  // span takes 3 bytes from position 1 of segment 1, then pos becomes 8 and the second takes 1
  // byte from position 0 of segment 2.
  std::uint64_t pos = offset;
  // `end` is within the stored bytes, so the walk ends before the list does.
  for (; i < refs.size(); ++i) {
    std::uint64_t seg_end;
    // Saturation matches that of the starts, so a huge length cannot wrap to a small end and make
    // stop - pos underflow.
    if (__builtin_add_overflow(idx.starts[i], refs[i].length, &seg_end)) seg_end = UINT64_MAX;
    std::uint64_t stop = std::min(end, seg_end);
    out.spans.push_back(Span{refs[i], i, pos - idx.starts[i], stop - pos});
    if (seg_end >= end) break;
    pos = seg_end;
  }
  return Located{std::move(out)};
}

// ---------------------------------------------------------------------------
// Closure

void Closure::insert(spec::EncodingSpec spec) {
  // The id is computed before the spec is moved into its entry. An id already held has its entry
  // replaced in place, so its position, and with it the order of the entries, does not change.
  std::string id = spec.object_id();
  if (auto it = index_.find(id); it != index_.end()) {
    entries_[it->second] = Entry{std::move(id), std::move(spec)};
    return;
  }
  // The index must be written before the push: entries_.size() is the slot the new entry is about
  // to take, and the id is copied here before the next line moves it away.
  index_.emplace(id, entries_.size());
  entries_.push_back(Entry{std::move(id), std::move(spec)});
}

// Returns null for an id that is not held. The pointer leads into the closure's own storage, so it
// should not be kept across an insert, which may overwrite that entry.
const spec::EncodingSpec* Closure::get(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries_[it->second].spec;
}

// ---------------------------------------------------------------------------
// Structural validation

err::Result<void> Header::validate_structure() const {
  // 1. Component count.
  if (components.empty() || components.size() > kComponentCap)
    return err::refusef(Code::EMPTY_COMPONENTS, "components count {} out of bounds",
                        components.size());
  // 2, 3. Order of configs and assets.
  if (!strictly_increasing(configs, [](const Config& c) -> const std::string& { return c.name; }))
    return err::refusef(Code::SORT_ORDER, "{} must be sorted and unique", "configs");
  // Order is tested before the names themselves, so an unsorted list is reported ahead of a
  // malformed name inside it.
  if (!strictly_increasing(assets,
                           [](const NamedAsset& a) -> const std::string& { return a.name; }))
    return err::refusef(Code::SORT_ORDER, "{} must be sorted and unique", "assets");

  // 4. Configs: grammar and canonical form.
  for (const Config& c : configs) {
    MV_TRY(ids::ascii_name("config", c.name, kNameCap));
    std::string canonical =
        MV_TRY(canonical_config(fmt::format("config {}", err::quote(c.name)), c.canonical_json));
    // The text is compared byte for byte with its own canonical rewrite, so an added space or
    // members in another order are refused and not silently repaired.
    if (canonical != c.canonical_json)
      return err::refusef(Code::NONCANONICAL_ENCODING,
                          "config {} is not its RFC 8785 canonical byte string",
                          err::quote(c.name));
  }

  // Running totals for the whole document: assets add to both, configs add bytes, and the parts of
  // the tensors add to both again further down.
  std::uint64_t refs = 0;
  std::uint64_t bytes = 0;

  // 5. Assets.
  for (const NamedAsset& na : assets) {
    const Asset& a = na.asset;
    MV_TRY(manifest::check_path(na.name));
    // The stored form writes asset names as CBOR text of printable ASCII; a
    // name outside it would encode but never decode again.
    for (std::size_t at = 0; at < na.name.size(); ++at) {
      auto b = static_cast<unsigned char>(na.name[at]);
      if (b < 0x20 || b > 0x7E)
        return err::refusef(Code::NON_ASCII_FIELD,
                            "asset {}: byte 0x{:02x} at offset {} is not printable ASCII, which a "
                            "header asset name cannot carry; rename the file",
                            err::quote(na.name), b, at);
    }
    // The grammar of the digest is all that is checked; the asset's content is not read here.
    MV_TRY(ids::hex64("asset logical digest", a.logical_digest));
    if (a.logical_length == 0 || a.segments.empty())
      return err::refusef(Code::ZERO_ELEMENT, "asset {} is empty", err::quote(na.name));
    if (a.media_type.empty() || a.media_type.size() > kMediaTypeCap || !printable(a.media_type))
      return err::refusef(Code::KEY_GRAMMAR, "asset {}: bad media type", err::quote(na.name));
    std::uint64_t sum = 0;
    for (const ObjectRef& s : a.segments) {
      MV_TRY(ids::hex64("asset segment", s.sha256));
      if (s.length == 0)
        return err::refusef(Code::ZERO_ELEMENT, "asset {}: empty segment", err::quote(na.name));
      if (__builtin_add_overflow(sum, s.length, &sum))
        return err::refusef(Code::ARITH_OVERFLOW, "asset {}: segment length sum overflows",
                            err::quote(na.name));
    }
    // The logical length is a declared number, so it has to agree with the segments that make up
    // the asset.
    if (sum != a.logical_length)
      return err::refusef(Code::BYTE_LENGTH_MISMATCH,
                          "asset {}: segments total {} B, logical length {} B",
                          err::quote(na.name), sum, a.logical_length);
    // Just overflow is refused at this point. The caps wait for step 8, so a fault in the list of
    // encodings is reported before an asset total that is too large.
    if (__builtin_add_overflow(refs, a.segments.size(), &refs) ||
        __builtin_add_overflow(bytes, a.logical_length, &bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "asset byte total overflows");
  }

  // 6. Encodings: sorted unique ids, a position per id, a cited flag each.
  if (encodings.empty()) return err::refuse(Code::COUNT_CAP, "encodings is empty");
  // The ids are computed once and kept, because the order check, the lookup table and the message
  // of step 10 all need them. The required order is that of these ids.
  std::vector<std::string> ids;
  ids.reserve(encodings.size());
  for (const spec::EncodingSpec& s : encodings) ids.push_back(s.object_id());
  if (!strictly_increasing(ids, [](const std::string& s) -> const std::string& { return s; }))
    return err::refuse(Code::SORT_ORDER, "encodings must be a sorted unique list");
  // Maps an id to its index in `encodings`, the same index that `cited` uses. The ids are known to
  // be unique by now, so no emplace is dropped.
  IdMap position;
  position.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::vector<bool> cited(ids.size(), false);

  // 7. Config bytes.
  for (const Config& c : configs)
    if (__builtin_add_overflow(bytes, c.canonical_json.size(), &bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "header inline-byte total overflows");

  // 8. Caps on what assets and configs reached.
  if (refs > kRefCap) return err::refuse(Code::TOTAL_REFS_CAP, "header reference total over cap");
  // Past this point the byte total is at most kByteCap, which is the starting bound the plain
  // addition in step 9 relies on.
  if (bytes > kByteCap)
    return err::refuse(Code::TOTAL_BYTES_CAP, "header referenced bytes over cap");

  // 9. Components, tensors, parts.
  std::unordered_set<std::string_view> names;
  // Keys are unique within a component and roles within a tensor, so these sets are cleared for
  // each one, and two components may share a key. The views point into the header, which does not
  // change during the walk. Repeats are refused here, but no sorted order is asked for.
  std::unordered_set<std::string_view> keys;
  std::unordered_set<std::string_view> roles;
  std::size_t tensors = 0;
  std::string label, part_label;
  for (const Component& comp : components) {
    MV_TRY(ids::ascii_name("component", comp.name, kNameCap));
    if (!names.insert(comp.name).second)
      return err::refusef(Code::DUPLICATE_KEY, "component {} appears twice",
                          err::quote(comp.name));
    if (comp.tensors.empty())
      return err::refusef(Code::EMPTY_COMPONENTS, "component {} has no tensors",
                          err::quote(comp.name));
    keys.clear();
    keys.reserve(comp.tensors.size());
    for (const KeyedTensor& kt : comp.tensors) {
      const Tensor& t = kt.tensor;
      // The count runs across all components. It is raised before the comparison, so exactly
      // kTensorCap tensors still pass.
      if (++tensors > kTensorCap) return err::refuse(Code::COUNT_CAP, "tensor count over cap");
      // Both labels reuse their buffers from one tensor to the next. Component "a", key "w" and
      // role "r" are shown as "a/w", and as "a/w#r" for the part.
      label.assign(comp.name).append("/").append(kt.key);
      MV_TRY(ids::ascii_name("tensor key", kt.key, kKeyCap));
      if (!keys.insert(kt.key).second)
        return err::refusef(Code::DUPLICATE_KEY, "{}: key appears twice", label);
      MV_TRY(dtype::checked_elements(label, t.shape));
      auto pos = position.find(t.encoding);
      if (pos == position.end())
        return err::refusef(Code::ENCODING_MISMATCH,
                            "{}: cites {} which is not in the header's `encodings` list", label,
                            t.encoding);
      // Several tensors may cite one encoding; step 10 needs each flag raised at least once.
      cited[pos->second] = true;
      if (t.parts.empty() || t.parts.size() > kPartCap)
        return err::refusef(Code::COUNT_CAP, "{}: part count {} out of bounds", label,
                            t.parts.size());
      roles.clear();
      for (const RolePart& rp : t.parts) {
        MV_TRY(ids::ascii_name("part role", rp.role, kNameCap));
        if (!roles.insert(rp.role).second)
          return err::refusef(Code::DUPLICATE_KEY, "{}: part role {} appears twice", label,
                              err::quote(rp.role));
        part_label.assign(label).append("#").append(rp.role);
        MV_TRY(rp.part.check_bytes(part_label));
        // Inline parts hold no references, so they count towards the byte total alone. Checking
        // the cap at every addition stops at the part that passes it and lets the message name
        // that part.
        if (const Body::Segments* seg = rp.part.body.if_segments()) {
          if (__builtin_add_overflow(refs, seg->refs.size(), &refs) || refs > kRefCap)
            return err::refusef(Code::TOTAL_REFS_CAP,
                                "{}: whole-document reference total passes {}", part_label,
                                kRefCap);
        }
        // The size comes from the declared shape and dtype, so inline and segmented parts are
        // counted alike; check_bytes has already matched it with the body.
        std::uint64_t size = MV_TRY(dtype::checked_bytes(part_label, rp.part.shape, rp.part.dtype));
        // Before this the total is at most 2^50 and a size at most 2^51.
        bytes += size;
        if (bytes > kByteCap)
          return err::refusef(Code::TOTAL_BYTES_CAP, "{}: whole-document byte total {} passes {}",
                              part_label, bytes, kByteCap);
      }
    }
  }

  // 10. Every embedded encoding is cited.
  for (std::size_t i = 0; i < cited.size(); ++i)
    if (!cited[i])
      return err::refusef(Code::UNCITED_ENCODING,
                          "`encodings` lists {} which no tensor cites (derivable-fact law)",
                          ids[i]);
  return {};
}

// ---------------------------------------------------------------------------
// Validation against the embedded encodings

err::Result<void> Header::validate() const {
  // This must come first: it proves that every cited id is in `encodings`, and the lookup below
  // follows the found iterator without testing it.
  MV_TRY(validate_structure());
  // The pointers lead into this header's own list and are used within this call alone, so no spec
  // is copied.
  std::unordered_map<std::string, const spec::EncodingSpec*, SvHash, std::equal_to<>> by_id;
  by_id.reserve(encodings.size());
  for (const spec::EncodingSpec& s : encodings) by_id.emplace(s.object_id(), &s);

  std::string label, part_label;
  for (const Component& comp : components) {
    for (const KeyedTensor& kt : comp.tensors) {
      const Tensor& t = kt.tensor;
      label.assign(comp.name).append("/").append(kt.key);
      std::uint64_t elements = MV_TRY(dtype::checked_elements(label, t.shape));
      const spec::EncodingSpec& s = *by_id.find(t.encoding)->second;
      if (std::find(s.logical_dtypes.begin(), s.logical_dtypes.end(), t.dtype) ==
          s.logical_dtypes.end())
        return err::refusef(Code::DTYPE_MISMATCH,
                            "{}: logical dtype {} is outside the spec's logical_dtypes", label,
                            t.dtype.name());
      // A spec without a logical rank accepts tensors of any rank.
      if (s.logical_rank && t.shape.size() != *s.logical_rank)
        return err::refusef(Code::SHAPE_MISMATCH, "{}: logical rank {} != spec logical_rank {}",
                            label, t.shape.size(), *s.logical_rank);
      // Roles must match in number and in order, not just as a set: for spec roles (a, b), the
      // parts (b, a) are refused. The size test comes first because std::equal takes its length
      // from the parts.
      bool same_roles = t.parts.size() == s.roles.size() &&
                        std::equal(t.parts.begin(), t.parts.end(), s.roles.begin(),
                                   [](const RolePart& p, const auto& r) { return p.role == r.first; });
      if (!same_roles) {
        std::vector<std::string_view> parts, roles;
        for (const RolePart& p : t.parts) parts.push_back(p.role);
        for (const auto& r : s.roles) roles.push_back(r.first);
        return err::refusef(Code::ROLE_SET_MISMATCH, "{}: parts {} != the spec's exact role order {}",
                            label, err::debug_list(parts), err::debug_list(roles));
      }
      // With the role order settled, one index addresses both the part and its role in the spec.
      for (std::size_t i = 0; i < t.parts.size(); ++i) {
        const RolePart& rp = t.parts[i];
        const spec::Role& role = s.roles[i].second;
        part_label.assign(label).append("#").append(rp.role);
        // The carrier is the dtype the part is stored in; whether it is admitted is asked together
        // with the tensor's logical dtype, so the two are judged as a pair.
        if (!role.carrier.admits(rp.part.dtype, t.dtype))
          return err::refusef(Code::DTYPE_MISMATCH,
                              "{}: carrier {} is outside the role's carrier set", part_label,
                              rp.part.dtype.name());
        // The expected stored shape is worked out from the logical shape and element count by the
        // role's own relation, and must match exactly, rank included.
        std::vector<std::uint64_t> expected = MV_TRY(role.shape.eval(t.shape, elements));
        if (expected != rp.part.shape)
          return err::refusef(Code::SHAPE_MISMATCH, "{}: stored shape {} != relation result {}",
                              part_label, shape_text(rp.part.shape), shape_text(expected));
      }
    }
  }
  return {};
}

// Full validation runs first, so bad data is reported as such before any question of support.
// Every embedded encoding must be in the pin, and the first absent one in id order is named. An
// empty pin refuses every valid header, since each has at least one encoding.
err::Result<void> Header::admit_for_serving(std::span<const std::string> pin) const {
  MV_TRY(validate());
  for (const spec::EncodingSpec& s : encodings) {
    std::string id = s.object_id();
    if (std::find(pin.begin(), pin.end(), id) == pin.end())
      return err::refusef(Code::UNKNOWN_TO_LOCAL_CAPABILITY,
                          "spec {} carries no alias in this runtime's pin \u2014 unregistered and "
                          "newer-than-pin are indistinguishable offline; the checkpoint is valid "
                          "data, its execution is unsupported here",
                          id);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Identity

err::Result<std::vector<std::uint8_t>> Header::canonical_bytes() const {
  // Structure alone is enough to get bytes: a header whose tensors disagree with their encoding
  // specs is still encoded, and validate() is what catches it.
  MV_TRY(validate_structure());
  return cbor::encode_header_unvalidated(*this);
}

// The reference is taken over the canonical bytes, so a header that fails the structural check has
// none.
err::Result<ObjectRef> Header::object_ref() const {
  std::vector<std::uint8_t> bytes = MV_TRY(canonical_bytes());
  return ObjectRef::of(bytes);
}

// Uses the same encoder without the structural check. A valid header gives the same bytes as
// canonical_bytes, but success here says nothing about validity.
err::Result<std::vector<std::uint8_t>> Header::conformance_bytes() const {
  return cbor::encode_header_unvalidated(*this);
}

err::Result<Header> Header::parse(std::span<const std::uint8_t> bytes) {
  return cbor::decode_header(bytes);
}

// ---------------------------------------------------------------------------
// Diagnostic form

namespace {

// Every integer of a structurally valid header is at most 2^50.
using canon::uint_value;

canon::Value shape_value(std::span<const std::uint64_t> dims) {
  canon::Value::Arr out;
  out.reserve(dims.size());
  for (std::uint64_t d : dims) out.push_back(uint_value(d));
  return canon::Value::arr(std::move(out));
}

// Writes a reference as the pair of "sha256:" plus digest and length; read_ref_row takes the same
// two cells apart.
canon::Value ref_row(const ObjectRef& ref) {
  return canon::Value::arr({canon::Value::str("sha256:" + ref.sha256), uint_value(ref.length)});
}

canon::Value ref_rows(std::span<const ObjectRef> refs) {
  canon::Value::Arr out;
  out.reserve(refs.size());
  for (const ObjectRef& r : refs) out.push_back(ref_row(r));
  return canon::Value::arr(std::move(out));
}

// Writes lowercase hex padded to four digits. The spelling matters, because config_from_cell
// recognises an escaped config by producing it again and comparing. Callers pass values below
// 0x10000.
void append_u_escape(std::uint32_t unit, std::string& out) {
  out += fmt::format("\\u{:04x}", unit);
}

// A config's text as a canonical JSON string may hold printable ASCII only.
// RFC 8785 bytes can also hold DEL and UTF-8 characters beyond ASCII, and
// in a canonical config those occur only inside JSON strings, where a \u
// escape denotes the same character. So such a config is shown as the JSON
// text with each of those characters escaped (surrogate pairs above the
// basic plane): still the same JSON value, and `config_from_cell` turns it
// back into the exact canonical bytes. A printable-ASCII config is shown
// verbatim.
std::string config_cell(std::string_view bytes) {
  if (printable(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<std::uint8_t>(bytes[i]);
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Structural validation made these bytes the output of the RFC 8785
    // writer, so they are well-formed UTF-8; a stray byte (never expected)
    // is escaped as the code point of its own value rather than read past.
    const utf8::Decoded d = utf8::decode(bytes, i);
    std::uint32_t cp = d.valid ? d.scalar : c;
    const std::size_t n = d.valid ? d.length : 1;
    if (cp >= 0x10000) {
      // A code point above the basic plane becomes two units holding ten bits each. U+1F600 less
      // 0x10000 is 0xF600; its upper bits 0x3D give d83d and its lower bits 0x200 give de00.
      cp -= 0x10000;
      append_u_escape(0xD800 + (cp >> 10), out);
      append_u_escape(0xDC00 + (cp & 0x3FF), out);
    } else {
      append_u_escape(cp, out);
    }
    i += n;
  }
  return out;
}

// The config bytes a diagnostic cell stands for: the canonical bytes whose
// escaped form the cell is, or else the cell's text verbatim (which a
// printable-ASCII config is, and which validation judges as it stands).
std::string config_from_cell(std::string_view cell) {
  // Without a \u escape the cell cannot be the escaped form of anything
  // but itself.
  if (cell.find("\\u") == std::string_view::npos) return std::string(cell);
  auto canonical = canonical_config("config", cell);
  if (canonical && config_cell(*canonical) == cell) return std::move(*canonical);
  return std::string(cell);
}

err::Result<std::span<const canon::Value>> row(std::string_view ctx, const canon::Value& value,
                                               std::size_t arity) {
  std::span<const canon::Value> cells = MV_TRY(canon::as_arr(ctx, "row", value));
  if (cells.size() != arity)
    return err::refusef(Code::WRONG_TYPE, "{}: row arity {}, expected {}", ctx, cells.size(),
                        arity);
  return cells;
}

// The prefix is checked before the cut: substr(7) drops the seven characters of "sha256:" and
// would throw on a shorter text.
err::Result<std::string> digest_cell(std::string_view ctx, const canon::Value& value) {
  std::string_view text = MV_TRY(canon::as_str(ctx, "digest", value));
  MV_TRY(ids::prefixed(ctx, text));
  return std::string(text.substr(7));
}

err::Result<ObjectRef> read_ref_row(std::string_view ctx, const canon::Value& value) {
  std::span<const canon::Value> cells = MV_TRY(row(ctx, value, 2));
  // A length of 0 is accepted while reading; structural validation refuses it later.
  ObjectRef ref;
  ref.sha256 = MV_TRY(digest_cell(ctx, cells[0]));
  ref.length = MV_TRY(canon::as_uint(ctx, "value", cells[1]));
  return ref;
}

err::Result<std::vector<ObjectRef>> read_ref_rows(std::string_view ctx, std::string_view field,
                                                  const canon::Value& value) {
  std::span<const canon::Value> items = MV_TRY(canon::as_arr(ctx, field, value));
  // Each row gets its own path for messages, such as "assets[0].segments[2]".
  std::vector<ObjectRef> out;
  out.reserve(items.size());
  for (std::size_t j = 0; j < items.size(); ++j)
    out.push_back(MV_TRY(read_ref_row(fmt::format("{}.{}[{}]", ctx, field, j), items[j])));
  return out;
}

err::Result<std::vector<std::uint64_t>> read_shape(std::string_view ctx, const canon::Value& value) {
  std::span<const canon::Value> items = MV_TRY(canon::as_arr(ctx, "shape", value));
  // Rank is limited before anything is reserved or read. The extents are judged later, when the
  // element count is checked.
  if (items.size() > dtype::kRankCap)
    return err::refusef(Code::RANK_CAP, "{}: rank over cap", ctx);
  std::vector<std::uint64_t> dims;
  dims.reserve(items.size());
  for (const canon::Value& v : items) dims.push_back(MV_TRY(canon::as_uint(ctx, "value", v)));
  return dims;
}

err::Result<Dtype> read_dtype(std::string_view ctx, const canon::Value& value) {
  std::string_view name = MV_TRY(canon::as_str(ctx, "dtype", value));
  return Dtype::parse(name);
}

// Accepts both letter cases and returns -1 for any other character, which the caller tests before
// combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

err::Result<Body> read_body(std::string_view ctx, const canon::Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("diagnostic body", value));
  const canon::Value* hex = f.opt("inline_hex");
  const canon::Value* segments = f.opt("segments");
  MV_TRY(f.done());
  // The two sides are equal when both fields are present or both are absent, so one test refuses
  // either case.
  if ((hex == nullptr) == (segments == nullptr))
    return err::refusef(Code::INLINE_EXCLUSIVE, "{}: body has exactly one representation", ctx);
  if (hex) {
    std::string_view text = MV_TRY(canon::as_str(ctx, "inline_hex", *hex));
    // An odd length must be refused first, because the loop reads two characters at a time. An
    // empty text gives an empty inline body, which check_bytes then measures against the shape.
    if (text.size() % 2 != 0)
      return err::refusef(Code::MALFORMED_DIGEST, "{}: malformed hex bytes", ctx);
    Body::Inline in;
    in.bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
      if (hi < 0 || lo < 0)
        return err::refusef(Code::MALFORMED_DIGEST, "{}: malformed hex bytes", ctx);
      // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
      in.bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return Body{std::move(in)};
  }
  return Body{Body::Segments{MV_TRY(read_ref_rows(ctx, "segments", *segments))}};
}

err::Result<RolePart> read_part(std::string_view ctx, const canon::Value& value) {
  std::span<const canon::Value> cells = MV_TRY(row(ctx, value, 4));
  RolePart rp;
  // The cells are role, dtype, shape and body. The body is read first although it stands last, so
  // its refusal is reported ahead of one in the other three.
  rp.part.body = MV_TRY(read_body(ctx, cells[3]));
  rp.role = std::string(MV_TRY(canon::as_str(ctx, "role", cells[0])));
  rp.part.dtype = MV_TRY(read_dtype(ctx, cells[1]));
  rp.part.shape = MV_TRY(read_shape(ctx, cells[2]));
  return rp;
}

err::Result<KeyedTensor> read_tensor(std::string_view ctx, const canon::Value& value,
                                     std::span<const std::string> spec_ids) {
  std::span<const canon::Value> cells = MV_TRY(row(ctx, value, 5));
  // The cells are key, dtype, shape, encoding index and parts. The index is checked against the
  // list before use, since it later subscripts spec_ids. The index and then the parts are read
  // ahead of the key, which settles the error reported when several cells are bad.
  std::uint64_t index = MV_TRY(canon::as_uint(ctx, "value", cells[3]));
  if (index >= spec_ids.size())
    return err::refusef(Code::ENCODING_MISMATCH, "{}: encoding index {} out of range", ctx, index);
  KeyedTensor kt;
  std::span<const canon::Value> parts = MV_TRY(canon::as_arr(ctx, "parts", cells[4]));
  kt.tensor.parts.reserve(parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k)
    kt.tensor.parts.push_back(MV_TRY(read_part(fmt::format("{}.parts[{}]", ctx, k), parts[k])));
  kt.key = std::string(MV_TRY(canon::as_str(ctx, "key", cells[0])));
  kt.tensor.dtype = MV_TRY(read_dtype(ctx, cells[1]));
  kt.tensor.shape = MV_TRY(read_shape(ctx, cells[2]));
  kt.tensor.encoding = spec_ids[static_cast<std::size_t>(index)];
  return kt;
}

}  // namespace

err::Result<canon::Value> Header::diagnostic_value() const {
  // The rest relies on this check: the citation lookup follows its result untested, and the
  // integers are known to be small enough to write.
  MV_TRY(validate_structure());
  IdMap position;
  position.reserve(encodings.size());
  canon::Value::Arr specs;
  specs.reserve(encodings.size());
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    // Tensors cite an encoding by its place in the list in this form, not by its id, so the order
    // of the rows written here gives those numbers their meaning.
    position.emplace(encodings[i].object_id(), i);
    specs.push_back(encodings[i].to_value());
  }

  canon::Value::Arr config_rows;
  config_rows.reserve(configs.size());
  for (const Config& c : configs)
    config_rows.push_back(canon::Value::arr(
        {canon::Value::str(c.name), canon::Value::str(config_cell(c.canonical_json))}));

  // The cell order, here and in the other rows, is a contract with from_diagnostic_value, which
  // reads by position; the two must change together.
  canon::Value::Arr asset_rows;
  asset_rows.reserve(assets.size());
  for (const NamedAsset& na : assets)
    asset_rows.push_back(canon::Value::arr({canon::Value::str(na.name),
                                            canon::Value::str("sha256:" + na.asset.logical_digest),
                                            uint_value(na.asset.logical_length),
                                            canon::Value::str(na.asset.media_type),
                                            ref_rows(na.asset.segments)}));

  canon::Value::Arr component_rows;
  component_rows.reserve(components.size());
  for (const Component& comp : components) {
    canon::Value::Arr tensor_rows;
    tensor_rows.reserve(comp.tensors.size());
    for (const KeyedTensor& kt : comp.tensors) {
      const Tensor& t = kt.tensor;
      canon::Value::Arr part_rows;
      part_rows.reserve(t.parts.size());
      for (const RolePart& rp : t.parts) {
        // The body is an object with a single member naming its form, which is what read_body
        // demands.
        canon::Value body =
            rp.part.body.if_inline()
                ? canon::Value::obj(
                      {{"inline_hex", canon::Value::str(sha256::hex(rp.part.body.if_inline()->bytes))}})
                : canon::Value::obj({{"segments", ref_rows(rp.part.body.if_segments()->refs)}});
        part_rows.push_back(canon::Value::arr({canon::Value::str(rp.role),
                                               canon::Value::str(rp.part.dtype.name()),
                                               shape_value(rp.part.shape), std::move(body)}));
      }
      // Validation guarantees every cited id is listed.
      std::size_t index = position.find(t.encoding)->second;
      tensor_rows.push_back(canon::Value::arr(
          {canon::Value::str(kt.key), canon::Value::str(t.dtype.name()), shape_value(t.shape),
           uint_value(index), canon::Value::arr(std::move(part_rows))}));
    }
    component_rows.push_back(canon::Value::arr(
        {canon::Value::str(comp.name), canon::Value::arr(std::move(tensor_rows))}));
  }

  return canon::Value::obj({{"assets", canon::Value::arr(std::move(asset_rows))},
                            {"components", canon::Value::arr(std::move(component_rows))},
                            {"configs", canon::Value::arr(std::move(config_rows))},
                            {"encodings", canon::Value::arr(std::move(specs))},
                            {"format", canon::Value::str(kFormat)}});
}

err::Result<Header> Header::from_diagnostic_value(const canon::Value& value) {
  constexpr std::string_view kOwner = "Header diagnostic";
  // The format is compared before any list is read, so a document of another format is refused by
  // name and not by some detail of its rows.
  canon::Fields f = MV_TRY(canon::Fields::open(kOwner, value));
  std::string_view format = MV_TRY(f.req_str("format"));
  if (format != kFormat)
    return err::refusef(Code::UNKNOWN_FORMAT, "diagnostic format {} != {}", err::quote(format),
                        err::quote(kFormat));
  Header h;

  const canon::Value* v = MV_TRY(f.req("configs"));
  std::span<const canon::Value> items = MV_TRY(canon::as_arr(kOwner, "configs", *v));
  h.configs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string ctx = fmt::format("configs[{}]", i);
    std::span<const canon::Value> cells = MV_TRY(row(ctx, items[i], 2));
    Config c;
    c.name = std::string(MV_TRY(canon::as_str(ctx, "name", cells[0])));
    // Turns the escaped text back into the canonical bytes, so a config with characters beyond
    // printable ASCII survives the round trip.
    c.canonical_json = config_from_cell(MV_TRY(canon::as_str(ctx, "canonical_json", cells[1])));
    h.configs.push_back(std::move(c));
  }

  v = MV_TRY(f.req("assets"));
  items = MV_TRY(canon::as_arr(kOwner, "assets", *v));
  h.assets.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string ctx = fmt::format("assets[{}]", i);
    std::span<const canon::Value> cells = MV_TRY(row(ctx, items[i], 5));
    NamedAsset na;
    na.asset.segments = MV_TRY(read_ref_rows(ctx, "segments", cells[4]));
    na.name = std::string(MV_TRY(canon::as_str(ctx, "name", cells[0])));
    na.asset.logical_digest = MV_TRY(digest_cell(ctx, cells[1]));
    na.asset.logical_length = MV_TRY(canon::as_uint(ctx, "value", cells[2]));
    na.asset.media_type = std::string(MV_TRY(canon::as_str(ctx, "media_type", cells[3])));
    h.assets.push_back(std::move(na));
  }

  // Encodings must be read before components, because each tensor holds an index into this list.
  // The ids are computed from the specs as read, so the document has no separate id that could
  // disagree with its spec.
  v = MV_TRY(f.req("encodings"));
  items = MV_TRY(canon::as_arr(kOwner, "encodings", *v));
  h.encodings.reserve(items.size());
  std::vector<std::string> spec_ids;
  spec_ids.reserve(items.size());
  for (const canon::Value& item : items) {
    h.encodings.push_back(MV_TRY(spec::EncodingSpec::from_value(item)));
    spec_ids.push_back(h.encodings.back().object_id());
  }

  v = MV_TRY(f.req("components"));
  items = MV_TRY(canon::as_arr(kOwner, "components", *v));
  h.components.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string ctx = fmt::format("components[{}]", i);
    std::span<const canon::Value> cells = MV_TRY(row(ctx, items[i], 2));
    Component comp;
    comp.name = std::string(MV_TRY(canon::as_str(ctx, "name", cells[0])));
    std::span<const canon::Value> tensors = MV_TRY(canon::as_arr(ctx, "tensors", cells[1]));
    comp.tensors.reserve(tensors.size());
    for (std::size_t j = 0; j < tensors.size(); ++j)
      comp.tensors.push_back(
          MV_TRY(read_tensor(fmt::format("{}.tensors[{}]", ctx, j), tensors[j], spec_ids)));
    h.components.push_back(std::move(comp));
  }

  // Comes last, after every field has been asked for. The header returned has been read but not
  // validated.
  MV_TRY(f.done());
  return h;
}

// ---------------------------------------------------------------------------
// Tensor schema

canon::Value tensor_schema_value(std::span<const SchemaItem> items) {
  // Collects the entries of each component under one group, in order of first appearance, even
  // when its items are not adjacent. The group names are views, so the text they refer to must
  // outlive this call.
  struct Group {
    std::string_view name;
    canon::Value::Obj entries;
  };
  std::vector<Group> groups;
  for (const SchemaItem& item : items) {
    canon::Value::Arr shape;
    shape.reserve(item.shape.size());
    // The extent has to fit a signed 64-bit integer, which holds for those of a structurally valid
    // header.
    for (std::uint64_t extent : item.shape)
      shape.push_back(canon::Value::integer(static_cast<std::int64_t>(extent)));
    canon::Value entry = canon::Value::obj({{"logical_dtype", canon::Value::str(item.dtype.name())},
                                            {"shape", canon::Value::arr(std::move(shape))}});
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& gr) { return gr.name == item.component; });
    if (g == groups.end()) {
      groups.push_back(Group{item.component, {}});
      // The push may move the vector's storage, so the iterator is taken again and aimed at the
      // group just added.
      g = std::prev(groups.end());
    }
    g->entries.push_back(canon::Member{std::string(item.key), std::move(entry)});
  }
  canon::Value::Obj components;
  components.reserve(groups.size());
  for (Group& g : groups)
    components.push_back(
        canon::Member{std::string(g.name), canon::Value::from_members(std::move(g.entries))});
  // One tensor "w" of shape [16,32] in component "a" appears as components.a.w, with its logical
  // dtype and its shape.
  return canon::Value::obj({{"components", canon::Value::from_members(std::move(components))},
                            {"schema", canon::Value::str("vasktensors.tensor-schema/1")}});
}

// The digest covers the written form of the document, so a change to any name, dtype or extent in
// it changes the bytes that are hashed.
std::string tensor_schema_digest_of(const canon::Value& document) {
  return ids::object_id(canon::write(document));
}

namespace {

// Takes the logical view of each tensor alone. Encodings, parts, configs and assets are left out,
// so two checkpoints that store the same tensors in different encodings have the same schema. No
// validation is run.
std::vector<SchemaItem> schema_items(const Header& h) {
  std::vector<SchemaItem> items;
  items.reserve(h.tensor_count());
  for (TensorEntry e : h.tensors())
    items.push_back(SchemaItem{e.component, e.key, e.tensor.dtype, e.tensor.shape});
  return items;
}

}  // namespace

canon::Value Header::tensor_schema() const { return tensor_schema_value(schema_items(*this)); }

// The namespace is spelled out because, inside the class, the member of the same name hides the
// free function.
std::string Header::tensor_schema_digest() const { return header::tensor_schema_digest(schema_items(*this)); }

}  // namespace morvelin_core::header
