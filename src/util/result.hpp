// Result<T>: a value or an error. Errors cross module boundaries as values, never as
// exceptions; the text is what reaches the user, the code is what callers sort failures by.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane {

// The failures that callers answer apart from the rest (an HTTP status, a refusal, a retry).
// Every other failure is `none`: only its text matters. Match on the code, never on the text.
enum class ErrorCode : std::uint8_t {
  none,
  not_indexed,       // nothing is indexed yet
  reindex_required,  // the stored vectors were made by another model
  corrupt_download,  // a downloaded file does not match its digest
};

// An error text and its code. Convertible to any Result<T>, so `return Error{"..."};` works
// everywhere.
struct Error {
  std::string message;
  ErrorCode code = ErrorCode::none;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }
inline Error fail(ErrorCode code, std::string message) { return Error{std::move(message), code}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).message; }
  ErrorCode error_code() const { assert(!ok()); return std::get<1>(v_).code; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_.message; }
  ErrorCode error_code() const { assert(failed_); return error_.code; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tolvane

// Propagates the error of an expression returning a Result, for functions returning a Result.
#define TOLVANE_TRY(...) TOLVANE_TRY_(return, __VA_ARGS__)

// Declares `lhs` with the value of an expression returning a Result, or returns its error:
//   TOLVANE_TRY_ASSIGN(auto rows, read_rows(db));
// The Result is held in a hidden variable of the enclosing scope, so the macro is a statement
// of that scope, never the body of an `if` without braces.
#define TOLVANE_TRY_ASSIGN(lhs, ...) TOLVANE_TRY_ASSIGN_(return, TOLVANE_TRY_NAME_(__COUNTER__), lhs, __VA_ARGS__)

// The same two for coroutines, which end in `co_return`.
#define TOLVANE_CO_TRY(...) TOLVANE_TRY_(co_return, __VA_ARGS__)
#define TOLVANE_CO_TRY_ASSIGN(lhs, ...) \
  TOLVANE_TRY_ASSIGN_(co_return, TOLVANE_TRY_NAME_(__COUNTER__), lhs, __VA_ARGS__)

// `ret` is `return` or `co_return`.
#define TOLVANE_TRY_(ret, ...)                            \
  do {                                                     \
    auto&& tolvane_try_result_ = (__VA_ARGS__);            \
    if (!tolvane_try_result_.ok())                         \
      ret std::move(tolvane_try_result_).take_error();     \
  } while (0)
#define TOLVANE_TRY_CONCAT_(a, b) a##b
#define TOLVANE_TRY_NAME_(n) TOLVANE_TRY_CONCAT_(tolvane_try_result_, n)
#define TOLVANE_TRY_ASSIGN_(ret, tmp, lhs, ...)     \
  auto tmp = (__VA_ARGS__);                          \
  if (!tmp.ok()) ret std::move(tmp).take_error();    \
  lhs = std::move(tmp).value()
