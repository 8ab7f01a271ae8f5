// Preparation requests: normal form, validation, file fences, and the
// store's bound fingerprint registry.
#include "core/ingest/preparation/request.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/base/os/kind.hpp"
#include "core/base/os/sys.hpp"
#include "core/catalog/source_preparation.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/store/root/root_file.hpp"

namespace morvelin_core::ingest::source {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Turns a caller's preparation request into something a plan can be built on, and settles which
// fingerprint registry and converters apply to it. Lists are sorted and stripped of repeats first,
// because the later lookups by slot or member take the first match. Validation then checks the
// request's own fields before it opens a landed file, and yields one fence per landed name. The
// registry functions share one file in the store root: binding writes or clears it, and the
// effective registry merges it between the built-in and the supplied one.
constexpr store::RootFileSteps kRegistrySteps{kBoundRegistry, "bind registry", "bind registry", "bind registry",
                                              "clear registry binding"};

// Walks from byte 7 down to byte 0, so byte 0 ends up least significant: 10 00 00 00 00 00 00 00
// in hex gives 16. The caller must have checked that eight bytes exist. The cast to unsigned char
// keeps a byte of 0x80 or more from sign-extending over the higher bits.
std::uint64_t le64(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// Sorted stably by `key`, exact repeats dropped; two neighbours of one key
// left are DUPLICATE_KEY "{what} names one key twice with different values".
template <class T, class Key>
err::Result<void> sort_unique(std::vector<T>& items, Key key, std::string_view what) {
  // Entries with equal keys become neighbours, which both steps below need. With b:1, a:2, b:1 the
  // sort gives a:2, b:1, b:1 and the erase leaves a:2, b:1. With a:1, a:2 nothing is erased, since
  // whole values are compared, and the loop refuses the pair.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  // Starting at 1 lets an empty or single-item list pass without reading out of range.
  for (std::size_t i = 1; i < items.size(); ++i)
    if (key(items[i - 1]) == key(items[i]))
      return err::refusef(Code::DUPLICATE_KEY, "{} names one key twice with different values", what);
  return {};
}

// The suffix is 11 characters long, so a name that is nothing but the suffix also counts as an
// index.
bool is_shard_index(std::string_view member) { return member.size() >= 11 && member.ends_with(".index.json"); }

// Judges a roster entry from the request alone, without touching the file. An index is pinned
// whole, so its digest can be recomputed here; other members pin just a length prefix and JSON, so
// their header is checked for shape against the file length.
err::Result<void> check_roster_file(const VerifiedModelSourceFile& f) {
  MV_TRY(fingerprint::validate_source_member(f.member));
  MV_TRY(ids::prefixed("source ObjectRef", f.object_id));
  const std::uint64_t hlen = f.header.size();
  // The later steps rely on these bounds: the header is non-empty, within the cap and no longer
  // than the file it is said to begin.
  if (!f.path.is_absolute() || f.length == 0 || hlen > f.length || hlen == 0 || hlen > kPinnedHeaderCap)
    return err::refuse(Code::CARRIER_GEOMETRY, "source roster has invalid path, length or bounded header");
  if (is_shard_index(f.member)) {
    // Equal lengths come first, because the digest of the header is the digest of the file only
    // when the header is the whole file.
    if (hlen != f.length || ids::object_id(f.header) != f.object_id)
      return err::refuse(Code::OBJECT_ID_MISMATCH, "index metadata differs from its pinned ObjectRef");
    return {};
  }
  if (hlen < 8) return err::refuse(Code::CARRIER_TRUNCATED, "source header has no length prefix");
  const std::uint64_t n = le64(f.header);
  // Subtracting from hlen, which is at least 8 here, avoids the wrap that adding 8 to a huge
  // prefix could cause. A 108-byte header must therefore carry the prefix 100, and n + 8 below
  // equals hlen.
  if (n != hlen - 8) return err::refuse(Code::LENGTH_MISMATCH, "source header length differs from its exact prefix");
  MV_TRY(carrier::parse_header(std::string_view(f.header).substr(8), n + 8, true, f.length));
  return {};
}

// The landed file's first header-length bytes equal its pinned header.
err::Result<void> check_landed_header(const VerifiedModelSourceFile& f) {
  // Compares the bytes on disk with the pinned ones, reading no further than the header. The rest
  // of the file is not hashed here.
  auto opened = sys::open_regular(f.path, O_RDONLY);
  if (!opened) return err::refusef(Code::IO_FAILED, "open source header: {}", opened.error().text());
  const sys::Fd fd = std::move(*opened);
  std::string got(f.header.size(), '\0');
  const ssize_t n = sys::read_full(fd.get(), std::as_writable_bytes(std::span(got.data(), got.size())));
  // The negative case has to be handled before the cast below, which would turn -1 into a huge
  // size.
  if (n < 0) return err::refusef(Code::IO_FAILED, "read source header: {}", err::IoError::last().text());
  if (static_cast<std::size_t>(n) != got.size())
    return err::refuse(Code::IO_FAILED, "read source header: the file ends before its pinned header");
  if (got != f.header)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "landed carrier header changed from its pinned metadata");
  return {};
}

}  // namespace

// Ties the entry to the file now at its path. The path must be absolute so that a later check
// finds the same place whatever the working directory is.
err::Result<FileFence> FileFence::capture(const VerifiedModelSourceFile& file) {
  if (!file.path.is_absolute()) return err::refuse(Code::KEY_GRAMMAR, "verified source path is not absolute");
  MV_TRY(fingerprint::validate_source_member(file.member));
  MV_TRY(ids::prefixed("verified source ObjectRef", file.object_id));
  if (file.length == 0) return err::refuse(Code::LENGTH_MISMATCH, "verified source file has zero length");
  struct stat st {};
  // lstat reports on a link itself instead of its target, so a symlink fails the regular-file test
  // below.
  if (sys::path_lstat(file.path.c_str(), &st) != 0)
    return err::refusef(Code::IO_FAILED, "stat {}: {}", sys::show(file.path), err::IoError::last().text());
  if (!S_ISREG(st.st_mode))
    return err::refuse(Code::KEY_GRAMMAR, "verified source path is not a regular non-symlink file");
  // After this comparison the declared length and the size on disk agree, so the fence can store
  // file.length as the observed size.
  if (static_cast<std::uint64_t>(st.st_size) != file.length)
    return err::refusef(Code::LENGTH_MISMATCH, "{} is {} bytes, expected {}", file.member, st.st_size, file.length);
  return FileFence{file.path,        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   file.length,      st.st_mtim.tv_sec,                     st.st_mtim.tv_nsec};
}

// Compares metadata without reading contents again. A file renamed over the path shows up as
// another inode, and a rewrite in place shows up through its size or modification time.
err::Result<void> FileFence::check() const {
  struct stat st {};
  if (sys::path_lstat(path.c_str(), &st) != 0)
    return err::refusef(Code::IO_FAILED, "restat {}: {}", sys::show(path), err::IoError::last().text());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode || static_cast<std::uint64_t>(st.st_size) != size ||
      st.st_mtim.tv_sec != modified_seconds || st.st_mtim.tv_nsec != modified_nanoseconds)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "verified source file changed during preparation");
  return {};
}

err::Result<PrepareModelSource> normalized(PrepareModelSource r) {
  MV_TRY(sort_unique(r.profiles, [](const ModelSourceProfile& p) -> const std::string& { return p.slot; },
                     "source profiles"));
  MV_TRY(sort_unique(r.roster, [](const VerifiedModelSourceFile& f) -> const std::string& { return f.member; },
                     "verified source files"));
  MV_TRY(sort_unique(r.checkpoints, [](const auto& c) -> const std::string& { return c.first; },
                     "source checkpoints"));
  // Landed entries are bare names, so two equal ones cannot disagree and no conflict check is
  // needed.
  std::sort(r.landed.begin(), r.landed.end());
  r.landed.erase(std::unique(r.landed.begin(), r.landed.end()), r.landed.end());
  return r;
}

err::Result<Validated> validate_request(const PrepareModelSource& r, const fingerprint::FingerprintRegistry& registry) {
  MV_TRY(catalog::source_operation_id(r.operation_id));
  if (r.adopt_from_operation_id) {
    MV_TRY(catalog::source_operation_id(*r.adopt_from_operation_id));
    // The head to continue from comes from the caller's checkpoints, so adopting with none, or
    // from the operation itself, is refused.
    if (*r.adopt_from_operation_id == r.operation_id || r.checkpoints.empty())
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "source adoption requires another operation and its checkpoint head");
  }
  MV_TRY(ids::prefixed("source selection digest", r.source_selection_digest));
  if (r.profiles.empty() || r.profiles.size() > kProfileCap)
    return err::refuse(Code::COUNT_CAP, "source profile count is outside 1..=16");
  for (const auto& p : r.profiles) {
    MV_TRY(ids::ascii_name("source slot", p.slot, 128));
    const bool reviewed = std::any_of(registry.source_profiles.begin(), registry.source_profiles.end(),
                                      [&](const fingerprint::SourceProfile& s) { return s.name == p.profile; });
    // The as-is profile needs no registry entry; other names must match a source profile in the
    // registry passed in.
    if (p.profile != kAsIs && !reviewed)
      return err::refusef(Code::UNREGISTERED_FINGERPRINT, "source profile {} is not reviewed", err::quote(p.profile));
  }
  if (r.roster.empty() || r.roster.size() > kRosterCap)
    return err::refuse(Code::COUNT_CAP, "verified source file count is outside 1..=4096");
  // Two members may share one path if they name the same object. The views point into r.roster,
  // which outlives this map.
  std::map<fs::path, std::string_view> objects_by_path;
  for (const auto& f : r.roster) {
    auto [it, fresh] = objects_by_path.emplace(f.path, f.object_id);
    if (!fresh && it->second != f.object_id)
      return err::refusef(Code::DUPLICATE_KEY, "verified source path {} carries two different objects",
                          sys::show(f.path));
  }
  for (const auto& f : r.roster) MV_TRY(check_roster_file(f));
  Validated out;
  for (const std::string& name : r.landed) {
    auto it = std::find_if(r.roster.begin(), r.roster.end(),
                           [&](const VerifiedModelSourceFile& f) { return f.member == name; });
    if (it == r.roster.end()) return err::refuse(Code::MISSING_FIELD, "landed source is outside the pinned roster");
    // The fence is taken before the header is read, so a file that changes during or after that
    // read can still be caught when the fence is checked later.
    out.fences.push_back(MV_TRY(FileFence::capture(*it)));
    MV_TRY(check_landed_header(*it));
    // This set is keyed by path while fences has one entry per landed name, so two landed members
    // sharing a path give two fences and one path.
    out.landed.insert(it->path);
  }
  std::set<std::string_view> seen;
  for (const auto& [slot, head] : r.checkpoints) {
    const bool profiled = std::any_of(r.profiles.begin(), r.profiles.end(),
                                      [&](const ModelSourceProfile& p) { return p.slot == slot; });
    // The insert runs first and reports a repeated slot by returning false, which covers requests
    // that did not go through normalized.
    if (!seen.insert(slot).second || !profiled)
      return err::refuse(Code::DUPLICATE_KEY, "checkpoint slot repeats or is outside the profile set");
  }
  return out;
}

// An absent value clears the binding, while a present but empty string goes to the parser. The
// parse result serves as a check; the caller's exact bytes are installed, not a re-serialized
// form.
err::Result<void> bind_registry(const store::Store& store, const std::optional<std::string>& bytes) {
  if (!bytes) return store::clear_root_file(store.root(), kRegistrySteps);
  MV_TRY(fingerprint::FingerprintRegistry::parse(*bytes));
  return store::install_root_file(store.root(), kRegistrySteps, *bytes);
}

err::Result<EffectiveRegistry> effective_registry(const store::Store& store, const std::optional<std::string>& supplied) {
  auto registry = MV_TRY(fingerprint::FingerprintRegistry::parse(fingerprint::builtin_registry()));
  // The label grows in step with the registry, so it names just the sources that were merged in.
  std::string label(fingerprint::kBuiltinLabel);
  // A bound file that cannot serve is passed over: it never stops an ingest.
  // The name is the store's own, so a link placed there is followed like
  // the file it names; non-blocking, so a FIFO found there is read empty
  // (and passed over) instead of waited on.
  sys::Fd fd = sys::open(store.root() / kBoundRegistry, O_RDONLY | O_NONBLOCK);
  std::string bound;
  // The read limit is one byte past the cap, so that a file of exactly the cap is told apart from
  // a longer one, which the size test then passes over.
  if (fd.valid() && sys::read_to_end(fd.get(), bound, fingerprint::kRegistryCap + 1) &&
      bound.size() <= fingerprint::kRegistryCap) {
    if (auto parsed = fingerprint::FingerprintRegistry::parse(bound)) {
      registry.extend(std::move(*parsed));
      label += "+store";
    }
  }
  // Unlike the bound file, a supplied registry that does not parse fails the call, since the
  // caller asked for it explicitly.
  if (supplied) {
    registry.extend(MV_TRY(fingerprint::FingerprintRegistry::parse(*supplied)));
    label += "+supplied";
  }
  return EffectiveRegistry{std::move(label), registry.to_bytes()};
}

err::Result<std::vector<const convert::Converter*>> profile_converters(std::string_view registry_bytes,
                                                                       std::string_view profile) {
  // Answered before the registry bytes are parsed, so the as-is profile does not depend on them.
  if (profile == kAsIs) return std::vector<const convert::Converter*>{MV_TRY(convert::converter("identity/1"))};
  const auto registry = MV_TRY(fingerprint::FingerprintRegistry::parse(registry_bytes));
  auto found = std::find_if(registry.source_profiles.begin(), registry.source_profiles.end(),
                            [&](const fingerprint::SourceProfile& p) { return p.name == profile; });
  if (found == registry.source_profiles.end())
    return err::refusef(Code::UNREGISTERED_FINGERPRINT, "reviewed source profile {} is absent", err::quote(profile));
  std::vector<const convert::Converter*> out;
  for (const auto& component : found->components)
    for (const auto& variant : component.variants)
      for (const auto& entry : registry.entries) {
        // An entry must match both the component and the keyset digest of one of its variants; a
        // match on one alone binds nothing.
        if (entry.component != component.component || entry.keyset_digest != variant.keyset_digest) continue;
        const convert::Converter* c = MV_TRY(convert::converter(entry.converter));
        // Several entries may lead to one converter. Matches b/1, a/1, b/1 collect as b/1, a/1,
        // and the sort below returns a/1, b/1.
        if (std::none_of(out.begin(), out.end(), [&](const convert::Converter* o) { return o->name == c->name; }))
          out.push_back(c);
      }
  if (out.empty())
    return err::refusef(Code::UNREGISTERED_FINGERPRINT, "source profile {} binds no reviewed converter",
                        err::quote(profile));
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  return out;
}

}  // namespace morvelin_core::ingest::source
