// Calls into a store of another user, kept to what that user may do there.
//
// Root's calls on a Store (and on what keeps one: a derived writer, an
// operation) run under the store owner's ids and without following links
// beneath its root, as the program's commands do (core/base/os/confine.hpp).
// The module enters the store around each call, on the calling thread and
// every thread the call starts, and leaves it when the call returns, so the
// caller's own Python code between calls keeps its own rights.
//
// `confined(f)` wraps a binding whose first parameter is such an object (a
// type with `confined_root()`); any other callable is returned as it is.
#pragma once

#include <concepts>
#include <filesystem>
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

template <class F, class R, class Self, class... A>
auto wrap(F&& f, std::type_identity<R(Self, A...)>) {
  if constexpr (Confined<std::remove_cvref_t<Self>>) {
    return [f = std::forward<F>(f)](Self self, A... a) -> R {
      const morvelin_core::confine::Entered entered = enter(self.confined_root());
      return f(std::forward<Self>(self), std::forward<A>(a)...);
    };
  } else {
    return std::forward<F>(f);
  }
}

template <class F, class R>
auto wrap(F&& f, std::type_identity<R()>) {
  return std::forward<F>(f);
}

}  // namespace detail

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
