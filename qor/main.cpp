// qor — the command line of the Morvelin store.
//
// usage: qor <words…> [--flag value]…
//   qor version                     this build's version and the digest of its executable
//   qor capabilities                the protocol capabilities this build speaks
//   qor registry                    the compiled-in encoding seeds, their encoding ids and vectors
//   qor home [<root>]               the store root: <root>, else $MORVELIN_HOME, else $HOME/.morvelin
//   qor id <file>                   the object id of a file, and whether it is a header or manifest
//
//   qor store init|info|ensure [<root>] [--repo-cache <dir> | --no-repo-cache]
//                                   [--disk-budget <byte-count> | --no-disk-budget]
//                                   create, open or ensure a store, bind it, report it
//   qor store prepare-readers [<root>]        open a store to reader processes of other users
//   qor store complete-vasktensors [<root>]   manifests whose whole checkpoint is present and verified
//   qor store admit-file <root> blob|manifest <sha256> <length> <file>
//                                   admit a file only if it is exactly that object
//   qor repo-cache admit <cache> <root> blob|manifest <sha256> <length>
//                                   take one object from a shared repository cache into the store, proven
//   qor repo-cache backfill <cache> <root> blob|manifest <sha256> <length>
//                                   copy one object of the store into a shared repository cache
//   qor repo-cache chain <cache> <sha256> <length>
//                                   the journal chain whose newest link that is, oldest first, read from the cache
//   qor repo-cache resume <root> <sha256> <length> --plan <sha256:...> [--session <name>] [--tenant <name>]
//                         [--no-journal]
//                                   a conversion's proven objects and journal restored from the bound cache
//   qor repo-cache restore <root> <sha256> <length> [--session <name>]
//                                   a checkpoint restored from the bound cache into the store, every object proven
//   qor reap <root>                 remove temporaries and markers no live process holds
//   qor scrub <root> [--rate <fraction>] [--pass <n>]
//                                   re-verify the store's blobs, rehashing a sample
//   qor gc <root> [--dry-run] [--json] [--fault <point> [--ready <file>]]
//                                   remove what nothing retains (or only measure it), and report it
//   qor gc plan <root> --holds <holds.jsonl> --out <plan.jsonl>
//                                   the keys a collection would remove given those holds; removes nothing
//   qor gc holds <root> --out <holds.jsonl>
//                                   every key a live holder keeps
//   qor gc headers <root> --out <requests.jsonl>
//                                   the VaskTensors headers that repository checkpoints name
//   qor reclaim usage <root> --rows <jsonl> [--keep <jsonl>] [--candidates <jsonl>]
//                                   what each repository root would free, against the disk budget
//   qor reclaim plan <root> --need <byte-count> [--keep <org>/<name>]… [--out <plan.json>] [--json]
//                                   the roots to drop to free that many bytes; changes nothing
//   qor reclaim run <root> --plan <plan.json> [--assume-upstream] [--demote] [--json]
//                                   drop a plan's roots (demoting their objects to the cache) and collect
//   qor store rebuild <root> [--rows <jsonl>] [--sqlite <root>/morvelin.sqlite]
//                                   recompute the catalog's released manifests from the repository documents
//                                   (--sqlite writes them into the catalog, after setting aside whatever
//                                   stands at its name that no command takes, as the name it prints;
//                                   --rows writes them to a file whatever the catalog is;
//                                   with neither, only count them, and refuse a catalog that the other
//                                   commands refuse)
//   qor bench-store <root> [--size <bytes>] [--small <count>]
//                                   measure the store's write, read and rehash speeds
//
//   qor get <root> <sha256> [--out <file>|-] [--range <off>:<len>]
//                                   read an object back, verified
//   qor put <root> <file> [--expect <sha256> --expect-length <length>] [--fault <point> [--ready <file>]]
//                                   store a file as a blob
//   qor fill <root> <list> [--slow-ms <n>] [--fault <point> [--ready <file>]]
//                                   store each "<sha256> <length> <path>" line of a list
//   qor contains <root> <sha256>    whether a blob is present and its record valid
//   qor verify <root> <sha256> [--paranoid]
//                                   verify one blob, removing it when corrupt (--paranoid is refused:
//                                   reads rehash exactly when a record is missing or stale)
//
//   qor cbor check|encode|decode <file> [--out <file>]
//                                   inspect a header, or convert it to and from its diagnostic JSON
//   qor cbor plant <file> asset-logical-digest|anchor-length [--out <file>]
//                                   write a deliberately falsified header
//   qor config canonicalize <file> --out <file>
//                                   a config JSON object in its canonical form
//
//   qor checkpoint write <root> [--blocks <n>] [--scale <n>] [--plain] [--no-configs]
//                                   write a synthetic checkpoint into a new store
//   qor checkpoint read <root> <header> [--blocks <n>] [--scale <n>] [--plain]
//                                   read it back and compare every part with its regenerated bytes
//   qor checkpoint info <root> <header>
//                                   configs, encodings and per-component counts of a header
//   qor checkpoint locate <root> <header> <component> <tensor> <role> <offset> <length> [--seed <text>]
//                                   map a byte range of a part onto its objects, fetch and compare it
//   qor checkpoint size [<n>]       encode, parse and validate an n-tensor header in memory (n 3699)
//   qor checkpoint caps             check that the whole-header reference and byte caps refuse
//   qor checkpoint reproduce <root> <header-diagnostic> <entries> --order <json>
//                                   a checkpoint's header and manifest stored again over payload the store holds
//
//   qor read plan <root> <manifest> [--window <bytes>]
//                                   how a stored checkpoint is planned for reading, without reading it
//   qor read stream <root> <manifest> [--workers <n>] [--slots <n>] [--slot-bytes <bytes>]
//                                   [--window <bytes>] [--no-digest]
//                                   the checkpoint streamed through a ring of equal slots under a read lease
//   qor read fill <root> <manifest> [--workers <n>] [--ring <bytes>] [--window <bytes>] [--direct]
//                                   [--no-digest]
//                                   the checkpoint filled batch by batch into one buffer under a read lease
//   qor read verify-fill <root> <manifest> [--order reverse]
//                                   every part rebuilt without a lease; the same fill digest
//   qor read lease <root> <manifest> [--hold-secs <n> [--ready <file>]] [--drop-unreleased]
//                                   take a read lease, report it, hold it, release or drop it
//   qor read prove <root> <manifest> [--sample <n>]
//                                   rehash sampled segments as delivered through a lease
//   qor read span <root> <manifest> <component> <tensor> <role> <offset> <length>
//                                   one byte range of one tensor part, and its sha256
//   qor read transform              the fill-transform runs of three layouts; the block-granularity rule
//   qor read arms <root> <manifest>  plant wrong requests under a live read lease; each must refuse exactly
//   qor read tear|swap <root> <manifest>
//                                   cut or replace a leased segment on disk; the lease must refuse or keep
//                                   serving the verified bytes, and the segment is put back
//   qor render <root> <sha256>      a stored document in its human form
//   qor checkout <root> <manifest> <dest> [--no-symlink]
//                                   the manifest laid out under <dest> as links into the store, or copies
//   qor materialize <root> <manifest> <entry> <dest>
//                                   one ordinary file of the manifest written atomically to <dest>
//
//   qor repo apply <current.json>|- <mutation.json> --out <replacement.json> --rows <jsonl>
//                  [--manifest <json> --inventory <jsonl> [--header <cbor>]]
//                                   apply a repository mutation offline; the replacement and its rows
//   qor repo commit <root> <observed.json>|- <mutation.json> [--fault <point> [--ready <file>]]
//                                   apply a repository mutation if the document is still the observed one
//   qor repo get <root> <org> <name> --out <current.json>
//                                   copy a stored repository document out; its digest
//   qor repo list <root> --rows <jsonl>
//                                   one row per release lane and per local alias
//   qor repo usage <root> --rows <jsonl>
//                                   bytes referenced, unique to each repository and unreferenced
//   qor repo inspect <repository.json> --rows <jsonl>
//                                   check a repository document file; its catalog projection rows
//   qor local resolve <root> <name>  the local row of an alias
//   qor local remove <root> <name> --observed <sha256:...>
//                                   remove an alias still in the observed state
//   qor local replace <root> <name> <selection> <manifest> <length> --observed <sha256:...|absent>
//                                   point an alias at a held manifest
//   qor key [blob|manifest|repo] [<sha256>|<org>] [<name>]
//                                   the store key of a blob, a manifest or a repository document
//
//   qor manifest build <rows.jsonl> --out <manifest.json>
//                                   the manifest of an ordinary-file checkpoint from path and blob rows
//   qor manifest inspect <manifest.json> --refs <jsonl> [--expect <sha256>:<length>]
//                                   [--header <cbor> --inventory <jsonl> --closure <jsonl>]
//                                   a manifest file's entries; with the header and an inventory, its closure
//   qor manifest get <root> <manifest> --out <path>
//                                   a stored manifest's canonical bytes, written to a file
//   qor manifest show <root> <manifest>
//                                   a stored manifest's entries
//   qor manifest walk <root> <manifest> [--refs <jsonl>]
//                                   count what the checkpoint reaches; its references as JSON lines
//   qor manifest admit <root> <file> --expect <sha256> [--expect-length <length>]
//                                   store a manifest document only if it is the expected one
//   qor manifest verify <root> <manifest>
//                                   every blob the checkpoint reaches opened verified at its promised length
//
//   qor ensure <root> <ref> --hub <base-url> [--ca-file <pem-file>] [--credential-file <path>] [--lane <name>]
//              [--step <text>] [--keep <model>]… [--streams <n>] [--streams-start <n>] [--sample-seconds <seconds>]
//              [--allow-hosts <h1,h2,...>] [--allow-local] [--max-redirects <n>]
//                                   make a model resident, sharing one transfer with every process asking at
//                                   once and admitting it against the free disk; JSON event lines on standard output
//   qor pressure <root> [--keep <model>]…
//                                   one disk-pressure relief pass: collect until a fifth of the disk is free
//
//   qor fetch <root> <ref> --hub <base-url> [--lane <name>] [--session <name>] [--streams <n>]
//             [--streams-start <n>] [--timeout <seconds>] [--credential-file <path>] [--allow-hosts <h1,h2,...>]
//             [--allow-local] [--max-redirects <n>]
//                                   pull a published model from the hub into the store, proven resident
//   qor fetch bounded <root> <ref> --hub <base-url> --max-download-bytes <limit> --max-download-objects <limit>
//                     [--lane <name>] [--session <name>] [--streams <n>] [--streams-start <n>]
//                     [--timeout <seconds>] [--credential-file <path>] [--allow-hosts <h1,h2,...>]
//                     [--allow-local] [--max-redirects <n>]
//                                   the same pull under a download allowance
//   qor fetch complete <root> <plan-file>
//                                   prove a stored fetch plan complete against the store, no network
//   qor fetch plan-objects <root> <session> --refs <jsonl> [--out <plan.json>] [--why]
//                                   object references planned against the store, no manifest
//   qor staging list <root>         the staged carriers (read-only verified files for converters) and their total
//   qor staging clear <root>        remove every staged carrier and every staging temporary no writer holds
//   qor staging drop <root> <sha256>
//                                   remove one staged carrier, if it is there
//   qor staging fetch <root> <url>|- <sha256> <length> [--session <name>] [--progress] [--progress-bytes <bytes>]
//                     [--streams <n>] [--part-mib <n>] [--timeout <seconds>] [--allow-hosts <h1,h2,...>]
//                     [--allow-local] [--max-redirects <n>]
//                                   one object from a URL staged read-only for a converter, verified
//   qor checkpoint page <root> <link-sha256> <length> [--offset <n>] [--limit <n>]
//                                   one page of the objects a journal link names, as one canonical JSON line
//   qor fetch url <root> <url>|- <sha256> <length> [--session <name>] [--progress] [--progress-bytes <bytes>]
//                 [--streams <n>] [--part-mib <n>] [--timeout <seconds>] [--allow-hosts <h1,h2,...>]
//                 [--allow-local] [--max-redirects <n>]
//                                   one object from a URL into the store, verified against its id
//   qor fetch plan <root> <session> <manifest-file> --refs <jsonl> [--out <plan.json>] [--why]
//                                   a manifest and its declared objects planned against the store
//   qor fetch admit <root> <plan-file> <sha256> [--length <bytes>]
//                                   one wanted object of a fetch plan admitted from standard input
//   qor push <root> <sha256> [--grant-file <path>] [--url <presigned|->] [--manifest] [--content-type <value>]
//            [--timeout <seconds>] [--allow-hosts <h1,h2,...>] [--allow-local] [--max-redirects <n>]
//                                   upload one stored object (or manifest) to an upload grant
//
//   qor source list <source-uri> [--api <url>] [--allow-local] [--credential-file <path>] [--timeout <seconds>]
//                                   the members of a HuggingFace or Civitai source, with stated digests and sizes
//   qor source resolve <source-uri> [--api <url>] [--allow-local] [--credential-file <path>]
//                      [--timeout <seconds>] [--source-profile <name>]... [--registry <file>] [--json]
//                                   the source's carriers resolved to exact digests and lengths; its selection digest
//   qor source plan <source-uri> --source-profile <name>... [--registry <file>] [--api <url>] [--allow-local]
//                   [--credential-file <path>] [--timeout <seconds>] [--json]
//                                   a conversion planned from the carriers' remote headers; 2 when undecided
//   qor source pull <root> <source-uri> [--api <url>] [--allow-local] [--credential-file <path>]
//                   [--timeout <seconds>]
//                                   every member of the source into the store; held objects are not fetched again
//
//   qor conform [<seed>]            qualify the reference decoders against every seed's test vectors
//   qor capability <encoding> <device> [--records <file>] [--alias <name>] [--json]
//                                   whether capability records admit an encoding on a device
//   qor vectors mine <input> <name> [--match <text>] [--vectors <dir>]
//                                   turn keyword lines into a test-vector fixture in <vectors>/mined
//   qor vectors gen [<dir>]         write the conformance corpus into a vectors directory (the source tree's)
//   qor vectors verify [<dir>]      re-derive every frozen verdict of a vectors directory with this build
//
//   qor ingest converters           the reviewed converters, the H3 seam and every golden case's sizes
//   qor ingest golden               every golden case reassembled and its wrong-order arm fired
//   qor ingest plan <target> --source <component=path>... [--registry <file>] [--spec-variant <variant>]
//                   [--source-profile <name>] [--order <json>] [--keys]
//                                   what an ingest of the carriers would do; converts and writes nothing
//   qor ingest plan --source-plan <json>
//                                   a closed source plan re-derived from its carriers and registry, and its conversion
//   qor ingest source-plan --carrier <path>... [--registry <file>] [--source-profile <name>]
//                          [--spec-variant <variant>] [--out <file>]
//                                   the closed source plan the carriers ([<member>=]<path>) derive
//   qor ingest source-members [<profile>]… [--registry <file>]
//                                   the exact provider members reviewed source profiles name
//   qor ingest bank <dialect> <converter> --source <component=path>... --registry <file> [--source-name <text>]
//                   [--source-profile <name>] [--order <json>] [--target <component=encoding>...]
//                   [--member <component=member>...] [--spec-variant <variant>]
//                                   bank the carriers' key sets (and a source profile) into a registry file
//   qor ingest inspect --source <component=path>... [--registry <file>] [--markers]
//                                   what the ingest border sees in the carriers; converts nothing
//   qor ingest install <root> <session> <org> <name> <version> <lane> [--observed <sha256:...|absent>]
//                                   publish a stamped candidate as a checkpoint (org local: a local alias)
//   qor ingest reap <root>          remove every ingest candidate whose writer is gone
//                                   and the order file of every source-plan run that is gone
//   qor ingest sessions <root>      the released manifests and the ingest candidates
//   qor ingest restamp <root> <session> [--golden <verdict>] [--plant <name>]
//                                   recompute a candidate's stamp and receipt, optionally over one planted defect
//   qor ingest reingest <root> <header> <target> --order <json> [--rekey <component=from:to>]...
//                       [--spec-variant <variant>] [--session <name>] [--tenant <name>]
//                                   convert a stored checkpoint into a new candidate, untouched tensors by reference
//   qor ingest run <root> <target> --source <component=path>... --order <json> [--registry <file>]
//                  [--source-profile <name>] [--spec-variant <variant>] [--config <name=path>...] [--tenant <name>]
//                  [--session <name>] [--isolation-tier <tier>] [--checkpoint-bytes <size>]
//                  [--rlimit-as-mb <mib>] [--rlimit-fsize-mb <mib>] [--no-netns] [--progress]
//                                   convert in an isolated, resource-limited worker into a resumable candidate
//                                   (the worker always reports progress to the run; --progress asks nothing more)
//   qor ingest run <root> --source-plan <json> [--checkpoint-bytes <size>] [--tenant <name>] [--progress]
//                                   the same for a closed source plan, re-derived first
//   qor ingest-worker <root> <target> --source <component=path>... --order <json> [--registry <file>]
//                     [--source-profile <name>] [--spec-variant <variant>] [--config <name=path>...]
//                     [--tenant <name>] [--session <name>] [--isolation-tier <tier>] [--checkpoint-bytes <size>]
//                     [--progress]
//                                   the conversion itself, as `ingest run` starts it; stamps the candidate
//   qor gguf plan|admit <path> [--probe] [--tensors <rows>] [--twin <file>]
//                                   a GGUF v3 file's header facts, type histogram and admission verdict; nothing stored
//
// qor [<words…>] --ca-file <pem-file>   trust the bundle's CA certificates for TLS too
//
// Object ids may be given bare or as printed ("sha256:" and 64 hex digits).
// Flags may stand anywhere; a flag directly before a word takes it as its
// value. A command takes only the flags listed with it: another is a usage
// error, and so is a number that does not parse or is out of its range (a
// <seconds> is a decimal of at least 0, a <fraction> one from 0 to 1, any
// other number an unsigned decimal); a fixed word that is none of its words
// is refused. Exit status: 0 success, 1 after a "REFUSED <CODE>: <message>"
// line on standard error, 2 on a usage error.

// Each command file offers its words as routes (qor::Route, main.hpp) and
// route_table() below joins them; every route has its line in the list
// above and every line there a route (tests/qor/main_test.cpp holds both).
#include "qor/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/base/os/confine.hpp"
#include "core/store/root/home.hpp"
#include "core/format/ids.hpp"
#include "core/encoding/registry.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/version.hpp"
#include "qor/checkpoint/cbor.hpp"
#include "qor/checkpoint/checkpoint.hpp"
#include "qor/checkpoint/reproduce.hpp"
#include "qor/conformance/conform.hpp"
#include "qor/conformance/vectors.hpp"
#include "qor/convert/candidates.hpp"
#include "qor/convert/run.hpp"
#include "qor/fetch/ensure.hpp"
#include "qor/fetch/fetch.hpp"
#include "qor/fetch/source.hpp"
#include "qor/flags.hpp"
#include "qor/ingest/bank.hpp"
#include "qor/ingest/converters.hpp"
#include "qor/ingest/gguf.hpp"
#include "qor/ingest/plan.hpp"
#include "qor/read/drill.hpp"
#include "qor/read/read.hpp"
#include "qor/repository/cache.hpp"
#include "qor/repository/repository.hpp"
#include "qor/store/admin.hpp"
#include "qor/store/collect.hpp"
#include "qor/store/rebuild.hpp"
#include "qor/store/reclaim.hpp"
#include "qor/store/root.hpp"
#include "qor/trust.hpp"

namespace qor {

namespace {

bool is_flag(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

#ifndef MV_QOR_DOC_FROM_BIN
#error "the build passes MV_QOR_DOC_FROM_BIN and MV_QOR_DOC_INSTALLED, where the install puts qor.txt"
#endif

// Where the header of this file is installed as text (qor.txt beside the
// README): found from the running executable, so a staged or relocated
// install names its own copy; the configured install location when the
// program runs from a build tree, which has none.
std::string usage_document() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside =
        (exe.parent_path() / MV_QOR_DOC_FROM_BIN / "qor.txt").lexically_normal();
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return MV_QOR_DOC_INSTALLED "/qor.txt";
}

}  // namespace

// The usage text: the pointer to the full list, then every command's words
// and operands straight from the routing table, so the text cannot name a
// command that does not exist or miss one that does.
int usage() {
  std::string text = "usage: see the header of qor/main.cpp\n";
  text += fmt::format("  installed as {}\ncommands:\n", usage_document());
  std::vector<std::string_view> listed;
  for (const Route& r : route_table()) {
    // Routes that differ only in their operand count share one line.
    if (std::find(listed.begin(), listed.end(), r.usage) != listed.end()) continue;
    listed.push_back(r.usage);
    text += fmt::format("  qor {}\n", r.usage);
  }
  (void)morvelin_core::sys::write_all(STDERR_FILENO, text);
  return 2;
}

namespace {

int cmd_version() {
  const morvelin_core::sys::Fd fd = morvelin_core::sys::open("/proc/self/exe", O_RDONLY);
  const auto hashed = fd.valid() ? hash_stream(fd.get()) : std::unexpected(errno);
  if (!hashed)
    return bail({morvelin_core::err::Code::IO_FAILED, fmt::format("read own binary: {}", os_error(hashed.error()))});
  fmt::print("qor {} sha256:{}\n", morvelin_core::kVersion, morvelin_core::sha256::hex(hashed->first));
  return 0;
}

int cmd_home(std::optional<std::string_view> root) {
  auto p = morvelin_core::home::resolve(root);
  if (!p) return bail(p.error());
  fmt::print("{}\n", p->string());
  return 0;
}

int cmd_registry() {
  const auto seeds = morvelin_core::registry::seeds();
  fmt::print("platform namespace: {} seed specs (identity = digest; names are aliases)\n", seeds.size());
  for (const auto& seed : seeds) {
    std::vector<std::string> roles;
    for (const auto& [name, role] : seed.spec.roles) roles.push_back(name);
    auto vectors = seed.spec.require_executable();
    const std::string tail =
        vectors ? fmt::format("vectors={}", vectors->id())
                : fmt::format("VECTORLESS ({} — store/inspect only)", vectors.error().code);
    fmt::print("  {:<28} {}  roles={} {}\n", seed.alias, seed.spec.object_id(), morvelin_core::err::debug_list(roles),
               tail);
  }
  return 0;
}

int cmd_capabilities() {
  fmt::print("deliver/1\nensure/1\nget-range/1\nkeyed-roots/1\npressure/1\n");
  return 0;
}

// The words this file answers itself.
Routes main_routes() {
  return {
      {{"version"}, 0, [](Operands, const Flags&) { return cmd_version(); }, "version"},
      {{"capabilities"}, 0, [](Operands, const Flags&) { return cmd_capabilities(); }, "capabilities"},
      {{"registry"}, 0, [](Operands, const Flags&) { return cmd_registry(); }, "registry"},
      {{"home"}, 0, [](Operands, const Flags&) { return cmd_home(std::nullopt); }, "home [<root>]"},
      {{"home"}, 1, [](Operands w, const Flags&) { return cmd_home(w[0]); }, "home [<root>]"},
  };
}

}  // namespace

std::string os_error(int e) { return morvelin_core::err::IoError::os(e).text(); }

std::expected<std::pair<morvelin_core::sha256::Digest, std::uint64_t>, int> hash_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& seen) {
  morvelin_core::sha256::Sha256 h;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::uint64_t length = 0;
  for (;;) {
    const ssize_t n = morvelin_core::sys::read_retrying(fd, std::as_writable_bytes(std::span(buf)));
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
    h.update(got);
    length += got.size();
    if (seen) seen(got);
  }
  return std::pair{h.finish(), length};
}

morvelin_core::store::Fault fault_of(const Flags& flags) {
  morvelin_core::store::Fault fault;
  fault.armed = flag(flags, "fault");
  if (auto ready = flag(flags, "ready")) fault.ready = std::filesystem::path(*ready);
  return fault;
}

Split split_args(const std::vector<std::string>& args) {
  Split s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!is_flag(a)) {
      s.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    const bool valued = i + 1 < args.size() && !is_flag(args[i + 1]);
    s.flags.emplace_back(std::move(name), valued ? args[i + 1] : "1");
    s.valueless.push_back(!valued);
    if (valued) ++i;
  }
  return s;
}

std::optional<std::string> flag(const Flags& flags, std::string_view name) {
  for (const auto& [k, v] : flags)
    if (k == name) return v;
  return std::nullopt;
}

bool flag_on(const Flags& flags, std::string_view name) { return flag(flags, name).has_value(); }

std::uint64_t flag_num(const Flags& flags, std::string_view name, std::uint64_t dflt) {
  auto v = flag(flags, name);
  if (!v) return dflt;
  return parse_u64(*v).value_or(dflt);
}

std::uint32_t flag_num32(const Flags& flags, std::string_view name, std::uint32_t dflt) {
  auto v = flag(flags, name);
  if (!v) return dflt;
  auto n = parse_u64(*v);
  if (!n || *n > UINT32_MAX) return dflt;
  return static_cast<std::uint32_t>(*n);
}

std::vector<std::string> flag_all(const Flags& flags, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : flags)
    if (k == name) out.push_back(v);
  return out;
}

morvelin_core::err::Result<std::uint64_t> number(std::string_view what, std::string_view text) {
  if (auto n = parse_u64(text)) return *n;
  return morvelin_core::err::refusef(morvelin_core::err::Code::NUMBER_RANGE, "{} {} is not an unsigned decimal number",
                                     what, morvelin_core::err::quote(text));
}

int usage_line(std::string_view line) {
  (void)morvelin_core::sys::write_all(STDERR_FILENO, line);
  return 2;
}

std::string single_line(std::string_view detail) {
  // err::one_line between the backslashes, which it would double: a
  // backslash is never part of a multi-byte sequence, so the pieces are
  // escaped exactly as the whole would be.
  std::string out;
  out.reserve(detail.size());
  for (std::size_t at = 0;;) {
    const std::size_t slash = detail.find('\\', at);
    out += morvelin_core::err::one_line(detail.substr(at, slash - at));
    if (slash == std::string_view::npos) return out;
    out.push_back('\\');
    at = slash + 1;
  }
}

std::string refusal_text(std::string_view code, std::string_view detail) {
  return fmt::format("{}: {}", code, single_line(detail));
}

std::string refusal_text(const morvelin_core::err::Refusal& r) {
  return refusal_text(morvelin_core::err::as_str(r.code), r.detail);
}

int bail(const morvelin_core::err::Refusal& r) {
  (void)morvelin_core::sys::write_all(STDERR_FILENO, "REFUSED " + refusal_text(r) + "\n");
  return 1;
}

int output_failed(const std::string& path, const morvelin_core::err::IoError& e) {
  if (morvelin_core::sys::output_refused(e))
    return bail(output_refusal(fmt::format("write {}", morvelin_core::sys::show(path)), e));
  fmt::print(stderr, "{}: {}\n", path, e.text());
  return 1;
}

namespace {

// A failed write to standard output: the refusal that ends the command.
int output_failed(int error) {
  const auto refusal = morvelin_core::sys::classify_io("write stdout", morvelin_core::err::IoError::os(error));
  return bail(refusal.error());
}

}  // namespace

int write_cli(std::string_view bytes, const Flags& flags) {
  if (auto out = flag(flags, "out")) {
    if (auto written = morvelin_core::sys::write_output(*out, bytes); !written) return output_failed(*out, written.error());
    return 0;
  }
  std::fflush(stdout);
  if (!morvelin_core::sys::write_all(STDOUT_FILENO, bytes)) return output_failed(errno);
  return 0;
}

std::uint64_t rss_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    // The second whitespace-separated token is the figure.
    std::size_t p = line.find_first_of(" \t");
    if (p == std::string::npos) return 0;
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return 0;
    std::size_t e = line.find_first_of(" \t", p);
    return parse_u64(std::string_view(line).substr(p, e == std::string::npos ? std::string::npos : e - p))
        .value_or(0);
  }
  return 0;
}

std::vector<std::string> accept_printed_ids(std::vector<std::string> words) {
  for (auto& w : words)
    if (w.size() == 71 && w.starts_with("sha256:") && morvelin_core::ids::is_hex64(std::string_view(w).substr(7)))
      w.erase(0, 7);
  return words;
}

namespace {

// The command files, in the order their routes are listed; a new command
// file adds its function here.
constexpr Routes (*kFiles[])() = {main_routes, local_routes, object_routes, admin_routes, repo_cache_routes,
                                  cbor_routes, ckpt::routes, rd::routes, rd::drill_routes,
                                  repo::routes, repo::gc_routes, repo::reclaim_routes, repo::rebuild_routes,
                                  snap::routes, conform::routes, conform::vectors_routes, fetch::routes,
                                  fetch::source_routes, ensure::routes,
                                  ingest::routes, ingest::gguf_routes, ingest::plan_routes, ingest::bank_routes,
                                  ingest::candidate_routes, ingest::run_routes,
                                  snap::reproduce_routes};
constexpr std::size_t kFileCount = std::size(kFiles);

// One command file's routes, built on first use and never destroyed, so
// that a route found in it stays put.
const Routes& file_routes(std::size_t i) {
  static std::once_flag once[kFileCount];
  static const Routes* built[kFileCount] = {};
  std::call_once(once[i], [i] { built[i] = new Routes(kFiles[i]()); });
  return *built[i];
}

}  // namespace

const Routes& route_table() {
  static const Routes* const table = [] {
    auto* all = new Routes;
    for (std::size_t i = 0; i < kFileCount; ++i) std::ranges::copy(file_routes(i), std::back_inserter(*all));
    return all;
  }();
  return *table;
}

const Route* route_of(std::span<const std::string> words) {
  // File by file, stopping at the route: a command line builds only the
  // routes listed up to its own, not all two hundred.
  for (std::size_t i = 0; i < kFileCount; ++i) {
    for (const Route& r : file_routes(i)) {
      const std::size_t fixed = r.words.size() + r.operands;
      if (r.more ? words.size() < fixed : words.size() != fixed) continue;
      if (std::equal(r.words.begin(), r.words.end(), words.begin())) return &r;
    }
  }
  return nullptr;
}

namespace {

// Opens /dev/null on each of 0, 1 and 2 that is closed. Read-only on
// purpose: a command's output to a closed stream then fails with EBADF and
// is reported, rather than vanishing.
void occupy_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Not sys::open: these three must survive exec, like any standard
    // stream. Lower descriptors are filled first, so the open lands here.
    const int opened = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened < 0) std::_Exit(127);
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::_Exit(127);
      ::close(opened);
    }
  }
}

}  // namespace

int run_process(const std::vector<std::string>& args) {
  occupy_standard_descriptors();
  // One command a process: a store it enters stays entered until it ends,
  // on every thread it starts after the door.
  morvelin_core::confine::set_span(morvelin_core::confine::Span::Process);
  int status = 0;
  try {
    status = main(args);
  } catch (const std::system_error& e) {
    // fmt reports a failed write to standard output by throwing; the
    // command's work is done or abandoned, its report is what failed.
    std::clearerr(stdout);
    return output_failed(e.code().value());
  }
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    return output_failed(error);
  }
  return status;
}

int main(const std::vector<std::string>& args) {
  Split s = split_args(args);
  if (auto status = install_ca_file(s.words, s.flags)) return *status;
  const std::vector<std::string> words = accept_printed_ids(std::move(s.words));
  const Route* route = route_of(words);
  if (route == nullptr) return usage();
  const Operands operands = Operands(words).subspan(route->words.size());
  if (auto stop = flags::examine(route->usage, s.flags, s.valueless)) {
    if (!route->flags_stopped) return flags::report(*stop);
    return route->flags_stopped(operands, s.flags, stop->refusal);
  }
  return route->handler(operands, s.flags);
}

}  // namespace qor
