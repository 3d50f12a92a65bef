// A value kept on the heap, one pointer wide, whose copies share one box,
// counted: for a list's wide records that are copied far more often than
// written (a transcript's tool calls and results ride along in every
// request of a thread, and a long thread's history is copied for each turn).
//
// It reads, compares and writes JSON as Boxed does: it always holds a T, a
// box made empty (default-made, or moved from) reading as a default T. A
// write through a copy's non-const access gives that copy a box of its own
// first. A reference taken for writing is the copy's own until the value is
// copied again: write through it before copying, as with any copy-on-write
// value. Distinct copies may be read and written on different threads.
#pragma once

#include <type_traits>
#include <utility>

#include "kelvo_base/boxed.hpp"
#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

// BoxedOptional's counted box, which an empty box reads through as a
// default T instead of as no value.
template <class T>
class SharedBox {
 public:
  using value_type = T;

  SharedBox() noexcept = default;
  SharedBox(const T& value) : box_(value) {}        // NOLINT(google-explicit-constructor)
  SharedBox(T&& value) : box_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class... Args>
  explicit SharedBox(std::in_place_t, Args&&... args) {
    box_.emplace(std::forward<Args>(args)...);
  }

  const T& get() const noexcept { return box_ ? *box_ : empty(); }
  T& get() {
    if (!box_) box_.emplace();
    return *box_;
  }
  const T& operator*() const& noexcept { return get(); }
  T& operator*() & { return get(); }
  T&& operator*() && { return std::move(get()); }
  const T* operator->() const noexcept { return &get(); }
  T* operator->() { return &get(); }

  void swap(SharedBox& other) noexcept { box_.swap(other.box_); }

  friend bool operator==(const SharedBox& a, const SharedBox& b) {
    // Two boxes are compared as boxes (the same box shortcuts the value's
    // comparison); an empty one as the default value.
    if (a.box_ && b.box_) return a.box_ == b.box_;
    return a.get() == b.get();
  }

 private:
  static const T& empty() noexcept {
    static const T value{};
    return value;
  }

  BoxedOptional<T> box_;
};

namespace detail {
template <class T>
struct BoxedValue<SharedBox<T>> {
  using type = T;
};
}  // namespace detail

template <class T>
struct JsonCodec<SharedBox<T>> {
  static Json write(const SharedBox<T>& v) { return JsonCodec<T>::write(*v); }
  static SharedBox<T> read(const Json& j) { return SharedBox<T>(JsonCodec<T>::read(j)); }
  static std::string expecting() { return JsonCodec<T>::expecting(); }
};

}  // namespace kelvo_base
