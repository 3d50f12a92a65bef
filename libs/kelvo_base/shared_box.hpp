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

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kelvo_base/boxed.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

template <class T>
class SharedBox {
 public:
  using value_type = T;

  SharedBox() noexcept = default;
  SharedBox(const T& value) : box_(new Box(value)) {}        // NOLINT(google-explicit-constructor)
  SharedBox(T&& value) : box_(new Box(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  template <class... Args>
  explicit SharedBox(std::in_place_t, Args&&... args) : box_(new Box(std::forward<Args>(args)...)) {}
  SharedBox(const SharedBox& other) noexcept : box_(other.box_) {
    if (box_ != nullptr) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBox(SharedBox&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  SharedBox& operator=(const SharedBox& other) noexcept {
    SharedBox(other).swap(*this);
    return *this;
  }
  SharedBox& operator=(SharedBox&& other) noexcept {
    SharedBox(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedBox() { release(box_); }

  const T& get() const noexcept { return box_ != nullptr ? box_->value : empty(); }
  T& get() { return own(); }
  const T& operator*() const& noexcept { return get(); }
  T& operator*() & { return get(); }
  T&& operator*() && { return std::move(get()); }
  const T* operator->() const noexcept { return &get(); }
  T* operator->() { return &get(); }

  void swap(SharedBox& other) noexcept { std::swap(box_, other.box_); }

  friend bool operator==(const SharedBox& a, const SharedBox& b) {
    return (a.box_ == b.box_ && a.box_ != nullptr) || a.get() == b.get();
  }

 private:
  struct Box {
    template <class... Args>
    explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
    std::atomic<std::size_t> refs{1};
    T value;
  };

  static const T& empty() noexcept {
    static const T value{};
    return value;
  }
  static void release(Box* box) noexcept {
    if (box != nullptr && box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  }
  // The value for writing: an empty box gets a T of its own, and one shared
  // with other copies is copied first. The acquire load orders the last
  // other holder's reads before the write.
  T& own() {
    if (box_ == nullptr) {
      box_ = new Box();
    } else if (box_->refs.load(std::memory_order_acquire) != 1) {
      Box* fresh = new Box(std::as_const(box_->value));
      release(std::exchange(box_, fresh));
    }
    return box_->value;
  }

  Box* box_ = nullptr;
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
