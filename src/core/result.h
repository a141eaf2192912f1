// Result<T, E>: the value of a fallible operation, or its error.
//
// The engine reports failures as values; nothing throws across it. A Result
// holds exactly one of a T or an E. Use Ok(...) / Err(...) to build one and
// ZORBEL_TRY / ZORBEL_ASSIGN_OR_RETURN to propagate errors.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorbel {

template <typename E>
struct ErrValue {
  E error;
};

template <typename E>
ErrValue<std::decay_t<E>> Err(E&& e) {
  return ErrValue<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT implicit
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(ErrValue<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT
  template <typename F>
    requires std::is_constructible_v<E, const F&>
  Result(const ErrValue<F>& e) : v_(std::in_place_index<1>, e.error) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Converts the error with f, keeps the value.
  template <typename F>
  auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok()) return std::move(*this).value();
    return Err(f(std::move(*this).error()));
  }

 private:
  std::variant<T, E> v_;
};

template <typename E>
using Status = Result<Unit, E>;

inline Unit Ok() { return Unit{}; }

}  // namespace zorbel

#define ZORBEL_CONCAT_INNER(a, b) a##b
#define ZORBEL_CONCAT(a, b) ZORBEL_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function.
#define ZORBEL_TRY(expr)                                   \
  do {                                                     \
    auto&& _zr = (expr);                                   \
    if (!_zr.ok()) return ::zorbel::Err(std::move(_zr).error()); \
  } while (0)

#define ZORBEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return ::zorbel::Err(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// `lhs` receives the value of `expr`, or the function returns its error.
#define ZORBEL_ASSIGN_OR_RETURN(lhs, expr) \
  ZORBEL_ASSIGN_OR_RETURN_IMPL(ZORBEL_CONCAT(_zr_, __LINE__), lhs, expr)
