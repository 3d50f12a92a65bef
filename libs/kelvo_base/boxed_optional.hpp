// An optional value kept on the heap: one pointer wide however large the
// value. For a record's rare, large members, where a list holds the record
// many times over (a transcript's items are as wide as their widest kind).
// It reads, writes and compares as a std::optional does, and is written to
// JSON as one: null, or left out where a field says so.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

template <class T>
class BoxedOptional;

namespace detail {
template <class T>
struct IsBoxedOptional : std::false_type {};
template <class T>
struct IsBoxedOptional<BoxedOptional<T>> : std::true_type {};
template <class U>
inline constexpr bool kIsOptionalLike =
    IsBoxedOptional<std::remove_cvref_t<U>>::value || IsOptional<std::remove_cvref_t<U>>::value ||
    std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>;
}  // namespace detail

template <class T>
class BoxedOptional {
 public:
  using value_type = T;

  BoxedOptional() noexcept = default;
  BoxedOptional(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U = T>
    requires(!detail::kIsOptionalLike<U> && std::is_constructible_v<T, U&&>)
  BoxedOptional(U&& value)  // NOLINT(google-explicit-constructor)
      : value_(std::make_unique<T>(std::forward<U>(value))) {}
  BoxedOptional(const std::optional<T>& value)  // NOLINT(google-explicit-constructor)
      : value_(value ? std::make_unique<T>(*value) : nullptr) {}
  BoxedOptional(std::optional<T>&& value)  // NOLINT(google-explicit-constructor)
      : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  BoxedOptional(const BoxedOptional& other) : value_(other ? std::make_unique<T>(*other) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) value_ = other ? std::make_unique<T>(*other) : nullptr;
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  template <class U = T>
    requires(!detail::kIsOptionalLike<U> && std::is_constructible_v<T, U&&>)
  BoxedOptional& operator=(U&& value) {
    value_ = std::make_unique<T>(std::forward<U>(value));
    return *this;
  }
  BoxedOptional& operator=(const std::optional<T>& value) { return *this = BoxedOptional(value); }
  BoxedOptional& operator=(std::optional<T>&& value) { return *this = BoxedOptional(std::move(value)); }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *value_; }
  T& operator*() noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  T* operator->() noexcept { return value_.get(); }
  const T& value() const {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  T& value() {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  // The same value in a std::optional: copied, or moved out of a moved box.
  operator std::optional<T>() const& {  // NOLINT(google-explicit-constructor)
    return value_ ? std::optional<T>(*value_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT(google-explicit-constructor)
    return value_ ? std::optional<T>(std::move(*value_)) : std::nullopt;
  }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  template <class U>
    requires(!detail::kIsOptionalLike<U>)
  friend bool operator==(const BoxedOptional& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  std::unique_ptr<T> value_;
};

namespace detail {
// Left out and read as a std::optional is.
template <class T>
struct IsOptional<BoxedOptional<T>> : std::true_type {};
}  // namespace detail

template <class T>
struct JsonCodec<BoxedOptional<T>> {
  static Json write(const BoxedOptional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(); }
  static BoxedOptional<T> read(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return BoxedOptional<T>(JsonCodec<T>::read(j));
  }
  static std::string expecting() { return JsonCodec<T>::expecting(); }
};

}  // namespace kelvo_base
