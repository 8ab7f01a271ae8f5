// The Python face of a store: the classes Store, ReadLease, Plan and Batch,
// the module function `plan`, and the frame every store binding shares
// (argument helpers, the byte carriers between Python objects and the core).
//
// The interpreter lock. Arguments are converted and results built with the
// lock held; every core call that touches the file system, the catalog or
// does work proportional to its input runs with the lock released. Python
// code the core calls back (a reader's `read`, a stream's `on_batch`) takes
// the lock again for each call, on whatever thread the core runs it.
//
// Ownership. A `PyStore` is immutable and shares its core handles with the
// leases made from it, so a lease outlives its Store object. A `PyLease`
// owns one core read lease behind its lease lock until `release`,
// `take_for_plane` or garbage collection; dropped unreleased it leaves its
// hold marker for the reaper and announces itself on standard error.
//
// Lease lock. Nobody waits for a lease lock while holding the interpreter
// lock (a waiter gives the interpreter lock up first), so a thread that
// holds the lease lock may always take the interpreter lock. The thread
// that streams a lease holds its lease lock for the whole stream; a call on
// the same lease from that thread (inside `on_batch`) refuses LOCK_CONTENDED
// at once instead of waiting for itself.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/meta.hpp"
#include "core/read/lease.hpp"
#include "core/read/ring.hpp"
#include "core/read/receipt.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/store.hpp"

namespace quill::store {

namespace py = pybind11;
namespace err = morvelin_core::err;
namespace core = morvelin_core;

// ---- Shared argument helpers -----------------------------------------------

// `text` with every leading "sha256:" removed.
std::string_view strip_prefixes(std::string_view text);

// The reference of an id (any number of leading "sha256:") and a length;
// MALFORMED_DIGEST for the field "ObjectRef" unless the rest is 64 lowercase
// hex digits. Raises.
core::ids::ObjectRef obj_ref(std::string_view id, std::uint64_t length);

// Raise MISSING_FIELD "{what}: missing {field:?}".
[[noreturn]] void missing(std::string_view what, std::string_view field);
// The value under `key`; MISSING_FIELD "part source: missing {key:?}" when
// absent (an exception of the lookup itself passes through).
py::object required(py::handle dict, std::string_view key);
// UNKNOWN_FIELD "{what}: unknown field {key:?}" for the first key, in the
// dict's order, outside `allowed`; a key that is no str raises TypeError.
void only_keys(py::handle dict, std::string_view what, std::span<const std::string_view> allowed);
// Raise LEASE_REVOKED for a lease that has ended.
[[noreturn]] void released();

// ---- Byte carriers -----------------------------------------------------------

// A byte reader over a Python object's `read(n)`. Each read takes the
// interpreter lock, on whatever thread the core calls it, and gives it back
// once the bytes are copied. A read that raises, or returns something that
// is not bytes-like, keeps that exception for the caller to raise after the
// core call; a read that returns more than asked for fails without one.
// Construct, use and destroy with the interpreter lock held; only `read`
// may run without it.
class Readable {
 public:
  explicit Readable(py::object reader) : reader_(std::move(reader)) {}
  Readable(const Readable&) = delete;
  Readable& operator=(const Readable&) = delete;

  err::Result<std::size_t> read(std::span<std::byte> buf);

  bool has_error() const noexcept { return error_ != nullptr; }
  // Raises the kept exception (interpreter lock held).
  [[noreturn]] void raise_error();
  // Drops the kept exception, if any (interpreter lock held).
  void discard_error() { error_.reset(); }

 private:
  py::object reader_;
  // Held by pointer: GCC's -O3 flow analysis cannot see that an engaged
  // optional of this type is initialised and fails the build.
  std::unique_ptr<py::error_already_set> error_;  // written with the interpreter lock held
};

// A caller-owned, writable, C-contiguous buffer of unsigned bytes, exported
// through the buffer protocol for as long as this value lives (a bytearray
// cannot be resized meanwhile). The core writes it without the interpreter
// lock; make, move and destroy it with the lock held.
class Writable {
 public:
  // TypeError for an object without the buffer protocol, BufferError for
  // items that are not single unsigned bytes or an export without shape and
  // strides, BUFFER_SIZE for a read-only or non-contiguous export.
  static Writable make(py::handle obj);

  Writable(Writable&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
  Writable& operator=(Writable&&) = delete;
  Writable(const Writable&) = delete;
  Writable& operator=(const Writable&) = delete;
  ~Writable();

  std::span<std::byte> bytes() const noexcept {
    return {static_cast<std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Writable() = default;
  Py_buffer view_{};
  bool held_ = false;
};

// ---- Store -------------------------------------------------------------------

// A manifest loaded by id for the methods that take one.
struct LoadedManifest {
  core::manifest::Manifest manifest;
  std::string manifest_bytes;  // canonical JSON, re-emitted
  std::optional<std::vector<std::uint8_t>> header_bytes;  // canonical CBOR, with a header entry only
  // The header's digest when reading it had to rehash it: a lease acquired
  // over this manifest reports that rehash as its own.
  core::read::Rehashed rehashed;
};

class PyStore {
 public:
  enum class Opener { Init, Open, Ensure };

  // Resolves the root (None: the default root) and opens store and metadata,
  // the metadata for reads (Meta::for_reads): reads then never write the
  // catalog, so that a store on a full filesystem serves them. Raises
  // TypeError for a root of another type, or the refusal.
  static PyStore make(Opener opener, py::handle root);

  // The manifest named by `id` (leading "sha256:" removed) at the length of
  // the file the store holds, verified and parsed, with its header's bytes.
  LoadedManifest load(std::string_view id) const;

  const core::store::Store& store() const noexcept { return *store_; }
  // Every call on the store is entered there (py/frame/confined.hpp).
  const std::filesystem::path& confined_root() const noexcept { return store_->root(); }
  const std::shared_ptr<const core::meta::Meta>& meta() const noexcept { return meta_; }
  // The metadata for derived outputs: the catalog's derived-row upgrade
  // (Meta::ensure_part_rows) made first when it is missing, which reads
  // never need. Raises its refusal. Called with the GIL held.
  const core::meta::Meta& derived_meta() const;
  // For objects that must keep the store alive after this Store object.
  const std::shared_ptr<const core::store::Store>& shared_store() const noexcept { return store_; }

 private:
  PyStore(std::shared_ptr<const core::store::Store> store, std::shared_ptr<const core::meta::Meta> meta)
      : store_(std::move(store)), meta_(std::move(meta)) {}

  std::shared_ptr<const core::store::Store> store_;
  std::shared_ptr<const core::meta::Meta> meta_;
};

// Adds the retention-root methods (tree, keyed and checkpoint roots) to the
// Store class being built.
void add_root_methods(py::class_<PyStore>& cls);
// A tree root as the dict the root methods give.
py::dict tree_root_dict(const core::source_artifact::TreeRoot& root);
// Adds `materialize_source`, which downloads exact provider members into the
// store under a source tree root.
void add_source_methods(py::class_<PyStore>& cls);
// Adds the model-source preparation methods and the registry binding.
void add_prepare_methods(py::class_<PyStore>& cls);
// Adds the repository methods (documents, releases, local aliases and
// operations).
void add_repository_methods(py::class_<PyStore>& cls);
// Adds the checkpoint recovery methods (journal pages, pushes and fetches of
// single recovery objects).
void add_recovery_methods(py::class_<PyStore>& cls);
// Adds `prepare_readers`, which readies a store for deliveries that other
// local users will read.
void add_prepare_readers(py::class_<PyStore>& cls);
// The module functions of fetch plans.
void add_fetch(py::module_& module);
// `PullCancellation` and `pull`.
void add_pull(py::module_& module);
// `ensure` and `relieve`.
void add_ensure(py::module_& module);
// `transfer_object` and `transfer_manifest`.
void add_transfers(py::module_& module);
// `transfer_streams`.
void add_transfer_streams(py::module_& module);
// The class `RepoObjectCache`.
void add_repo_cache_class(py::module_& module);

// ---- Read leases ---------------------------------------------------------------

class PyPlan;

class PyLease {
 public:
  PyLease(core::read::ReadLease lease, std::shared_ptr<const core::meta::Meta> meta);
  PyLease(const PyLease&) = delete;
  PyLease& operator=(const PyLease&) = delete;

  // Fixed at acquisition; readable without the lease lock.
  const std::vector<core::receipt::Receipt>& receipts() const noexcept { return receipts_; }
  // This object's state only (the marker file is not looked at).
  bool live() const noexcept { return live_.load(std::memory_order_acquire); }

  // The lease lock, taken with the interpreter lock given up while waiting.
  // LOCK_CONTENDED when this thread is streaming the lease.
  std::unique_lock<std::mutex> lock();
  // The live core lease; the caller holds the lease lock. Raises released.
  core::read::ReadLease& get(const std::unique_lock<std::mutex>& held);

  // Moves the core lease out for the device plane; the object is ended from
  // then on. Raises released on an ended lease.
  core::read::ReadLease take_for_plane();

  // Ends the lease: moved out under the lease lock, then released without the
  // interpreter lock. Raises released or the release's refusal (the object
  // is ended either way).
  void release();
  // As release(), but an ended lease is left alone: false then, true when
  // this call ended it.
  bool release_if_live();

  // ReadLease.stream: the plan through the caller's slots (each exported for
  // the whole call) on at most one reader thread per slot, all joined before
  // it returns; `on_batch` runs on this thread with the interpreter lock
  // held. The lease lock is held throughout. Raises what `on_batch` raised,
  // else the pump's refusal; overlapping or repeated slots are refused
  // BUFFER_SIZE before anything is read. The dict's "readers" is the number
  // of reader threads that ran.
  py::dict stream(const PyPlan& plan, py::handle slots, py::handle on_batch, std::size_t readers);

 private:
  // Takes the lease out of `lease_` (lock held) and marks the object ended.
  core::read::ReadLease take(const std::unique_lock<std::mutex>& held);

  const std::vector<core::receipt::Receipt> receipts_;
  const std::shared_ptr<const core::meta::Meta> meta_;  // keeps the hold machinery alive
  std::mutex mu_;
  std::optional<core::read::ReadLease> lease_;  // guarded by mu_
  std::atomic<bool> live_{true};                // false once lease_ is emptied
  std::atomic<std::thread::id> streaming_{};    // the thread inside stream(), if any
};

// ---- Read plans and batches ------------------------------------------------------

class PyPlan {
 public:
  explicit PyPlan(core::read::ReadPlan plan) : plan_(std::move(plan)) {}
  const core::read::ReadPlan& plan() const noexcept { return plan_; }

 private:
  core::read::ReadPlan plan_;
};

// One filled slot handed to `on_batch`.
class PyBatch {
 public:
  struct Span {
    std::string what;
    std::uint64_t off = 0;
    std::uint64_t len = 0;
    bool io = false;
  };

  PyBatch(std::vector<Span> items, std::shared_ptr<core::read::Slot> slot, std::size_t index, std::uint64_t nbytes,
          std::uint64_t io_bytes, core::read::Millis read_ms)
      : items_(std::move(items)), slot_(std::move(slot)), index_(index), nbytes_(nbytes), io_bytes_(io_bytes),
        read_ms_(read_ms) {}

  const std::vector<Span>& items() const noexcept { return items_; }
  // Takes only the ring's lock; any thread, any time.
  bool release() { return slot_->release(); }
  bool released() const noexcept { return slot_->is_released(); }
  std::size_t index() const noexcept { return index_; }
  std::size_t slot() const noexcept { return slot_->index(); }
  std::uint64_t nbytes() const noexcept { return nbytes_; }
  std::uint64_t io_bytes() const noexcept { return io_bytes_; }
  core::read::Millis read_ms() const noexcept { return read_ms_; }

 private:
  std::vector<Span> items_;
  std::shared_ptr<core::read::Slot> slot_;
  std::size_t index_;
  std::uint64_t nbytes_;
  std::uint64_t io_bytes_;
  core::read::Millis read_ms_;
};

// ---- Registration -------------------------------------------------------------------

// The module function `plan`.
void add_plan(py::module_& module);
// The module function `gc`, the same pass as the static method `Store.gc`.
void add_gc(py::module_& module);
// The classes, each made once per process and added to `module`.
void add_store_class(py::module_& module);
void add_lease_class(py::module_& module);
void add_plan_class(py::module_& module);
void add_batch_class(py::module_& module);
void add_operation_class(py::module_& module);

// A Python int of an unsigned 128-bit count.
py::int_ int_of(unsigned __int128 value);

}  // namespace quill::store
