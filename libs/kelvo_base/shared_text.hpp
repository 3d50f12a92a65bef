// An immutable text whose copies share one buffer. A user's prompt can be
// tens of megabytes, and the transcript holding it is copied for every model
// request, hook and sub-agent: copies of a SharedText cost a reference count,
// not the text. Reads see a `const std::string&`; a write replaces the whole
// text (the old buffer stays with the copies that hold it).
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_base {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): a text is a text
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(std::string_view text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // Shares a buffer someone else already holds (a logged prompt).
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const noexcept { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const noexcept { return str(); }    // NOLINT(google-explicit-constructor)

  // The buffer itself, to be shared further; null for an empty text.
  const std::shared_ptr<const std::string>& shared() const noexcept { return text_; }
  // The buffer handed on, this text left empty: no count taken and dropped.
  std::shared_ptr<const std::string> release() && noexcept { return std::move(text_); }

  bool empty() const noexcept { return str().empty(); }
  std::size_t size() const noexcept { return str().size(); }
  std::size_t length() const noexcept { return str().size(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  std::string::const_iterator begin() const noexcept { return str().begin(); }
  std::string::const_iterator end() const noexcept { return str().end(); }
  char operator[](std::size_t i) const noexcept { return str()[i]; }
  std::size_t find(std::string_view needle, std::size_t from = 0) const noexcept { return str().find(needle, from); }
  bool starts_with(std::string_view prefix) const noexcept { return str().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return str().ends_with(suffix); }
  std::string substr(std::size_t from, std::size_t count = std::string::npos) const { return str().substr(from, count); }

  SharedText& operator+=(std::string_view more) {
    std::string joined;
    joined.reserve(size() + more.size());
    joined.append(str()).append(more);
    *this = SharedText(std::move(joined));
    return *this;
  }
  void clear() noexcept { text_.reset(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.str() == b; }

 private:
  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;
};

inline std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

inline std::string operator+(const SharedText& a, std::string_view b) {
  std::string out(a.str());
  out.append(b);
  return out;
}
inline std::string operator+(std::string_view a, const SharedText& b) {
  std::string out(a);
  out.append(b.str());
  return out;
}

// Written as a JSON string; the direct text writer writes it without a tree.
// A long one's tree shares its buffer rather than copying it.
inline Json json_write(const SharedText& text) {
  if (text.size() >= kJsonSharedFrom) return Json(text.shared());
  return Json(text.str());
}
inline SharedText json_read(JsonTag<SharedText>, const Json& value) {
  return SharedText(JsonCodec<std::string>::read(value));
}
inline std::string_view json_expecting(JsonTag<SharedText>) noexcept { return "a string"; }
// A SharedText itself, never a text converted to one: a std::string written
// through the direct writer would otherwise be copied whole into a temporary.
template <std::same_as<SharedText> T>
inline const std::string& json_text(const T& text) noexcept {
  return text.str();
}

// A SharedText, or the text that a long string of a parsed tree stands for,
// kept as its escaped bytes there (a whole file in a call's arguments, whose
// text every later request sends): decoded only should a reader ask for the
// text itself. Written as a JSON string, the escaped one as its bytes. Wider
// than a SharedText, so only for a record that one text in a turn needs.
class KeptText {
 public:
  KeptText() = default;
  KeptText(SharedText text) : text_(std::move(text)) {}   // NOLINT(google-explicit-constructor)
  KeptText(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  KeptText(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  explicit KeptText(std::shared_ptr<const JsonEscapedString> text) {
    if (text && text->decoded_size() != 0) escaped_ = std::move(text);
  }

  // Decoded (once, for every copy) on the first ask for an escaped text.
  const std::string& str() const noexcept { return escaped_ ? *escaped_->decoded() : text_.str(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  // Null unless the text is kept as escaped bytes.
  const std::shared_ptr<const JsonEscapedString>& escaped() const noexcept { return escaped_; }
  std::size_t size() const noexcept { return escaped_ ? escaped_->decoded_size() : text_.size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const KeptText& a, const KeptText& b) noexcept {
    if (a.escaped_ && a.escaped_ == b.escaped_) return true;
    return a.str() == b.str();
  }
  friend bool operator==(const KeptText& a, std::string_view b) noexcept { return a.str() == b; }

 private:
  SharedText text_;
  std::shared_ptr<const JsonEscapedString> escaped_;  // set only in place of a non-empty text_
};

inline std::ostream& operator<<(std::ostream& out, const KeptText& text) { return out << text.str(); }

inline Json json_write(const KeptText& text) {
  if (text.escaped()) return Json(text.escaped());
  return Json(text.str());
}
inline KeptText json_read(JsonTag<KeptText>, const Json& value) {
  if (const auto* escaped = value.if_escaped_string()) return KeptText(*escaped);
  return KeptText(JsonCodec<std::string>::read(value));
}
inline std::string_view json_expecting(JsonTag<KeptText>) noexcept { return "a string"; }
template <std::same_as<KeptText> T>
inline const std::string& json_text(const T& text) noexcept {
  return text.str();
}
// The direct writer writes an escaped text as its bytes, never decoded.
template <std::same_as<KeptText> T>
inline const std::shared_ptr<const JsonEscapedString>* json_escaped_text(const T& text) noexcept {
  return text.escaped() ? &text.escaped() : nullptr;
}

}  // namespace kelvo_base
