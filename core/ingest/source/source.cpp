// Carrier inputs, carrier reading and carrier identity.
#include "core/ingest/source/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/sha256.hpp"
#include "core/base/values/utf8.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::ingest::source {

using err::Code;
using err::Result;

CarrierSet CarrierSet::of(std::span<const CarrierInput> inputs) {
  CarrierSet set;
  for (const CarrierInput& in : inputs)
    if (in.member) set.members.insert_or_assign(*in.member, in.path);
  return set;
}

Result<carrier::Read> read_header_only(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO planted at the name cannot hang the planner.
  sys::Fd fd = sys::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) return std::unexpected(carrier::io(fmt::format("read {}", sys::show(path)), err::IoError::last()));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(carrier::io(fmt::format("read {}", sys::show(path)), err::IoError::last()));
  if (!S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{}: a bare header must be a regular file", sys::show(path));
  const auto cap = carrier::kHeaderCap;
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(carrier::over_header_cap(path, static_cast<std::uint64_t>(st.st_size)));
  std::string json;
  // One byte past the cap tells a file that grew after the check from one
  // at the cap.
  if (!sys::read_to_end(fd.get(), json, static_cast<std::size_t>(cap) + 1))
    return std::unexpected(carrier::io(fmt::format("read {}", sys::show(path)), err::IoError::last()));
  if (json.size() > cap) return std::unexpected(carrier::over_header_cap(path, json.size()));
  const std::uint64_t n = json.size();
  carrier::Read out;
  out.header = MV_TRY(carrier::parse_header(json, n + 8, false, 0));
  out.raw.reserve(json.size() + 8);
  for (int i = 0; i < 8; ++i) out.raw.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.raw += json;
  return out;
}

Result<carrier::Read> read_carrier(const CarrierInput& input, const CarrierSet& set) {
  std::string name;
  if (input.member) {
    name = *input.member;
  } else {
    std::string file = input.path.filename().string();
    if (utf8::valid(file)) name = std::move(file);
  }
  if (name.size() >= 11 && name.ends_with(".index.json")) {
    std::optional<carrier::MemberContext> context;
    if (input.member) context = carrier::MemberContext{*input.member, &set.members};
    return carrier::read_sharded(input.path, context);
  }
  if (name.size() >= 5 && name.ends_with(".json")) return read_header_only(input.path);
  // One open serves the checks and the raw bytes, so the identity names
  // exactly the header that passed them, even if the file is replaced.
  return carrier::read_carrier(input.path);
}

Result<carrier::Read> read_carrier_at(const std::filesystem::path& path) {
  return read_carrier(CarrierInput{path, std::nullopt}, CarrierSet{});
}

std::string source_digest(const carrier::SourceHeader& header, std::string_view raw) {
  canon::Value doc = canon::Value::obj({
      {"carrier_header_sha256", canon::Value::str(sha256::hex_digest(raw))},
      {"data_start", canon::Value::integer(static_cast<std::int64_t>(header.data_start))},
      {"file_len", canon::Value::integer(static_cast<std::int64_t>(header.data_end))},
      {"tensors", canon::Value::integer(static_cast<std::int64_t>(header.tensors.size()))},
  });
  return ids::object_id(canon::write(doc));
}

}  // namespace morvelin_core::ingest::source
