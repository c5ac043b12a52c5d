// Result<T, E>: the return type of every fallible operation.
//
// A Result holds either a value or a typed error. Errors travel up by value;
// callers add context by converting one error type into another. The
// DOVRA_TRY macro unwraps a value or returns the error from the enclosing
// function (it relies on GNU statement expressions, which GCC and Clang have).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "dovra-support/panic.hpp"

namespace dovra::support {

// Wraps an error so that it converts into any Result whose error type can be
// built from it.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
[[nodiscard]] Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// The success value of Result<void, E>.
struct Ok {};
inline constexpr Ok ok{};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool is_ok() const noexcept { return v_.index() == 0; }
  bool is_err() const noexcept { return v_.index() == 1; }
  explicit operator bool() const noexcept { return is_ok(); }

  T& value() & { check_ok(); return std::get<0>(v_); }
  const T& value() const& { check_ok(); return std::get<0>(v_); }
  T&& value() && { check_ok(); return std::get<0>(std::move(v_)); }
  E& error() & { check_err(); return std::get<1>(v_); }
  const E& error() const& { check_err(); return std::get<1>(v_); }
  E&& error() && { check_err(); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return is_ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!is_ok()) panic("called value() on an error result");
  }
  void check_err() const {
    if (!is_err()) panic("called error() on a success result");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result(Ok) : ok_(true) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Err<G>&& e) : ok_(false), e_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G>
    requires std::is_constructible_v<E, const G&>
  Result(const Err<G>& e) : ok_(false), e_(std::in_place_index<1>, e.error) {}

  bool is_ok() const noexcept { return ok_; }
  bool is_err() const noexcept { return !ok_; }
  explicit operator bool() const noexcept { return ok_; }

  void value() const {
    if (!ok_) panic("called value() on an error result");
  }
  E& error() & { check_err(); return std::get<1>(e_); }
  const E& error() const& { check_err(); return std::get<1>(e_); }
  E&& error() && { check_err(); return std::get<1>(std::move(e_)); }

 private:
  void check_err() const {
    if (ok_) panic("called error() on a success result");
  }
  bool ok_;
  std::variant<std::monostate, E> e_;
};

}  // namespace dovra::support

// Unwraps a Result: evaluates to its value, or returns its error (converted
// to the enclosing function's error type) from the enclosing function.
#define DOVRA_TRY(...)                                                   \
  ({                                                                     \
    auto&& dovra_try_result_ = (__VA_ARGS__);                            \
    if (!dovra_try_result_)                                              \
      return ::dovra::support::Err{std::move(dovra_try_result_).error()}; \
    std::move(dovra_try_result_).value();                                \
  })
