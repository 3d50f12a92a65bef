#include "kelvo_tui/app/tool_timeline/shell_split.hpp"

#include <cstdint>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::tool_timeline {
namespace {

enum class Separator : std::uint8_t { Semicolon, LineFeed, AndAnd, OrOr, Pipe };
enum class Quote : std::uint8_t { None, Single, Double };

class Splitter {
 public:
  explicit Splitter(std::string_view text) : text_(text) {}

  std::optional<SplitCommand> run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const std::optional<std::size_t> next =
          quote_ == Quote::None ? plain(i) : quote_ == Quote::Single ? single_quoted(i) : double_quoted(i);
      if (!next) {
        return std::nullopt;
      }
      i = *next;
    }
    if (quote_ != Quote::None) {
      return std::nullopt;
    }
    end_word();
    if (!segment_.empty()) {
      result_.segments.push_back(CommandSegment{std::move(segment_), pipe_pending_});
      segment_.clear();
    } else if (after_operator_) {
      return std::nullopt;  // ends in "&&", "||" or "|"
    }
    if (result_.segments.empty()) {
      return std::nullopt;
    }
    return std::move(result_);
  }

 private:
  // Each step handles the character at `i` and returns the position after
  // what it consumed, or none when the text leaves the supported subset.
  std::optional<std::size_t> plain(std::size_t i) {
    const char c = text_[i];
    switch (c) {
      case '\n':
        return separator(Separator::LineFeed, i + 1);
      case ';':
        return separator(Separator::Semicolon, i + 1);
      case '&':
        if (i + 1 < text_.size() && text_[i + 1] == '&') {
          return separator(Separator::AndAnd, i + 2);
        }
        return std::nullopt;  // background job
      case '|':
        if (i + 1 < text_.size() && text_[i + 1] == '|') {
          return separator(Separator::OrOr, i + 2);
        }
        return separator(Separator::Pipe, i + 1);
      case '\'':
        quote_ = Quote::Single;
        started_ = true;
        return i + 1;
      case '"':
        quote_ = Quote::Double;
        started_ = true;
        return i + 1;
      case '\\':
        if (i + 1 >= text_.size()) {
          return std::nullopt;
        }
        if (text_[i + 1] == '\n') {
          return i + 2;  // line continuation
        }
        started_ = true;
        return append_char(i + 1);
      case '$':
      case '(':
      case ')':
      case '<':
      case '>':
      case '`':
        return std::nullopt;
      case '!':
      case '#':
      case '{':
      case '}':
        // History, comment and brace syntax only begin a word; inside one
        // these are plain characters.
        if (!started_) {
          return std::nullopt;
        }
        word_.push_back(c);
        return i + 1;
      default:
        break;
    }
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text_, i);
    if (ch.valid && kelvo_base::is_whitespace(ch.value)) {
      end_word();
      return i + ch.length;
    }
    started_ = true;
    return append_char(i);
  }

  std::optional<std::size_t> single_quoted(std::size_t i) {
    if (text_[i] == '\'') {
      quote_ = Quote::None;
      return i + 1;
    }
    return append_char(i);
  }

  std::optional<std::size_t> double_quoted(std::size_t i) {
    const char c = text_[i];
    if (c == '"') {
      quote_ = Quote::None;
      return i + 1;
    }
    if (c == '$' || c == '`') {
      return std::nullopt;
    }
    if (c != '\\') {
      return append_char(i);
    }
    if (i + 1 >= text_.size()) {
      return std::nullopt;
    }
    const char next = text_[i + 1];
    if (next == '"' || next == '$' || next == '`' || next == '\\') {
      word_.push_back(next);
      return i + 2;
    }
    if (next == '\n') {
      return i + 2;
    }
    word_.push_back('\\');
    return append_char(i + 1);
  }

  // Appends the character at `i` to the word. An ill-formed byte sequence
  // becomes U+FFFD, so that words (and the summaries made of them) stay
  // valid UTF-8.
  std::size_t append_char(std::size_t i) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text_, i);
    if (ch.valid) {
      word_.append(text_.substr(i, ch.length));
    } else {
      kelvo_base::append_utf8(word_, U'\uFFFD');
    }
    return i + ch.length;
  }

  void end_word() {
    if (started_) {
      segment_.push_back(std::move(word_));
      word_.clear();
      started_ = false;
    }
  }

  std::optional<std::size_t> separator(Separator kind, std::size_t end) {
    end_word();
    if (segment_.empty()) {
      // A line feed after "&&", "||" or "|" (or a blank line) lets the
      // command go on below; any other separator here has nothing to close.
      if (kind == Separator::LineFeed) {
        return end;
      }
      return std::nullopt;
    }
    result_.segments.push_back(CommandSegment{std::move(segment_), pipe_pending_});
    segment_.clear();
    result_.cut_offsets.push_back(end);
    pipe_pending_ = kind == Separator::Pipe;
    after_operator_ = kind == Separator::AndAnd || kind == Separator::OrOr || kind == Separator::Pipe;
    return end;
  }

  std::string_view text_;
  std::string word_;
  bool started_ = false;
  Quote quote_ = Quote::None;
  std::vector<std::string> segment_;
  bool pipe_pending_ = false;
  bool after_operator_ = false;
  SplitCommand result_;
};

}  // namespace

std::optional<SplitCommand> split_command(std::string_view text) { return Splitter(text).run(); }

}  // namespace kelvo_tui::app::tool_timeline
