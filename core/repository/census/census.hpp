// The storage census: an in-memory picture of one store root taken by
// walking its directories, not by asking the catalog: every repository
// document, every manifest, every blob (or the root's "blobs.jsonl"
// inventory in place of the blob walk) and every object held by ingest
// custody. A census that opens has accounted for every file of the repos,
// manifests and blobs trees; a stray file there stops it with a refusal
// naming it. An entry at a blob path that is no regular file (a symbolic
// link, a directory, a FIFO) is no object and is never followed: it stops
// the census like any stray file, unless the caller (collection) asks for
// such entries to be listed as foreign so that it can report each one.
//
// From a census come the closures of checkpoints, the catalog projection
// (core/repository/census/projection.cpp), store usage (usage.cpp), and the holder
// index and collection plans (holders.cpp).
//
// A census is built whole and then only read: it holds no file open, no
// lock, starts no thread and is never updated; a later change to the store
// needs a new census. Const members may be called from several threads.
// Callers that act on what it says (collection, reclaim) hold the store's
// rebuild lock across the census and their deletions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/manifest.hpp"
#include "core/format/repository_name.hpp"
#include "core/header/header.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/repository/census/tree.hpp"

namespace morvelin_core::storage {

// ---- Projection rows ---------------------------------------------------------

struct RepoRow {
  std::string org, name;
  std::string document_sha256;
};
struct CheckpointRow {
  std::string org, name;
  std::string manifest_sha256;
  std::uint64_t manifest_length = 0;
  bool published = false;
};
struct ReleaseRow {
  std::string org, name;
  std::string lane;
  std::string manifest_sha256;
  std::uint64_t manifest_length = 0;
  std::string version;
  std::uint64_t release_revision = 0;
  bool release_yanked = false;
};
struct CheckpointFactsRow {
  std::string org, name;
  std::string manifest_sha256;
  std::uint64_t manifest_length = 0;
  std::optional<ids::ObjectRef> header;
  std::uint64_t object_count = 0;
  std::uint64_t object_bytes = 0;
};
struct CheckpointObjectRow {
  std::string org, name;
  std::string manifest_sha256;
  std::string object_kind;  // "header", "model_asset", "part" or "file"
  std::string sha256;
  std::uint64_t length = 0;
};
struct CheckpointEncodingRow {
  std::string org, name;
  std::string manifest_sha256;
  std::string encoding_id;
  std::optional<std::string> alias;
};
struct CheckpointComponentRow {
  std::string org, name;
  std::string manifest_sha256;
  std::string component;
};

// The repositories of a census flattened into rows, each list in census
// order (org, name), then document order, then closure order.
struct Projection {
  std::vector<RepoRow> repos;
  std::vector<CheckpointRow> checkpoints;
  std::vector<ReleaseRow> releases;
  std::vector<CheckpointFactsRow> facts;
  std::vector<CheckpointObjectRow> objects;
  std::vector<CheckpointEncodingRow> encodings;
  std::vector<CheckpointComponentRow> components;

  // One canonical JSON text per row (kinds "repo", "checkpoint", "release",
  // "checkpoint_facts", "checkpoint_object", "checkpoint_encoding",
  // "checkpoint_component", in that order), without line terminators.
  std::vector<std::string> json_lines() const;
};

// What a checkpoint's closure holds, from `Census::validate_checkpoint_inputs`.
struct CheckpointFacts {
  std::vector<std::pair<std::string_view, ids::ObjectRef>> objects;  // (label, ref), digest order
  std::vector<std::pair<std::string, std::optional<std::string>>> encodings;  // (id, alias)
  std::vector<std::string> components;
  std::optional<ids::ObjectRef> header;
  std::uint64_t object_count = 0;
  std::uint64_t object_bytes = 0;
};

// ---- Usage -------------------------------------------------------------------

struct RepositoryUsage {
  std::string org, name;
  std::uint64_t bytes_total = 0;   // distinct blobs its checkpoints reach
  std::uint64_t bytes_unique = 0;  // of those, blobs no other repository reaches
};
struct StoreUsage {
  std::vector<RepositoryUsage> repositories;
  std::uint64_t bytes_total = 0;         // distinct blobs some repository reaches
  std::uint64_t bytes_unique_sum = 0;
  std::uint64_t bytes_unreferenced = 0;  // inventoried blobs nobody reaches

  // One "repo" line per repository in census order, then the "store" line
  // of the totals: the order the `repo usage` word writes.
  std::vector<std::string> json_lines() const;
};

// ---- Holders and collection plans ---------------------------------------------

// One planned deletion.
struct GcDelete {
  std::string key;     // blob or manifest storage key
  std::string sha256;
  std::string kind;    // "blob" or "manifest"
  std::uint64_t length = 0;

  // {"key","kind","length"}, no terminator.
  std::string line() const;
  bool operator==(const GcDelete&) const = default;
};

// Who holds what: for every stored object the repositories (holders,
// numbered by census position) whose checkpoints reach it, and the digests
// outside holds and ingest custody protect. Per-object holder counts and
// per-holder closures are kept, so `reclaimable` costs the size of the
// chosen holders' closures, not repositories times objects. Immutable once
// built; safe to query from several threads.
class HolderIndex {
 public:
  struct Object {
    std::string sha256;
    std::uint64_t length = 0;
    bool manifest = false;
    bool held = false;
    std::vector<std::uint32_t> holders;  // ascending holder numbers
  };

  const std::vector<repository::RepositoryName>& holders() const noexcept { return holders_; }
  // Blobs then manifests, each in digest order.
  const std::vector<Object>& objects() const noexcept { return objects_; }
  const Object* blob(std::string_view digest) const;
  const Object* manifest(std::string_view digest) const;
  bool held(std::string_view digest) const { return held_.count(std::string(digest)) != 0; }

  // Bytes freed when the chosen holders go: every unheld object whose
  // holders all are chosen (unreferenced ones included); saturates at
  // 2^64 - 1.
  std::uint64_t reclaimable(const std::set<std::uint64_t>& chosen) const;
  // Bytes holder `h` reaches, held or not; 0 for no holder.
  std::uint64_t closure_bytes(std::uint64_t h) const;

 private:
  friend class Census;
  std::vector<repository::RepositoryName> holders_;
  std::vector<Object> objects_;
  std::size_t blob_count_ = 0;  // objects_[0, blob_count_) are blobs
  std::set<std::string, std::less<>> held_;
  std::vector<std::vector<std::uint32_t>> closures_;  // per holder: object positions
  std::vector<std::uint64_t> closure_bytes_;
  std::uint64_t free_bytes_ = 0;  // unreferenced, unheld
};

// ---- The census ---------------------------------------------------------------

// The refusal text of an entry at a blob path that is no regular file; the
// path follows it (": " and the path below the root, quoted).
inline constexpr std::string_view kNonFile = "blob census contains a non-file";

class Census {
 public:
  // What the blob walk does with an entry that is no regular file.
  enum class NonFiles : std::uint8_t {
    Refuse,  // CENSUS_INCOMPLETE "blob census contains a non-file: {path quoted}"
    List,    // listed in `foreign`, left out of the inventory, the walk goes on
  };
  // The full census: repositories, manifests, the blob inventory ("blobs.jsonl"
  // when it is a regular file at the root, else the blob walk:
  // MALFORMED_DIGEST under "blob key", PATH_DIGEST_MISMATCH "blob fanout
  // path is not canonical", "stat blob", and non-regular entries as
  // `non_files` says), and live custody. The first refusal; nothing is kept.
  static err::Result<Census> open(const std::filesystem::path& root, NonFiles non_files = NonFiles::Refuse);
  // The same without the blob inventory; the blobs are not looked at.
  static err::Result<Census> open_metadata(const std::filesystem::path& root);

  std::filesystem::path root;
  RepositoryList repositories;
  ManifestMap manifests;
  Inventory blobs;
  std::set<std::string, std::less<>> custody;
  bool inventoried = false;
  // Entries of the blob walk that are no regular file, as paths below the
  // root ("blobs/ab/cd/{name}"), in walk order; only ever filled when
  // opened with `NonFiles::List`. A symbolic link is one of
  // them whatever it points at: following it would count another file's
  // bytes as the object's, and a deletion would meet the link instead.
  std::vector<std::string> foreign;

  // The manifest `ref` names: OBJECT_ABSENT "manifest sha256:{} is absent
  // from the census", LENGTH_MISMATCH "manifest sha256:{} length differs
  // from release". Borrows the census.
  err::Result<const StoredManifest*> manifest(const ids::ObjectRef& ref) const;
  // The VaskTensors header object's bytes from the root's blobs tree:
  // OBJECT_ABSENT "staged VaskTensors header sha256:{} is absent",
  // OBJECT_ID_MISMATCH "staged VaskTensors header sha256:{} disagrees with
  // its reference", or a read failure classified under "read {path}".
  err::Result<std::string> blob(const ids::ObjectRef& header) const;

  // What a closure does with an ordinary file entry that the inventory lacks.
  enum class Files : std::uint8_t {
    Strict,  // refuse it, as every other closure object
    // Hold nothing for it: a checkpoint recorded by a runtime-scope pull
    // holds only its header, assets and segments.
    PassAbsent,
  };
  // The closure of a manifest as blob references in digest order: the
  // header, its assets and segment parts, and (unless `runtime_only`) every
  // other entry; objects under custody and missing from the inventory are
  // left out. ATTACHMENT_CARDINALITY "runtime closure hold needs a
  // VaskTensors header"; OBJECT_ABSENT "{label} sha256:{} is absent or
  // length-mismatched in inventory"; LENGTH_MISMATCH from `insert_ref`; the
  // header's read and decode refusals.
  err::Result<std::vector<ids::ObjectRef>> manifest_blob_refs(const manifest::Manifest& m, bool runtime_only,
                                                              Files files = Files::Strict) const;

  // A checkpoint's staged inputs against a blob inventory: OBJECT_ID_MISMATCH
  // "staged manifest bytes disagree with the checkpoint reference", the
  // manifest reader's refusals, MISSING_FIELD "model checkpoint requires
  // staged header bytes", OBJECT_ID_MISMATCH "staged header bytes disagree
  // with the manifest reference", ATTACHMENT_CARDINALITY "ordinary
  // checkpoint cannot supply VaskTensors header bytes", the header decoder's
  // refusals, OBJECT_ABSENT "{label} sha256:{} is absent or
  // length-mismatched in the blob inventory", ARITH_OVERFLOW "checkpoint
  // object bytes overflow".
  static err::Result<CheckpointFacts> validate_checkpoint_inputs(const ids::ObjectRef& manifest,
                                                                 std::string_view manifest_bytes,
                                                                 std::optional<std::string_view> header_bytes,
                                                                 const Inventory& inventory,
                                                                 Files files = Files::Strict);
  // Appends the facts' rows to `projection`.
  static void append_checkpoint_facts(const repository::Repository& repo, const ids::ObjectRef& manifest,
                                      CheckpointFacts facts, Projection& projection);

  // ---- Projections (projection.cpp) ----
  err::Result<Projection> projection() const { return projection_retaining({}); }
  // Every repository but those named (org and name equal).
  err::Result<Projection> projection_retaining(std::span<const repository::RepositoryName> excluded) const;
  // The first repository of that org and name; empty when there is none.
  err::Result<Projection> projection_for(std::string_view org, std::string_view name) const;
  err::Result<void> project_checkpoint(const repository::Repository& repo, const repository::Checkpoint& checkpoint,
                                       Projection& projection) const;
  static void project_release(const repository::Repository& repo, const repository::Release& release,
                              Projection& projection);
  // Every VaskTensors header that repository checkpoints name, as
  // inventory entries in key order.
  err::Result<std::vector<InventoryEntry>> header_requests() const;

  // ---- Usage (usage.cpp) ----
  // How the blobs of the store are shared among its repositories (every
  // checkpoint's full closure, published or not). The manifest lookup's and
  // closure's refusals; ARITH_OVERFLOW "store usage overflow".
  err::Result<StoreUsage> usage() const;

  // ---- Holders and plans (holders.cpp) ----
  err::Result<HolderIndex> holder_index(std::span<const HeldKey> holds) const;
  // Every inventoried blob and manifest that nothing needs once `dropped`
  // are gone: not a surviving checkpoint's closure, not a foreign-field
  // reference, not a hold, not under custody unless its digest is among
  // `released` (custodied objects a verified copy elsewhere lets go).
  // Sorted by key.
  err::Result<std::vector<GcDelete>> reclaim_plan(std::span<const repository::RepositoryName> dropped,
                                                  std::span<const HeldKey> holds,
                                                  const std::set<std::string, std::less<>>& released = {}) const;
  err::Result<std::vector<GcDelete>> gc_plan(std::span<const HeldKey> holds,
                                             const std::set<std::string, std::less<>>& released = {}) const {
    return reclaim_plan({}, holds, released);
  }
};

// The closure of a VaskTensors checkpoint, by digest: the header, its asset
// segments, its segmented parts, then every other manifest entry as a file;
// the first label reached stays. LENGTH_MISMATCH for a digest at two lengths.
err::Result<RefMap> closure_refs(const manifest::Manifest& manifest, const header::Header& header,
                                 const ids::ObjectRef& header_ref);

// ---- JSON-lines outputs (usage.cpp) --------------------------------------------

// One "release" line per lane of every release, then one "local" line per
// valid local alias, repositories in name order.
err::Result<std::vector<std::string>> repository_release_lines(const std::filesystem::path& root);
// Writes every line and a line feed after each, in one write that creates
// (0666 before the umask) or truncates `path` in place (sys::write_output:
// a link is written through, a FIFO or device receives the lines, a file
// with another name is refused); no temporary, no rename, no sync.
// Classified under "write {path}"; another user's link, FIFO or file in a
// shared folder (see sys::open_output) is PERMISSION_DENIED and left alone,
// and so is a path in or below one of `stores`, the roots of the stores the
// caller has open. Lines that a word reads back under `cap` are refused past
// it before a byte is written (sys::fits_reader: SIZE_CAP "write {path}: ...").
err::Result<void> write_json_lines(const std::filesystem::path& path, std::span<const std::string> lines,
                                   const sys::StoreRoots& stores = {}, std::uint64_t cap = UINT64_MAX);

}  // namespace morvelin_core::storage
