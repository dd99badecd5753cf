// Failures as values. A Result<T> holds either a T or an Error whose message is an
// English sentence meant for the user; `kind` lets callers branch without parsing text.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <stdexcept>

namespace core {

struct Error {
  std::string message;
  int kind = 0;  // 0 = unspecified; areas define their own enums and cast

  Error() = default;
  explicit Error(std::string msg, int k = 0) : message(std::move(msg)), kind(k) {}
};

// Shorthand for `return core::fail("...")` in functions returning Result<T>.
inline Error fail(std::string msg, int kind = 0) { return Error(std::move(msg), kind); }

class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const std::string& what) : std::logic_error(what) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess("Result holds an error: " + std::get<1>(v_).message);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace core

// TV_TRY(expr): evaluates a Result; returns its Error from the enclosing function when it
// failed, else yields the value. TV_CHECK(expr) does the same for Result<void>.
#define TV_TRY(expr)                                              \
  ({                                                              \
    auto _tv_r = (expr);                                          \
    if (!_tv_r.ok()) return ::core::Error(std::move(_tv_r).error()); \
    std::move(_tv_r).value();                                     \
  })

#define TV_CHECK(expr)                                            \
  do {                                                            \
    auto _tv_s = (expr);                                          \
    if (!_tv_s.ok()) return ::core::Error(std::move(_tv_s).error()); \
  } while (0)
