// Store usage and the JSON-lines outputs of the storage module.

#include <map>

#include "core/base/os/whole_file.hpp"
#include "core/format/canon.hpp"
#include "core/repository/census/census.hpp"
#include "core/store/handle/paths.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::storage {

namespace fs = std::filesystem;
using canon::Value;

namespace {

// Sums of stored lengths; a census only knows what the tree claims, so a
// sum that would wrap is refused rather than reported wrong.
err::Result<void> add_checked(std::uint64_t& total, std::uint64_t n) {
  // The builtin stores the wrapped sum in `total` even when it reports overflow, so `total` means
  // nothing after a refusal; `usage` passes the refusal on and drops its partial result.
  if (__builtin_add_overflow(total, n, &total)) return err::refuse(err::Code::ARITH_OVERFLOW, "store usage overflow");
  return {};
}

}  // namespace

// Two passes are needed, because a blob is known to be unique only once every repository has been
// seen. If A reaches x (10 bytes) and y (5) and B reaches only x, A gets total 15 and unique 5, B
// gets 10 and 0, and the store gets total 15 and unique sum 5.
err::Result<StoreUsage> Census::usage() const {
  // Per repository: its distinct closure blobs; store-wide: how many
  // repositories reach each blob.
  std::vector<std::map<std::string_view, std::uint64_t>> per_repo;
  // The pair holds the blob's length, then the number of repositories that reach it.
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> store_wide;
  // Must outlive every use of both maps. Growing this outer vector moves the inner ones but leaves
  // their elements in place, so the borrowed views stay valid.
  std::vector<std::vector<ids::ObjectRef>> keep;  // owns the digests the maps borrow
  per_repo.reserve(repositories.size());
  for (const auto& [repo, bytes] : repositories) {
    // Added even for a repository without checkpoints, so that `per_repo[i]` below belongs to
    // `repositories[i]`.
    auto& mine = per_repo.emplace_back();
    for (const auto& c : repo.checkpoints) {
      const StoredManifest* stored = MV_TRY(manifest(c.manifest));
      keep.push_back(MV_TRY(manifest_blob_refs(stored->manifest, false, Files::PassAbsent)));
      for (const auto& r : keep.back()) mine.emplace(r.sha256, r.length);
    }
    // Runs after the repository's last checkpoint, so a repository adds one to a blob's count
    // however many of its checkpoints share it. A new digest starts at 0 before the increment; a
    // known one keeps the length met first.
    for (const auto& [digest, length] : mine) ++store_wide.try_emplace(digest, length, 0).first->second.second;
  }
  StoreUsage out;
  for (const auto& [digest, counted] : store_wide) MV_TRY(add_checked(out.bytes_total, counted.first));
  for (std::size_t i = 0; i < repositories.size(); ++i) {
    RepositoryUsage u{repositories[i].first.repo.org(), repositories[i].first.repo.name(), 0, 0};
    for (const auto& [digest, length] : per_repo[i]) {
      MV_TRY(add_checked(u.bytes_total, length));
      // `at` finds every digest, since the first pass entered each one from `per_repo` into
      // `store_wide`.
      if (store_wide.at(digest).second == 1) MV_TRY(add_checked(u.bytes_unique, length));
    }
    MV_TRY(add_checked(out.bytes_unique_sum, u.bytes_unique));
    out.repositories.push_back(std::move(u));
  }
  // These lengths come from the census's own entries rather than from a manifest, and are not part
  // of `bytes_total`, which covers reached blobs only.
  for (const auto& [digest, entry] : blobs)
    if (!store_wide.count(digest)) MV_TRY(add_checked(out.bytes_unreferenced, entry.length));
  return out;
}

// Repository lines come first, in the order of `repositories`, and the store line last; with no
// repositories the store line is still written.
std::vector<std::string> StoreUsage::json_lines() const {
  std::vector<std::string> out;
  out.reserve(repositories.size() + 1);
  for (const auto& r : repositories)
    out.push_back(canon::write(Value::obj({{"bytes_total", canon::uint_value(r.bytes_total)},
                                           {"bytes_unique", canon::uint_value(r.bytes_unique)},
                                           {"kind", Value::str("repo")},
                                           {"name", Value::str(r.name)},
                                           {"org", Value::str(r.org)}})));
  out.push_back(canon::write(Value::obj({{"bytes_total", canon::uint_value(bytes_total)},
                                         {"bytes_unique_sum", canon::uint_value(bytes_unique_sum)},
                                         {"bytes_unreferenced", canon::uint_value(bytes_unreferenced)},
                                         {"kind", Value::str("store")},
                                         {"repos", canon::uint_value(repositories.size())}})));
  return out;
}

std::string GcDelete::line() const {
  return canon::write(
      Value::obj({{"key", Value::str(key)}, {"kind", Value::str(kind)}, {"length", canon::uint_value(length)}}));
}

// A release gives one line per lane, each repeating its revision, yanked flag and version: two
// lanes give two lines, no lanes give none. Yanked releases are listed too. A local repository's
// alias line follows its release lines.
err::Result<std::vector<std::string>> repository_release_lines(const fs::path& root) {
  const RepositoryList repos = MV_TRY(read_repositories(root));
  std::vector<std::string> out;
  for (const auto& [repo, bytes] : repos) {
    for (const auto& r : repo.releases)
      for (const auto& l : r.lanes)
        out.push_back(canon::write(Value::obj({{"kind", Value::str("release")},
                                               {"lane", Value::str(l.lane)},
                                               {"manifest_length", canon::uint_value(l.manifest.length)},
                                               {"manifest_sha256", Value::str(l.manifest.sha256)},
                                               {"name", Value::str(repo.repo.name())},
                                               {"org", Value::str(repo.repo.org())},
                                               {"release_revision", canon::uint_value(r.revision)},
                                               {"release_yanked", Value::boolean(r.yanked)},
                                               {"version", Value::str(r.version)}})));
    if (!repo.repo.is_local()) continue;
    // An org "local" document that is no valid alias lists nothing more.
    if (const auto alias = repo.local_checkpoint())
      out.push_back(canon::write(Value::obj({{"kind", Value::str("local")},
                                             {"manifest_length", canon::uint_value((*alias)->manifest.length)},
                                             {"manifest_sha256", Value::str((*alias)->manifest.sha256)},
                                             {"name", Value::str(repo.repo.name())},
                                             {"org", Value::str(repo.repo.org())},
                                             {"source_selection", Value::str("sha256:" + *(*alias)->source_selection)}})));
  }
  return out;
}

err::Result<void> write_json_lines(const fs::path& path, std::span<const std::string> lines,
                                   const sys::StoreRoots& stores, std::uint64_t cap) {
  std::string buffer;
  // Counts a newline for each line, so lines of 3 and 5 bytes make 10. The size is checked against
  // the cap before the buffer is built and before the output is opened, so a refusal there leaves
  // the output as it was.
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  MV_TRY(sys::fits_reader(path, size, cap));
  buffer.reserve(size);
  for (const auto& l : lines) buffer.append(l).push_back('\n');
  // Written in place: a link named as the output is written through, a
  // FIFO or device receives the lines (unless another user planted them in
  // a shared folder), a file with another name is refused.
  if (auto written = sys::write_output(path, buffer, stores); !written)
    return sys::classify_io(fmt::format("write {}", sys::show(path)), written.error());
  return {};
}

}  // namespace morvelin_core::storage
