// The repository, local alias and store-key words of qor (see repository.hpp).
#include "qor/repository/repository.hpp"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

#include "core/base/os/whole_file.hpp"
#include "core/base/values/sha256.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/format/manifest.hpp"
#include "core/format/repository_name.hpp"
#include "core/header/header_cbor.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/mutation.hpp"
#include "qor/store/reclaim.hpp"

namespace qor::repo {

namespace fs = std::filesystem;
namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace storage = morvelin_core::storage;
namespace sys = morvelin_core::sys;
using err::Code;
using morvelin_core::canon::Value;
using morvelin_core::repository::Mutation;
using morvelin_core::repository::Repository;
using morvelin_core::repository::RepositoryName;
using morvelin_core::store::Store;

namespace {

// Each usage text carries its own newline, like the literal ones passed to usage_line below. The
// rows text is shared by the list, usage and inspect words.
constexpr std::string_view kOutRequired = "--out <current.json> is required\n";
constexpr std::string_view kRowsRequired = "--rows <jsonl> is required\n";
constexpr std::string_view kKeyUsage = "usage: qor key blob <sha256> | manifest <sha256> | repo <org> <name>\n";

using morvelin_core::canon::uint_value;

// Shared by local resolve and local replace, so both print the same row for the same document. A
// document without a usable local checkpoint ends in a refusal line, not a partial row.
int print_local(const Repository& repo) {
  auto row = local_row(repo);
  if (!row) return bail(row.error());
  fmt::print("{}\n", *row);
  return 0;
}

}  // namespace

// Removes the prefix as often as it is repeated, so "sha256:sha256:ab" becomes "ab". Nothing
// checks that the rest is a digest; callers pass it on to hex64 or a key function for that. The
// result is a view into the argument and must not outlive it.
std::string_view strip_prefixes(std::string_view text) {
  while (text.starts_with("sha256:")) text.remove_prefix(7);
  return text;
}

err::Result<std::string> read(const std::string& path, std::size_t cap) { return sys::read_file(path, cap); }

// Creates the missing parent folders and then writes the file. The stores argument goes to both
// steps, so the same store roots apply to the folders and to the file.
err::Result<void> write(const std::string& path, std::string_view bytes, const sys::StoreRoots& stores) {
  const fs::path target(path);
  // A bare file name such as "out.json" has an empty parent, and the folder step is skipped.
  const fs::path parent = target.parent_path();
  // Made by the output rules, so a link another user planted in a shared
  // folder on the way is not followed into someone else's tree.
  if (!parent.empty()) {
    if (auto made = sys::open_output_dir(parent, sys::Parents::Make, stores); !made)
      return sys::classify_io(fmt::format("mkdir {}", sys::show(parent)), made.error());
  }
  // Classified, so that a full disk or a denied directory reads as what it
  // is rather than as a broken device.
  if (auto written = sys::write_output(target, bytes, stores); !written)
    return sys::classify_io(fmt::format("write {}", sys::show(target)), written.error());
  return {};
}

// Writes one row per line, each ended by a newline. An empty list still writes an empty file, so a
// reader finds a file with no rows rather than none.
err::Result<void> write_rows(const std::string& path, std::span<const std::string> rows,
                             const sys::StoreRoots& stores, std::uint64_t cap) {
  std::uint64_t size = 0;
  // The extra byte is the row's newline: rows "ab" and "cde" need 3 + 4 = 7 bytes. The same total
  // serves the cap check and the exact reservation below.
  for (const auto& r : rows) size += r.size() + 1;
  // The cap is tested before the text is built or the target touched, so rows too large for their
  // reader leave an existing file as it was.
  MV_TRY(sys::fits_reader(path, size, cap));
  std::string text;
  text.reserve(size);
  for (const auto& r : rows) text.append(r).push_back('\n');
  return write(path, text, stores);
}

// Flattens a repository document into projection rows. The digest is taken from the bytes
// argument, so the caller must pass exactly the bytes that belong to this document, or the
// repository row will name a different one.
std::vector<std::string> repo_rows(const Repository& repo, std::string_view bytes) {
  const std::string& org = repo.repo.org();
  const std::string& name = repo.repo.name();
  storage::Projection rows;
  rows.repos.push_back({org, name, morvelin_core::sha256::hex_digest(bytes)});
  for (const auto& cp : repo.checkpoints)
    rows.checkpoints.push_back({org, name, cp.manifest.sha256, cp.manifest.length, cp.published});
  // A release gives one row per lane and repeats its version, revision and yanked state in each:
  // two releases of three lanes make six rows, and a release without lanes makes none.
  for (const auto& release : repo.releases)
    for (const auto& lane : release.lanes)
      rows.releases.push_back({org, name, lane.lane, lane.manifest.sha256, lane.manifest.length, release.version,
                               release.revision, release.yanked});
  return rows.json_lines();
}

// The facts are taken by value and moved into the projection, so a caller that has finished with
// them can hand them over without a copy.
std::vector<std::string> checkpoint_fact_rows(const Repository& repo, const ids::ObjectRef& manifest,
                                              storage::CheckpointFacts facts) {
  storage::Projection rows;
  storage::Census::append_checkpoint_facts(repo, manifest, std::move(facts), rows);
  return rows.json_lines();
}

// Builds the one-line summary of a local alias. The local_checkpoint call comes first because it
// both finds the checkpoint and refuses a document that does not have the local form.
err::Result<std::string> local_row(const Repository& repo) {
  const auto* cp = MV_TRY(repo.local_checkpoint());
  return morvelin_core::canon::write(Value::obj({
      {"manifest_digest", Value::str(cp->manifest.id())},
      {"manifest_length", uint_value(cp->manifest.length)},
      {"name", Value::str(repo.repo.name())},
      {"repository_digest", Value::str("sha256:" + repo.document_sha256())},
      {"source_selection", Value::str("sha256:" + *cp->source_selection)},
  }));
}

// Checks that the alias is still in the state the caller saw, and returns the current document for
// the update that follows. An empty optional means the caller claims there is none.
err::Result<std::optional<std::string>> observed_local(const Store& store, std::string_view name,
                                                       std::string_view observed) {
  // The claim is not checked against the store here. It travels on as an empty optional, and local
  // replace passes it to apply_repository as having observed no document.
  if (observed == "absent") return std::optional<std::string>();
  MV_TRY(ids::prefixed("--observed", observed));
  const RepositoryName repo = MV_TRY(RepositoryName::make(morvelin_core::repository::kLocalOrg, name));
  std::string bytes = MV_TRY(read(store.repository_path(repo).string(), Repository::kByteCap));
  const Repository doc = MV_TRY(Repository::parse_stored(bytes, repo));
  // Called only for its refusal: the checkpoint itself is not needed, but a document that is no
  // local alias must not go on to be replaced or removed.
  MV_TRY(doc.local_checkpoint());
  const std::string current = "sha256:" + doc.document_sha256();
  if (current != observed)
    return err::refusef(Code::REPOSITORY_CONFLICT, "observed local repository {}, current is {}", observed, current);
  // The bytes just compared are returned, not only a yes or no, so that apply_repository is given
  // the very document whose digest matched.
  return std::optional<std::string>(std::move(bytes));
}

int cmd_repo_commit(Operands w, const Flags& flags) {
  auto run = [&]() -> err::Result<std::optional<Repository>> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    std::optional<std::string> observed;
    // A "-" operand means the caller observed no document. That is kept apart from an empty file,
    // which would arrive as an observed document of zero bytes.
    if (w[1] != "-") observed = MV_TRY(read(w[1], Repository::kByteCap));
    const std::string text = MV_TRY(read(w[2], morvelin_core::repository::kDocumentCap));
    const Mutation mutation = MV_TRY(Mutation::parse(text));
    // The view passed here points into observed, which lives until the lambda returns.
    return morvelin_core::store::apply_repository(
        store, observed ? std::optional<std::string_view>(*observed) : std::nullopt, mutation, fault_of(flags));
  };
  auto result = run();
  if (!result) return bail(result.error());
  // An empty optional is a success too: the mutation removed the document, so there is no digest
  // to print.
  if (*result)
    fmt::print("repository sha256:{}\n", (*result)->document_sha256());
  else
    fmt::print("repository deleted\n");
  return 0;
}

// Applies a mutation to documents given as files, without opening a store, and writes the
// replacement document and its rows. Inputs are read and checked first and both outputs come last,
// so a refused input leaves the output files untouched.
int cmd_repo_apply(Operands w, const Flags& flags) {
  // Both outputs are named before anything is read, so a missing flag is a
  // usage error whatever the files hold.
  const auto out = flag(flags, "out");
  const auto rows_path = flag(flags, "rows");
  if (!out || !rows_path) return usage_line("--out <replacement> and --rows <jsonl> are required\n");
  std::optional<std::string> current;
  if (w[0] != "-") {
    auto bytes = read(w[0], Repository::kByteCap);
    if (!bytes) return bail(bytes.error());
    current = std::move(*bytes);
  }
  auto text = read(w[1], morvelin_core::repository::kDocumentCap);
  if (!text) return bail(text.error());
  auto mutation = Mutation::parse(*text);
  if (!mutation) return bail(mutation.error());

  // A checkpoint-adding action carries its staged inputs: the manifest
  // bytes the mutation names, the header they name, and the inventory the
  // closure is checked against.
  const ids::ObjectRef* added = nullptr;
  // The mutation holds one action at a time, so at most one of these two lookups sets the pointer.
  // It points into mutation, which therefore must not be moved or reassigned while added is in
  // use.
  if (const auto* put = std::get_if<morvelin_core::repository::PutCheckpoint>(&mutation->v)) added = &put->manifest;
  if (const auto* local = std::get_if<morvelin_core::repository::ReplaceLocal>(&mutation->v)) added = &local->manifest;
  std::string manifest_bytes;
  std::optional<std::string> header_bytes;
  storage::Inventory inventory;
  if (added) {
    const auto manifest_path = flag(flags, "manifest");
    const auto inventory_path = flag(flags, "inventory");
    if (!manifest_path || !inventory_path)
      return usage_line("manifest mutation requires --manifest <json> --inventory <jsonl>\n");
    auto staged = read(*manifest_path, morvelin_core::manifest::kByteCap);
    if (!staged) return bail(staged.error());
    manifest_bytes = std::move(*staged);
    // The length is compared first, so a file of the wrong size is refused without being hashed.
    if (manifest_bytes.size() != added->length || morvelin_core::sha256::hex_digest(manifest_bytes) != added->sha256)
      return bail(err::refuse(Code::OBJECT_ID_MISMATCH, "staged manifest bytes disagree with mutation").error());
    auto manifest = morvelin_core::manifest::Manifest::parse(manifest_bytes);
    if (!manifest) return bail(manifest.error());
    const auto header_path = flag(flags, "header");
    // The manifest decides whether a header belongs: with a header reference the flag is required,
    // without one it is a usage error. Neither a missing nor a surplus header passes silently.
    if (const auto header_ref = manifest->header()) {
      if (!header_path) return usage_line("a VaskTensors manifest also requires --header <cbor>\n");
      auto bytes = read(*header_path, morvelin_core::cbor::kHeaderCap);
      if (!bytes) return bail(bytes.error());
      if (bytes->size() != header_ref->length || morvelin_core::sha256::hex_digest(*bytes) != header_ref->sha256)
        return bail(err::refuse(Code::OBJECT_ID_MISMATCH, "staged header bytes disagree with manifest").error());
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      // The decoded value is dropped, since this step only refuses bytes that are not a valid
      // header. The raw bytes are what the later input check takes.
      if (auto decoded = morvelin_core::cbor::decode_header({data, bytes->size()}); !decoded)
        return bail(decoded.error());
      header_bytes = std::move(*bytes);
    } else if (header_path) {
      return usage_line("--header is invalid for an ordinary-file manifest\n");
    }
    auto read_back = storage::read_inventory(*inventory_path);
    if (!read_back) return bail(read_back.error());
    inventory = std::move(*read_back);
  }

  auto result = morvelin_core::repository::apply(
      current ? std::optional<std::string_view>(*current) : std::nullopt, *mutation);
  if (!result) return bail(result.error());
  std::string bytes;
  std::vector<std::string> rows;
  if (*result) {
    // The same canonical bytes are hashed for the repository row and written to --out, so the
    // digest in the rows names the file that lands there.
    bytes = morvelin_core::canon::write((*result)->to_value());
    rows = repo_rows(**result, bytes);
    // The staged inputs are validated only when the mutation adds a checkpoint and leaves a
    // document. Their fact rows follow the repository's own rows in the same file.
    if (added) {
      auto facts = storage::Census::validate_checkpoint_inputs(
          *added, manifest_bytes,
          header_bytes ? std::optional<std::string_view>(*header_bytes) : std::nullopt, inventory);
      if (!facts) return bail(facts.error());
      for (auto& row : checkpoint_fact_rows(**result, *added, std::move(*facts))) rows.push_back(std::move(row));
    }
  }
  // After a delete both values are still empty, so both files are written with no content. The
  // word printed below is what tells the caller that the document is gone.
  if (auto done = write(*out, bytes); !done) return bail(done.error());
  if (auto done = write_rows(*rows_path, rows); !done) return bail(done.error());
  fmt::print("{}\n", *result ? "replace" : "delete");
  return 0;
}

// Copies a stored repository document out. The bytes are parsed and their name compared with the
// requested one before the file is written, so a document filed under another name is refused.
int cmd_repo_get(Operands w, const Flags& flags) {
  const auto out = flag(flags, "out");
  if (!out) return usage_line(kOutRequired);
  auto run = [&]() -> err::Result<std::string> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const RepositoryName name = MV_TRY(RepositoryName::make(w[1], w[2]));
    const std::string bytes = MV_TRY(morvelin_core::store::read_repository(store, name));
    const Repository doc = MV_TRY(Repository::parse_stored(bytes, name));
    if (doc.repo != name)
      return err::refuse(Code::PATH_DIGEST_MISMATCH, "repository bytes disagree with requested path");
    // The stored bytes go out as they were read, not as a new serialisation of the parsed
    // document.
    MV_TRY(write(*out, bytes, {store.root()}));
    return doc.document_sha256();
  };
  auto digest = run();
  if (!digest) return bail(digest.error());
  fmt::print("repository {}/{} sha256:{}\n", w[1], w[2], *digest);
  return 0;
}

int cmd_repo_list(Operands w, const Flags& flags) {
  const auto rows = flag(flags, "rows");
  if (!rows) return usage_line(kRowsRequired);
  auto run = [&]() -> err::Result<void> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const auto lines = MV_TRY(storage::repository_release_lines(store.root()));
    // The rows cap is passed on, so a listing too long for its reader is refused before the output
    // is written.
    return write_rows(*rows, lines, {store.root()}, kRowsCap);
  };
  if (auto done = run(); !done) return bail(done.error());
  return 0;
}

// Splits its answer in two: the detailed rows go to the file and the totals to standard output.
// The totals are printed only after the file has been written, so a summary line means the rows
// are there.
int cmd_repo_usage(Operands w, const Flags& flags) {
  const auto rows = flag(flags, "rows");
  if (!rows) return usage_line(kRowsRequired);
  auto run = [&]() -> err::Result<storage::StoreUsage> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const storage::Census census = MV_TRY(storage::Census::open(store.root()));
    storage::StoreUsage usage = MV_TRY(census.usage());
    MV_TRY(write_rows(*rows, usage.json_lines(), {store.root()}, kRowsCap));
    return usage;
  };
  auto usage = run();
  if (!usage) return bail(usage.error());
  fmt::print("{} repos: {} bytes referenced, {} bytes unique, {} bytes unreferenced\n", usage->repositories.size(),
             usage->bytes_total, usage->bytes_unique_sum, usage->bytes_unreferenced);
  return 0;
}

int cmd_repo_inspect(Operands w, const Flags& flags) {
  auto text = read(w[0], Repository::kByteCap);
  if (!text) return bail(text.error());
  auto doc = Repository::parse(*text);
  if (!doc) return bail(doc.error());
  // The file is checked first: a bad document is refused even without --rows.
  const auto rows = flag(flags, "rows");
  if (!rows) return usage_line(kRowsRequired);
  // The text as read is passed along with the parsed document, so the digest in the repository row
  // is that of the file inspected.
  if (auto done = write_rows(*rows, repo_rows(*doc, *text)); !done) return bail(done.error());
  fmt::print("repository {}: {} releases, sha256:{}\n", doc->repo.display(), doc->releases.size(),
             doc->document_sha256());
  return 0;
}

// Computes a store key from its operands alone, without opening a store. Each branch tests the
// operand count before it indexes, because the word is routed with anything from none to three
// operands: "key repo acme" has two and gets the usage line.
int cmd_key(Operands w) {
  err::Result<std::string> key;
  if (w.size() == 2 && w[0] == "blob")
    key = storage::blob_key(strip_prefixes(w[1]));
  else if (w.size() == 2 && w[0] == "manifest")
    key = storage::manifest_key(strip_prefixes(w[1]));
  else if (w.size() == 3 && w[0] == "repo")
    key = storage::repo_key(w[1], w[2]);
  else
    return usage_line(kKeyUsage);
  if (!key) return bail(key.error());
  fmt::print("{}\n", *key);
  return 0;
}

// Local aliases are ordinary repository documents filed under the fixed organisation kLocalOrg, so
// the one name given is enough to find the document.
int cmd_local_resolve(Operands w) {
  auto run = [&]() -> err::Result<Repository> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const RepositoryName name = MV_TRY(RepositoryName::make(morvelin_core::repository::kLocalOrg, w[1]));
    const std::string bytes = MV_TRY(morvelin_core::store::read_repository(store, name));
    return Repository::parse_stored(bytes, name);
  };
  auto doc = run();
  if (!doc) return bail(doc.error());
  return print_local(*doc);
}

int cmd_local_remove(Operands w, const Flags& flags) {
  const auto observed = flag(flags, "observed");
  if (!observed) return usage_line("--observed <sha256:...> is required\n");
  // This check has to stay ahead of the run: for "absent" observed_local returns an empty
  // optional, and the removal below dereferences the result without testing it.
  if (*observed == "absent") return usage_line("--observed absent is invalid for local remove\n");
  auto run = [&]() -> err::Result<void> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const auto bytes = MV_TRY(observed_local(store, w[1], *observed));
    const RepositoryName name = MV_TRY(RepositoryName::make(morvelin_core::repository::kLocalOrg, w[1]));
    const Mutation mutation{morvelin_core::repository::DeleteRepository{name}};
    // The observed document goes along with the delete, so the removal is asked for against the
    // state the caller named and not against whatever is stored by then.
    MV_TRY(morvelin_core::store::apply_repository(store, std::string_view(*bytes), mutation, {}));
    return {};
  };
  if (auto done = run(); !done) return bail(done.error());
  fmt::print("{}\n", morvelin_core::canon::write(Value::obj({{"name", Value::str(w[1])},
                                                               {"removed", Value::boolean(true)}})));
  return 0;
}

// Points a local alias at a new manifest, provided the alias is still as the caller observed it.
// The observation is checked before the selection, length and manifest operands, so a stale caller
// gets the conflict refusal even when those are malformed too.
int cmd_local_replace(Operands w, const Flags& flags) {
  const auto observed = flag(flags, "observed");
  if (!observed) return usage_line("--observed <sha256:...|absent> is required\n");
  auto run = [&]() -> err::Result<Repository> {
    const Store store = MV_TRY(Store::open(fs::path(w[0])));
    const auto bytes = MV_TRY(observed_local(store, w[1], *observed));
    const std::string selection = MV_TRY(ids::hex64("source selection", strip_prefixes(w[2])));
    const auto length = parse_u64(w[4]);
    // Text that is not a number and a plain 0 are refused alike, so the reference built below has
    // a positive length.
    if (!length || *length == 0)
      return err::refuse(Code::LENGTH_MISMATCH, "manifest length must be a positive integer");
    const std::string manifest = MV_TRY(ids::hex64("manifest", strip_prefixes(w[3])));
    const RepositoryName name = MV_TRY(RepositoryName::make(morvelin_core::repository::kLocalOrg, w[1]));
    const Mutation mutation{
        morvelin_core::repository::ReplaceLocal{name, ids::ObjectRef{manifest, *length}, selection}};
    auto result = MV_TRY(morvelin_core::store::apply_repository(
        store, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt, mutation, {}));
    // An empty result is how apply_repository reports a deletion. A replacement has to leave a
    // document, so this is refused here rather than dereferenced on the next line.
    if (!result) return err::refuse(Code::REPOSITORY_ABSENT, "replace_local left no alias document");
    return std::move(*result);
  };
  auto doc = run();
  if (!doc) return bail(doc.error());
  return print_local(*doc);
}

Routes routes() {
  constexpr std::string_view kKey = "key [blob|manifest|repo] [<sha256>|<org>] [<name>]";
  // The number in each row is the operand count, and it must cover the highest index the handler
  // reads: cmd_local_replace goes up to w[4], hence 5. The "-" accepted by apply and commit stands
  // in for a file name and still counts as an operand.
  Routes r = {
      {{"repo", "apply"}, 2, cmd_repo_apply, "repo apply <current.json>|- <mutation.json>"},
      {{"repo", "commit"}, 3, cmd_repo_commit, "repo commit <root> <observed.json>|- <mutation.json>"},
      {{"repo", "get"}, 3, cmd_repo_get, "repo get <root> <org> <name>"},
      {{"repo", "list"}, 1, cmd_repo_list, "repo list <root>"},
      {{"repo", "usage"}, 1, cmd_repo_usage, "repo usage <root>"},
      {{"repo", "inspect"}, 1, cmd_repo_inspect, "repo inspect <repository.json>"},
      {{"local", "resolve"}, 2, [](Operands w, const Flags&) { return cmd_local_resolve(w); },
       "local resolve <root> <name>"},
      {{"local", "remove"}, 2, cmd_local_remove, "local remove <root> <name>"},
      {{"local", "replace"}, 5, cmd_local_replace,
       "local replace <root> <name> <selection> <manifest> <length>"},
  };
  // Every shape of `key` reaches the word, so a wrong one gets its own
  // usage line rather than the program's.
  for (std::size_t n = 0; n <= 3; ++n)
    r.push_back({{"key"}, n, [](Operands w, const Flags&) { return cmd_key(w); }, kKey});
  return r;
}

}  // namespace qor::repo
