// Tree roots: one document per owner under `roots/trees` that holds a source
// tree (an ordinary-file manifest and the objects of it that have landed)
// against collection until the owner releases it.
//
// A producer root is filled by a `Writer` while the tree's members arrive;
// its rule is that every object is listed in the root file before its
// bytes are admitted, so collection never takes an object a tree is still
// receiving and a writer that dies is resumed from what the file says. A
// recipient root (`retain`) copies a complete root for a second owner and
// from then on holds the objects by itself. Delivered roots (a marker
// beside the root) are the only ones disk pressure may release.
//
// Locks, always taken in this order: the store's writer registration, the
// tree lock `roots/trees/lock` (waited for; serialises every change of any
// tree root), the owner lock `<hex>.lock` (only ever tried, never waited
// for: a live writer holds it for its whole life, so a second writer or a
// release of that owner is refused STORE_BUSY at once, also inside one
// process). Readers take no lock: root files are replaced whole by rename.
// No lock file, marker or temporary is opened through a link at its own
// name; a planted link there is refused IO_FAILED and nothing is created or
// truncated elsewhere. A root file itself is read through a link; a write
// renames a regular file over it.
//
// Root writes are batched where the caller has a batch: a writer lists a
// whole batch of objects in one write (a download its whole selection),
// keeps the list sorted by inserting in place, and writes nothing when
// nothing is new. An import lists each member as it takes it up, one write
// per member not yet listed.
//
// Everything runs on the caller's thread; a Writer is used by one thread
// at a time and must not outlive the Store it was opened on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/catalog/catalog.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::source_artifact {

// The largest tree root document, in bytes (exactly this is accepted).
inline constexpr std::size_t kRootCap = 1'048'576;
// Converter head bounds of the conversion roster.
inline constexpr std::uint64_t kIndexCap = 33'554'432;
inline constexpr std::uint64_t kHeaderCap = 16'777'216;

// Crash-test points of the writer, for `store::Fault`.
namespace point {
inline constexpr std::string_view kOpening = "tree-opening";      // owner locked, nothing written
inline constexpr std::string_view kOpened = "tree-opened";        // a new root written
inline constexpr std::string_view kHeld = "tree-held";            // a batch listed in the root
inline constexpr std::string_view kAdmitted = "tree-admitted";    // a member's bytes admitted, not landed
inline constexpr std::string_view kManifest = "tree-manifest";    // finish stored the manifest
inline constexpr std::string_view kRootTemp = "tree-root-temp";   // a root temporary synced, not renamed
}  // namespace point

struct TreeRoot : ids::Plain<TreeRoot> {
  static constexpr std::size_t kByteCap = kRootCap;

  std::string owner;     // "sha256:" + 64 lowercase hex
  std::string producer;  // the owner that created or imported the tree
  ids::ObjectRef manifest;
  std::vector<ids::ObjectRef> objects;  // sorted by digest, then length; each once
  bool complete = false;
  bool released = false;
  std::optional<std::string> morvelin;  // the version of the build that wrote it

  // Reads in the order owner ("tree owner"), producer ("tree producer"),
  // manifest ("tree manifest"), objects ("tree object"), complete and
  // released (WRONG_TYPE "tree state must be boolean"), "morvelin", then
  // UNKNOWN_FIELD naming the stored writer for any other member.
  static err::Result<TreeRoot> from_value(const canon::Value& value);
  canon::Value to_value() const;

  // The canonical {"format":"morvelin.source-result/1","manifest":...,
  // "producer":...}; TRANSACTION_CLOSED "incomplete source has no receipt".
  err::Result<std::string> receipt() const;
  bool operator==(const TreeRoot& o) const {
    return std::tie(owner, producer, manifest, objects, complete, released, morvelin) == std::tie(o.owner, o.producer, o.manifest, o.objects, o.complete, o.released, o.morvelin);
  }
};

// ---- Files ----
// `roots/trees/<hex>.json`; MALFORMED_DIGEST under "tree owner".
err::Result<std::filesystem::path> path(const std::filesystem::path& store_root, std::string_view owner);
// The owner's root, none when absent. SIZE_CAP over 1 MiB, the canonical
// reader's refusals, CROSS_SUBJECT_REPLAY "tree root names another owner",
// IO_FAILED "source artifact: ...". A link at the file's name is followed.
err::Result<std::optional<TreeRoot>> read(const store::Store& store, std::string_view owner);
// Writes the root stamped with this build's version; SIZE_CAP "retained
// tree root exceeds metadata bound" over 1 MiB, nothing written. The
// caller holds the writer registration and the tree lock.
err::Result<void> write(const std::filesystem::path& store_root, const TreeRoot& root);
// The tree lock, held until the descriptor closes.
err::Result<sys::Fd> lock(const std::filesystem::path& store_root);

// ---- The writer ----
class Writer {
 public:
  // Registers as a writer, takes the tree lock for the open, tries the
  // owner lock (STORE_BUSY "source owner already has a live writer"), then
  // writes a new producer root, resumes the stored one, or refuses
  // TRANSACTION_CLOSED "source owner was released" / TRANSACTION_CONFLICT
  // "source owner names a different member roster". `fault` is borrowed for
  // the writer's life.
  static err::Result<Writer> open(const store::Store& store, std::string_view owner, ids::ObjectRef manifest,
                                  const store::Fault& fault = kUnarmed);

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Lists the objects not yet listed in one root write (none: no write).
  err::Result<void> hold_expected(std::span<const ids::ObjectRef> objects);
  err::Result<void> hold_expected(const ids::ObjectRef& object) { return hold_expected({&object, 1}); }
  // Each object must be stored with a current verification record of its
  // length (DURABILITY_UNPROVEN "source member is not admitted"); those
  // found so are then listed as by hold_expected, also those before a
  // refused one, so a refusal keeps what was landed.
  err::Result<void> landed(std::span<const ids::ObjectRef> objects);
  err::Result<void> landed(const ids::ObjectRef& object) { return landed({&object, 1}); }
  // OBJECT_ID_MISMATCH "source manifest differs from accepted roster";
  // stores the manifest, verifies the tree, writes the root complete. The
  // writer is closed whatever the outcome.
  err::Result<TreeRoot> finish(const manifest::Manifest& manifest) &&;

  const TreeRoot& root() const noexcept { return root_; }

  static const store::Fault kUnarmed;

 private:
  Writer(const store::Store& store, catalog::WriterGuard guard, sys::Fd owner_lock, TreeRoot root,
         const store::Fault& fault)
      : store_(&store), guard_(std::move(guard)), owner_lock_(std::move(owner_lock)), root_(std::move(root)),
        fault_(&fault) {}
  // Writes `next` under the tree lock and makes it the writer's root.
  err::Result<void> commit(TreeRoot next);

  const store::Store* store_;
  catalog::WriterGuard guard_;  // the writer registration, for the writer's life
  sys::Fd owner_lock_;          // `<hex>.lock`, exclusively locked for the writer's life
  TreeRoot root_;               // equal to the root file after every step that succeeded
  const store::Fault* fault_;
};

// ---- Whole trees ----
// Every entry verified against its manifest length; WRONG_TYPE "source
// artifact must be an ordinary-file tree" before any member is opened;
// LENGTH_MISMATCH "tree member length differs from its manifest".
err::Result<manifest::Manifest> verify(const store::Store& store, const ids::ObjectRef& manifest);
// SIZE_CAP "selected source root exceeds metadata bound before transfer"
// when the finished root would pass 1 MiB; the owner is checked under
// "source owner". Writes nothing.
err::Result<void> check_roster(std::string_view owner, const manifest::Manifest& manifest);
// The manifest's distinct object references, sorted as roots keep them.
std::vector<ids::ObjectRef> roster(const manifest::Manifest& manifest);

// One (manifest path, local file path) per member.
using ImportFiles = std::vector<std::pair<std::string, std::filesystem::path>>;
// WRONG_TYPE "import requires an ordinary-file tree"; TRANSACTION_CONFLICT
// "import paths differ from the exact manifest roster".
err::Result<std::map<std::string, std::filesystem::path>> import_paths(const manifest::Manifest& manifest,
                                                                       const ImportFiles& files);
// Nothing to do for a member stored with a current record; otherwise the
// regular local file (never a link: WRONG_TYPE "import member must be a
// regular file") is streamed into the store against `object`.
err::Result<void> import_member(const store::Store& store, const ids::ObjectRef& object,
                                const std::filesystem::path& local, const store::Fault& fault);
// A producer root over local files, member by member in manifest order:
// each is listed in the root just before its bytes are admitted, so a
// refusal leaves the root incomplete holding the members tried so far.
err::Result<TreeRoot> import_tree(const store::Store& store, std::string_view owner,
                                  const manifest::Manifest& manifest, const ImportFiles& files,
                                  const store::Fault& fault);
// A producer root over a manifest whose members are all stored.
err::Result<TreeRoot> create(const store::Store& store, std::string_view owner, const manifest::Manifest& manifest);

// ---- Recipients, releases, delivery ----
err::Result<TreeRoot> retain(const store::Store& store, std::string_view source_owner, std::string_view owner);
// Carries the landed progress of `source_owner`'s incomplete tree over to
// `owner` (a writer for each, so neither downloads meanwhile): the source's
// objects the store holds are landed in the owner's root, then the
// source's partial downloads are adopted, landing each object they
// complete. The owner's root stays incomplete; the source's is unchanged.
// TRANSACTION_CONFLICT "partial adoption needs independent owners",
// ROOT_ABSENT "partial source root is absent", TRANSACTION_CLOSED
// "complete source should use retained-result adoption", TRANSACTION_CONFLICT
// "recipient source is already complete", and the writers' and the
// adoption's own.
err::Result<TreeRoot> adopt_partial(const store::Store& store, std::string_view source_owner,
                                    std::string_view owner);
err::Result<void> release(const store::Store& store, std::string_view owner);
err::Result<void> release_retention(const store::Store& store, std::string_view source_owner,
                                    std::string_view receipt_digest, std::string_view owner);
err::Result<void> deliver(const store::Store& store, std::string_view owner);
// Owners of delivered, unreleased roots: oldest marker first, equal times
// by owner id.
err::Result<std::vector<std::string>> delivered(const store::Store& store);

// ---- Read side ----
// One carrier member handed to conversion: its store blob and the bytes a
// converter must see first.
struct VerifiedModelSourceFile {
  std::string member;  // manifest path
  std::string object;  // "sha256:" + hex
  std::filesystem::path path;  // the stored blob
  std::vector<std::uint8_t> head;
  std::uint64_t length = 0;
  bool operator==(const VerifiedModelSourceFile&) const = default;
};
struct ConversionRoster {
  ids::ObjectRef manifest;
  std::vector<VerifiedModelSourceFile> files;
  std::vector<std::string> members;
};
err::Result<ConversionRoster> conversion_roster(const store::Store& store, std::string_view source_owner);

// What every tree root holds, root by root in directory order: its listed
// objects ("blob"), then its manifest ("manifest") when complete. Fails as
// a whole rather than leave a root out.
err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store);

}  // namespace morvelin_core::source_artifact
