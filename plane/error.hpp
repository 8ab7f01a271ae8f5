// The one error value of the device data plane.
//
// Every fallible plane operation returns its result or an Error; nothing is
// thrown across an operation. An Error owns all of its texts (a copy is a deep
// copy), so one stored failure — a failed fill kept in a region's state — can
// be handed to any number of waiting callers. The kinds sit in a fixed order:
// the Python face picks the exception class and code by the kind's position.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_plane {

struct Error {
  // A driver call failed. `call` is the entry point's name without its "_v2"
  // ending; it must point at static storage.
  struct Cuda {
    std::string_view call;
    std::int32_t result = 0;
    std::string result_name;  // the driver's own name for `result`
    bool operator==(const Cuda&) const = default;
  };
  // The driver library is missing or failed to initialise; remembered for the
  // life of the process.
  struct CudaUnavailable {
    std::string reason;
    bool operator==(const CudaUnavailable&) const = default;
  };
  // Taking memory would have gone past the pool's budget. `pool` is "pinned"
  // or "vram" (static storage).
  struct BudgetExceeded {
    std::string_view pool;
    std::uint64_t requested = 0;
    std::uint64_t available = 0;
    bool operator==(const BudgetExceeded&) const = default;
  };
  // The request fits the budget but evicting every eligible lower priority
  // was not enough; `available` is what is free after those evictions and
  // `blockers` names what held the rest.
  struct Shortfall {
    std::string_view pool;
    std::uint64_t need = 0;
    std::uint64_t available = 0;
    std::vector<std::string> blockers;
    bool operator==(const Shortfall&) const = default;
  };
  // The request exceeds the whole budget of the pool; nothing was evicted.
  struct BelowFloor {
    std::string_view pool;
    std::uint64_t need = 0;
    std::uint64_t budget = 0;
    bool operator==(const BelowFloor&) const = default;
  };
  // An operation that would free or close bytes met live leases; nothing
  // changed. `operation` is static text ("close", "drop", "close cursor").
  struct LeaseViolation {
    std::string_view operation;
    std::uint64_t live = 0;
    std::uint64_t pending = 0;
    std::string what;
    bool operator==(const LeaseViolation&) const = default;
  };
  // The plane's books no longer match the device; final for the plane.
  struct Poisoned {
    std::string reason;
    bool operator==(const Poisoned&) const = default;
  };
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  // A failed system call: the step, ": " and the operating system's text.
  struct Io {
    std::string text;
    bool operator==(const Io&) const = default;
  };
  // The store refused; carried unchanged so callers see the store's code.
  struct Source {
    morvelin_core::err::Refusal refusal;
    bool operator==(const Source&) const = default;
  };
  // The weight set, plane or source lease is gone; final for the handle.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };

  using Kind = std::variant<Cuda, CudaUnavailable, BudgetExceeded, Shortfall, BelowFloor,
                            LeaseViolation, Poisoned, Invalid, Io, Source, Closed>;
  Kind kind;

  // The kind's position in the fixed order (Cuda 0 … Closed 10).
  std::size_t index() const noexcept { return kind.index(); }

  // "budget exceeded in vram: requested 4096 bytes, 0 available" and so on:
  // the text events carry and the Python exception's message.
  std::string display() const;

  // A failed system call: `step` is a short lower-case phrase ("mmap host
  // fd"), `os_code` the errno it failed with.
  static Error io(std::string_view step, int os_code);
  // A store refusal met by the plane.
  static Error source(morvelin_core::err::Refusal refusal);

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> invalid(std::string text) { return fail(Error{Error::Invalid{std::move(text)}}); }

}  // namespace morvelin_plane

// Propagates a plane error out of the enclosing function; yields the value
// (or nothing for Result<void>) otherwise.
#define MVP_TRY(...)                                                      \
  ({                                                                      \
    auto&& mvp_try_result_ = (__VA_ARGS__);                               \
    if (!mvp_try_result_.has_value()) [[unlikely]]                        \
      return std::unexpected<::morvelin_plane::Error>(                    \
          std::move(mvp_try_result_).error());                            \
    std::move(mvp_try_result_).value();                                   \
  })
