// A long string of a parsed JSON text, kept as its escaped bytes in that
// text. A call's arguments may be a whole file: its tree holding the decoded
// file beside the text that every later request sends would hold it twice.
// Only a string escaped exactly as write_json_string escapes it is kept so,
// which makes its bytes what any writer would write for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_base {

class JsonEscapedString {
 public:
  // The bytes [at, at + size) of `source`, between the string's quotes;
  // `decoded_size` is the length of the text they stand for.
  JsonEscapedString(std::shared_ptr<const std::string> source, std::size_t at, std::size_t size,
                    std::size_t decoded_size) noexcept
      : source_(std::move(source)), at_(at), size_(size), decoded_size_(decoded_size) {}
  JsonEscapedString(const JsonEscapedString&) = delete;
  JsonEscapedString& operator=(const JsonEscapedString&) = delete;

  // Without the quotes.
  std::string_view escaped() const noexcept { return std::string_view(*source_).substr(at_, size_); }
  std::size_t decoded_size() const noexcept { return decoded_size_; }
  // The text in order, in pieces of about 64 KiB (never cut inside a
  // character), none of them kept.
  void decode(const std::function<void(std::string_view)>& piece) const;
  // The same until `piece` returns false; false then.
  bool decode_while(const std::function<bool(std::string_view)>& piece) const;
  // The whole text, decoded on the first ask (the others wait for it) and
  // kept for as long as this is.
  const std::shared_ptr<const std::string>& decoded() const;
  // Whether some reader has asked for the whole text.
  bool decoded_yet() const noexcept { return decoded_ready_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::string> source_;
  std::size_t at_;
  std::size_t size_;
  std::size_t decoded_size_;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const std::string> decoded_;
  mutable std::atomic<bool> decoded_ready_{false};
};

namespace detail {
// The string whose opening quote is at `open` in `text`: where its closing
// quote is (npos when it has none), and, when write_json_string would write
// exactly these bytes for what they stand for, that text's length.
struct EscapedScan {
  std::size_t close = std::string_view::npos;
  bool canonical = false;
  std::size_t decoded_size = 0;
};
EscapedScan scan_json_string(std::string_view text, std::size_t open) noexcept;

// Strings at least this long (escaped) are kept as their bytes.
inline constexpr std::size_t kKeptEscapedPast = 64 * 1024;
// As parse_json(*text), but a string value (never a key) of at least
// `past` bytes escaped as the writer escapes it is kept as its bytes in
// `text`, which the tree then holds.
Json parse_json_keeping_escaped(const std::shared_ptr<const std::string>& text, std::size_t past = kKeptEscapedPast);
}  // namespace detail

}  // namespace kelvo_base
