// Refusals: the one error value of every fallible core operation.
//
// A Refusal is a code from a closed list of 152 (fixed ordinals, only the
// names ever leave the process) and a detail sentence. Every fallible call
// returns Result<T> = std::expected<T, Refusal>; no exception crosses a core
// operation. The helpers below render caller text in the one quoted literal
// form used by every message, so no module writes its own escaping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace morvelin_core::err {

#define MV_REFUSAL_CODES(X) \
X(NONCANONICAL_ENCODING) X(DUPLICATE_KEY) X(UNKNOWN_FIELD) X(MISSING_FIELD) X(WRONG_TYPE)  \
X(NON_INTEGER_NUMBER) X(NUMBER_RANGE) X(NON_ASCII_FIELD) X(MALFORMED_JSON) X(MALFORMED_CBOR)  \
X(TRAILING_BYTES) X(DEPTH_CAP) X(SIZE_CAP) X(COUNT_CAP) X(KEY_GRAMMAR) X(MALFORMED_DIGEST) X(UNKNOWN_FORMAT)  \
X(OBJECT_ID_MISMATCH) X(LENGTH_MISMATCH) X(ARITH_OVERFLOW) X(DIVISION_REMAINDER) X(ZERO_ELEMENT)  \
X(RANK_CAP) X(SHAPE_MISMATCH) X(DTYPE_MISMATCH) X(DTYPE_UNKNOWN) X(BYTE_LENGTH_MISMATCH)  \
X(EMPTY_COMPONENTS) X(MISSING_TENSOR) X(ROLE_SET_MISMATCH) X(UNCITED_ENCODING) X(UNKNOWN_ENCODING)  \
X(ENCODING_MISMATCH) X(INLINE_EXCLUSIVE) X(INLINE_THRESHOLD) X(BAD_BASE64) X(SORT_ORDER) X(TOTAL_REFS_CAP)  \
X(TOTAL_BYTES_CAP) X(UNKNOWN_TO_LOCAL_CAPABILITY) X(OPTIONAL_ROLE_FORBIDDEN) X(UNKNOWN_RELATION)  \
X(VECTORS_REQUIRED) X(PATH_ILLEGAL) X(PATH_ORDER) X(PATH_PARENT_MISSING) X(PATH_CASE_COLLISION)  \
X(PATH_RESERVED) X(PATH_DIGEST_MISMATCH) X(ATTACHMENT_CARDINALITY) X(WHOLE_DIGEST_MISMATCH)  \
X(NOT_CONTAINED) X(CAPABILITY_UNQUALIFIED) X(VECTOR_MISMATCH) X(STORE_ERA) X(STORE_ROOT_ABSENT)  \
X(CAPACITY_EXHAUSTED) X(OBJECT_ABSENT) X(OBJECT_CORRUPT) X(RANGE_BOUNDS) X(NOT_REGULAR_FILE)  \
X(PERMISSION_DENIED) X(IO_FAILED) X(PICKLE_REFUSED) X(UNREGISTERED_ENCODING) X(EVIDENCE_ARM_AMBIGUOUS)  \
X(CROSS_SUBJECT_REPLAY) X(ARCHIVE_REFUSED) X(GGUF_REFUSED) X(CARRIER_HEADER_CAP) X(CARRIER_GEOMETRY)  \
X(CARRIER_TRUNCATED) X(CARRIER_OVERLAP) X(GGUF_MAGIC_ABSENT) X(GGUF_VERSION_UNSUPPORTED)  \
X(GGUF_METADATA_TRUNCATED) X(GGUF_TYPE_UNKNOWN) X(GGUF_GEOMETRY) X(GGUF_ARCH_UNDECLARED)  \
X(GGUF_ARCH_MIXED) X(GGUF_SHAPE_UNRECOVERABLE) X(GGUF_CARRIER_TRUNCATED)  \
X(GGUF_ENCODING_NOT_REVIEWED) X(UNREGISTERED_FINGERPRINT) X(AMBIGUOUS_CLASSIFICATION)  \
X(PROFILE_REQUIRED) X(TENSOR_SCHEMA_MISMATCH) X(DIALECT_MISMATCH) X(CONVERTS_NOTHING)  \
X(MISSING_COMPANION_ROLE) X(DOUBLE_ENCODE) X(REMEDY_FROM_TARGET) X(GOLDEN_MISMATCH) X(PLACEMENT_UNFIT)  \
X(CONVERT_SIZE_CAP) X(SEAM_UNBANKED) X(QUOTA_EXHAUSTED) X(ROOT_EXPIRED) X(ROOT_ABSENT)  \
X(TRANSACTION_CONFLICT) X(TRANSACTION_CLOSED) X(WRITER_FENCED) X(ARTIFACT_INCOMPLETE)  \
X(DISPOSITION_CONFLICT) X(BUFFER_SIZE) X(SHORT_READ) X(LEASE_NOT_COVERED) X(LEASE_REVOKED)  \
X(TRAVERSAL_INCOMPLETE) X(TRAVERSAL_ORDER_MISMATCH) X(CONSTRUCTION_ORDER_REQUIRED)  \
X(PERMUTE_NOT_BLOCK_GRANULAR) X(SLOT_STARVED) X(FD_HEADROOM) X(PLATFORM_UNSUPPORTED)  \
X(PROJECTION_WEIGHT_PATH) X(BLOB_NOT_RETAINED) X(MISSING_COMPONENT) X(EXTRA_COMPONENT) X(EXTRA_TENSOR)  \
X(UNCLASSIFIED_EXTRAS) X(STAMP_MISMATCH) X(EVIDENCE_NOT_RESIDENT) X(VERIFIER_OUTPUT_INCOMPLETE)  \
X(LOCK_CONTENDED) X(ROOT_GENERATION) X(CENSUS_INCOMPLETE) X(SWEEP_SET_INCOMPLETE) X(SNAPSHOT_PINNED)  \
X(STORE_BUSY) X(DURABILITY_UNPROVEN) X(RECLAIM_NOT_PERMITTED) X(RECLAIM_INSUFFICIENT) X(JOURNAL_STALE)  \
X(SOURCE_NOT_ALLOWED) X(REDIRECT_REFUSED) X(HUB_UNREACHABLE) X(HUB_REFUSED) X(TLS_UNTRUSTED)  \
X(REF_NOT_FOUND) X(CREDENTIAL_REQUIRED) X(TRANSFER_FAILED) X(DEADLINE_EXCEEDED) X(STALLED)  \
X(REPOSITORY_FULL) X(REPOSITORY_CONFLICT) X(REPOSITORY_ABSENT) X(CHECKPOINT_CONFLICT)  \
X(CHECKPOINT_ABSENT) X(CHECKPOINT_REFERENCED) X(RELEASE_CONFLICT) X(RELEASE_ABSENT) \

enum class Code : std::uint8_t {
#define MV_CODE_ENUM(name) name,
  MV_REFUSAL_CODES(MV_CODE_ENUM)
#undef MV_CODE_ENUM
};

inline constexpr std::size_t kCodeCount = 152;

// The code's name, e.g. "NUMBER_RANGE" for ordinal 6. Total over all codes.
std::string_view as_str(Code code) noexcept;
// The code whose name is `name`, if any.
std::optional<Code> code_from_name(std::string_view name) noexcept;

struct Refusal {
  Code code;
  std::string detail;

  // "CODE: detail" — what the command line prints after "REFUSED ".
  std::string text() const;
  // Refusal { code: CODE, detail: "..." } — diagnostics only.
  std::string debug() const;
  bool operator==(const Refusal&) const = default;
};

template <class T>
using Result = std::expected<T, Refusal>;

// A failure with a fixed message; converts into any Result<T>.
inline std::unexpected<Refusal> refuse(Code code, std::string_view message) {
  return std::unexpected<Refusal>(Refusal{code, std::string(message)});
}

// A failure whose message is formatted at the call site.
template <class... Args>
std::unexpected<Refusal> refusef(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Refusal>(Refusal{code, fmt::format(f, std::forward<Args>(args)...)});
}

// SIZE_CAP "{n} bytes exceeds cap {cap}", after "{context}: " when a
// context is given: the one wording of bytes past their cap, whether a
// document's, a header's or a file's.
Refusal over_cap(std::uint64_t n, std::uint64_t cap, std::string_view context = {});

// The quoted literal form: "text" with \" \\ \t \r \n \0 escapes and \u{hex}
// for other control or unprintable characters. Bytes that are not valid
// UTF-8 are written \x{hh} so that nothing is lost.
std::string quote(std::string_view text);

// The one-line form of outside text, for logs and event streams: invalid
// UTF-8 as U+FFFD (as `lossy`), then the escapes of the quoted form without
// quotes (backslash doubled, \t \r \n \0, \u{hex} for control and
// unprintable characters), so a peer's text can neither end a line nor
// pass for an escape. Printable non-ASCII text stays.
std::string one_line(std::string_view bytes);

// The character literal form of one character: 'c' with \' \\ \t \r \n \0
// escapes and \u{hex} for other control or unprintable characters; the
// double quote stands as it is. Used where a message names a single byte.
std::string quote_char(char32_t ch);

// Some(3) / None.
template <class T>
std::string debug_option(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}
// Some("text") / None, the text in the quoted literal form.
std::string debug_option_str(const std::optional<std::string>& v);
// ["a", "b"]: a list of texts, each in the quoted literal form.
std::string debug_list(std::span<const std::string> items);
std::string debug_list(std::span<const std::string_view> items);

// A failed system call (its errno kept as it was) or an I/O failure the
// program raises itself. Store code keeps errors in this form until
// sys::classify_io turns them into a refusal naming the failed step.
struct IoError {
  // The operating system's error number; 0 for an error the program raised.
  int os_code = 0;
  // For a program-raised error: whether it is of the permission-denied kind.
  bool denied = false;
  // For a program-raised error: its own message.
  std::string message;

  // The error of a failed call, from errno as it stands; read it before
  // anything else can overwrite errno.
  static IoError last() noexcept;
  static IoError os(int code) noexcept { return IoError{code, false, {}}; }
  static IoError permission_denied(std::string message) {
    return IoError{0, true, std::move(message)};
  }
  static IoError other(std::string message) { return IoError{0, false, std::move(message)}; }

  // EACCES or EPERM, or a program-raised error of that kind.
  bool is_permission_denied() const noexcept;
  // strerror(errno) + " (os error N)", or the program's own message.
  std::string text() const;
};

// Text of bytes that may not be UTF-8 (paths above all), with each maximal
// invalid subsequence shown as one U+FFFD replacement character.
std::string lossy(std::string_view bytes);

}  // namespace morvelin_core::err

// Propagates a refusal out of the enclosing function; yields the value
// (or nothing for Result<void>) otherwise.
#define MV_TRY(...)                                                        \
  ({                                                                       \
    auto&& mv_try_result_ = (__VA_ARGS__);                                 \
    if (!mv_try_result_.has_value()) [[unlikely]]                          \
      return std::unexpected<::morvelin_core::err::Refusal>(               \
          std::move(mv_try_result_).error());                              \
    std::move(mv_try_result_).value();                                     \
  })

template <>
struct fmt::formatter<morvelin_core::err::Code> : fmt::formatter<std::string_view> {
  auto format(morvelin_core::err::Code c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(morvelin_core::err::as_str(c), ctx);
  }
};
