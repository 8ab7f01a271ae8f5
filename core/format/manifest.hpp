// Manifests: the list of files of one checkpoint, a canonical JSON document
// stored like any other object under the digest and length of its bytes.
//
// Each entry names a path and an object: an ordinary file, the checkpoint's
// single VaskTensors header, or an entry of a kind a newer writer introduced.
// The reader is forward compatible: fields it does not read and entry kinds
// it does not know are kept and written back byte for byte, so a manifest of
// a newer writer keeps its identity when this version reads and rewrites it.
// Only acting on an entry (materialising it as a file) refuses what this
// version does not understand.
//
// Every `Manifest` is built through `Draft::seal`, so every value of the type
// holds the invariants listed there; its fields are read-only to callers.
// Manifests are plain values: no shared state, safe to read from several
// threads at once. Nothing here throws or keeps state behind a refusal.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/format/canon.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::manifest {

// The largest stored manifest, and the largest encoding of its entries alone.
inline constexpr std::size_t kByteCap = 64u << 20;  // 67,108,864
inline constexpr std::size_t kEntryCap = 65536;
// The longest path, in bytes; the longest kind text of a newer entry.
inline constexpr std::size_t kPathCap = 4096;
inline constexpr std::size_t kKindCap = 128;

// The path grammar shared by manifests, header asset names and derived
// declarations: 1 to 4096 bytes, components separated by single "/", none
// empty, "." or "..", none beginning with a space or ending in "." or a
// space, none holding any of " * : < > ? \ |. The first failure is refused
// with PATH_ILLEGAL; later rules are not looked at.
err::Result<void> check_path(std::string_view path);

// One entry of a manifest. Every kind holds an object reference, written
// as "blob" in the document.
struct Entry {
  // An ordinary file whose bytes are the object; may be empty.
  struct File {
    ids::ObjectRef blob;
    bool operator==(const File&) const = default;
  };
  // The checkpoint's VaskTensors header object; never empty, at most one.
  struct VaskTensors {
    ids::ObjectRef blob;
    bool operator==(const VaskTensors&) const = default;
  };
  // An entry kind of a newer writer, carried along with its kind text as
  // read (never "file" or "vasktensors" when read from a document).
  struct Newer {
    std::string kind;
    ids::ObjectRef blob;
    bool operator==(const Newer&) const = default;
  };

  std::variant<File, VaskTensors, Newer> v;

  Entry(File f) : v(std::move(f)) {}
  Entry(VaskTensors h) : v(std::move(h)) {}
  Entry(Newer n) : v(std::move(n)) {}

  const ids::ObjectRef& blob() const noexcept;
  // The document's "kind": "file", "vasktensors" or the carried text.
  std::string_view kind() const noexcept;

  // The object to write at `path` when the checkpoint is materialised as
  // files. `path` only names the entry in refusals: WRONG_TYPE for the
  // header entry (it is read through the header, not copied out), and
  // UNKNOWN_FIELD for a newer kind, whose meaning this version cannot know.
  err::Result<ids::ObjectRef> materializable(std::string_view path) const;

  bool operator==(const Entry&) const = default;
};

// The entries of a manifest, in strictly increasing bytewise path order.
using Entries = std::vector<std::pair<std::string, Entry>>;

class Manifest;

// A manifest being written: entries only, checked when sealed.
struct Draft {
  Entries entries;

  // Consumes the draft. Refusals, the first failing check winning:
  //   MISSING_FIELD   no entries;
  //   COUNT_CAP       more than 65,536 entries;
  //   then entry by entry:
  //   PATH_ILLEGAL    the path grammar (`check_path`);
  //   NON_ASCII_FIELD a path byte outside printable ASCII (the bytes could
  //                   not be read back as canonical JSON);
  //   PATH_ORDER      a path not strictly after the one before it;
  //   MALFORMED_DIGEST a digest that is not 64 lowercase hex;
  //   NUMBER_RANGE    an object length above 2^53-1 (unreadable written);
  //   KEY_GRAMMAR     a newer entry's kind outside the ASCII name grammar;
  //   LENGTH_MISMATCH a VaskTensors entry of length 0;
  //   and over the whole list:
  //   ATTACHMENT_CARDINALITY more than one VaskTensors entry;
  //   SIZE_CAP        the encoding of the entries alone over 64 MiB.
  err::Result<Manifest> seal() &&;
  // The canonical JSON of the entries as they stand, in their order, with
  // no kept fields. Nothing is checked: conformance documents that readers
  // must refuse (no entry, an illegal path, two headers) are written so.
  std::string canonical_bytes() const;
};

// The canonical value of a manifest's parts: {"entries": [...]} with each
// entry {"blob", "kind", "path"} merged with its kept fields (when
// `extra_by_entry` has an element at its index), and the whole merged with
// the top-level kept fields.
canon::Value manifest_value(std::span<const std::pair<std::string, Entry>> entries,
                            const canon::Extra& extra, std::span<const canon::Extra> extra_by_entry);

class Manifest : public ids::Doc<Manifest> {
 public:
  static constexpr std::size_t kByteCap = manifest::kByteCap;

  // Strict read of a value: WRONG_TYPE (not an object, "entries" not an
  // array, a kind not a string), MISSING_FIELD, COUNT_CAP (checked before
  // any entry is read), the object reference reader's refusals under
  // "Manifest.entry.blob", KEY_GRAMMAR for a kind of neither known nor
  // newer-name form, then everything `Draft::seal` refuses. The rvalue form
  // moves texts and kept fields out of the value instead of copying them.
  static err::Result<Manifest> from_value(const canon::Value& value);
  static err::Result<Manifest> from_value(canon::Value&& value);

  // Strict read of stored bytes: SIZE_CAP over 64 MiB before anything is
  // read, the canonical reader's refusals, `from_value`'s, and
  // NONCANONICAL_ENCODING when the manifest would not write back the same
  // bytes. Linear in the input; the parsed tree is moved, not copied.
  static err::Result<Manifest> parse(std::string_view bytes);

  // Entries of File kind, in the given order (the caller sorts them);
  // refused as `Draft::seal` refuses.
  static err::Result<Manifest> from_files(std::vector<std::pair<std::string, ids::ObjectRef>> files);

  // `manifest_value` of this manifest.
  canon::Value to_value() const;
  // The same bytes as `canon::write(to_value())`, written straight from the
  // entries without building the value tree. Identity is always computed
  // from freshly written bytes.
  std::string canonical_bytes() const;
  // "sha256:" + the digest of the canonical bytes; the two are one text.
  std::string object_id() const;
  std::string manifest_id() const { return object_id(); }
  // Digest and length of the canonical bytes.
  ids::ObjectRef object_ref() const;

  // The VaskTensors header object, when the checkpoint has one.
  std::optional<ids::ObjectRef> header() const;
  // Object references inside kept fields: the top level's first, then each
  // entry's in entry order, duplicates kept. Collection keeps them alive so
  // that objects only a newer writer's fields name are not deleted.
  std::vector<ids::ObjectRef> unread_refs() const;

  const Entries& entries() const noexcept { return entries_; }
  // Top-level fields this version does not read, in key order.
  const canon::Extra& extra() const noexcept { return extra_; }
  // Empty when no entry has unread fields, else one per entry, in order.
  const std::vector<canon::Extra>& extra_by_entry() const noexcept { return extra_by_entry_; }

  bool operator==(const Manifest& other) const;

 private:
  friend struct Draft;
  explicit Manifest(Entries entries) : entries_(std::move(entries)) {}

  Entries entries_;
  canon::Extra extra_;
  std::vector<canon::Extra> extra_by_entry_;
};

}  // namespace morvelin_core::manifest
