// Derived declarations: the exact, closed intent of one derived output.
//
// A declaration names the stored source checkpoints it reads (by manifest,
// under an alias), the target components and tensors it produces, the parts
// of each tensor (written by the producer, or grafted from a source part),
// the configs, companion files and objects, the construction order and the
// output grant `max_new_bytes`. Its canonical bytes (`canonical_work_bytes`)
// lock a derived transaction; every later step re-reads them with
// `parse_text`, which accepts exactly those bytes and nothing else.
//
// Everything here is a pure function of its arguments: no I/O, no shared
// state, safe on any thread. `normalize_and_validate` sorts in place as it
// goes, so a declaration it refused may be partly sorted; discard it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/dtype.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::derived {

// Bound of every ASCII name of a declaration.
inline constexpr std::size_t kNameMax = 128;
// Parts of at most this many bytes are carried inline and write no object.
inline constexpr std::uint64_t kInlineMax = 256;
// Producer-written segments are this long, the last one shorter.
inline constexpr std::uint64_t kSegmentBytes = 67'108'864;
// Cap of a stored declaration text and of stored derived documents.
inline constexpr std::size_t kDocumentCap = 67'108'864;
// Cap of the canonical work bytes.
inline constexpr std::size_t kWorkCap = 33'554'432;
// The path of the header entry of a checkpoint manifest.
inline constexpr std::string_view kHeaderPath = "model.vasktensors";

struct Source {
  std::string alias;
  ids::ObjectRef manifest;
};

struct PartSource {
  std::string source;     // alias
  std::string component;  // source component
  std::string tensor;     // source tensor key
  std::string role;       // source role; equal to the part's own role
};

struct PartDeclaration {
  std::string role;
  std::vector<std::uint64_t> shape;
  std::optional<PartSource> source;  // set: grafted, the producer writes none
  dtype::Dtype dtype;

  canon::Value to_value() const;
};

struct TensorDeclaration {
  std::string key;
  std::vector<std::uint64_t> shape;  // logical
  std::string encoding;              // "sha256:" + 64 hex
  std::vector<PartDeclaration> parts;
  dtype::Dtype dtype;  // logical
};

struct ComponentDeclaration {
  std::string name;
  std::vector<std::string> drop;
  std::vector<TensorDeclaration> add;
  std::optional<std::string> source;
  std::optional<std::string> source_component;
};

struct ConfigDeclaration {
  enum class Kind : std::uint8_t { Copy, Add, Derive };
  std::string name;
  Kind kind = Kind::Add;
  std::optional<std::string> source;         // copy and derive
  std::optional<std::string> source_config;  // copy and derive
};

struct Planned {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  bool operator==(const Planned&) const = default;
};

struct Declaration {
  std::vector<Source> sources;
  std::vector<ComponentDeclaration> components;
  std::vector<ConfigDeclaration> configs;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  std::vector<std::pair<std::string, ids::ObjectRef>> objects;
  std::vector<std::pair<std::string, std::string>> order;  // (component, key)
  std::optional<std::string> work_fingerprint;
  std::uint64_t max_new_bytes = 0;

  // The strict reader of a "DerivedDeclaration" document; types only.
  static err::Result<Declaration> from_value(const canon::Value& value);
  // Stored declaration text: exactly the canonical form of its normalised
  // content, or NONCANONICAL_ENCODING. The work rules of
  // `canonical_work_bytes` are not applied.
  static err::Result<Declaration> parse_text(std::string_view bytes);

  // Sorts the lists that have a canonical order and enforces every
  // invariant; the first failure is returned.
  err::Result<void> normalize_and_validate();
  // New payload bytes and new objects that the declared additions write.
  err::Result<Planned> planned_additions() const;
  // Normalises, validates, applies the work rules (explicit fingerprint,
  // non-empty order without repeats, 32 MiB) and emits the canonical bytes.
  err::Result<std::string> canonical_work_bytes();

  canon::Value to_value() const;
};

// One companion file's data from its Base64 text (at most 64 KiB decoded).
err::Result<std::vector<std::uint8_t>> decode_file(std::string_view text);
// The shape grammar: an array of at most 32 non-negative integers.
err::Result<std::vector<std::uint64_t>> shape(const canon::Value& value, std::string_view ctx);
// A shape as its canonical array of integers.
canon::Value shape_value(const std::vector<std::uint64_t>& dims);
// The key grammar: 1 to 4096 bytes of printable ASCII.
err::Result<void> key(std::string_view field, std::string_view text);
// The companion path rule over `paths` (sorted in place): no two equal, and
// none continuing another after a "/".
err::Result<void> validate_companion_paths(std::vector<std::string>& paths);

// The source components a declaration uses from `alias`: the source
// component of every component copied from it and the component of every
// part grafted from it; sorted, unique.
std::vector<std::string> selected_components(const Declaration& declaration, std::string_view alias);
// The source configs a declaration copies or derives from `alias`; sorted,
// unique.
std::vector<std::string> selected_configs(const Declaration& declaration, std::string_view alias);

}  // namespace morvelin_core::derived
