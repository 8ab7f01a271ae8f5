// Checkpoint metadata reproduced over held payload.
#include "qor/checkpoint/reproduce.hpp"

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"
#include "core/store/handle/store.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::snap {

namespace {

namespace err = morvelin_core::err;
namespace canon = morvelin_core::canon;
namespace ids = morvelin_core::ids;
namespace manifest = morvelin_core::manifest;
namespace header = morvelin_core::header;
namespace checkpoint = morvelin_core::checkpoint;
using err::Code;
using morvelin_core::store::Store;

// Caps each of the two input documents, the header diagnostic and the entries file, both when the
// file is read and again when its text is parsed. The value is 64 MiB.
constexpr std::size_t kDocumentCap = 67'108'864;
constexpr std::string_view kEntries = "manifest reproduction";

// Digest (bare hex) to length, sorted by digest.
using Blobs = std::map<std::string, std::uint64_t>;

// A failed read becomes a refusal carrying the label and the path, so the operator can tell which
// of the two inputs it came from.
err::Result<std::string> read_input(const std::string& path, std::string_view label) {
  auto bytes = morvelin_core::sys::read_capped(path, kDocumentCap);
  if (!bytes) return std::unexpected(bytes.error().refusal(fmt::format("read {} {}", label, path)));
  return std::move(*bytes);
}

// Turns the entries document, an array of arrays, into a manifest draft in the same order. A row
// is either [path, "file", reference] or [path, "vasktensors"]. The header row carries no
// reference of its own: it gets header_ref, which the caller computed from the header's canonical
// bytes.
err::Result<manifest::Draft> parse_entries(const canon::Value& value, const ids::ObjectRef& header_ref) {
  manifest::Draft draft;
  bool has_header = false;
  const auto items = MV_TRY(canon::as_arr(kEntries, "entries", value));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto entry = MV_TRY(canon::as_arr(kEntries, "entry", items[i]));
    // Has to come before entry[0] and entry[1] are indexed below. The index in the message counts
    // from 0.
    if (entry.size() < 2)
      return err::refusef(Code::WRONG_TYPE, "manifest reproduction entry {} has fewer than 2 fields", i);
    const std::string_view path = MV_TRY(canon::as_str(kEntries, "path", entry[0]));
    const std::string_view kind = MV_TRY(canon::as_str(kEntries, "kind", entry[1]));
    // Kind and field count are matched together, so a known kind with the wrong arity, such as
    // ["a", "file"], falls through to the last branch and is refused with both named.
    if (kind == "file" && entry.size() == 3) {
      draft.entries.emplace_back(std::string(path),
                                 manifest::Entry::File{MV_TRY(ids::ObjectRef::from_value("manifest reproduction file", entry[2]))});
    } else if (kind == "vasktensors" && entry.size() == 2) {
      if (has_header)
        return err::refuse(Code::ATTACHMENT_CARDINALITY, "manifest reproduction lists more than one VaskTensors header");
      has_header = true;
      draft.entries.emplace_back(std::string(path), manifest::Entry::VaskTensors{header_ref});
    } else {
      return err::refusef(Code::WRONG_TYPE,
                          "manifest reproduction entry {} kind {} has arity {}; expected vasktensors=2 or file=3", i,
                          err::quote(kind), entry.size());
    }
  }
  // The loop refuses a second header row and this line refuses none at all, so a returned draft
  // has exactly one. An empty entries array ends here.
  if (!has_header) return err::refuse(Code::ATTACHMENT_CARDINALITY, "manifest reproduction lists no VaskTensors header");
  return draft;
}

// Repeats of a digest collapse into one map entry as long as their lengths agree. A digest first
// seen at 10 bytes and then at 12 is refused, because one content hash cannot stand for two sizes.
err::Result<void> add_blob(Blobs& blobs, std::string_view label, const ids::ObjectRef& ref) {
  const auto [at, added] = blobs.emplace(ref.sha256, ref.length);
  if (!added && at->second != ref.length)
    return err::refusef(Code::LENGTH_MISMATCH, "{}: sha256:{} appears at both {} and {} bytes", label, ref.sha256,
                        at->second, ref.length);
  return {};
}

// Collects the payload the checkpoint expects the store to hold already. A tensor part whose body
// has no segments adds nothing. The manifest's header entry is left out as well, since its object
// is written only after these records have been checked.
err::Result<Blobs> referenced_blobs(const header::Header& h, const manifest::Draft& draft) {
  Blobs blobs;
  for (const header::NamedAsset& a : h.assets)
    for (const ids::ObjectRef& s : a.asset.segments) MV_TRY(add_blob(blobs, "asset segment", s));
  for (const header::Component& c : h.components)
    for (const header::KeyedTensor& t : c.tensors)
      for (const header::RolePart& p : t.tensor.parts)
        if (const auto* segments = p.part.body.if_segments())
          for (const ids::ObjectRef& s : segments->refs) MV_TRY(add_blob(blobs, "tensor segment", s));
  for (const auto& [path, entry] : draft.entries)
    if (std::holds_alternative<manifest::Entry::File>(entry.v)) MV_TRY(add_blob(blobs, "manifest file", entry.blob()));
  return blobs;
}

// Every blob must be vouched for by its verification record alone: the
// record is checked against the file's status, never against its bytes.
err::Result<void> require_records(const Store& store, const Blobs& blobs) {
  // The map iterates in digest order and the first failure returns, so with several bad blobs the
  // refusal names the lowest digest.
  for (const auto& [hex, length] : blobs) {
    auto record = store.record_valid(hex);
    if (!record)
      return err::refusef(Code::OBJECT_CORRUPT,
                          "sha256:{} has no current exact verification record ({}); metadata reproduction never "
                          "rehashes inherited payload",
                          hex, record.error());
    if (record->length != length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "sha256:{} has a current {}-byte verification record, reproduction declares {}", hex,
                          record->length, length);
  }
  return {};
}

// The header bytes as a blob. A copy already present is trusted on its
// record, else rehashed; an invalid copy is caught by the walk after.
err::Result<morvelin_core::store::Put> put_blob(const Store& store, std::span<const std::uint8_t> bytes,
                                                const ids::ObjectRef& ref) {
  morvelin_core::store::BytesReader reader(std::as_bytes(bytes));
  auto put = MV_TRY(store.put_stream_held(reader, ref, morvelin_core::store::Fault{}, std::nullopt));
  if (!put.admitted && !store.record_valid(put.sha256)) MV_TRY(store.verify(put.sha256));
  return put;
}

struct StoreAndHeader {
  Store store;
  header::Header header;
};

// The store is opened before the header file is read, so a bad root is refused first. The header
// is validated here, before reproduce walks its tensors or encodes it.
err::Result<StoreAndHeader> open_with_header(const std::string& root, const std::string& header_path) {
  Store store = MV_TRY(Store::open(std::filesystem::path(root)));
  const std::string text = MV_TRY(read_input(header_path, "header diagnostic"));
  const canon::Value diagnostic = MV_TRY(canon::parse_with_depth(text, kDocumentCap, 16));
  header::Header h = MV_TRY(header::Header::from_diagnostic_value(diagnostic));
  MV_TRY(h.validate());
  return StoreAndHeader{std::move(store), std::move(h)};
}

// The order of steps matters: tensor order, entries, payload records and sealing are all settled
// before put_blob, so a refusal up to that point has written neither header nor manifest. The
// header goes in before the manifest that names it.
err::Result<void> reproduce(const Store& store, const header::Header& h, const std::string& entries_path,
                            const std::vector<morvelin_core::ingest::convert::Step>& order) {
  std::size_t at = 0;
  bool same = true;
  for (const header::TensorEntry t : h.tensors()) {
    // The size test guards order[at]. A header with 4 tensors against 3 rows turns same false at
    // index 3; a header with 3 tensors against 4 rows keeps it true but ends with at equal to 3,
    // which the count check after the loop refuses.
    same = same && at < order.size() && order[at].first == t.component && order[at].second == t.key;
    ++at;
  }
  if (!same || at != order.size())
    return err::refuse(Code::TRAVERSAL_ORDER_MISMATCH, "header traversal differs from the supplied construction order");

  const std::vector<std::uint8_t> header_bytes = MV_TRY(h.canonical_bytes());
  const ids::ObjectRef header_ref = ids::ObjectRef::of(header_bytes);
  const std::string entries_text = MV_TRY(read_input(entries_path, "manifest entries"));
  const canon::Value entries = MV_TRY(canon::parse(entries_text, kDocumentCap));
  manifest::Draft draft = MV_TRY(parse_entries(entries, header_ref));
  // Must run before seal, which consumes the draft by move.
  const Blobs inherited = MV_TRY(referenced_blobs(h, draft));
  MV_TRY(require_records(store, inherited));
  const manifest::Manifest sealed = MV_TRY(std::move(draft).seal());

  const auto header_put = MV_TRY(put_blob(store, header_bytes, header_ref));
  const auto manifest_put = MV_TRY(store.put_manifest(sealed));
  // Read back through the store, so the walk below checks the manifest as stored and not the copy
  // in memory.
  const manifest::Manifest stored = MV_TRY(store.read_manifest(ids::ObjectRef{manifest_put.sha256, manifest_put.length}));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, stored));
  MV_TRY(walk.require_resident(store));
  Blobs reached;
  for (const ids::ObjectRef* ref : MV_TRY(walk.distinct())) reached.emplace(ref->sha256, ref->length);
  // The earlier check covered what the header and draft list; this one covers what the walk
  // reached from the stored manifest. It follows the writes, and nothing here removes the header
  // or manifest when it refuses.
  MV_TRY(require_records(store, reached));

  fmt::print("header       sha256:{} length={}\n", header_put.sha256, header_put.length);
  fmt::print("manifest     sha256:{} length={}\n", manifest_put.sha256, manifest_put.length);
  fmt::print("tensors      {}\n", walk.tensors);
  fmt::print("inherited    {} blobs\n", inherited.size());
  // The zeros here and on the next line are literal text with no counter behind them, so a change
  // that makes this path read payload must change them too.
  fmt::print("tensor_payload_read 0\n");
  fmt::print("tensor_payload_hash 0\n");
  return {};
}

// construction_order yields either the rows or an exit status, and a status is returned unchanged
// with no further message from here.
int cmd_reproduce(Operands w, const Flags& flags) {
  auto opened = open_with_header(w[0], w[1]);
  if (!opened) return bail(opened.error());
  auto order = ingest::construction_order(flags);
  if (auto* st = std::get_if<int>(&order)) return *st;
  const auto& rows = std::get<std::vector<morvelin_core::ingest::convert::Step>>(order);
  if (auto done = reproduce(opened->store, opened->header, w[2], rows); !done) return bail(done.error());
  return 0;
}

}  // namespace

Routes reproduce_routes() {
  // The operand count of 3 has to match the w[0] to w[2] that cmd_reproduce indexes.
  return {{{"checkpoint", "reproduce"}, 3, cmd_reproduce, "checkpoint reproduce <root> <header-diagnostic> <entries>"}};
}

}  // namespace qor::snap
