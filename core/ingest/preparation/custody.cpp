/*
 * Merges handed-over objects into an operation's custody document and replaces that document in
 * one step. The public functions check the operation id before they use it to find the session.
 * `record` loads the digests and lengths the journals name and the current custody, checks every
 * object against both while merging in memory, and only then passes the finished bytes to
 * `replace`, so a refusal during the checks leaves the file as it was.
 */
#include "core/ingest/preparation/custody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/catalog/source_preparation.hpp"
#include "core/repository/census/journal.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::custody {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Writes the document beside its final name and renames it into place, so
// a reader or a crash sees the old record or the new one whole.
err::Result<void> replace(const store::Store& store, const fs::path& dir, std::string_view bytes) {
  // The temporary sits in the same directory because a rename replaces a name atomically only
  // within one file system; the unique suffix and `O_EXCL` keep it from reusing a file that
  // already stands.
  const fs::path tmp = dir / fmt::format(".custody.json.{}", sys::now_nanos_unique());
  const sys::Fd fd = sys::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return io("create", err::IoError::last());
  auto fail = [&](std::string_view step) {
    // The error is taken before the unlink, which could overwrite `errno`.
    const err::IoError e = err::IoError::last();
    (void)sys::path_unlink(tmp.c_str());
    return io(step, e);
  };
  if (auto handed = owned::hand_over(fd.get(), owned::of(store.root())); !handed) {
    (void)sys::path_unlink(tmp.c_str());
    return io("create", handed.error());
  }
  // Synced before the rename, so that a crash cannot leave the final name on contents that never
  // reached the disk.
  if (!sys::write_all(fd.get(), bytes) || sys::sync_file(fd.get(), tmp) != 0) return fail("write");
  if (sys::path_rename(tmp.c_str(), (dir / "custody.json").c_str()) != 0) return fail("rename");
  return store.sync_removal(dir);
}

}  // namespace

err::Result<Custody> read(const fs::path& root, std::string_view operation) {
  MV_TRY(catalog::source_operation_id(operation));
  return read_session(root, operation);
}

err::Result<std::vector<ids::ObjectRef>> journalled(const fs::path& root, std::string_view operation) {
  MV_TRY(catalog::source_operation_id(operation));
  return journal::session_objects(transaction::candidate_dir(root, operation));
}

err::Result<void> record(const store::Store& store, std::string_view operation,
                         std::span<const ids::ObjectRef> objects, std::string_view evidence) {
  MV_TRY(catalog::source_operation_id(operation));
  MV_TRY(check_evidence(evidence));
  const fs::path dir = transaction::candidate_dir(store.root(), operation);
  struct ::stat st{};
  if (sys::path_stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err::refuse(Code::ROOT_ABSENT, "source custody names no live session");
  // Digest to length, as the journals name them; an object must match on both.
  std::map<std::string, std::uint64_t, std::less<>> named;
  for (auto& ref : MV_TRY(journalled(store.root(), operation))) named.emplace(std::move(ref.sha256), ref.length);
  Custody custody = MV_TRY(read(store.root(), operation));
  for (const ids::ObjectRef& ref : objects) {
    auto it = named.find(ref.sha256);
    if (it == named.end())
      return err::refusef(Code::OBJECT_ID_MISMATCH,
                          "sha256:{} is not an object this operation's conversion journal names", ref.sha256);
    if (it->second != ref.length)
      return err::refusef(Code::OBJECT_ID_MISMATCH,
                          "sha256:{} at {} B is not an object this operation's conversion journal names, which "
                          "names it at {} B",
                          ref.sha256, ref.length, it->second);
    // The record is kept by digest: a digest recorded at another length
    // (journalled so before) would keep that entry, and this call would
    // report a custody it never recorded.
    const auto [held, added] = custody.objects.try_emplace(ref.sha256, ref.length, std::string(evidence));
    // With 4096 B on record and 8192 B in both the journal and `ref`, the journal check above
    // passes and this one refuses.
    if (!added && held->second.first != ref.length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "sha256:{}: the custody record holds it at {} B, this operation's conversion journal now "
                          "names it at {} B",
                          ref.sha256, held->second.first, ref.length);
  }
  const std::string bytes = custody.canonical_bytes();
  // The bound covers the whole merged document, so a small addition can be refused when earlier
  // entries nearly fill it; a size of exactly `kByteCap` passes.
  if (bytes.size() > kByteCap) return err::refuse(Code::SIZE_CAP, "source custody exceeds its document bound");
  return replace(store, dir, bytes);
}

}  // namespace morvelin_core::ingest::custody
