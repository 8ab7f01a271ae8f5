/*
 * Renders a stored plane error as one line of text by dispatching on the kind it holds, and builds
 * the two kinds that wrap foreign failures: a system call's errno, turned into text at once, and a
 * store refusal, kept whole until it is rendered.
 */
#include "plane/error.hpp"

#include <span>

namespace morvelin_plane {

namespace {

// Merges several lambdas into one callable for std::visit; without the using-declaration, call
// operators inherited from different bases would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string Error::display() const {
  // There is no catch-all lambda, so a kind added to the variant fails to compile until it gets
  // its own text here.
  return std::visit(
      Overload{
          [](const Cuda& e) {
            return fmt::format("cuda driver: {} failed with {} ({})", e.call, e.result_name, e.result);
          },
          [](const CudaUnavailable& e) { return fmt::format("cuda driver unavailable: {}", e.reason); },
          [](const BudgetExceeded& e) {
            return fmt::format("budget exceeded in {}: requested {} bytes, {} available", e.pool,
                               e.requested, e.available);
          },
          [](const Shortfall& e) {
            return fmt::format(
                "shortfall in {}: need {} bytes, {} free; evicting lower priorities is not enough, "
                "blocked by {}",
                e.pool, e.need, e.available,
                morvelin_core::err::debug_list(std::span<const std::string>(e.blockers)));
          },
          [](const BelowFloor& e) {
            return fmt::format("below floor in {}: need {} bytes, the whole budget is {}", e.pool,
                               e.need, e.budget);
          },
          [](const LeaseViolation& e) {
            return fmt::format("{} refused: {} live and {} pending lease(s) cover {}", e.operation,
                               e.live, e.pending, e.what);
          },
          [](const Poisoned& e) { return fmt::format("poisoned: {}", e.reason); },
          [](const Invalid& e) { return fmt::format("invalid: {}", e.text); },
          [](const Io& e) { return fmt::format("io: {}", e.text); },
          [](const Source& e) { return fmt::format("source: {}", e.refusal.text()); },
          [](const Closed&) { return std::string("closed"); },
      },
      kind);
}

Error Error::io(std::string_view step, int os_code) {
  // For the step "mmap host fd" the stored text is "mmap host fd: " plus the system's wording;
  // display() then puts "io: " in front.
  return Error{Io{fmt::format("{}: {}", step, morvelin_core::err::IoError::os(os_code).text())}};
}

Error Error::source(morvelin_core::err::Refusal refusal) {
  return Error{Source{std::move(refusal)}};
}

}  // namespace morvelin_plane
