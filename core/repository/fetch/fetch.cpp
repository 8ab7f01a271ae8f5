// Fetch plans and delivery grants.
#include "core/repository/fetch/fetch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/stats.hpp"
#include "core/format/keys.hpp"
#include "core/repository/fetch/staging.hpp"

namespace morvelin_core::fetch {

using err::Code;
namespace pk = presence_kind;

namespace {

// Shared by `plan` and `from_value`, so a bad session name is refused under the same path whether
// it was passed in or read from a document.
constexpr std::string_view kSessionPath = "FetchPlan.session";

// The one order behind each sort, insertion and bisection here. Digest comes first so that equal
// digests end up side by side, which `sorted_refs` relies on to find one digest at two lengths.
bool by_digest(const ObjectRef& a, const ObjectRef& b) {
  // One comparison of the digests: sorting was a sixth of the time a plan
  // of hundreds of thousands of references took.
  if (const int c = a.sha256.compare(b.sha256); c != 0) return c < 0;
  return a.length < b.length;
}

// Called once the digest is settled, so only the declared length can still be wrong. That is a
// refusal rather than an absence, since fetching the same digest again could not change its
// length.
err::Result<void> length_agrees(const ObjectRef& object, std::uint64_t verified) {
  if (verified != object.length)
    return err::refuse(Code::LENGTH_MISMATCH, "declared object length differs from verified bytes");
  return {};
}

std::unexpected<err::Refusal> not_resident(const ObjectRef& object) {
  return err::refusef(Code::DURABILITY_UNPROVEN,
                      "sha256:{}: declared by the fetch plan and not verifiably resident — the pull is INCOMPLETE, "
                      "and a transfer's own success report is not residency",
                      object.sha256);
}

std::unexpected<err::Refusal> not_the_closure() {
  return err::refuse(Code::NOT_CONTAINED, "fetch plan blob set differs from the admitted manifest closure");
}

// `start` lets `declared_bytes` carry the wanted total into the held one under the same overflow
// check: wanted 5 with held 10 and 20 starts at 5 and ends at 35.
err::Result<std::uint64_t> sum(std::span<const ObjectRef> list, std::uint64_t start = 0) {
  std::uint64_t total = start;
  for (const ObjectRef& r : list)
    if (__builtin_add_overflow(total, r.length, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "fetch plan bytes overflow");
  return total;
}

err::Result<std::vector<ObjectRef>> ref_list(const canon::Value& value, std::string_view field, std::string_view path) {
  std::vector<ObjectRef> out;
  for (const canon::Value& item : MV_TRY(canon::as_arr("FetchPlan", field, value)))
    out.push_back(MV_TRY(ObjectRef::from_value(path, item)));
  return out;
}

// The presence of one examined object of a plan with that manifest.
err::Result<Presence> examine(const store::Store& store, const std::optional<ObjectRef>& manifest,
                              const ObjectRef& object) {
  // The digest alone decides. An entry declared with the manifest's digest is examined as a
  // manifest even at another length, and the length handed on is the declared one.
  if (manifest && object.sha256 == manifest->sha256) return manifest_presence(store, object);
  return presence(store, object);
}

}  // namespace

// The table is indexed by the position of the alternative in `Presence`, so both must keep the
// same order; swapping two alternatives there would silently swap their names here.
std::string_view name(const Presence& p) noexcept {
  static constexpr std::string_view kNames[] = {"recorded", "rehashed", "absent", "corrupt_removed"};
  return kNames[p.index()];
}

// A removed corrupt copy does not count as held, so `plan` files the object as wanted and it is
// fetched again.
bool held(const Presence& p) noexcept {
  return std::holds_alternative<pk::Recorded>(p) || std::holds_alternative<pk::Rehashed>(p);
}

err::Result<void> validate_manifest_ref(const ObjectRef& object) {
  // Both ends are inclusive: 1 and 67,108,864 pass, 0 and 67,108,865 are refused.
  if (object.length == 0 || object.length > kManifestCap)
    return err::refusef(Code::SIZE_CAP, "manifest length {} is outside 1..={}", object.length, kManifestCap);
  return {};
}

// Exact duplicates go first, so two neighbours that still share a digest must differ in length.
// For example (aa,5), (bb,7), (aa,5), (aa,9) becomes (aa,5), (aa,9), (bb,7) and is refused, naming
// 5 B and 9 B.
err::Result<std::vector<ObjectRef>> sorted_refs(std::string_view label, std::vector<ObjectRef> list) {
  std::sort(list.begin(), list.end(), by_digest);
  list.erase(std::unique(list.begin(), list.end()), list.end());
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].sha256 == list[i - 1].sha256)
      return err::refusef(Code::LENGTH_MISMATCH, "{} name sha256:{} at {} B and at {} B", label, list[i].sha256,
                          list[i - 1].length, list[i].length);
  return list;
}

namespace {

// One line of a refs list added to `out`; a blank line adds nothing.
err::Result<void> add_ref_line(std::vector<ObjectRef>& out, std::string_view line) {
  if (line.empty()) return {};
  // The same line cap that `read_refs_jsonl` gives its file reader, so a list held in memory gets
  // no longer lines than one read from a file.
  const canon::Value value = MV_TRY(canon::parse_canonical(line, storage::kLineCap));
  canon::Fields f = MV_TRY(canon::Fields::open("FetchRef", value));
  const std::uint64_t length = MV_TRY(f.req_uint("length"));
  const std::string_view digest = MV_TRY(f.req_str("sha256"));
  // The digest is checked here, after the length was read, so a line with both wrong is refused
  // for its length.
  out.push_back({MV_TRY(ids::hex64("FetchRef.sha256", digest)), length});
  return {};
}

// Runs after blank lines were dropped, so input made of nothing but blank lines is refused just
// like empty input.
err::Result<std::vector<ObjectRef>> sorted_refs_list(std::vector<ObjectRef> out) {
  if (out.empty()) return err::refuse(Code::MISSING_FIELD, "fetch refs are empty");
  return sorted_refs("fetch refs", std::move(out));
}

}  // namespace

err::Result<std::vector<ObjectRef>> parse_refs_jsonl(std::string_view bytes) {
  std::vector<ObjectRef> out;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    MV_TRY(add_ref_line(out, bytes.substr(0, nl)));
    // Without a final newline `substr` has already taken the whole rest, so everything is dropped
    // and the loop ends. "a\n\nb" yields "a", a blank line and "b"; a newline at the very end adds
    // no further line.
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
  }
  return sorted_refs_list(std::move(out));
}

err::Result<std::vector<ObjectRef>> read_refs_jsonl(const std::filesystem::path& path) {
  std::vector<ObjectRef> out;
  MV_TRY(sys::read_lines(path, kManifestCap, storage::kLineCap, 0,
                         [&](std::string_view line) { return add_ref_line(out, line); }));
  return sorted_refs_list(std::move(out));
}

// Tries the cheapest proof first: a stat, then a valid verification record, and only without one a
// full hash of the file. Lengths are compared on both of the last two paths, so a held verdict
// covers the declared length too.
err::Result<Presence> presence(const store::Store& store, const ObjectRef& object) {
  struct ::stat st{};
  if (sys::path_stat(store.object_path(object.sha256).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return pk::Absent{};
  if (auto record = store.record_valid(object.sha256)) {
    MV_TRY(length_agrees(object, record->length));
    return pk::Recorded{};
  }
  // The file that was hashed comes back still open, so the `fstat` below describes the very file
  // the verdict is about, whatever the path names by then.
  store::Pinned pinned = MV_TRY(store.verify_pinned(object.sha256, false));
  if (auto* removed = std::get_if<store::verdict::CorruptRemoved>(&pinned.verdict))
    return pk::CorruptRemoved{std::move(removed->why)};
  // The file just found sound is judged by itself, not by a record read
  // again: the record may not have been written (another writer held the
  // catalog), and that says nothing about the bytes. Only a path that no
  // longer names that same, unchanged file makes the presence untrue.
  struct ::stat hashed{};
  if (::fstat(pinned.file->get(), &hashed) != 0) return sys::classify_io("fstat object", err::IoError::last());
  // The snapshot in `hashed` must be taken before this, because the descriptor is given up here
  // and the path is all that remains to compare.
  pinned.file.reset();
  struct ::stat now{};
  // Identity catches a path that now names another file, while size and modification time catch a
  // change in place. A replacement with equal bytes is refused too, since that file was not the
  // one hashed.
  if (sys::path_lstat(store.object_path(object.sha256).c_str(), &now) != 0 || !sys::same_file(now, hashed) ||
      now.st_size != hashed.st_size || now.st_mtim.tv_sec != hashed.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != hashed.st_mtim.tv_nsec)
    return err::refusef(Code::OBJECT_CORRUPT, "object verification changed while planning: sha256:{} is no longer "
                        "the unchanged file that was hashed",
                        object.sha256);
  MV_TRY(length_agrees(object, static_cast<std::uint64_t>(hashed.st_size)));
  return pk::Rehashed{};
}

// Presence is judged by reading the manifest through the store. A successful read is reported as
// recorded, so `Rehashed` does not arise for a manifest.
err::Result<Presence> manifest_presence(const store::Store& store, const ObjectRef& object) {
  auto read = store.read_manifest(object);
  if (read) return pk::Recorded{};
  const err::Refusal& why = read.error();
  if (why.code == Code::OBJECT_ABSENT) return pk::Absent{};
  // Returned before the removal below, so a wrong declared length does not cost the store its
  // copy.
  if (why.code == Code::LENGTH_MISMATCH) return std::unexpected(why);
  // If the removal is refused, that refusal is returned and no presence is reported. `why` points
  // into `read`, which lives until the return, so its text is still there afterwards.
  MV_TRY(store.remove_corrupt_manifest(object.sha256));
  return pk::CorruptRemoved{why.text()};
}

err::Result<FetchPlan> FetchPlan::plan(const store::Store& store, std::string_view session,
                                       const std::optional<ObjectRef>& manifest, std::span<const ObjectRef> declared) {
  MV_TRY(ids::ascii_name(kSessionPath, session, 128));
  if (manifest) MV_TRY(validate_manifest_ref(*manifest));
  if (declared.empty())
    return err::refuse(Code::MISSING_FIELD,
                       "a fetch plan declares no object — a checkpoint that reaches nothing is not something a "
                       "worker can pull");
  // Duplicates and conflicting lengths are settled on the whole list before the first object is
  // examined, because an examination may already remove a corrupt copy.
  std::vector<ObjectRef> set =
      MV_TRY(sorted_refs("the declared object set", std::vector<ObjectRef>(declared.begin(), declared.end())));
  if (manifest && std::none_of(set.begin(), set.end(), [&](const ObjectRef& r) { return r.sha256 == manifest->sha256; })) {
    // Inserted at its sorted place so that `held` and `wanted`, filled in this order, come out
    // sorted: aa and cc with manifest bb give aa, bb, cc. If the digest was declared already, that
    // entry stands with its own length.
    set.insert(std::upper_bound(set.begin(), set.end(), *manifest, by_digest), *manifest);
  }
  stats::PRESENCE_PASSES.fetch_add(1, std::memory_order_relaxed);
  FetchPlan out;
  out.session = std::string(session);
  out.manifest = manifest;
  for (const ObjectRef& object : set) {
    // Checked before `examine` turns the digest into a store path.
    MV_TRY(ids::hex64("FetchPlan.object", object.sha256));
    Presence p = MV_TRY(examine(store, manifest, object));
    (fetch::held(p) ? out.held : out.wanted).push_back(object);
    // `p` is moved away here, so the choice between held and wanted has to be made first.
    out.presences.emplace_back(object, std::move(p));
  }
  return out;
}

err::Result<void> FetchPlan::resident(const store::Store& store, const ObjectRef& object) const {
  // Examines the object afresh instead of trusting `presences`, which tells only what planning
  // found. A refusal from the examination itself passes through unchanged.
  if (!fetch::held(MV_TRY(examine(store, manifest, object)))) return not_resident(object);
  return {};
}

err::Result<void> FetchPlan::check_closure(const store::Store& store, const WalkFn& walk) const {
  if (!manifest) return {};
  // The manifest's own refusal (OBJECT_ABSENT when it was never delivered)
  // says more than a residency verdict, and reading leaves a damaged copy
  // in place for the caller to look at.
  const manifest::Manifest doc = MV_TRY(store.read_manifest(*manifest));
  std::vector<ObjectRef> declared = held;
  declared.insert(declared.end(), wanted.begin(), wanted.end());
  // Appending leaves the two sorted halves out of order: held aa, cc and wanted bb make aa, cc,
  // bb. Both the bisection for the header and the final comparison need one sorted list.
  std::sort(declared.begin(), declared.end(), by_digest);
  // A checkpoint's walk starts at its header: one the plan leaves out is
  // outside the plan whatever the walk would find (and, never fetched,
  // could not be walked).
  const std::optional<ObjectRef> head = doc.header();
  if (head && !std::binary_search(declared.begin(), declared.end(), *head, by_digest)) return not_the_closure();
  auto walked_or = walk(store, doc);
  if (!walked_or) {
    // A header that is not resident explains the failed walk better, so its refusal takes
    // precedence; with the header in place, the walk's own refusal is returned.
    if (head) MV_TRY(resident(store, *head));
    return std::unexpected(std::move(walked_or).error());
  }
  const checkpoint::Walk& walked = *walked_or;
  std::vector<ObjectRef> closure;
  for (const ObjectRef* r : MV_TRY(walked.distinct())) closure.push_back(*r);
  // `plan` puts the manifest among the declared objects, so it must join the closure before the
  // two are compared. With both lists in the same order, they are equal only if each digest and
  // length matches.
  closure.push_back(*manifest);
  std::sort(closure.begin(), closure.end(), by_digest);
  if (declared != closure) return not_the_closure();
  return {};
}

err::Result<void> FetchPlan::complete_with(const store::Store& store, const WalkFn& walk) const {
  stats::PRESENCE_PASSES.fetch_add(1, std::memory_order_relaxed);
  // Without a manifest this returns at once and only residency is proven. Held objects are
  // examined again as well, since a copy may have gone since planning.
  MV_TRY(check_closure(store, walk));
  for (const auto* list : {&held, &wanted})
    for (const ObjectRef& object : *list) MV_TRY(resident(store, object));
  return {};
}

err::Result<void> FetchPlan::complete(const store::Store& store) const {
  return complete_with(store, [](const store::Store& s, const manifest::Manifest& m) { return checkpoint::walk(s, m); });
}

err::Result<std::uint64_t> FetchPlan::held_bytes() const { return sum(held); }
err::Result<std::uint64_t> FetchPlan::wanted_bytes() const { return sum(wanted); }
err::Result<std::uint64_t> FetchPlan::declared_bytes() const { return sum(held, MV_TRY(wanted_bytes())); }

canon::Value FetchPlan::to_value() const {
  const auto refs = [](const std::vector<ObjectRef>& list) {
    canon::Value::Arr out;
    for (const ObjectRef& r : list) out.push_back(r.to_value());
    return canon::Value::arr(std::move(out));
  };
  // Keys are added in ascending order. An absent manifest is left out rather than written as null,
  // and `presences` is not written at all.
  std::vector<canon::Pair> pairs;
  pairs.push_back({"held", refs(held)});
  if (manifest) pairs.push_back({"manifest", manifest->to_value()});
  pairs.push_back({"session", canon::Value::str(session)});
  pairs.push_back({"wanted", refs(wanted)});
  return canon::Value::obj(std::move(pairs));
}

std::string FetchPlan::canonical_bytes() const { return canon::write(to_value()); }

err::Result<FetchPlan> FetchPlan::from_value(const canon::Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("FetchPlan", value));
  FetchPlan out;
  out.held = MV_TRY(ref_list(*MV_TRY(f.req("held")), "held", "FetchPlan.held"));
  out.session = std::string(MV_TRY(f.req_str("session")));
  if (const canon::Value* m = f.opt("manifest")) {
    out.manifest = MV_TRY(ObjectRef::from_value("FetchPlan.manifest", *m));
    MV_TRY(validate_manifest_ref(*out.manifest));
  }
  out.wanted = MV_TRY(ref_list(*MV_TRY(f.req("wanted")), "wanted", "FetchPlan.wanted"));
  MV_TRY(ids::ascii_name(kSessionPath, out.session, 128));
  // The lists need not arrive sorted: each is put in order and loses exact duplicates, so a plan
  // read from a document keeps the order promised for `held` and `wanted`.
  out.held = MV_TRY(sorted_refs("FetchPlan.held", std::move(out.held)));
  out.wanted = MV_TRY(sorted_refs("FetchPlan.wanted", std::move(out.wanted)));
  if (out.held.empty() && out.wanted.empty()) return err::refuse(Code::MISSING_FIELD, "a fetch plan covers no object");
  return out;
}

err::Result<FetchPlan> FetchPlan::parse(std::string_view bytes) {
  return from_value(MV_TRY(canon::parse_canonical(bytes, kManifestCap)));
}

// ---- Delivery grants -------------------------------------------------------

err::Result<DeliveryGrant> DeliveryGrant::mint(const FetchPlan& plan, const ObjectRef& object) {
  MV_TRY(ids::hex64("DeliveryGrant.object", object.sha256));
  // Compares digests only, so a wanted object asked for at another length gets its own refusal
  // instead of being reported as outside the plan.
  const auto same = [&](const ObjectRef& r) { return r.sha256 == object.sha256; };
  if (auto it = std::find_if(plan.wanted.begin(), plan.wanted.end(), same); it != plan.wanted.end()) {
    if (it->length != object.length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "sha256:{}: the plan declares {} B and the grant asks for {} B — an ObjectRef is "
                          "length-bearing and the two halves may not disagree",
                          object.sha256, it->length, object.length);
    const bool is_manifest = plan.manifest && plan.manifest->sha256 == object.sha256;
    return DeliveryGrant{plan.session, *it, is_manifest ? Target::Manifest : Target::Blob};
  }
  // No grant can result from here on; this only chooses which refusal the caller sees.
  if (std::any_of(plan.held.begin(), plan.held.end(), same))
    return err::refusef(Code::NOT_CONTAINED,
                        "sha256:{}: already HELD by this store — a pull that re-fetches a verified object is not "
                        "idempotent, it is a second download",
                        object.sha256);
  return err::refusef(Code::NOT_CONTAINED,
                      "sha256:{}: not in fetch session {}'s wanted set — the grant set is a subset of a plan made "
                      "before a byte moved, never a superset",
                      object.sha256, err::quote(plan.session));
}

err::Result<DeliveryGrant> DeliveryGrant::stage(std::string_view session, const ObjectRef& object) {
  MV_TRY(ids::ascii_name("DeliveryGrant.session", session, 128));
  MV_TRY(ids::hex64("DeliveryGrant.object", object.sha256));
  if (object.length == 0)
    return err::refuse(Code::LENGTH_MISMATCH, "a staged carrier is a file the converter opens; zero bytes is not one");
  return DeliveryGrant{std::string(session), object, Target::Staged};
}

// The first four digits become two directory levels: a blob whose digest starts with ab12 goes
// under blobs/ab/12/. `mint` and `stage` check the digest first, so the `substr` calls stay in
// range for their grants.
std::string DeliveryGrant::key() const {
  const std::string_view h = object.sha256;
  switch (target) {
    case Target::Manifest: return fmt::format("manifests/{}/{}/{}.json", h.substr(0, 2), h.substr(2, 2), h);
    case Target::Staged: return fmt::format("staging/{}", h);
    case Target::Blob: break;
  }
  return fmt::format("blobs/{}/{}/{}", h.substr(0, 2), h.substr(2, 2), h);
}

err::Result<Admitted> DeliveryGrant::admit_erased(const store::Store& store, store::ReaderRef reader) const {
  switch (target) {
    case Target::Staged: {
      staging::Staged s = MV_TRY(staging::stage(store, reader, object));
      return Admitted{std::move(s.sha256), s.length, true};
    }
    case Target::Manifest: {
      // The grant's fields are open to any caller, so the length is checked again before it sizes
      // the buffer below.
      MV_TRY(validate_manifest_ref(object));
      // One byte past the declared length is enough to tell a longer
      // source, and never lets a hostile body grow the buffer further.
      std::string bytes;
      bytes.resize(static_cast<std::size_t>(object.length) + 1);
      std::size_t filled = 0;
      // A read may deliver less than asked, so the loop runs until the buffer is full or a read
      // returns 0. At a declared length of 10 the buffer holds 11: a 10-byte source stops at 10, a
      // 12-byte one fills 11 and fails the length check.
      while (filled < bytes.size()) {
        auto got = reader.read(std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
        if (!got) return err::refusef(Code::IO_FAILED, "read manifest body: {}", got.error().detail);
        if (*got == 0) break;
        filled += std::min(*got, bytes.size() - filled);
      }
      bytes.resize(filled);
      // The length is compared first, so bytes of the wrong size are not hashed, and nothing is
      // parsed until the digest matches.
      if (bytes.size() != object.length || sha256::hex_digest(bytes) != object.sha256)
        return err::refuse(Code::OBJECT_ID_MISMATCH, "fetched manifest bytes disagree with the plan");
      const manifest::Manifest doc = MV_TRY(manifest::Manifest::parse(bytes));
      store::Put put = MV_TRY(store.put_manifest_held(doc, std::nullopt));
      return Admitted{std::move(put.sha256), put.length, put.admitted};
    }
    case Target::Blob: break;
  }
  // Blobs have no cap like the manifest's here, so the reader goes to the store as a stream
  // instead of through a buffer.
  store::Put put = MV_TRY(store.put_stream(reader, object, store::Fault{}));
  return Admitted{std::move(put.sha256), put.length, put.admitted};
}

}  // namespace morvelin_core::fetch
