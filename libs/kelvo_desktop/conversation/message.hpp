// One message of a tab's transcript as the conversation view draws it: the
// session's own shared row, so that a message is held once. A published
// message is never changed: a changed message arrives as a new record, so
// the record's address names its content (the markdown cache keys on it).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "kelvo_session/message.hpp"

namespace kelvo_desktop::conversation {

using ToolStatus = kelvo_session::NativeToolStatus;
using ToolCall = kelvo_session::NativeToolCall;
// What a user prompt is to its turn.
namespace prompt_key = kelvo_session::native_prompt_key;
using PromptKey = kelvo_session::NativePromptKey;
// Set on the final answer of a finished turn.
using Completion = kelvo_session::NativeCompletion;
using Message = kelvo_session::NativeMessage;

using SharedMessage = std::shared_ptr<const Message>;

// A transcript's records in order, one list shared by the session's view,
// the window's record of it and the list drawn from it: copies cost a
// reference count. It reads as the vector it holds; a write gives the copy
// a list of its own first.
class Messages {
 public:
  using List = std::vector<SharedMessage>;

  Messages() = default;
  Messages(List list)  // NOLINT(google-explicit-constructor): a list is a list
      : list_(list.empty() ? nullptr : std::make_shared<const List>(std::move(list))) {}
  // Straight into the shared list: a temporary vector here trips GCC 12's -Wfree-nonheap-object at -O3.
  Messages(std::initializer_list<SharedMessage> list)
      : list_(list.size() == 0 ? nullptr : std::make_shared<const List>(list)) {}
  // Shares a list someone else already holds (the session's rows).
  explicit Messages(std::shared_ptr<const List> list) : list_(std::move(list)) {}

  const List& list() const noexcept { return list_ ? *list_ : empty_list(); }
  operator const List&() const noexcept { return list(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const noexcept { return list().size(); }
  bool empty() const noexcept { return list().empty(); }
  const SharedMessage& operator[](std::size_t i) const noexcept { return list()[i]; }
  const SharedMessage& front() const noexcept { return list().front(); }
  const SharedMessage& back() const noexcept { return list().back(); }
  List::const_iterator begin() const noexcept { return list().begin(); }
  List::const_iterator end() const noexcept { return list().end(); }

  // Copies the list (for building small transcripts).
  void push_back(SharedMessage message) {
    auto next = std::make_shared<List>(list());
    next->push_back(std::move(message));
    list_ = std::move(next);
  }
  void clear() noexcept { list_.reset(); }

  friend bool operator==(const Messages& a, const Messages& b) { return a.list_ == b.list_ || a.list() == b.list(); }

 private:
  static const List& empty_list() noexcept {
    static const List none;
    return none;
  }

  std::shared_ptr<const List> list_;
};

}  // namespace kelvo_desktop::conversation
