// qor's manifest words over one store: copy a stored manifest out, list its
// entries, walk what its checkpoint reaches, admit a manifest document
// against an expected digest, and verify the whole blob closure.
//
// Each handler returns the exit status: 0 success, 1 after a refusal line on
// standard error, 2 after a usage line (printed before the store is opened).
// A manifest id is checked before any path is formed from it, and every
// output file is replaced whole through a temporary.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "core/checkpoint/checkpoint.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"
#include "core/header/header_cbor.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/census/tree.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/store/handle/store.hpp"
#include "qor/main.hpp"
#include "qor/repository/repository.hpp"

namespace qor::snap {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace fs = std::filesystem;
using err::Code;
using morvelin_core::canon::Value;
using morvelin_core::manifest::Entry;
using morvelin_core::manifest::Manifest;
using morvelin_core::store::Store;
using repo::strip_prefixes;

// The opened store is kept beside the reference so that the later read, walk and verify steps use
// the same handle that looked the manifest up. Handlers also take the store's root from it when
// they write an output file.
struct StoreAndManifest {
  Store store;
  ids::ObjectRef ref;
};

// The store and the stored manifest's reference: the id's digest and the
// size of the file the store holds under it, which the read then confirms.
err::Result<StoreAndManifest> open_manifest_ref(const std::string& root, std::string_view id) {
  Store store = MV_TRY(Store::open(fs::path(root)));
  // Prefixes are stripped before the check, so an id may be given as bare hex or with "sha256:" in
  // front.
  const std::string hex = MV_TRY(ids::hex64("manifest", strip_prefixes(id)));
  const auto st = store.manifest_status(hex);
  if (!st && st.error().os_code == ENOENT)
    return err::refusef(Code::OBJECT_ABSENT, "manifest sha256:{} is absent: {}", hex, st.error().text());
  // Any other failure to look (a linked level: ELOOP) is the read's to
  // refuse, which names the file and what stands there.
  const std::uint64_t size = st ? static_cast<std::uint64_t>(st->st_size) : 0;
  // The length is taken from the file on disk because the command line names a manifest by digest
  // alone, while read_manifest needs a full reference.
  return StoreAndManifest{std::move(store), ids::ObjectRef{hex, size}};
}

// What the get, show, walk and verify handlers start from: the store, the manifest's reference and
// its parsed content, held together so that all three live as long as the handler.
struct Read {
  StoreAndManifest opened;
  Manifest manifest;
};

// Chains the lookup and the read, and passes on the first refusal unchanged, so a handler has one
// error to test before it does its own work.
err::Result<Read> open_and_read(const std::string& root, std::string_view id) {
  StoreAndManifest opened = MV_TRY(open_manifest_ref(root, id));
  Manifest manifest = MV_TRY(opened.store.read_manifest(opened.ref));
  // The store is moved only after read_manifest has finished with it. Swapping these steps would
  // read through a moved-from handle.
  return Read{std::move(opened), std::move(manifest)};
}

int cmd_get(Operands w, const Flags& flags) {
  const auto out = flag(flags, "out");
  if (!out) return usage_line("--out <path> is required\n");
  auto read = open_and_read(w[0], w[1]);
  if (!read) return bail(read.error());
  // The output is the parsed manifest serialised again, not a copy of the stored file.
  const std::string bytes = morvelin_core::canon::write(read->manifest.to_value());
  // Created or truncated where the user points, no folder made on the way:
  // a mistyped folder is a failed write, not a new tree.
  if (auto written = morvelin_core::sys::write_output(*out, bytes, {read->opened.store.root()}); !written)
    return bail(output_refusal(fmt::format("write {}", morvelin_core::sys::show(*out)), written.error()));
  fmt::print("manifest {} ({} B)\n", read->opened.ref.id(), read->opened.ref.length);
  return 0;
}

// The listing is gathered in one string and printed once, after the manifest has been read and
// parsed, so a refused manifest prints no partial listing.
int cmd_show(Operands w) {
  auto read = open_and_read(w[0], w[1]);
  if (!read) return bail(read.error());
  const auto& entries = read->manifest.entries();
  std::string text = fmt::format("manifest {} ({} B)\n  {} entries\n", read->opened.ref.id(),
                                 read->opened.ref.length, entries.size());
  for (const auto& [path, entry] : entries) {
    const ids::ObjectRef& blob = entry.blob();
    // For a VaskTensors entry the listed blob is the header, so its size is marked: a 120-byte
    // header shows as "(120 B header)", another entry's blob as "(120 B)".
    const bool header = std::holds_alternative<Entry::VaskTensors>(entry.v);
    text += fmt::format("    {:<12} {}  {} ({} B{})\n", entry.kind(), path, blob.id(), blob.length,
                        header ? " header" : "");
  }
  fmt::print("{}", text);
  return 0;
}

int cmd_walk(Operands w, const Flags& flags) {
  auto read = open_and_read(w[0], w[1]);
  if (!read) return bail(read.error());
  auto walk = morvelin_core::checkpoint::walk(read->opened.store, read->manifest);
  if (!walk) return bail(walk.error());
  // The views point into walk->reached, which must stay unchanged while the set is in use. A blob
  // reached three times adds three references to the summary but one distinct digest.
  std::set<std::string_view> digests;
  for (const auto& r : walk->reached) digests.insert(r.object.sha256);
  if (auto refs = flag(flags, "refs")) {
    // An ordered map gives one line per digest in ascending digest order, whatever order the walk
    // reached them in.
    std::map<std::string_view, std::uint64_t> lengths;
    for (const auto& r : walk->reached) {
      // When the digest is already present, emplace leaves the first length in place and fresh is
      // false. A digest reached at 10 and again at 10 passes; at 10 and then 12 it is refused,
      // before the refs file is written.
      const auto [at, fresh] = lengths.emplace(r.object.sha256, r.object.length);
      if (!fresh && at->second != r.object.length)
        return bail(err::refusef(Code::LENGTH_MISMATCH, "sha256:{} is reached at conflicting lengths",
                                 r.object.sha256).error());
    }
    std::vector<std::string> lines;
    // Doubled braces are fmt's escape for literal ones, so a 5-byte blob gives
    // {"length":5,"sha256":"<digest>"}.
    for (const auto& [digest, length] : lengths)
      lines.push_back(fmt::format("{{\"length\":{},\"sha256\":\"{}\"}}", length, digest));
    // Read back by `fetch plan --refs`, under its cap.
    if (auto done = morvelin_core::storage::write_json_lines(*refs, lines, {read->opened.store.root()},
                                                             morvelin_core::fetch::kManifestCap);
        !done)
      return bail(done.error());
  }
  fmt::print("manifest {} reaches {} references / {} distinct blobs\n", read->opened.ref.id(), walk->reached.size(),
             digests.size());
  return 0;
}

// Reads the file under the cap, parses it, compares it with what the caller expected, and only
// then puts it into the store. The steps sit in a lambda so that each refusal leaves through one
// bail call.
int cmd_admit(Operands w, const Flags& flags) {
  const auto expect = flag(flags, "expect");
  if (!expect) return usage_line("--expect <sha256> is required\n");
  auto run = [&]() -> err::Result<morvelin_core::store::Put> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const std::string bytes = MV_TRY(repo::read(w[1], Manifest::kByteCap));
    Manifest manifest = MV_TRY(Manifest::parse(bytes));
    // The reference is computed over the bytes as read, so the comparison concerns the file itself
    // and not a re-serialised form of it.
    const ids::ObjectRef actual = ids::ObjectRef::of(bytes);
    const std::string expected = MV_TRY(ids::hex64("expected manifest", strip_prefixes(*expect)));
    const auto length = flag(flags, "expect-length").and_then(parse_u64);
    // The digest must match in every case, and a given length must match too: a 500-byte file with
    // --expect-length 499 is refused even when its digest is right.
    if (actual.sha256 != expected || (length && *length != actual.length))
      return err::refusef(Code::OBJECT_ID_MISMATCH, "manifest bytes are {}, expected sha256:{}", actual.id(), expected);
    return store.put_manifest(manifest);
  };
  auto put = run();
  if (!put) return bail(put.error());
  // The admitted value is only reported; the exit status is 0 whichever it is.
  fmt::print("manifest sha256:{} ({} B) admitted={}\n", put->sha256, put->length, put->admitted);
  return 0;
}

// Walks everything the manifest reaches, reduces that to distinct references, then opens each blob
// through the store's verifying open. The first failure ends the run, so the success line appears
// only when each blob has passed.
int cmd_verify(Operands w) {
  auto read = open_and_read(w[0], w[1]);
  if (!read) return bail(read.error());
  const Store& store = read->opened.store;
  auto walk = morvelin_core::checkpoint::walk(store, read->manifest);
  if (!walk) return bail(walk.error());
  // The list holds pointers rather than copies, so walk has to stay in scope for the whole loop.
  auto distinct = walk->distinct();
  if (!distinct) return bail(distinct.error());
  for (const ids::ObjectRef* ref : *distinct) {
    auto file = store.open_verified(ref->sha256);
    if (!file) return bail(file.error());
    // The open is asked for a digest only, so the length the graph declares has to be compared
    // here. A reference that says 100 bytes for a 90-byte blob is refused although the digest is
    // right.
    if (file->length != ref->length)
      return bail({morvelin_core::err::Code::LENGTH_MISMATCH,
                   fmt::format("{} is {} bytes, manifest graph promises {}", ref->id(), file->length, ref->length)});
  }
  fmt::print("verified manifest {} and its complete blob closure\n", read->opened.ref.id());
  return 0;
}

// The rows of `manifest build`: lines of {"blob": {"length", "sha256"},
// "path"}, other keys ignored, in the order the manifest must have.
err::Result<std::vector<std::pair<std::string, ids::ObjectRef>>> read_rows(const std::string& path) {
  struct ::stat st{};
  if (morvelin_core::sys::path_stat(path.c_str(), &st) != 0) return err::refusef(Code::IO_FAILED, "stat {}: {}", path, os_error(errno));
  // An oversized regular file is refused from its size alone, before its content is loaded.
  if (static_cast<std::uint64_t>(st.st_size) > morvelin_core::manifest::kByteCap)
    return err::refusef(Code::SIZE_CAP, "manifest rows are {} bytes, cap is {}", st.st_size,
                        morvelin_core::manifest::kByteCap);
  // Read under the cap all the same: the file may have grown since, or be
  // a stream, which has no size to measure.
  std::string text = MV_TRY(repo::read(path, morvelin_core::manifest::kByteCap));
  // One final newline ends the last row and is not a row of its own. A file holding just a newline
  // becomes empty here and is refused as an empty list.
  if (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return err::refuse(Code::MISSING_FIELD, "manifest rows list is empty");
  std::vector<std::pair<std::string, ids::ObjectRef>> rows;
  // The bound includes text.size() so that a leftover trailing newline is seen as an empty line.
  // For "a\nb" the start moves 0, 2, 4 and stops after two rows; for "a\n", left over from
  // "a\n\n", it moves to 2, equal to the size, and the empty line there is refused.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (line.empty()) return err::refuse(Code::MALFORMED_JSON, "manifest rows contain an empty line");
    const Value value = MV_TRY(morvelin_core::canon::parse_canonical(line, morvelin_core::manifest::kByteCap));
    morvelin_core::canon::Fields f = MV_TRY(morvelin_core::canon::Fields::open("ManifestFileRow", value));
    ids::ObjectRef blob = MV_TRY(ids::ObjectRef::from_value("ManifestFileRow.blob", *MV_TRY(f.req("blob"))));
    // Rows are appended in file order and neither sorted nor checked for duplicates here;
    // from_files receives them as they came.
    rows.emplace_back(std::string(MV_TRY(f.req_str("path"))), std::move(blob));
    at = end + 1;
  }
  return rows;
}

int cmd_build(Operands w, const Flags& flags) {
  const auto out = flag(flags, "out");
  if (!out) return usage_line("--out <manifest.json> is required\n");
  auto run = [&]() -> err::Result<ids::ObjectRef> {
    auto rows = MV_TRY(read_rows(w[0]));
    const Manifest manifest = MV_TRY(Manifest::from_files(std::move(rows)));
    const std::string bytes = manifest.canonical_bytes();
    MV_TRY(repo::write(*out, bytes));
    // The reference is computed over the same bytes that were written, so the digest and length
    // printed on standard output describe the output file.
    return ids::ObjectRef::of(bytes);
  };
  auto ref = run();
  if (!ref) return bail(ref.error());
  fmt::print("{}\n", morvelin_core::canon::write(ref->to_value()));
  return 0;
}

// "digest:length", the digest with or without "sha256:", as the file's
// own digest and byte count.
bool matches_expect(std::string_view expect, const ids::ObjectRef& actual) {
  // The prefix has to go before the search for a colon, because it contains one: in
  // "sha256:ab12:120" the first colon would otherwise split off "sha256" as the digest.
  if (expect.starts_with("sha256:")) expect.remove_prefix(7);
  const std::size_t colon = expect.find(':');
  // Without a length part there is no match, so a bare digest is not accepted by this form of
  // --expect.
  if (colon == std::string_view::npos) return false;
  const auto length = parse_u64(expect.substr(colon + 1));
  // A length that does not parse counts as a mismatch, not as a length left out.
  return expect.substr(0, colon) == actual.sha256 && length && *length == actual.length;
}

// Lists the objects the manifest and its header need, each checked against an inventory. The
// header file must first prove to be the one the manifest names, since the closure is derived from
// its content.
err::Result<void> write_closure(const Manifest& manifest, const std::string& header_path,
                                const std::string& inventory_path, const std::string& closure_path) {
  const auto header_ref = manifest.header();
  if (!header_ref) return err::refuse(Code::ATTACHMENT_CARDINALITY, "manifest has no vasktensors entry");
  const std::string bytes = MV_TRY(repo::read(header_path, morvelin_core::cbor::kHeaderCap));
  if (ids::ObjectRef::of(bytes) != *header_ref)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "--header bytes differ from the manifest's vasktensors ref");
  // The parser gets a view of the bytes in place, so the string that holds them must outlive the
  // call.
  const auto header = MV_TRY(morvelin_core::header::Header::parse(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  const auto inventory = MV_TRY(morvelin_core::storage::read_inventory(inventory_path));
  const auto closure = MV_TRY(morvelin_core::storage::closure_refs(manifest, header, *header_ref));
  std::vector<std::string> lines;
  for (const auto& [digest, labelled] : closure) {
    const auto& [label, ref] = labelled;
    // An object counts as held only when the inventory has its digest at the same length. The
    // closure file is written after the loop, so one missing object leaves no partial list behind.
    const auto held = inventory.find(digest);
    if (held == inventory.end() || held->second.length != ref.length)
      return err::refusef(Code::OBJECT_ABSENT, "{} is absent or length-mismatched in inventory", ref.id());
    lines.push_back(morvelin_core::canon::write(Value::obj(
        {{"length", Value::integer(static_cast<std::int64_t>(ref.length))},
         {"object_kind", Value::str(label)},
         {"sha256", Value::str(ref.sha256)}})));
  }
  return repo::write_rows(closure_path, lines);
}

// Works on a manifest file alone, with no store. The file is parsed, and compared with --expect
// when that is given, before the --refs flag is required, so a bad document is refused first.
int cmd_inspect(Operands w, const Flags& flags) {
  auto text = repo::read(w[0], Manifest::kByteCap);
  if (!text) return bail(text.error());
  auto manifest = Manifest::parse(*text);
  if (!manifest) return bail(manifest.error());
  const ids::ObjectRef actual = ids::ObjectRef::of(*text);
  if (auto expect = flag(flags, "expect"); expect && !matches_expect(*expect, actual))
    return bail(err::refuse(Code::OBJECT_ID_MISMATCH, "manifest --expect differs from observed bytes").error());
  const auto refs = flag(flags, "refs");
  if (!refs) return usage_line("--refs <jsonl> is required\n");
  std::vector<std::string> lines;
  // One line is written per entry, not per distinct blob: two paths that share a digest give two
  // lines.
  for (const auto& [path, entry] : manifest->entries()) {
    const ids::ObjectRef& blob = entry.blob();
    lines.push_back(morvelin_core::canon::write(Value::obj({{"kind", Value::str(entry.kind())},
                                                            {"length", Value::integer(static_cast<std::int64_t>(blob.length))},
                                                            {"path", Value::str(path)},
                                                            {"sha256", Value::str(blob.sha256)}})));
  }
  // Read back by `fetch plan --refs`, under its cap.
  if (auto done = repo::write_rows(*refs, lines, {}, morvelin_core::fetch::kManifestCap); !done) return bail(done.error());
  const auto header = flag(flags, "header");
  const auto inventory = flag(flags, "inventory");
  const auto closure = flag(flags, "closure");
  // The three flags are all or nothing, because the closure needs the header to derive the
  // objects, the inventory to check them and a path to write to.
  if (header || inventory || closure) {
    if (!header || !inventory || !closure)
      return usage_line("--header, --inventory and --closure must be supplied together\n");
    if (auto done = write_closure(*manifest, *header, *inventory, *closure); !done) return bail(done.error());
  }
  fmt::print("manifest sha256:{} length={} entries={}\n", actual.sha256, actual.length, manifest->entries().size());
  return 0;
}

}  // namespace

// Each row gives the command words, the operand count, the handler and the usage text. Handlers
// index their operands without testing the size, so the count must cover the highest index used:
// cmd_get reads w[0] and w[1], hence 2. The lambdas drop the flags for handlers that take none.
Routes routes() {
  return {
      {{"manifest", "build"}, 1, cmd_build, "manifest build <rows.jsonl>"},
      {{"manifest", "inspect"}, 1, cmd_inspect, "manifest inspect <manifest.json>"},
      {{"manifest", "get"}, 2, cmd_get, "manifest get <root> <manifest>"},
      {{"manifest", "show"}, 2, [](Operands w, const Flags&) { return cmd_show(w); },
       "manifest show <root> <manifest>"},
      {{"manifest", "walk"}, 2, cmd_walk, "manifest walk <root> <manifest>"},
      {{"manifest", "admit"}, 2, cmd_admit, "manifest admit <root> <file>"},
      {{"manifest", "verify"}, 2, [](Operands w, const Flags&) { return cmd_verify(w); },
       "manifest verify <root> <manifest>"},
  };
}

}  // namespace qor::snap
