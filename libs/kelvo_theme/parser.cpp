#include "kelvo_theme/parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kelvo_theme/detail/trim.hpp"

namespace kelvo_theme {

namespace {

using detail::trim;

// Blank between rules and declarations; a form feed there is text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first of the given characters at or after `from`, found through a
// table: for two or three characters a plain scan beats find_first_of,
// which calls memchr once per character of the text.
template <char... Cs>
std::size_t find_first(std::string_view text, std::size_t from) {
  static constexpr std::array<bool, 256> kStops = [] {
    std::array<bool, 256> t{};
    ((t[static_cast<unsigned char>(Cs)] = true), ...);
    return t;
  }();
  const char* data = text.data();
  for (std::size_t i = from; i < text.size(); ++i) {
    if (kStops[static_cast<unsigned char>(data[i])]) return i;
  }
  return std::string_view::npos;
}

bool is_root_selector(const Selector& selector) {
  if (selector.parts.size() != 1) return false;
  const SimpleSelector& s = selector.parts.front().simple;
  return !s.id && s.classes.empty() && s.attributes.empty() && s.pseudo_classes.size() == 1 &&
         s.pseudo_classes.front() == "root";
}

// The name under which a ":root" declaration is kept, or nothing when the
// terminal theme has no use for it.
std::optional<std::string> root_property_name(std::string_view property) {
  if (property.starts_with("--")) return std::string(property.substr(2));
  if (property == "border" || property == "border-style" || property == "border-color" || property == "border-radius") {
    return std::string(property);
  }
  if (property == "background" || property == "background-color") return std::string("background");
  return std::nullopt;
}

// Selector list text split at the commas outside square brackets. The depth
// may go negative on a stray "]"; only depth 0 splits.
void split_selector_list(std::string_view text, std::vector<std::string_view>& pieces) {
  pieces.clear();
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Stylesheet run() {
    Stylesheet sheet;
    while (true) {
      // A comment left open between rules simply ends the stylesheet.
      if (!skip_blank_and_comments() || at_end()) return sheet;
      read_rule(sheet);
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void advance_to(std::size_t end) { pos_ = end; }

  // Lines are only needed for an error, so they are counted then.
  std::size_t line_at(std::size_t pos) const {
    return 1 +
           static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  bool at_comment() const { return pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*'; }

  // Past the comment that starts here; false (at the end) when it is not closed.
  bool skip_comment() {
    const std::size_t close = text_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) {
      advance_to(text_.size());
      return false;
    }
    advance_to(close + 2);
    return true;
  }

  // False when a comment runs to the end of the input.
  bool skip_blank_and_comments() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (at_comment()) {
        if (!skip_comment()) return false;
      } else {
        break;
      }
    }
    return true;
  }

  // At the line of `pos`.
  [[noreturn]] void fail_unexpected_end(std::size_t pos) const {
    throw StylesheetError(ParseError{ParseError::Kind::UnexpectedEnd, 0, 0, line_at(pos)});
  }

  // The text before "{", with comments (and the blank right after each)
  // taken out; consumes the "{". A view into the input when there was no
  // comment, else into a buffer that the next call reuses.
  std::string_view read_selector_text(std::size_t rule_start) {
    const std::size_t start = pos_;
    bool copied = false;
    std::string& out = selector_buffer_;
    while (true) {
      const std::size_t stop = find_first<'{', '/'>(text_, pos_);
      if (stop == std::string_view::npos) {
        advance_to(text_.size());
        fail_unexpected_end(rule_start);
      }
      if (copied) out.append(text_.substr(pos_, stop - pos_));
      advance_to(stop);
      if (text_[pos_] == '{') {
        ++pos_;
        if (!copied) return text_.substr(start, stop - start);
        return out;
      }
      if (!copied) {
        out.assign(text_.substr(start, pos_ - start));
        copied = true;
      }
      if (!at_comment()) {
        out.push_back('/');
        ++pos_;
        continue;
      }
      if (!skip_comment()) fail_unexpected_end(rule_start);
      while (!at_end() && is_blank(text_[pos_])) ++pos_;
    }
  }

  // Up to the next ";" (consumed) or "}" (left for the block's end).
  void skip_declaration() {
    const std::size_t stop = find_first<';', '}'>(text_, pos_);
    if (stop == std::string_view::npos) {
      advance_to(text_.size());
      return;
    }
    advance_to(stop);
    if (text_[pos_] == ';') ++pos_;
  }

  // The value after ":", up to a ";" or "}" outside quotes. Quotes have no
  // escapes and stay in the value.
  std::string_view read_value() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    while (true) {
      i = find_first<';', '}', '"', '\''>(text_, i);
      if (i == std::string_view::npos) {
        i = text_.size();
        break;
      }
      if (text_[i] == ';' || text_[i] == '}') break;
      const std::size_t close = text_.find(text_[i], i + 1);
      if (close == std::string_view::npos) {
        i = text_.size();
        break;
      }
      i = close + 1;
    }
    advance_to(i);
    if (!at_end() && text_[pos_] == ';') ++pos_;
    return text_.substr(start, i - start);
  }

  // Gathered in a reused buffer and handed out at their exact count: a
  // large stylesheet has thousands of small blocks.
  std::vector<Declaration> read_block() {
    std::vector<Declaration>& declarations = declaration_buffer_;
    declarations.clear();
    while (true) {
      if (!skip_blank_and_comments() || at_end()) fail_unexpected_end(pos_);
      if (text_[pos_] == '}') {
        ++pos_;
        return std::vector<Declaration>(std::make_move_iterator(declarations.begin()),
                                        std::make_move_iterator(declarations.end()));
      }
      const std::size_t stop = find_first<':', ';', '}'>(text_, pos_);
      const std::size_t name_end = stop == std::string_view::npos ? text_.size() : stop;
      const std::string_view name = trim(text_.substr(pos_, name_end - pos_));
      advance_to(name_end);
      if (name.empty() || stop == std::string_view::npos || text_[stop] != ':') {
        skip_declaration();
        continue;
      }
      ++pos_;
      std::string_view value = trim(read_value());
      bool important = false;
      constexpr std::string_view kImportant = "!important";
      if (value.size() >= kImportant.size() && value.ends_with(kImportant)) {
        important = true;
        value = detail::trim_end(value.substr(0, value.size() - kImportant.size()));
      }
      declarations.push_back(Declaration{std::string(name), std::string(value), important});
    }
  }

  void read_rule(Stylesheet& sheet) {
    const std::string_view selector_text = read_selector_text(pos_);
    std::vector<Selector> selectors;
    split_selector_list(trim(selector_text), pieces_);
    selectors.reserve(pieces_.size());
    for (std::string_view piece : pieces_) {
      if (std::optional<Selector> selector = parse_selector(trim(piece))) {
        selectors.push_back(std::move(*selector));
      }
    }
    std::vector<Declaration> declarations = read_block();
    if (selectors.empty()) return;
    if (std::all_of(selectors.begin(), selectors.end(), is_root_selector)) {
      for (Declaration& d : declarations) {
        if (std::optional<std::string> name = root_property_name(d.property)) {
          sheet.root_properties.push_back(Property{std::move(*name), std::move(d.value)});
        }
      }
      return;
    }
    const std::size_t order = sheet.rules.size();
    sheet.rules.push_back(Rule{std::move(selectors), std::move(declarations), order});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string selector_buffer_;
  std::vector<std::string_view> pieces_;
  std::vector<Declaration> declaration_buffer_;
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

AttrSelector read_attribute(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return AttrSelector{std::string(trim(text)), std::nullopt};
  std::string_view value = trim(text.substr(eq + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return AttrSelector{std::string(trim(text.substr(0, eq))), std::string(value)};
}

// One compound ("#id.cls[attr]:pseudo"), already trimmed and not empty,
// read into `out`; false when it is not one.
bool read_compound(std::string_view text, SimpleSelector& out) {
  out.classes.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')));
  std::size_t i = 0;
  while (i < text.size()) {
    const char sign = text[i];
    if (sign == '[') {
      const std::size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      out.attributes.push_back(read_attribute(text.substr(i + 1, close - i - 1)));
      i = close + 1;
      continue;
    }
    if (sign != '#' && sign != '.' && sign != ':') return false;
    std::size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end == i + 1) return false;
    std::string name(text.substr(i + 1, end - i - 1));
    if (sign == '#') {
      out.id = std::move(name);
    } else if (sign == '.') {
      out.classes.push_back(std::move(name));
    } else {
      out.pseudo_classes.push_back(std::move(name));
    }
    i = end;
  }
  return true;
}

}  // namespace

std::string ParseError::message() const {
  if (kind == Kind::TooLarge) {
    return "stylesheet too large: " + std::to_string(size) + " bytes (limit " + std::to_string(limit) + ")";
  }
  return "stylesheet ends inside a rule at line " + std::to_string(line);
}

Specificity Selector::specificity() const {
  Specificity s;
  for (const SelectorPart& part : parts) {
    if (part.simple.id) ++s.ids;
    s.others += static_cast<std::uint32_t>(part.simple.classes.size() + part.simple.attributes.size() +
                                           part.simple.pseudo_classes.size());
  }
  return s;
}

Stylesheet parse(std::string_view text) {
  if (text.size() > kMaxStylesheetBytes) {
    throw StylesheetError(ParseError{ParseError::Kind::TooLarge, text.size(), kMaxStylesheetBytes, 0});
  }
  return Parser(text).run();
}

std::optional<Stylesheet> try_parse(std::string_view text, ParseError* error) {
  try {
    return parse(text);
  } catch (const StylesheetError& e) {
    if (error != nullptr) *error = e.error();
    return std::nullopt;
  }
}

std::optional<Selector> parse_selector(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Selector selector;
  bool pending_child = false;
  // A compound is the text between separators. One that is only white
  // space (a carriage return, a no-break space) closes nothing and would be
  // trimmed off the front of the next one, so it is simply dropped.
  const auto close = [&](std::string_view compound) -> bool {
    const std::string_view trimmed = trim(compound);
    if (trimmed.empty()) return !pending_child;
    if (!selector.parts.empty()) {
      selector.parts.back().combinator = pending_child ? Combinator::Child : Combinator::Descendant;
      pending_child = false;
    }
    return read_compound(trimmed, selector.parts.emplace_back().simple);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '>') {
      if (!close({})) return std::nullopt;
      pending_child = true;
      ++i;
    } else {
      const std::size_t end = std::min(find_first<' ', '\t', '\n', '>'>(text, i), text.size());
      const std::string_view compound = text.substr(i, end - i);
      i = end;
      if (trim(compound).empty()) continue;
      if (!close(compound)) return std::nullopt;
    }
  }
  if (!close({}) || selector.parts.empty()) return std::nullopt;
  return selector;
}

}  // namespace kelvo_theme
