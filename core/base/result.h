// Result<T, E>: a value or an error, with the API of C++23 std::expected
// (has_value(), value(), error()) so that moving to std::expected later is
// mechanical. Operations that can fail return one; nothing here throws.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace trovana {

// An error holding one message text: one of the program's fixed texts, or the
// system's or a library's text passed on unchanged.
struct Error {
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::error_code system) : message(std::move(text)), code(system) {}
  std::string message;
  // The system's code of the failure, for errors that come from a system
  // call (empty otherwise): compares with std::errc on every system.
  std::error_code code;
  bool is(std::errc condition) const { return code && code == condition; }
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : storage_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return storage_.index() == 0; }

  T& value() & {
    assert(has_value());
    return std::get<0>(storage_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(storage_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(storage_));
  }

  const E& error() const& {
    assert(!has_value());
    return std::get<1>(storage_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(storage_));
  }

  T value_or(T fallback) const& {
    return has_value() ? std::get<0>(storage_) : std::move(fallback);
  }

 private:
  std::variant<T, E> storage_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  void value() const { assert(has_value()); }
  const E& error() const& {
    assert(!has_value());
    return *error_;
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

// An error is dropped on purpose only through a helper whose name says why
// nothing needs to hear of it, never by a cast to void that says nothing. A
// new reason gets a helper of its own.

// The step only makes safer what is already complete and verified without it
// (a folder flush when no original is deleted, a backup of a sidecar that
// stays in the library): its failure loses nothing, and nothing later relies
// on it.
template <typename T, typename E>
void ignore_error_nothing_depends_on(Result<T, E>&& result) {
  static_cast<void>(result);
}

}  // namespace trovana

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields its value.
#define TRY(expression)                                                          \
  __extension__({                                                                \
    auto _trovana_result = (expression);                                         \
    if (!_trovana_result.has_value()) return std::move(_trovana_result).error(); \
    std::move(_trovana_result).value();                                          \
  })
