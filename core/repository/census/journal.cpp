/*
 * Converts journalled tensor parts to and from their JSON lines, and works out which segments the
 * journals name and whether they are still in the store. `session_objects` takes a folder's
 * journals in name order, parses each line into an `AddedPart` and gathers its segment references,
 * one per digest. `segments_still_stand` holds a part's segments against the store's records and
 * verifies a blob that has none. A part's body is either inline bytes or a list of segments, and
 * both directions branch on that.
 */
#include "core/repository/census/journal.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/format/b64.hpp"
#include "core/format/dtype.hpp"

namespace morvelin_core::ingest::journal {

using canon::Value;
using err::Code;

namespace {

// Gives two answers: the result says that a record exists with the right length, while `present`
// tells a missing record from one of another length. The caller needs both, since only a missing
// record is worth a verification.
bool record_agrees(const store::Store& store, const ids::ObjectRef& segment, bool& present) {
  auto record = store.record_valid(segment.sha256);
  present = record.has_value();
  return present && record->length == segment.length;
}

err::Result<std::vector<std::uint64_t>> shape_of(const Value& value) {
  std::vector<std::uint64_t> dims;
  for (const Value& d : MV_TRY(canon::as_arr("ConversionJournalPart.part", "shape", value))) {
    // A dimension of 0 passes. Values are read as signed, so none exceeds the int64 maximum and
    // the cast back in `to_value` loses nothing.
    const std::int64_t* i = d.if_int();
    if (i == nullptr || *i < 0)
      return err::refusef(Code::WRONG_TYPE, "journalled shape dimension is {}", d.kind_name());
    dims.push_back(static_cast<std::uint64_t>(*i));
  }
  return dims;
}

err::Result<header::Part> part_of(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("ConversionJournalPart.part", value));
  header::Part p;
  p.dtype = MV_TRY(dtype::Dtype::parse(MV_TRY(f.req_str("dtype"))));
  p.shape = MV_TRY(shape_of(*MV_TRY(f.req("shape"))));
  const Value* in = f.opt("inline");
  const Value* segs = f.opt("segments");
  MV_TRY(f.done());
  // The two tests are equal when both fields are absent and when both are given, so one comparison
  // refuses either case.
  if ((in == nullptr) == (segs == nullptr))
    return err::refuse(Code::INLINE_EXCLUSIVE, "a journalled part carries exactly one of inline or segments");
  if (in != nullptr) {
    p.body.v = header::Body::Inline{
        MV_TRY(b64::decode(MV_TRY(canon::as_str("ConversionJournalPart.part", "inline", *in))))};
  } else {
    header::Body::Segments body;
    for (const Value& s : MV_TRY(canon::as_arr("ConversionJournalPart.part", "segments", *segs)))
      body.refs.push_back(MV_TRY(ids::ObjectRef::from_value("ConversionJournalPart.segment", s)));
    p.body.v = std::move(body);
  }
  MV_TRY(p.check_bytes("ConversionJournalPart"));
  return p;
}

}  // namespace

err::Result<AddedPart> AddedPart::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("ConversionJournalPart", value));
  AddedPart a;
  a.component = std::string(MV_TRY(f.req_str("component")));
  a.key = std::string(MV_TRY(f.req_str("key")));
  a.part = MV_TRY(part_of(*MV_TRY(f.req("part"))));
  a.role = std::string(MV_TRY(f.req_str("role")));
  MV_TRY(f.done());
  return a;
}

Value AddedPart::to_value() const {
  Value::Arr dims;
  for (std::uint64_t d : part.shape) dims.push_back(Value::integer(static_cast<std::int64_t>(d)));
  std::vector<canon::Pair> p{{"dtype", Value::str(part.dtype.name())}, {"shape", Value::arr(std::move(dims))}};
  if (const auto* in = part.body.if_inline()) {
    p.push_back({"inline", Value::str(b64::encode(in->bytes))});
  } else {
    Value::Arr segs;
    for (const auto& s : part.body.if_segments()->refs) segs.push_back(s.to_value());
    p.push_back({"segments", Value::arr(std::move(segs))});
  }
  return Value::obj({{"component", Value::str(component)},
                     {"key", Value::str(key)},
                     {"part", Value::obj(std::move(p))},
                     {"role", Value::str(role)}});
}

err::Result<std::string> AddedPart::line() const {
  std::string bytes = canonical_bytes();
  // The byte taken off leaves room for the line feed: the longest record is 65,535 bytes, or
  // 65,536 with its feed.
  if (bytes.size() > kLineCap - 1)
    return err::refusef(Code::COUNT_CAP, "{}/{}#{}: journal record exceeds its cap", component, key, role);
  return bytes;
}

// Returns a `Result<void>` so that the `each_line` template can pass it on as its own result.
err::Result<void> read_failed(const err::IoError& e) {
  return err::refusef(Code::IO_FAILED, "read conversion journal: {}", e.text());
}

void sort_unique(std::vector<ids::ObjectRef>& refs) {
  // The sort must be stable for the first of equal digests to be the earliest given: (b, 5), (a,
  // 3), (b, 7) becomes (a, 3), (b, 5).
  std::stable_sort(refs.begin(), refs.end(),
                   [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 < b.sha256; });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 == b.sha256; }),
             refs.end());
}

err::Result<std::vector<ids::ObjectRef>> session_objects(const std::filesystem::path& dir) {
  std::vector<ids::ObjectRef> out;
  auto stream = sys::DirStream::open(dir);
  if (!stream) {
    if (stream.error().os_code == ENOENT) return out;
    return err::refusef(Code::IO_FAILED, "list conversion journals: {}", stream.error().text());
  }
  auto names = stream->names();
  if (!names) return err::refusef(Code::IO_FAILED, "list conversion journals: {}", names.error().text());
  // With names sorted and lines read in order, the reference kept for a repeated digest does not
  // depend on how the folder happens to be listed.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string text = err::lossy(name);
    if (!text.starts_with("convert-") || !text.ends_with(".jsonl")) continue;
    // Opened relative to the folder that was listed, without following a link at the name;
    // O_NONBLOCK keeps a FIFO from stalling the open until a writer comes.
    const sys::Fd fd = sys::open_at(stream->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid()) {
      const err::IoError e = err::IoError::last();
      if (e.os_code == ENOENT) continue;  // discarded since the listing
      return err::refusef(Code::IO_FAILED, "open conversion journal: {}", e.text());
    }
    MV_TRY(each_line(fd.get(), [&](std::string_view line) {
      auto added = AddedPart::parse(line);
      // Returning false makes `each_line` stop with success, so the segments of earlier lines stay
      // and the next journal is still read.
      if (!added) return false;
      if (const auto* segs = added->part.body.if_segments())
        out.insert(out.end(), segs->refs.begin(), segs->refs.end());
      return true;
    }));
  }
  sort_unique(out);
  return out;
}

bool segments_still_stand(const store::Store& store, const header::Part& part) {
  const auto* segments = part.body.if_segments();
  if (segments == nullptr) return true;
  for (const auto& segment : segments->refs) {
    bool present = false;
    if (record_agrees(store, segment, present)) continue;
    if (present) return false;  // a current record of another length
    auto pinned = store.verify_pinned(segment.sha256, false);
    if (!pinned || !std::holds_alternative<store::verdict::Verified>(pinned->verdict)) return false;
    pinned->file.reset();
    // The verdict is not compared with the segment's length, so the record is looked up again; if
    // there is still none, or its length differs, the part does not stand.
    if (!record_agrees(store, segment, present)) return false;
  }
  return true;
}

}  // namespace morvelin_core::ingest::journal
