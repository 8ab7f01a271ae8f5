// Store.begin_derived and the DerivedWriter: one writer session of a derived
// transaction, owning the writer's "derived-writer" hold and the pinned
// source leases until a successful commit or fence.
//
// Two locks, never held together and never waited for with the interpreter
// lock held: the cursor lock serialises add_part and checkpoint (the cursor
// must see every acceptance in order), the hold lock guards the holds, so a
// commit waits for a source read in progress and no read outlives them.
#include <Python.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/derived/writing/begin.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/results/commit.hpp"
#include "core/derived/checkpoints/cursor.hpp"
#include "core/derived/writing/stream.hpp"
#include "core/read/lease.hpp"
#include "py/frame/convert.hpp"
#include "py/store/derived.hpp"
#include "py/documents/docs.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

namespace dv = core::derived;
using core::ids::ObjectRef;
using err::Code;

// What the writer must keep registered while it may still write: its own hold and one read lease
// per source, each lease paired with the source's alias. They sit in one struct so that a single
// std::optional in the writer can give up all of them at once. An alias is looked up by a plain
// walk over the vector.
struct DerivedGuards {
  core::meta::Hold hold;
  std::vector<std::pair<std::string, core::read::ReadLease>> leases;
};

class PyDerivedWriter {
 public:
  // Takes `begun` apart, each field moved into its own member, so nothing of it is usable
  // afterwards. From here on this object is the owner of the hold and the leases, and
  // release_holds is where it gives them back and reports failures.
  PyDerivedWriter(std::string id, std::uint64_t session, std::shared_ptr<const core::store::Store> store,
                  core::store::Store writer, std::shared_ptr<const core::meta::Meta> meta, dv::Begin begun)
      : id_(std::move(id)), session_(session), views_(std::move(begun.views)), store_(std::move(store)),
        writer_(std::move(writer)), meta_(std::move(meta)), additions_(std::move(begun.additions)),
        guards_(DerivedGuards{std::move(begun.hold), std::move(begun.leases)}) {}
  // Every call is entered in the writer's store (py/frame/confined.hpp).
  const std::filesystem::path& confined_root() const noexcept { return store_->root(); }
  // The hold and the leases have a single owner, so a second copy of the writer must not exist.
  // The mutex members rule out moving as well, which is why begin_derived hands Python a
  // unique_ptr instead of a value.
  PyDerivedWriter(const PyDerivedWriter&) = delete;
  PyDerivedWriter& operator=(const PyDerivedWriter&) = delete;

  // Converts the names while the interpreter lock is held, streams the part with it released, then
  // builds the result dict with it held again. The cursor lock covers both the acceptance and
  // note_accepted, so no other part or checkpoint comes between a part being accepted and the
  // cursor learning of it.
  py::dict add_part(py::handle component, py::handle key, py::handle role, py::handle reader) {
    const std::string c = convert::text(component, "component");
    const std::string k = convert::text(key, "key");
    const std::string r = convert::text(role, "role");
    Readable readable(py::reinterpret_borrow<py::object>(reader));
    auto written = errors::without_gil([&]() -> err::Result<core::checkpoint::Written> {
      std::lock_guard cursor_held(cursor_mu_);
      // The cursor lock is held for the whole stream, so a second add_part or a checkpoint waits
      // until this reader is used up. That also makes it right to lend out lanes_, whose buffers
      // are shared by successive parts.
      auto w = dv::add_indexed_part(writer_, *meta_, id_, session_, additions_, c, k, r, readable, &lanes_);
      if (w) note_accepted(w->part, c, k, r);
      return w;
    });
    // An exception raised by the Python reader cannot pass through the core code, so the Readable
    // keeps it. When the write failed and such an exception is present, it is raised in place of
    // the core's refusal, and the caller sees the real cause, for example its own OSError.
    if (!written && readable.has_error()) readable.raise_error();
    // Reached when the write succeeded or when the failure did not come from the reader. Any
    // leftover Python error is dropped here, so that or_refuse alone decides the outcome.
    readable.discard_error();
    const core::checkpoint::Written w = errors::or_refuse(std::move(written));
    py::dict out;
    out["bytes"] = py::int_(w.bytes);
    out["deduped_bytes"] = py::int_(w.deduped_bytes);
    out["whole_sha256"] = convert::to_str(w.whole_sha256);
    py::list objects;
    // if_segments gives null for a part whose body is not made of segments. Such a part returns an
    // empty "objects" list, so callers must not take an empty list to mean that nothing was
    // written.
    if (const auto* segs = w.part.body.if_segments()) {
      for (const ObjectRef& ref : segs->refs) {
        py::dict o;
        o["sha256"] = convert::to_str(ref.sha256);
        o["length"] = py::int_(ref.length);
        objects.append(std::move(o));
      }
    }
    out["objects"] = std::move(objects);
    return out;
  }

  // Works like add_part, with the reader's own exception preferred over the refusal, but returns
  // nothing. The cursor is dropped before the config is streamed, so even a failed add makes the
  // next checkpoint take the full path.
  void add_config(py::handle name, py::handle reader) {
    const std::string n = convert::text(name, "name");
    Readable readable(py::reinterpret_borrow<py::object>(reader));
    auto added = errors::without_gil([&] {
      {
        // A config changes the row beyond the parts the cursor can append,
        // so the next checkpoint records the full progress.
        std::lock_guard cursor_held(cursor_mu_);
        cursor_.reset();
      }
      return dv::add_config(*meta_, id_, session_, n, readable);
    });
    if (!added && readable.has_error()) readable.raise_error();
    readable.discard_error();
    errors::or_refuse(std::move(added));
  }

  // `cursor_` goes in by reference and is both read and updated by the call. The cursor lock is
  // held throughout, so no part can be accepted between the progress being recorded and the cursor
  // being brought up to date. The returned head is what the caller passes as `previous` next time.
  py::dict checkpoint(py::handle operation_id, py::handle slot, py::handle previous) {
    const std::string op = convert::text(operation_id, "operation_id");
    const std::string s = convert::text(slot, "slot");
    const std::optional<ObjectRef> prev = optional_ref(previous, "previous");
    const dv::Checkpointed done = errors::call_without_gil([&] {
      std::lock_guard cursor_held(cursor_mu_);
      return dv::checkpoint_indexed(writer_, *meta_, id_, session_, op, s, prev, cursor_);
    });
    return head_dict(done.plan, done.head);
  }

  // Holds are released only after everything inside the lambda has succeeded. Any refusal there
  // raises before release_holds, so the writer keeps its hold and leases and the caller can try
  // again or fence. After a success guards_ is empty, and a second commit is refused with
  // LEASE_REVOKED.
  py::object commit() {
    const dv::ReceiptFacts receipt = errors::call_without_gil([&]() -> err::Result<dv::ReceiptFacts> {
      std::lock_guard held(hold_mu_);
      if (!guards_) return err::refuse(Code::LEASE_REVOKED, "derived writer holds were released");
      // Having the guard object in memory is not enough: its registration may be gone from the
      // catalog. This is checked before dv::commit so that a writer without a registered hold does
      // not publish a result.
      MV_TRY(guards_->hold.still_registered());
      dv::ReceiptFacts facts = MV_TRY(dv::commit(writer_, *meta_, id_, session_));
      MV_TRY(dv::finish_writer(writer_));
      return facts;
    });
    // Must stay outside the lambda above, because release_holds locks hold_mu_ itself and a
    // std::mutex cannot be locked twice by one thread.
    release_holds();
    return docs::marshal(receipt.to_value());
  }

  // Takes no hold lock around dv::fence, so the session can be given up while a source read is
  // running; release_holds then waits for that read. The holds are released whether the answer is
  // true or false, but not when dv::fence is refused, since that raises first.
  bool fence() {
    const bool fenced = errors::call_without_gil([&] { return dv::fence(*meta_, id_, session_); });
    release_holds();
    return fenced;
  }

  // Answers from views_, which is const and set at construction, so it needs neither lock nor
  // catalog call and still works after a commit or fence.
  py::list sources() const {
    std::vector<dv::SourceFact> facts;
    for (const auto& v : views_) facts.push_back(v.fact);
    return source_facts(facts);
  }

  // Asks the catalog on each call, so it reflects what is accepted now and not what this object
  // has added. The loop binds to a member of the returned pair, which keeps the whole temporary
  // alive until the loop ends.
  py::list completed_parts() const {
    py::list out;
    for (const auto& [c, k, r] : completed().first)
      out.append(py::make_tuple(convert::to_str(c), convert::to_str(k), convert::to_str(r)));
    return out;
  }

  py::list completed_configs() const {
    py::list out;
    for (const std::string& name : completed().second) out.append(convert::to_str(name));
    return out;
  }

  // Needs no lock, because it uses only const members and the catalog. The names are converted
  // before the interpreter lock is released.
  std::uint64_t part_write_bound(py::handle component, py::handle key, py::handle role) const {
    const std::string c = convert::text(component, "component");
    const std::string k = convert::text(key, "key");
    const std::string r = convert::text(role, "role");
    return errors::call_without_gil(
        [&] { return dv::part_write_bound(*meta_, id_, session_, additions_, c, k, r); });
  }

  std::uint64_t config_write_bound(py::handle name) const {
    const std::string n = convert::text(name, "name");
    return errors::call_without_gil([&] { return dv::config_write_bound(*meta_, id_, session_, n); });
  }

  // Resolves alias, component and part in turn, each with its own refusal, then reads into the
  // caller's buffer. The hold lock is held from the lookup of the lease to the end of the read, so
  // commit and release_holds cannot take the lease away midway. Source reads on one writer
  // therefore run one at a time.
  void source_read_into(py::handle source, py::handle component, py::handle key, py::handle role, py::handle off,
                        py::handle into) {
    const std::string alias = convert::text(source, "source");
    const std::string c = convert::text(component, "component");
    const std::string k = convert::text(key, "key");
    const std::string r = convert::text(role, "role");
    const auto offset = convert::integer<std::uint64_t>(off, "off");
    // The buffer is acquired with the interpreter lock held, before the lambda runs without it.
    // Its size sets the length of the read: `off` 4096 with a 1024-byte buffer asks for bytes 4096
    // up to, but not including, 5120 of the part.
    const Writable buffer = Writable::make(into);
    errors::call_without_gil([&]() -> err::Result<void> {
      std::lock_guard held(hold_mu_);
      if (!guards_)
        return err::refuse(Code::LEASE_REVOKED, "this lease was already released — a released lease never serves bytes");
      const auto lease = std::find_if(guards_->leases.begin(), guards_->leases.end(),
                                      [&](const auto& l) { return l.first == alias; });
      if (lease == guards_->leases.end())
        return err::refusef(Code::ROOT_ABSENT, "no source alias {} on this derived writer", err::quote(alias));
      const auto view =
          std::find_if(views_.begin(), views_.end(), [&](const dv::SourceView& v) { return v.fact.alias == alias; });
      if (view == views_.end())
        return err::refusef(Code::MISSING_FIELD, "derived source: missing {}", err::quote(alias));
      // This is the list of component names recorded in the source's fact, separate from
      // view->components, which find_part searches. A name missing here is refused as outside the
      // declaration before any part is looked up.
      const auto& names = view->fact.components;
      if (std::find(names.begin(), names.end(), c) == names.end())
        return err::refusef(Code::MISSING_COMPONENT,
                            "source alias {} component {} is outside the locked target declaration",
                            err::quote(alias), err::quote(c));
      const core::header::Part* part = find_part(*view, c, k, r);
      if (!part)
        return err::refusef(Code::MISSING_TENSOR, "source alias {} has no exact part {}/{}#{}", err::quote(alias), c,
                            k, r);
      // The session is checked before the read and again after it. If another session takes over
      // in between, the call fails although bytes may already be in the buffer, so the caller must
      // ignore the buffer's contents whenever this raises.
      MV_TRY(dv::check_writer(*meta_, id_, session_));
      const std::span<std::byte> bytes = buffer.bytes();
      MV_TRY(core::read::read_part_into(lease->second, fmt::format("{}/{}#{}", c, k, r), *part, offset, bytes.size(),
                                        bytes));
      return dv::check_writer(*meta_, id_, session_);
    });
  }

  std::string repr() const {
    return fmt::format("<morvelin.DerivedWriter transaction={} writer_session_id={}>", id_, session_);
  }

 private:
  // Matches component, key and role exactly, and gives null when any of them is not found. The
  // pointer leads into `view`, so it is valid only as long as that view; here the views live in
  // the const views_ member.
  static const core::header::Part* find_part(const dv::SourceView& view, std::string_view c, std::string_view k,
                                             std::string_view r) {
    for (const auto& comp : view.components) {
      if (comp.name != c) continue;
      for (const auto& kt : comp.tensors) {
        if (kt.key != k) continue;
        for (const auto& rp : kt.tensor.parts)
          if (rp.role == r) return &rp.part;
      }
    }
    return nullptr;
  }

  // The cursor appends only parts the catalog newly accepted: the same
  // bytes accepted again leave the row's count unchanged. When the count
  // says anything else, the cursor no longer describes the row and the
  // next checkpoint takes the full path. Cursor lock held.
  void note_accepted(const core::header::Part& part, std::string_view c, std::string_view k, std::string_view r) {
    // Without a cursor there is nothing to append to, and the next checkpoint records the full
    // progress anyway.
    if (!cursor_) return;
    const auto count = core::meta::part_count(*meta_, id_);
    // With 10 parts accepted at the last checkpoint and 2 pending, `before` is 12. A catalog count
    // of 13 means this part is new and it is appended. A count of 12 means the same bytes were
    // accepted again and the cursor stays as it is. Any other count, or a failed query, drops the
    // cursor.
    const std::uint64_t before = cursor_->accepted + cursor_->pending.size();
    if (!count || *count != before + 1) {
      if (!count || *count != before) cursor_.reset();
      return;
    }
    cursor_->pending.push_back(dv::AddedPart{part, std::string(c), std::string(k), std::string(r)});
  }

  // Shared by completed_parts and completed_configs: the first list holds the accepted parts, the
  // second the config names. Each of the two makes its own query, so their answers may come from
  // different moments.
  std::pair<std::vector<dv::PartKey>, std::vector<std::string>> completed() const {
    return errors::call_without_gil([&] { return dv::completed(*meta_, id_, session_); });
  }

  // After a successful commit or fence: the holds are taken out under the
  // hold lock and released in order; a failed release is told on standard
  // error, never raised.
  void release_holds() {
    // The two locks are taken one after the other, the cursor lock in its own scope, to keep the
    // rule that they are never held together. Both may have to wait for a running call, so this
    // happens without the interpreter lock.
    std::optional<DerivedGuards> taken = errors::without_gil([&] {
      {
        // Nothing more is written: the segment buffers go now, not when
        // Python drops the writer.
        std::lock_guard cursor_held(cursor_mu_);
        lanes_.release();
      }
      std::lock_guard held(hold_mu_);
      // The exchange leaves guards_ empty, so of two callers only one receives the holds and the
      // other returns below. From then on commit and source_read_into are refused.
      return std::exchange(guards_, std::nullopt);
    });
    if (!taken) return;
    std::vector<std::string> failures = errors::without_gil([&] {
      std::vector<std::string> lines;
      // The source leases go first and the writer's hold last. A failed release is noted and the
      // loop goes on, so one bad lease does not keep the others or the hold from being released.
      for (auto& [alias, lease] : taken->leases) {
        if (auto released = std::move(lease).release(); !released)
          lines.push_back(fmt::format("DEGRADED derived-source-lease-release transaction={} — {}\n", id_,
                                      released.error().text()));
      }
      if (auto released = std::move(taken->hold).release(); !released)
        lines.push_back(fmt::format("DEGRADED derived-writer-hold-release transaction={} — {}\n", id_,
                                    released.error().text()));
      return lines;
    });
    // Printing through Python needs the interpreter lock, so the messages were collected first and
    // are written here. The "%s" keeps a percent sign inside an error text from being read as a
    // format directive.
    for (const std::string& line : failures) PySys_FormatStderr("%s", line.c_str());
  }

  const std::string id_;
  const std::uint64_t session_;
  const std::vector<dv::SourceView> views_;
  // Declared before writer_ because members are destroyed in reverse order: the writer store goes
  // first, while the store it depends on still exists.
  const std::shared_ptr<const core::store::Store> store_;  // keeps the store alive for the writer store
  const core::store::Store writer_;
  const std::shared_ptr<const core::meta::Meta> meta_;
  const dv::Additions additions_;
  std::mutex cursor_mu_;
  std::optional<dv::CheckpointCursor> cursor_;  // guarded by cursor_mu_
  core::checkpoint::SegmentLanes lanes_;         // guarded by cursor_mu_
  mutable std::mutex hold_mu_;
  std::optional<DerivedGuards> guards_;  // guarded by hold_mu_
};

// Parses all arguments while the interpreter lock is held, then opens the transaction and the
// writer store without it. Errors come back from the lambda as results and become Python
// exceptions only at or_refuse, once the lock is held again.
py::object begin_derived(const PyStore& self, py::handle transaction_id, py::handle writer_session_id,
                         py::handle sources, py::handle targets, py::handle configs, py::handle order,
                         py::handle max_new_bytes, py::handle files, py::handle work_fingerprint,
                         py::handle checkpoint) {
  std::string id = convert::text(transaction_id, "transaction_id");
  const auto session = convert::integer<std::uint64_t>(writer_session_id, "writer_session_id");
  dv::Declaration d = declaration_args(sources, targets, configs, order, max_new_bytes, files, work_fingerprint);
  const std::optional<ObjectRef> head = optional_ref(checkpoint, "checkpoint");
  const core::meta::Meta& meta = self.derived_meta();
  auto opened = errors::without_gil([&]() -> err::Result<std::pair<dv::Begin, core::store::Store>> {
    // From this line on `begun` carries a registered hold and the source leases, so each later way
    // out must either pass them on or release them. A refusal by dv::begin itself returns here,
    // before there is anything to clean up.
    dv::Begin begun = MV_TRY(dv::begin(self.store(), meta, id, session, std::move(d), unretained(), head));
    auto writer = dv::writer_store(self.store());
    if (!writer) {
      // Nothing will own these holds: give them back now rather than
      // leaving their markers for the reaper to find after this process.
      dv::release_guards(*self.meta(), std::move(begun.hold), std::move(begun.leases));
      return std::unexpected(std::move(writer.error()));
    }
    return std::pair{std::move(begun), std::move(*writer)};
  });
  auto [begun, writer] = errors::or_refuse(std::move(opened));
  return py::cast(std::make_unique<PyDerivedWriter>(std::move(id), session, self.shared_store(), std::move(writer),
                                                    self.meta(), std::move(begun)));
}

// The method texts carry hand-written signatures, so pybind11's generated ones are switched off.
// The `options` object restores the earlier setting when it goes out of scope, and so must live
// until the last method is bound.
py::object make_writer_class() {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyDerivedWriter> cls = bind::new_class<PyDerivedWriter>(
      "DerivedWriter", "One writer session of a derived transaction, opened by Store.begin_derived.");
  using py::arg;
  bind::method(cls, "add_part($self, component, key, role, reader)",
               "Stream one declared physical role from `reader.read(n)`; exactly its declared bytes. `read` may "
               "answer with bytes or any contiguous buffer (a memoryview or numpy array over the producer's "
               "memory), copied once.",
               &PyDerivedWriter::add_part, arg("component"), arg("key"), arg("role"), arg("reader"));
  bind::method(cls, "add_config($self, name, reader)", "Stream one declared added or derived config.",
               &PyDerivedWriter::add_config, arg("name"), arg("reader"));
  bind::method(cls, "checkpoint($self, operation_id, slot, *, previous=None)",
               "Make the accepted progress durable and portable; `previous` is the last head\n"
               "acknowledged on the caller's side.",
               &PyDerivedWriter::checkpoint, arg("operation_id"), arg("slot"), py::kw_only(),
               arg("previous") = py::none());
  bind::method(cls, "commit($self)", "Commit the transaction and release the writer's holds; the receipt.",
               &PyDerivedWriter::commit);
  bind::method(cls, "fence($self)", "Give up this writer session and release the writer's holds.",
               &PyDerivedWriter::fence);
  bind::method(cls, "sources($self)",
               "Effective exact sources after Morvelin has checked installed identity and closure.",
               &PyDerivedWriter::sources);
  bind::method(cls, "completed_parts($self)", "The accepted (component, key, role) parts.",
               &PyDerivedWriter::completed_parts);
  bind::method(cls, "completed_configs($self)", "The accepted config names.", &PyDerivedWriter::completed_configs);
  bind::method(cls, "part_write_bound($self, component, key, role)", "The byte count of one declared part.",
               &PyDerivedWriter::part_write_bound, arg("component"), arg("key"), arg("role"));
  bind::method(cls, "config_write_bound($self, name)", "The most bytes one declared config may have.",
               &PyDerivedWriter::config_write_bound, arg("name"));
  bind::method(cls, "source_read_into($self, source, component, key, role, off, into)",
               "Read one semantic source-part range through its pinned verified descriptor set.\n"
               "ObjectRefs never cross this author door: Morvelin resolves the exact locked header,\n"
               "including inline parts and segmented ranges.",
               &PyDerivedWriter::source_read_into, arg("source"), arg("component"), arg("key"), arg("role"),
               arg("off"), arg("into"));
  cls.def("__repr__", &PyDerivedWriter::repr);
  return cls;
}

// Filled when add_derived_writer_class asks for it and not during static initialisation, when
// there may be no interpreter to create a class in.
Once<py::object> WRITER_CLASS;

}  // namespace

// `work_fingerprint` is keyword-only and has no default, so a caller cannot leave it out by
// accident, whereas `files` and `checkpoint` may be omitted and arrive as None.
void add_begin_derived(py::class_<PyStore>& cls) {
  using py::arg;
  bind::method(cls,
               "begin_derived($self, transaction_id, writer_session_id, sources, targets, configs, order, "
               "max_new_bytes, files=None, *, work_fingerprint, checkpoint=None)",
               "Open one exact derived transaction. Python supplies typed plain values; the canonical\n"
               "declaration bytes are constructed and locked only by Morvelin.",
               &begin_derived, arg("transaction_id"), arg("writer_session_id"), arg("sources"), arg("targets"),
               arg("configs"), arg("order"), arg("max_new_bytes"), arg("files") = py::none(), py::kw_only(),
               arg("work_fingerprint"), arg("checkpoint") = py::none());
}

// Must have run before begin_derived is called from Python, because pybind11 cannot convert a
// PyDerivedWriter whose class is not registered yet.
void add_derived_writer_class(py::module_& module) {
  add(module, "DerivedWriter", WRITER_CLASS.get(make_writer_class));
}

}  // namespace quill::store
