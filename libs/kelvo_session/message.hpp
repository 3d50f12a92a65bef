// One conversation row of a desktop tab, as the session builds it from its
// timeline and the window draws it. The window keeps the session's shared
// rows as its own records: one record per message on both sides.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/boxed_optional.hpp"
#include "kelvo_base/boxed_vector.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_session {

enum class NativeToolStatus : std::uint8_t { Running = 0, Done = 1, Failed = 2 };

// One tool call inside a "Tool" row.
struct NativeToolCall {
  bool is_command = false;  // the tool runs a shell command
  std::string id;           // the call id; OpenToolDetail sends it back
  // "Run", "Read", "Search", "Read skill", an edit headline ("Edited a.txt
  // (+3 -1)"), "<Server> integration" or the tool's own title.
  std::string title;
  std::string subject;  // what the call acts on: path, pattern, command
  // "$ command" for a shell call, else the arguments ("{}" reads empty); one
  // buffer shared by every row built from the call's arguments.
  kelvo_base::SharedText input;
  // Without its blank margins; empty while there is none. Shared like `input`.
  kelvo_base::SharedText output;
  std::vector<std::string> preview_lines;  // an edit's diff preview, one text per line
  NativeToolStatus status = NativeToolStatus::Running;
  friend bool operator==(const NativeToolCall&, const NativeToolCall&) = default;
};

// What a user prompt is to its turn.
namespace native_prompt_key {
struct New {  // submitted as a new turn
  friend bool operator==(const New&, const New&) = default;
};
struct Steer {  // steered into the running turn ("steer: " leads its text)
  friend bool operator==(const Steer&, const Steer&) = default;
};
struct Id {  // read from the thread's history, with the turn it opened
  std::string id;
  friend bool operator==(const Id&, const Id&) = default;
};
}  // namespace native_prompt_key
using NativePromptKey = std::variant<native_prompt_key::New, native_prompt_key::Steer, native_prompt_key::Id>;

// Set on the assistant reply that ended a turn as its final answer.
struct NativeCompletion {
  // The turn of a restored answer; boxed, as answers given here have none.
  kelvo_base::BoxedOptional<std::string> prompt_id;
  std::uint64_t elapsed_secs = 0;
  std::uint32_t elapsed_nanos = 0;
  friend bool operator==(const NativeCompletion&, const NativeCompletion&) = default;
};

// A row's label, held as a pointer to one shared copy of its text: a long
// thread's rows nearly all carry one of a handful of labels, and a string of
// its own in each would widen every row by three words.
class NativeRole {
 public:
  NativeRole() = default;
  NativeRole(const char* label) : label_(intern(label)) {}         // NOLINT(google-explicit-constructor)
  NativeRole(std::string_view label) : label_(intern(label)) {}    // NOLINT(google-explicit-constructor)
  NativeRole(const std::string& label) : label_(intern(label)) {}  // NOLINT(google-explicit-constructor)

  std::string_view view() const { return *label_; }
  operator std::string_view() const { return *label_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(*label_); }
  const char* data() const { return label_->data(); }
  const char* c_str() const { return label_->data(); }  // every shared copy ends in a NUL
  std::size_t size() const { return label_->size(); }
  bool empty() const { return label_->empty(); }

  // One shared copy per text, so equal labels hold the same pointer.
  friend bool operator==(const NativeRole& a, const NativeRole& b) { return a.label_ == b.label_; }
  template <typename S>
    requires(std::convertible_to<const S&, std::string_view> && !std::same_as<S, NativeRole>)
  friend bool operator==(const NativeRole& a, const S& b) {
    return *a.label_ == std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const NativeRole& role);

 private:
  static constexpr std::array<std::string_view, 11> kLabels{"",      "You",    "Kelvo", "System", "Turn", "Error",
                                                            "Shell", "Output", "Tool",  "Agent",  "Plan"};
  static const std::string_view* intern(std::string_view label) {
    for (const std::string_view& known : kLabels) {
      if (known == label) return &known;
    }
    return intern_other(label);
  }
  // Any other label gets its own copy, kept for the program's life.
  static const std::string_view* intern_other(std::string_view label);

  const std::string_view* label_ = &kLabels[0];
};

// One row of the conversation. `role` is its label: "You" (a prompt),
// "Kelvo" (an assistant reply), "System", "Turn" (a turn's summary),
// "Error", "Shell", "Output" (a shell command's output), "Tool" (a run of
// tool calls), "Agent" (a sub-agent's trace) or "Plan" (a plan review).
struct NativeMessage {
  NativeRole role;
  std::string text;
  // The rarely set members are boxed: a long thread holds many rows.
  kelvo_base::BoxedOptional<std::string> detail;
  kelvo_base::BoxedVector<NativeToolCall> tool_calls;  // "Tool" rows only
  kelvo_base::BoxedVector<std::string> images;         // image files shown with the row
  kelvo_base::BoxedOptional<NativePromptKey> prompt_key;  // prompts only
  kelvo_base::BoxedOptional<NativeCompletion> completion;
  friend bool operator==(const NativeMessage&, const NativeMessage&) = default;
};

// The conversation rows of one view. Rows are shared and never change once
// handed out: a later view keeps an unchanged row by reference, so the
// desktop can tell it unchanged by its address. Reads like a vector of
// rows; `push_back` copies the list (for building small views).
class NativeRowList {
 public:
  using Row = std::shared_ptr<const NativeMessage>;
  using Rows = std::vector<Row>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = NativeMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const NativeMessage*;
    using reference = const NativeMessage&;
    const_iterator() = default;
    explicit const_iterator(Rows::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    Rows::const_iterator at_;
  };

  NativeRowList() = default;
  explicit NativeRowList(std::shared_ptr<const Rows> rows) : rows_(std::move(rows)) {}
  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  bool empty() const { return size() == 0; }
  const NativeMessage& operator[](std::size_t i) const { return *(*rows_)[i]; }
  const NativeMessage& front() const { return *rows_->front(); }
  const NativeMessage& back() const { return *rows_->back(); }
  const_iterator begin() const { return const_iterator(rows().begin()); }
  const_iterator end() const { return const_iterator(rows().end()); }
  // The shared row `i` and the whole list.
  const Row& shared(std::size_t i) const { return (*rows_)[i]; }
  const Rows& rows() const { return rows_ ? *rows_ : empty_rows(); }
  // The list itself, to be shared further; null for a list never filled.
  const std::shared_ptr<const Rows>& shared_rows() const { return rows_; }
  void push_back(NativeMessage row) {
    auto next = std::make_shared<Rows>(rows());
    next->push_back(std::make_shared<const NativeMessage>(std::move(row)));
    rows_ = std::move(next);
  }

 private:
  static const Rows& empty_rows() {
    static const Rows none;
    return none;
  }
  std::shared_ptr<const Rows> rows_;
};

}  // namespace kelvo_session
