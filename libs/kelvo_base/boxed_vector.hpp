// A list kept behind one pointer, none while it is empty: for a record's
// lists that are nearly always empty, where a list holds the record many
// times over (a transcript's messages and their images or tool calls).
// It reads as the std::vector it holds (and converts to one's reference),
// copies deeply and compares by value; an empty box and a box of an empty
// list are the same.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

template <class T>
class BoxedVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  BoxedVector() noexcept = default;
  BoxedVector(const std::vector<T>& items)  // NOLINT(google-explicit-constructor)
      : items_(items.empty() ? nullptr : std::make_unique<std::vector<T>>(items)) {}
  BoxedVector(std::vector<T>&& items)  // NOLINT(google-explicit-constructor)
      : items_(items.empty() ? nullptr : std::make_unique<std::vector<T>>(std::move(items))) {}
  BoxedVector(std::initializer_list<T> items) : BoxedVector(std::vector<T>(items)) {}
  BoxedVector(const BoxedVector& other) : BoxedVector(other.get()) {}
  BoxedVector(BoxedVector&&) noexcept = default;
  BoxedVector& operator=(const BoxedVector& other) {
    if (this != &other) *this = BoxedVector(other);
    return *this;
  }
  BoxedVector& operator=(BoxedVector&&) noexcept = default;
  BoxedVector& operator=(const std::vector<T>& items) { return *this = BoxedVector(items); }
  BoxedVector& operator=(std::vector<T>&& items) { return *this = BoxedVector(std::move(items)); }
  BoxedVector& operator=(std::initializer_list<T> items) { return *this = BoxedVector(items); }
  ~BoxedVector() = default;

  const std::vector<T>& get() const noexcept { return items_ ? *items_ : empty_list(); }
  operator const std::vector<T>&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)
  // The list to change, made when there is none.
  std::vector<T>& edit() {
    if (!items_) items_ = std::make_unique<std::vector<T>>();
    return *items_;
  }

  // The list itself, moved out (a conversion would copy it); the box is
  // left empty.
  std::vector<T> take() noexcept {
    if (!items_) return {};
    std::vector<T> out = std::move(*items_);
    items_.reset();
    return out;
  }

  bool empty() const noexcept { return !items_ || items_->empty(); }
  size_type size() const noexcept { return items_ ? items_->size() : 0; }
  const T& operator[](size_type i) const { return (*items_)[i]; }
  T& operator[](size_type i) { return (*items_)[i]; }
  const T& front() const { return items_->front(); }
  T& front() { return items_->front(); }
  const T& back() const { return items_->back(); }
  T& back() { return items_->back(); }
  // An empty box's iterators are those of a shared empty list, never
  // written through: there is nothing between them.
  const_iterator begin() const noexcept { return get().cbegin(); }
  const_iterator end() const noexcept { return get().cend(); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  iterator begin() noexcept { return items_ ? items_->begin() : no_items().begin(); }
  iterator end() noexcept { return items_ ? items_->end() : no_items().end(); }

  void push_back(const T& item) { edit().push_back(item); }
  void push_back(T&& item) { edit().push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(size_type n) {
    if (n > 0) edit().reserve(n);
  }
  void clear() noexcept { items_.reset(); }

  friend bool operator==(const BoxedVector& a, const BoxedVector& b) { return a.get() == b.get(); }
  friend bool operator==(const BoxedVector& a, const std::vector<T>& b) { return a.get() == b; }

 private:
  static const std::vector<T>& empty_list() noexcept { return no_items(); }
  static std::vector<T>& no_items() noexcept {
    static std::vector<T> none;
    return none;
  }

  std::unique_ptr<std::vector<T>> items_;
};

// Read and written as the list it holds (the direct writer writes it as one
// too, json_direct.hpp).
template <class T>
struct JsonCodec<BoxedVector<T>> {
  static Json write(const BoxedVector<T>& v) { return JsonCodec<std::vector<T>>::write(v.get()); }
  static BoxedVector<T> read(const Json& j) { return BoxedVector<T>(JsonCodec<std::vector<T>>::read(j)); }
  static std::string expecting() { return JsonCodec<std::vector<T>>::expecting(); }
};

}  // namespace kelvo_base
