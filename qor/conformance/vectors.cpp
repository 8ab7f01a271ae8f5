// `vectors gen` and `vectors verify` (see vectors.hpp).
#include "qor/conformance/vectors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/utf8.hpp"
#include "core/conformance/corpus.hpp"
#include "core/encoding/registry.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "qor/conformance/corpus.hpp"
#include "qor/conformance/mine.hpp"

namespace qor::conform {

namespace fs = std::filesystem;
using mc::err::Code;
using mc::err::Refusal;
using mc::err::Result;

namespace {

// Takes the error number as an argument, so a caller can pass either errno or a code of its own
// choosing.
Refusal io_refusal(std::string_view step, const fs::path& path, int e) {
  return Refusal{Code::IO_FAILED, fmt::format("{} {}: {}", step, mc::sys::show(path), os_error(e))};
}

// The directory the word works on. The recorded source-tree directory must
// already be there: a build moved or deleted since would otherwise have
// `gen` create a tree nobody reads, or remove under a path that now means
// something else.
Result<fs::path> target(const std::optional<std::string>& dir) {
  // A directory the user names is returned unchecked: generate makes it when missing, and verify
  // refuses when it cannot list it.
  if (dir) return fs::path(*dir);
  const fs::path recorded = default_vectors_dir();
  struct ::stat st{};
  if (morvelin_core::sys::path_stat(recorded.c_str(), &st) != 0) return std::unexpected(io_refusal("stat", recorded, errno));
  // The stat succeeded here, so errno says nothing useful and ENOTDIR is supplied by hand.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_refusal("stat", recorded, ENOTDIR));
  return recorded;
}

// The view borrows the bytes, so they must outlive it. That is why generate keeps the bytes of
// each spec in a local before writing them.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The 12 hex digits after "sha256:" of an id.
std::string hex12(std::string_view id) { return std::string(id.substr(7, 12)); }

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  if (auto written = mc::sys::write_output(path, bytes); !written)
    return std::unexpected(output_refusal(fmt::format("write {}", mc::sys::show(path)), written.error()));
  return {};
}

// Made by the output rules, as the files in it are written.
Result<void> make_dir(const fs::path& dir) {
  if (auto made = mc::sys::open_output_dir(dir, mc::sys::Parents::Make); !made)
    return std::unexpected(mc::sys::output_refusal(fmt::format("mkdir {}", mc::sys::show(dir)), made.error()));
  return {};
}

// An accepted document always parses back, since the corpus built it; a
// refusal here is a defect of the corpus and stops the run.
Result<std::string> verdict_text(const Case& c) {
  // Writes the "key: value" lines that read_verdict splits again and judge looks up by name.
  // Changing a key here means changing it there too.
  std::string out = fmt::format("doc: {}\nexpect: {}\n", c.kind, c.expect);
  if (c.code) out += fmt::format("code: {}\n", *c.code);
  // Only an accepted document has identifiers to freeze. A header also records its tensor schema
  // digest and a manifest its manifest id, and judge compares those two only when the verdict
  // carries them.
  if (c.expect == "ok") {
    out += fmt::format("id: {}\n", mc::ids::object_id(c.doc));
    if (c.kind == "header") {
      const auto h = MV_TRY(mc::header::Header::parse(c.doc));
      out += fmt::format("tensor_schema: {}\n", h.tensor_schema_digest());
    } else if (c.kind == "manifest") {
      const auto m = MV_TRY(mc::manifest::Manifest::parse(text_of(c.doc)));
      out += fmt::format("manifest: {}\n", m.manifest_id());
    }
  }
  // For a mutant the note is more than prose: judge searches it for the id the altered document
  // produced.
  out += fmt::format("note: {}\n", c.note);
  return out;
}

// verify judges only files ending in .json or .cbor, so a third extension returned here would be
// written but never checked.
std::string_view extension_of(std::string_view kind) {
  return kind == "header" || kind == "encoding" || kind == "header-serving" ? "cbor" : "json";
}

// Rebuilds the vectors directory from the corpus and returns the number of cases written and of
// closure specs. The order matters: the corpus is built first, so a refusal there leaves the
// directory as it was, and the old folders are removed before anything new is written.
Result<std::pair<std::size_t, std::size_t>> generate(const fs::path& dir, bool create) {
  const Corpus corpus = MV_TRY(build_corpus());
  // Only a directory the user named may be created. The recorded one must exist already, and the
  // open below refuses if it has gone in the meantime.
  if (create) MV_TRY(make_dir(dir));
  {
    // The block closes the descriptor once the removals are done; the writes after it go by path.
    auto opened = mc::sys::open_output_dir(dir, mc::sys::Parents::Existing);
    if (!opened) return std::unexpected(mc::sys::output_refusal(fmt::format("open {}", mc::sys::show(dir)), opened.error()));
    const mc::sys::Fd top = std::move(*opened);
    // Both go before anything is written: a case left from an earlier
    // corpus would otherwise be judged as if this build had written it.
    // Only folders go (a link goes itself, never followed), and a removal
    // that fails is let be: a file named `cases` or `closure` is nothing an
    // earlier run wrote, so it stays and the run stops where it makes the
    // folder of that name.
    for (const char* name : {"cases", "closure"}) (void)mc::sys::remove_dir_tree_at(top.get(), name);
  }
  MV_TRY(make_dir(dir / "closure"));
  for (const auto& spec : corpus.closure) {
    const Bytes bytes = spec_bytes(spec);
    // The file name is only a label made from part of the id. verify reads every file in the
    // folder and files each spec by its decoded content.
    MV_TRY(write_file(dir / "closure" / (hex12(spec.object_id()) + ".cbor"), text_of(bytes)));
  }
  std::size_t written = 0;
  for (const Case& c : corpus.cases) {
    const fs::path group = dir / "cases" / c.group;
    // Runs for each case, since cases of one group share a folder.
    MV_TRY(make_dir(group));
    const std::string verdict = MV_TRY(verdict_text(c));
    // The document and its verdict share a stem, because read_verdict finds the verdict by
    // replacing the document's extension: a.json goes with a.verdict.
    MV_TRY(write_file(group / fmt::format("{}.{}", c.name, extension_of(c.kind)), text_of(c.doc)));
    MV_TRY(write_file(group / (c.name + ".verdict"), verdict));
    written += 1;
  }
  return std::pair{written, corpus.closure.size()};
}

// ---- verify

struct Outcome {
  // The name has the form "group/stem", the same form the corpus cases are compared by and the
  // cross checks look up.
  std::string name;
  // Holds either the outcome or the refusal, since a refusal can be the expected result of a case.
  Result<mc::corpus::DocOutcome> result;
};

// Totals of the lines printed through line(). A closure file that does not decode is not counted
// here; verify tracks it in a separate flag.
struct Counts {
  std::int32_t pass = 0;
  std::int32_t fail = 0;
};

void line(Counts& n, bool passed, std::string_view text) {
  (passed ? n.pass : n.fail) += 1;
  fmt::print("{} {}\n", passed ? "PASS" : "FAIL", text);
}

// The message whole up to 72 bytes, else its first 72 bytes, moved back to
// a character boundary, and an ellipsis.
std::string cut(std::string_view message) {
  if (message.size() <= 72) return std::string(message);
  // Index 72 is readable because the message is longer than that. If a three-byte character starts
  // at byte 71, byte 72 is a continuation byte, so the cut moves back to 71 and drops the
  // character whole.
  std::size_t at = 72;
  while (at > 0 && (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80) --at;
  return std::string(message.substr(0, at)) + "\u2026";
}

std::string optional_text(const std::optional<std::string>& v) { return mc::err::debug_option_str(v); }

// The id must include its "sha256:" prefix; substr throws on a text shorter than 7 characters.
std::string short_id(std::string_view id) { return std::string(id.substr(7, 12)); }

// PASS or FAIL and the detail of one case.
std::pair<bool, std::string> judge(const Verdict& v, std::string_view expect,
                                   const Result<mc::corpus::DocOutcome>& got) {
  const std::string code(verdict_value(v, "code").value_or(""));
  const std::string_view note = verdict_value(v, "note").value_or("");
  if (expect == "ok") {
    if (!got) return {false, "expected ok, refused " + refusal_text(got.error())};
    // Collects every mismatch instead of stopping at the first, so one run shows all the
    // identifiers that moved.
    std::vector<std::string> miss;
    const auto id = verdict_value(v, "id");
    // An accepted case must have a frozen id: a verdict without that line fails here, whereas the
    // schema and manifest lines are optional.
    if (!id || *id != got->id)
      miss.push_back(fmt::format("id {} != frozen {}", got->id,
                                 optional_text(id ? std::optional<std::string>(*id) : std::nullopt)));
    // An outcome without a schema compares unequal to any frozen one, so losing the digest is also
    // a mismatch.
    if (const auto ts = verdict_value(v, "tensor_schema"); ts && got->tensor_schema != *ts)
      miss.push_back(fmt::format("tensor schema {} != frozen {}", optional_text(got->tensor_schema), *ts));
    if (const auto m = verdict_value(v, "manifest"); m && got->manifest != *m)
      miss.push_back(fmt::format("manifest {} != frozen {}", optional_text(got->manifest), *m));
    if (miss.empty()) return {true, "id=" + short_id(got->id)};
    return {false, fmt::format("{}", fmt::join(miss, "; "))};
  }
  if (expect == "refuse") {
    if (got) return {false, "expected " + code + " but it passed"};
    const std::string_view name = mc::err::as_str(got.error().code);
    // Only the code decides. The detail is printed for the reader, so rewording a message does not
    // fail a case.
    if (name == code) return {true, fmt::format("{} ({})", name, cut(got.error().detail))};
    return {false, fmt::format("refused {} but the frozen code is {}", name, code)};
  }
  if (expect == "mutant") {
    // A mutant may end in two good ways: it is refused, or it is accepted under an id the note
    // does not mention. Finding its id in the note means the change did not alter the identity.
    if (!got) return {true, fmt::format("refused {}", mc::err::as_str(got.error().code))};
    if (note.find(got->id) == std::string_view::npos) return {true, "distinct id=" + short_id(got->id)};
    return {false, "a flipped byte kept the same object id"};
  }
  // An expectation this build does not know counts as a failure, so a mistyped verdict cannot pass
  // unnoticed.
  return {false, "unknown expectation " + mc::err::quote(expect)};
}

// Names of a directory's entries in listing order, or the fatal refusal.
Result<std::vector<std::string>> listing(const fs::path& dir, std::string_view what) {
  auto stream = mc::sys::DirStream::open(dir);
  if (!stream) return mc::err::refusef(Code::IO_FAILED, "{} {}: {}", what, mc::sys::show(dir), stream.error().text());
  auto names = stream->names();
  if (!names) return mc::err::refusef(Code::IO_FAILED, "{} {}: {}", what, mc::sys::show(dir), names.error().text());
  return std::move(*names);
}

// A file of the vectors directory: a case's document (a manifest or a
// header, 64 MiB at most), a closure spec or a verdict.
constexpr std::size_t kVectorFileCap = 67'108'864;

// A missing, unreadable or oversized file comes back as a refusal. Most callers pass it on and so
// end the run, while the machine results in cross_checks count it as a failed line.
Result<Bytes> read_bytes(const fs::path& path) {
  auto bytes = mc::sys::read_capped<Bytes>(path, kVectorFileCap);
  if (!bytes) return std::unexpected(bytes.error().refusal(fmt::format("read {}", mc::sys::show(path))));
  return std::move(*bytes);
}

// Looks up one identifier of a judged case; a null member pointer selects the id. A case that is
// absent, was refused or lacks the field gives an empty string, so a caller that compares two
// results has to consider that both may be empty.
std::string value_of(const std::vector<Outcome>& outcomes, std::string_view name,
                     std::optional<std::string> mc::corpus::DocOutcome::*field) {
  for (const Outcome& o : outcomes)
    if (o.name == name) {
      if (!o.result) return {};
      // Must come before the next line, which dereferences the member pointer.
      if (field == nullptr) return o.result->id;
      return (*o.result).*field ? *((*o.result).*field) : std::string();
    }
  return {};
}

// One relation's result, held back so that these lines print together after the two machine
// results.
struct Cross {
  std::string name;
  bool passed;
  std::string detail;
};

// The relations no single case shows, and the two frozen machine results.
Result<void> cross_checks(const std::vector<Outcome>& outcomes, const mc::header::Closure& closure,
                          const fs::path& dir, Counts& n) {
  using mc::corpus::DocOutcome;
  auto id = [&](std::string_view c) { return value_of(outcomes, c, nullptr); };
  auto schema = [&](std::string_view c) { return value_of(outcomes, c, &DocOutcome::tensor_schema); };
  auto manifest_id = [&](std::string_view c) { return value_of(outcomes, c, &DocOutcome::manifest); };
  std::vector<Cross> cross;
  const std::string ckpt = manifest_id("manifest/checkpoint");
  // The emptiness test keeps two missing values from counting as equal.
  cross.push_back({"manifest_id == manifest_id (unconditional)", !ckpt.empty() && ckpt == id("manifest/checkpoint"),
                   ckpt});
  const std::string head = id("header/plain-fp8");
  // Nineteen characters are the "sha256:" prefix and 12 hex digits. Starting at 0, substr also
  // accepts an empty id.
  cross.push_back({"header ObjectId != manifest_id", head != ckpt,
                   fmt::format("{} vs {}", head.substr(0, 19), ckpt.substr(0, 19))});
  cross.push_back({"a config change flips header id, not tensor_schema_digest",
                   head != id("header/plain-fp8-noconfig") &&
                       schema("header/plain-fp8") == schema("header/plain-fp8-noconfig"),
                   schema("header/plain-fp8")});
  cross.push_back({"tensor reorder flips header id, not tensor_schema_digest",
                   head != id("header/plain-fp8-reordered") &&
                       schema("header/plain-fp8") == schema("header/plain-fp8-reordered"),
                   schema("header/plain-fp8-reordered")});
  const std::string extra = manifest_id("manifest/checkpoint-extra-file");
  cross.push_back({"one more sibling file flips manifest_id only", ckpt != extra, extra});

  // From here on the documents are built in memory instead of taken from the directory. Each step
  // needs the earlier ones: profile, subject, stamp, then the receipt over them. If one cannot be
  // built, the run stops with a refusal and no FAIL line is counted.
  const auto header = header_a(config_bytes()).first;
  const auto manifest = MV_TRY(manifest_checkpoint(header, false));
  const auto profile = profile_normal({mc::ids::ObjectRef::of(spec_bytes(seed_spec("plain/1")))}, "safetensors.diffusers");
  const auto subj = MV_TRY(subject(profile, header, "acme"));
  const auto stamp = MV_TRY(stamp_doc(profile, subj, manifest, header));
  const auto rcpt = MV_TRY(receipt(subj, manifest, header, stamp));
  cross.push_back({"receipt binds its exact subject/manifest/header/stamp",
                   rcpt.binds(subj, manifest, header, stamp).has_value(), ""});
  // Differs from the first subject only in its last argument, so the receipt has nothing but the
  // subject to object to. The refusal must carry exactly CROSS_SUBJECT_REPLAY; any other code
  // fails the check.
  const auto other = MV_TRY(subject(profile, header, "other-tenant"));
  const auto replay = rcpt.binds(other, manifest, header, stamp);
  cross.push_back({"cross-subject replay refuses", !replay && replay.error().code == Code::CROSS_SUBJECT_REPLAY,
                   replay ? std::string() : replay.error().detail});
  // Looks in the closure loaded from the directory, not the one this build would write, so a seed
  // spec missing on disk shows up here.
  bool seeds_held = true;
  for (const auto& s : mc::registry::seeds())
    if (closure.get(s.spec.object_id()) == nullptr) {
      seeds_held = false;
      break;
    }
  cross.push_back({"every seed digest resolves in the corpus closure", seeds_held, ""});

  const auto [admitted, unqualified] = capability_decisions();
  for (const auto& [name, expected] : {std::pair<std::string_view, const std::string&>{"capability-admitted", admitted},
                                       {"capability-unqualified", unqualified}}) {
    const auto got = read_bytes(dir / "cases" / "machine" / (std::string(name) + ".json"));
    // The comparison is byte for byte, so even a change in formatting counts as moved. A file that
    // cannot be read is reported the same way.
    const bool same = got && text_of(*got) == expected;
    line(n, same, fmt::format("machine/{:<36} {}", name, same ? "exact result" : "result moved"));
  }
  for (const Cross& c : cross) line(n, c.passed, fmt::format("cross: {:<52} {}", c.name, c.detail));
  return {};
}

// Exit status of verify; fatal stops are refusals.
Result<int> verify(const fs::path& dir) {
  // Loads the closure, judges each document found, reports what the corpus has and the directory
  // lacks, then runs the cross checks. The closure comes first because run_doc resolves against
  // it. A wrong result becomes a FAIL line and the run goes on; a file that cannot be read ends it
  // with a refusal.
  const auto start = std::chrono::steady_clock::now();
  Counts n;
  bool closure_damaged = false;
  mc::header::Closure closure;
  // Left unsorted, unlike the groups and documents below, whose order decides the order of the
  // printed lines.
  for (const std::string& name : MV_TRY(listing(dir / "closure", "closure dir"))) {
    const fs::path path = dir / "closure" / name;
    const Bytes bytes = MV_TRY(read_bytes(path));
    auto spec = mc::spec::EncodingSpec::decode_nested(bytes);
    if (!spec) {
      fmt::print("FAIL closure/{}: {}\n", mc::sys::show(path), refusal_text(spec.error()));
      // Kept apart from the counts, so the exit status is 1 even when the summary shows no
      // failures. Loading continues, and the spec is simply absent from the closure.
      closure_damaged = true;
      continue;
    }
    closure.insert(std::move(*spec));
  }
  const std::vector<std::string> platform = mc::registry::platform_digests();

  std::vector<Outcome> outcomes;
  std::vector<std::string> groups = MV_TRY(listing(dir / "cases", "cases dir"));
  // Sorted so that two runs over the same files print their lines in the same order, whatever
  // order the file system lists them in.
  std::sort(groups.begin(), groups.end());
  for (const std::string& group : groups) {
    std::vector<std::string> docs;
    for (std::string& name : MV_TRY(listing(dir / "cases" / group, "case group dir"))) {
      // Skips the verdict files, which are read through their documents. A verdict whose document
      // is gone is not judged here; the comparison with the corpus below reports it if the corpus
      // still has that case.
      const std::string ext = fs::path(name).extension().string();
      if (ext == ".json" || ext == ".cbor") docs.push_back(std::move(name));
    }
    std::sort(docs.begin(), docs.end());
    for (const std::string& doc : docs) {
      const fs::path path = dir / "cases" / group / doc;
      // The path uses the names as listed, so the file can be opened, while the name for printing
      // and lookup goes through lossy.
      const std::string name = mc::err::lossy(group) + "/" + mc::err::lossy(fs::path(doc).stem().string());
      const Verdict verdict = MV_TRY(read_verdict(path));
      const Bytes bytes = MV_TRY(read_bytes(path));
      const auto kind = verdict_value(verdict, "doc");
      // Without a kind or an expectation there is nothing to judge against, so an incomplete
      // verdict stops the run instead of failing one case.
      if (!kind) return mc::err::refusef(Code::MISSING_FIELD, "{}: the verdict has no doc kind", name);
      const auto expect = verdict_value(verdict, "expect");
      if (!expect) return mc::err::refusef(Code::MISSING_FIELD, "{}: the verdict has no expect line", name);
      // Not unwrapped with MV_TRY: for "refuse" and "mutant" cases a refusal is a result to be
      // judged.
      auto got = mc::corpus::run_doc(*kind, bytes, &closure, platform);
      const auto [passed, detail] = judge(verdict, *expect, got);
      line(n, passed, fmt::format("{:<44} {:<7} {}", name, *expect, detail));
      // Moved only after judge has read it. cross_checks needs the outcomes of all groups, so they
      // are collected until the loops end.
      outcomes.push_back({name, std::move(got)});
    }
  }

  // What this build's corpus holds and the directory lacks: as written, a
  // deleted case would simply not be judged and verify would pass.
  const Corpus corpus = MV_TRY(build_corpus());
  // Goes one way only: a case found in the directory but unknown to this corpus is still judged by
  // its own verdict and is not reported as extra.
  for (const Case& c : corpus.cases) {
    const std::string name = c.group + "/" + c.name;
    if (std::none_of(outcomes.begin(), outcomes.end(), [&](const Outcome& o) { return o.name == name; }))
      line(n, false, fmt::format("{:<44} {:<7} missing from the vectors directory", name, c.expect));
  }
  // Remembers the ids already reported, so a spec the corpus lists twice gives one FAIL line.
  std::set<std::string> reported;
  for (const auto& spec : corpus.closure) {
    const std::string id = spec.object_id();
    if (closure.get(id) == nullptr && reported.insert(id).second)
      line(n, false, fmt::format("closure/{}.cbor: {} missing from the vectors directory", hex12(id), id));
  }

  MV_TRY(cross_checks(outcomes, closure, dir, n));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("\n{} pass, {} fail, {} closure specs, {:.3f}s\n", n.pass, n.fail, closure.size(), secs);
  return n.fail != 0 || closure_damaged ? 1 : 0;
}

}  // namespace

// Reads the verdict beside a document into key and value pairs, in file order. Lines without ": "
// are skipped and repeated keys are kept. Each line splits at its first ": ", so "note: a: b"
// gives the key "note" and the value "a: b".
Result<Verdict> read_verdict(const fs::path& document) {
  fs::path path = document;
  path.replace_extension("verdict");
  const Bytes bytes = MV_TRY(read_bytes(path));
  const std::string_view text = text_of(bytes);
  if (!mc::utf8::valid(text))
    return mc::err::refusef(Code::WRONG_TYPE, "verdict {} is not UTF-8 text", mc::sys::show(path));
  Verdict out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The last line may lack a newline: find then returns npos, min turns it into the text's size,
    // and the next position ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view l = text.substr(at, end - at);
    at = end + 1;
    if (l.ends_with('\r')) l.remove_suffix(1);
    const std::size_t sep = l.find(": ");
    if (sep == std::string_view::npos) continue;
    out.emplace_back(std::string(l.substr(0, sep)), std::string(l.substr(sep + 2)));
  }
  return out;
}

// Returns the first value of a repeated key. The view points into the verdict, which must outlive
// it, so do not pass a temporary.
std::optional<std::string_view> verdict_value(const Verdict& verdict, std::string_view key) {
  for (const auto& [k, v] : verdict)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

int cmd_gen(const std::optional<std::string>& dir) {
  const auto where = target(dir);
  if (!where) return bail(where.error());
  // Whether the user named a directory also decides whether generate may create it.
  const auto wrote = generate(*where, dir.has_value());
  if (!wrote) return bail(wrote.error());
  fmt::print("wrote {} vectors and {} closure spec objects to {}\n", wrote->first, wrote->second,
             mc::sys::show(*where));
  return 0;
}

int cmd_verify(const std::optional<std::string>& dir) {
  const auto where = target(dir);
  if (!where) return bail(where.error());
  const auto status = verify(*where);
  if (!status) {
    // Pushes out the PASS and FAIL lines already printed, so they appear ahead of the refusal that
    // ended the run.
    std::fflush(stdout);
    return bail(status.error());
  }
  return *status;
}

// Each word has one entry without operands and one with a single operand. The first passes no
// directory, which makes target fall back to the recorded one; only the second may read w[0].
Routes vectors_routes() {
  return {
      {{"vectors", "gen"}, 0, [](Operands, const Flags&) { return cmd_gen(std::nullopt); }, "vectors gen [<dir>]"},
      {{"vectors", "gen"}, 1, [](Operands w, const Flags&) { return cmd_gen(w[0]); }, "vectors gen [<dir>]"},
      {{"vectors", "verify"}, 0, [](Operands, const Flags&) { return cmd_verify(std::nullopt); },
       "vectors verify [<dir>]"},
      {{"vectors", "verify"}, 1, [](Operands w, const Flags&) { return cmd_verify(w[0]); }, "vectors verify [<dir>]"},
  };
}

}  // namespace qor::conform
