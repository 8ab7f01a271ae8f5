// Calls into a store of another user, kept to what that user may do there.
//
// Root's calls on a Store (and on what keeps one: a derived writer, an
// operation) run under the store owner's ids and without following links
// beneath its root, as the program's commands do (core/base/os/confine.hpp).
// The module enters the store around each call, on the calling thread and
// every thread the call starts, and leaves it when the call returns, so the
// caller's own Python code between calls keeps its own rights.
//
// `confined(f)` wraps a binding any of whose parameters is such an object (a
// type with `confined_root()`): a function, a lambda or a member function of
// the type; any other callable is returned as it is. Every store a call
// names is entered, in the order of its parameters, so a call that moves
// bytes between two stores acts in each as its owner; two stores of
// different owners in one call of root's are refused, naming both, as the
// program refuses them in one command. A method bound on such a type must
// be one that `confined` wraps (`enters<F>`), checked where it is bound, so
// that no call on it runs outside the store's confinement.
#pragma once

#include <array>
#include <concepts>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/base/os/confine.hpp"
#include "core/base/os/sys.hpp"
#include "py/frame/errors.hpp"

namespace quill::confined_calls {

template <class T>
concept Confined = requires(const T& t) {
  { t.confined_root() } -> std::convertible_to<const std::filesystem::path&>;
};

// The store at `root` entered on this thread, or its refusal raised.
inline morvelin_core::confine::Entered enter(const std::filesystem::path& root) {
  auto entered = morvelin_core::confine::enter(root);
  if (!entered)
    errors::or_refuse(morvelin_core::err::Result<void>(
        morvelin_core::sys::classify_io("enter Store at " + morvelin_core::sys::show(root), entered.error())));
  return std::move(*entered);
}

namespace detail {

template <class F>
struct Signature {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using type = R(A...);
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using type = R(A...);
};

template <class F, class = void>
struct Of {};
template <class F>
struct Of<F, std::void_t<decltype(&F::operator())>> : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Of<R (*)(A...)> : Signature<R (*)(A...)> {};
// A member function takes its object first, as pybind11 passes it.
template <class C, class R, class... A>
struct Of<R (C::*)(A...)> {
  using type = R(C&, A...);
};
template <class C, class R, class... A>
struct Of<R (C::*)(A...) const> {
  using type = R(const C&, A...);
};

template <class Sig>
struct Stores : std::integral_constant<std::size_t, 0> {};
template <class R, class... A>
struct Stores<R(A...)> : std::integral_constant<std::size_t, (std::size_t{Confined<std::remove_cvref_t<A>>} + ... + 0)> {};

// Enters the store `a` names, if it names one, into the next free guard.
template <class T, std::size_t N>
void enter_one(const T& a, std::array<morvelin_core::confine::Entered, N>& into, std::size_t& next) {
  if constexpr (Confined<T>) into[next++] = enter(a.confined_root());
}

template <class F, class R, class... A>
auto wrap(F&& f, std::type_identity<R(A...)>) {
  constexpr std::size_t n = Stores<R(A...)>::value;
  if constexpr (n > 0) {
    return [f = std::forward<F>(f)](A... a) -> R {
      // Left in the reverse order of entry (the array's own), so the first
      // store's guard puts the thread back where it was.
      std::array<morvelin_core::confine::Entered, n> entered;
      std::size_t next = 0;
      (enter_one(std::as_const(a), entered, next), ...);
      return std::invoke(f, std::forward<A>(a)...);
    };
  } else {
    return std::forward<F>(f);
  }
}

}  // namespace detail

// Whether `confined` enters a store around calls of `F`.
template <class F>
constexpr bool enters() {
  using D = std::decay_t<F>;
  if constexpr (requires { typename detail::Of<D>::type; })
    return detail::Stores<typename detail::Of<D>::type>::value > 0;
  else
    return false;
}

template <class F>
auto confined(F&& f) {
  using D = std::decay_t<F>;
  if constexpr (requires { typename detail::Of<D>::type; }) {
    return detail::wrap(std::forward<F>(f), std::type_identity<typename detail::Of<D>::type>());
  } else {
    return std::forward<F>(f);
  }
}

}  // namespace quill::confined_calls
