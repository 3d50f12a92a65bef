// An optional value kept on the heap: one pointer wide however large the
// value. For a record's rare, large members, where a list holds the record
// many times over (a transcript's items are as wide as their widest kind).
// It reads, writes and compares as a std::optional does, and is written to
// JSON as one: null, or left out where a field says so.
//
// Copies share one box, counted, so that copying a record (a transcript is
// copied for every request) allocates nothing for it; a write through a
// copy's non-const access gives that copy a box of its own first. A
// reference taken for writing is the copy's own until the value is copied
// again: write through it before copying, as with any copy-on-write value.
// Distinct copies may be read and written on different threads.
#pragma once

#include <atomic>
#include <cstddef>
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
      : box_(new Box(std::forward<U>(value))) {}
  BoxedOptional(const std::optional<T>& value)  // NOLINT(google-explicit-constructor)
      : box_(value ? new Box(*value) : nullptr) {}
  BoxedOptional(std::optional<T>&& value)  // NOLINT(google-explicit-constructor)
      : box_(value ? new Box(std::move(*value)) : nullptr) {}
  BoxedOptional(const BoxedOptional& other) noexcept : box_(other.box_) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BoxedOptional(BoxedOptional&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  BoxedOptional& operator=(const BoxedOptional& other) noexcept {
    BoxedOptional(other).swap(*this);
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&& other) noexcept {
    BoxedOptional(std::move(other)).swap(*this);
    return *this;
  }
  BoxedOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <class U = T>
    requires(!detail::kIsOptionalLike<U> && std::is_constructible_v<T, U&&>)
  BoxedOptional& operator=(U&& value) {
    return *this = BoxedOptional(std::forward<U>(value));
  }
  BoxedOptional& operator=(const std::optional<T>& value) { return *this = BoxedOptional(value); }
  BoxedOptional& operator=(std::optional<T>&& value) { return *this = BoxedOptional(std::move(value)); }
  ~BoxedOptional() { release(box_); }

  bool has_value() const noexcept { return box_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return box_->value; }
  T& operator*() { return own(); }
  const T* operator->() const noexcept { return &box_->value; }
  T* operator->() { return &own(); }
  const T& value() const {
    if (!box_) throw std::bad_optional_access();
    return box_->value;
  }
  T& value() {
    if (!box_) throw std::bad_optional_access();
    return own();
  }
  template <class U>
  T value_or(U&& fallback) const {
    return box_ ? box_->value : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... Args>
  T& emplace(Args&&... args) {
    Box* fresh = new Box(std::forward<Args>(args)...);
    release(std::exchange(box_, fresh));
    return fresh->value;
  }
  void reset() noexcept { release(std::exchange(box_, nullptr)); }
  void swap(BoxedOptional& other) noexcept { std::swap(box_, other.box_); }

  // The same value in a std::optional: copied, or moved out of a moved box
  // that no other copy shares.
  operator std::optional<T>() const& {  // NOLINT(google-explicit-constructor)
    return box_ ? std::optional<T>(box_->value) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT(google-explicit-constructor)
    return box_ ? std::optional<T>(std::move(own())) : std::nullopt;
  }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.box_ == b.box_ || *a == *b;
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
  struct Box {
    template <class... Args>
    explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };

  static void release(Box* box) noexcept {
    if (box != nullptr && box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  }
  // The value for writing: a box shared with other copies is copied first.
  // The acquire load orders the last other holder's reads before the write.
  T& own() {
    if (box_->refs.load(std::memory_order_acquire) != 1) {
      Box* fresh = new Box(std::as_const(box_->value));
      release(std::exchange(box_, fresh));
    }
    return box_->value;
  }

  Box* box_ = nullptr;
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
