// A small rule-based highlighter for code shown in the conversation: six
// language families with fixed word lists, one tokenizer, and no state across
// lines (a block comment or an unterminated string ends with its line).
//
// Two callers: the terminal timeline's diff previews colour one line at a time
// with highlight_code; the desktop conversation view colours whole fenced
// blocks from the byte ranges of fenced_code_tokens.
//
// Token ranges are byte offsets into UTF-8 text and always fall on character
// boundaries (a malformed byte counts as one character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_term/style.hpp"
#include "kelvo_term/text.hpp"

namespace kelvo_tui::syntax {

enum class CodeLanguage : std::uint8_t { CLike, Rust, Python, Shell, Toml, Markdown };

enum class SyntaxKind : std::uint8_t { Plain, Keyword, String, Number, Comment, Type, Function, Macro };

// Bytes [start, end) of the scanned text.
struct SyntaxToken {
  std::size_t start = 0;
  std::size_t end = 0;
  SyntaxKind kind = SyntaxKind::Plain;
  friend bool operator==(const SyntaxToken&, const SyntaxToken&) = default;
};

// Foreground colour per kind; an unset colour leaves the widget's own.
struct SyntaxPalette {
  std::optional<kelvo_term::Color> plain;
  std::optional<kelvo_term::Color> keyword;
  std::optional<kelvo_term::Color> string;
  std::optional<kelvo_term::Color> number;
  std::optional<kelvo_term::Color> comment;
  std::optional<kelvo_term::Color> type;
  std::optional<kelvo_term::Color> function;
  std::optional<kelvo_term::Color> macro;
  std::optional<kelvo_term::Color> background;
};

// Exact, case-sensitive: callers lowercase first. The empty text gives none.
std::optional<CodeLanguage> language_for_extension(std::string_view extension);

// By the extension of the last path component (after its last "."; a name
// such as ".bashrc" has none), lowercased in ASCII. A non-UTF-8 extension
// gives none.
std::optional<CodeLanguage> language_for_path(std::string_view path);

// The tokens of a fenced code block, for the fence's info string: ascending,
// never overlapping, never holding a line terminator, and never Plain. Lines
// end at every "\n" and every "\r". An info string whose first word (cut at
// its first ",") names no known language gives an empty list.
std::vector<SyntaxToken> fenced_code_tokens(std::string_view code, std::string_view info);

// The tokens of `text` scanned as one line (a line break is an ordinary
// character): they cover the text in order, Plain ones included.
std::vector<SyntaxToken> tokenize_code(std::string_view text, CodeLanguage language);

// Styled runs covering `text`: without a language one run in `plain` with no
// background; with one, a run per token (Plain runs not merged) on the
// palette's background, keywords and types bold.
std::vector<kelvo_term::Span> highlight_code(std::string_view text, std::optional<CodeLanguage> language,
                                             const SyntaxPalette& palette);

bool is_keyword(std::string_view word, CodeLanguage language);
bool is_type_like(std::string_view word, CodeLanguage language);

// The length of the string literal that opens `text` with `quote` (its first
// byte), the closing quote included, or to the end when it never closes. A
// backslash escapes the character after it.
std::size_t quoted_len(std::string_view text, char quote);

// The length of the leading run of ASCII letters, digits, "_" and "-".
std::size_t ident_len(std::string_view text);

// Whether the first character after leading white space is `c`.
bool next_non_ws_starts_with(std::string_view text, char c);

}  // namespace kelvo_tui::syntax
