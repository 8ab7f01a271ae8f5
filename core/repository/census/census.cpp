// Opening a census, its lookups, checkpoint closures and checkpoint facts.
#include "core/repository/census/census.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/values/sha256.hpp"
#include "core/encoding/registry.hpp"
#include "core/header/header.hpp"
#include "core/header/header_cbor.hpp"
#include "core/repository/census/custody.hpp"
#include "core/store/handle/paths.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::storage {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;
using sys::classify_io;
using sys::show;

namespace {

// A subdirectory of an open directory, listed and kept open for the calls
// on its entries; a failed open (a file in its place above all) is the
// listing's failure.
err::Result<std::pair<sys::DirStream, std::vector<std::string>>> list_at(int parent, const std::string& name,
                                                                         const fs::path& shown) {
  // A level that is a link is refused by name, never walked.
  auto dir = sys::DirStream::open_at(parent, name.c_str(), sys::Links::NoFollow);
  if (!dir) return classify_io(fmt::format("read_dir {}", show(shown)), dir.error());
  auto names = MV_TRY(sorted_names(*dir));
  return std::pair{std::move(*dir), std::move(names)};
}

// The blobs tree three levels deep: every file's length by stat, never its
// bytes, and never through a link. An entry that is no regular file stops
// the walk, or goes to `foreign` when the caller reports such entries
// itself. Entries are met in digest order, so each lands at the map's end.
err::Result<Inventory> walk_blobs(const fs::path& root, Census::NonFiles non_files, std::vector<std::string>& foreign) {
  const fs::path blobs = root / "blobs";
  // Only this first listing goes by path. Each deeper level is opened relative to its parent's
  // descriptor, so the walk stays in the directories it opened even if one is renamed meanwhile.
  auto [top, firsts] = MV_TRY(list_at(AT_FDCWD, blobs.string(), blobs));
  Inventory out;
  for (const std::string& first : firsts) {
    auto [first_dir, seconds] = MV_TRY(list_at(top.fd(), first, blobs / first));
    for (const std::string& second : seconds) {
      auto [second_dir, names] = MV_TRY(list_at(first_dir.fd(), second, blobs / first / second));
      for (std::string& name : names) {
        struct ::stat st;
        // Builds the path only when a refusal or a foreign entry needs it. It reads `name` by
        // reference, so it must not be called after `name` is moved into the map below.
        const auto rel = [&] { return "blobs/" + first + "/" + second + "/" + name; };
        // With AT_SYMLINK_NOFOLLOW a link is described as itself, so it fails the regular-file
        // test below whatever it points at.
        if (::fstatat(second_dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const IoError e = IoError::last();
          if (e.os_code == ENOENT) continue;  // removed since the listing
          return classify_io(fmt::format("stat blob {}", rel()), e);
        }
        // Tested before the name is, so under `List` a link or directory is recorded as foreign
        // even when its name is no digest.
        if (!S_ISREG(st.st_mode)) {
          if (non_files == Census::NonFiles::Refuse) return naming(Code::CENSUS_INCOMPLETE, kNonFile, rel());
          foreign.push_back(rel());
          continue;
        }
        // This has to come before the fanout check: a name that is no digest is refused here,
        // while `substr(2, 2)` below would throw on a name shorter than two characters.
        std::string key = MV_TRY(blob_key(err::lossy(name)));
        // The two directory levels must repeat the first four characters of the name: a blob
        // abcd... belongs in blobs/ab/cd, and the same file under blobs/ab/ce is refused. Without
        // this a digest could be counted at a place where lookups by key would not find it.
        if (first != std::string_view(name).substr(0, 2) || second != std::string_view(name).substr(2, 2))
          return naming(Code::PATH_DIGEST_MISMATCH, "blob fanout path is not canonical", rel());
        // One search serves both the duplicate test and the insertion hint. When names arrive in
        // ascending order it yields end(), which makes the insertion constant time.
        const auto at = out.lower_bound(name);
        if (at != out.end() && at->first == name) return err::refuse(Code::CENSUS_INCOMPLETE, "duplicate blob in census");
        // Copied before `name` is moved away as the map key, because the entry carries the digest
        // as well.
        std::string digest = name;
        out.emplace_hint(at, std::move(name),
                         InventoryEntry{std::move(key), std::move(digest), static_cast<std::uint64_t>(st.st_size)});
      }
    }
  }
  return out;
}

// The encoding ids of the compiled-in seeds with their aliases, computed once.
const std::vector<std::pair<std::string, std::string_view>>& seed_ids() {
  // The vector is allocated once and deliberately never freed, so no destructor runs at exit while
  // another thread may still read it. Initialisation of a function-local static is thread-safe,
  // which the const members' use from several threads relies on.
  static const auto* ids = [] {
    auto* out = new std::vector<std::pair<std::string, std::string_view>>;
    for (const registry::Seed& s : registry::seeds()) out->emplace_back(s.spec.object_id(), s.alias);
    return out;
  }();
  return *ids;
}

// A view of the same bytes without a copy, so the string behind it must outlive the span.
std::span<const std::uint8_t> as_u8(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The header's objects: itself, its asset segments, its segmented parts.
err::Result<void> add_header(RefMap& map, const ids::ObjectRef& ref, const header::Header& h) {
  // Insertion order decides labels, since the first label for a digest stays: header, then model
  // asset, then part. Callers add files last, so a blob that is both an asset and a plain file
  // keeps the asset label and gets no leniency from `Files::PassAbsent`.
  MV_TRY(insert_ref(map, label::kHeader, ref));
  for (const auto& a : h.assets)
    for (const auto& seg : a.asset.segments) MV_TRY(insert_ref(map, label::kModelAsset, seg));
  // Only parts whose body is a list of segments add references; `if_segments` gives null for other
  // bodies, which are passed over.
  for (const auto& c : h.components)
    for (const auto& t : c.tensors)
      for (const auto& rp : t.tensor.parts)
        if (const auto* segs = rp.part.body.if_segments())
          for (const auto& seg : segs->refs) MV_TRY(insert_ref(map, label::kPart, seg));
  return {};
}

// Every entry but the header entry, as files.
err::Result<void> add_files(RefMap& map, const manifest::Manifest& m) {
  // The VaskTensors entry is skipped because `add_header` enters that object under the header
  // label.
  for (const auto& [path, entry] : m.entries())
    if (!std::holds_alternative<manifest::Entry::VaskTensors>(entry.v)) MV_TRY(insert_ref(map, label::kFile, entry.blob()));
  return {};
}

}  // namespace

err::Result<RefMap> closure_refs(const manifest::Manifest& manifest, const header::Header& header,
                                 const ids::ObjectRef& header_ref) {
  RefMap map;
  MV_TRY(add_header(map, header_ref, header));
  MV_TRY(add_files(map, manifest));
  return map;
}

// ---- Opening -------------------------------------------------------------------

err::Result<Census> Census::open_metadata(const fs::path& root) {
  // `blobs` stays empty and `inventoried` false here, so a closure taken from such a census
  // refuses any object that neither custody nor `PassAbsent` excuses.
  Census c;
  c.repositories = MV_TRY(read_repositories(root));
  c.manifests = MV_TRY(read_manifests(root));
  c.root = root;
  c.custody = MV_TRY(ingest::custody::live(root));
  return c;
}

err::Result<Census> Census::open(const fs::path& root, NonFiles non_files) {
  Census c;
  c.repositories = MV_TRY(read_repositories(root));
  c.manifests = MV_TRY(read_manifests(root));
  struct ::stat st;
  const fs::path listed = root / "blobs.jsonl";
  // The inventory file replaces the walk entirely, so `foreign` stays empty even under `List`.
  // O_NONBLOCK matters if the path becomes a FIFO between the stat and the open: a plain read-only
  // open would wait for a writer.
  if (sys::path_stat(listed.c_str(), &st) == 0 && S_ISREG(st.st_mode)) c.blobs = MV_TRY(read_inventory(listed, O_NONBLOCK));
  else c.blobs = MV_TRY(walk_blobs(root, non_files, c.foreign));
  c.root = root;
  c.custody = MV_TRY(ingest::custody::live(root));
  // Tells an inventory that was taken and found empty from one that was never taken.
  c.inventoried = true;
  return c;
}

// ---- Lookups -------------------------------------------------------------------

err::Result<const StoredManifest*> Census::manifest(const ids::ObjectRef& ref) const {
  const auto it = manifests.find(ref.sha256);
  if (it == manifests.end())
    return err::refusef(Code::OBJECT_ABSENT, "manifest sha256:{} is absent from the census", ref.sha256);
  // The map is keyed by digest alone, so the length half of the reference has to be compared
  // separately.
  if (it->second.bytes.size() != ref.length)
    return err::refusef(Code::LENGTH_MISMATCH, "manifest sha256:{} length differs from release", ref.sha256);
  return &it->second;
}

err::Result<std::string> Census::blob(const ids::ObjectRef& header) const {
  const fs::path path = root / MV_TRY(blob_key(header.sha256));
  // O_NONBLOCK keeps a FIFO at this path from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const sys::Fd fd = sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT)
      return err::refusef(Code::OBJECT_ABSENT, "staged VaskTensors header sha256:{} is absent", header.sha256);
    return classify_io(fmt::format("read {}", show(path)), e);
  }
  // One byte past the reference tells a longer file from the object.
  auto bytes = store::read_bounded(fd.get(), header.length + 1);
  if (!bytes) return classify_io(fmt::format("read {}", show(path)), bytes.error());
  // For a reference of length 100 up to 101 bytes are requested; getting 101 or 99 fails on size
  // alone, and the hash is computed only when the size agrees.
  if (bytes->size() != header.length || sha256::hex_digest(*bytes) != header.sha256)
    return err::refusef(Code::OBJECT_ID_MISMATCH, "staged VaskTensors header sha256:{} disagrees with its reference",
                        header.sha256);
  return std::move(*bytes);
}

// ---- Closures --------------------------------------------------------------------

err::Result<std::vector<ids::ObjectRef>> Census::manifest_blob_refs(const manifest::Manifest& m, bool runtime_only,
                                                                    Files files) const {
  const std::optional<ids::ObjectRef> h = m.header();
  // Refused rather than answered with an empty list, which a caller could take for a closure that
  // holds nothing.
  if (runtime_only && !h)
    return err::refuse(Code::ATTACHMENT_CARDINALITY, "runtime closure hold needs a VaskTensors header");
  RefMap map;
  if (h) {
    const std::string bytes = MV_TRY(blob(*h));
    const header::Header decoded = MV_TRY(cbor::decode_header(as_u8(bytes)));
    MV_TRY(add_header(map, *h, decoded));
  }
  if (!runtime_only) MV_TRY(add_files(map, m));
  std::vector<ids::ObjectRef> out;
  out.reserve(map.size());
  for (const auto& [digest, labelled] : map) {
    const auto& [label, ref] = labelled;
    const auto it = blobs.find(digest);
    if (it != blobs.end() && it->second.length == ref.length) {
      out.push_back(ref);
      continue;
    }
    // Both excuses apply only when the digest is missing altogether. Custody excuses any label,
    // `PassAbsent` only plain files. A blob inventoried at 90 bytes but referenced at 100 is
    // refused even if it is under custody.
    if (it == blobs.end() && (custody.count(digest) || (files == Files::PassAbsent && label == label::kFile))) continue;
    return err::refusef(Code::OBJECT_ABSENT, "{} sha256:{} is absent or length-mismatched in inventory", label, digest);
  }
  return out;
}

err::Result<CheckpointFacts> Census::validate_checkpoint_inputs(const ids::ObjectRef& ref, std::string_view manifest_bytes,
                                                                std::optional<std::string_view> header_bytes,
                                                                const Inventory& inventory, Files files) {
  // Checked before parsing, so the manifest reader sees only bytes that match the reference.
  if (manifest_bytes.size() != ref.length || sha256::hex_digest(manifest_bytes) != ref.sha256)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "staged manifest bytes disagree with the checkpoint reference");
  const manifest::Manifest m = MV_TRY(manifest::Manifest::parse(manifest_bytes));
  const std::optional<ids::ObjectRef> h = m.header();
  // Filled exactly when `h` is, which is what lets `add_header` dereference it below.
  std::optional<header::Header> decoded;
  if (h) {
    if (!header_bytes) return err::refuse(Code::MISSING_FIELD, "model checkpoint requires staged header bytes");
    if (header_bytes->size() != h->length || sha256::hex_digest(*header_bytes) != h->sha256)
      return err::refuse(Code::OBJECT_ID_MISMATCH, "staged header bytes disagree with the manifest reference");
    decoded = MV_TRY(cbor::decode_header(as_u8(*header_bytes)));
  } else if (header_bytes) {
    return err::refuse(Code::ATTACHMENT_CARDINALITY, "ordinary checkpoint cannot supply VaskTensors header bytes");
  }
  RefMap map;
  if (h) MV_TRY(add_header(map, *h, *decoded));
  MV_TRY(add_files(map, m));
  CheckpointFacts facts;
  facts.objects.reserve(map.size());
  for (const auto& [digest, labelled] : map) {
    const auto& [label, r] = labelled;
    const auto it = inventory.find(digest);
    // A skipped file enters neither the object list nor the count and byte total. Unlike
    // `manifest_blob_refs`, this static check has no custody to consult, so an object held only
    // there is refused.
    if (it == inventory.end() && files == Files::PassAbsent && label == label::kFile) continue;
    if (it == inventory.end() || it->second.length != r.length)
      return err::refusef(Code::OBJECT_ABSENT, "{} sha256:{} is absent or length-mismatched in the blob inventory",
                          label, digest);
    // The builtin returns true when the sum does not fit in 64 bits, so a wrapped total is refused
    // instead of being recorded.
    if (__builtin_add_overflow(facts.object_bytes, r.length, &facts.object_bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "checkpoint object bytes overflow");
    facts.objects.emplace_back(label, r);
  }
  // Taken after the loop, so it counts distinct digests that were kept, not manifest entries.
  facts.object_count = facts.objects.size();
  facts.header = h;
  if (decoded) {
    for (const auto& spec : decoded->encodings) {
      std::string id = spec.object_id();
      bool aliased = false;
      // There is no break, so an id shared by two seeds yields two pairs, one per alias, and an id
      // matching none yields a single pair without alias. The id is copied on a match because a
      // later seed may match too.
      for (const auto& [seed_id, alias] : seed_ids())
        if (seed_id == id) {
          facts.encodings.emplace_back(id, std::string(alias));
          aliased = true;
        }
      if (!aliased) facts.encodings.emplace_back(std::move(id), std::nullopt);
    }
    for (const auto& c : decoded->components) facts.components.push_back(c.name);
  }
  return facts;
}

void Census::append_checkpoint_facts(const repository::Repository& repo, const ids::ObjectRef& ref,
                                     CheckpointFacts facts, Projection& projection) {
  const std::string& org = repo.repo.org();
  const std::string& name = repo.repo.name();
  // This row copies the header and totals first; the loops below then move strings out of `facts`,
  // which was taken by value for that purpose.
  projection.facts.push_back(
      CheckpointFactsRow{org, name, ref.sha256, ref.length, facts.header, facts.object_count, facts.object_bytes});
  // The label is a view, so it is copied into a string the row owns.
  for (auto& [label, r] : facts.objects)
    projection.objects.push_back(CheckpointObjectRow{org, name, ref.sha256, std::string(label), std::move(r.sha256), r.length});
  for (auto& [id, alias] : facts.encodings)
    projection.encodings.push_back(CheckpointEncodingRow{org, name, ref.sha256, std::move(id), std::move(alias)});
  for (auto& c : facts.components)
    projection.components.push_back(CheckpointComponentRow{org, name, ref.sha256, std::move(c)});
}

}  // namespace morvelin_core::storage
