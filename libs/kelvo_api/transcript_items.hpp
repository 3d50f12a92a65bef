// A transcript's items whose copies share one buffer. A round's request
// holds its turn's transcript, a long thread's thousands of items, without
// copying each; and an engine that kept what it wrote of one request can
// tell that a later one begins with the same items by their buffer, rather
// than item by item.
//
// The handle that made a buffer is its writer. It alone changes the buffer
// in place: it appends while copies go on reading the shorter beginning they
// were given (a full buffer that copies read is copied to a bigger one, not
// moved), and makes other changes only while no copy reads the buffer. A
// change through a copy, or one the writer cannot make in place, gives the
// handle a buffer of its own first. Distinct handles may be used on
// different threads at once; one handle is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kelvo_api/transcript.hpp"
#include "kelvo_base/json_direct.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::transcript {

class SharedItems {
 public:
  using value_type = TranscriptItem;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using const_reference = const TranscriptItem&;
  using reference = const_reference;
  using const_iterator = const TranscriptItem*;
  using iterator = const_iterator;

  SharedItems() noexcept = default;
  // A request's transcript is set from a list: it is the writer of a buffer
  // holding them.
  SharedItems(std::vector<TranscriptItem> items);  // NOLINT(google-explicit-constructor)
  SharedItems(std::initializer_list<TranscriptItem> items) : SharedItems(std::vector<TranscriptItem>(items)) {}
  // A copy reads the items `other` holds now, in its buffer.
  SharedItems(const SharedItems& other) noexcept
      : buffer_(other.buffer_), data_(other.data()), size_(other.size()) {}
  SharedItems& operator=(const SharedItems& other) noexcept {
    if (this != &other) *this = SharedItems(other);
    return *this;
  }
  SharedItems(SharedItems&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        writer_(std::exchange(other.writer_, false)) {}
  SharedItems& operator=(SharedItems&& other) noexcept {
    SharedItems(std::move(other)).swap(*this);
    return *this;
  }
  void swap(SharedItems& other) noexcept {
    buffer_.swap(other.buffer_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(writer_, other.writer_);
  }

  std::size_t size() const noexcept { return writer_ ? buffer_->items.size() : size_; }
  bool empty() const noexcept { return size() == 0; }
  const TranscriptItem* data() const noexcept { return writer_ ? buffer_->items.data() : data_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  const TranscriptItem& operator[](std::size_t i) const noexcept { return data()[i]; }
  const TranscriptItem& front() const noexcept { return data()[0]; }
  const TranscriptItem& back() const noexcept { return data()[size() - 1]; }
  operator std::span<const TranscriptItem>() const noexcept {  // NOLINT(google-explicit-constructor)
    return {data(), size()};
  }
  // Room before the writer's buffer is full (a copy's: its size).
  std::size_t capacity() const noexcept { return writer_ ? buffer_->items.capacity() : size_; }
  // The writer's items as a list; an empty one for a handle that holds none.
  // A copy has none to give: its items are a beginning of another's.
  const std::vector<TranscriptItem>& items() const noexcept;
  bool writer() const noexcept { return writer_; }

  void push_back(TranscriptItem item);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(TranscriptItem(std::forward<Args>(args)...));
  }
  void pop_back() { edit(size() - 1).pop_back(); }
  // Empty; the writer keeps its buffer's room when no copy reads it.
  void clear() noexcept;
  // The items, to change in any way that leaves the first `kept` as they
  // are (the caller's promise: a request's kept messages that cover no more
  // than those stay good).
  std::vector<TranscriptItem>& edit(std::size_t kept = 0);
  // The items, moved out when no copy reads them; the handle is left empty.
  std::vector<TranscriptItem> take();

  // What a later handle is compared with: the buffer, and how many changes
  // it had had.
  struct Mark {
    std::weak_ptr<const void> buffer;
    std::uint64_t edits = 0;
  };
  Mark mark() const;
  // Whether the first `count` items are the very items that stood there
  // when `mark` was taken of this buffer (none of the changes since touched
  // them), told without looking at them.
  bool holds_unchanged(const Mark& mark, std::size_t count) const noexcept;

  friend bool operator==(const SharedItems& a, const SharedItems& b);

 private:
  // The changes other than appends are counted, with the least item each
  // left alone for the last few of them.
  static constexpr std::size_t kEditsKept = 8;
  struct Buffer {
    std::vector<TranscriptItem> items;
    std::uint64_t edits = 0;
    std::array<std::size_t, kEditsKept> kept{};
  };

  // Whether no other handle reads the buffer.
  bool sole() const noexcept;
  // A buffer of this handle's own holding its items, with room for `room`.
  void own(std::size_t room);
  static void note_edit(Buffer& buffer, std::size_t kept) noexcept;

  std::shared_ptr<Buffer> buffer_;
  // A copy's items: a beginning of the buffer's, which the writer never
  // moves nor changes while this copy holds the buffer.
  const TranscriptItem* data_ = nullptr;
  std::size_t size_ = 0;
  bool writer_ = false;
};

}  // namespace kelvo_api::transcript

namespace kelvo_base {

// Read and written as the list it holds (the direct writer writes it as one
// too).
template <>
struct JsonCodec<kelvo_api::transcript::SharedItems> {
  using Items = std::vector<kelvo_api::transcript::TranscriptItem>;
  static Json write(const kelvo_api::transcript::SharedItems& v) {
    JsonArray a;
    a.reserve(v.size());
    for (const auto& x : v) a.push_back(JsonCodec<kelvo_api::transcript::TranscriptItem>::write(x));
    return Json(std::move(a));
  }
  static kelvo_api::transcript::SharedItems read(const Json& j) {
    return kelvo_api::transcript::SharedItems(JsonCodec<Items>::read(j));
  }
  static std::string expecting() { return JsonCodec<Items>::expecting(); }
};
namespace detail {
template <>
struct IsVectorOf<kelvo_api::transcript::SharedItems> : std::true_type {};
}  // namespace detail

}  // namespace kelvo_base
