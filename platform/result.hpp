// Failures are values: a Result holds either the value or one finished message,
// ready to print after "<tool> error: ". Broken invariants abort instead (see die()).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success carries nothing.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Error take_error() && { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

// A broken internal invariant: print a diagnostic and end the program at once.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "internal error: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform

// Propagate the failure of an expression yielding a Result, else bind its value.
#define KO2VR_TRY(var, expr)                                        \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_.ok()) return std::move(var##_result_).take_error(); \
  auto var = std::move(var##_result_).value()

#define KO2VR_CHECK(expr)                                   \
  do {                                                      \
    auto check_result_ = (expr);                            \
    if (!check_result_.ok()) return std::move(check_result_).take_error(); \
  } while (0)
