/*
 * Implements the Python Store class: opening a root, putting and reading objects, walking and
 * projecting manifests, taking leases and collecting garbage. A method first turns its Python
 * arguments into C++ values, then runs the core with the interpreter lock released, and builds the
 * Python result once the lock is back. Methods that work on a manifest go through PyStore::load,
 * which yields the parsed manifest along with its header and the digests rehashed on the way.
 * Readable and Writable bridge the other direction, letting the core pull bytes from a Python
 * reader and fill a caller's buffer. Core failures travel as Results and become Python exceptions
 * only under the lock.
 */
#include "py/store/store.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "core/base/os/sys.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header.hpp"
#include "core/store/root/home.hpp"
#include "core/checkpoint/project.hpp"
#include "core/collect/gc.hpp"
#include "py/frame/convert.hpp"
#include "py/store/derived.hpp"
#include "py/frame/errors.hpp"
#include "py/store/implementation_sha256.hpp"
#include "py/frame/module.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

using core::ids::ObjectRef;
using err::Code;

// Stripped from incoming ids by strip_prefixes. put_result writes the same prefix out in its own
// format string, so the two must agree.
constexpr std::string_view kPrefix = "sha256:";

using errors::raise_refusal;

}  // namespace

// ---- Shared argument helpers -------------------------------------------------

std::string_view strip_prefixes(std::string_view text) {
  while (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  // The loop removes repeated prefixes too: "sha256:sha256:ab" becomes "ab", and text without the
  // prefix comes back as it was. The result is a view into the caller's text and must not outlive
  // it.
  return text;
}

// The digest is checked by hex64 and a bad one is raised as a refusal. The length is taken as
// given; nothing here compares it with a stored object. Needs the lock, since it can raise.
ObjectRef obj_ref(std::string_view id, std::uint64_t length) {
  std::string hex = errors::or_refuse(core::ids::hex64("ObjectRef", strip_prefixes(id)));
  return ObjectRef{std::move(hex), length};
}

// Always throws. required() ends with a call to it and has no return after that, so it must not be
// changed to come back.
void missing(std::string_view what, std::string_view field) {
  raise_refusal(Code::MISSING_FIELD, fmt::format("{}: missing {}", what, err::quote(field)));
}

// Looks the key up with PyObject_GetItem, so another mapping works as well as a dict. Only a
// KeyError is taken to mean that the field is missing; another exception from the lookup goes to
// the caller unchanged.
py::object required(py::handle dict, std::string_view key) {
  py::str k = convert::to_str(key);
  PyObject* value = PyObject_GetItem(dict.ptr(), k.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  // The KeyError is still pending in the interpreter and is cleared before the refusal takes its
  // place.
  PyErr_Clear();
  missing("part source", key);
}

// Raises at the first key outside `allowed`, in the iteration order of `dict`. It does not ask
// whether the allowed keys are present; that is what required() does.
void only_keys(py::handle dict, std::string_view what, std::span<const std::string_view> allowed) {
  py::object keys = py::reinterpret_steal<py::object>(PyObject_GetIter(dict.ptr()));
  if (!keys) throw py::error_already_set();
  while (PyObject* raw = PyIter_Next(keys.ptr())) {
    // PyIter_Next returns a new reference, which `key` takes over at once so that it is dropped
    // even when a refusal is thrown below.
    py::object key = py::reinterpret_steal<py::object>(raw);
    const std::string name = convert::text(key, "key");
    bool known = false;
    for (std::string_view a : allowed) known = known || a == name;
    if (!known) raise_refusal(Code::UNKNOWN_FIELD, fmt::format("{}: unknown field {}", what, err::quote(name)));
  }
  // PyIter_Next returns null both at the end and on an error, so a failed iteration would pass for
  // a finished one without this test.
  if (PyErr_Occurred()) throw py::error_already_set();
}

void released() {
  raise_refusal(Code::LEASE_REVOKED, "this lease was already released — a released lease never serves bytes");
}

// ---- Readable ----------------------------------------------------------------------

namespace {

// "{type name}: {message}" of a raised exception; what cannot be read stays
// empty.
std::string exception_text(const py::error_already_set& e) {
  // The two halves are read under separate handlers, so losing one keeps the other: a ValueError
  // whose __str__ raises still gives "ValueError: ". The handlers are needed because reading a
  // Python exception runs Python code that may fail in turn, and because text that cannot be
  // encoded as UTF-8 makes the cast throw.
  std::string type, message;
  try {
    type = py::str(e.type().attr("__name__")).cast<std::string>();
  } catch (py::error_already_set&) {
  } catch (const py::cast_error&) {
  }
  try {
    message = py::str(e.value()).cast<std::string>();
  } catch (py::error_already_set&) {
  } catch (const py::cast_error&) {
  }
  return fmt::format("{}: {}", type, message);
}

// Used only to word refusals, so it swallows its own failures and returns an empty string. The
// clearing matters: an error left pending here would surface later in an unrelated Python call.
std::string type_name_of(py::handle obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj.ptr()));
  if (!name) {
    PyErr_Clear();
    return {};
  }
  py::object held = py::reinterpret_steal<py::object>(name);
  Py_ssize_t size = 0;
  // `data` points into the string object owned by `held`, so it is copied into the result before
  // `held` goes out of scope.
  const char* data = PyUnicode_AsUTF8AndSize(held.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Copies one chunk from the source into the core's buffer and reports its size. A short chunk is
// fine, and an empty one is passed on as 0. A chunk that is too long is refused whole: read(4)
// answered with 6 bytes copies nothing.
err::Result<std::size_t> deliver(std::span<std::byte> buf, const std::uint8_t* data, std::size_t count) {
  if (count > buf.size())
    return err::refusef(Code::IO_FAILED,
                        "the source's read({}) returned {} bytes — more than asked for; the surplus cannot be "
                        "hashed and will not be dropped in silence",
                        buf.size(), count);
  // The guard avoids calling memcpy with null pointers, which an empty buffer may have and which
  // memcpy does not allow even for zero bytes.
  if (count > 0) std::memcpy(buf.data(), data, count);
  return count;
}

}  // namespace

// Called by the core from inside a stretch without the interpreter lock, so it takes the lock for
// each chunk. No Python exception may cross the core: it is stored in `error_` and a plain
// IO_FAILED goes back in its place. put_reader later raises the stored one.
err::Result<std::size_t> Readable::read(std::span<std::byte> buf) {
  py::gil_scoped_acquire locked;
  const std::size_t n = buf.size();
  // Declared after `locked`, so it is destroyed before the lock is given up; dropping the last
  // reference to the chunk needs the lock.
  py::object result;
  try {
    result = reader_.attr("read")(py::int_(n));
  } catch (py::error_already_set& e) {
    // The text is taken first because the next line moves the exception away.
    std::string text = exception_text(e);
    error_ = std::make_unique<py::error_already_set>(std::move(e));
    return err::refuse(Code::IO_FAILED, text);
  }
  if (PyObject_CheckBuffer(result.ptr())) {
    // Any contiguous buffer (bytes, a memoryview, an array over the
    // producer's own memory) is delivered straight from that memory, as a
    // file's write would take it: no bytes object is made, no second copy.
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so a memoryview with a step fails here.
    // `view.len` counts bytes, not items: an array of four 4-byte floats delivers 16.
    if (PyObject_GetBuffer(result.ptr(), &view, PyBUF_SIMPLE) != 0) {
      py::error_already_set e;
      std::string why = exception_text(e);
      error_ = std::make_unique<py::error_already_set>(std::move(e));
      return err::refusef(Code::IO_FAILED,
                          "the source's read({}) returned a {} that is not one contiguous run of bytes: {}", n,
                          type_name_of(result), why);
    }
    auto delivered = deliver(buf, static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    // The export is given back only after deliver has copied out of it. On the failure path above
    // no export was obtained, so there is nothing to release.
    PyBuffer_Release(&view);
    return delivered;
  }
  // Reached by a result without the buffer protocol. byte_copy either turns it into bytes or
  // raises, and what it raises is kept like an error from the reader itself.
  std::vector<std::uint8_t> copied;
  try {
    copied = convert::byte_copy(result, "read() result");
  } catch (py::error_already_set& e) {
    std::string why = exception_text(e);
    error_ = std::make_unique<py::error_already_set>(std::move(e));
    return err::refusef(Code::IO_FAILED,
                        "the source's read({}) returned {}, not bytes — a reader is an object with .read(n) -> "
                        "bytes, and a str would be a re-encoding: {}",
                        n, type_name_of(result), why);
  }
  return deliver(buf, copied.data(), copied.size());
}

// Requires a stored error, which callers check with has_error(). The exception is moved out and
// `error_` cleared before the throw, so it is raised once and with its original type and
// traceback.
void Readable::raise_error() {
  py::error_already_set kept = std::move(*error_);
  error_.reset();
  throw kept;
}

// ---- Writable ------------------------------------------------------------------------

Writable Writable::make(py::handle obj) {
  Writable w;
  if (PyObject_GetBuffer(obj.ptr(), &w.view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) throw py::error_already_set();
  // Set straight after the export succeeds, so that a throw from one of the checks below releases
  // it through the destructor. Set any earlier, the destructor would release a view that was never
  // filled.
  w.held_ = true;
  const char* format = w.view_.format;
  // A null format means unsigned bytes in the buffer protocol. Signed "b" is turned down although
  // its items are also one byte wide.
  const bool bytes_format = format == nullptr || std::strcmp(format, "B") == 0 || std::strcmp(format, "c") == 0;
  if (w.view_.itemsize != 1 || !bytes_format || w.view_.shape == nullptr || w.view_.strides == nullptr) {
    const std::string message =
        fmt::format("a destination must export single unsigned bytes (item size 1, format \"B\"), with shape "
                    "and strides; this one has item size {} and format {}",
                    w.view_.itemsize, format ? err::quote(format) : "none");
    PyErr_SetString(PyExc_BufferError, message.c_str());
    throw py::error_already_set();  // `w` releases the export
  }
  if (w.view_.readonly)
    raise_refusal(Code::BUFFER_SIZE,
                  "the destination is read-only — Morvelin fills a buffer the CALLER owns (a bytearray, a "
                  "memoryview of one, a pinned host buffer), never a `bytes`");
  // A two-dimensional buffer passes if its rows lie end to end: shape (2, 3) with strides (3, 1)
  // is accepted, with strides (4, 1) it is not.
  if (!PyBuffer_IsContiguous(&w.view_, 'C')) raise_refusal(Code::BUFFER_SIZE, "the destination is not C-contiguous");
  return w;
}

Writable::~Writable() {
  // Releasing a buffer needs the interpreter lock, so a Writable must not be destroyed inside a
  // stretch that runs without it.
  if (held_) PyBuffer_Release(&view_);
}

// ---- PyStore -------------------------------------------------------------------------

PyStore PyStore::make(Opener opener, py::handle root) {
  // Copied out while the lock is held. The core call below receives a view into this string, which
  // therefore has to live until the opening is done. None leaves it empty, and store_root then
  // chooses the root itself.
  const std::optional<std::string> given = convert::optional_path(root, "root");
  auto opened = errors::without_gil([&]() -> err::Result<PyStore> {
    const std::filesystem::path resolved = MV_TRY(core::home::store_root(
        given ? std::optional<std::string_view>(*given) : std::nullopt));
    // Entered for the whole opening (the catalog's included), not only its
    // door: see py/frame/confined.hpp.
    const core::confine::Entered entered = MV_TRY(core::store::enter_store(resolved));
    // The last branch catches whatever is neither Init nor Open, so a new Opener value would act
    // as Ensure until it gets a branch of its own.
    auto opened_store = opener == Opener::Init   ? core::store::Store::init(resolved)
                        : opener == Opener::Open ? core::store::Store::open(resolved)
                                                 : core::store::Store::ensure(resolved);
    // Init's advice in the names Python knows these calls by.
    if (!opened_store)
      return std::unexpected(core::store::with_init_advice(
          std::move(opened_store).error(), "use Store.ensure or Store.open for an existing Store"));
    core::store::Store s = std::move(*opened_store);
    // A root that init or ensure made only now is entered now.
    const core::confine::Entered inside = MV_TRY(core::store::enter_store(resolved));
    core::meta::Meta m = MV_TRY(core::meta::Meta::for_reads(s));
    // This constructor runs without the interpreter lock, so it must not touch Python objects.
    // Both parts are held as shared pointers to const, which lets several threads use one store
    // and lets leases share the catalog.
    return PyStore(std::make_shared<const core::store::Store>(std::move(s)),
                   std::make_shared<const core::meta::Meta>(std::move(m)));
  });
  return errors::or_refuse(std::move(opened));
}

// Ensures the part rows on each call before handing out the catalog, so code that reads derived
// rows should come through here and not through meta(). The reference is only good while this
// PyStore lives.
const core::meta::Meta& PyStore::derived_meta() const {
  errors::call_without_gil([&] { return core::meta::Meta::ensure_part_rows(*store_); });
  return *meta_;
}

// The common start of the methods that take a manifest id. It runs as one stretch without the lock
// and stops at the first refusal, so a LoadedManifest is either whole or not returned. A manifest
// without a header entry leaves `header_bytes` empty, which manifest_view shows as None.
LoadedManifest PyStore::load(std::string_view id) const {
  const std::string digest(strip_prefixes(id));
  return errors::call_without_gil([&]() -> err::Result<LoadedManifest> {
    const auto st = store_->manifest_status(digest);
    // The caller gives only a digest, so the length comes from the file's status. With no status
    // the length is 0, and load_manifest is left to give the answer.
    const ObjectRef ref{digest, st ? static_cast<std::uint64_t>(st->st_size) : 0};
    core::manifest::Manifest manifest = MV_TRY(core::checkpoint::load_manifest(*store_, ref));
    std::optional<std::vector<std::uint8_t>> header_bytes;
    core::read::Rehashed rehashed;
    if (std::optional<ObjectRef> head = manifest.header()) {
      core::checkpoint::LoadedHeader loaded = MV_TRY(core::checkpoint::load_header_reporting(*store_, *head));
      header_bytes = MV_TRY(loaded.header.canonical_bytes());
      // Carried to acquire_manifest and acquire_vasktensors, which pass the set on to the core
      // along with the manifest.
      if (loaded.rehashed) rehashed.insert(head->sha256);
    }
    // Must come before the return, whose initialisers run left to right and move the manifest out
    // first.
    std::string bytes = manifest.canonical_bytes();
    return LoadedManifest{std::move(manifest), std::move(bytes), std::move(header_bytes), std::move(rehashed)};
  });
}

// ---- Store methods ---------------------------------------------------------------------

namespace {

// The id is given with its prefix, in the form that expect arguments accept, so the result of one
// put can be used as the expectation of another.
py::dict put_result(const core::store::Put& put) {
  py::dict out;
  out["id"] = convert::to_str(fmt::format("sha256:{}", put.sha256));
  out["length"] = py::int_(put.length);
  out["admitted"] = py::bool_(put.admitted);
  return out;
}

py::dict object_row(const ObjectRef& ref) {
  py::dict out;
  out["id"] = convert::to_str(ref.id());
  out["length"] = py::int_(ref.length);
  return out;
}

// The optional (expect, expect_length) pair; `both` is the message when
// only one half is given.
std::optional<ObjectRef> expectation(py::handle expect, py::handle expect_length, std::string_view both) {
  // Both None means no expectation. Presence is compared, not value, so a length of 0 counts as
  // given: an id with length 0 is a valid pair, while a length of 0 alone is refused.
  std::optional<std::string> id = convert::optional_text(expect, "expect");
  std::optional<std::uint64_t> length;
  if (!expect_length.is_none()) length = convert::integer<std::uint64_t>(expect_length, "expect_length");
  if (id.has_value() != length.has_value()) raise_refusal(Code::LENGTH_MISMATCH, std::string(both));
  if (!id) return std::nullopt;
  return obj_ref(*id, *length);
}

py::dict put_file(const PyStore& self, py::handle path, py::handle expect, py::handle expect_length) {
  const std::string file = convert::path(path, "path");
  std::optional<ObjectRef> expected =
      expectation(expect, expect_length, "expect requires expect_length — an ObjectRef is length-bearing");
  return put_result(errors::call_without_gil(
      [&] { return self.store().put_file(file, expected, core::store::Fault{}); }));
}

// Both halves of the expectation are required, so they are converted directly and not through
// expectation(). During the put the lock is released and Readable::read takes it back for each
// chunk; holding it throughout would block other Python threads while the store writes.
py::dict put_reader(const PyStore& self, py::handle reader, py::handle expect, py::handle expect_length) {
  const std::string id = convert::text(expect, "expect");
  const auto length = convert::integer<std::uint64_t>(expect_length, "expect_length");
  const ObjectRef expected = obj_ref(id, length);
  Readable readable(py::reinterpret_borrow<py::object>(reader));
  // Uses without_gil, which hands back the Result, because the reader's own exception has to be
  // looked for before the refusal is raised.
  auto put = errors::without_gil([&] {
    return self.store().put_stream_held(readable, std::optional<ObjectRef>(expected), core::store::Fault{},
                                        std::nullopt);
  });
  // If the reader raised, the caller gets that exception (a TimeoutError, say) and not the
  // IO_FAILED that stood in for it. A refusal by the store itself leaves no stored error and is
  // raised by the last line.
  if (!put && readable.has_error()) readable.raise_error();
  readable.discard_error();
  return put_result(errors::or_refuse(std::move(put)));
}

// Parses first and checks the expectation after, so malformed bytes are reported as such even when
// `expect` is wrong too. The put runs last, so a mismatch stores nothing.
py::dict put_manifest(const PyStore& self, py::handle data, py::handle expect, py::handle expect_length) {
  const std::string_view bytes = convert::bytes_in_place(data, "data");
  std::optional<std::string> id = convert::optional_text(expect, "expect");
  std::optional<std::uint64_t> length;
  if (!expect_length.is_none()) length = convert::integer<std::uint64_t>(expect_length, "expect_length");
  // `data` is an immutable bytes object the call's arguments keep alive.
  auto parsed = errors::without_gil([&]() -> err::Result<std::pair<core::manifest::Manifest, ObjectRef>> {
    core::manifest::Manifest m = MV_TRY(core::manifest::Manifest::parse(bytes));
    // Computed from the caller's bytes, not from the parsed manifest, so the comparison below is
    // with exactly what was handed in.
    return std::pair{std::move(m), ObjectRef::of(bytes)};
  });
  auto [manifest, actual] = errors::or_refuse(std::move(parsed));
  if (id.has_value() != length.has_value()) raise_refusal(Code::LENGTH_MISMATCH, "expect requires expect_length");
  if (id) {
    const ObjectRef expected = obj_ref(*id, *length);
    // Both digest and length must agree; the right digest with a wrong length is refused as well.
    if (expected != actual)
      raise_refusal(Code::OBJECT_ID_MISMATCH,
                    fmt::format("manifest bytes are {}, expected {}", actual.id(), expected.id()));
  }
  return put_result(errors::call_without_gil([&] { return self.store().put_manifest(manifest); }));
}

// The digest may carry its prefix or not. It is copied into a string before the lock is released,
// because strip_prefixes returns only a view.
bool contains(const PyStore& self, py::handle hex) {
  const std::string id(strip_prefixes(convert::text(hex, "hex")));
  return errors::without_gil([&] { return self.store().contains(id); });
}

py::list objects(const PyStore& self) {
  std::vector<std::string> names = errors::call_without_gil([&] { return self.store().objects(); });
  py::list out;
  for (const std::string& n : names) out.append(convert::to_str(n));
  return out;
}

// The three outcomes are ordinary results, not exceptions, so a caller has to read `verdict`. The
// other keys depend on it: `rehashed` comes only with "verified" and `why` only with the other
// two.
py::dict verify(const PyStore& self, py::handle hex) {
  const std::string id(strip_prefixes(convert::text(hex, "hex")));
  core::store::Verdict v = errors::call_without_gil([&] { return self.store().verify(id); });
  py::dict out;
  namespace verdict = core::store::verdict;
  if (const auto* ok = std::get_if<verdict::Verified>(&v)) {
    out["verdict"] = convert::to_str("verified");
    out["rehashed"] = py::bool_(ok->rehashed);
  } else if (const auto* inv = std::get_if<verdict::Invalidated>(&v)) {
    out["verdict"] = convert::to_str("invalidated");
    out["why"] = convert::to_str(inv->why);
  } else {
    // The last alternative is taken without a test. If the variant gained a fourth, std::get would
    // throw here until a branch was added for it.
    out["verdict"] = convert::to_str("corrupt_removed");
    out["why"] = convert::to_str(std::get<verdict::CorruptRemoved>(v).why);
  }
  return out;
}

py::bytes document(const PyStore& self, py::handle hex, py::handle max_bytes) {
  const std::string id(strip_prefixes(convert::text(hex, "hex")));
  const auto cap = convert::integer<std::uint64_t>(max_bytes, "max_bytes");
  const std::uint64_t size = errors::without_gil([&] {
    // An object without a status counts as size 0, which passes any cap and leaves the outcome to
    // read_range.
    const auto st = core::store::stat_object(self.store().root(), id);
    return st ? static_cast<std::uint64_t>(st->st_size) : std::uint64_t{0};
  });
  // The cap is told before anything is allocated or read.
  if (size > cap) raise_refusal(Code::SIZE_CAP, fmt::format("sha256:{} is {} B, over the {} B cap", id, size, cap));
  std::vector<std::byte> bytes = errors::call_without_gil([&] { return self.store().read_range(id, 0, size); });
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The id is computed again from the bytes being returned, so `manifest_id` and `manifest` agree
// with each other whichever form of id the caller passed.
py::dict manifest_view(const PyStore& self, py::handle hex) {
  LoadedManifest loaded = self.load(convert::text(hex, "hex"));
  py::dict out;
  out["manifest_id"] = convert::to_str(core::ids::object_id(loaded.manifest_bytes));
  out["manifest"] = py::bytes(loaded.manifest_bytes);
  if (loaded.header_bytes)
    out["header"] = py::bytes(reinterpret_cast<const char*>(loaded.header_bytes->data()), loaded.header_bytes->size());
  else
    out["header"] = py::none();
  return out;
}

// Walk rows in walk order, each (digest, length) once.
py::list walk_rows(const core::checkpoint::Walk& walk) {
  // The keys are views into `walk.reached`, so the walk must outlive this set; it does, being the
  // caller's. Length is part of the key, so one digest recorded with two lengths gives two rows.
  std::set<std::pair<std::string_view, std::uint64_t>> seen;
  py::list out;
  for (const core::checkpoint::Reached& r : walk.reached) {
    // The first visit wins: an object reached under two roles is listed once, with the role it was
    // first reached as.
    if (!seen.emplace(r.object.sha256, r.object.length).second) continue;
    py::dict row = object_row(r.object);
    row["kind"] = convert::to_str(r.role);
    out.append(std::move(row));
  }
  return out;
}

py::list walk(const PyStore& self, py::handle hex) {
  LoadedManifest loaded = self.load(convert::text(hex, "hex"));
  core::checkpoint::Walk w =
      errors::call_without_gil([&] { return core::checkpoint::walk(self.store(), loaded.manifest); });
  return walk_rows(w);
}

// Differs from walk only in the core traversal it calls; loading, row shape and the removal of
// duplicates are the same.
py::list walk_vasktensors(const PyStore& self, py::handle hex) {
  LoadedManifest loaded = self.load(convert::text(hex, "hex"));
  core::checkpoint::Walk w =
      errors::call_without_gil([&] { return core::checkpoint::walk_vasktensors(self.store(), loaded.manifest); });
  return walk_rows(w);
}

py::dict checkout(const PyStore& self, py::handle hex, py::handle dest, py::handle symlink) {
  const std::string id = convert::text(hex, "hex");
  const std::string target = convert::path(dest, "dest");
  const bool link = convert::boolean(symlink, "symlink");
  LoadedManifest loaded = self.load(id);
  // The core's last argument is the opposite of Python's `symlink`: the default symlink=True
  // passes false. Keep the negation if either side is renamed.
  core::project::CheckoutReport report = errors::call_without_gil(
      [&] { return core::project::checkout(self.store(), loaded.manifest, target, !link); });
  py::dict out;
  out["dirs"] = py::int_(report.dirs);
  out["links"] = py::int_(report.links);
  out["copies"] = py::int_(report.copies);
  out["bytes"] = py::int_(report.bytes);
  return out;
}

// Finds the entry by its exact path text, then refuses in turn a path that is absent, a
// VaskTensors header and an entry that cannot be materialized. The file is written only after
// these checks.
py::int_ materialize(const PyStore& self, py::handle hex, py::handle path, py::handle dest) {
  const std::string id = convert::text(hex, "hex");
  const std::string entry_path = convert::text(path, "path");
  const std::string target = convert::path(dest, "dest");
  LoadedManifest loaded = self.load(id);
  // Points at an entry of `loaded`, so `loaded` has to stay alive until the reference has been
  // taken from it. Null after the loop means that no path matched.
  const core::manifest::Entry* entry = nullptr;
  for (const auto& [p, e] : loaded.manifest.entries())
    if (p == entry_path) entry = &e;
  if (!entry)
    raise_refusal(Code::NOT_CONTAINED,
                  fmt::format("{} is not a path in manifest {}", err::quote(entry_path), id));
  // Tested before materializable() so that a header gets a message of its own.
  if (std::holds_alternative<core::manifest::Entry::VaskTensors>(entry->v))
    raise_refusal(Code::BLOB_NOT_RETAINED,
                  fmt::format("{} is a VaskTensors header, not an ordinary file", err::quote(entry_path)));
  const ObjectRef ref = errors::or_refuse(entry->materializable(entry_path));
  return py::int_(errors::call_without_gil([&] { return core::project::materialize(self.store(), ref, target); }));
}

py::list complete_vasktensors_manifests(const PyStore& self) {
  std::vector<std::string> ids =
      errors::call_without_gil([&] { return morvelin_core::checkpoint::complete_vasktensors_manifests(self.store()); });
  py::list out;
  for (const std::string& id : ids) out.append(convert::to_str(id));
  return out;
}

// Goes through the catalog, not the object store, and returns the names that the reaping reported;
// an empty list means there were none.
py::list reap_holds(const PyStore& self) {
  std::vector<std::string> names = errors::call_without_gil([&] { return self.meta()->reap_holds(); });
  py::list out;
  for (const std::string& n : names) out.append(convert::to_str(n));
  return out;
}

// ---- Lease constructors ----

std::unique_ptr<PyLease> new_lease(const PyStore& self, err::Result<core::read::ReadLease> acquired) {
  return std::make_unique<PyLease>(errors::or_refuse(std::move(acquired)), self.meta());
}

// Takes an explicit set of (id, length) rows, and the manifest id serves as a label: it is not
// loaded here. Each row goes through obj_ref, so one bad digest refuses the call before the
// acquisition begins.
std::unique_ptr<PyLease> acquire(const PyStore& self, py::handle manifest, py::handle objects) {
  const std::string label(strip_prefixes(convert::text(manifest, "manifest")));
  std::vector<ObjectRef> refs;
  for (const py::tuple& row : convert::rows(objects, "objects", 2)) {
    const std::string id = convert::text(row[0], "objects");
    const auto length = convert::integer<std::uint64_t>(row[1], "objects");
    refs.push_back(obj_ref(id, length));
  }
  return new_lease(self, errors::without_gil([&] {
                     return core::read::acquire(self.store(), *self.meta(), label, std::move(refs));
                   }));
}

// Loads the manifest first and acquires in a second stretch without the lock. `loaded` stays on
// the stack across both, since the lambda refers to it.
std::unique_ptr<PyLease> acquire_manifest(const PyStore& self, py::handle hex) {
  LoadedManifest loaded = self.load(convert::text(hex, "hex"));
  return new_lease(self, errors::without_gil([&] {
                     return core::read::acquire_manifest(self.store(), *self.meta(), loaded.manifest,
                                                         loaded.rehashed);
                   }));
}

std::unique_ptr<PyLease> acquire_vasktensors(const PyStore& self, py::handle hex) {
  LoadedManifest loaded = self.load(convert::text(hex, "hex"));
  return new_lease(self, errors::without_gil([&] {
                     return core::read::acquire_vasktensors(self.store(), *self.meta(), loaded.manifest,
                                                            loaded.rehashed);
                   }));
}

// ---- The class ----

constexpr const char* kStoreDoc =
    "One opened store root: its objects, catalog and holds.\n\n"
    "Made only by `Store.init`, `Store.open` or `Store.ensure`; calling the class raises TypeError. "
    "Immutable once made, so its methods may run at the same time from several threads. There is no "
    "close: the store is let go with the last reference to it and to the leases it handed out.";

constexpr const char* kRepoCacheDoc =
    "The mounted immutable object cache this Store is bound to, or `None`.\n\n"
    "Read-only: there is no way to bind a cache from Python. The binding is a deployment fact recorded "
    "once by `qor store ensure --repo-cache`; a Python caller preparing a model source neither knows nor "
    "needs a mount point.";

constexpr const char* kPutFileDoc =
    "Stream a file into the CAS.\n\n"
    "`expect` is a full ObjectRef (id and length) or nothing: a digest without a length is not an "
    "admission ticket.";

constexpr const char* kPutReaderDoc =
    "Stream anything with `.read(n) -> bytes` (a network response, a socket file, a pipe) into the CAS.\n\n"
    "`expect` is required here, unlike for `put_file`: a local file can be re-read and re-hashed, but a "
    "network body arrives once, and admitting it without an expectation would mean trusting whatever the "
    "remote sent. There is no flag to turn this off. A digest or length disagreement refuses typed and "
    "commits nothing; the partial temporary file is removed on the way out. A `read` may also answer with any "
    "contiguous buffer (a memoryview, a numpy array): its bytes are copied once, straight from that memory.";

constexpr const char* kDocumentDoc =
    "A whole small object — a document.\n\n"
    "This door is bounded because it is not how weights are read: the cap says so before anything is "
    "allocated.";

constexpr const char* kCheckoutDoc =
    "Tier 2 of the projection ladder: config assets and canonical documents as ordinary files.\n\n"
    "A weight path cannot appear; the refusal says why.";

constexpr const char* kMaterializeDoc =
    "Tier 3: a private streamed copy of an already-retained carrier, named by its path in the manifest.\n\n"
    "Never a synthesis: an unretained carrier refuses.";

// The module function and the static method `Store.gc` are one collection
// pass, with one signature.
constexpr const char* kGcSignature = "gc(root, dry_run=False, *, evict_cached=False, keep_manifests=...)";
constexpr const char* kGcDoc =
    "One local reclamation pass of morvelin_core::gc: removes every blob and manifest that no repository or "
    "open ingest session names, from the filesystem census alone, under the store's exclusive lock.\n\n"
    "dry_run plans without deleting. evict_cached also drops repositories that are pure cache copies when the "
    "plain pass frees nothing, except those naming a manifest of keep_manifests. An entry at a blob path that is "
    "no regular file is left where it is and, after the pass, raised as CensusIncomplete.";

// The collection report as a dict.
py::dict gc_report(const core::gc::Report& r) {
  py::list sessions;
  for (const std::string& s : r.sessions) sessions.append(convert::to_str(s));
  py::dict out;
  out["dry_run"] = py::bool_(r.dry_run);
  out["reclaimed_bytes"] = py::int_(r.reclaimed_bytes);
  out["reclaimed_blobs"] = py::int_(r.reclaimed_blobs);
  out["reclaimed_manifests"] = py::int_(r.reclaimed_manifests);
  out["kept_bytes"] = py::int_(r.kept_bytes);
  out["kept_objects"] = py::int_(r.kept_objects);
  out["sessions"] = sessions;
  out["scratch_reaped"] = py::int_(r.scratch_reaped);
  return out;
}

// One body for both the module function and Store.gc. It takes a path and not an opened store, so
// it enters the root itself before collecting.
py::dict gc(py::handle root_arg, py::handle dry_run_arg, py::handle evict_arg, py::handle keep_arg) {
  const std::filesystem::path root = convert::path(root_arg, "root");
  const bool dry_run = convert::boolean(dry_run_arg, "dry_run");
  const bool evict_cached = convert::boolean(evict_arg, "evict_cached");
  std::vector<std::string> keep;
  for (const py::object& item : convert::sequence(keep_arg, "keep_manifests"))
    keep.push_back(convert::text(item, "keep_manifests"));
  const core::gc::Report report = errors::call_without_gil([&]() -> err::Result<core::gc::Report> {
    const core::confine::Entered entered = MV_TRY(core::store::enter_store(root));
    // Without evict_cached, `keep` is converted and type-checked but has no effect. Asking for
    // both evict_cached and dry_run is refused before a collection starts, so the refusal changes
    // nothing.
    if (!evict_cached) return core::gc::collect(root, dry_run);
    if (dry_run) return err::refuse(Code::KEY_GRAMMAR, "cached-root eviction does not support dry_run");
    return core::gc::collect_cached(root, keep);
  });
  // Entries at blob paths that are no object were left and not counted: the
  // pass ran, but the caller must hear of them, as the command line's
  // status tells, by the first one's refusal.
  if (!report.foreign.empty()) errors::raise(errors::to_py(report.foreign.front()));
  return gc_report(report);
}

// Builds the class and binds its methods. pybind11 does not accept a second registration of the
// same C++ type, so this must run only once, which is why add_store_class reaches it through
// STORE_CLASS.
py::object make_store_class() {
  py::options options;
  // Applies to what is defined while `options` is alive, so it comes before the definitions and
  // stays in scope for the add_ calls too. The signatures are written out by hand, and pybind11
  // would otherwise put its own in front of them.
  options.disable_function_signatures();
  py::class_<PyStore> cls = bind::new_class<PyStore>("Store", kStoreDoc);
  // Returns a closure for each way of opening. `which` is captured by value because the closure
  // outlives this call.
  auto opener = [](PyStore::Opener which) {
    return [which](py::handle root) { return PyStore::make(which, root); };
  };
  bind::static_method(cls, "init(root=None)", "", opener(PyStore::Opener::Init), py::arg("root") = py::none());
  bind::static_method(cls, "open(root=None)", "", opener(PyStore::Opener::Open), py::arg("root") = py::none());
  bind::static_method(cls, "ensure(root=None)", "", opener(PyStore::Opener::Ensure), py::arg("root") = py::none());
  // These defaults are repeated in add_gc, since both bind the same function; a change to one must
  // be made in the other.
  bind::static_method(cls, kGcSignature, kGcDoc, &gc, py::arg("root"), py::arg("dry_run") = false, py::kw_only(),
                      py::arg("evict_cached") = false, py::arg("keep_manifests") = py::tuple());
  cls.def("__repr__", [](const PyStore& self) {
    return convert::to_str(fmt::format("<morvelin.Store {}>", morvelin_core::sys::show(self.store().root())));
  });
  cls.def_property_readonly("root", py::cpp_function([](const PyStore& self) {
                              return convert::to_str(morvelin_core::sys::show(self.store().root()));
                            }),
                            "The store root this Store opened, as a path string.");
  cls.def_property_readonly(
      "repo_cache",
      py::cpp_function([](const PyStore& self) -> py::object {
        const auto& cache = self.store().repo_cache();
        if (!cache) return py::none();
        return convert::to_str(morvelin_core::sys::show(*cache));
      }),
      kRepoCacheDoc);
  cls.def_property_readonly(
      "implementation_sha256",
      py::cpp_function([](const PyStore&) { return convert::to_str(kImplementationSha256); }),
      "Informational native build fingerprint. No Morvelin identity or admission binds it.");

  bind::method(cls, "put_file($self, path, expect=None, expect_length=None)", kPutFileDoc, &put_file,
               py::arg("path"), py::arg("expect") = py::none(), py::arg("expect_length") = py::none());
  bind::method(cls, "put_reader($self, reader, expect, expect_length)", kPutReaderDoc, &put_reader,
               py::arg("reader"), py::arg("expect"), py::arg("expect_length"));
  bind::method(cls, "put_manifest($self, data, expect=None, expect_length=None)",
               "Strictly parse and admit canonical Manifest bytes into the typed manifests namespace.",
               &put_manifest, py::arg("data"), py::arg("expect") = py::none(),
               py::arg("expect_length") = py::none());
  bind::method(cls, "contains($self, hex)", "", &contains, py::arg("hex"));
  bind::method(cls, "objects($self)", "", &objects);
  bind::method(cls, "verify($self, hex)", "", &verify, py::arg("hex"));
  bind::method(cls, "document($self, hex, max_bytes=...)", kDocumentDoc, &document, py::arg("hex"),
               py::arg("max_bytes") = py::int_(core::checkpoint::kDocCap));
  bind::method(cls, "manifest($self, hex)",
               "Canonical manifest bytes and an optional VaskTensors header selected by its typed entry.",
               &manifest_view, py::arg("hex"));
  bind::method(cls, "walk($self, hex)",
               "The transitive walk: every blob the manifest commits, with what it was reached AS.", &walk,
               py::arg("hex"));
  bind::method(cls, "walk_vasktensors($self, hex)",
               "The selected VaskTensors closure used at run time, without the ordinary snapshot siblings.",
               &walk_vasktensors, py::arg("hex"));
  bind::method(cls, "checkout($self, hex, dest, symlink=True)", kCheckoutDoc, &checkout, py::arg("hex"),
               py::arg("dest"), py::arg("symlink") = py::bool_(true));
  bind::method(cls, "materialize($self, hex, path, dest)", kMaterializeDoc, &materialize, py::arg("hex"),
               py::arg("path"), py::arg("dest"));
  bind::method(cls, "complete_vasktensors_manifests($self)", "", &complete_vasktensors_manifests);
  bind::method(cls, "reap_holds($self)", "", &reap_holds);
  bind::method(cls, "acquire($self, manifest, objects)",
               "`ReadLease = store.acquire(manifest, object_set)`. Verifies every object first and\n"
               "registers the hold BEFORE the first byte moves.",
               &acquire, py::arg("manifest"), py::arg("objects"));
  bind::method(cls, "acquire_manifest($self, hex)",
               "Acquire over everything one manifest commits — the serving case.", &acquire_manifest,
               py::arg("hex"));
  bind::method(cls, "acquire_vasktensors($self, hex)",
               "Acquire the selected VaskTensors run-time closure, without optional snapshot siblings.",
               &acquire_vasktensors, py::arg("hex"));
  // The remaining methods are added by the other binding groups to this same class object, before
  // it is returned.
  add_root_methods(cls);
  add_source_methods(cls);
  add_repository_methods(cls);
  add_recovery_methods(cls);
  add_prepare_readers(cls);
  add_derived_methods(cls);
  add_prepare_methods(cls);
  return cls;
}

Once<py::object> STORE_CLASS;

}  // namespace

void add_store_class(py::module_& module) { add(module, "Store", STORE_CLASS.get(make_store_class)); }

void add_gc(py::module_& module) {
  def(module, kGcSignature, kGcDoc, &gc, py::arg("root"), py::arg("dry_run") = false, py::kw_only(),
      py::arg("evict_cached") = false, py::arg("keep_manifests") = py::tuple());
}

// Python's int has no limit, but pybind11 converts at most 64 bits at a time, so a wider value is
// put together from two halves.
py::int_ int_of(unsigned __int128 value) {
  const auto low = static_cast<std::uint64_t>(value);
  const auto high = static_cast<std::uint64_t>(value >> 64);
  // The common case needs no Python arithmetic. Above it, 2^64 + 5 splits into high 1 and low 5
  // and comes back as (1 << 64) | 5; the shifted half has its low 64 bits clear, so the "or" loses
  // nothing.
  if (high == 0) return py::int_(low);
  py::object shifted = py::int_(high).attr("__lshift__")(64);
  // Borrowing takes a reference of its own before the temporary result is dropped, so the returned
  // int stays alive.
  return py::reinterpret_borrow<py::int_>(shifted.attr("__or__")(py::int_(low)));
}

}  // namespace quill::store
