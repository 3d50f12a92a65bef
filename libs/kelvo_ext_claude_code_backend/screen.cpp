/*
 * Works out what the program shows from the text rows of one frame. Composer::from_frame finds the
 * input box by its rule, prompt and rule rows, looks below it for the busy hint and, if that is
 * there, above it for a caption through spinner_caption. trust_selection scans the rows on its own
 * for the trust prompt and the choice marked in it. No state is kept between calls, so a result
 * holds for the frame passed in and must be taken again from a newer one.
 */
#include "kelvo_ext_claude_code_backend/screen.hpp"

#include <array>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_claude_code_backend::screen {

namespace {

constexpr std::string_view kRule = "\u2500\u2500\u2500\u2500";
constexpr std::string_view kPromptSign = "\u276f";
constexpr std::string_view kBusyHint = "esc to interrupt";
constexpr std::array<std::string_view, 13> kSpinners = {"\u2722", "\u2733", "\u273d", "\u273b", "\u2736",
                                                        "\u2737", "\u2739", "\u2738", "\u2735", "\u2726",
                                                        "\u2727", "\u00b7", "*"};
constexpr std::string_view kTrustYes = "Yes, I trust this folder";
constexpr std::string_view kTrustNo = "No, exit";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool has_letter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(text, i);
    const char32_t c = ch.value;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // Other alphabetic characters: letters of other scripts, not symbols or
    // punctuation (a coarse test, enough for a caption).
    if (c >= 0xC0 && ch.valid && !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F) &&
        c != 0xD7 && c != 0xF7) {
      return true;
    }
    i += ch.length;
  }
  return false;
}

// Newer Claude Code numbers its options ("1. Yes, I trust this folder").
std::string_view without_number(std::string_view choice) {
  // "1. Yes" has one digit and a dot, so "Yes" is left; "2024 plan" comes back unchanged because
  // neither '.' nor ')' follows its digits.
  std::size_t digits = 0;
  while (digits < choice.size() && choice[digits] >= '0' && choice[digits] <= '9') ++digits;
  if (digits == 0 || digits >= choice.size() || (choice[digits] != '.' && choice[digits] != ')')) return choice;
  return kelvo_base::trim(choice.substr(digits + 1));
}

}  // namespace

Composer Composer::from_frame(const kelvo_api::backend::terminal::BackendTerminalFrame& frame) {
  Composer composer;
  const auto& lines = frame.lines;
  if (lines.size() < 3) return composer;
  std::optional<std::size_t> top;
  // Searches upwards, so the lowest box wins over a similar one further up in the output. With
  // three rows, i starts at 1 and the test lowers it to 0, so rows 0 to 2 are compared; the size
  // check above keeps the subtraction from wrapping.
  for (std::size_t i = lines.size() - 2; i-- > 0;) {
    if (starts_with(lines[i], kRule) && starts_with(lines[i + 1], kPromptSign) && lines[i + 1].size() > 2 &&
        starts_with(lines[i + 2], kRule)) {
      top = i;
      break;
    }
  }
  if (!top) return composer;
  const std::size_t bottom = *top + 2;
  for (std::size_t i = bottom + 1; i < lines.size() && i <= bottom + 4; ++i) {
    if (lines[i].find(kBusyHint) != std::string::npos) composer.busy = true;
  }
  composer.empty = kelvo_base::trim(lines[*top + 1]) == kPromptSign;
  if (composer.busy) {
    // Nearest row first, eight at most; with the box at row 3 this tries rows 2, 1 and 0 and
    // stops.
    for (std::size_t n = 0, i = *top; n < 8 && i-- > 0; ++n) {
      if (auto caption = spinner_caption(lines[i])) {
        composer.status = std::move(caption);
        break;
      }
    }
  }
  // A box holding a draft is still ready; callers that want to type test `empty` as well.
  composer.ready = !composer.busy && !frame.closed;
  return composer;
}

std::optional<std::string> spinner_caption(std::string_view line) {
  std::string_view rest = kelvo_base::trim_start(line);
  if (rest.empty()) return std::nullopt;
  bool glyph = false;
  for (std::string_view spinner : kSpinners) {
    // The space is required, so "* Thinking…" passes and "**bold**" does not.
    if (starts_with(rest, spinner) && rest.size() > spinner.size() && rest[spinner.size()] == ' ') {
      rest.remove_prefix(spinner.size() + 1);
      glyph = true;
      break;
    }
  }
  if (!glyph) return std::nullopt;
  std::size_t end = rest.find("\u2026");
  // One length serves both endings: U+2026 takes three bytes in UTF-8, as does "...".
  std::size_t length = 3;
  if (end == std::string_view::npos) {
    end = rest.find("...");
    if (end == std::string_view::npos) return std::nullopt;
  }
  const std::string_view caption = kelvo_base::trim(rest.substr(0, end + length));
  if (caption.size() >= 161 || !has_letter(caption)) return std::nullopt;
  return std::string(caption);
}

std::optional<bool> trust_selection(const kelvo_api::backend::terminal::BackendTerminalFrame& frame) {
  bool shown = false;
  // Without the "Yes" option somewhere on screen, a draft reading "No, exit" after the prompt sign
  // would pass for a selection.
  for (const std::string& line : frame.lines) shown = shown || line.find(kTrustYes) != std::string::npos;
  if (!shown) return std::nullopt;
  for (const std::string& line : frame.lines) {
    const std::string_view trimmed = kelvo_base::trim(line);
    if (!starts_with(trimmed, kPromptSign)) continue;
    const std::string_view choice = without_number(kelvo_base::trim(trimmed.substr(kPromptSign.size())));
    if (starts_with(choice, kTrustYes)) return true;
    if (starts_with(choice, kTrustNo)) return false;
  }
  return std::nullopt;
}

}  // namespace kelvo_ext_claude_code_backend::screen
