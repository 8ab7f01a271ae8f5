#include "core/repository/census/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/os/whole_file.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/paths.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::storage {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;
using sys::classify_io;
using sys::show;

namespace {

// The whole file at `path` when it holds at most `cap` bytes, its failures
// classified under `context` (SIZE_CAP "{context}: {n} bytes exceeds cap
// {cap}" past the cap).
err::Result<std::string> read_whole(const fs::path& path, std::size_t cap, std::string_view context) {
  auto bytes = sys::read_capped(path, cap, O_NONBLOCK);
  if (!bytes) return std::unexpected(bytes.error().classified(context));
  return std::move(*bytes);
}

// Each non-empty line of a JSON-lines list parsed by `parse` and handed to
// `keep` as it is read, strictly increasing by key. The list is read line
// by line: a list near its cap is held only as the entries it parses to,
// never as its bytes as well. `flags` are added to the open (see
// read_inventory).
template <class Parse, class Keep>
err::Result<void> each_sorted(const fs::path& file, int flags, Parse parse, std::string_view order, Keep keep) {
  std::string last;
  bool any = false;
  return sys::read_lines(file, kListCap, kLineCap, flags, [&](std::string_view line) -> err::Result<void> {
    if (line.empty()) return {};
    auto item = MV_TRY(parse(line));
    if (any && !(last < item.key)) return err::refuse(Code::SORT_ORDER, order);
    any = true;
    last = item.key;
    return keep(std::move(item));
  });
}

bool is_dir_following(const fs::path& p) {
  struct ::stat st;
  return sys::path_stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_reg_following(const fs::path& p) {
  struct ::stat st;
  return sys::path_stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::unexpected<err::Refusal> naming(Code code, std::string_view text, std::string_view rel) {
  return err::refusef(code, "{}: {}", text, err::quote(err::lossy(rel)));
}

err::Result<std::vector<std::string>> sorted_names(sys::DirStream& dir) {
  auto names = dir.names();
  if (!names) return classify_io("read directory entry", names.error());
  std::sort(names->begin(), names->end());
  return std::move(*names);
}

err::Result<std::vector<fs::path>> read_dir(const fs::path& dir) {
  // A level of the store is its own folder: one the owner made a link is
  // refused by name (ELOOP), never walked, for whoever takes the census.
  auto stream = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!stream) return classify_io(fmt::format("read_dir {}", show(dir)), stream.error());
  const std::vector<std::string> names = MV_TRY(sorted_names(*stream));
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(dir / n);
  return out;
}

err::Result<std::vector<HeldKey>> read_holds(const fs::path& file) {
  std::vector<HeldKey> out;
  MV_TRY(each_sorted(file, 0, HeldKey::parse_line, "holds must be strictly sorted by key",
                     [&](HeldKey&& h) -> err::Result<void> {
                       out.push_back(std::move(h));
                       return {};
                     }));
  return out;
}

err::Result<Inventory> read_inventory(const fs::path& file, int flags) {
  Inventory out;
  MV_TRY(each_sorted(file, flags, InventoryEntry::parse_line, "blob inventory must be strictly sorted by key",
                     [&](InventoryEntry&& e) -> err::Result<void> {
                       std::string digest = e.digest;
                       if (!out.emplace(std::move(digest), std::move(e)).second)
                         return err::refuse(Code::CENSUS_INCOMPLETE, "duplicate blob inventory digest");
                       return {};
                     }));
  return out;
}

err::Result<ManifestMap> read_manifests(const fs::path& root) {
  ManifestMap out;
  for (const fs::path& first : MV_TRY(read_dir(root / "manifests")))
    for (const fs::path& second : MV_TRY(read_dir(first)))
      for (const fs::path& p : MV_TRY(read_dir(second))) {
        const std::string rel = "manifests/" + first.filename().native() + "/" + second.filename().native() + "/" +
                                p.filename().native();
        if (p.extension() != ".json") return naming(Code::CENSUS_INCOMPLETE, "manifest census contains a non-json file", rel);
        const std::string stem = MV_TRY(ids::hex64("manifest filename", err::lossy(p.stem().native())));
        if (rel != MV_TRY(manifest_key(stem)))
          return naming(Code::PATH_DIGEST_MISMATCH, "manifest fanout path is not canonical", rel);
        // Named, since what stands there (a directory, a link to one) is
        // for the operator to find and remove.
        std::string bytes = MV_TRY(read_whole(p, manifest::kByteCap, fmt::format("read manifest {}", show(p))));
        if (sha256::hex_digest(bytes) != stem)
          return naming(Code::OBJECT_ID_MISMATCH, "manifest bytes disagree with filename", rel);
        manifest::Manifest m = MV_TRY(manifest::Manifest::parse(bytes));
        if (!out.emplace(stem, StoredManifest{std::move(m), std::move(bytes)}).second)
          return err::refuse(Code::CENSUS_INCOMPLETE, "duplicate manifest in census");
      }
  return out;
}

err::Result<RepositoryList> read_repositories(const fs::path& root) {
  RepositoryList out;
  for (const fs::path& org : MV_TRY(read_dir(root / "repos"))) {
    if (!is_dir_following(org))
      return naming(Code::CENSUS_INCOMPLETE, "repos/ contains a non-directory org entry",
                    "repos/" + org.filename().native());
    const std::string org_text = err::lossy(org.filename().native());
    for (const fs::path& p : MV_TRY(read_dir(org))) {
      if (!is_reg_following(p) || p.extension() != ".json")
        return naming(Code::CENSUS_INCOMPLETE, "repository census contains a non-json file",
                      "repos/" + org.filename().native() + "/" + p.filename().native());
      std::string bytes =
          MV_TRY(read_whole(p, repository::kDocumentCap, fmt::format("read repository {}", show(p))));
      repository::Repository doc =
          MV_TRY(repository::Repository::parse_stored(bytes, org_text + "/" + err::lossy(p.stem().native())));
      if (doc.repo.org() != org_text || doc.repo.name() != err::lossy(p.stem().native()))
        return err::refusef(Code::PATH_DIGEST_MISMATCH, "repository bytes disagree with path {}", show(p));
      out.emplace_back(std::move(doc), std::move(bytes));
    }
  }
  // One file per repository name, so names never tie.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.repo < b.first.repo; });
  return out;
}

err::Result<void> insert_ref(RefMap& map, std::string_view label, const ids::ObjectRef& ref) {
  const auto it = map.find(ref.sha256);
  if (it == map.end()) {
    map.emplace(ref.sha256, std::pair{label, ref});
    return {};
  }
  if (it->second.second.length != ref.length)
    return err::refusef(Code::LENGTH_MISMATCH, "sha256:{} appears at conflicting lengths", ref.sha256);
  return {};
}

}  // namespace morvelin_core::storage
