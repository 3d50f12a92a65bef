/*
 * Renders command prompts in a single pass: literal text is copied, and the trimmed text between
 * each pair of braces is evaluated against the arguments and include texts of the context. An
 * expression outside the supported forms throws, so a typing error does not reach the prompt
 * unnoticed. A separate helper turns a path, command or URL into an id that can serve in an
 * include key.
 */
#include "kelvo_commands/template.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_commands::template_lang {

namespace {

constexpr std::string_view kDefaultPrefix = "arguments|default(";

std::string evaluate(std::string_view expr, const TemplateContext& context) {
  if (expr == "arguments") return context.arguments;
  // The strict `>` leaves at least the closing parenthesis after the prefix, so the length
  // computed below cannot wrap around.
  if (expr.size() > kDefaultPrefix.size() && expr.substr(0, kDefaultPrefix.size()) == kDefaultPrefix &&
      expr.back() == ')') {
    std::string_view quoted =
        kelvo_base::trim(expr.substr(kDefaultPrefix.size(), expr.size() - kDefaultPrefix.size() - 1));
    // The size test comes first: it keeps front() and back() off an empty view and stops a lone
    // quote from counting as both ends.
    if (quoted.size() < 2 || (quoted.front() != '\'' && quoted.front() != '"') || quoted.back() != quoted.front()) {
      throw kelvo_base::Error("default value must be a quoted string");
    }
    // Trimming only decides whether the default applies; arguments that are not blank are returned
    // with their outer spaces.
    if (!kelvo_base::trim(context.arguments).empty()) return context.arguments;
    return std::string(quoted.substr(1, quoted.size() - 2));
  }
  if (expr.substr(0, 8) == "include.") {
    std::string_view key = expr.substr(8);
    auto found = context.includes.find(key);
    if (found == context.includes.end()) {
      throw kelvo_base::Error("unknown include template key `include." + std::string(key) + "`");
    }
    return found->second;
  }
  throw kelvo_base::Error("unsupported template expression `{{" + std::string(expr) + "}}`");
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string render_template(std::string_view text, const TemplateContext& context) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, open - pos);
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) throw kelvo_base::Error("template expression is missing closing `}}`");
    out += evaluate(kelvo_base::trim(text.substr(open + 2, close - open - 2)), context);
    // The search goes on in `text`, not in `out`, which is why braces inside an inserted value
    // stay literal.
    pos = close + 2;
  }
}

std::string default_include_id(std::string_view source, std::string_view fallback) {
  std::string out;
  // Walks code points so that a multi-byte character becomes one "_".
  std::size_t i = 0;
  while (i < source.size()) {
    kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(source, i);
    // A length of zero counts as one byte, as otherwise the loop would never move on.
    std::size_t len = ch.length == 0 ? 1 : ch.length;
    if (len == 1 && is_ascii_alnum(source[i])) {
      out += source[i];
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
    i += len;
  }
  // Input such as "--//.." has shrunk to a single "_" by now, so nothing is found and the fallback
  // is used.
  std::size_t start = out.find_first_not_of('_');
  if (start == std::string::npos) return std::string(fallback);
  std::size_t end = out.find_last_not_of('_');
  return out.substr(start, end - start + 1);
}

}  // namespace kelvo_commands::template_lang
