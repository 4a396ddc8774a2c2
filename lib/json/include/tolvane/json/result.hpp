// Error and Result: how the JSON engine reports failure.
//
// Inside the engine exceptions may be used; nothing thrown ever crosses this
// interface. Every public entry point returns a Result<T> that holds either
// the value or an Error carrying the user-facing text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane::json {

// A place in a JSON text. Line counts from 1; column counts bytes from 1
// within the line, 0 when the place lies before the first byte of its line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<Position> at = std::nullopt)
      : message_(std::move(message)), at_(at) {}

  // The text without a position ("missing field `name`").
  const std::string& message() const noexcept { return message_; }
  // Present for errors found while reading text: syntax errors, the tag
  // errors of parse_tagged, "trailing characters".
  const std::optional<Position>& position() const noexcept { return at_; }
  // The full text: the message, then " at line L column C" when positioned.
  std::string text() const;

 private:
  std::string message_;
  std::optional<Position> at_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// For operations that give nothing on success.
struct Ok {};
using Status = Result<Ok>;

}  // namespace tolvane::json
