// Object movers between two places on one machine: `transfer_object` and
// `transfer_manifest` between two opened stores, `RepoObjectCache` between a
// store and a shared repository object cache, and `transfer_streams`, the
// stream count whose buffers fit the memory this process can use now.
//
// Each copy re-proves the bytes on the receiving side, so neither side's
// layout or trust leaks to the other; the copies run without the
// interpreter lock.
#include <cstdint>
#include <string>

#include "core/base/os/sys.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/transport/engine/memory.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace repo_cache = morvelin_core::repo_cache;

// Both directions of the choice share this path: `manifest` selects the store call and also the
// argument name that conversion reports, "manifest_id" or "object_id". The Python arguments are
// turned into an `ObjectRef` before the interpreter lock is given up, and the dict is built after
// it is held again, because Python objects may not be touched in between.
py::dict transfer(const PyStore& source, const PyStore& destination, py::handle id, py::handle length,
                  bool manifest) {
  const core::ids::ObjectRef ref = obj_ref(convert::text(id, manifest ? "manifest_id" : "object_id"),
                                           convert::integer<std::uint64_t>(length, "expected_length"));
  // The lambda captures by reference, so `ref` and both stores must stay alive until the call
  // returns; they do, since this frame waits for it. Keep `id`, `length` and any other Python
  // handle out of the body.
  const core::store::Put put = errors::call_without_gil([&] {
    return manifest ? source.store().transfer_manifest(destination.store(), ref)
                    : source.store().transfer_object(destination.store(), ref);
  });
  py::dict d;
  // The put reports a bare hex digest; the prefix is added here, so the caller gets the id in its
  // "sha256:" form.
  d["id"] = convert::to_str("sha256:" + put.sha256);
  d["length"] = py::int_(put.length);
  d["admitted"] = py::bool_(put.admitted);
  return d;
}

struct PyRepoObjectCache {
  repo_cache::RepoObjectCache cache;
};

// Reads a Python object, so it has to run while the interpreter lock is held; `cache_call`
// therefore resolves the kind before it releases the lock.
repo_cache::CacheKind kind_of(py::handle manifest) {
  return convert::boolean(manifest, "manifest") ? repo_cache::CacheKind::Manifest : repo_cache::CacheKind::Blob;
}

// One cache call on the reference and kind the arguments name, run without
// the interpreter lock; the outcome's name.
template <class Call>
py::str cache_call(const PyStore& store, py::handle object_id, py::handle length, py::handle manifest, Call call) {
  const core::ids::ObjectRef ref =
      obj_ref(convert::text(object_id, "object_id"), convert::integer<std::uint64_t>(length, "length"));
  const repo_cache::CacheKind kind = kind_of(manifest);
  // `call` receives the core store rather than the Python wrapper, and a reference and kind that
  // are already plain C++ values. The outcome becomes a Python string on the next line, once the
  // lock is back.
  const auto outcome = errors::call_without_gil([&] { return call(store.store(), kind, ref); });
  return convert::to_str(repo_cache::name(outcome));
}

// Hands `cache_call` the cache operation to run. Capturing `self` by reference is enough because
// the lambda is run and dropped before this function returns. It runs without the interpreter
// lock, so it may use `self.cache` but no Python handle.
py::str cache_admit(const PyRepoObjectCache& self, const PyStore& store, py::handle object_id, py::handle length,
                    py::handle manifest) {
  return cache_call(store, object_id, length, manifest, [&](const auto& s, auto kind, const auto& ref) {
    return self.cache.admit(s, kind, ref);
  });
}

// Same shape as `cache_admit`, with `backfill_store` as the operation; argument conversion, kind
// choice and lock handling stay in `cache_call`, so a change to them reaches both methods.
py::str cache_backfill(const PyRepoObjectCache& self, const PyStore& store, py::handle object_id, py::handle length,
                       py::handle manifest) {
  return cache_call(store, object_id, length, manifest, [&](const auto& s, auto kind, const auto& ref) {
    return self.cache.backfill_store(s, kind, ref);
  });
}

py::object make_repo_cache_class() {
  // Signature generation by pybind11 is turned off for as long as `options` lives. It must stay in
  // scope until the last method is defined, or generated signatures would appear beside the
  // handwritten ones.
  py::options options;
  options.disable_function_signatures();
  const std::string doc = convert::text_signature("RepoObjectCache(root)", "");
  auto cls = bind::new_class<PyRepoObjectCache>("RepoObjectCache", doc.c_str());
  const std::string init_doc = convert::text_signature("__init__(self, /, root)", "");
  // Nothing is opened or checked here: the cache may not exist yet, and
  // each call judges what it finds then.
  cls.def(py::init([](py::handle root) {
            return PyRepoObjectCache{repo_cache::RepoObjectCache(convert::path(root, "root"))};
          }),
          init_doc.c_str(), py::arg("root"));
  // No setter is given, so a cache object keeps the root it was built with. Python sees the path
  // as a string, made anew at each read.
  cls.def_property_readonly("root", py::cpp_function([](const PyRepoObjectCache& self) {
                              return convert::to_str(morvelin_core::sys::show(self.cache.root()));
                            }));
  using py::arg;
  // `manifest` is keyword-only and defaults to False, which `kind_of` maps to `Blob`. The
  // handwritten signature and the `arg` list say the same thing twice and have to be changed
  // together.
  bind::method(cls, "admit($self, store, object_id, length, *, manifest=False)", "", &cache_admit, arg("store"),
               arg("object_id"), arg("length"), py::kw_only(), arg("manifest") = py::bool_(false));
  bind::method(cls, "backfill($self, store, object_id, length, *, manifest=False)", "", &cache_backfill,
               arg("store"), arg("object_id"), arg("length"), py::kw_only(), arg("manifest") = py::bool_(false));
  return cls;
}

// Holds the Python class object, with `make_repo_cache_class` handed in as its maker when the
// module asks for the class.
Once<py::object> REPO_CACHE_CLASS;

}  // namespace

void add_transfers(py::module_& m) {
  using py::arg;
  def(m, "transfer_object(source, destination, object_id, expected_length)",
      "Move one exact object between Morvelin stores without exposing either store's layout.\n"
      "The source is a verified pinned descriptor; the destination uses the ordinary hashing,\n"
      "length check, no-clobber publication and verification-record path.",
      [](const PyStore& source, const PyStore& destination, py::handle id, py::handle length) {
        return transfer(source, destination, id, length, false);
      },
      arg("source"), arg("destination"), arg("object_id"), arg("expected_length"));
  // Differs from the binding above in the flag it passes and in its keyword, `manifest_id`. That
  // keyword has to match the name `transfer` gives to conversion, or an error would speak of an
  // argument the caller never wrote.
  def(m, "transfer_manifest(source, destination, manifest_id, expected_length)", "",
      [](const PyStore& source, const PyStore& destination, py::handle id, py::handle length) {
        return transfer(source, destination, id, length, true);
      },
      arg("source"), arg("destination"), arg("manifest_id"), arg("expected_length"));
}

void add_transfer_streams(py::module_& m) {
  def(m, "transfer_streams(wanted)",
      "Concurrent transfer streams (pulls, source downloads, pushes) whose buffers fit the\n"
      "memory this process can use now: at most `wanted`, at least 1. Each stream holds at most\n"
      "`STREAM_MEMORY` bytes (2 MiB) whatever its object's size; the budget is the tightest of\n"
      "the cgroup limit less unreclaimable usage and the host's MemAvailable.",
      [](py::handle wanted) {
        // Unlike the copies above, this runs with the interpreter lock held throughout. The result
        // is a plain count; nothing is reserved, so a later call may give another answer as free
        // memory changes.
        return py::int_(morvelin_core::transport::memory::transfer_streams(
            convert::integer<std::uint64_t>(wanted, "wanted")));
      },
      py::arg("wanted"));
}

void add_repo_cache_class(py::module_& m) { add(m, "RepoObjectCache", REPO_CACHE_CLASS.get(make_repo_cache_class)); }

}  // namespace quill::store
