// Conversion planning: the reviewed converters, the operator's target, and
// the plan that says, before a tensor byte is read, exactly what a
// conversion will store.
//
// Ingest never invents a conversion. Every source is moved by one converter
// of a closed table compiled into the program; a converter stores bytes as
// they are (possibly under a new key) or reorders bytes inside a tensor
// through a fill transform, and never computes a value. A plan names, for
// every stored tensor, its canonical key, encoding, logical shape and dtype,
// and for every stored part where its bytes come from: streamed from a
// carrier run, permuted through a byte-layout transform, or inherited by
// object reference from an already-stored checkpoint.
//
// Everything here is computation over headers and compiled-in tables: no
// file is opened, no lock taken, nothing shared is mutated. A planning call
// that refuses leaves a partly built plan the caller discards. The converter
// table is a constant and may be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/values/err.hpp"
#include "core/base/work/pages.hpp"
#include "core/encoding/fill.hpp"
#include "core/encoding/spec.hpp"
#include "core/format/dtype.hpp"
#include "core/header/header.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/compact.hpp"

namespace morvelin_core::ingest::convert {

// ---------------------------------------------------------------- converters

// What a converter may do to bytes, with fixed numbers.
enum class Movement : std::uint8_t { Identity = 0, Permutation = 1, Value = 2 };
// "identity", "permutation" or "value".
std::string_view movement_name(Movement movement) noexcept;

// How a normalizing converter's stored checkpoint records its layout.
struct Normalization {
  std::string_view state;    // "raw" or "normalized"
  std::string_view dialect;  // the layout the stored checkpoint follows
  std::optional<std::string_view> reference;  // the pinned reference model
};

// One row of the reviewed table. All texts are static.
struct Converter {
  std::optional<Normalization> normalization;
  std::string_view name;
  std::string_view source_dialect;
  std::string_view description;
  // A route-table converter's lane: the plain float dtype its floating
  // tensors are stored in.
  std::optional<dtype::Dtype> stored_dtype;
  Movement movement;
  bool validated_on_real_bytes;
};

// The eight rows in table order (lookup, listing and iteration order).
std::span<const Converter> converters() noexcept;
// The row of exactly this name; UNKNOWN_FIELD naming the reviewed set.
err::Result<const Converter*> converter(std::string_view name);

// ---------------------------------------------------------------- targets

// The encodings a target allows for one component: distinct aliases in
// order of first appearance, never empty.
struct Allowed {
  std::vector<std::string> aliases;
  // The alias itself for one alias, else ["a", "b"].
  std::string text() const;
  // Whether the only alias is "plain/1".
  bool only_plain() const;
};

// "component=encoding_alias" pieces, in the order written; repeats kept.
struct Target {
  std::vector<std::pair<std::string, std::string>> pairs;

  // Splits at commas (empty pieces skipped, nothing trimmed) and each piece
  // at its first "=". MISSING_FIELD for a piece without "=" or no pair.
  static err::Result<Target> parse(std::string_view text);
  // MISSING_FIELD for a component the target does not name: a missing
  // component is never defaulted.
  err::Result<Allowed> allowed(std::string_view component) const;
};

// Why one candidate encoding does not fit one tensor (not a refusal: it
// becomes part of one when no candidate fits).
struct Reject {
  struct NoRole {
    std::string suffix;
  };
  struct Roles {
    std::vector<std::string> supplied;  // sorted
    std::vector<std::string> declared;  // sorted
  };
  struct Shape {
    std::string role;
    std::vector<std::uint64_t> carrier;
    std::vector<std::uint64_t> relation;
  };
  struct CarrierDtype {
    std::string role;
    dtype::Dtype dtype;
  };
  struct Rank {
    std::uint64_t expected;
    std::uint64_t found;
  };
  struct LogicalDtype {
    dtype::Dtype dtype;
  };
  std::variant<NoRole, Roles, Shape, CarrierDtype, Rank, LogicalDtype> v;

  std::string text() const;
};

// The refusal code of a tensor no candidate fits: a missing role (a torn
// source) before a surplus one (a double encode), then shape, then dtype.
err::Code code_for(std::span<const std::pair<std::string, Reject>> rejects);

// ---------------------------------------------------------------- plan model

// The largest tensor a permutation may read.
inline constexpr std::uint64_t kPermuteCap = 536'870'912;

enum class OpKind : std::uint8_t {
  Recontain = 0,  // same key, bytes streamed into new containers
  Rekey = 1,      // the canonical key differs from the source key
  Permute = 2,    // at least one part read through a byte-layout transform
  Unchanged = 3,  // an already-stored part carried by reference
};
std::string_view op_kind_name(OpKind kind) noexcept;

// An encoding's object id, one copy per process. A plan names the spec of
// every op, and the texts come from a handful of specs, so an op refers to
// the process's copy instead of owning one: a large plan would otherwise
// spend more on copying and freeing ids than on planning. Copies are a
// pointer; two ids are equal exactly when their texts are. Kept texts are
// never freed, so only ids of specs the process uses belong here, not
// texts read from outside before they are checked. Safe on any thread.
class SpecId {
 public:
  // The empty text.
  SpecId() noexcept;
  // The process's copy of `id`, made on its first use.
  static SpecId of(std::string_view id);

  std::string_view text() const noexcept { return *text_; }
  operator std::string_view() const noexcept { return *text_; }
  std::string str() const { return *text_; }

  friend bool operator==(SpecId a, SpecId b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(SpecId a, std::string_view b) noexcept { return *a.text_ == b; }

 private:
  explicit SpecId(const std::string* text) noexcept : text_(text) {}
  const std::string* text_;
};
// For test failure messages.
void PrintTo(SpecId id, std::ostream* out);

// The whole run of carrier tensor `key` from the plan's source `source`.
struct Stream {
  Text key;
  std::uint64_t source = 0;
  bool operator==(const Stream&) const = default;
};
// An already-stored part carried by object reference, never read.
struct Inherit {
  header::Part part;
  bool operator==(const Inherit&) const = default;
};
// The run of carrier tensor `key`, reordered by `xform`.
struct Permute {
  Text key;
  fill::Xform xform;
  std::uint64_t source = 0;
  bool operator==(const Permute&) const = default;
};
using Bytes = std::variant<Stream, Inherit, Permute>;

struct RolePlan {
  std::string role;  // "value" for plain/1
  Extents shape;
  Bytes bytes;
  dtype::Dtype dtype;
  bool operator==(const RolePlan&) const = default;
};

struct Op {
  std::string component;
  Text key;
  std::string encoding;  // alias, "plain/1" for every unencoded tensor
  SpecId spec;           // that encoding's object id
  Extents shape;
  std::vector<RolePlan> roles;  // the spec's role order (inherited: stored order)
  OpKind kind;
  dtype::Dtype dtype;
  bool operator==(const Op&) const = default;
};

// A plan's ops. A large plan's array has a mapping of its own: it is made
// and dropped with every plan, and dropping it into the heap made the next
// plan fault in its memory again page by page.
using Ops = std::vector<Op, pages::LargeAllocator<Op>>;

// One (component, key) of a construction order.
using Step = std::pair<std::string, std::string>;

struct Plan {
  std::string converter;
  std::string movement;  // "identity" or "permutation"
  Ops ops;
  std::vector<std::string> dropped;  // marker tensors
  std::vector<std::string> folded;   // encoding-role siblings folded into their base
  // The header length of each carrier component planned (a carrier cut
  // into four components counts four times).
  std::uint64_t header_bytes = 0;
  bool ordered = false;

  // Puts the ops into `order`, each (component, key) exactly once, and
  // sets `ordered`. CONSTRUCTION_ORDER_REQUIRED for an empty order,
  // DUPLICATE_KEY for an op produced twice, TRAVERSAL_INCOMPLETE for a
  // repeated or invented step or ops the order omits. On a refusal the
  // ops are gone: the caller discards the plan.
  err::Result<void> apply_order(std::span<const Step> order);
};

// CONVERT_SIZE_CAP when a permutation would read more than kPermuteCap.
err::Result<void> check_permute_size(std::string_view key, std::uint64_t bytes);

// ---------------------------------------------------------------- reviewed rules

// Which sibling key holds which role of an encoding.
struct CarrierRoles {
  std::string_view alias;
  std::string_view base_role;
  std::span<const std::pair<std::string_view, std::string_view>> siblings;  // suffix -> role
};
// UNREGISTERED_ENCODING for an alias without a reviewed mapping.
err::Result<const CarrierRoles*> role_map(std::string_view alias);

// The canonical key of a source key under a converter; never fails.
std::string rekey(std::string_view converter, std::string_view key);
// As rekey; a key the converter leaves as it is comes back as `key` itself,
// sharing its text.
Text rekey_text(std::string_view converter, const Text& key);
// Whether the key (without ".weight" or ".bias") ends in a fused attention
// projection.
bool is_fused_attention(std::string_view key);

// The reviewed component prefix map of single-file carriers, (component,
// key prefix) in order; `rekey` under "single_file.identity/1" strips them.
std::span<const std::pair<std::string_view, std::string_view>> single_file_map() noexcept;

// One banked cut of a fused attention key.
struct Seam {
  std::string_view fused;  // the fused key's suffix
  std::string_view norm;   // the tensor whose first extent is the head dim
  std::array<std::string_view, 3> members;
};
// The seams of a converter (only "h3.native/2" has one).
std::span<const Seam> seams(std::string_view converter) noexcept;

struct Geometry {
  std::uint64_t groups = 0;  // head groups of [q; k; v] blocks
  std::uint64_t unit = 0;    // bytes of one head block
};
// Reads the head dim from `norm_key`'s tensor; never assumes it.
err::Result<Geometry> h3_geometry(const carrier::SourceHeader& header, std::string_view key,
                                  std::string_view norm_key, std::uint64_t rows, std::uint64_t row_bytes);
// The half length in bytes of a fused MLP tensor whose [gate; value]
// halves are exchanged; checks fc1 against fc2.
err::Result<std::uint64_t> h3_swiglu(const carrier::SourceHeader& tensors, const carrier::SourceTensor& fc1);

// ---------------------------------------------------------------- planning

// An encoding the caller's platform admits, under its alias.
struct Encoding {
  std::string alias;
  spec::EncodingSpec spec;
};

// One input of `plan`. Headers are borrowed for the call.
struct CarrierSource {
  std::string component;
  const carrier::SourceHeader* header = nullptr;  // this component's tensors
  std::uint64_t source = 0;  // the carrier's position in the caller's files
};
struct StoredSource {
  std::string component;
  const header::Header* header = nullptr;
};
using Source = std::variant<CarrierSource, StoredSource>;

// A renaming of stored keys: keys of `component` starting with `from` get
// `to` in its place.
struct Rekey {
  std::string component;
  std::string from;
  std::string to;
};

// An encoding candidate with its spec id computed once.
struct Candidate {
  std::string_view alias;
  const spec::EncodingSpec* spec = nullptr;
  SpecId id;
};

// Plans every source under one converter; refuses a value-moving
// converter, a platform without "plain/1", a target alias the platform
// lacks, a plan that stores nothing, and a plan a run of which would meet a
// cap of the journal or the header (`check_written_caps` without configs:
// encoded size, tensor count, reference total, names, ...), so that such a
// model is refused while nothing is written. The plan is not yet ordered.
err::Result<Plan> plan(const Converter& converter, std::span<const Source> sources, const Target& target,
                       std::span<const Encoding> platform, std::span<const Rekey> rekeys);

// Plans one carrier component into `plan` (header restricted to the
// component): the identity, H3 LoRA and route-table converters by their
// own rules, every other by folding role siblings and choosing per tensor
// the one candidate that fits exactly.
err::Result<void> plan_carrier(const Converter& converter, std::string_view component,
                               const carrier::SourceHeader& header, std::uint64_t source, const Allowed& allowed,
                               std::span<const Candidate> candidates, const Candidate& plain, Plan& plan);

// A copy of a single-file header holding only `component`'s tensors (keys
// keep their prefix), by the longest reviewed prefix that starts each key.
// A converter with a lane is routed: only a shipped route table defines
// its components.
err::Result<carrier::SourceHeader> single_file_component(const Converter& converter, std::string_view component,
                                                         const carrier::SourceHeader& header);

// ("normalization", canonical JSON) for a converter whose row records a
// normalization; nothing otherwise.
std::optional<std::pair<std::string, std::string>> normalization_config(std::string_view name);

// A reviewed byte-layout transform a converter performs.
struct GoldenCase {
  std::string_view name;
  fill::Xform xform;
};
std::vector<GoldenCase> golden_cases(const Converter& converter);
// The source byte count a transform reads.
std::uint64_t in_bytes(const fill::Xform& xform);

}  // namespace morvelin_core::ingest::convert

template <>
struct fmt::formatter<morvelin_core::ingest::convert::SpecId> : fmt::formatter<std::string_view> {
  auto format(morvelin_core::ingest::convert::SpecId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
