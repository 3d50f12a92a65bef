// The stylesheet parser: one forward pass over the text of a theme file.
//
// Reading is lenient. Only an input over kMaxStylesheetBytes and an input
// that ends inside a rule fail as a whole; an unreadable selector, a
// declaration without a name or colon, or a rule left without a readable
// selector is dropped and parsing goes on. Properties the cascade does not
// know are kept.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvo_theme/ast.hpp"

namespace kelvo_theme {

inline constexpr std::size_t kMaxStylesheetBytes = 262144;

struct ParseError {
  enum class Kind { TooLarge, UnexpectedEnd };
  Kind kind = Kind::UnexpectedEnd;
  std::size_t size = 0;   // TooLarge: the input's bytes
  std::size_t limit = 0;  // TooLarge: kMaxStylesheetBytes
  std::size_t line = 0;   // UnexpectedEnd: 1-based line where the rule was left open
  std::string message() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Thrown by parse(); what() is ParseError::message().
class StylesheetError : public std::runtime_error {
 public:
  explicit StylesheetError(ParseError error) : std::runtime_error(error.message()), error_(error) {}
  const ParseError& error() const noexcept { return error_; }

 private:
  ParseError error_;
};

// The stylesheet, or StylesheetError. The result owns all its text.
Stylesheet parse(std::string_view text);
// The same without throwing: nothing on failure, with the reason in `error`
// when given.
std::optional<Stylesheet> try_parse(std::string_view text, ParseError* error = nullptr);

// One selector already cut out of its list and trimmed; nothing when the
// text is empty or not a selector of this language.
std::optional<Selector> parse_selector(std::string_view text);

}  // namespace kelvo_theme
