/*
 * Reads the custody records of ingest sessions and gathers the digests they name. `live` lists the
 * session folders and calls `read_session` for each, which opens the record below the store's
 * root, reads it under a byte limit and passes it to `Custody::parse`. The result is a map keyed
 * by digest, which `to_value` and `rows` walk in the same order. A missing folder or record gives
 * an empty result, while a record that cannot be opened, read or parsed is refused, so a caller
 * can tell no custody from unreadable custody.
 */
#include "core/repository/census/custody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/store/handle/paths.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::ingest::custody {

namespace fs = std::filesystem;
using canon::Value;
using err::Code;

err::Result<void> check_evidence(std::string_view e) {
  bool ok = !e.empty() && e.size() <= 1024;
  // The range starts one past the space (0x20), so spaces, control bytes, DEL and every byte of a
  // multi-byte UTF-8 character fail.
  for (unsigned char c : e) ok = ok && c >= 0x21 && c <= 0x7e;
  if (!ok) return err::refuse(Code::KEY_GRAMMAR, "custody evidence is 1..=1024 printable ASCII bytes without spaces");
  return {};
}

std::unexpected<err::Refusal> io(std::string_view step, const err::IoError& e) {
  return err::refusef(Code::IO_FAILED, "source custody {}: {}", step, e.text());
}

err::Result<Custody> Custody::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("Custody", value));
  if (MV_TRY(f.req_str("format")) != kFormat)
    return err::refuse(Code::WRONG_TYPE, "source custody has an unknown format");
  Custody c;
  for (const Value& item : MV_TRY(canon::as_arr("Custody", "objects", *MV_TRY(f.req("objects"))))) {
    canon::Fields e = MV_TRY(canon::Fields::open("Custody.objects", item));
    const std::string_view evidence = MV_TRY(e.req_str("evidence"));
    ids::ObjectRef ref = MV_TRY(ids::ObjectRef::from_value("Custody.object", *MV_TRY(e.req("object"))));
    MV_TRY(e.done());
    MV_TRY(check_evidence(evidence));
    // `emplace` leaves an existing entry alone and reports false, so a second object with the same
    // digest is refused even when its length or evidence differs.
    if (!c.objects.emplace(std::move(ref.sha256), std::pair{ref.length, std::string(evidence)}).second)
      return err::refuse(Code::DUPLICATE_KEY, "source custody repeats an object");
  }
  MV_TRY(f.done());
  return c;
}

Value Custody::to_value() const {
  Value::Arr items;
  items.reserve(objects.size());
  for (const auto& [digest, held] : objects)
    items.push_back(Value::obj(
        {{"evidence", Value::str(held.second)}, {"object", ids::ObjectRef{digest, held.first}.to_value()}}));
  return Value::obj({{"format", Value::str(kFormat)}, {"objects", Value::arr(std::move(items))}});
}

std::vector<std::pair<ids::ObjectRef, std::string>> Custody::rows() const {
  std::vector<std::pair<ids::ObjectRef, std::string>> out;
  out.reserve(objects.size());
  for (const auto& [digest, held] : objects) out.emplace_back(ids::ObjectRef{digest, held.first}, held.second);
  return out;
}

err::Result<Custody> read_session(const fs::path& root, std::string_view session) {
  const fs::path rel = fs::path("tmp") / "ingest" / session / "custody.json";
  // From the store's root with no link followed, as every session file is
  // reached.
  const sys::Fd fd = sys::open_below(root, rel.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    const err::IoError e = err::IoError::last();
    // A session that never wrote a record and one removed since it was listed both read as holding
    // nothing.
    if (e.os_code == ENOENT) return Custody{};
    return io("open", e);
  }
  // The limit is 67,108,865 bytes, one over the cap, so a record of exactly the cap still fits
  // below it.
  auto bytes = store::read_bounded(fd.get(), kByteCap + 1);
  if (!bytes) return io("read", bytes.error());
  return Custody::parse(*bytes);
}

err::Result<std::set<std::string, std::less<>>> live(const fs::path& root) {
  std::set<std::string, std::less<>> out;
  const fs::path sessions = root / "tmp" / "ingest";
  // The sessions are the store's own folder's: a link at `tmp/ingest` is
  // refused, never walked.
  auto dir = sys::DirStream::open(sessions, sys::Links::NoFollow);
  if (!dir) {
    if (dir.error().os_code == ENOENT) return out;
    return err::refusef(Code::IO_FAILED, "list sessions: {}", dir.error().text());
  }
  auto names = dir->names();
  if (!names) return err::refusef(Code::IO_FAILED, "list sessions: {}", names.error().text());
  // In name order, so that of several unreadable sessions the first is named.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    struct ::stat st;
    // A link at a session's name is read as a session, whose read below
    // refuses it: it might keep anything, so it stops whoever asks.
    if (::fstatat(dir->fd(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    // One refused record ends the whole walk, because a partial set would leave out digests that
    // are in custody.
    const Custody c = MV_TRY(read_session(root, err::lossy(name)));
    for (const auto& [digest, held] : c.objects) out.insert(digest);
  }
  return out;
}

}  // namespace morvelin_core::ingest::custody
