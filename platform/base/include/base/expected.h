// Expected<T>: a value, or the message that says why there is none. Fallible calls return it in place of a
// bool (or an optional) beside a std::string& for the error; it is [[nodiscard]], so a failure cannot be
// dropped unread. Its shape is C++23's std::expected<T, std::string> (has_value, *, ->, value_or, error, and
// unexpected(...) to make a failure), so that moving to the standard's, once the compilers of CI have it in
// C++20 builds, is a rename.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// A failure on its way into an Expected.
struct Unexpected {
  std::string error;
};
inline Unexpected unexpected(std::string error) {
  return {std::move(error)};
}

template <class T = void>
class [[nodiscard]] Expected {
 public:
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected>) Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(Unexpected failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The value; only when there is one.
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }

  // Why there is no value; only when there is none.
  const std::string& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// Success with nothing to carry, or the reason for a failure.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return !error_; }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const { return *error_; }

 private:
  std::optional<std::string> error_;
};

// What a step that carries nothing back returns: done, or why it could not be.
using Status = Expected<void>;

}  // namespace base
