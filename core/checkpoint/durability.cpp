// The durability journal: links, chains and their extension.
#include "core/checkpoint/durability.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/sha256.hpp"

namespace morvelin_core::durability {

using err::Code;

namespace {

// Keeps the list's own order, so callers hand over lists already ascending by digest; refs()
// refuses any other order when the link is read back.
canon::Value ref_array(const std::vector<ObjectRef>& list) {
  canon::Value::Arr out;
  out.reserve(list.size());
  for (const ObjectRef& r : list) out.push_back(r.to_value());
  return canon::Value::arr(std::move(out));
}

// Shared by local_chain, local_documents and extend, so a chain that is too long gets the same
// refusal whether it is read or written.
std::unexpected<err::Refusal> chain_cap() {
  return err::refuse(Code::COUNT_CAP, "checkpoint chain exceeds its link cap");
}

// A named object must be resident with a record of exactly its length; a
// blob without a current record is verified (rehashed if need be) first.
err::Result<void> require_recorded(const store::Store& store, const ObjectRef& object) {
  auto record = store.record_valid(object.sha256);
  if (!record) {
    // No valid record yet: verify the object, then ask for the record again. Only the record
    // matters here, so the opened file is dropped at once, while the rest of `pinned` lives to the
    // end of this block and so spans the second lookup.
    store::Pinned pinned = MV_TRY(store.verify_pinned(object.sha256, false));
    pinned.file.reset();
    record = store.record_valid(object.sha256);
    if (!record) return err::refuse(Code::OBJECT_ABSENT, record.error());
  }
  // The lookup goes by digest alone, so the length in the reference is still just a claim. extend
  // adds these lengths into the byte watermark, and a wrong one would falsify it for every later
  // link.
  if (record->length != object.length)
    return err::refuse(Code::LENGTH_MISMATCH, "checkpoint journal names the wrong object length");
  return {};
}

}  // namespace

err::Result<ObjectRef> put_document(const store::Store& store, std::string_view bytes,
                                    std::optional<std::string_view> hold) {
  // The reference is computed from the bytes before the put, so equal bytes always yield the same
  // reference. `reader` borrows `bytes`, which must outlive the call.
  const ObjectRef ref = ObjectRef::of(bytes);
  store::BytesReader reader(bytes);
  MV_TRY(store.put_stream_held(reader, ref, store::Fault{}, hold));
  return ref;
}

std::vector<ObjectRef> canonical_refs(std::vector<ObjectRef> list) {
  // Only digests are compared. The stable sort keeps equal digests in input order, so unique keeps
  // the earliest with its length: [b, a (length 1), a (length 2)] becomes [a (length 1), b].
  std::stable_sort(list.begin(), list.end(), [](const ObjectRef& a, const ObjectRef& b) { return a.sha256 < b.sha256; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const ObjectRef& a, const ObjectRef& b) { return a.sha256 == b.sha256; }),
             list.end());
  return list;
}

err::Result<std::vector<ObjectRef>> refs(std::string_view ctx, const canon::Value& value) {
  std::vector<ObjectRef> out;
  for (const canon::Value& item : MV_TRY(canon::as_arr(ctx, "refs", value)))
    out.push_back(MV_TRY(ObjectRef::from_value(ctx, item)));
  if (out.size() > kRefsCap) return err::refusef(Code::TOTAL_REFS_CAP, "{}: {} refs exceeds the document cap", ctx, out.size());
  // Strict comparison of neighbours catches misordering and duplicates in one pass. Starting at 1
  // lets empty and single-entry lists through.
  for (std::size_t i = 1; i < out.size(); ++i)
    if (!(out[i - 1].sha256 < out[i].sha256))
      return err::refusef(Code::SORT_ORDER, "{}: refs must be strictly sorted and unique by digest", ctx);
  return out;
}

// A field added to Link must also be added here, in to_value and in from_value; one missing here
// would let differing links compare equal.
bool Link::operator==(const Link& o) const {
  return std::tie(blobs, bytes, index, manifests, operation, plan, prev, progress) ==
         std::tie(o.blobs, o.bytes, o.index, o.manifests, o.operation, o.plan, o.prev, o.progress);
}

canon::Value Link::to_value() const {
  // Keys are pushed in alphabetical order. An absent `prev` or `progress` is left out entirely,
  // which from_value reads back as unset.
  std::vector<canon::Pair> pairs;
  pairs.push_back({"blobs", ref_array(blobs)});
  pairs.push_back({"bytes", canon::Value::integer(static_cast<std::int64_t>(bytes))});
  pairs.push_back({"format", canon::Value::str(kFormat)});
  pairs.push_back({"index", canon::Value::integer(static_cast<std::int64_t>(index))});
  pairs.push_back({"manifests", ref_array(manifests)});
  pairs.push_back({"operation", canon::Value::str(operation)});
  pairs.push_back({"plan", canon::Value::str(plan)});
  if (prev) pairs.push_back({"prev", prev->to_value()});
  if (progress) pairs.push_back({"progress", progress->to_value()});
  return canon::Value::obj(std::move(pairs));
}

err::Result<Link> Link::from_value(const canon::Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Link", value));
  Link out;
  // Checked before the other fields, so a document of another format is refused for its format and
  // not for some field it happens to lack.
  const std::string_view format = MV_TRY(f.req_str("format"));
  if (format != kFormat)
    return err::refusef(Code::UNKNOWN_FORMAT, "Link: format {} != {}", err::quote(format), err::quote(kFormat));
  out.blobs = MV_TRY(refs("Link.blobs", *MV_TRY(f.req("blobs"))));
  out.bytes = MV_TRY(f.req_uint("bytes"));
  out.index = MV_TRY(f.req_uint("index"));
  out.manifests = MV_TRY(refs("Link.manifests", *MV_TRY(f.req("manifests"))));
  out.operation = std::string(MV_TRY(f.req_str("operation")));
  out.plan = MV_TRY(ids::prefixed("Link.plan", MV_TRY(f.req_str("plan"))));
  if (const canon::Value* p = f.opt("prev")) out.prev = MV_TRY(ObjectRef::from_value("Link.prev", *p));
  if (const canon::Value* p = f.opt("progress")) out.progress = MV_TRY(ObjectRef::from_value("Link.progress", *p));
  MV_TRY(f.done());
  MV_TRY(ids::ascii_name("Link.operation", out.operation, 128));
  // Together with the next check: index 0 exactly when there is no predecessor. local_chain relies
  // on this, since it stops at the first link without `prev` and must know that this is the true
  // root.
  if (out.index == 0 && out.prev)
    return err::refuse(Code::MISSING_FIELD, "the root link of a journal names no predecessor");
  if (out.index != 0 && !out.prev)
    return err::refusef(Code::MISSING_FIELD, "journal link {} names no predecessor; only the root may", out.index);
  return out;
}

err::Result<std::string> read_document(const store::Store& store, const ObjectRef& ref, std::uint64_t cap) {
  // The length comes from the reference, so it is bounded before the store is opened and before a
  // buffer of that size is allocated.
  if (ref.length > cap) return err::refuse(Code::COUNT_CAP, "checkpoint document exceeds its byte cap");
  store::VerifiedFile file = MV_TRY(store.open_verified_reporting(ref.sha256));
  if (file.length != ref.length)
    return err::refuse(Code::LENGTH_MISMATCH, "checkpoint document differs from its ObjectRef length");
  std::string bytes(static_cast<std::size_t>(ref.length), '\0');
  const ssize_t got = sys::read_full(file.file.get(), std::as_writable_bytes(std::span(bytes)));
  if (got < 0) return err::refusef(Code::IO_FAILED, "read checkpoint document: {}", err::IoError::last().text());
  if (static_cast<std::uint64_t>(got) != ref.length)
    return err::refusef(Code::IO_FAILED, "read checkpoint document: {}", "short read");
  // Hashes the very buffer that is returned, so what the caller parses is what matched the name,
  // whatever happened to the file since the store opened it.
  if (sha256::hex_digest(bytes) != ref.sha256)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "checkpoint document differs from its ObjectRef");
  return bytes;
}

err::Result<Link> local_link(const store::Store& store, const ObjectRef& ref) {
  return Link::parse(MV_TRY(read_document(store, ref, kDocCap)));
}

err::Result<Set> local_chain(const store::Store& store, const ObjectRef& head, std::string_view plan) {
  std::vector<Link> links;
  ObjectRef current = head;
  for (;;) {
    // Tested before each read: a chain of exactly 65,536 links passes, and one whose 65,536th link
    // read still names a predecessor is refused.
    if (links.size() >= kLinkCap) return chain_cap();
    Link link = MV_TRY(local_link(store, current));
    // The walk runs backwards, so links.back() is the successor: after link 4 only link 3 is
    // accepted. With the root rule in from_value, a head of index n therefore has exactly n + 1
    // links.
    if (!links.empty() && link.index + 1 != links.back().index)
      return err::refuse(Code::SORT_ORDER, "checkpoint predecessor index does not decrease by one");
    // Copied out first, because the next line moves `link` away.
    const std::optional<ObjectRef> prev = link.prev;
    links.push_back(std::move(link));
    if (!prev) break;
    current = *prev;
  }
  // fold expects the root first: it takes the operation from the front link and checks that the
  // watermark rises from there.
  std::reverse(links.begin(), links.end());
  return fold(links, plan);
}

// Checks plan, operation and watermark only. Index steps and predecessors are not looked at here;
// local_chain has checked them before it calls.
err::Result<Set> fold(std::span<const Link> links, std::string_view plan) {
  if (links.empty()) return err::refuse(Code::MISSING_FIELD, "an empty journal names nothing durable");
  Set out;
  out.operation = links.front().operation;
  out.plan = links.front().plan;
  std::uint64_t watermark = 0;
  for (const Link& l : links) {
    if (l.plan != plan)
      return err::refusef(Code::JOURNAL_STALE,
                          "journal link {} was written under plan {}, and the plan re-derived from these sources is "
                          "{}; the whole journal is discarded",
                          l.index, l.plan, plan);
    if (l.operation != out.operation)
      return err::refusef(Code::CROSS_SUBJECT_REPLAY, "journal link {} belongs to operation {}, the root to {}", l.index,
                          err::quote(l.operation), err::quote(out.operation));
    // An equal watermark is accepted, so a link may add no bytes.
    if (l.bytes < watermark)
      return err::refusef(Code::SORT_ORDER,
                          "journal link {} reports {} durable bytes, fewer than the {} its predecessor already "
                          "proved; the watermark only moves forward",
                          l.index, l.bytes, watermark);
    out.blobs.insert(out.blobs.end(), l.blobs.begin(), l.blobs.end());
    out.manifests.insert(out.manifests.end(), l.manifests.begin(), l.manifests.end());
    if (l.progress) out.progress.push_back(*l.progress);
    // `bytes` is already cumulative, so the last link's value is the total: links reporting 100,
    // 250 and 250 give 250, not 600.
    watermark = l.bytes;
  }
  out.blobs = canonical_refs(std::move(out.blobs));
  out.manifests = canonical_refs(std::move(out.manifests));
  out.links = links.size();
  out.bytes = watermark;
  return out;
}

err::Result<std::optional<Set>> continuable(const store::Store& store, const ObjectRef& head, std::string_view plan,
                                            std::string_view operation) {
  auto chain = local_chain(store, head, plan);
  if (!chain) {
    // Only a failing disk is the caller's problem; any other reason means a
    // chain that cannot be trusted, and the writer starts a fresh one.
    if (chain.error().code == Code::IO_FAILED) return std::unexpected(chain.error());
    return std::nullopt;
  }
  // fold only compares the links with each other, so a sound chain of a different operation gets
  // this far and is turned away here, as nothing to continue and not as an error.
  if (chain->operation != operation) return std::nullopt;
  return std::move(*chain);
}

err::Result<std::vector<ObjectRef>> local_documents(const store::Store& store, const ObjectRef& head) {
  std::vector<ObjectRef> out;
  std::optional<ObjectRef> current = head;
  while (current) {
    // Counts documents, not links. With a progress document on every link, 65,536 links give
    // 131,072 entries, and a further predecessor is refused. Only `prev` is followed; plan,
    // operation and index steps are not compared.
    if (out.size() > 2 * kLinkCap - 1) return chain_cap();
    const Link link = MV_TRY(local_link(store, *current));
    out.push_back(*current);
    if (link.progress) out.push_back(*link.progress);
    current = link.prev;
  }
  return out;
}

err::Result<Window> local_window(const store::Store& store, const ObjectRef& ref, std::uint64_t offset,
                                 std::uint64_t limit) {
  if (limit < 1 || limit > kPage) return err::refuse(Code::COUNT_CAP, "checkpoint page limit is outside 1..=128");
  Link link = MV_TRY(local_link(store, ref));
  const std::uint64_t blobs = link.blobs.size();
  const std::uint64_t total = blobs + link.manifests.size();
  // An offset equal to the total is allowed and gives an empty page with `more` false.
  if (offset > total) return err::refuse(Code::COUNT_CAP, "checkpoint page offset exceeds its object count");
  Window out;
  // Offsets run through the blobs and on into the manifests. With 3 blobs and 2 manifests, offset
  // 2 and limit 2 give the last blob and the first manifest, `next` 4 and `more` true; offset 4
  // then gives the last manifest and `more` false.
  for (std::uint64_t i = offset; i < total && out.page.size() < limit; ++i)
    out.page.emplace_back(i < blobs ? link.blobs[i] : link.manifests[i - blobs],
                          i < blobs ? CacheKind::Blob : CacheKind::Manifest);
  out.next = offset + out.page.size();
  out.more = out.next < total;
  link.blobs.clear();
  link.manifests.clear();
  out.link = std::move(link);
  return out;
}

err::Result<Extended> extend(const store::Store& store, const CheckpointScope& scope, const Tip& tip,
                             std::string_view progress, std::span<const ObjectRef> named,
                             std::optional<std::string_view> hold) {
  if (progress.size() > kDocCap)
    return err::refuse(Code::COUNT_CAP, "checkpoint progress exceeds the document byte cap");
  Extended out;
  // Objects come before the links that name them: progress is stored and every named object
  // checked before the first link is written. A refusal returns no new head, though documents
  // already put stay stored.
  out.progress = MV_TRY(put_document(store, progress, hold));
  for (const ObjectRef& object : named) MV_TRY(require_recorded(store, object));

  std::vector<ObjectRef> fresh(named.begin(), named.end());
  // The progress document counts as an object too, so it is listed among the blobs and its length
  // enters the watermark.
  fresh.push_back(out.progress);
  fresh = canonical_refs(std::move(fresh));
  // `seen` must match the chain at tip.head. If it covers everything, progress included, the loop
  // below writes no link and the head stays the tip's. `tip` is not updated, so the caller carries
  // `objects` and `head` over before extending again.
  std::erase_if(fresh, [&](const ObjectRef& r) { return tip.seen.count(r.sha256) != 0; });
  out.objects = fresh;
  out.head = Head{tip.head, tip.links, tip.bytes};
  // 300 fresh objects make three links of 128, 128 and 44.
  for (std::size_t at = 0; at < fresh.size(); at += kPage) {
    if (out.head.links >= kLinkCap) return chain_cap();
    Link link;
    link.operation = std::string(scope.operation);
    link.plan = std::string(scope.plan);
    // The number of links so far is the next index. An empty tip gives index 0 and no `prev`, as
    // from_value demands of a root.
    link.index = out.head.links;
    link.prev = out.head.link;
    link.bytes = out.head.bytes;
    const std::size_t end = std::min(fresh.size(), at + kPage);
    // A slice of a sorted, duplicate-free list, so each link meets the order refs() checks on
    // reading.
    link.blobs.assign(fresh.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin() + static_cast<std::ptrdiff_t>(end));
    for (const ObjectRef& r : link.blobs)
      if (__builtin_add_overflow(link.bytes, r.length, &link.bytes))
        return err::refuse(Code::COUNT_CAP, "checkpoint byte watermark overflow");
    // Only the last link carries the progress reference, so a run cut short between pages leaves
    // links that do not claim it.
    if (end == fresh.size()) link.progress = out.progress;
    // Stored before the next round, which needs this reference as its `prev`.
    const ObjectRef ref = MV_TRY(put_document(store, link.canonical_bytes(), hold));
    out.links.push_back(ref);
    out.head = Head{ref, link.index + 1, link.bytes};
  }
  return out;
}

}  // namespace morvelin_core::durability
