// The store's repository commit: application, the commit body run under the
// catalog's write lock, the cached-mode merge and checkpoint validation.
#include "core/repository/documents/commit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/os/whole_file.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/documents/cache_roots.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;
using sys::classify_io;
using sys::Fd;
using sys::now_nanos_unique;
using sys::read_dir;
using repository::Mutation;
using repository::Repository;
using repository::RepositoryName;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

std::optional<std::string> bytes_of(const std::optional<Repository>& state) {
  if (!state) return std::nullopt;
  return state->canonical_bytes();
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The manifests a mutation must find held and complete before it applies.
std::vector<ids::ObjectRef> named_manifests(const Mutation& m) {
  return std::visit(Overload{[](const repository::PutCheckpoint& p) { return std::vector{p.manifest}; },
                             [](const repository::ReplaceLocal& r) { return std::vector{r.manifest}; },
                             [](const repository::UpdateRelease& u) {
                               std::vector<ids::ObjectRef> out;
                               for (const auto& l : u.set) out.push_back(l.manifest);
                               return out;
                             },
                             [](const auto&) { return std::vector<ids::ObjectRef>(); }},
                    m.v);
}

// The released rows of a state: its published checkpoints, in document order.
std::vector<std::string> released(const std::optional<Repository>& state) {
  std::vector<std::string> out;
  if (state)
    for (const auto& c : state->checkpoints)
      if (c.published) out.push_back(c.manifest.sha256);
  return out;
}

// A temporary beside the document: ".{file}.{pid}.{stamp}".
fs::path temp_beside(const fs::path& doc) {
  return doc.parent_path() / fmt::format(".{}.{}.{}", doc.filename().string(), ::getpid(), now_nanos_unique());
}

// The name under which the previous document keeps a second name until
// COMMIT: in the store's `tmp`, so that a process dying meanwhile leaves no
// stray file in the trees a census walks, and the store's reaper removes it
// once the lock of the same name (steps::keep_lock_name) is free.
std::string keep_name() { return fmt::format("{}{}-{}", steps::kRepositoryKeepPrefix, ::getpid(), now_nanos_unique()); }

// Whether `name` has the form of a temporary beside a document.
bool is_document_temp(std::string_view name) {
  if (!name.starts_with('.')) return false;
  const std::size_t json = name.rfind(".json.");
  if (json == std::string_view::npos || json == 0) return false;
  std::string_view rest = name.substr(json + 6);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i)
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  return true;
}

class Commit final : public catalog::RepositoryCommitBody {
 public:
  Commit(const Store& store, const RepositoryName& name, std::optional<std::string_view> observed,
         std::optional<Repository> state, std::span<const Mutation> mutations, const Fault& fault, bool cached)
      : store_(store),
        name_(name),
        path_(store.repository_path(name)),
        dir_(path_.parent_path()),
        observed_(observed),
        state_(std::move(state)),
        mutations_(mutations),
        fault_(fault),
        cached_(cached) {}
  Commit(const Commit&) = delete;
  Commit& operator=(const Commit&) = delete;
  ~Commit() override {
    drop_files();
    // The keep's lock goes with its keep: one left behind is the reaper's.
    if (current_lock_.valid() && !backup_)
      (void)sys::path_unlink((catalog::store_lock::lock_dir(store_.root()) / steps::keep_lock_name(keep_)).c_str());
  }

  std::optional<Repository> take_state() && { return std::move(state_); }

  err::Result<std::vector<std::string>> prepare() override {
    current_ = MV_TRY(read_document(path_, "read repository under coordination"));
    bool provenance;
    if (same(current_, observed_)) {
      provenance = cached_ && MV_TRY(written_by_cache());
    } else if (!cached_) {
      return err::refuse(Code::REPOSITORY_CONFLICT, "repository changed while acquiring SQLite coordination");
    } else {
      std::optional<Repository> now;
      if (current_) now = MV_TRY(Repository::parse_stored(*current_, name_));
      state_ = MV_TRY(merge_cached_repository(observed_, now, mutations_));
      // Nothing to add: the document, its record and the files stay as
      // they are; only the rows are rewritten.
      if (same(bytes_of(state_), view(current_))) return released(state_);
      provenance = MV_TRY(written_by_cache());
    }
    touched_ = true;
    MV_TRY(reap_temporaries());
    // The previous document is locked before it gets its second name and
    // stays locked until that name is gone: the lock is how a reaper tells
    // this live commit's kept document from a dead one's.
    if (current_) MV_TRY(lock_current());
    MV_TRY(cache_roots::clear(store_, name_.org(), name_.name()));
    fault_.hit(point::kRepoBeforeReplace);
    const std::optional<std::string> next = bytes_of(state_);
    changes_file_ = !same(next, view(current_));
    if (changes_file_ && next) {
      MV_TRY(store_.prepare_owned_directory(dir_));
      MV_TRY(write_temp(*next));
      // The previous document keeps a second name until COMMIT, so that a
      // failure after the replacement can put it back.
      if (current_) {
        const fs::path keep = store_.root() / "tmp" / keep_;
        if (sys::path_link(path_.c_str(), keep.c_str()) != 0) return classify_io("keep previous repository", IoError::last());
        backup_ = keep;
      }
    }
    if (provenance && next) {
      MV_TRY(cache_roots::record(store_, name_.org(), name_.name(), as_bytes(*next)));
      recorded_ = true;
    }
    return released(state_);
  }

  err::Result<void> publish() override {
    if (!touched_) return {};
    if (changes_file_) {
      if (state_) {
        if (sys::path_rename(temp_->c_str(), path_.c_str()) != 0) return classify_io("rename repository", IoError::last());
        temp_.reset();
      } else {
        // Deleting by a rename keeps the document under a second name
        // until COMMIT, from where a failure puts it back.
        const fs::path keep = store_.root() / "tmp" / keep_;
        if (sys::path_rename(path_.c_str(), keep.c_str()) != 0) return classify_io("delete repository", IoError::last());
        backup_ = keep;
      }
      replaced_ = true;
      if (auto synced = sys::fsync_dir(dir_); !synced) {
        revert();
        return synced;
      }
    }
    fault_.hit(point::kRepoAfterReplace);
    return {};
  }

  void revert() noexcept override {
    if (replaced_) {
      if (backup_) {
        // Should the way back fail too, the previous document stays under
        // its second name rather than being removed with it.
        (void)sys::path_rename(backup_->c_str(), path_.c_str());
        backup_.reset();
      } else {
        sys::path_unlink(path_.c_str());
      }
      (void)sys::fsync_dir(dir_);
      replaced_ = false;
    }
    if (recorded_) (void)cache_roots::clear(store_, name_.org(), name_.name());
  }

  void settle() noexcept override {
    replaced_ = false;
    drop_files();
  }

 private:
  err::Result<bool> written_by_cache() const {
    if (!current_) return true;
    return cache_roots::matches(store_, name_.org(), name_.name(), as_bytes(*current_));
  }

  // Takes the lock of the previous document's second name before that name
  // exists, a file of the store's private lock folder that no other user
  // can open: the reaper takes a keep whose lock is free for a dead
  // commit's.
  err::Result<void> lock_current() {
    keep_ = keep_name();
    current_lock_ =
        MV_TRY(catalog::store_lock::lock_file(store_.root(), steps::keep_lock_name(keep_), "lock previous repository"));
    return {};
  }

  err::Result<void> write_temp(const std::string& bytes) {
    const fs::path temp = temp_beside(path_);
    const Fd fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid()) return classify_io("create repository temp", IoError::last());
    temp_ = temp;
    if (!sys::write_all(fd.get(), std::as_bytes(std::span(bytes))))
      return classify_io("write repository", IoError::last());
    MV_TRY(store_.assign_new_metadata_owner(fd.get()));
    // Synced on every filesystem class: a document is the only record of
    // what a repository publishes.
    if (sys::sync_file(fd.get(), temp) != 0) return classify_io("fsync repository", IoError::last());
    return {};
  }

  // What commits that died left: temporaries beside the documents of this
  // org and previous documents kept in `tmp`. This commit holds the
  // catalog's write lock, so no live commit owns any of them.
  err::Result<void> reap_temporaries() const {
    for (const fs::path& p : MV_TRY(read_dir(dir_)))
      if (is_document_temp(p.filename().native())) sys::path_unlink(p.c_str());
    for (const fs::path& p : MV_TRY(read_dir(store_.root() / "tmp")))
      if (p.filename().native().starts_with(steps::kRepositoryKeepPrefix)) sys::path_unlink(p.c_str());
    const fs::path locks = catalog::store_lock::lock_dir(store_.root());
    if (struct ::stat st{}; sys::path_lstat(locks.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      for (const fs::path& p : MV_TRY(read_dir(locks)))
        if (p.filename().native().starts_with(steps::kRepositoryKeepPrefix)) sys::path_unlink(p.c_str());
    return {};
  }

  void drop_files() noexcept {
    if (temp_) sys::path_unlink(temp_->c_str());
    if (backup_ && !replaced_) sys::path_unlink(backup_->c_str());
    temp_.reset();
    if (!replaced_) backup_.reset();
  }

  const Store& store_;
  const RepositoryName& name_;
  const fs::path path_;
  const fs::path dir_;
  const std::optional<std::string_view> observed_;
  std::optional<Repository> state_;
  const std::span<const Mutation> mutations_;
  const Fault& fault_;
  const bool cached_;

  std::optional<std::string> current_;  // the document read under the write lock
  bool touched_ = false;                // the file and provenance steps run
  bool changes_file_ = false;           // the document's bytes change
  bool replaced_ = false;               // the new state is in place, COMMIT pending
  bool recorded_ = false;               // a provenance record was written
  std::optional<fs::path> temp_;        // the new document, not yet in place
  std::optional<fs::path> backup_;      // the previous document's second name
  // The lock of the previous document's second name `keep_`, held while
  // `backup_` may name it (the destructor's `drop_files` runs before it
  // closes).
  std::string keep_;
  Fd current_lock_;
};

std::unexpected<err::Refusal> lane_changed() {
  return err::refuse(Code::REPOSITORY_CONFLICT, "requested release lane changed during pull");
}

const repository::ReleaseLane* lane_named(const repository::Release& r, std::string_view lane) {
  for (const auto& l : r.lanes)
    if (l.lane == lane) return &l;
  return nullptr;
}

}  // namespace

err::Result<std::optional<Repository>> apply_repository(const Store& store, std::optional<std::string_view> observed,
                                                        const Mutation& mutation, const Fault& fault) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  return apply_repository_locked(store, observed, std::span(&mutation, 1), fault, false);
}

err::Result<std::optional<Repository>> apply_cached_repository(const Store& store,
                                                               std::optional<std::string_view> observed,
                                                               std::span<const Mutation> mutations,
                                                               const Fault& fault) {
  const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  return apply_repository_locked(store, observed, mutations, fault, true);
}

err::Result<std::optional<Repository>> apply_repository_locked(const Store& store,
                                                               std::optional<std::string_view> observed,
                                                               std::span<const Mutation> mutations,
                                                               const Fault& fault, bool cached) {
  if (mutations.empty()) return err::refuse(Code::REPOSITORY_CONFLICT, "repository commit has no mutations");
  const RepositoryName& name = mutations.front().repo();
  for (const Mutation& m : mutations)
    if (!(m.repo() == name)) return err::refuse(Code::REPOSITORY_CONFLICT, "repository commit spans repositories");
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  const fs::path path = store.repository_path(name);
  const auto current = MV_TRY(read_document(path, fmt::format("read {}", sys::show(path))));
  if (!cached && !same(current, observed))
    return err::refuse(Code::REPOSITORY_CONFLICT, "repository bytes changed since the caller observed them");
  std::optional<Repository> state;
  if (observed) state = MV_TRY(Repository::parse_stored(*observed, name));
  for (const Mutation& m : mutations) {
    for (const ids::ObjectRef& ref : named_manifests(m)) MV_TRY(validate_repository_checkpoint(store, ref, cached));
    if (cached && state && std::holds_alternative<repository::PutCheckpoint>(m.v) &&
        cached_repository_satisfies(*state, m))
      continue;
    const std::optional<std::string> bytes = bytes_of(state);
    state = MV_TRY(repository::apply(view(bytes), m));
  }
  if (state)
    for (const auto& c : state->checkpoints) MV_TRY(store.read_manifest(c.manifest));
  Commit body(store, name, observed, std::move(state), mutations, fault, cached);
  MV_TRY(cat.commit_repository(name.org(), name.name(), body));
  return std::move(body).take_state();
}

err::Result<std::optional<std::string>> read_document(const fs::path& path, std::string_view step) {
  auto bytes = sys::read_capped(path, repository::kDocumentCap, O_NONBLOCK);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().too_large())
    return std::unexpected(bytes.error().refusal(fmt::format("read {}", sys::show(path))));
  if (bytes.error().error.os_code == ENOENT) return std::optional<std::string>();
  return classify_io(step, bytes.error().error);
}

err::Result<std::string> read_repository(const Store& store, const RepositoryName& name) {
  const fs::path path = store.repository_path(name);
  auto bytes = sys::read_capped(path, repository::kDocumentCap, O_NONBLOCK);
  if (bytes) return std::move(*bytes);
  const std::string step = fmt::format("read {}", sys::show(path));
  if (bytes.error().too_large()) return std::unexpected(bytes.error().refusal(step));
  struct ::stat st{};
  const bool absent = sys::path_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  return err::refusef(absent ? Code::REPOSITORY_ABSENT : Code::IO_FAILED, "{}: {}", step, bytes.error().error.text());
}

err::Result<std::optional<Repository>> merge_cached_repository(std::optional<std::string_view> observed,
                                                               const std::optional<Repository>& current,
                                                               std::span<const Mutation> mutations) {
  std::optional<Repository> seen;
  if (observed) seen = MV_TRY(Repository::parse(*observed));
  if (!current && observed) return err::refuse(Code::REPOSITORY_CONFLICT, "repository was removed during pull");
  std::optional<Repository> state = current;
  for (const Mutation& m : mutations) {
    if (state && cached_repository_satisfies(*state, m)) continue;
    Mutation replay = m;
    if (auto* u = std::get_if<repository::UpdateRelease>(&replay.v); u && u->remove.empty()) {
      const repository::Release* o = nullptr;
      const repository::Release* c = nullptr;
      if (seen)
        if (const auto at = seen->find_release(u->version)) o = &seen->releases[*at];
      if (state)
        if (const auto at = state->find_release(u->version)) c = &state->releases[*at];
      if (c) {
        if (c->yanked) return lane_changed();
        for (const auto& l : u->set) {
          const auto* cl = lane_named(*c, l.lane);
          const auto* ol = o ? lane_named(*o, l.lane) : nullptr;
          if (cl) {
            if (!(cl->manifest == l.manifest) && !(ol && *cl == *ol)) return lane_changed();
          } else if (ol) {
            return lane_changed();
          }
        }
        u->expected_revision = c->revision;
      } else {
        if (o)
          for (const auto& l : u->set)
            if (lane_named(*o, l.lane)) return lane_changed();
        u->expected_revision = 0;
      }
    } else if (!std::holds_alternative<repository::PutCheckpoint>(replay.v)) {
      return err::refuse(Code::REPOSITORY_CONFLICT, "cache commits only add checkpoints and lanes");
    }
    const std::optional<std::string> bytes = bytes_of(state);
    state = MV_TRY(repository::apply(view(bytes), replay));
  }
  return state;
}

bool cached_repository_satisfies(const Repository& repo, const Mutation& mutation) {
  if (!(mutation.repo() == repo.repo) || repo.repo.is_local()) return false;
  if (const auto* p = std::get_if<repository::PutCheckpoint>(&mutation.v)) {
    const auto at = repo.find_checkpoint(p->manifest.sha256);
    return at && repo.checkpoints[*at].manifest.length == p->manifest.length;
  }
  if (const auto* u = std::get_if<repository::UpdateRelease>(&mutation.v)) {
    if (!u->remove.empty()) return false;
    const auto at = repo.find_release(u->version);
    if (!at || repo.releases[*at].yanked) return false;
    for (const auto& l : u->set) {
      const auto* have = lane_named(repo.releases[*at], l.lane);
      if (!have || !(have->manifest == l.manifest)) return false;
    }
    return true;
  }
  return false;
}

err::Result<void> remove_cached_repository(const Store& store, std::string_view observed, const RepositoryName& name) {
  if (!MV_TRY(cache_roots::matches(store, name.org(), name.name(), as_bytes(observed))))
    return err::refuse(Code::REPOSITORY_CONFLICT, "cache root ownership changed");
  const Mutation deletion{repository::DeleteRepository{name}};
  MV_TRY(apply_repository_locked(store, observed, std::span(&deletion, 1), Fault{}, false));
  return {};
}

err::Result<void> validate_repository_checkpoint(const Store& store, const ids::ObjectRef& ref, bool runtime) {
  const manifest::Manifest m = MV_TRY(store.read_manifest(ref));
  // A runtime pull holds a model's header closure only; its ordinary files
  // may be absent and then hold nothing. Header, assets and segments stay
  // strict, and a file that is present must still be the file named.
  const bool files_may_lack = runtime && m.header().has_value();
  for (const auto& [path, entry] : m.entries()) {
    const ids::ObjectRef& object = entry.blob();
    auto file = store.open_verified_reporting(object.sha256);
    if (!file && files_may_lack && file.error().code == Code::OBJECT_ABSENT &&
        std::holds_alternative<manifest::Entry::File>(entry.v))
      continue;
    if (!file) return std::unexpected(std::move(file).error());
    if (file->length != object.length)
      return err::refusef(Code::LENGTH_MISMATCH, "sha256:{} length differs from manifest", object.sha256);
  }
  if (m.header()) {
    const checkpoint::Walk walk = MV_TRY(files_may_lack ? checkpoint::walk_vasktensors(store, m)
                                                        : checkpoint::walk(store, m));
    MV_TRY(walk.require_resident(store));
  }
  return {};
}

}  // namespace morvelin_core::store
