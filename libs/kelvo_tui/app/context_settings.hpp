// The user's GPT/Codex context-window setting and its editor's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelvo_tui::app {

struct ContextSettings {
  std::string input;
  std::optional<std::string> error;
  std::optional<std::uint32_t> configured_window;  // none: the catalogue default

  // The default (monostate), a window of at least 1, or the error message.
  using Parsed = std::variant<std::monostate, std::uint32_t, std::string>;

  void begin_edit();
  void paste(std::string_view text);
  Parsed parse() const;
  // The catalogue's rule with the configured window, else the fallback.
  std::optional<std::uint32_t> effective_window(std::string_view provider, std::string_view model,
                                                std::optional<std::uint32_t> fallback) const;
};

inline constexpr std::string_view kContextWindowGrammarError =
    "Enter a positive whole number up to 4294967295, or clear to use default.";

}  // namespace kelvo_tui::app
