// A value kept on the heap: one pointer wide however large the value. For a
// variant's rare, wide alternatives, where a list holds the variant many
// times over (every element is as wide as the widest alternative).
//
// It always holds a T: a box made empty (default-made, or moved from) reads
// as a default T, and is given one of its own when written to. It copies
// deeply, moves without allocating, compares by value, and reads and writes
// JSON as the T itself.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}        // NOLINT(google-explicit-constructor)
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  const T& get() const noexcept { return value_ ? *value_ : empty(); }
  T& get() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  const T& operator*() const& noexcept { return get(); }
  T& operator*() & { return get(); }
  T&& operator*() && { return std::move(get()); }
  const T* operator->() const noexcept { return &get(); }
  T* operator->() { return &get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a.get() == b.get(); }

 private:
  static const T& empty() noexcept {
    static const T value{};
    return value;
  }

  std::unique_ptr<T> value_;
};

namespace detail {
template <class T>
struct BoxedValue<Boxed<T>> {
  using type = T;
};
}  // namespace detail

template <class T>
struct JsonCodec<Boxed<T>> {
  static Json write(const Boxed<T>& v) { return JsonCodec<T>::write(*v); }
  static Boxed<T> read(const Json& j) { return Boxed<T>(JsonCodec<T>::read(j)); }
  static std::string expecting() { return JsonCodec<T>::expecting(); }
};

// The value itself, through its box if it has one.
template <class V>
decltype(auto) unboxed(V&& v) noexcept(!detail::kIsBoxed<V>) {
  if constexpr (detail::kIsBoxed<V>) {
    return *std::forward<V>(v);
  } else {
    return std::forward<V>(v);
  }
}

}  // namespace kelvo_base
