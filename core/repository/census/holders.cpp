// The holder index and collection plans of a census.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/repository/census/census.hpp"

namespace morvelin_core::storage {

using err::Code;
using repository::RepositoryName;

namespace {

using DigestSet = std::set<std::string, std::less<>>;

// Adds `n` and sticks at UINT64_MAX instead of wrapping, so a byte total too large to hold never
// reads as a small one. The builtin stores the wrapped sum even when it reports overflow, which is
// why `total` is then overwritten.
void add_capped(std::uint64_t& total, std::uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
}

// An object while the index is being gathered. `holders` has positions in `repositories`,
// ascending and without repeats; an empty list means that no checkpoint reaches the object.
struct Building {
  std::uint64_t length = 0;
  std::vector<std::uint32_t> holders;
};

// Notes that `holder` reaches `digest`; the length given first stays. Looking at the last entry is
// enough to drop repeats because the caller finishes one repository before the next: a digest
// reached twice by repository 0 and then by 2 gets {0, 2}.
void hold_by(std::map<std::string, Building, std::less<>>& map, const std::string& digest, std::uint64_t length,
             std::uint32_t holder) {
  auto [it, fresh] = map.try_emplace(digest, Building{length, {}});
  auto& hs = it->second.holders;
  if (hs.empty() || hs.back() != holder) hs.push_back(holder);
}

bool dropped_by(std::span<const RepositoryName> dropped, const RepositoryName& name) {
  return std::any_of(dropped.begin(), dropped.end(), [&](const RepositoryName& d) { return d == name; });
}

}  // namespace

// ---- The index ---------------------------------------------------------------------

const HolderIndex::Object* HolderIndex::blob(std::string_view digest) const {
  // Blobs fill the front of `objects_` in digest order and manifests follow in an order of their
  // own, so the search must end at `blob_count_`: the array as a whole is not sorted.
  const auto end = objects_.begin() + static_cast<std::ptrdiff_t>(blob_count_);
  const auto it = std::lower_bound(objects_.begin(), end, digest,
                                   [](const Object& o, std::string_view d) { return o.sha256 < d; });
  return it != end && it->sha256 == digest ? &*it : nullptr;
}

// Searches only the part behind the blobs. A digest known both as a blob and as a manifest has two
// entries, and each lookup finds its own.
const HolderIndex::Object* HolderIndex::manifest(std::string_view digest) const {
  const auto begin = objects_.begin() + static_cast<std::ptrdiff_t>(blob_count_);
  const auto it = std::lower_bound(begin, objects_.end(), digest,
                                   [](const Object& o, std::string_view d) { return o.sha256 < d; });
  return it != objects_.end() && it->sha256 == digest ? &*it : nullptr;
}

std::uint64_t HolderIndex::reclaimable(const std::set<std::uint64_t>& chosen) const {
  // Only objects the chosen holders reach can be freed beyond what nobody
  // holds: count, per such object, how many of its holders are chosen.
  std::uint64_t total = free_bytes_;
  std::unordered_map<std::uint32_t, std::uint32_t> hits;
  for (const std::uint64_t h : chosen) {
    // A number with no holder behind it is passed over, not refused.
    if (h >= closures_.size()) continue;
    for (const std::uint32_t pos : closures_[h])
      if (!objects_[pos].held) ++hits[pos];
  }
  // A closure lists a position once, so the hits equal the holder count only when every holder is
  // chosen. For holders {0, 2}, choosing 0 alone gives one hit of two and frees nothing; choosing
  // both adds the length once.
  for (const auto& [pos, n] : hits)
    if (n == objects_[pos].holders.size()) add_capped(total, objects_[pos].length);
  return total;
}

// Counts all that the holder reaches, shared and held objects included, so the sums of two holders
// can count one object twice. An unknown holder gives 0.
std::uint64_t HolderIndex::closure_bytes(std::uint64_t h) const {
  return h < closure_bytes_.size() ? closure_bytes_[h] : 0;
}

err::Result<HolderIndex> Census::holder_index(std::span<const HeldKey> holds) const {
  HolderIndex index;
  for (const HeldKey& h : holds) {
    index.held_.insert(h.sha256);
    // A blob hold covers its own digest alone. Another kind goes on to the blobs its manifest
    // names, or stays with the digest itself when the census lacks that manifest.
    if (h.kind == "blob") continue;
    const auto it = manifests.find(h.sha256);
    if (it == manifests.end()) continue;
    for (const auto& r : MV_TRY(manifest_blob_refs(it->second.manifest, h.kind == "vasktensors")))
      index.held_.insert(r.sha256);
  }
  // What custody counts stays, whoever else lets go of it.
  index.held_.insert(custody.begin(), custody.end());

  std::map<std::string, Building, std::less<>> blob_map, manifest_map;
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    const auto holder = static_cast<std::uint32_t>(i);
    const repository::Repository& repo = repositories[i].first;
    index.holders_.push_back(repo.repo);
    for (const auto& c : repo.checkpoints) {
      const StoredManifest* stored = MV_TRY(manifest(c.manifest));
      hold_by(manifest_map, c.manifest.sha256, stored->bytes.size(), holder);
      for (const auto& r : MV_TRY(manifest_blob_refs(stored->manifest, false, Files::PassAbsent)))
        hold_by(blob_map, r.sha256, r.length, holder);
    }
  }
  // `try_emplace` adds just the stored objects that no checkpoint reached, with no holders;
  // entries made above keep theirs. This has to follow the repository loop, or those lengths would
  // come from here.
  for (const auto& [digest, entry] : blobs) blob_map.try_emplace(digest, Building{entry.length, {}});
  for (const auto& [digest, stored] : manifests) manifest_map.try_emplace(digest, Building{stored.bytes.size(), {}});

  index.objects_.reserve(blob_map.size() + manifest_map.size());
  index.closures_.resize(index.holders_.size());
  index.closure_bytes_.assign(index.holders_.size(), 0);
  // Appends one map in digest order. An object's position is the array's size before it is pushed,
  // and its holders are moved away last because the loop and the free-bytes test still read them.
  const auto place = [&index](std::map<std::string, Building, std::less<>>& map, bool is_manifest) {
    for (auto& [digest, b] : map) {
      const auto pos = static_cast<std::uint32_t>(index.objects_.size());
      const bool held = index.held_.count(digest) != 0;
      for (const std::uint32_t h : b.holders) {
        index.closures_[h].push_back(pos);
        add_capped(index.closure_bytes_[h], b.length);
      }
      if (b.holders.empty() && !held) add_capped(index.free_bytes_, b.length);
      index.objects_.push_back(HolderIndex::Object{digest, b.length, is_manifest, held, std::move(b.holders)});
    }
  };
  place(blob_map, false);
  // Taken between the two calls, since this count is the border that both lookups search by.
  index.blob_count_ = index.objects_.size();
  place(manifest_map, true);
  return index;
}

// ---- Collection plans ----------------------------------------------------------------

err::Result<std::vector<GcDelete>> Census::reclaim_plan(std::span<const RepositoryName> dropped,
                                                        std::span<const HeldKey> holds,
                                                        const std::set<std::string, std::less<>>& released) const {
  // The plan is what remains after marking: surviving repositories, unread references, custody and
  // holds fill the two kept sets, kept manifests are walked to what they name, and stored objects
  // in neither set are listed.
  const Projection survivors = MV_TRY(projection_retaining(dropped));
  DigestSet kept_blobs, kept_manifests, full, from_repos;
  for (const auto& row : survivors.objects) kept_blobs.insert(row.sha256);
  for (const auto& [repo, bytes] : repositories) {
    if (dropped_by(dropped, repo.repo)) continue;
    for (const auto& c : repo.checkpoints) kept_manifests.insert(c.manifest.sha256);
  }
  // Copied before the other sources are added, so `from_repos` has just the manifests that
  // surviving checkpoints name. `full` grows later; a manifest in it is walked with the wider set
  // of references.
  from_repos = full = kept_manifests;
  for (const auto& [repo, bytes] : repositories) {
    if (dropped_by(dropped, repo.repo)) continue;
    // The digest goes into both kept sets, so the object stays whether it is stored as a blob or
    // as a manifest.
    for (const auto& r : repo.unread_refs()) {
      kept_blobs.insert(r.sha256);
      kept_manifests.insert(r.sha256);
      full.insert(r.sha256);
    }
  }
  // Objects under ingest custody are counted by the census whoever holds
  // them, so no plan may remove them, but for those the caller has seen a
  // verified copy of elsewhere.
  for (const std::string& digest : custody) {
    // A release lifts only the claim of custody; a repository, a hold or a kept manifest can still
    // keep the digest.
    if (released.contains(digest)) continue;
    kept_blobs.insert(digest);
    kept_manifests.insert(digest);
  }
  for (const HeldKey& h : holds) {
    if (h.kind == "blob") {
      // Lengths are compared only for an object the census has. A mismatch refuses the whole plan,
      // since the hold and the census then disagree about what the digest names.
      const auto it = blobs.find(h.sha256);
      if (it != blobs.end() && it->second.length != h.length)
        return err::refuse(Code::LENGTH_MISMATCH, "blob hold length disagrees with census");
      kept_blobs.insert(h.sha256);
    } else {
      const auto it = manifests.find(h.sha256);
      if (it != manifests.end() && it->second.bytes.size() != h.length)
        return err::refuse(Code::LENGTH_MISMATCH, "manifest hold length disagrees with census");
      kept_manifests.insert(h.sha256);
      if (h.kind == "manifest") full.insert(h.sha256);
    }
  }
  std::vector<std::string> stack(kept_manifests.begin(), kept_manifests.end());
  DigestSet walked;
  while (!stack.empty()) {
    const std::string digest = std::move(stack.back());
    stack.pop_back();
    const auto it = manifests.find(digest);
    // `walked` lets each manifest be expanded once, so manifests that name each other cannot keep
    // the loop going.
    if (it == manifests.end() || !walked.insert(digest).second) continue;
    const bool whole = full.count(digest) != 0;
    const Files files = from_repos.count(digest) ? Files::PassAbsent : Files::Strict;
    for (const auto& r : MV_TRY(manifest_blob_refs(it->second.manifest, !whole, files))) kept_blobs.insert(r.sha256);
    for (const auto& r : it->second.manifest.unread_refs()) {
      kept_blobs.insert(r.sha256);
      full.insert(r.sha256);
      // Digests already in the set were put on the stack when they entered it, so only new ones
      // are pushed.
      if (kept_manifests.insert(r.sha256).second) stack.push_back(r.sha256);
    }
  }
  std::vector<GcDelete> out;
  for (const auto& [digest, entry] : blobs)
    if (!kept_blobs.count(digest)) out.push_back(GcDelete{entry.key, digest, "blob", entry.length});
  for (const auto& [digest, stored] : manifests)
    if (!kept_manifests.count(digest))
      out.push_back(GcDelete{MV_TRY(manifest_key(digest)), digest, "manifest", stored.bytes.size()});
  // Keys are distinct (one per object), so the order is total.
  std::sort(out.begin(), out.end(), [](const GcDelete& a, const GcDelete& b) { return a.key < b.key; });
  return out;
}

}  // namespace morvelin_core::storage
