// Conversion-journal reading that callers need without holding a journal
// open: the journal line (`AddedPart`), every segment object the journals of
// one session directory name (collection keeps them; custody may only name
// them), and whether the segments a journalled (or accepted) part names
// still stand in the store, so that a resumed writer keeps only parts whose
// bytes are still there.
//
// Reads only; no lock, no shared state; safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/header/header.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::journal {

// The longest journal line a reader accepts (without its line feed); a
// writer never writes one longer than kLineCap - 1.
inline constexpr std::size_t kLineCap = 65'536;

// One journalled tensor part: the line
// {"component","key","part":{"dtype","shape","inline"|"segments"},"role"}.
class AddedPart : public ids::Plain<AddedPart> {
 public:
  static constexpr std::size_t kByteCap = kLineCap;

  std::string component;
  std::string key;
  std::string role;
  header::Part part;

  // Under "ConversionJournalPart" / "ConversionJournalPart.part": WRONG_TYPE
  // "journalled shape dimension is {kind}" for a dimension that is not a
  // non-negative integer; INLINE_EXCLUSIVE "a journalled part carries
  // exactly one of inline or segments"; the Base64, dtype and ObjectRef
  // ("ConversionJournalPart.segment") readers' refusals; the part byte check
  // under "ConversionJournalPart".
  static err::Result<AddedPart> from_value(const canon::Value& value);
  canon::Value to_value() const;
  // The line a journal writes (canonical bytes, without the line feed), or
  // COUNT_CAP "{component}/{key}#{role}: journal record exceeds its cap"
  // for one past kLineCap - 1 bytes, which no reader would take back.
  err::Result<std::string> line() const;
};

// Reads journal lines from `fd` through an 8,192-byte buffer and calls
// `line(bytes)` for each line ended by a line feed (without it) until it
// returns false; a last line without its line feed, and a line over
// kLineCap (and all after it), are never passed.
// IO_FAILED "read conversion journal: {os}" on a read error.
template <class F>
err::Result<void> each_line(int fd, F&& line);

// The segment objects that every journal (`convert-*.jsonl`) of a session
// directory names, sorted by digest, each digest once (first kept). A
// missing directory names nothing. Every other failure refuses, since
// collection keeps what this lists and an unread journal would let it
// delete a conversion's work: IO_FAILED "list conversion journals: {os}",
// "open conversion journal: {os}", "read conversion journal: {os}". A torn
// or invalid line ends its own file only.
err::Result<std::vector<ids::ObjectRef>> session_objects(const std::filesystem::path& dir);

// Sorts by digest text and keeps the first of each run of equal digests.
void sort_unique(std::vector<ids::ObjectRef>& refs);

// True when every segment of `part` is a stored blob of its recorded length
// whose verification record agrees with the file (a blob without a current
// record is verified first, never trusted blindly). True for an inline part
// and for an empty segment list. Every failure reads as false.
bool segments_still_stand(const store::Store& store, const header::Part& part);

// ---------------------------------------------------------------- template

err::Result<void> read_failed(const err::IoError& e);

template <class F>
err::Result<void> each_line(int fd, F&& line) {
  std::string pending;
  std::byte buf[8192];
  while (true) {
    const ssize_t n = sys::read_retrying(fd, buf);
    if (n < 0) return read_failed(err::IoError::last());
    if (n == 0) return {};
    const char* p = reinterpret_cast<const char*>(buf);
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (p[i] != '\n') continue;
      pending.append(p + start, i - start);
      start = i + 1;
      if (pending.size() > kLineCap) return {};
      if (!line(std::string_view(pending))) return {};
      pending.clear();
    }
    pending.append(p + start, static_cast<std::size_t>(n) - start);
    // A line already over the cap can never be read: the replay ends there
    // rather than buffering a damaged file whole.
    if (pending.size() > kLineCap) return {};
  }
}

}  // namespace morvelin_core::ingest::journal
